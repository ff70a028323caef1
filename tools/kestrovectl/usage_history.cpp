#include "usage_history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "accounting/period_starts.h"
#include "common/common.h"
#include "output_format.h"
#include "platform/platform.h"

namespace {

using Unit = HistoryRequest::Unit;

constexpr int64_t FIRST_TIME = std::numeric_limits<int32_t>::min();
constexpr int64_t LAST_TIME = std::numeric_limits<int32_t>::max();

// Bar characters of the table, one shade per category, and its bar width.
constexpr const char* BAR_CELLS[CATEGORY_COUNT] = {"\u2588", "\u2593", "\u2591"};
constexpr const char* BAR_SLIVER = "\u258f";
constexpr int BAR_WIDTH = 24;
// A bar shorter than this tells too little: a narrow table goes without.
constexpr int NARROWEST_BAR = 8;

int64_t floorMod(int64_t value, int64_t divisor) {
    const int64_t rest = value % divisor;
    return rest < 0 ? rest + divisor : rest;
}

long offsetAt(int64_t time) {
    std::tm fields{};
    if (!platform::localCalendar(static_cast<int32_t>(time), fields))
        return 0;
    return fields.tm_gmtoff;
}

// The start of the local hour that holds `time`: the clock turned back to
// the full hour, or, when the offset changed within that span (a zone whose
// change is not whole hours, or not on the hour), the instant of the change.
int64_t hourStart(int32_t time) {
    std::tm fields{};
    if (!platform::localCalendar(time, fields))
        return time - floorMod(time, 3600);
    const int64_t start = std::max(FIRST_TIME, int64_t{time} - fields.tm_min * 60 - fields.tm_sec);
    if (offsetAt(start) == fields.tm_gmtoff)
        return start;
    int64_t before = start;  // offset differs
    int64_t after = time;    // offset of `time`
    while (after - before > 1) {
        const int64_t middle = before + (after - before) / 2;
        if (offsetAt(middle) == fields.tm_gmtoff)
            after = middle;
        else
            before = middle;
    }
    return after;
}

// Where the span of the unit that holds `time` begins.
int64_t spanStart(Unit unit, int64_t time, int32_t weekStartDay, int32_t billDay) {
    const auto at = static_cast<int32_t>(time);
    switch (unit) {
    case Unit::hours:
        return hourStart(at);
    case Unit::days:
        return periodStarts(at, weekStartDay, billDay).todayStart;
    case Unit::periods:
        return periodStarts(at, weekStartDay, billDay).billStart;
    case Unit::weeks:
        return periodStarts(at, weekStartDay, billDay).weekStart;
    }
    return time;
}

// The first local hour start after `now`, found by stepping forward: an
// hour may also begin at a change of the zone's offset, which no calendar
// field names. A step shorter than any hour cannot jump over one, and the
// bound ends the search at the end of the time range (LAST_TIME then ends
// the row).
int64_t nextHourStart(int32_t now) {
    constexpr int64_t STEP = 600;
    for (int64_t probe = int64_t{now} + STEP, i = 0; probe <= LAST_TIME && i < 24; probe += STEP, ++i) {
        const int64_t start = hourStart(static_cast<int32_t>(probe));
        if (start > now)
            return start;
    }
    return LAST_TIME;
}

// Where the span of the unit that follows the one holding `now` begins.
int64_t nextSpanStart(Unit unit, int32_t now, int32_t weekStartDay, int32_t billDay) {
    const NextPeriodStarts next = nextPeriodStarts(now, weekStartDay, billDay);
    switch (unit) {
    case Unit::hours:
        return nextHourStart(now);
    case Unit::days:
        return next.day;
    case Unit::periods:
        return next.bill;
    case Unit::weeks:
        return next.week;
    }
    return LAST_TIME;
}

std::string strftimeText(int64_t time, const char* format) {
    std::tm fields{};
    if (!platform::localCalendar(static_cast<int32_t>(time), fields))
        return std::to_string(time);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

std::string hoursText(int64_t seconds) {
    if (seconds % 3600 == 0)
        return formatText("%lld h", static_cast<long long>(seconds / 3600));
    return formatText("%.1f h", static_cast<double>(seconds) / 3600.0);
}

const char* sourceName(BillDaySource source) {
    switch (source) {
    case BillDaySource::daemon:
        return "daemon";
    case BillDaySource::cache:
        return "cache";
    case BillDaySource::fallback:
        return "default";
    }
    return "";
}

// part * cells / whole rounded; long double holds every 64-bit count
// exactly. `whole` is not 0.
int scaledCells(uint64_t part, uint64_t whole, int cells) {
    return static_cast<int>(std::llround(static_cast<long double>(part) * cells / static_cast<long double>(whole)));
}

// The categories stacked in their shades, as long against `cells` as the
// row's total is against the largest; a row with any usage shows at least a
// sliver.
std::string barOf(const HistoryRow& row, uint64_t largest, int cells) {
    if (largest == 0 || cells == 0)
        return "";
    std::string bar;
    uint64_t below = 0;
    int drawn = 0;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        below += rowTotal(row, category);
        const int upTo = scaledCells(below, largest, cells);
        for (; drawn < upTo; ++drawn)
            bar += BAR_CELLS[category];
    }
    if (bar.empty() && rowTotal(row) != 0)
        bar = BAR_SLIVER;
    return bar;
}

nlohmann::ordered_json countsJson(uint64_t received, uint64_t sent) {
    nlohmann::ordered_json counts;
    counts["received"] = received;
    counts["sent"] = sent;
    counts["total"] = received + sent;
    return counts;
}

}  // namespace

