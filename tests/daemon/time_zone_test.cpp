// A restart in another time zone: the day, week and billing period follow
// the zone the daemon now runs in, counted again from the log, as if it had
// always run there.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "settings/settings.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"
#include "usagelog/summary_cache.h"

namespace {

using namespace daemon_testing;
using testing_support::FakePlatform;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;
using testing_support::utc;

constexpr int32_t HOUR = 3600;

struct Restart {
    const char* name;
    bool newBoot;  // the machine booted again between the stop and the start
};

class TimeZoneChangeTest : public ::testing::TestWithParam<Restart> {
protected:
    SavedState savedState() const {
        const SavedCache saved = decodeSavedCache(daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME)),
                                                  daemon.root().readFile(daemon.dataFile(DAEMON_STATE_NAME)));
        EXPECT_EQ(saved.fileSize, CACHE_FILE_SIZE);
        EXPECT_TRUE(saved.stateOrigin == StateOrigin::stateFile);
        return saved.state;
    }

    DaemonUnderTest daemon;
};

// Sunday 20 December 2026 in UTC, a billing period that begins on the 21st.
// 15:00 UTC that day is midnight in Tokyo, where the Monday, and with it a
// new day, week and billing period, has begun.
TEST_P(TimeZoneChangeTest, PeriodsAreCountedAgainInTheNewZone) {
    ASSERT_TRUE(testing_support::writePropertyList(daemon.root().host(SETTINGS_PLIST_PATH),
                                                   {{BILL_DAY_KEY, int64_t{21}}}, testing_support::PlistFormat::xml));
    daemon.platform().boot = utc(2026, 12, 20, 8);
    daemon.setTime(utc(2026, 12, 20, 9));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    daemon.setTime(utc(2026, 12, 20, 10));
    daemon.setCounters(wifi, 5000, 0);
    ASSERT_TRUE(probe(daemon).answered);
    daemon.setTime(utc(2026, 12, 20, 16));
    daemon.setCounters(wifi, 7000, 0);
    const Probe inUtc = probe(daemon);
    ASSERT_TRUE(inUtc.answered);
    EXPECT_EQ(inUtc.summary.today.wifiIn, 7000u);
    EXPECT_EQ(inUtc.summary.billingPeriod.wifiIn, 7000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(savedState().zoneOffsetSeconds, 0);

    if (GetParam().newBoot) {
        daemon.reboot(utc(2026, 12, 20, 18, 30));
        daemon.setCounters(wifi, 0, 0);
    }
    daemon.setTime(utc(2026, 12, 20, 18, 40));  // 03:40 on Monday in Tokyo
    daemon.useTimeZone("Asia/Tokyo");
    ASSERT_TRUE(daemon.start());
    const Probe inTokyo = probe(daemon);
    ASSERT_TRUE(inTokyo.answered);
    const UsageSummary& s = inTokyo.summary;
    // Only the 2,000 B at 01:00 in Tokyo lie in Monday.
    EXPECT_EQ(s.today.wifiIn, 2000u);
    EXPECT_EQ(s.thisWeek.wifiIn, 2000u);
    EXPECT_EQ(s.billingPeriod.wifiIn, 2000u);
    EXPECT_EQ(s.allTime.wifiIn, 7000u);
    EXPECT_EQ(s.sinceBoot.wifiIn, GetParam().newBoot ? 0u : 7000u);

    // The next hours count on in the same periods.
    daemon.setTime(utc(2026, 12, 20, 21));
    daemon.setCounters(wifi, GetParam().newBoot ? 300 : 7300, 0);
    const Probe later = probe(daemon);
    ASSERT_TRUE(later.answered);
    EXPECT_EQ(later.summary.today.wifiIn, 2300u);
    EXPECT_EQ(later.summary.billingPeriod.wifiIn, 2300u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(savedState().zoneOffsetSeconds, 9 * HOUR);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, TimeZoneChangeTest, ::testing::Values(Restart{"SameBoot", false}, Restart{"NewBoot", true}),
    [](const ::testing::TestParamInfo<Restart>& tested) { return std::string(tested.param.name); });

// Usage that no record holds yet belongs to the periods that are current
// at the start, as with a new billing day.
TEST(TimeZoneChangeRecovery, UsageNotYetLoggedJoinsTheRecountedPeriods) {
    const ScopedTimeZone utcZone("UTC");
    TestRoot root;
    FakePlatform fake;
    fake.boot = utc(2026, 12, 20, 8);
    fake.now = utc(2026, 12, 20, 10);
    {
        DaemonState run;
        run.bootId = platform::systemBootId();
        ASSERT_EQ(run.log.openUsageLog(), 0);
        initSummary(&run.summary, 1);
        fake.setCounters("en0", 5000, 0);
        sampleInterfaces(run, LOG_INTERVAL);
        fake.now = utc(2026, 12, 20, 16);
        fake.setCounters("en0", 7000, 0);
        sampleInterfaces(run, LOG_INTERVAL);
        // Not yet due for the log.
        fake.now += 10;
        fake.setCounters("en0", 7400, 0);
        sampleInterfaces(run, LOG_INTERVAL);
        ASSERT_EQ(run.summary.pending.wifiIn, 400u);
        saveSummaryCache(run);
        run.log.closeUsageLog();
    }

    const ScopedTimeZone tokyo("Asia/Tokyo");
    fake.now = utc(2026, 12, 20, 18, 40);
    DaemonState next;
    next.bootId = platform::systemBootId();
    const SavedCache saved = readSavedCache();
    ASSERT_EQ(next.log.openUsageLog(), 0);
    recoverSummary(next, saved, 1);
    const UsageSummary& s = next.summary;
    EXPECT_EQ(s.today.wifiIn, 2400u);
    EXPECT_EQ(s.thisWeek.wifiIn, 2400u);
    EXPECT_EQ(s.billingPeriod.wifiIn, 7400u);  // 1 December in both zones
    EXPECT_EQ(s.pending.wifiIn, 400u);
    EXPECT_EQ(s.allTime.wifiIn, 7400u);
    EXPECT_EQ(s.sinceBoot.wifiIn, 7400u);
    next.log.closeUsageLog();
}

// Usage that waited for the log across days (a full disk) is counted again
// by day: each day's part joins only the periods its day lies in, in the new
// zone as the log will put it once written. 5 MiB wait from 9 December, last
// counted at 08:00 UTC, and 3 MiB from 10 December, at 12:00 UTC; the
// billing day is the 10th. In UTC+14 the latest sample is 02:00 on the 11th:
// today, and the billing period from 10:00 UTC on the 9th, hold only the
// 3 MiB; the week from Monday the 7th holds all.
TEST(TimeZoneChangeRecovery, UsageWaitingAcrossDaysJoinsOnlyThePeriodsOfItsDays) {
    constexpr uint64_t MIB = uint64_t{1} << 20;
    const ScopedTimeZone utcZone("UTC");
    TestRoot root;
    FakePlatform fake;
    fake.boot = utc(2026, 12, 8, 8);
    fake.now = utc(2026, 12, 10, 12);
    {
        DaemonState run;
        run.bootId = platform::systemBootId();
        ASSERT_EQ(run.log.openUsageLog(), 0);
        ASSERT_EQ(run.log.appendLogEntry(wifi, utc(2026, 12, 9, 2), 1000, 0), 0);
        initSummary(&run.summary, 10);
        UsageSummary& summary = run.summary;
        summary.sampleTime = fake.now;
        TrafficTotals growth{};
        growth.wifiIn = 5 * MIB;
        addPendingUsage(summary.pending, run.waiting, growth, utc(2026, 12, 9), utc(2026, 12, 9, 8));
        growth.wifiIn = 3 * MIB;
        addPendingUsage(summary.pending, run.waiting, growth, utc(2026, 12, 10), utc(2026, 12, 10, 12));
        summary.allTime.wifiIn = 8 * MIB + 1000;
        summary.sinceBoot = summary.allTime;
        summary.thisWeek = summary.allTime;
        summary.billingPeriod.wifiIn = 3 * MIB;
        summary.today.wifiIn = 3 * MIB;
        summary.lastLogTime[wifi] = utc(2026, 12, 9, 2);
        markPeriodsAt(run.marks, summary, summary.sampleTime, fake.now - fake.boot);
        saveSummaryCache(run);
        run.log.closeUsageLog();
    }

    const ScopedTimeZone kiritimati("Pacific/Kiritimati");
    fake.now = utc(2026, 12, 10, 12, 10);
    DaemonState next;
    next.bootId = platform::systemBootId();
    const SavedCache saved = readSavedCache();
    ASSERT_EQ(next.log.openUsageLog(), 0);
    recoverSummary(next, saved, 10);
    const UsageSummary& s = next.summary;
    EXPECT_EQ(s.today.wifiIn, 3 * MIB);
    EXPECT_EQ(s.billingPeriod.wifiIn, 3 * MIB);
    EXPECT_EQ(s.thisWeek.wifiIn, 8 * MIB + 1000);
    EXPECT_EQ(s.pending.wifiIn, 8 * MIB);
    EXPECT_EQ(s.allTime.wifiIn, 8 * MIB + 1000);
    next.log.closeUsageLog();
}

}  // namespace
