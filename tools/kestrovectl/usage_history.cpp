#include "usage_history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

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

// The categories stacked in their shades, as long as the row's total is
// against the largest; a row with any usage shows at least a sliver.
std::string barOf(const HistoryRow& row, uint64_t largest) {
    if (largest == 0)
        return "";
    std::string bar;
    uint64_t below = 0;
    int drawn = 0;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        below += rowTotal(row, category);
        const int upTo = scaledCells(below, largest, BAR_WIDTH);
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

std::string historyTable(const HistoryView& view, const ToolOptions& options) {
    const std::vector<std::string> labels = rowLabels(view);
    std::vector<std::vector<std::string>> cells;
    uint64_t largest = 0;
    uint64_t sums[TABLE_COLUMNS] = {};
    for (const HistoryRow& row : view.rows) {
        const std::array<uint64_t, TABLE_COLUMNS> values = tableColumns(row);
        std::vector<std::string> line;
        for (int column = 0; column < TABLE_COLUMNS; ++column) {
            line.push_back(formatSize(values[column], options));
            sums[column] += values[column];
        }
        cells.push_back(std::move(line));
        largest = std::max(largest, rowTotal(row));
    }
    std::vector<std::string> sumCells;
    for (const uint64_t sum : sums)
        sumCells.push_back(formatSize(sum, options));

    size_t labelWidth = std::string(unitName(view.unit)).size();
    for (const std::string& label : labels)
        labelWidth = std::max(labelWidth, label.size());
    size_t widths[TABLE_COLUMNS];
    for (int column = 0; column < TABLE_COLUMNS; ++column) {
        widths[column] = std::max(std::string(TABLE_HEADINGS[column]).size(), sumCells[column].size());
        for (const auto& line : cells)
            widths[column] = std::max(widths[column], line[column].size());
    }

    auto tableLine = [&](const std::string& label, const std::vector<std::string>& values, const std::string& bar) {
        std::string line = padRight(label, labelWidth);
        for (int column = 0; column < TABLE_COLUMNS; ++column)
            line += "  " + padLeft(values[column], widths[column]);
        if (!bar.empty())
            line += "  " + bar;
        return line + "\n";
    };

    std::string text = historyHeadline(view) + "\n";
    text +=
        tableLine(unitName(view.unit), std::vector<std::string>(TABLE_HEADINGS, TABLE_HEADINGS + TABLE_COLUMNS), "");
    for (size_t i = 0; i < view.rows.size(); ++i)
        text += tableLine(labels[i], cells[i], barOf(view.rows[i], largest));
    text += tableLine("all rows", sumCells, "");
    text += "bar: ";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        text += std::string(BAR_CELLS[category]) + " " + CATEGORY_NAMES[category] + "  ";
    text += "(" + std::to_string(BAR_WIDTH) + " cells = " + formatSize(largest, options) + ", the largest row)\n";
    return text;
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
