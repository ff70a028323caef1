/*
 * Renders a UsageSummary as text or JSON in several views: every field of the record, a wide
 * four-period table, a compact table that falls back to a stacked list when too wide, rates
 * between two summaries, and two JSON shapes. The tables PERIODS, TABLE_PERIODS and
 * COMPACT_PERIODS pair a label with a pointer to a TrafficTotals member of the summary, and LIMITS
 * pairs a label with a category and a limit member, so each view loops over a table. Counters are
 * read through COUNTERS, a category's received counter at twice its index and its sent counter
 * just after. Tables are laid out by columnWidths and alignedRows.
 */
#include "summary_format.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Indexed by weekStartDay, 0 being Sunday.
constexpr const char* WEEKDAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Only PERIODS supplies `key`, used as summaryJson's keys; the other tables leave it empty.
struct PeriodBlock {
    const char* label;
    const char* key;
    TrafficTotals UsageSummary::*block;
};

// In the order of the record.
constexpr PeriodBlock PERIODS[] = {
    {"since boot", "sinceBoot", &UsageSummary::sinceBoot},
    {"pending (not yet logged)", "pending", &UsageSummary::pending},
    {"all time", "allTime", &UsageSummary::allTime},
    {"today", "today", &UsageSummary::today},
    {"this week", "thisWeek", &UsageSummary::thisWeek},
    {"billing period", "billingPeriod", &UsageSummary::billingPeriod},
};

// The columns of the compact table, in the order they are shown.
constexpr PeriodBlock TABLE_PERIODS[] = {
    {"today", "", &UsageSummary::today},
    {"this week", "", &UsageSummary::thisWeek},
    {"this billing period", "", &UsageSummary::billingPeriod},
    {"all time", "", &UsageSummary::allTime},
};

// The labels carry their own padding to 17 characters, matching labels such as "sample time
// ", so the values line up.
struct Limit {
    const char* label;
    int category;
    uint64_t UsageSummary::*limit;
};
constexpr Limit LIMITS[] = {
    {"wifi limit       ", wifi, &UsageSummary::wifiMonthlyLimit},
    {"cellular limit   ", gprs, &UsageSummary::gprsMonthlyLimit},
};

uint64_t received(const TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category];
}

uint64_t sent(const TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category + 1];
}

// Any day outside 0 to 6 shows as its bare number: 9 gives "9 (not a weekday)".
std::string weekdayText(int32_t day) {
    if (day >= 0 && day < 7)
        return formatText("%s (%d)", WEEKDAYS[day], day);
    return formatText("%d (not a weekday)", day);
}

// Only 0 and 1 read as no and yes; any other value is shown as its number.
std::string flagText(uint32_t flag) {
    if (flag == 0)
        return "no";
    if (flag == 1)
        return "yes";
    return formatText("%" PRIu32, flag);
}

// A time of the summary that may never have been: a sample, a log write.
std::string lastLogText(int32_t time) {
    return time == 0 ? std::string("never") : localTimeText(time);
}

// The share is used over limit as a percent: 2 GiB used of 8 GiB gives "(25.0%)". A zero limit
// returns before the division.
std::string limitLine(const UsageSummary& summary, const Limit& limit, const ToolOptions& options) {
    const uint64_t bytes = summary.*limit.limit;
    if (bytes == 0)
        return std::string(limit.label) + "no limit\n";
    const TrafficTotals& period = summary.billingPeriod;
    const uint64_t used = received(period, limit.category) + sent(period, limit.category);
    const double share = static_cast<double>(used) * 100.0 / static_cast<double>(bytes);
    return std::string(limit.label) + formatSize(bytes, options) + ", " + formatSize(used, options) +
           formatText(" used this billing period (%.1f%%)\n", share);
}

// The periods of the compact view under their short names.
constexpr PeriodBlock COMPACT_PERIODS[] = {
    {"today", "", &UsageSummary::today},
    {"week", "", &UsageSummary::thisWeek},
    {"period", "", &UsageSummary::billingPeriod},
    {"all time", "", &UsageSummary::allTime},
};

