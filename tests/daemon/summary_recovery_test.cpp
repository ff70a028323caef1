// Start-up recovery of the summary from torn, foreign and stale files, in
// this process: the usage log and the cache as a clean run leaves them, then
// damaged in every way a crash or a stranger can.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounting/sampler.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "support/daemon_expectations.h"
#include "support/test_root.h"
#include "usagelog/usage_log.h"

using daemon_testing::stateFileFor;
using daemon_testing::stateIn;
using daemon_testing::trailerOf;
using testing_support::FakePlatform;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
// Marks the cache's record: a rebuild never sets a limit.
constexpr uint64_t CACHE_MARK = 0x0c0ffee;

// Sums the records of a log image as the appender wrote them: whole compact
// entries and complete pairs within the stored count; a lone IN half at the
// end of the file is a pair that never reached it.
TrafficTotals sumOfLog(const std::vector<uint8_t>& file) {
    TrafficTotals sum{};
    const size_t slots = (file.size() - LOG_HEADER_SIZE) / LOG_SLOT_SIZE;
    std::vector<UsageLogEntry> entries(slots);
    std::memcpy(entries.data(), file.data() + LOG_HEADER_SIZE, slots * LOG_SLOT_SIZE);
    for (size_t i = 0; i < slots; ++i) {
        const UsageLogEntry& entry = entries[i];
        const int category = entry.flags & ENTRY_CATEGORY_MASK;
        if ((entry.flags & (ENTRY_IN | ENTRY_OUT)) == (ENTRY_IN | ENTRY_OUT)) {
            receivedOf(sum, category) += entry.word0;
            sentOf(sum, category) += entry.word1;
        } else if (i + 1 < slots) {
            const UsageLogEntry& out = entries[++i];
            receivedOf(sum, category) += (uint64_t{entry.word1} << 32) | entry.word0;
            sentOf(sum, category) += (uint64_t{out.word1} << 32) | out.word0;
        }
    }
    return sum;
}

