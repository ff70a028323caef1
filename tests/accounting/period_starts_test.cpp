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