// Equal only if every counter in COUNTERS matches, in every category and direction.
bool sameTotals(const TrafficTotals& a, const TrafficTotals& b) {
    for (uint64_t TrafficTotals::*counter : COUNTERS) {
        if (a.*counter != b.*counter)
            return false;
    }
    return true;
}

// Periods whose figures are all equal, side by side, as one group: a
// figure is shown once, under "today = week".
struct PeriodGroup {
    std::string label;
    // Points into the summary given to periodGroups, so a group must not outlive that summary.
    const TrafficTotals* totals;
};

// A period joins the previous group only when its totals equal that group's first period's. With
// today equal to week but not to period, the columns are "today = week", "period", "all time".
// Equal periods that are not adjacent stay apart.
std::vector<PeriodGroup> periodGroups(const UsageSummary& summary) {
    std::vector<PeriodGroup> groups;
    for (const PeriodBlock& period : COMPACT_PERIODS) {
        const TrafficTotals& totals = summary.*period.block;
        if (!groups.empty() && sameTotals(*groups.back().totals, totals))
            groups.back().label += std::string(" = ") + period.label;
        else
            groups.push_back({period.label, &totals});
    }
    return groups;
}

// A row per category and direction, a column per group of periods.
std::string compactTable(const std::vector<PeriodGroup>& groups, const ToolOptions& options) {
    std::vector<std::vector<std::string>> rows = {{""}};
    for (const PeriodGroup& group : groups)
        rows[0].push_back(group.label);
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        for (int direction = 0; direction < 2; ++direction) {
            // The category name stands only on the received row. The sent row leaves it blank, so
            // each category reads as a pair of rows.
            std::vector<std::string> row = {formatText("%-8s  %s", direction == 0 ? CATEGORY_NAMES[category] : "",
                                                       direction == 0 ? "received" : "sent")};
            for (const PeriodGroup& group : groups)
                row.push_back(formatSize(group.totals->*COUNTERS[2 * category + direction], options));
            rows.push_back(row);
        }
    }
    return alignedRows(rows, columnWidths(rows));
}

// The same figures a group after another, for a width the table exceeds.
std::string stackedTable(const std::vector<PeriodGroup>& groups, const ToolOptions& options) {
    std::string out;
    for (const PeriodGroup& group : groups) {
        out += group.label + "\n";
        std::vector<std::vector<std::string>> rows;
        rows.reserve(CATEGORY_COUNT);
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            rows.push_back({std::string("  ") + CATEGORY_NAMES[category], "received",
                            formatSize(received(*group.totals, category), options), "sent",
                            formatSize(sent(*group.totals, category), options)});
        out += alignedRows(rows, columnWidths(rows));
    }
    return out;
}

// A limit and its use in the period: "10.0 GiB, 5.0 GiB used (50.0 %)",
// and how far over it once passed.
std::string compactLimitLine(const UsageSummary& summary, const Limit& limit, const ToolOptions& options) {
    const uint64_t bytes = summary.*limit.limit;
    const TrafficTotals& period = summary.billingPeriod;
    const uint64_t used = received(period, limit.category) + sent(period, limit.category);
    std::string line = std::string(limit.label);
    if (bytes == 0)
        return line + "no limit\n";
    line += formatSize(used, options) + " of " + formatSize(bytes, options) +
            formatText(" used (%.1f %%)", static_cast<double>(used) * 100.0 / static_cast<double>(bytes));
    if (used > bytes)
        line += ", " + formatSize(used - bytes, options) + " over";
    return line + "\n";
}

// Shows "-" when the later reading is smaller or the interval is not positive; the negated test
// also catches NaN. Otherwise the growth per second is rounded half away from zero: 3,000,001
// bytes over 2 s gives 1,500,001.
std::string rateText(uint64_t before, uint64_t after, double seconds, const ToolOptions& options) {
    if (after < before || !(seconds > 0))
        return "-";
    const double perSecond = std::round(static_cast<double>(after - before) / seconds);
    return formatSize(static_cast<uint64_t>(perSecond), options) + "/s";
}

}  // namespace

