// The cache and the daemon's state beside it, as a whole daemon saves and
// reads them: the cache is the reply's record byte for byte, and a state
// that belongs to another record (a cache replaced while the daemon was
// stopped, a crash between the two saves) is never applied.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "usagelog/summary_cache.h"

namespace {

using namespace daemon_testing;

// A link's growth of more than 1 GiB while the daemon was stopped: counted
// in full only on a link the saved state knows.
constexpr uint64_t BURST = 1'234'810'902;

std::vector<uint8_t> bytesOf(const UsageSummary& summary) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&summary);
    return {bytes, bytes + sizeof summary};
}

UsageSummary summaryOf(const std::vector<uint8_t>& cache) {
    UsageSummary summary{};
    std::memcpy(&summary, cache.data(), std::min(cache.size(), sizeof summary));
    return summary;
}

class StateFileTest : public ::testing::Test {
protected:
    std::vector<uint8_t> cacheFile() const { return daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME)); }
    std::vector<uint8_t> stateFile() const { return daemon.root().readFile(daemon.dataFile(DAEMON_STATE_NAME)); }

    // The files saved last belong together: the cache is the record alone,
    // and the state beside it is bound to it.
    void expectFilesOfOneSave() const {
        const std::vector<uint8_t> cache = cacheFile();
        EXPECT_EQ(cache.size(), sizeof(UsageSummary));
        EXPECT_EQ(stateFile().size(), STATE_FILE_SIZE);
        EXPECT_TRUE(decodeSavedCache(cache, stateFile()).stateOrigin == StateOrigin::stateFile);
    }

    // en0's link 7 has received `received` when the daemon samples.
    Probe sampleWithLink(uint64_t received) {
        daemon.setLink(wifi, 7, received, 0);
        return probe(daemon);
    }

    DaemonUnderTest daemon;
};

// What the front end reads from the cache is what the daemon would reply
// for the same record: after a start the cache holds the record the start
// goes on from, after a stop the one the last reply carried (nothing
// changed in between: the clock and the counters stand still).
TEST_F(StateFileTest, CacheIsTheReplyAfterEveryStartAndStop) {
    daemon.setLink(wifi, 7, 1000, 2000);
    ASSERT_TRUE(daemon.start());
    ASSERT_NO_FATAL_FAILURE(expectFilesOfOneSave());
    ASSERT_TRUE(probe(daemon).answered);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Probe reply = probe(daemon);
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(reply.summary.allTime.wifiIn, 1000u);
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
        EXPECT_EQ(cacheFile(), bytesOf(reply.summary)) << "after the stop";
        EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave());

        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(cacheFile(), bytesOf(reply.summary)) << "after the start";
        EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave());
        const Probe again = probe(daemon);
        ASSERT_TRUE(again.answered);
        EXPECT_EQ(bytesOf(again.summary), cacheFile()) << "the reply after the start";
    }
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Someone writes another valid record over the cache while the daemon is
// stopped (the front end may): the state beside it, saved with the old
// record, says link 7 stood behind en0 with 1000 bytes. Applied to the new
// record, link 7's burst since would count in full; the new record has no
// state, so the daemon goes on as for a cache without one and a burst on
// a link it does not know counts nothing. The record itself is taken as it
// stands, and saved with a state of its own.
TEST_F(StateFileTest, ACacheReplacedWhileStoppedGetsNoneOfTheOldState) {
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(sampleWithLink(1000).summary.allTime.wifiIn, 1000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    UsageSummary replaced = summaryOf(cacheFile());
    replaced.allTime.wifiIn = 5000;
    replaced.wifiMonthlyLimit = 77;
    daemon.root().writeFile(daemon.dataFile(SUMMARY_CACHE_NAME), bytesOf(replaced));

    ASSERT_TRUE(daemon.start());
    const Probe seen = sampleWithLink(1000 + BURST);
    ASSERT_TRUE(seen.answered);
    EXPECT_EQ(seen.summary.wifiMonthlyLimit, 77u) << "the replaced record is the one served";
    EXPECT_EQ(seen.summary.allTime.wifiIn, 5000u) << "the old state's link was applied";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave());
}

// A crash between the two saves leaves the new cache beside the state of
// the save before. Here the run in between counted nothing new (the log
// holds as many entries as the old state saw, so that its count cannot
// tell), but its record is a later one: the old state, whose link 7 stood
// at 1000 bytes, is not applied to it, and a burst on link 7 since counts
// nothing, as after a cache without its state.
TEST_F(StateFileTest, AStateLeftFromTheSaveBeforeACrashIsNotApplied) {
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(sampleWithLink(1000).summary.allTime.wifiIn, 1000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    const std::vector<uint8_t> earlierState = stateFile();

    ASSERT_TRUE(daemon.start());
    daemon.setTime(START_TIME + 60);
    ASSERT_EQ(sampleWithLink(1000).summary.sampleTime, START_TIME + 60);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    ASSERT_EQ(stateIn(stateFile()).logEntryCount, stateIn(earlierState).logEntryCount);
    daemon.root().writeFile(daemon.dataFile(DAEMON_STATE_NAME), earlierState);

    ASSERT_TRUE(daemon.start());
    const Probe seen = sampleWithLink(1000 + BURST);
    ASSERT_TRUE(seen.answered);
    EXPECT_EQ(seen.summary.sampleTime, START_TIME + 60) << "the later record is served";
    EXPECT_EQ(seen.summary.allTime.wifiIn, 1000u) << "the earlier state's link was applied";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave());
}

// The state as an older daemon saved it, behind the record in the cache:
// read once, at the first start after the upgrade (its link is known, so
// the burst counts in full), and saved in the two files from then on.
TEST_F(StateFileTest, ACacheWithTheStateBehindItIsReadOnceAndSavedInTwoFiles) {
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(sampleWithLink(1000).summary.allTime.wifiIn, 1000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    std::vector<uint8_t> older = cacheFile();
    const std::vector<uint8_t> state = stateFile();
    const std::vector<uint8_t> trailer = trailerOf(state);
    older.insert(older.end(), trailer.begin(), trailer.end());
    ASSERT_EQ(older.size(), 840u);
    daemon.root().writeFile(daemon.dataFile(SUMMARY_CACHE_NAME), older);
    ASSERT_EQ(std::remove(daemon.dataFile(DAEMON_STATE_NAME).c_str()), 0);

    ASSERT_TRUE(daemon.start());
    EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave()) << "saved in the new form at the start";
    EXPECT_EQ(sampleWithLink(1000 + BURST).summary.allTime.wifiIn, 1000 + BURST);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_NO_FATAL_FAILURE(expectFilesOfOneSave());
}

}  // namespace
