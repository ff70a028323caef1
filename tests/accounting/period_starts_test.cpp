#include "accounting/period_starts.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/test_root.h"

using testing_support::localTime;
using testing_support::ScopedTimeZone;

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
    EXPECT_EQ(starts.weekStart, 1792969200);  // 2026-10-26 00:00 CET = 25 Oct 23:00 UTC
    EXPECT_EQ(starts.billStart, 1792447200);  // 2026-10-20 00:00 CEST = 19 Oct 22:00 UTC
    EXPECT_EQ(starts.todayStart, 1793142000); // 2026-10-28 00:00 CET
}

}  // namespace
