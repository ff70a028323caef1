// Where the current local day, week and billing period began. The sampler's
// rollover and the summary rebuild both ask here, so that the totals they
// keep always cover the same spans.
#pragma once

#include <cstdint>

struct PeriodStarts {
    int32_t todayStart;  // local midnight starting today
    int32_t weekStart;   // midnight of the latest day, today included, on weekStartDay
    int32_t billStart;   // midnight starting the current billing period
};

// Period starts as seen at `now`. A week begins on the weekday weekStartDay
// (0 = Sunday). A billing period begins on day billDay of a month, or on the
// month's last day when the month is shorter than that.
PeriodStarts periodStarts(int32_t now, int32_t weekStartDay, int32_t billDay);