bool sameTotals(const TrafficTotals& a, const TrafficTotals& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TrafficTotals lowWords(const TrafficTotals& totals) {
    TrafficTotals low{};
    for (const auto counter : COUNTERS)
        low.*counter = static_cast<uint32_t>(totals.*counter);
    return low;
}

class SummaryRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { makeCleanRun(); }

    // A run that counts traffic in every category and ends with a pair
    // (wifi received more than 4 GiB within one log interval), then shuts
    // down cleanly: its log and cache are the files the cases damage.
    void makeCleanRun() {
        DaemonState run;
        run.bootId = platform::systemBootId();
        ASSERT_EQ(run.log.openUsageLog(), 0);
        UsageSummary& summary = run.summary;
        initSummary(&summary, 1);
        uint32_t counters[6] = {};
        const auto sample = [&](int32_t seconds) {
            fake.now += seconds;
            fake.setCounters("en0", counters[0], counters[1]);
            fake.setCounters("pdp_ip0", counters[2], counters[3]);
            fake.setCounters("pdp_ip2", counters[4], counters[5]);
            sampleInterfaces(run, LOG_INTERVAL);
        };
        for (uint32_t round = 1; round <= 6; ++round) {
            for (int counter = 0; counter < 6; ++counter)
                counters[counter] += round * 1000 + static_cast<uint32_t>(counter);
            sample(30);
        }
        for (int step = 0; step < 5; ++step) {
            counters[0] += static_cast<uint32_t>(GIB);
            sample(5);
        }
        sample(30);
        summary.wifiMonthlyLimit = CACHE_MARK;
        saveSummaryCache(run);
        run.log.closeUsageLog();
        cleanLog = root.readFile(root.dataFile(USAGE_LOG_NAME));
        cleanCache = root.readFile(root.dataFile(SUMMARY_CACHE_NAME));
        cleanState = root.readFile(root.dataFile(DAEMON_STATE_NAME));
        ASSERT_EQ(cleanCache.size(), sizeof saved) << "the cache is the record alone";
        std::memcpy(&saved, cleanCache.data(), sizeof saved);
        ASSERT_EQ(saved.allTime.wifiIn, 5 * GIB + 21'000);
        ASSERT_TRUE(sameTotals(sumOfLog(cleanLog), saved.allTime));
    }

    // Start-up up to the settings with these files in the data folder (a
    // cache with the clean run's state beside it) and the settings' billing
    // day; false for the early exit of an unusable log.
    bool startWith(const std::vector<uint8_t>& log, const std::vector<uint8_t>* cache, int32_t billDay = 1) {
        return startWithState(log, cache, cache != nullptr ? &cleanState : nullptr, billDay);
    }

    // The same with this state file, or none.
    bool startWithState(const std::vector<uint8_t>& log, const std::vector<uint8_t>* cache,
                        const std::vector<uint8_t>* state, int32_t billDay = 1) {
        opened.closeUsageLog();
        root.writeFile(root.dataFile(USAGE_LOG_NAME), log);
        writeOrRemove(SUMMARY_CACHE_NAME, cache);
        writeOrRemove(DAEMON_STATE_NAME, state);
        if (opened.openUsageLog() != 0)
            return false;
        recover(billDay);
        return true;
    }

    void writeOrRemove(const char* name, const std::vector<uint8_t>* bytes) {
        if (bytes != nullptr)
            root.writeFile(root.dataFile(name), *bytes);
        else
            std::remove(root.dataFile(name).c_str());
    }

    // Recovery as the start runs it, from the cache now on disk.
    void recover(int32_t billDay) {
        std::memset(&recovered, 0, sizeof recovered);
        recovered.recordSize = SUMMARY_RECORD_SIZE;
        started.bootId = platform::systemBootId();
        recoverSummary(started, readSavedCache(), billDay);
    }

    // The record served is the cache's own, or one rebuilt from the log that
    // start-up read; either way its totals are right.
    void expectServedFrom(bool cacheAccepted, const std::vector<uint8_t>& log) {
        if (cacheAccepted) {
            EXPECT_EQ(recovered.wifiMonthlyLimit, CACHE_MARK);
            EXPECT_TRUE(sameTotals(recovered.allTime, saved.allTime));
            EXPECT_TRUE(sameTotals(recovered.lastCounters, saved.lastCounters));
            return;
        }
        EXPECT_EQ(recovered.wifiMonthlyLimit, 0u) << "the cache was trusted";
        const TrafficTotals logged = sumOfLog(log);
        EXPECT_TRUE(sameTotals(recovered.allTime, logged));
        EXPECT_TRUE(sameTotals(recovered.sinceBoot, logged));
        EXPECT_TRUE(sameTotals(recovered.lastCounters, lowWords(logged)));
        EXPECT_EQ(recovered.recordSize, SUMMARY_RECORD_SIZE);
        EXPECT_EQ(recovered.version, SUMMARY_VERSION);
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
    DaemonState started;  // the start under test
    UsageLog& opened = started.log;
    UsageSummary& recovered = started.summary;
    std::vector<uint8_t> cleanLog;
    std::vector<uint8_t> cleanCache;
    std::vector<uint8_t> cleanState;
    UsageSummary saved{};
};

// Only a whole record is trusted: a cut cache is rebuilt from the log rather
// than serving the zeros past its end as the user's totals.
TEST_F(SummaryRecoveryTest, CacheOfEveryLengthIsUsedOnlyWhenWhole) {
    for (size_t length = 0; length <= cleanCache.size() + 1; ++length) {
        SCOPED_TRACE("cache of " + std::to_string(length) + " bytes");
        std::vector<uint8_t> cache(cleanCache.begin(), cleanCache.begin() + std::min(length, cleanCache.size()));
        cache.resize(length, 0x77);
        ASSERT_TRUE(startWith(cleanLog, &cache));
        expectServedFrom(length >= sizeof(UsageSummary), cleanLog);
    }
}

TEST_F(SummaryRecoveryTest, ForeignCacheIsRebuiltFromTheLog) {
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    for (const Case& c : {Case{"version 15", 4, 15}, Case{"record size 399", 0, 399}, Case{"record size 8", 0, 8}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> cache = cleanCache;
        std::memcpy(cache.data() + c.offset, &c.value, sizeof c.value);
        ASSERT_TRUE(startWith(cleanLog, &cache));
        expectServedFrom(false, cleanLog);
    }
}

// A log cut anywhere in its last record (a pair) after a clean shutdown:
// the stored count no longer fits the file, so the cache, which counted the
// cut record, is not trusted, and the rebuild counts what is left.
TEST_F(SummaryRecoveryTest, LogCutAtEveryOffsetOfItsLastTwoSlots) {
    const size_t lastTwo = cleanLog.size() - 2 * LOG_SLOT_SIZE;
    for (size_t kept = 0; kept <= 2 * LOG_SLOT_SIZE; ++kept) {
        SCOPED_TRACE("kept " + std::to_string(kept) + " bytes of the last two slots");
        const std::vector<uint8_t> log(cleanLog.begin(), cleanLog.begin() + static_cast<long>(lastTwo + kept));
        ASSERT_TRUE(startWith(log, &cleanCache));
        const bool whole = kept == 2 * LOG_SLOT_SIZE;
        expectServedFrom(whole, log);
        if (!whole) {
            EXPECT_EQ(recovered.allTime.wifiIn, 21'000u);
        }
    }
}

// A run that appended and was killed leaves the header's count behind the
// file. Where the state does not say how many entries the cache saw (no
// state, or one in its first form), that repair alone tells that the log
// holds usage the cache never counted: the record is rebuilt, whatever
// kind of record the killed run appended.
TEST_F(SummaryRecoveryTest, LogWhoseCountWasRepairedIsRebuiltWhereTheStateKnowsNoCount) {
    UsageLogEntry last;
    std::memcpy(&last, cleanLog.data() + cleanLog.size() - LOG_SLOT_SIZE, sizeof last);
    const auto slot = [&](uint16_t flags, uint32_t word0, uint32_t word1) {
        UsageLogEntry entry{last.time + 30, flags, 0, word0, word1};
        std::vector<uint8_t> bytes(sizeof entry);
        std::memcpy(bytes.data(), &entry, sizeof entry);
        return bytes;
    };
    const std::vector<uint8_t> compact = slot(ENTRY_IN | ENTRY_OUT | gprs, 70'000, 8'000);
    const std::vector<uint8_t> pair = [&] {
        std::vector<uint8_t> halves = slot(ENTRY_IN | wifi, 0, 1);
        const std::vector<uint8_t> outHalf = slot(ENTRY_OUT | wifi, 9'000, 0);
        halves.insert(halves.end(), outHalf.begin(), outHalf.end());
        return halves;
    }();

    const std::vector<uint8_t> firstForm = stateFileFor(cleanCache, stateIn(cleanState), SAVED_STATE_FIRST_SIZE);
    for (const auto* state : {static_cast<const std::vector<uint8_t>*>(nullptr), &firstForm}) {
        for (const auto* appended : {&compact, &pair}) {
            SCOPED_TRACE(std::string(state == nullptr ? "no state" : "state in its first form") + ", " +
                         (appended == &compact ? "a compact record" : "a pair") + " appended");
            std::vector<uint8_t> log = cleanLog;
            log.insert(log.end(), appended->begin(), appended->end());
            ASSERT_TRUE(startWithState(log, &cleanCache, state));
            ASSERT_TRUE(opened.countRepaired());
            expectServedFrom(false, log);
        }
    }
    EXPECT_EQ(recovered.allTime.wifiIn, 5 * GIB + 21'000 + (uint64_t{1} << 32));
}

TEST_F(SummaryRecoveryTest, EmptyLogAndNoCacheServeANewRecordAndSayTheRebuildFailed) {
    std::vector<uint8_t> empty(cleanLog.begin(), cleanLog.begin() + LOG_HEADER_SIZE);
    const uint32_t noEntries = 0;
    std::memcpy(empty.data() + 8, &noEntries, sizeof noEntries);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(startWith(empty, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rebuild failed!");
    UsageSummary fresh;
    initSummary(&fresh, 1);
    EXPECT_EQ(std::memcmp(&recovered, &fresh, sizeof fresh), 0);
}

// Without a cache the summary is rebuilt, or made anew, for the billing day
// of the settings that the start read: applying them then changes no day.
TEST_F(SummaryRecoveryTest, WithoutACacheTheRecordIsForTheSettingsBillingDay) {
    std::vector<uint8_t> empty(cleanLog.begin(), cleanLog.begin() + LOG_HEADER_SIZE);
    const uint32_t noEntries = 0;
    std::memcpy(empty.data() + 8, &noEntries, sizeof noEntries);
    for (const int32_t billDay : {1, 15, 31}) {
        SCOPED_TRACE("billing day " + std::to_string(billDay));
        ASSERT_TRUE(startWith(cleanLog, nullptr, billDay));
        expectServedFrom(false, cleanLog);
        EXPECT_EQ(recovered.billDay, billDay);

        testing::internal::CaptureStdout();
        ASSERT_TRUE(startWith(empty, nullptr, billDay));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "rebuild failed!");
        UsageSummary fresh;
        initSummary(&fresh, billDay);
        EXPECT_EQ(std::memcmp(&recovered, &fresh, sizeof fresh), 0);
    }
}

// A cache keeps its own billing day: the settings change it afterwards.
TEST_F(SummaryRecoveryTest, AcceptedCacheKeepsItsOwnBillingDay) {
    ASSERT_TRUE(startWith(cleanLog, &cleanCache, 15));
    expectServedFrom(true, cleanLog);
    EXPECT_EQ(recovered.billDay, saved.billDay);
}

// A log without entries created anew at this start is no sign of a stale
// cache: the cache still holds the user's totals.
TEST_F(SummaryRecoveryTest, ValidCacheIsUsedWhenTheLogWasCreatedAnew) {
    opened.closeUsageLog();
    std::remove(root.dataFile(USAGE_LOG_NAME).c_str());
    ASSERT_EQ(opened.openUsageLog(), 0);
    recover(1);
    expectServedFrom(true, cleanLog);
}

// A cache that an earlier save left behind, where the last one could not be
// written, is known by the log's entry count it was saved with: taken only
// while the log holds no more entries than it saw.
TEST_F(SummaryRecoveryTest, CacheIsTakenOnlyWhenItSawEveryEntryOfTheLog) {
    UsageLogHeader header{};
    std::memcpy(&header, cleanLog.data(), sizeof header);
    SavedState state = stateIn(cleanState);
    ASSERT_EQ(state.logEntryCount, header.entryCount) << "the save records the log's entry count";
    const struct Case {
        const char* what;
        uint32_t savedCount;
        bool accepted;
    } cases[] = {
        {"saved with every entry", header.entryCount, true},
        {"saved one entry before the last", header.entryCount - 1, false},
        {"saved before every entry", 0, false},
        {"saved with more entries than the log holds now", header.entryCount + 3, true},
        {"saved without the count (an older state)", LOG_ENTRIES_UNKNOWN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.logEntryCount = c.savedCount;
        const std::vector<uint8_t> stateFile = stateFileFor(cleanCache, state);
        ASSERT_TRUE(startWithState(cleanLog, &cleanCache, &stateFile));
        expectServedFrom(c.accepted, cleanLog);
    }
}

// Since-boot figures belong to one boot: a cache saved before the current
// one keeps everything else. The boot identity saved with the cache tells
// the boots apart whatever the clocks say; a cache without it (as an older
// daemon saved it) is judged by the times, as unsigned numbers.
TEST_F(SummaryRecoveryTest, CacheFromAnEarlierBootLosesOnlyItsSinceBootFigures) {
    struct Case {
        const char* what;
        bool withIdentity;
        bool newBoot;
        int64_t bootAfterSample;  // the boot time now, after the cache's sample time
        bool cleared;
    };
    const Case cases[] = {
        {"same boot, same clock", true, false, 0, false},
        {"same boot, clock stepped forward past the sample", true, false, 5 * 3600, false},
        {"new boot whose clock lags behind the sample", true, true, -3600, true},
        {"new boot", true, true, 1, true},
        {"no identity, boot after the sample", false, false, 1, true},
        {"no identity, boot at the sample", false, false, 0, false},
        {"no identity, boot time with its top bit set", false, false, 0x80000000LL - saved.sampleTime, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.boot = static_cast<int32_t>(saved.sampleTime + c.bootAfterSample);
        if (c.newBoot)
            fake.reboot(fake.boot);
        resetBootTimeCache();
        ASSERT_TRUE(startWithState(cleanLog, &cleanCache, c.withIdentity ? &cleanState : nullptr));
        UsageSummary expected = saved;
        if (c.cleared) {
            std::memset(&expected.lastCounters, 0, sizeof expected.lastCounters);
            std::memset(&expected.sinceBoot, 0, sizeof expected.sinceBoot);
        }
        EXPECT_EQ(std::memcmp(&recovered, &expected, sizeof expected), 0);
        EXPECT_EQ(std::memcmp(&recovered.pending, &saved.pending, sizeof saved.pending), 0) << "pending kept";
    }
}

// The state in every form it was saved in tells a new boot by its boot
// identity, even where the new boot's clock lags behind the saved sample
// (the times alone would keep the since-boot figures): in the state file,
// in its latest, its first and its second form, and behind the record in the cache of
// an older daemon (840 bytes, and 472 for the first form). A cache alone
// has no identity to tell by. The next save writes the record alone and
// the state beside it, bound to it and saved in this boot.
TEST_F(SummaryRecoveryTest, StateOfEveryFormTellsANewBootAndIsSavedInTheNewForm) {
    SavedState state = stateIn(cleanState);
    ASSERT_EQ(state.magic, SAVED_STATE_MAGIC);
    std::vector<uint8_t> behind = cleanCache;
    const std::vector<uint8_t> trailer = trailerOf(cleanState);
    behind.insert(behind.end(), trailer.begin(), trailer.end());
    SavedState first = state;
    first.stateSize = SAVED_STATE_FIRST_SIZE;
    std::vector<uint8_t> firstBehind = cleanCache;
    firstBehind.resize(cleanCache.size() + SAVED_STATE_FIRST_SIZE);
    std::memcpy(firstBehind.data() + cleanCache.size(), &first, SAVED_STATE_FIRST_SIZE);
    const std::vector<uint8_t> firstStateFile = stateFileFor(cleanCache, state, SAVED_STATE_FIRST_SIZE);
    const std::vector<uint8_t> secondStateFile = stateFileFor(cleanCache, state, SAVED_STATE_SECOND_SIZE);
    struct Case {
        const char* what;
        const std::vector<uint8_t>* cache;
        const std::vector<uint8_t>* state;
        bool cleared;
    };
    const Case cases[] = {
        {"state file", &cleanCache, &cleanState, true},
        {"state file of the first form", &cleanCache, &firstStateFile, true},
        {"state file of the second form", &cleanCache, &secondStateFile, true},
        {"cache of 840 bytes", &behind, nullptr, true},
        {"cache of 472 bytes", &firstBehind, nullptr, true},
        {"cache alone", &cleanCache, nullptr, false},
    };
    ASSERT_EQ(behind.size(), 840u);
    ASSERT_NE(saved.sinceBoot.wifiIn, 0u);
    ASSERT_EQ(firstBehind.size(), 472u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.boot = saved.sampleTime - 3600;
        fake.reboot(fake.boot);
        resetBootTimeCache();
        ASSERT_TRUE(startWithState(cleanLog, c.cache, c.state));
        EXPECT_EQ(recovered.wifiMonthlyLimit, CACHE_MARK) << "the cache was not taken";
        EXPECT_TRUE(sameTotals(recovered.allTime, saved.allTime));
        EXPECT_EQ(recovered.sinceBoot.wifiIn == 0, c.cleared);
        EXPECT_EQ(recovered.pending.wifiIn, saved.pending.wifiIn) << "pending kept";

        saveSummaryCache(started);
        const std::vector<uint8_t> cache = root.readFile(root.dataFile(SUMMARY_CACHE_NAME));
        ASSERT_EQ(cache.size(), sizeof recovered);
        EXPECT_EQ(std::memcmp(cache.data(), &recovered, sizeof recovered), 0);
        const SavedCache again = decodeSavedCache(cache, root.readFile(root.dataFile(DAEMON_STATE_NAME)));
        EXPECT_TRUE(again.stateOrigin == StateOrigin::stateFile);
        EXPECT_TRUE(again.state.bootId == platform::systemBootId());
    }
}

// The since-boot clearing of a record saved before this boot takes only the
// last readings and the since-boot totals: usage still pending for the log
// stays pending. Which of the two times is earlier is read as the daemon
// reads all times, unsigned: a time past 2038 (the top bit set) is later
// than any before it. The cache has only its 400 bytes, as an older daemon
// or the phone left it.
TEST_F(SummaryRecoveryTest, SinceBootClearingKeepsPendingAndReadsTimesUnsigned) {
    struct Case {
        const char* what;
        uint32_t sampleTime;  // the cache's last sample
        uint32_t boot;
        bool cleared;  // the record predates the boot
    };
    const auto now = static_cast<uint32_t>(saved.sampleTime);
    const Case cases[] = {
        {"saved in this boot", now, now - 100, false},
        {"saved before this boot", now, now + 1, true},
        {"saved past 2038 in a boot before it", 0x8000'0010, 0x7fff'fff0, false},
        {"saved before a boot past 2038", 0x7fff'fff0, 0x8000'0010, true},
        {"both past 2038, saved in this boot", 0x8000'0020, 0x8000'0010, false},
        {"both past 2038, saved before this boot", 0x8000'0010, 0x8000'0020, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsageSummary record = saved;
        record.sampleTime = static_cast<int32_t>(c.sampleTime);
        record.pending.wifiIn = 4321;
        record.pending.gprsOut = 65;
        record.pending.hotspotIn = 7;
        const std::vector<uint8_t> cache(reinterpret_cast<const uint8_t*>(&record),
                                         reinterpret_cast<const uint8_t*>(&record) + sizeof record);
        fake.boot = static_cast<int32_t>(c.boot);
        resetBootTimeCache();
        ASSERT_TRUE(startWith(cleanLog, &cache));
        UsageSummary expected = record;
        if (c.cleared) {
            std::memset(&expected.lastCounters, 0, sizeof expected.lastCounters);
            std::memset(&expected.sinceBoot, 0, sizeof expected.sinceBoot);
        }
        EXPECT_TRUE(sameTotals(recovered.pending, record.pending));
        EXPECT_TRUE(sameTotals(recovered.sinceBoot, expected.sinceBoot));
        EXPECT_TRUE(sameTotals(recovered.lastCounters, expected.lastCounters));
        EXPECT_EQ(std::memcmp(&recovered, &expected, sizeof expected), 0);
    }
}

}  // namespace