uint64_t rowReceived(const HistoryRow& row) {
    uint64_t sum = 0;
    for (const uint64_t count : row.received)
        sum += count;
    return sum;
}

uint64_t rowSent(const HistoryRow& row) {
    uint64_t sum = 0;
    for (const uint64_t count : row.sent)
        sum += count;
    return sum;
}

uint64_t rowTotal(const HistoryRow& row) {
    return rowReceived(row) + rowSent(row);
}

uint64_t rowTotal(const HistoryRow& row, int category) {
    return row.received[category] + row.sent[category];
}

std::array<uint64_t, TABLE_COLUMNS> tableColumns(const HistoryRow& row) {
    return {rowReceived(row),    rowSent(row),        rowTotal(row),
            rowTotal(row, wifi), rowTotal(row, gprs), rowTotal(row, hotspot)};
}

const char* unitName(HistoryRequest::Unit unit) {
    switch (unit) {
    case Unit::hours:
        return "hour";
    case Unit::days:
        return "day";
    case Unit::periods:
        return "billing period";
    case Unit::weeks:
        return "week";
    }
    return "";
}

const char* billDaySourceText(BillDaySource source) {
    switch (source) {
    case BillDaySource::daemon:
        return "from the daemon";
    case BillDaySource::cache:
        return "from the summary cache; the daemon did not answer";
    case BillDaySource::fallback:
        return "the default; neither the daemon nor a summary cache it would accept gave one";
    }
    return "";
}

std::vector<HistoryRow> emptyHistoryRows(HistoryRequest::Unit unit, int count, int32_t now, int32_t weekStartDay,
                                         int32_t billDay) {
    std::vector<HistoryRow> rows;
    if (count < 1)
        return rows;

    // Spans newest first, back from the one holding `now`; a start that does
    // not move back means the calendar has run out of the time range.
    std::vector<int64_t> starts{spanStart(unit, now, weekStartDay, billDay)};
    while (static_cast<int>(starts.size()) < count && starts.back() > FIRST_TIME) {
        const int64_t previous = spanStart(unit, starts.back() - 1, weekStartDay, billDay);
        if (previous >= starts.back())
            break;
        starts.push_back(previous);
    }
    std::reverse(starts.begin(), starts.end());

    rows.resize(starts.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].start = static_cast<int32_t>(starts[i]);
        rows[i].end =
            static_cast<int32_t>(i + 1 < rows.size() ? starts[i + 1] : nextSpanStart(unit, now, weekStartDay, billDay));
    }
    return rows;
}

