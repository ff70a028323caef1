// One sample of the daemon as a whole: the counters into the summary, the
// due usage into the usage log, and the contract of sampleInterfaces.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <vector>

#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "support/test_root.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;

namespace {

class SampleTickTest : public ::testing::Test {
protected:
    SampleTickTest() {
        // The boot is fifteen days before the sample clock, and the summary starts as already
        // sampled at that clock on day 16, so the first sampleAt sees one day and only the counter
        // growth since then.
        fake.boot = localTime(2026, 12, 1, 8);
        fake.now = localTime(2026, 12, 16, 10);  // a Wednesday
        initSummary(&summary, 1);
        summary.sampleTime = fake.now;
        summary.sampleDay = 16;
    }

    // Moves the fake clock and requires a successful sample. The default interval of 30 is the one
    // the interval cases compare against.
    void sampleAt(int32_t time, uint32_t logInterval = 30) {
        fake.now = time;
        ASSERT_EQ(sampleInterfaces(state, logInterval), 1);
    }

    // A fixed zone makes the results of localTime the same on every host.
    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
    DaemonState state;
    UsageSummary& summary = state.summary;
};

// Log writes, against a usage log under the test root.
class LogWriteTest : public SampleTickTest {
protected:
    LogWriteTest() { EXPECT_EQ(state.log.openUsageLog(), 0); }

    // Reads as many entries as the header counts, taken from just past LOG_HEADER_SIZE in the file
    // on disk. The file must hold at least that many bytes.
    std::vector<UsageLogEntry> loggedEntries() {
        const std::vector<uint8_t> bytes = root.readFile(root.dataFile(USAGE_LOG_NAME));
        std::vector<UsageLogEntry> entries(state.log.header().entryCount);
        std::memcpy(entries.data(), bytes.data() + LOG_HEADER_SIZE, entries.size() * sizeof(UsageLogEntry));
        return entries;
    }
};

TEST_F(LogWriteTest, DueUsageIsWrittenInCategoryOrderAndCleared) {
    // Each category last wrote 100 seconds ago, well past the interval of 30, so all three are due
    // at the sample.
    summary.lastLogTime[wifi] = fake.now - 100;
    summary.lastLogTime[gprs] = fake.now - 100;
    summary.lastLogTime[hotspot] = fake.now - 100;
    fake.setCounters("pdp_ip2", 7, 8);
    fake.setCounters("en0", 1000, 2000);
    fake.setCounters("pdp_ip0", 3000, 4000);
    const int32_t t = fake.now + 1;
    // The counters were set hotspot first, yet the entries below come out wifi, gprs, hotspot.
    // Their order follows the categories, not the order the counters were set.
    sampleAt(t);

    const std::vector<UsageLogEntry> entries = loggedEntries();
    ASSERT_EQ(entries.size(), 3u);
    const uint32_t expected[3][3] = {{0x30, 1000, 2000}, {0x31, 3000, 4000}, {0x32, 7, 8}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].time, t);
        EXPECT_EQ(entries[i].flags, expected[i][0]);
        EXPECT_EQ(entries[i].word0, expected[i][1]);
        EXPECT_EQ(entries[i].word1, expected[i][2]);
        EXPECT_EQ(summary.lastLogTime[i], t);
    }
    const TrafficTotals zero{};
    // Writing clears the pending totals byte for byte, while allTime keeps the count.
    EXPECT_EQ(std::memcmp(&summary.pending, &zero, sizeof zero), 0);
    EXPECT_EQ(summary.allTime.gprsOut, 4000u);
}

struct IntervalCase {
    const char* name;
    int32_t sinceLastWrite;  // sampleTime - lastLogTime
    uint32_t logInterval;
    bool written;
};

