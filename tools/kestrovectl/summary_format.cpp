#include "summary_format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* CATEGORY_LABELS[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};

constexpr const char* WEEKDAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct PeriodBlock {
    const char* label;
    TrafficTotals UsageSummary::*block;
};

// In the order of the record.
constexpr PeriodBlock PERIODS[] = {
    {"since boot", &UsageSummary::sinceBoot},     {"pending (not yet logged)", &UsageSummary::pending},
    {"all time", &UsageSummary::allTime},         {"today", &UsageSummary::today},
    {"this week", &UsageSummary::thisWeek},       {"billing period", &UsageSummary::billingPeriod},
};

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string weekdayText(int32_t day) {
    if (day >= 0 && day < 7)
        return format("%s (%d)", WEEKDAYS[day], day);
    return format("%d (not a weekday)", day);
}

std::string limitText(uint64_t limit) {
    return limit == 0 ? std::string("none") : sizeWithBytes(limit);
}

std::string flagText(uint32_t flag) {
    if (flag == 0)
        return "no";
    if (flag == 1)
        return "yes";
    return format("%" PRIu32, flag);
}

std::string lastLogText(int32_t time) {
    return time == 0 ? std::string("never") : localTimeText(time);
}

}  // namespace

std::string humanSize(uint64_t bytes) {
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return format("%" PRIu64 " B", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Move up while the value would print as 1024.0 or more.
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    return format("%.1f %s", value, UNITS[unit]);
}

std::string sizeWithBytes(uint64_t bytes) {
    if (bytes < 1024)
        return humanSize(bytes);
    return format("%s (%" PRIu64 " bytes)", humanSize(bytes).c_str(), bytes);
}

std::string localTimeText(int32_t time) {
    const std::time_t t = time;
    std::tm fields{};
    char text[64];
    if (localtime_r(&t, &fields) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &fields) == 0)
        return format("(%" PRId32 ")", time);
    return format("%s (%" PRId32 ")", text, time);
}

std::string formatSummary(const UsageSummary& summary) {
    std::string out;
    out += format("record           %" PRIu32 " bytes, version %" PRIu32 "\n", summary.recordSize, summary.version);
    out += "sample time      " + localTimeText(summary.sampleTime) + "\n";
    out += format("sample day       %" PRId32 "\n", summary.sampleDay);
    out += format("bill day         %" PRId32 "\n", summary.billDay);
    out += "week start day   " + weekdayText(summary.weekStartDay) + "\n";
    out += "log epoch        " + localTimeText(summary.logEpoch) + "\n";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        out += format("last log %-8s %s\n", CATEGORY_LABELS[category], lastLogText(summary.lastLogTime[category]).c_str());
    out += "wifi limit       " + limitText(summary.wifiMonthlyLimit) + "\n";
    out += "cellular limit   " + limitText(summary.gprsMonthlyLimit) + "\n";
    out += "wifi alerted     " + flagText(summary.wifiAlerted) + "\n";
    out += "cellular alerted " + flagText(summary.gprsAlerted) + "\n";

    const auto addBlock = [&out](const char* label, const TrafficTotals& totals) {
        out += format("\n%s\n", label);
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            out += format("  %-8s in  %-32s out %s\n", CATEGORY_LABELS[category],
                          sizeWithBytes(totals.*COUNTERS[2 * category]).c_str(),
                          sizeWithBytes(totals.*COUNTERS[2 * category + 1]).c_str());
        }
    };
    for (const PeriodBlock& period : PERIODS)
        addBlock(period.label, summary.*period.block);
    addBlock("interface counters at the last accepted sample", summary.lastCounters);
    return out;
}