void RowCounter::add(const LogRecord& record) {
    if (record.category >= static_cast<uint32_t>(CATEGORY_COUNT) || rows_.empty())
        return;
    // The rows follow each other without a gap: the one row that holds the
    // time is the last that starts at or before it.
    const auto holds = [&record](const HistoryRow& row) { return row.start <= record.time && record.time < row.end; };
    if (!holds(rows_[last_])) {
        auto after = std::upper_bound(rows_.begin(), rows_.end(), record.time,
                                      [](int32_t time, const HistoryRow& row) { return time < row.start; });
        if (after == rows_.begin())
            return;
        last_ = static_cast<size_t>(after - 1 - rows_.begin());
        if (!holds(rows_[last_]))
            return;
    }
    rows_[last_].received[record.category] += record.in;
    rows_[last_].sent[record.category] += record.out;
}

std::vector<HistoryRow> historyRows(const std::vector<LogRecord>& records, HistoryRequest::Unit unit, int count,
                                    int32_t now, int32_t weekStartDay, int32_t billDay) {
    std::vector<HistoryRow> rows = emptyHistoryRows(unit, count, now, weekStartDay, billDay);
    RowCounter counter(rows);
    for (const LogRecord& record : records)
        counter.add(record);
    return rows;
}

std::vector<std::string> rowLabels(const HistoryView& view) {
    std::vector<std::string> labels;
    bool oneOffset = true;
    for (const HistoryRow& row : view.rows)
        oneOffset = oneOffset && offsetAt(row.start) == offsetAt(view.rows.front().start);

    for (const HistoryRow& row : view.rows) {
        const int64_t length = int64_t{row.end} - row.start;
        switch (view.unit) {
        case Unit::hours:
            labels.push_back(strftimeText(row.start, oneOffset ? "%Y-%m-%d %H:%M" : "%Y-%m-%d %H:%M %z"));
            break;
        case Unit::days:
            labels.push_back(strftimeText(row.start, "%a %Y-%m-%d"));
            if (length != 86400 && row.end != LAST_TIME)
                labels.back() += " (" + hoursText(length) + ")";
            break;
        case Unit::periods:
            labels.push_back(strftimeText(row.start, "%Y-%m-%d") + " to " +
                             strftimeText(int64_t{row.end} - 1, "%Y-%m-%d"));
            break;
        case Unit::weeks:
            labels.push_back(strftimeText(row.start, "week from %a %Y-%m-%d"));
            break;
        }
    }
    return labels;
}

std::string historyHeadline(const HistoryView& view) {
    const size_t count = view.rows.size();
    const std::string unit = unitName(view.unit);
    return "usage per " + unit + ", " +
           (count == 1 ? "the current one" : "the last " + std::to_string(count) + " " + unit + "s") +
           " (local time, " + strftimeText(platform::currentTime(), "%Z") + "); billing day " +
           std::to_string(view.billDay) + " (" + billDaySourceText(view.billDaySource) + ")";
}

std::string historyHeadlineLines(const HistoryView& view, size_t width) {
    const std::string headline = historyHeadline(view);
    if (displayWidth(headline) <= width)
        return headline + "\n";
    // The billing day starts a line of its own.
    const size_t split = headline.find("; billing day");
    return wrappedLines(headline.substr(0, split + 1), width) + wrappedLines(headline.substr(split + 2), width);
}

