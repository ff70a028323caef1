// Start-up recovery of the whole daemon: what a restart serves after a clean
// stop, a kill, a day or week or billing period spent switched off, and what
// it does with a log it cannot keep.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::UsageLogBuilder;
using testing_support::utc;

std::vector<uint8_t> bytesOf(const void* data, size_t size) {
    const auto* first = static_cast<const uint8_t*>(data);
    return {first, first + size};
}

// The sum of the log's records, decoded by hand.
TrafficTotals logged(const std::vector<uint8_t>& file) {
    TrafficTotals sum{};
    for (size_t offset = LOG_HEADER_SIZE; offset + LOG_SLOT_SIZE <= file.size(); offset += LOG_SLOT_SIZE) {
        UsageLogEntry entry;
        std::memcpy(&entry, file.data() + offset, sizeof entry);
        EXPECT_EQ(entry.flags & (ENTRY_IN | ENTRY_OUT), ENTRY_IN | ENTRY_OUT) << "only compact entries expected";
        receivedOf(sum, entry.flags & ENTRY_CATEGORY_MASK) += entry.word0;
        sentOf(sum, entry.flags & ENTRY_CATEGORY_MASK) += entry.word1;
    }
    return sum;
}

bool sameTotals(const TrafficTotals& a, const TrafficTotals& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TrafficTotals minus(const TrafficTotals& a, const TrafficTotals& b) {
    TrafficTotals difference{};
    for (const auto counter : COUNTERS)
        difference.*counter = a.*counter - b.*counter;
    return difference;
}

class RecoveryTest : public ::testing::Test {
protected:
    void setAllCounters(uint32_t base) {
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            daemon.setCounters(static_cast<Category>(category), base + 10u * category, base + 10u * category + 5);
    }

    TrafficTotals countersNow() {
        TrafficTotals totals{};
        for (int counter = 0; counter < COUNTER_COUNT; ++counter)
            totals.*COUNTERS[counter] = daemon.platform().counters[counter].load();
        return totals;
    }

    std::vector<uint8_t> logFileBytes() { return daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME)); }

    DaemonUnderTest daemon;
};

TEST_F(RecoveryTest, FirstStartEverSaysTheRebuildFailedAndServesANewRecord) {
    setAllCounters(1000);
    ASSERT_TRUE(daemon.start());
    const Probe first = probe(daemon);
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(daemon.output(), "rebuild failed!");
    EXPECT_TRUE(sameTotals(first.summary.allTime, countersNow()));
    EXPECT_EQ(first.summary.logEpoch, BOOT_TIME);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    // The next start finds the cache and has nothing to say.
    ASSERT_TRUE(daemon.start());
    const Probe second = probe(daemon);
    ASSERT_TRUE(second.answered);
    EXPECT_EQ(daemon.output(), "");
    EXPECT_TRUE(sameTotals(second.summary.allTime, countersNow()));
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// The cache of a clean stop is older than what a killed run appended after
// it: trusting it would count that run's traffic a second time.
TEST_F(RecoveryTest, CacheOlderThanTheLogsLastEntriesIsNotTrusted) {
    setAllCounters(1000);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    ASSERT_TRUE(daemon.start());
    daemon.setTime(START_TIME + 60);
    setAllCounters(50'000);
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon.waitForExit().has_value());

    ASSERT_TRUE(daemon.start());
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered);
    EXPECT_EQ(daemon.output(), "");
    EXPECT_TRUE(sameTotals(after.summary.allTime, countersNow()));
    EXPECT_TRUE(sameTotals(logged(logFileBytes()), minus(after.summary.allTime, after.summary.pending)));
}

struct RolloverCase {
    const char* name;
    int32_t savedAt;
    int32_t restartAt;
    int32_t billDay;
    bool clearsToday, clearsWeek, clearsBillingPeriod;
};

void PrintTo(const RolloverCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class RolloverAfterRestartTest : public RecoveryTest, public ::testing::WithParamInterface<RolloverCase> {};

// The daemon was off when the day, week or billing period began: its first
// sample after the restart begins the periods that the saved summary's own
// sample time lies before. Weeks begin on Monday; 14 November 2023 was a
// Tuesday; the daemon's zone is UTC.
TEST_P(RolloverAfterRestartTest, FirstSampleClearsThePeriodsThatBeganMeanwhile) {
    const RolloverCase& c = GetParam();
    setAllCounters(7000);
    UsageSummary cache;
    initSummary(&cache, c.billDay);
    cache.sampleTime = c.savedAt;
    std::tm fields{};
    const time_t savedAt = c.savedAt;
    gmtime_r(&savedAt, &fields);
    cache.sampleDay = fields.tm_mday;
    for (int32_t& time : cache.lastLogTime)
        time = c.savedAt;
    cache.logEpoch = BOOT_TIME;
    cache.lastCounters = countersNow();
    cache.sinceBoot = cache.allTime = TrafficTotals{900, 901, 902, 903, 904, 905};
    cache.today = TrafficTotals{1, 2, 3, 4, 5, 6};
    cache.thisWeek = TrafficTotals{10, 20, 30, 40, 50, 60};
    cache.billingPeriod = TrafficTotals{100, 200, 300, 400, 500, 600};
    daemon.root().writeFile(daemon.dataFile("cache"), bytesOf(&cache, sizeof cache));
    daemon.root().writeFile(daemon.dataFile(USAGE_LOG_NAME), UsageLogBuilder().epoch(BOOT_TIME).bytes());

    daemon.platform().boot = c.savedAt - 3600;
    daemon.setTime(c.restartAt);
    ASSERT_TRUE(daemon.start());
    const Probe first = probe(daemon);
    ASSERT_TRUE(first.answered);
    const TrafficTotals none{};
    EXPECT_TRUE(sameTotals(first.summary.today, c.clearsToday ? none : cache.today));
    EXPECT_TRUE(sameTotals(first.summary.thisWeek, c.clearsWeek ? none : cache.thisWeek));
    EXPECT_TRUE(sameTotals(first.summary.billingPeriod, c.clearsBillingPeriod ? none : cache.billingPeriod));
    EXPECT_TRUE(sameTotals(first.summary.allTime, cache.allTime));
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, RolloverAfterRestartTest,
    ::testing::Values(
        RolloverCase{"SavedEarlierToday", utc(2023, 11, 14, 8), utc(2023, 11, 14, 20), 14, false, false, false},
        RolloverCase{"SavedYesterday", utc(2023, 11, 14, 22), utc(2023, 11, 15, 10), 1, true, false, false},
        RolloverCase{"SavedLastWeek", utc(2023, 11, 14, 22), utc(2023, 11, 20, 8), 1, true, true, false},
        RolloverCase{"SavedInTheLastBillingPeriod", utc(2023, 11, 14, 22), utc(2023, 11, 16, 8), 16, true, false, true},
        RolloverCase{"SavedBeforeAMonthSwitchedOff", utc(2023, 10, 20, 9), utc(2023, 11, 20, 9), 1, true, true, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A folder at the log's name is set aside whole and the start goes on with
// a new log.
TEST_F(RecoveryTest, FolderAtTheLogsNameIsSetAsideAndTheStartGoesOn) {
    std::filesystem::create_directories(daemon.dataFile(USAGE_LOG_NAME));
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_TRUE(std::filesystem::is_directory(daemon.dataFile(DAMAGED_LOG_NAME)));
    EXPECT_TRUE(std::filesystem::is_regular_file(daemon.dataFile(USAGE_LOG_NAME)));
    EXPECT_TRUE(daemon.root().exists(daemon.dataFile("cache")));
}

}  // namespace
