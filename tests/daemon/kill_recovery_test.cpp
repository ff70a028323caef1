// The daemon killed (SIGKILL: the OOM killer, a stop timeout) and started
// again in the same boot: the start counts every byte the links still
// hold, whatever the amount, none twice, from the state the killed run
// saved and the log records it appended after that.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"

namespace {

using namespace daemon_testing;

constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr int32_t DAY = 86'400;

class KillRecoveryTest : public ::testing::Test {
protected:
    // Time passes by `seconds`; the next request samples then. Half a
    // minute makes every category with pending usage due for the log.
    void pass(int32_t seconds) {
        now += seconds;
        daemon.setTime(now);
    }

    UsageSummary sample() {
        const Probe answer = probe(daemon);
        EXPECT_TRUE(answer.answered);
        return answer.summary;
    }

    void kill() {
        ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
        ASSERT_TRUE(daemon.waitForExit().has_value());
    }

    DaemonUnderTest daemon;
    int32_t now = START_TIME;
};

// 100 MiB logged, then 1.5 GiB counted that waits for the log when the
// daemon is killed. The links hold it: all of it counts, in each category
// and direction apart, and the bytes the links carried while no daemon ran.
TEST_F(KillRecoveryTest, UsageWaitingForTheLogAtAKillCountsWhateverTheAmount) {
    daemon.setLink(wifi, 7, 60 * MIB, 5 * MIB);
    daemon.setLink(gprs, 9, 40 * MIB, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 60 * MIB);

    pass(30);
    daemon.setLink(wifi, 7, 100 * MIB, 20 * MIB);
    daemon.setLink(gprs, 9, 100 * MIB, 2 * MIB);
    UsageSummary seen = sample();
    ASSERT_EQ(seen.pending.wifiIn, 0u) << "all of it in the log";

    pass(1);
    daemon.setLink(wifi, 7, 100 * MIB + 1536 * MIB, 20 * MIB + 1100 * MIB);
    daemon.setLink(gprs, 9, 100 * MIB + 3 * GIB, 2 * MIB);
    seen = sample();
    ASSERT_EQ(seen.pending.wifiIn, 1536 * MIB) << "waiting for the log at the kill";
    ASSERT_NO_FATAL_FAILURE(kill());

    // While no daemon runs, the links carry more.
    daemon.setLink(wifi, 7, 100 * MIB + 1536 * MIB + 7 * MIB, 20 * MIB + 1100 * MIB);
    pass(5);
    ASSERT_TRUE(daemon.start());
    seen = sample();
    EXPECT_EQ(seen.allTime.wifiIn, 1643 * MIB);
    EXPECT_EQ(seen.allTime.wifiOut, 1120 * MIB);
    EXPECT_EQ(seen.allTime.gprsIn, 100 * MIB + 3 * GIB);
    EXPECT_EQ(seen.allTime.gprsOut, 2 * MIB);
    EXPECT_EQ(seen.sinceBoot.wifiIn, 1643 * MIB);
    EXPECT_EQ(seen.today.gprsIn, 100 * MIB + 3 * GIB);

    // The start went on from the links as it found them: the next growth
    // counts once, and a stop logs all of it.
    pass(30);
    daemon.setLink(wifi, 7, 1650 * MIB, 1120 * MIB);
    EXPECT_EQ(sample().allTime.wifiIn, 1650 * MIB);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 1650 * MIB);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Killed again and again, each time with more than 1 GiB waiting: each
// start carries the links on for the next.
TEST_F(KillRecoveryTest, KillsInARowLoseNothing) {
    uint64_t received = 10 * MIB;
    daemon.setLink(wifi, 7, received, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, received);
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        pass(30);
        received += 50 * MIB;
        daemon.setLink(wifi, 7, received, 0);
        EXPECT_EQ(sample().allTime.wifiIn, received);
        pass(1);
        received += 1200 * MIB;
        daemon.setLink(wifi, 7, received, 0);
        EXPECT_EQ(sample().pending.wifiIn, 1200 * MIB);
        ASSERT_NO_FATAL_FAILURE(this->kill());
        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(sample().allTime.wifiIn, received);
    }
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// 500 MiB logged; killed; en0 made again (a new index) while no daemon
// runs, and it carries 100 MiB: a link the killed run never measured is
// new, and counts from its own counters.
TEST_F(KillRecoveryTest, LinkMadeAgainWhileKilledIsNew) {
    daemon.setLink(wifi, 7, 100 * MIB, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 100 * MIB);
    pass(30);
    daemon.setLink(wifi, 7, 500 * MIB, 0);
    EXPECT_EQ(sample().pending.wifiIn, 0u);
    ASSERT_NO_FATAL_FAILURE(kill());

    daemon.setLink(wifi, 8, 100 * MIB, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 600 * MIB);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// A link that en0 comes to in the middle of a run is measured from then on
// by the killed run too: a start after the kill counts none of it twice.
TEST_F(KillRecoveryTest, LinkFirstMeasuredLateInTheKilledRunCountsOnce) {
    daemon.setLink(wifi, 7, 10 * MIB, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 10 * MIB);
    pass(30);
    daemon.setLink(wifi, 8, 30 * MIB, 0);  // en0 made again
    EXPECT_EQ(sample().allTime.wifiIn, 40 * MIB);
    pass(30);
    daemon.setLink(wifi, 8, 90 * MIB, 0);
    EXPECT_EQ(sample().allTime.wifiIn, 100 * MIB);
    pass(1);
    daemon.setLink(wifi, 8, 90 * MIB + 1300 * MIB, 0);
    EXPECT_EQ(sample().pending.wifiIn, 1300 * MIB);
    ASSERT_NO_FATAL_FAILURE(kill());

    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 1400 * MIB);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// A state that no longer belongs to its cache (the cache written by
// another hand after the kill) tells nothing of the links: the start
// counts what the log holds, and growth beyond the limit is dropped as
// before.
TEST_F(KillRecoveryTest, CacheChangedAfterTheKillKeepsTheLimit) {
    daemon.setLink(wifi, 7, 100 * MIB, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 100 * MIB);
    pass(30);
    daemon.setLink(wifi, 7, 300 * MIB, 0);
    EXPECT_EQ(sample().pending.wifiIn, 0u);
    pass(1);
    daemon.setLink(wifi, 7, 300 * MIB + 1536 * MIB, 0);
    EXPECT_EQ(sample().pending.wifiIn, 1536 * MIB);
    ASSERT_NO_FATAL_FAILURE(kill());

    const std::string cachePath = daemon.dataFile(SUMMARY_CACHE_NAME);
    std::vector<uint8_t> cache = daemon.root().readFile(cachePath);
    ASSERT_EQ(cache.size(), CACHE_FILE_SIZE);
    cache[offsetof(UsageSummary, wifiMonthlyLimit)] ^= 1;
    daemon.root().writeFile(cachePath, cache);

    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 300 * MIB);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// A run in a new boot is killed after its clock was set back a day. The
// state it saved at its start says that it ran in this boot and where the
// boot's records begin in the log: the next start neither counts the
// boot's readings again as a new boot's nor takes the earlier boot's
// records, which the clock now shows after the boot, for this boot's.
TEST_F(KillRecoveryTest, StartAfterAKillKnowsTheBootAndItsFirstSlotWhateverTheClock) {
    daemon.setCounters(wifi, 5000, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 5000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    daemon.reboot(START_TIME + 600);
    pass(700);
    daemon.setCounters(wifi, 1000, 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(sample().allTime.wifiIn, 6000u);
    daemon.stepClock(-DAY);
    now -= DAY;
    pass(30);
    daemon.setCounters(wifi, 1500, 0);
    UsageSummary seen = sample();
    EXPECT_EQ(seen.allTime.wifiIn, 6500u);
    EXPECT_EQ(seen.pending.wifiIn, 0u);
    ASSERT_NO_FATAL_FAILURE(kill());

    pass(30);
    daemon.setCounters(wifi, 1600, 0);
    ASSERT_TRUE(daemon.start());
    seen = sample();
    EXPECT_EQ(seen.allTime.wifiIn, 6600u);
    EXPECT_EQ(seen.sinceBoot.wifiIn, 1600u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

}  // namespace
