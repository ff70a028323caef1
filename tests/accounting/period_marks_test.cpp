/*
 * Checks the period marks, which remember when the today, week and billing blocks began and at
 * what uptime each was marked. It covers saving them into a packed section and restoring them in
 * the same boot or another, moving the billing mark alone, and how noteSampleDay follows the last
 * day asked for. A parameterized suite checks dayOfMonth across time zones. Each fixture test runs
 * in Europe/Berlin, with weeks starting on Monday (weekStartDay 1) and bill day 20.
 */
#include "accounting/period_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"
#include "support/test_root.h"

using testing_support::localTime;
using testing_support::ScopedTimeZone;

namespace {

class PeriodMarksTest : public ::testing::Test {
protected:
    PeriodMarksTest() {
        summary.weekStartDay = 1;
        summary.billDay = 20;
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    UsageSummary summary{};
    PeriodMarks marks;
};

TEST_F(PeriodMarksTest, SavedMarksKeepTheirTimesInTheSameBootOnly) {
    // 16 December falls before bill day 20, so the billing block runs from 20 November.
    const int32_t now = localTime(2026, 12, 16, 10);  // a Wednesday
    // The billing block began in an earlier boot; the others in this one.
    markPeriodsBegunOnTimeAt(marks, summary, now, 30.125);
    markPeriodBegun(marks, weekBlock, localTime(2026, 12, 14, 0), 1.5);
    markPeriodBegun(marks, todayBlock, localTime(2026, 12, 16, 0), 20.2505);
    // 45.0009 s is saved as 45000 ms, and 20.2505 s as 20250 ms: the fraction of a millisecond is
    // dropped.
    noteLatestSample(marks, 45.0009);

    PeriodMarksSection section{};
    savePeriodMarks(marks, section);
    EXPECT_EQ(section.periodStart[todayBlock], localTime(2026, 12, 16, 0));
    EXPECT_EQ(section.periodStart[weekBlock], localTime(2026, 12, 14, 0));
    EXPECT_EQ(section.periodStart[billingBlock], localTime(2026, 11, 20, 0));
    // Copied out before comparing: the section is packed, and a reference
    // to one of its 8-byte fields may be misaligned.
    const int64_t markedAtMs[] = {section.periodMarkedAtMs[0], section.periodMarkedAtMs[1],
                                  section.periodMarkedAtMs[2]};
    const int64_t latestSampleMs = section.latestSampleUptimeMs;
    EXPECT_EQ(markedAtMs[todayBlock], 20250) << "whole milliseconds";
    EXPECT_EQ(markedAtMs[weekBlock], 1500);
    EXPECT_EQ(markedAtMs[billingBlock], -1);
    EXPECT_EQ(latestSampleMs, 45000);

    PeriodMarks sameBoot;
    restorePeriodMarks(sameBoot, section, true);
    EXPECT_TRUE(sameBoot.known);
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period)
        EXPECT_EQ(sameBoot.periodStart[period], section.periodStart[period]);
    // 20250 ms reads back as 20.25 s, not the 20.2505 first marked.
    EXPECT_DOUBLE_EQ(sameBoot.markedAt[todayBlock], 20.25);
    EXPECT_DOUBLE_EQ(sameBoot.markedAt[weekBlock], 1.5);
    EXPECT_LT(sameBoot.markedAt[billingBlock], 0);
    EXPECT_DOUBLE_EQ(sameBoot.latestSampleUptime, 45.0);

    PeriodMarks otherBoot;
    // In another boot the uptimes mean nothing: the starts stay, every markedAt turns negative and
    // the latest sample uptime is 0.
    restorePeriodMarks(otherBoot, section, false);
    EXPECT_TRUE(otherBoot.known);
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period) {
        EXPECT_EQ(otherBoot.periodStart[period], section.periodStart[period]);
        EXPECT_LT(otherBoot.markedAt[period], 0) << "began in an earlier boot";
    }
    EXPECT_EQ(otherBoot.latestSampleUptime, 0.0) << "no sample of this boot yet";
}

