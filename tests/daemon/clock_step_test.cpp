// Steps of the wall clock around a clean restart of the whole daemon: where
// the period blocks stand against the clocks is saved with the cache, so a
// restart in the same boot goes on as if the daemon had run through.

#include <gtest/gtest.h>

#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/test_root.h"

namespace {

using namespace daemon_testing;
using testing_support::utc;

constexpr int32_t DAY = 86'400;
constexpr int32_t YEAR = 365 * DAY;

// The wifi received figure of each period block, as a reply shows it.
struct Periods {
    uint64_t today;
    uint64_t week;
    uint64_t billing;
    uint64_t allTime;
};

Periods periodsNow(DaemonUnderTest& daemon) {
    const Probe answer = probe(daemon);
    EXPECT_TRUE(answer.answered);
    const UsageSummary& s = answer.summary;
    return {s.today.wifiIn, s.thisWeek.wifiIn, s.billingPeriod.wifiIn, s.allTime.wifiIn};
}

void expectPeriods(const Periods& got, const Periods& expected) {
    EXPECT_EQ(got.today, expected.today);
    EXPECT_EQ(got.week, expected.week);
    EXPECT_EQ(got.billing, expected.billing);
    EXPECT_EQ(got.allTime, expected.allTime);
}

TEST(ClockStepDaemonTest, ASetBackPutRightAcrossARestartBeginsNoPeriod) {
    DaemonUnderTest daemon;
    daemon.setCounters(wifi, 2000, 0);
    ASSERT_TRUE(daemon.start());
    expectPeriods(periodsNow(daemon), {2000, 2000, 2000, 2000});

    daemon.stepClock(-YEAR);
    daemon.setCounters(wifi, 2100, 0);
    expectPeriods(periodsNow(daemon), {2100, 2100, 2100, 2100});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    ASSERT_TRUE(daemon.start());
    daemon.stepClock(YEAR);
    daemon.setCounters(wifi, 2200, 0);
    expectPeriods(periodsNow(daemon), {2200, 2200, 2200, 2200});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// START_TIME is Tuesday 14 November 2023, 22:13 UTC.
TEST(ClockStepDaemonTest, AClockAheadSetBackAcrossARestartRollsOverOnTheRightDay) {
    DaemonUnderTest daemon;
    daemon.setCounters(wifi, 100, 0);
    ASSERT_TRUE(daemon.start());
    expectPeriods(periodsNow(daemon), {100, 100, 100, 100});

    // Nine days ahead: the wrong clock shows a new day and week, both
    // begun before the boot as that clock shows it, so both hold this
    // boot's traffic.
    daemon.stepClock(9 * DAY);
    daemon.setCounters(wifi, 150, 0);
    expectPeriods(periodsNow(daemon), {150, 150, 150, 150});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    // Set back for good, and started again in the same boot.
    daemon.stepClock(-9 * DAY);
    ASSERT_TRUE(daemon.start());
    daemon.setCounters(wifi, 160, 0);
    expectPeriods(periodsNow(daemon), {160, 160, 160, 160});

    // Midnight passes: Wednesday the 15th begins, the week goes on.
    daemon.setTime(utc(2023, 11, 15, 0, 0, 5));
    daemon.setCounters(wifi, 170, 0);
    expectPeriods(periodsNow(daemon), {10, 170, 170, 170});

    // Monday the 20th begins a week on the right day, not on the 23rd.
    daemon.setTime(utc(2023, 11, 20, 0, 0, 5));
    daemon.setCounters(wifi, 180, 0);
    expectPeriods(periodsNow(daemon), {10, 10, 180, 180});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

}  // namespace