// Header fields come first, then a block per period in the record's order, and the interface
// counters last. A zero limit reads "none".
std::string formatSummaryFull(const UsageSummary& summary, const ToolOptions& options) {
    const auto limitText = [&options](uint64_t limit) {
        return limit == 0 ? std::string("none") : fullSize(limit, options);
    };
    std::string out;
    out += formatText("record           %" PRIu32 " bytes, version %" PRIu32 "\n", summary.recordSize, summary.version);
    out += "sample time      " + lastLogText(summary.sampleTime) + "\n";
    out += formatText("sample day       %" PRId32 "\n", summary.sampleDay);
    out += formatText("bill day         %" PRId32 "\n", summary.billDay);
    out += "week start day   " + weekdayText(summary.weekStartDay) + "\n";
    out += "log epoch        " + localTimeText(summary.logEpoch) + "\n";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        out += formatText("last log %-8s %s\n", CATEGORY_NAMES[category],
                          lastLogText(summary.lastLogTime[category]).c_str());
    out += "wifi limit       " + limitText(summary.wifiMonthlyLimit) + "\n";
    out += "cellular limit   " + limitText(summary.gprsMonthlyLimit) + "\n";
    out += "wifi alerted     " + flagText(summary.wifiAlerted) + "\n";
    out += "cellular alerted " + flagText(summary.gprsAlerted) + "\n";

    // The received size is padded to at least 32 characters so the "out" figures line up across
    // categories.
    const auto addBlock = [&out, &options](const char* label, const TrafficTotals& totals) {
        out += formatText("\n%s\n", label);
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            out += formatText("  %-8s in  %-32s out %s\n", CATEGORY_NAMES[category],
                              fullSize(received(totals, category), options).c_str(),
                              fullSize(sent(totals, category), options).c_str());
        }
    };
    for (const PeriodBlock& period : PERIODS)
        addBlock(period.label, summary.*period.block);
    addBlock("interface counters at the last accepted sample", summary.lastCounters);
    return out;
}

std::string formatSummary(const UsageSummary& summary) {
    return formatSummaryFull(summary, ToolOptions{});
}

// Each period adds three cells (received, sent, their sum) to the header row and to every category
// row; the period names go on a line above.
std::string formatSummaryTable(const UsageSummary& summary, const ToolOptions& options) {
    std::vector<std::vector<std::string>> rows = {{""}};
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        rows.push_back({CATEGORY_NAMES[category]});
    for (const PeriodBlock& period : TABLE_PERIODS) {
        rows[0].insert(rows[0].end(), {"received", "sent", "together"});
        const TrafficTotals& totals = summary.*period.block;
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            const uint64_t in = received(totals, category);
            const uint64_t out = sent(totals, category);
            rows[1 + category].insert(rows[1 + category].end(), {formatSize(in, options), formatSize(out, options),
                                                                 formatSize(in + out, options)});
        }
    }
    const std::vector<size_t> widths = columnWidths(rows);
    // Each period's name stands left-aligned above its three columns.
    std::string header;
    // `start` is where the current group's columns begin, counting two characters before each
    // column. With a label column of 8 and columns of 9, the first name starts at 10 and the
    // second at 43. A longer earlier name that already reaches past that point just gets two
    // spaces.
    size_t start = widths[0];
    for (size_t group = 0; group < std::size(TABLE_PERIODS); ++group) {
        header = header.size() + 2 > start ? header + "  " : padRight(header, start + 2);
        header += TABLE_PERIODS[group].label;
        for (size_t column = 1 + 3 * group; column < 4 + 3 * group; ++column)
            start += 2 + widths[column];
    }
    std::string out = header + "\n" + alignedRows(rows, widths) + "\n";
    for (const Limit& limit : LIMITS)
        out += limitLine(summary, limit, options);
    out += "sample time      " + lastLogText(summary.sampleTime) + "\n";
    return out;
}

// Only the table is measured; the stacked form replaces it when the table is too wide and is not
// measured again.
std::string formatSummaryCompact(const UsageSummary& summary, const ToolOptions& options, size_t width) {
    const std::vector<PeriodGroup> groups = periodGroups(summary);
    std::string table = compactTable(groups, options);
    if (widestLine(table) > width)
        table = stackedTable(groups, options);
    std::string out = table + "\n";
    for (const Limit& limit : LIMITS)
        out += compactLimitLine(summary, limit, options);
    out += "sample time      " + lastLogText(summary.sampleTime) + "\n";
    return out;
}

