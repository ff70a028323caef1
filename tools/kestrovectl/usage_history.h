// Usage per local hour, local day, week or billing period: the rows summed from
// the records of a usage log, and their table, JSON and SVG bar chart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "tool_options.h"
#include "usagelog/log_reader.h"

struct HistoryRequest {
    enum class Unit { hours, days, periods, weeks } unit = Unit::days;
    int count = 14;
    bool json = false;
    std::string svgPath;  // empty: no chart
    std::string logPath;  // empty: the data folder's usage log
};

// Usage within one hour, day, week or billing period [start, end); the last row
// of a calendar that has no later start ends at the last 32-bit time.
struct HistoryRow {
    int32_t start = 0;
    int32_t end = 0;
    uint64_t received[CATEGORY_COUNT] = {};
    uint64_t sent[CATEGORY_COUNT] = {};
};

// The last `count` hours, days, weeks or billing periods up to and
// including the one that holds `now`, oldest first, with the records summed
// into the row whose span holds their time. Days, weeks and periods begin
// where the daemon's periodStarts puts them for `weekStartDay` (the
// record's, 1 = Monday) and `billDay`, and the newest ends where
// nextPeriodStarts says the next begins; hours are the local clock's hours.
// Fewer rows come back only where the calendar runs out of the 32-bit time
// range.
std::vector<HistoryRow> historyRows(const std::vector<LogRecord>& records, HistoryRequest::Unit unit, int count,
                                    int32_t now, int32_t weekStartDay, int32_t billDay);

// The same rows with nothing counted in them yet.
std::vector<HistoryRow> emptyHistoryRows(HistoryRequest::Unit unit, int count, int32_t now, int32_t weekStartDay,
                                         int32_t billDay);

// Sums records one at a time into the row whose span holds their time, as
// historyRows does; records outside every row, or in no category, count
// nowhere. Any order works; the row of the last record is tried first,
// since a log is nearly in time order.
class RowCounter {
public:
    explicit RowCounter(std::vector<HistoryRow>& rows) : rows_(rows) {}
    void add(const LogRecord& record);

private:
    std::vector<HistoryRow>& rows_;
    size_t last_ = 0;
};

// Sums of a row: all categories received, sent, and together; one
// category together. Unsigned 64-bit, as every count of the daemon.
uint64_t rowReceived(const HistoryRow& row);
uint64_t rowSent(const HistoryRow& row);
uint64_t rowTotal(const HistoryRow& row);
uint64_t rowTotal(const HistoryRow& row, int category);

// The columns of the history's table and the report page's: received,
// sent, total, then each category's total.
inline constexpr int TABLE_COLUMNS = 6;
inline constexpr const char* TABLE_HEADINGS[TABLE_COLUMNS] = {"received", "sent",     "total",
                                                              "wifi",     "cellular", "hotspot"};
std::array<uint64_t, TABLE_COLUMNS> tableColumns(const HistoryRow& row);

// "hour", "day", "week", "billing period".
const char* unitName(HistoryRequest::Unit unit);

// Where the billing day came from.
enum class BillDaySource { daemon, cache, fallback };

// "from the daemon", "from the summary cache; the daemon did not answer", ...
const char* billDaySourceText(BillDaySource source);

struct HistoryView {
    HistoryRequest::Unit unit = HistoryRequest::Unit::days;
    int32_t billDay = 1;
    // From the same source as the billing day; Monday, as a new record has
    // it, when neither gives one.
    int32_t weekStartDay = 1;
    BillDaySource billDaySource = BillDaySource::fallback;
    // The monthly limits of wifi and cellular, 0 for none, from where the
    // billing day came; the chart of billing periods draws them.
    uint64_t wifiLimit = 0;
    uint64_t cellularLimit = 0;
    std::vector<HistoryRow> rows;
};

// The row labels as the table and the chart show them: "2026-03-29 01:00"
// (with the UTC offset, "+0100", when the rows do not all share one),
// "Sun 2026-03-29 (23 h)" (the length only for a day other than 24 hours),
// "week from Mon 2026-03-23", "2026-01-31 to 2026-02-27".
std::vector<std::string> rowLabels(const HistoryView& view);

// The first line of the table and of the chart's report: unit, count, the
// billing day and where it came from (the JSON holds these as fields).
std::string historyHeadline(const HistoryView& view);
// The same, each line ending in a newline, broken into lines of at most
// `width` columns (the billing day first on a line of its own).
std::string historyHeadlineLines(const HistoryView& view, size_t width);

// A row per unit with its sizes and a bar of block characters scaled to the
// largest row, then the sums and the bar's legend, in lines of at most
// `width` columns: where one table is too wide, the received, sent and
// total columns stand in a table above the categories' (with the bar where
// it has room), and where even those are, each row takes lines of its own.
std::string historyTable(const HistoryView& view, const ToolOptions& options, size_t width = 80);
// One object: the unit, the billing day and its source, and the rows with
// exact counts per category.
std::string historyJson(const HistoryView& view);
// A self-contained SVG document: usageChartSvg with, for billing periods, a
// line per monthly limit.
std::string historySvg(const HistoryView& view);

// A line across a chart at a size: a limit, or an estimate.
struct ChartLine {
    std::string name;  // "wifi limit"; the line is labelled with it and its size
    uint64_t bytes = 0;
    bool estimate = false;
};

struct ChartStyle {
    // A file of its own, with its XML declaration; false for an <svg>
    // element within a page.
    bool document = true;
    std::string title;  // empty: the kind of rows and the dates they span
    std::vector<ChartLine> lines;
    // The plot's width at least (8 a row, 5 on a narrow one, where there
    // are more); the chart adds the axis and margins. A narrow one (below
    // 480), for a phone, thins out its row labels and puts the legend on
    // lines of its own.
    double plotWidth = 720;
};

// The usage chart, the one drawing of the history and the report page: a
// stacked bar per row (class "bar") that fills the plot's width, a size
// axis with ticks on round values (class "tick") that reaches every line,
// and each line of `style` (class "limit" or "estimate"). Colours are
// attributes; a page's stylesheet may override them by class.
std::string usageChartSvg(const HistoryView& view, const ChartStyle& style);

// The monthly limits of a view of billing periods, as chart lines; none for
// other units.
std::vector<ChartLine> monthlyLimitLines(const HistoryView& view);

// `text` for the inside of an SVG or HTML element or a quoted attribute:
// & < > " and ' as references.
std::string markupEscaped(const std::string& text);

// The size axis of a chart whose largest value is `largest` (or whose
// limits reach that far): a top that is a round number of the largest
// binary unit the value reaches, and the step of its ticks (1, 2, 2.5 or 5
// times a power of ten of that unit), at least three steps to the top.
struct SizeAxis {
    double top = 1;     // bytes (beyond 64 bits for the largest counts)
    double step = 1;    // bytes
    uint64_t unit = 1;  // 1, 1024, 1024^2, ...
    const char* unitName = "B";
};
SizeAxis sizeAxis(uint64_t largest);
