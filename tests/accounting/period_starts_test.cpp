#include "accounting/period_starts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <ostream>

#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;

namespace {

struct Date {
    int year, month, day;
};

struct PeriodCase {
    const char* name;
    Date now;
    int32_t billDay;
    Date weekStart;
    Date billStart;
};

void PrintTo(const PeriodCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class PeriodStartsTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodStartsTest, StartsAtLocalMidnights) {
    ScopedTimeZone zone("Europe/Berlin");
    const PeriodCase& c = GetParam();
    const PeriodStarts starts = periodStarts(localTime(c.now.year, c.now.month, c.now.day, 15, 42, 7), 1, c.billDay);
    EXPECT_EQ(starts.todayStart, localTime(c.now.year, c.now.month, c.now.day, 0));
    EXPECT_EQ(starts.weekStart, localTime(c.weekStart.year, c.weekStart.month, c.weekStart.day, 0));
    EXPECT_EQ(starts.billStart, localTime(c.billStart.year, c.billStart.month, c.billStart.day, 0));
    EXPECT_EQ(starts.nextDayStart, localTime(c.now.year, c.now.month, c.now.day + 1, 0));
}

// Weeks begin on Monday.
INSTANTIATE_TEST_SUITE_P(
    Calendar, PeriodStartsTest,
    ::testing::Values(
        PeriodCase{"WednesdayGoesBackToMonday", {2026, 12, 16}, 1, {2026, 12, 14}, {2026, 12, 1}},
        PeriodCase{"SundayGoesBackSixDays", {2026, 12, 20}, 1, {2026, 12, 14}, {2026, 12, 1}},
        PeriodCase{"MondayIsItsOwnWeekStart", {2026, 12, 14}, 1, {2026, 12, 14}, {2026, 12, 1}},
        PeriodCase{"BeforeTheBillDayTakesLastMonth", {2026, 12, 10}, 15, {2026, 12, 7}, {2026, 11, 15}},
        PeriodCase{"OnTheBillDayTakesToday", {2026, 12, 15}, 15, {2026, 12, 14}, {2026, 12, 15}},
        PeriodCase{"WeekInLastMonthBillInThisOne", {2024, 3, 3}, 1, {2024, 2, 26}, {2024, 3, 1}},
        PeriodCase{"JanuaryGoesBackIntoLastYear", {2025, 1, 3}, 10, {2024, 12, 30}, {2024, 12, 10}},
        // A bill day past the end of a month begins the period on that month's last day.
        PeriodCase{"BillDay31InFebruaryIsItsLastDay", {2026, 2, 28}, 31, {2026, 2, 23}, {2026, 2, 28}},
        PeriodCase{"BillDay31InLeapFebruary", {2024, 2, 29}, 31, {2024, 2, 26}, {2024, 2, 29}},
        PeriodCase{"BillDay30BeforeFebruaryEnds", {2026, 2, 27}, 30, {2026, 2, 23}, {2026, 1, 30}},
        PeriodCase{"BillDay31EarlyInMarchTakesFebruaryEnd", {2026, 3, 1}, 31, {2026, 2, 23}, {2026, 2, 28}},
        PeriodCase{"BillDay31InAThirtyDayMonth", {2026, 4, 30}, 31, {2026, 4, 27}, {2026, 4, 30}},
        PeriodCase{"BillDay31OnTheThirtyFirst", {2026, 5, 31}, 31, {2026, 5, 25}, {2026, 5, 31}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(PeriodStarts, MidnightsAcrossADaylightSavingChangeAreNotAnHourOff) {
    ScopedTimeZone zone("Europe/Berlin");
    // Summer time ends on 25 October 2026; the week and billing period began
    // in summer time, "now" is in winter time.
    const int32_t now = localTime(2026, 10, 28, 9);
    const PeriodStarts starts = periodStarts(now, 1, 20);
    EXPECT_EQ(starts.weekStart, 1792969200);     // 2026-10-26 00:00 CET = 25 Oct 23:00 UTC
    EXPECT_EQ(starts.billStart, 1792447200);     // 2026-10-20 00:00 CEST = 19 Oct 22:00 UTC
    EXPECT_EQ(starts.todayStart, 1793142000);    // 2026-10-28 00:00 CET
    EXPECT_EQ(starts.nextDayStart, 1793228400);  // 2026-10-29 00:00 CET
}

struct NextCase {
    const char* name;
    Date now;
    int32_t weekStartDay;
    int32_t billDay;
    Date day;
    Date week;
    Date bill;
};

void PrintTo(const NextCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NextPeriodStartsTest : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextPeriodStartsTest, EndTheCurrentPeriodsAtTheNextLocalMidnightThatStartsOne) {
    ScopedTimeZone zone("Europe/Berlin");
    const NextCase& c = GetParam();
    const NextPeriodStarts next =
        nextPeriodStarts(localTime(c.now.year, c.now.month, c.now.day, 15, 42, 7), c.weekStartDay, c.billDay);
    EXPECT_EQ(next.day, localTime(c.day.year, c.day.month, c.day.day, 0));
    EXPECT_EQ(next.week, localTime(c.week.year, c.week.month, c.week.day, 0));
    EXPECT_EQ(next.bill, localTime(c.bill.year, c.bill.month, c.bill.day, 0));
}

// 16 December 2026 is a Wednesday.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Calendar, NextPeriodStartsTest,
    ::testing::Values(
        NextCase{"MidMonthEndsAtTheNewYear", {2026, 12, 16}, 1, 1, {2026, 12, 17}, {2026, 12, 21}, {2027, 1, 1}},
        NextCase{"LastDayOfTheYear", {2026, 12, 31}, 1, 1, {2027, 1, 1}, {2027, 1, 4}, {2027, 1, 1}},
        NextCase{"BeforeTheBillDayEndsOnItThisMonth", {2026, 12, 10}, 1, 15, {2026, 12, 11}, {2026, 12, 14}, {2026, 12, 15}},
        NextCase{"OnTheBillDayEndsOnItNextMonth", {2026, 12, 15}, 1, 15, {2026, 12, 16}, {2026, 12, 21}, {2027, 1, 15}},
        NextCase{"LastDayOfAThirtyDayMonth", {2026, 4, 30}, 1, 1, {2026, 5, 1}, {2026, 5, 4}, {2026, 5, 1}},
        // A bill day past a month's end: that month's period begins on its last day.
        NextCase{"BillDay31InJanuaryEndsOnFebruaryLastDay", {2026, 1, 31}, 1, 31, {2026, 2, 1}, {2026, 2, 2}, {2026, 2, 28}},
        NextCase{"BillDay31OnFebruaryLastDayEndsOnMarch31", {2026, 2, 28}, 1, 31, {2026, 3, 1}, {2026, 3, 2}, {2026, 3, 31}},
        NextCase{"BillDay31EarlyInMarchEndsOnMarch31", {2026, 3, 1}, 1, 31, {2026, 3, 2}, {2026, 3, 2}, {2026, 3, 31}},
        NextCase{"BillDay31EndsOnLeapFebruary29", {2024, 2, 10}, 1, 31, {2024, 2, 11}, {2024, 2, 12}, {2024, 2, 29}},
        NextCase{"BillDay30EndsOnFebruaryLastDay", {2026, 2, 27}, 1, 30, {2026, 2, 28}, {2026, 3, 2}, {2026, 2, 28}},
        NextCase{"BillDay30FromLeapFebruary29", {2028, 3, 1}, 1, 30, {2028, 3, 2}, {2028, 3, 6}, {2028, 3, 30}},
        NextCase{"BillDayAbove31IsTheLastDay", {2026, 4, 10}, 1, 32, {2026, 4, 11}, {2026, 4, 13}, {2026, 4, 30}},
        // The week start day of the record: Sunday, Saturday, Wednesday.
        NextCase{"SundayWeekOnASunday", {2026, 12, 20}, 0, 1, {2026, 12, 21}, {2026, 12, 27}, {2027, 1, 1}},
        NextCase{"SaturdayWeekOnAFriday", {2026, 12, 18}, 6, 1, {2026, 12, 19}, {2026, 12, 19}, {2027, 1, 1}},
        NextCase{"WednesdayWeekOnAWednesday", {2026, 12, 16}, 3, 1, {2026, 12, 17}, {2026, 12, 23}, {2027, 1, 1}},
        NextCase{"MondayWeekOnASunday", {2026, 12, 20}, 1, 1, {2026, 12, 21}, {2026, 12, 21}, {2027, 1, 1}},
        // A bill day below 1 counts back from the month's first day: 0 is the
        // last day of the month before, -5 five days before that. The next
        // start is the first such day after today.
        NextCase{"BillDay0IsTheMonthBeforesLastDay", {2026, 5, 10}, 1, 0, {2026, 5, 11}, {2026, 5, 11}, {2026, 5, 31}},
        NextCase{"BillDay0OnAMonthsLastDay", {2026, 5, 31}, 1, 0, {2026, 6, 1}, {2026, 6, 1}, {2026, 6, 30}},
        NextCase{"BillDayMinus5", {2026, 5, 10}, 1, -5, {2026, 5, 11}, {2026, 5, 11}, {2026, 5, 26}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

TEST(NextPeriodStarts, MidnightsAcrossADaylightSavingChangeAreNotAnHourOff) {
    ScopedTimeZone zone("Europe/Berlin");
    // Summer time ends on 25 October 2026, a Sunday: the day and the billing
    // period end at a midnight in summer time, the week at one in winter time.
    const NextPeriodStarts next = nextPeriodStarts(localTime(2026, 10, 24, 12), 1, 25);
    EXPECT_EQ(next.day, 1792879200);   // 2026-10-25 00:00 CEST = 24 Oct 22:00 UTC
    EXPECT_EQ(next.bill, 1792879200);  // the same midnight
    EXPECT_EQ(next.week, 1792969200);  // 2026-10-26 00:00 CET = 25 Oct 23:00 UTC
}

TEST(NextPeriodStarts, AStartBeyondTheTimeRangeIsItsLastTime) {
    ScopedTimeZone zone("UTC");
    // 2037-12-20: the next period begins on 15 January 2038, four days
    // before the range ends; the one after that lies beyond it.
    EXPECT_EQ(nextPeriodStarts(localTime(2037, 12, 20), 1, 15).bill, 2147126400);
    // 2038-01-18 03:14:07, a Monday, a day before the range ends.
    const NextPeriodStarts last = nextPeriodStarts(2147397247, 1, 1);
    EXPECT_EQ(last.day, 2147472000);  // 2038-01-19 00:00
    EXPECT_EQ(last.week, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(last.bill, std::numeric_limits<int32_t>::max());
}

// Any 32-bit value that a loaded cache can carry.
constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();

constexpr int32_t EXTREME_TIMES[] = {
    MIN32,          MIN32 + 1, -86'401, -1, 0, 1'700'000'000, 1'709'251'199 /* 2024-02-29 23:59:59 UTC */,
    MAX32 - 86'400, MAX32};
constexpr int32_t EXTREME_WEEK_START_DAYS[] = {MIN32, MIN32 + 6, -400'001, -8,      -1,        0,    1,
                                               6,     7,         13,       400'001, MAX32 - 6, MAX32};
constexpr int32_t EXTREME_BILL_DAYS[] = {MIN32, -400'001, -31, -1, 0, 1, 15, 28, 29, 31, 32, 400'001, MAX32};

// Days from 1970-01-01 to day `day` of a month (1 = January) of the
// proleptic Gregorian calendar; a day outside the month counts on from its
// first day.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return era * 146'097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear - 719'468;
}

int64_t daysInMonth(int64_t year, int64_t month) {
    return daysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) - daysFromCivil(year, month, 1);
}

int32_t withinTimeRange(int64_t seconds) {
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, MIN32, MAX32));
}

// The starts by the rules, worked out in UTC with whole-day arithmetic in 64
// bits: the week goes back from today by weekday - weekStartDay days, and 7
// more when the weekday is below weekStartDay as unsigned numbers; the bill
// month is the month before when today's day is below the bill day (held to
// the month's length) as unsigned numbers. A start beyond the 32-bit range is
// its nearest end.
PeriodStarts startsInUtc(int32_t now, int32_t weekStartDay, int32_t billDay) {
    const time_t t = now;
    std::tm today{};
    gmtime_r(&t, &today);
    const int64_t year = today.tm_year + 1900;
    const int64_t month = today.tm_mon + 1;
    const int64_t todayNumber = daysFromCivil(year, month, today.tm_mday);

    int64_t weekOffset = int64_t{weekStartDay} - today.tm_wday;
    if (static_cast<uint32_t>(today.tm_wday) < static_cast<uint32_t>(weekStartDay))
        weekOffset -= 7;

    const auto billDayIn = [billDay](int64_t y, int64_t m) { return std::min<int64_t>(billDay, daysInMonth(y, m)); };
    int64_t billYear = year;
    int64_t billMonth = month;
    if (static_cast<uint32_t>(today.tm_mday) < static_cast<uint32_t>(billDayIn(year, month))) {
        billMonth = month == 1 ? 12 : month - 1;
        billYear = month == 1 ? year - 1 : year;
    }
    const int64_t billNumber = daysFromCivil(billYear, billMonth, 1) + billDayIn(billYear, billMonth) - 1;

    return PeriodStarts{withinTimeRange(todayNumber * 86'400), withinTimeRange((todayNumber + weekOffset) * 86'400),
                        withinTimeRange(billNumber * 86'400), withinTimeRange((todayNumber + 1) * 86'400)};
}

// Every combination runs under the undefined-behaviour sanitizer in the
// sanitizer build; in UTC each start must be exactly the rule's.
TEST(PeriodStarts, ExtremeRecordValuesFollowTheRulesWithinTheTimeRange) {
    ScopedTimeZone zone("UTC");
    for (const int32_t now : EXTREME_TIMES) {
        for (const int32_t weekStartDay : EXTREME_WEEK_START_DAYS) {
            for (const int32_t billDay : EXTREME_BILL_DAYS) {
                const PeriodStarts starts = periodStarts(now, weekStartDay, billDay);
                const PeriodStarts expected = startsInUtc(now, weekStartDay, billDay);
                SCOPED_TRACE(::testing::Message()
                             << "now " << now << ", weekStartDay " << weekStartDay << ", billDay " << billDay);
                EXPECT_EQ(starts.todayStart, expected.todayStart);
                EXPECT_EQ(starts.weekStart, expected.weekStart);
                EXPECT_EQ(starts.billStart, expected.billStart);
                EXPECT_EQ(starts.nextDayStart, expected.nextDayStart);
            }
        }
    }
}

// Zones far east and west of UTC, with summer time and with half hours:
// midnights near the ends of the range lie on the other side of them here.
TEST(PeriodStarts, ExtremeRecordValuesKeepTheirOrderInEveryZone) {
    for (const char* name : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Berlin", "Australia/Lord_Howe"}) {
        ScopedTimeZone zone(name);
        for (const int32_t now : EXTREME_TIMES) {
            for (const int32_t weekStartDay : EXTREME_WEEK_START_DAYS) {
                for (const int32_t billDay : EXTREME_BILL_DAYS) {
                    const PeriodStarts starts = periodStarts(now, weekStartDay, billDay);
                    SCOPED_TRACE(::testing::Message() << name << ": now " << now << ", weekStartDay " << weekStartDay
                                                      << ", billDay " << billDay);
                    EXPECT_LE(starts.todayStart, now);
                    EXPECT_GT(int64_t{starts.todayStart} + 25 * 3600, now);
                    // Any bill day, held to the month's length, lies on or before today.
                    EXPECT_LE(starts.billStart, starts.todayStart);
                    if (weekStartDay <= 7) {
                        EXPECT_LE(starts.weekStart, starts.todayStart);
                    } else if (weekStartDay >= 13) {
                        EXPECT_GE(starts.weekStart, starts.todayStart);
                    }
                }
            }
        }
    }
}

// For any record values the next starts lie after `now` (or at the last
// time); for a week start day and bill day in range, the period that holds
// `now` holds every time up to the next start, and a new one begins there.
TEST(NextPeriodStarts, FollowTheCurrentPeriodsInEveryZone) {
    constexpr int32_t LAST = std::numeric_limits<int32_t>::max();
    for (const char* name :
         {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Berlin", "Australia/Lord_Howe"}) {
        ScopedTimeZone zone(name);
        for (const int32_t now : EXTREME_TIMES) {
            for (const int32_t weekStartDay : EXTREME_WEEK_START_DAYS) {
                for (const int32_t billDay : EXTREME_BILL_DAYS) {
                    const NextPeriodStarts next = nextPeriodStarts(now, weekStartDay, billDay);
                    SCOPED_TRACE(::testing::Message() << name << ": now " << now << ", weekStartDay " << weekStartDay
                                                      << ", billDay " << billDay);
                    for (const int32_t start : {next.day, next.week, next.bill})
                        EXPECT_TRUE(start > now || start == LAST) << start;
                    if (weekStartDay < 0 || weekStartDay > 6 || billDay < 1)
                        continue;
                    const PeriodStarts current = periodStarts(now, weekStartDay, billDay);
                    if (next.week != LAST) {
                        EXPECT_EQ(periodStarts(next.week - 1, weekStartDay, billDay).weekStart, current.weekStart);
                        EXPECT_EQ(periodStarts(next.week, weekStartDay, billDay).weekStart, next.week);
                    }
                    if (next.bill != LAST) {
                        EXPECT_EQ(periodStarts(next.bill - 1, weekStartDay, billDay).billStart, current.billStart);
                        EXPECT_EQ(periodStarts(next.bill, weekStartDay, billDay).billStart, next.bill);
                    }
                    if (next.day != LAST) {
                        EXPECT_EQ(next.day, current.nextDayStart);
                    }
                }
            }
        }
    }
}

// The sampler's rollover asks for the period starts with whatever the
// record holds, at whatever the clock says.
TEST(PeriodStarts, SamplerRollsOverRecordsWithExtremeValues) {
    TestRoot root;
    FakePlatform fake;
    fake.setCounters("en0", 1000, 2000);
    constexpr int32_t FIELDS[] = {MIN32, -1, 0, 7, 32, MAX32};
    for (const int32_t now : EXTREME_TIMES) {
        for (const int32_t previous : {MIN32, -1, 0, 1'700'000'000, MAX32}) {
            for (const int32_t weekStartDay : FIELDS) {
                for (const int32_t billDay : FIELDS) {
                    UsageSummary summary;
                    initSummary(&summary, 1);
                    summary.sampleTime = previous;
                    summary.sampleDay = weekStartDay;
                    summary.weekStartDay = weekStartDay;
                    summary.billDay = billDay;
                    for (int32_t& time : summary.lastLogTime)
                        time = billDay;
                    fake.now = now;
                    SCOPED_TRACE(::testing::Message() << "now " << now << ", previous sample " << previous
                                                      << ", weekStartDay " << weekStartDay << ", billDay " << billDay);
                    SampleTiming timing;
                    PeriodMarks marks;
                    LinkTracking links;
                    WaitingUsage waiting;
                    markPeriodsAt(marks, summary, previous, 0);
                    EXPECT_NE(sampleCounters(&summary, timing, marks, links, waiting), -1);
                    EXPECT_EQ(summary.sampleTime, now);
                }
            }
        }
    }
}

}  // namespace