// Makes gtest print the case name rather than the raw bytes of the struct.
void PrintTo(const IntervalCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class LogIntervalTest : public LogWriteTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(LogIntervalTest, IntervalDecidesTheWrite) {
    const IntervalCase& c = GetParam();
    const int32_t t = fake.now + 1;
    // With 29 seconds since the last write and an interval of 30, nothing is written and 500 stays
    // pending. With 30, the entry is written. With -3600, the last write lies an hour ahead, and
    // the entry is still written.
    summary.lastLogTime[wifi] = t - c.sinceLastWrite;
    fake.setCounters("en0", 500, 600);
    sampleAt(t, c.logInterval);
    EXPECT_EQ(state.log.header().entryCount, c.written ? 1u : 0u);
    EXPECT_EQ(summary.pending.wifiIn, c.written ? 0u : 500u);
    EXPECT_EQ(summary.lastLogTime[wifi], c.written ? t : t - c.sinceLastWrite);
}

INSTANTIATE_TEST_SUITE_P(Intervals, LogIntervalTest,
                         ::testing::Values(IntervalCase{"IntervalPassed", 30, 30, true},
                                           IntervalCase{"IntervalNotPassed", 29, 30, false},
                                           IntervalCase{"ZeroIntervalAlwaysWrites", 0, 0, true},
                                           IntervalCase{"LastWriteInTheFutureDoesNotHoldBack", -3600, 30, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(LogWriteTest, SentBytesWithoutReceivedBytesWaitEvenAtShutdown) {
    fake.setCounters("en0", 0, 900);
    // An interval of 0 does not write usage that has sent bytes but no received bytes. It is
    // written once received bytes appear, with all 900 sent bytes.
    sampleAt(fake.now + 100, 0);
    EXPECT_EQ(state.log.header().entryCount, 0u);
    EXPECT_EQ(summary.pending.wifiOut, 900u);
    fake.setCounters("en0", 5, 900);
    sampleAt(fake.now + 1, 0);
    ASSERT_EQ(state.log.header().entryCount, 1u);
    EXPECT_EQ(loggedEntries()[0].word1, 900u);
}

TEST_F(LogWriteTest, FailedWriteKeepsUsagePendingAndIsRetriedAtTheNextSample) {
    // With the log closed the append fails, so the usage stays pending and lastLogTime keeps its
    // old value.
    state.log.closeUsageLog();  // every append now fails
    const int32_t t = fake.now + 40;
    summary.lastLogTime[gprs] = fake.now - 100;
    const int32_t lastWrite = summary.lastLogTime[gprs];
    fake.setCounters("pdp_ip0", 800, 900);
    sampleAt(t);
    EXPECT_EQ(summary.pending.gprsIn, 800u);
    EXPECT_EQ(summary.lastLogTime[gprs], lastWrite);

    ASSERT_EQ(state.log.openUsageLog(), 0);
    fake.setCounters("pdp_ip0", 850, 900);
    // The last success was at now - 100, so t + 1 is 141 seconds later, past 30. The pending
    // gprsIn is now 850, the latest total, not 800 + 850.
    sampleAt(t + 1);  // one second later: the interval still counts from the last success
    ASSERT_EQ(state.log.header().entryCount, 1u);
    EXPECT_EQ(loggedEntries()[0].word0, 850u);
    EXPECT_EQ(summary.pending.gprsIn, 0u);
    EXPECT_EQ(summary.lastLogTime[gprs], t + 1);
}

// A sample that cannot read the interface list changes nothing, not even
// the due usage that waits for the log.
TEST_F(LogWriteTest, UnobtainableListWritesNothingAndLeavesTheSummaryAlone) {
    summary.lastLogTime[wifi] = fake.now - 100;
    summary.pending.wifiIn = 1000;
    fake.failing = true;
    fake.setCounters("en0", 5000, 6000);
    fake.now += 86400;
    const UsageSummary before = summary;
    // A failed interface list returns -1. The summary stays byte-identical even though a day has
    // passed and wifi usage is due.
    EXPECT_EQ(sampleInterfaces(state, 30), -1);
    EXPECT_EQ(std::memcmp(&before, &summary, sizeof summary), 0);
    EXPECT_EQ(state.log.header().entryCount, 0u);
}

}  // namespace
