// Where a billing period stands against its limit: the days it has left,
// what may still be used each day, and where the usage so far leads by the
// period's end. The status view and the report pages share it.
#pragma once

#include <cstdint>

// The billing period around `now`, in local days.
struct BillingPeriodSpan {
    // Whether the period has dates: false for a bill day whose start lies
    // outside the 32-bit time range (a day far below 1, from a settings file
    // written by hand), where the daemon begins no billing period and counts
    // everything in the one it has. Every figure below is then 0.
    bool dated = true;
    int32_t start = 0;  // local midnight that began it
    int32_t end = 0;    // local midnight that begins the next one
    int32_t last = 0;   // its last second, end - 1
    int days = 0;       // its calendar days
    int daysLeft = 0;   // its calendar days from today to its end, today included
};

// The period of bill day `billDay` that holds `now`: from periodStarts'
// billing start to nextPeriodStarts' next one, the daemon's own period code.
BillingPeriodSpan billingPeriodAround(int32_t now, int32_t billDay);

// An estimate is made only once this much of the period has passed: less
// says more about the hour than about the month.
inline constexpr int32_t MIN_ESTIMATE_SECONDS = 86400;

// When the first estimate of a dated `period` can be made; the range's last
// time where that lies beyond it.
int32_t firstEstimateTime(const BillingPeriodSpan& period);

// One limit in its period, as of `now`.
struct LimitOutlook {
    uint64_t limit = 0;
    uint64_t used = 0;
    double shareUsed = 0;         // used / limit, 1.0 at the limit
    bool passed = false;          // used has reached the limit
    uint64_t dailyAllowance = 0;  // (limit - used) / daysLeft, 0 once passed or undated
    // Only once MIN_ESTIMATE_SECONDS of the period have passed:
    bool estimated = false;
    uint64_t periodEstimate = 0;  // used / (share of the period passed)
    // When the limit is reached at the pace so far; 0 when not before the
    // period's end (or already passed).
    int32_t reachTime = 0;
};

// `used` bytes of a `limit` (above 0) in `period` as of `now`.
LimitOutlook limitOutlook(uint64_t limit, uint64_t used, const BillingPeriodSpan& period, int32_t now);

// `used` bytes so far, scaled to the whole period as limitOutlook scales
// them; false when too little of the period has passed or it has no dates.
bool estimatePeriodTotal(uint64_t used, const BillingPeriodSpan& period, int32_t now, uint64_t& estimate);
