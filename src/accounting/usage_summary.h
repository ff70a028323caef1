// The usage summary record: the daemon's whole picture of the traffic. Its
// 400-byte image is the summary cache file and the CMD_GET_SUMMARY reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"

enum Category : uint32_t {
    wifi = 0,     // "en0"
    gprs = 1,     // "pdp_ip0"
    hotspot = 2,  // "pdp_ip2"
};
inline constexpr int CATEGORY_COUNT = 3;

// Six byte counts; a category's pair stands at 16 x category: in, then out.
struct TrafficTotals {
    uint64_t wifiIn;
    uint64_t wifiOut;
    uint64_t gprsIn;
    uint64_t gprsOut;
    uint64_t hotspotIn;
    uint64_t hotspotOut;
};
static_assert(sizeof(TrafficTotals) == 48);
static_assert(offsetof(TrafficTotals, wifiIn) == 0);
static_assert(offsetof(TrafficTotals, gprsIn) == 16);
static_assert(offsetof(TrafficTotals, hotspotIn) == 32);
static_assert(offsetof(TrafficTotals, hotspotOut) == 40);

// The counters of a TrafficTotals in their fixed order; counter 2c is the
// received count of category c and 2c + 1 its sent count.
inline constexpr int COUNTER_COUNT = 6;
inline constexpr uint64_t TrafficTotals::*COUNTERS[COUNTER_COUNT] = {
    &TrafficTotals::wifiIn,  &TrafficTotals::wifiOut,   &TrafficTotals::gprsIn,
    &TrafficTotals::gprsOut, &TrafficTotals::hotspotIn, &TrafficTotals::hotspotOut,
};
inline uint64_t& receivedOf(TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category];
}
inline uint64_t& sentOf(TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category + 1];
}
inline uint64_t receivedOf(const TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category];
}
inline uint64_t sentOf(const TrafficTotals& totals, int category) {
    return totals.*COUNTERS[2 * category + 1];
}

// Adds every count of `from` to `into`.
inline void addTotals(TrafficTotals& into, const TrafficTotals& from) {
    for (const auto counter : COUNTERS)
        into.*counter += from.*counter;
}

inline constexpr uint32_t SUMMARY_RECORD_SIZE = 400;
inline constexpr uint32_t SUMMARY_VERSION = 16;

struct UsageSummary {
    uint32_t recordSize;
    uint32_t version;
    int32_t sampleTime;
    int32_t sampleDay;
    int32_t weekStartDay;
    int32_t billDay;
    int32_t lastLogTime[CATEGORY_COUNT];
    int32_t logEpoch;
    uint32_t wifiAlerted;
    uint32_t gprsAlerted;
    uint64_t wifiMonthlyLimit;
    uint64_t gprsMonthlyLimit;
    TrafficTotals lastCounters;
    TrafficTotals sinceBoot;
    TrafficTotals pending;
    TrafficTotals allTime;
    TrafficTotals today;
    TrafficTotals thisWeek;
    TrafficTotals billingPeriod;
};
static_assert(sizeof(UsageSummary) == SUMMARY_RECORD_SIZE);
static_assert(offsetof(UsageSummary, recordSize) == 0);
static_assert(offsetof(UsageSummary, version) == 4);
static_assert(offsetof(UsageSummary, sampleTime) == 8);
static_assert(offsetof(UsageSummary, sampleDay) == 12);
static_assert(offsetof(UsageSummary, weekStartDay) == 16);
static_assert(offsetof(UsageSummary, billDay) == 20);
static_assert(offsetof(UsageSummary, lastLogTime) == 24);
static_assert(offsetof(UsageSummary, logEpoch) == 36);
static_assert(offsetof(UsageSummary, wifiAlerted) == 40);
static_assert(offsetof(UsageSummary, gprsAlerted) == 44);
static_assert(offsetof(UsageSummary, wifiMonthlyLimit) == 48);
static_assert(offsetof(UsageSummary, gprsMonthlyLimit) == 56);
static_assert(offsetof(UsageSummary, lastCounters) == 64);
static_assert(offsetof(UsageSummary, sinceBoot) == 112);
static_assert(offsetof(UsageSummary, pending) == 160);
static_assert(offsetof(UsageSummary, allTime) == 208);
static_assert(offsetof(UsageSummary, today) == 256);
static_assert(offsetof(UsageSummary, thisWeek) == 304);
static_assert(offsetof(UsageSummary, billingPeriod) == 352);

// The six period blocks that every accepted delta is added to.
inline constexpr int PERIOD_BLOCK_COUNT = 6;
inline constexpr TrafficTotals UsageSummary::*PERIOD_BLOCKS[PERIOD_BLOCK_COUNT] = {
    &UsageSummary::sinceBoot, &UsageSummary::pending,  &UsageSummary::allTime,
    &UsageSummary::today,     &UsageSummary::thisWeek, &UsageSummary::billingPeriod,
};

// Makes a new record in place: cleared, sizes and version set, sampleTime
// and logEpoch at the boot time, week starting on Monday, the given bill day.
void initSummary(UsageSummary* summary, int32_t billDay);

// Bytes of the record's image that go to the cache file and the front end:
// recordSize, never more than the record holds.
size_t summaryImageSize(const UsageSummary& summary);
