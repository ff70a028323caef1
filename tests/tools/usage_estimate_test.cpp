// The daily allowance and the period's estimate, against cases worked out
// by hand in UTC.

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/test_root.h"
#include "usage_estimate.h"

namespace {

using testing_support::utc;

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t GIB = 1024 * MIB;

TEST(BillingPeriodSpan, RunsFromBillDayToBillDayInCalendarDays) {
    testing_support::ScopedTimeZone zone("UTC");
    struct Case {
        const char* name;
        int32_t now;
        int32_t billDay;
        int32_t start;
        int32_t end;
        int days;
        int daysLeft;
    };
    const Case cases[] = {
        {"first hour", utc(2026, 3, 1, 0, 30), 1, utc(2026, 3, 1), utc(2026, 4, 1), 31, 31},
        {"last day", utc(2026, 3, 31, 23, 59), 1, utc(2026, 3, 1), utc(2026, 4, 1), 31, 1},
        {"mid-month bill day", utc(2026, 3, 10, 12), 15, utc(2026, 2, 15), utc(2026, 3, 15), 28, 5},
        // A bill day the month lacks falls on its last day.
        {"bill day 31 in February", utc(2026, 2, 28, 10), 31, utc(2026, 2, 28), utc(2026, 3, 31), 31, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingPeriodSpan span = billingPeriodAround(c.now, c.billDay);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.end);
        EXPECT_EQ(span.days, c.days);
        EXPECT_EQ(span.daysLeft, c.daysLeft);
    }
}

TEST(BillingPeriodSpan, CountsDaysOnTheCalendarAcrossADaylightSavingChange) {
    // Berlin's clocks go forward on 2026-03-29: the period is 31 days all the same.
    testing_support::ScopedTimeZone zone("Europe/Berlin");
    const int32_t now = testing_support::localTime(2026, 3, 30, 12);
    const BillingPeriodSpan span = billingPeriodAround(now, 1);
    EXPECT_EQ(span.start, testing_support::localTime(2026, 3, 1, 0));
    EXPECT_EQ(span.end, testing_support::localTime(2026, 4, 1, 0));
    EXPECT_EQ(span.days, 31);
    EXPECT_EQ(span.daysLeft, 2);
}

// Bill days of any 32-bit value (a settings file or a cache written by
// hand), at times up to the ends of the clock's range: a period has dates
// only where its start lies in the range, and then holds `now`; a next start
// beyond the range ends it on the range's last day. Under the sanitizers
// nothing may overflow.
TEST(BillingPeriodSpan, ExtremeBillDaysHaveDatesOnlyWhereTheClockHoldsThem) {
    testing_support::ScopedTimeZone zone("UTC");
    constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
    constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        int32_t now;
        int32_t billDay;
        bool dated;
        int32_t start;
        int32_t end;
        int days;
        int daysLeft;
    };
    const int32_t now = utc(2026, 12, 18, 12);
    const Case cases[] = {
        {"smallest day", now, MIN32, false, 0, 0, 0, 0},
        {"a day written by hand", now, -1'329'520'674, false, 0, 0, 0, 0},
        {"a day before 1901 in every month", now, -50'000, false, 0, 0, 0, 0},
        // 0 is the day before the 1st; above the month's length, its last day.
        {"day 0", now, 0, true, utc(2026, 11, 30), utc(2026, 12, 31), 31, 13},
        {"day 32", now, 32, true, utc(2026, 11, 30), utc(2026, 12, 31), 31, 13},
        {"largest day", now, MAX32, true, utc(2026, 11, 30), utc(2026, 12, 31), 31, 13},
        // The range ends at 03:14:07 on 19 January 2038.
        {"the range's last day", utc(2038, 1, 19, 3), 19, true, utc(2038, 1, 19), MAX32, 1, 1},
        {"before 1970", utc(1960, 5, 10), 1, true, utc(1960, 5, 1), utc(1960, 6, 1), 31, 22},
        {"the range's first day", MIN32, 1, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingPeriodSpan span = billingPeriodAround(c.now, c.billDay);
        EXPECT_EQ(span.dated, c.dated);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.end);
        EXPECT_EQ(span.days, c.days);
        EXPECT_EQ(span.daysLeft, c.daysLeft);
        EXPECT_EQ(span.last, c.dated ? c.end - 1 : 0);
        const LimitOutlook outlook = limitOutlook(10 * GIB, GIB, span, c.now);
        EXPECT_EQ(outlook.estimated, c.dated && int64_t{c.now} - c.start >= MIN_ESTIMATE_SECONDS);
        EXPECT_EQ(outlook.dailyAllowance, c.dated ? 9 * GIB / static_cast<uint64_t>(c.daysLeft) : 0);
        if (c.dated) {
            EXPECT_EQ(firstEstimateTime(span), std::min<int64_t>(int64_t{c.start} + 86'400, MAX32));
        }
    }
}

TEST(LimitOutlook, AllowanceAndEstimateWorkedByHand) {
    testing_support::ScopedTimeZone zone("UTC");
    struct Case {
        const char* name;
        int32_t now;
        uint64_t limit;
        uint64_t used;
        bool passed;
        uint64_t dailyAllowance;
        bool estimated;
        uint64_t periodEstimate;
        int32_t reachTime;
    };
    const Case cases[] = {
        // Six hours in: 10140 MiB left over 31 days; too early for an estimate.
        {"start of a period", utc(2026, 3, 1, 6), 10 * GIB, 100 * MIB, false, 342'985'827, false, 0, 0},
        // One second short of a whole day, then the whole day: 1 GiB a day
        // scales to 31 GiB, and 10 GiB falls due ten days in.
        {"too little data", utc(2026, 3, 1, 23, 59, 59), 10 * GIB, GIB, false, 9 * GIB / 31, false, 0, 0},
        {"one whole day", utc(2026, 3, 2), 10 * GIB, GIB, false, 9 * GIB / 30, true, 31 * GIB, utc(2026, 3, 11)},
        // Ten days of 31 gone, half used: 15.5 GiB by the end, the limit on day 21.
        {"halfway at day ten", utc(2026, 3, 11), 10 * GIB, 5 * GIB, false, 5 * GIB / 21, true, 31 * GIB / 2,
         utc(2026, 3, 21)},
        // The last day: all that is left is today's; 9 GiB over 30.5 days
        // scales to 9 GiB * 62 / 61 and does not reach the limit in time.
        {"the period's last day", utc(2026, 3, 31, 12), 10 * GIB, 9 * GIB, false, GIB, true, 9'822'097'341, 0},
        // Already over: nothing is left to spend and no day to predict.
        {"a limit already passed", utc(2026, 3, 16), 10 * GIB, 12 * GIB, true, 0, true, 26'628'797'235, 0},
        {"exactly at the limit", utc(2026, 3, 16), 10 * GIB, 10 * GIB, true, 0, true, 22'190'664'363, 0},
        {"nothing used", utc(2026, 3, 16), 10 * GIB, 0, false, 10 * GIB / 16, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingPeriodSpan period = billingPeriodAround(c.now, 1);
        const LimitOutlook outlook = limitOutlook(c.limit, c.used, period, c.now);
        EXPECT_EQ(outlook.passed, c.passed);
        EXPECT_EQ(outlook.dailyAllowance, c.dailyAllowance);
        EXPECT_EQ(outlook.estimated, c.estimated);
        if (c.estimated) {
            EXPECT_EQ(outlook.periodEstimate, c.periodEstimate);
        }
        EXPECT_EQ(outlook.reachTime, c.reachTime);
        EXPECT_DOUBLE_EQ(outlook.shareUsed, static_cast<double>(c.used) / static_cast<double>(c.limit));
    }
}

}  // namespace