TEST_F(PeriodMarksTest, BlocksBegunOnTimeCountThePeriodsAroundTheirTimeWithoutWhen) {
    const int32_t time = localTime(2026, 12, 21, 9);  // a Monday, the day after the bill day
    // 21 December is a Monday and the day after bill day 20, so today and the week start at its
    // midnight and billing at 20 December. None gets a mark time, yet the uptime still becomes the
    // latest sample.
    markPeriodsBegunOnTimeAt(marks, summary, time, 12.5);
    EXPECT_TRUE(marks.known);
    EXPECT_EQ(marks.periodStart[todayBlock], localTime(2026, 12, 21, 0));
    EXPECT_EQ(marks.periodStart[weekBlock], localTime(2026, 12, 21, 0));
    EXPECT_EQ(marks.periodStart[billingBlock], localTime(2026, 12, 20, 0));
    for (const double markedAt : marks.markedAt)
        EXPECT_LT(markedAt, 0);
    EXPECT_DOUBLE_EQ(marks.latestSampleUptime, 12.5);
}

TEST_F(PeriodMarksTest, ANewBillingDayMovesTheBillingMarkAlone) {
    const int32_t now = localTime(2026, 12, 16, 10);
    markPeriodsAt(marks, summary, now, 100);
    summary.billDay = 5;
    // With bill day 5, 16 December lies in the period from 5 December; today keeps uptime 100 and
    // the latest sample uptime is not touched.
    markBillingPeriodAt(marks, summary, now + 60, 160);
    EXPECT_EQ(marks.periodStart[billingBlock], localTime(2026, 12, 5, 0));
    EXPECT_DOUBLE_EQ(marks.markedAt[billingBlock], 160);
    EXPECT_EQ(marks.periodStart[todayBlock], localTime(2026, 12, 16, 0));
    EXPECT_DOUBLE_EQ(marks.markedAt[todayBlock], 100);
    EXPECT_DOUBLE_EQ(marks.latestSampleUptime, 100);
}

TEST_F(PeriodMarksTest, TheSampleDayFollowsTheLastDayAskedFor) {
    summary.sampleDay = 3;
    // noteSampleDay copies the day of the last periodStartsAt call into sampleDay and leaves it as
    // it is before any call.
    noteSampleDay(marks, summary);
    EXPECT_EQ(summary.sampleDay, 3) << "no day asked for yet";
    static_cast<void>(periodStartsAt(marks, summary, localTime(2026, 12, 31, 23, 59, 59)));
    noteSampleDay(marks, summary);
    EXPECT_EQ(summary.sampleDay, 31);
    static_cast<void>(periodStartsAt(marks, summary, localTime(2027, 1, 1, 0, 0, 1)));
    noteSampleDay(marks, summary);
    EXPECT_EQ(summary.sampleDay, 1);
}

// One instant, the zone to read it in and the day of the month expected there.
struct DayCase {
    const char* name;
    const char* zone;
    int32_t time;
    int32_t day;
};

// Lets gtest show a case by its name in failure messages.
void PrintTo(const DayCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DayOfMonthTest : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayOfMonthTest, IsTheLocalDayOfTheMonth) {
    const ScopedTimeZone zone{GetParam().zone};
    // The zone is set per case, so one instant can fall on the 31st in one case and the 1st in
    // another.
    EXPECT_EQ(dayOfMonth(GetParam().time), GetParam().day);
}

// 1798761600 is 2027-01-01 00:00 UTC; 0 is 1970-01-01 00:00 UTC.
INSTANTIATE_TEST_SUITE_P(Zones, DayOfMonthTest,
                         ::testing::Values(DayCase{"MidnightInUtc", "UTC", 1798761600, 1},
                                           DayCase{"SecondBeforeInUtc", "UTC", 1798761599, 31},
                                           DayCase{"AlreadyNewYearEastOfUtc", "Asia/Tokyo", 1798761600 - 3600, 1},
                                           DayCase{"StillOldYearWestOfUtc", "America/New_York", 1798761600, 31},
                                           DayCase{"BeforeTheEpoch", "UTC", -1, 31},
                                           DayCase{"EarliestTime", "UTC", INT32_MIN, 13}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
