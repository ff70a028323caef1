// Where the current local day, week and billing period began. The sampler's
// rollover and the summary rebuild both ask here, so that the totals they
// keep always cover the same spans.
#pragma once

#include <cstdint>

struct PeriodStarts {
    int32_t todayStart;    // local midnight starting today
    int32_t weekStart;     // midnight of the latest day, today included, on weekStartDay
    int32_t billStart;     // midnight starting the current billing period
    int32_t nextDayStart;  // local midnight ending today: the starts hold until then
    // Whether each start lies inside the 32-bit time range. One outside it
    // is given as the nearer end of the range: no clock reaches such a
    // start, so it begins no period (countedFrom says what counts in it).
    bool todayInRange = true;
    bool weekInRange = true;
    bool billInRange = true;
};

// Period starts as seen at `now`. A week begins on the weekday weekStartDay
// (0 = Sunday). A billing period begins on day billDay of a month, or on the
// month's last day when the month is shorter than that. Any value is
// accepted: a weekStartDay outside 0 to 6 or a billDay below 1 moves the
// start as calendar normalisation carries the day over, and a start that
// then lies outside the 32-bit time range is given as the nearer end of it.
PeriodStarts periodStarts(int32_t now, int32_t weekStartDay, int32_t billDay);

// The first time, as the log's times are compared (unsigned), that counts in
// a period whose start is `start`: the start itself; 0 for a start before
// the range (a bill day far below 1), which every time follows.
inline uint32_t countedFrom(int32_t start, bool inRange) {
    return !inRange && start < 0 ? 0 : static_cast<uint32_t>(start);
}

// Where the day, week and billing period that hold `now` end: for each, the
// first start after `now` of the kind periodStarts gives for the same week
// start day and bill day (the next local midnight; the week start 7 days on;
// the bill day of the month after the period's own, through short months).
// A start beyond the 32-bit time range is its last time. A week start day
// outside 0 to 6 or a bill day below 1 may put the current start more than
// a period before `now` (or a week start after it); the next is then still
// the first start after `now` that those values give.
struct NextPeriodStarts {
    int32_t day;
    int32_t week;
    int32_t bill;
};
NextPeriodStarts nextPeriodStarts(int32_t now, int32_t weekStartDay, int32_t billDay);

// The local day of the month (1 to 31) at `time`; 0 where the local
// calendar cannot tell. The summary's sampleDay is always worked out here.
int32_t dayOfMonth(int32_t time);