namespace {

// The history's figures as text: a label, the TABLE_COLUMNS sizes and the
// bar's row per row, and the sums of all rows.
struct HistoryCells {
    std::string heading;  // the unit
    std::vector<std::string> labels;
    std::vector<std::array<std::string, TABLE_COLUMNS>> rows;
    std::array<std::string, TABLE_COLUMNS> sums;
    uint64_t largest = 0;  // the largest row's total, the bar's full length
};

HistoryCells historyCells(const HistoryView& view, const ToolOptions& options) {
    HistoryCells cells;
    cells.heading = unitName(view.unit);
    cells.labels = rowLabels(view);
    uint64_t sums[TABLE_COLUMNS] = {};
    for (const HistoryRow& row : view.rows) {
        const std::array<uint64_t, TABLE_COLUMNS> values = tableColumns(row);
        std::array<std::string, TABLE_COLUMNS> line;
        for (int column = 0; column < TABLE_COLUMNS; ++column) {
            line[column] = formatSize(values[column], options);
            sums[column] += values[column];
        }
        cells.rows.push_back(std::move(line));
        cells.largest = std::max(cells.largest, rowTotal(row));
    }
    for (int column = 0; column < TABLE_COLUMNS; ++column)
        cells.sums[column] = formatSize(sums[column], options);
    return cells;
}

size_t labelWidth(const HistoryCells& cells) {
    size_t width = std::max(cells.heading.size(), std::string("all rows").size());
    for (const std::string& label : cells.labels)
        width = std::max(width, label.size());
    return width;
}

// A table of the `columns` named (indexes into TABLE_HEADINGS) under a
// heading line, a row per unit and the sums, with a bar of `barCells` after
// each row (none for 0).
std::string columnsTable(const HistoryView& view, const HistoryCells& cells, std::span<const int> columns,
                         int barCells) {
    std::vector<size_t> widths;
    for (const int column : columns) {
        size_t width = std::max(std::string(TABLE_HEADINGS[column]).size(), cells.sums[column].size());
        for (const auto& row : cells.rows)
            width = std::max(width, row[column].size());
        widths.push_back(width);
    }
    const size_t labels = labelWidth(cells);
    auto tableLine = [&](const std::string& label, auto cellOf, const std::string& bar) {
        std::string line = padRight(label, labels);
        for (size_t i = 0; i < columns.size(); ++i)
            line += "  " + padLeft(cellOf(columns[i]), widths[i]);
        if (!bar.empty())
            line += "  " + bar;
        return line + "\n";
    };
    std::string text = tableLine(
        cells.heading, [](int column) { return std::string(TABLE_HEADINGS[column]); }, "");
    for (size_t i = 0; i < cells.rows.size(); ++i)
        text += tableLine(
            cells.labels[i], [&](int column) { return cells.rows[i][column]; },
            barOf(view.rows[i], cells.largest, barCells));
    text += tableLine(
        "all rows", [&](int column) { return cells.sums[column]; }, "");
    return text;
}

// The cells of bar that fit beside `table` in `width` columns, up to
// BAR_WIDTH; 0 when fewer than NARROWEST_BAR would.
int barRoom(const std::string& table, size_t width) {
    const size_t used = widestLine(table) + 2;
    const size_t room = width > used ? width - used : 0;
    return room < NARROWEST_BAR ? 0 : static_cast<int>(std::min<size_t>(room, BAR_WIDTH));
}

// Each row on lines of its own, for a width no table fits: the label with
// its bar of `barCells`, then the sizes two by two, aligned down the whole
// text.
std::string rowBlocks(const HistoryView& view, const HistoryCells& cells, int barCells) {
    const size_t labels = labelWidth(cells);
    std::vector<std::vector<std::string>> lines;
    auto block = [&](const std::string& label, const std::array<std::string, TABLE_COLUMNS>& values,
                     const std::string& bar) {
        lines.push_back({bar.empty() ? label : padRight(label, labels) + "  " + bar});
        for (int column = 0; column < TABLE_COLUMNS; column += 2)
            lines.push_back({std::string("  ") + TABLE_HEADINGS[column], values[column], TABLE_HEADINGS[column + 1],
                             values[column + 1]});
    };
    for (size_t i = 0; i < cells.rows.size(); ++i)
        block(cells.labels[i], cells.rows[i], barOf(view.rows[i], cells.largest, barCells));
    block("all rows", cells.sums, "");
    // The labels' lines stand alone: they set no column's width.
    std::vector<std::vector<std::string>> sizeLines;
    for (const auto& line : lines) {
        if (line.size() > 1)
            sizeLines.push_back(line);
    }
    std::vector<size_t> widths = columnWidths(sizeLines);
    std::string text;
    for (const auto& line : lines)
        text += line.size() == 1 ? line[0] + "\n" : alignedRows({line}, widths);
    return text;
}

constexpr int ALL_COLUMNS[] = {0, 1, 2, 3, 4, 5};
constexpr int DIRECTION_COLUMNS[] = {0, 1, 2};
constexpr int CATEGORY_COLUMNS[] = {3, 4, 5};

// The rows in the widest form that fits `width`: one table with its bar;
// else the directions' table, then the categories' with the bar where it
// has room; else a block per row. `barCells` is the bar's full length, 0
// for none.
std::string historyRowsText(const HistoryView& view, const HistoryCells& cells, size_t width, int& barCells) {
    const std::string whole = columnsTable(view, cells, ALL_COLUMNS, 0);
    barCells = barRoom(whole, width);
    if (barCells != 0)
        return columnsTable(view, cells, ALL_COLUMNS, barCells);
    const std::string directions = columnsTable(view, cells, DIRECTION_COLUMNS, 0);
    const std::string categories = columnsTable(view, cells, CATEGORY_COLUMNS, 0);
    if (widestLine(directions) <= width && widestLine(categories) <= width) {
        barCells = barRoom(categories, width);
        return directions + "\n" + columnsTable(view, cells, CATEGORY_COLUMNS, barCells);
    }
    const size_t labels = labelWidth(cells);
    barCells = width > labels + 2 ? static_cast<int>(std::min<size_t>(width - labels - 2, BAR_WIDTH)) : 0;
    return rowBlocks(view, cells, barCells);
}

}  // namespace