// Rates come from the growth of the all-time totals. The interval shows with three significant
// digits: 2.5 s gives "rates over 2.5 s".
std::string formatRates(const UsageSummary& before, const UsageSummary& after, double seconds,
                        const ToolOptions& options) {
    std::vector<std::vector<std::string>> rows = {{formatText("rates over %.3g s", seconds), "receiving", "sending"}};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        rows.push_back(
            {CATEGORY_NAMES[category],
             rateText(received(before.allTime, category), received(after.allTime, category), seconds, options),
             rateText(sent(before.allTime, category), sent(after.allTime, category), seconds, options)});
    }
    return alignedRows(rows, columnWidths(rows));
}

// Keys join the record's category name with "In" or "Out".
nlohmann::json totalsJson(const TrafficTotals& totals) {
    nlohmann::json object = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        object[std::string(RECORD_CATEGORY_NAMES[category]) + "In"] = totals.*COUNTERS[2 * category];
        object[std::string(RECORD_CATEGORY_NAMES[category]) + "Out"] = totals.*COUNTERS[2 * category + 1];
    }
    return object;
}

// Period blocks are added under their PERIODS keys after the fixed fields. Zero times still go
// through timeJson here, with no null.
nlohmann::json summaryJson(const UsageSummary& summary) {
    nlohmann::json lastLog = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        lastLog[RECORD_CATEGORY_NAMES[category]] = timeJson(summary.lastLogTime[category]);
    nlohmann::json object = {
        {"recordSize", summary.recordSize},
        {"version", summary.version},
        {"sampleTime", timeJson(summary.sampleTime)},
        {"sampleDay", summary.sampleDay},
        {"weekStartDay", summary.weekStartDay},
        {"billDay", summary.billDay},
        {"lastLogTime", lastLog},
        {"logEpoch", timeJson(summary.logEpoch)},
        {"wifiAlerted", summary.wifiAlerted},
        {"gprsAlerted", summary.gprsAlerted},
        {"wifiMonthlyLimit", summary.wifiMonthlyLimit},
        {"gprsMonthlyLimit", summary.gprsMonthlyLimit},
        {"lastCounters", totalsJson(summary.lastCounters)},
    };
    for (const PeriodBlock& period : PERIODS)
        object[period.key] = totalsJson(summary.*period.block);
    return object;
}

namespace {

// A time of the summary, null for 0: a sample or a log write that never was.
nlohmann::json timeOrNull(int32_t time) {
    return time == 0 ? nlohmann::json(nullptr) : timeJson(time);
}

// Keys are the output's category names, not the record's.
nlohmann::json byCategory(const TrafficTotals& totals) {
    nlohmann::json object = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        object[CATEGORY_NAMES[category]] = {{"received", received(totals, category)}, {"sent", sent(totals, category)}};
    return object;
}

}  // namespace

// A zero limit becomes null and any nonzero alert flag becomes true. logEpoch goes through
// timeJson even when 0, while the sample and log times become null for 0.
nlohmann::json summaryViewJson(const UsageSummary& summary) {
    nlohmann::json lastLog = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        lastLog[CATEGORY_NAMES[category]] = timeOrNull(summary.lastLogTime[category]);
    const auto limit = [](uint64_t bytes) { return bytes == 0 ? nlohmann::json(nullptr) : nlohmann::json(bytes); };
    return {
        {"sampleTime", timeOrNull(summary.sampleTime)},
        {"billDay", summary.billDay},
        {"weekStartDay", summary.weekStartDay},
        {"logEpoch", timeJson(summary.logEpoch)},
        {"lastLogTime", lastLog},
        {"limits", {{"wifi", limit(summary.wifiMonthlyLimit)}, {"cellular", limit(summary.gprsMonthlyLimit)}}},
        {"alerted", {{"wifi", summary.wifiAlerted != 0}, {"cellular", summary.gprsAlerted != 0}}},
        {"today", byCategory(summary.today)},
        {"week", byCategory(summary.thisWeek)},
        {"billingPeriod", byCategory(summary.billingPeriod)},
        {"allTime", byCategory(summary.allTime)},
        {"sinceBoot", byCategory(summary.sinceBoot)},
        {"pending", byCategory(summary.pending)},
    };
}
