#include "accounting/sampler.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "accounting/period_starts.h"
#include "common/common.h"
#include "platform/platform.h"

namespace {

constexpr const char* WATCHED_INTERFACES[CATEGORY_COUNT] = {"en0", "pdp_ip0", "pdp_ip2"};
// The interface source hands a host link on under one of the platform's
// watched names when the link carries it as an alternative name: the
// sampler must watch exactly those names.
static_assert(std::size(WATCHED_INTERFACES) == std::size(platform::WATCHED_INTERFACE_NAMES) &&
              std::ranges::equal(WATCHED_INTERFACES, platform::WATCHED_INTERFACE_NAMES,
                                 [](const char* name, std::string_view watched) { return name == watched; }));

// Received and sent reading per category, summed over accepted entries.
struct Readings {
    uint64_t counter[COUNTER_COUNT] = {};
};

void addEntry(const platform::InterfaceEntry& entry, void* context) {
    if (entry.hasAddress && !entry.linkLevel)
        return;
    if (entry.name == nullptr || !entry.hasStats)
        return;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (std::strcmp(entry.name, WATCHED_INTERFACES[category]) == 0) {
            auto& readings = *static_cast<Readings*>(context);
            readings.counter[2 * category] += entry.receivedBytes;
            readings.counter[2 * category + 1] += entry.sentBytes;
            return;
        }
    }
}

void clearTotals(TrafficTotals& totals) {
    std::memset(&totals, 0, sizeof totals);
}

bool sameLocalDate(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// Clears the totals of every period that has begun since the previous
// sample. Runs before this sample's growth is added, so that all growth it
// measures counts in the new periods.
void rollOver(UsageSummary& summary, int32_t previousSample) {
    std::tm now{};
    std::tm previous{};
    if (!platform::localCalendar(summary.sampleTime, now))
        return;
    if (platform::localCalendar(previousSample, previous) && sameLocalDate(now, previous))
        return;

    clearTotals(summary.today);
    summary.sampleDay = now.tm_mday;

    const PeriodStarts starts = periodStarts(summary.sampleTime, summary.weekStartDay, summary.billDay);
    const auto before = [previousSample](int32_t start) {
        return static_cast<uint32_t>(previousSample) < static_cast<uint32_t>(start);
    };
    if (before(starts.weekStart))
        clearTotals(summary.thisWeek);
    if (before(starts.billStart)) {
        clearTotals(summary.billingPeriod);
        // The limits are monthly: a new billing period arms both alerts
        // again. One still on screen holds back the next until dismissed.
        summary.wifiAlerted = 0;
        summary.gprsAlerted = 0;
    }
}

// Accepts the growth of one counter from its stored reading to this one and
// returns it, also when it is discarded.
uint64_t applyDelta(UsageSummary& summary, int counter, uint64_t reading) {
    if (reading == 0)
        return 0;  // an absent interface or a zero counter keeps its stored reading
    uint64_t& stored = summary.lastCounters.*COUNTERS[counter];
    // A stored reading above this one means the 32-bit counter wrapped.
    const uint64_t adjusted = stored > reading ? reading + (uint64_t{1} << 32) : reading;
    const uint64_t growth = adjusted - stored;
    // Growth beyond the limit cannot be trusted (a counter that started
    // again, or a gap in which it may have wrapped more than once), but this
    // reading is the right base for the growth that follows it.
    stored = reading;
    if (growth <= MAX_ACCEPTED_DELTA) {
        for (TrafficTotals UsageSummary::*block : PERIOD_BLOCKS)
            (summary.*block).*COUNTERS[counter] += growth;
    }
    return growth;
}

void noteSampleTiming(SampleTiming& timing, double readAt, uint64_t fastestGrowth) {
    timing.suggestedDelay =
        timing.latestSampleAt < 0 ? LOG_INTERVAL : sampleDelayFor(fastestGrowth, readAt - timing.latestSampleAt);
    timing.latestSampleAt = readAt;
}

}  // namespace

int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing) {
    if (summary == nullptr)
        return 0;
    Readings readings;
    if (platform::readInterfaces(addEntry, &readings) != 0)
        return -1;
    const double readAt = platform::monotonicSeconds();

    const int32_t previousSample = summary->sampleTime;
    summary->sampleTime = platform::currentTime();
    rollOver(*summary, previousSample);

    uint64_t fastestGrowth = 0;
    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        fastestGrowth = std::max(fastestGrowth, applyDelta(*summary, counter, readings.counter[counter]));
    noteSampleTiming(timing, readAt, fastestGrowth);
    return 1;
}

double nextSampleDelay(const SampleTiming& timing) {
    return timing.suggestedDelay;
}

double sampleDelayFor(uint64_t growth, double elapsed) {
    if (growth == 0)
        return LOG_INTERVAL;
    const double delay = elapsed * static_cast<double>(SAMPLE_GROWTH_TARGET) / static_cast<double>(growth);
    return std::clamp(delay, MIN_SAMPLE_DELAY, static_cast<double>(LOG_INTERVAL));
}