std::string historyTable(const HistoryView& view, const ToolOptions& options, size_t width) {
    const HistoryCells cells = historyCells(view, options);
    int barCells = 0;
    const std::string rows = historyRowsText(view, cells, width, barCells);
    std::string text = historyHeadlineLines(view, width) + rows;
    if (barCells == 0)
        return text;
    std::string legend = "bar:";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        legend += std::string(category == 0 ? " " : "  ") + BAR_CELLS[category] + " " + CATEGORY_NAMES[category];
    legend +=
        "  (" + std::to_string(barCells) + " cells = " + formatSize(cells.largest, options) + ", the largest row)";
    return text + wrappedLines(legend, width);
}

std::string historyJson(const HistoryView& view) {
    nlohmann::ordered_json document;
    static constexpr const char* UNIT_KEYS[] = {"hours", "days", "periods", "weeks"};  // as the options name them
    document["unit"] = UNIT_KEYS[static_cast<int>(view.unit)];
    document["billDay"] = view.billDay;
    document["billDaySource"] = sourceName(view.billDaySource);
    document["rows"] = nlohmann::ordered_json::array();
    const std::vector<std::string> labels = rowLabels(view);
    for (size_t i = 0; i < view.rows.size(); ++i) {
        const HistoryRow& row = view.rows[i];
        nlohmann::ordered_json entry;
        entry["label"] = labels[i];
        entry["start"] = timeJson<nlohmann::ordered_json>(row.start);
        entry["end"] = timeJson<nlohmann::ordered_json>(row.end);
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            entry[CATEGORY_NAMES[category]] = countsJson(row.received[category], row.sent[category]);
        entry["all"] = countsJson(rowReceived(row), rowSent(row));
        document["rows"].push_back(std::move(entry));
    }
    return document.dump(2) + "\n";
}
