#include "summary_format.h"
#include "text_format.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr const char* CATEGORY_LABELS[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};
// The record's own names of the categories, used as JSON keys.
constexpr const char* CATEGORY_KEYS[CATEGORY_COUNT] = {"wifi", "gprs", "hotspot"};
constexpr const char* COUNTER_KEYS[COUNTER_COUNT] = {"wifiIn", "wifiOut", "gprsIn", "gprsOut", "hotspotIn", "hotspotOut"};

constexpr const char* WEEKDAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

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

std::string weekdayText(int32_t day) {
    if (day >= 0 && day < 7)
        return formatText("%s (%d)", WEEKDAYS[day], day);
    return formatText("%d (not a weekday)", day);
}

std::string fullSize(uint64_t bytes, const ToolOptions& options) {
    return options.bytes ? formatSize(bytes, options) : sizeWithBytes(bytes);
}

std::string flagText(uint32_t flag) {
    if (flag == 0)
        return "no";
    if (flag == 1)
        return "yes";
    return formatText("%" PRIu32, flag);
}

std::string lastLogText(int32_t time) {
    return time == 0 ? std::string("never") : localTimeText(time);
}

std::string padLeft(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string padRight(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::vector<size_t> columnWidths(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    }
    return widths;
}

// Lines of right-aligned columns, two blanks apart, after a first column of
// left-aligned labels.
std::string alignedRows(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths) {
    std::string out;
    for (const auto& row : rows) {
        std::string line = row.empty() ? std::string() : padRight(row[0], widths[0]);
        for (size_t column = 1; column < row.size(); ++column)
            line += "  " + padLeft(row[column], widths[column]);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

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

std::string rateText(uint64_t before, uint64_t after, double seconds, const ToolOptions& options) {
    if (after < before || !(seconds > 0))
        return "-";
    const double perSecond = std::round(static_cast<double>(after - before) / seconds);
    return formatSize(static_cast<uint64_t>(perSecond), options) + "/s";
}

nlohmann::json timeJson(int32_t time) {
    return {{"epoch", time}, {"local", localIsoTime(time)}};
}

nlohmann::json totalsJson(const TrafficTotals& totals) {
    nlohmann::json object = nlohmann::json::object();
    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        object[COUNTER_KEYS[counter]] = totals.*COUNTERS[counter];
    return object;
}

}  // namespace

std::string_view sizeText(uint64_t bytes, bool exact, char (&text)[SIZE_TEXT_CAPACITY]) {
    static constexpr const char* UNITS[] = {" KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
    char* end;
    if (exact || bytes < 1024) {
        end = std::to_chars(text, text + SIZE_TEXT_CAPACITY, bytes).ptr;
        *end++ = ' ';
        *end++ = 'B';
        return std::string_view(text, static_cast<size_t>(end - text));
    }
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Move up while the value would show as 1024.0 or more.
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal of the exact value, rounded half to even as printf's %.1f.
    end = std::to_chars(text, text + SIZE_TEXT_CAPACITY - 4, value, std::chars_format::fixed, 1).ptr;
    std::memcpy(end, UNITS[unit], 4);
    return std::string_view(text, static_cast<size_t>(end + 4 - text));
}

std::string humanSize(uint64_t bytes) {
    char text[SIZE_TEXT_CAPACITY];
    return std::string(sizeText(bytes, false, text));
}

std::string sizeWithBytes(uint64_t bytes) {
    if (bytes < 1024)
        return humanSize(bytes);
    return formatText("%s (%" PRIu64 " bytes)", humanSize(bytes).c_str(), bytes);
}

std::string formatSize(uint64_t bytes, const ToolOptions& options) {
    char text[SIZE_TEXT_CAPACITY];
    return std::string(sizeText(bytes, options.bytes, text));
}

std::string localTimeText(int32_t time) {
    const std::time_t t = time;
    std::tm fields{};
    char text[64];
    if (localtime_r(&t, &fields) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &fields) == 0)
        return formatText("(%" PRId32 ")", time);
    return formatText("%s (%" PRId32 ")", text, time);
}

std::string localIsoTime(int32_t time) {
    const std::time_t t = time;
    std::tm fields{};
    char text[64];
    if (localtime_r(&t, &fields) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &fields) == 0)
        return "";
    // strftime gives the offset as +hhmm; ISO 8601's extended form is +hh:mm.
    std::string iso = text;
    if (iso.size() >= 5)
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string formatSummaryFull(const UsageSummary& summary, const ToolOptions& options) {
    const auto limitText = [&options](uint64_t limit) {
        return limit == 0 ? std::string("none") : fullSize(limit, options);
    };
    std::string out;
    out += formatText("record           %" PRIu32 " bytes, version %" PRIu32 "\n", summary.recordSize, summary.version);
    out += "sample time      " + localTimeText(summary.sampleTime) + "\n";
    out += formatText("sample day       %" PRId32 "\n", summary.sampleDay);
    out += formatText("bill day         %" PRId32 "\n", summary.billDay);
    out += "week start day   " + weekdayText(summary.weekStartDay) + "\n";
    out += "log epoch        " + localTimeText(summary.logEpoch) + "\n";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        out += formatText("last log %-8s %s\n", CATEGORY_LABELS[category], lastLogText(summary.lastLogTime[category]).c_str());
    out += "wifi limit       " + limitText(summary.wifiMonthlyLimit) + "\n";
    out += "cellular limit   " + limitText(summary.gprsMonthlyLimit) + "\n";
    out += "wifi alerted     " + flagText(summary.wifiAlerted) + "\n";
    out += "cellular alerted " + flagText(summary.gprsAlerted) + "\n";

    const auto addBlock = [&out, &options](const char* label, const TrafficTotals& totals) {
        out += formatText("\n%s\n", label);
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            out += formatText("  %-8s in  %-32s out %s\n", CATEGORY_LABELS[category],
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

std::string formatSummaryTable(const UsageSummary& summary, const ToolOptions& options) {
    std::vector<std::vector<std::string>> rows = {{""}};
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        rows.push_back({CATEGORY_LABELS[category]});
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
    out += "sample time      " + localTimeText(summary.sampleTime) + "\n";
    return out;
}

std::string formatRates(const UsageSummary& before, const UsageSummary& after, double seconds,
                        const ToolOptions& options) {
    std::vector<std::vector<std::string>> rows = {{formatText("rates over %.3g s", seconds), "receiving", "sending"}};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        rows.push_back({CATEGORY_LABELS[category],
                        rateText(received(before.allTime, category), received(after.allTime, category), seconds, options),
                        rateText(sent(before.allTime, category), sent(after.allTime, category), seconds, options)});
    }
    return alignedRows(rows, columnWidths(rows));
}

nlohmann::json summaryJson(const UsageSummary& summary) {
    nlohmann::json lastLog = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        lastLog[CATEGORY_KEYS[category]] = timeJson(summary.lastLogTime[category]);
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
