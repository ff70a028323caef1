#include "accounting/sampler.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <vector>

#include "support/test_root.h"

using testing_support::FakeInterface;
using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;

class SamplerTest : public ::testing::Test {
protected:
    SamplerTest() {
        fake.boot = localTime(2026, 12, 1, 8);
        fake.now = localTime(2026, 12, 16, 10);  // a Wednesday
        initSummary(&summary, 1);
        summary.sampleTime = fake.now;
        summary.sampleDay = 16;
    }

    void sampleAt(int32_t time) {
        fake.now = time;
        ASSERT_EQ(sampleCounters(&summary, timing), 1);
    }

    // Every period block holds `value` in the given counter.
    void expectInAllBlocks(uint64_t TrafficTotals::*counter, uint64_t value) {
        for (TrafficTotals UsageSummary::*block : PERIOD_BLOCKS)
            EXPECT_EQ((summary.*block).*counter, value);
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
    UsageSummary summary{};
    SampleTiming timing;
};

TEST_F(SamplerTest, NullSummaryAndUnobtainableListLeaveEverythingAlone) {
    EXPECT_EQ(sampleCounters(nullptr, timing), 0);

    fake.failing = true;
    fake.setCounters("en0", 5000, 6000);
    fake.now += 86400;
    const UsageSummary before = summary;
    EXPECT_EQ(sampleCounters(&summary, timing), -1);
    EXPECT_EQ(std::memcmp(&before, &summary, sizeof summary), 0);
    EXPECT_LT(timing.latestSampleAt, 0) << "no sample was taken";
    EXPECT_EQ(nextSampleDelay(timing), 30.0);
}

TEST_F(SamplerTest, EachWatchedInterfaceFeedsItsOwnCounters) {
    fake.setCounters("en0", 100, 200);
    fake.setCounters("pdp_ip0", 300, 400);
    fake.setCounters("pdp_ip2", 500, 600);
    sampleAt(fake.now + 5);

    uint64_t TrafficTotals::*const counters[] = {&TrafficTotals::wifiIn,    &TrafficTotals::wifiOut,
                                                 &TrafficTotals::gprsIn,    &TrafficTotals::gprsOut,
                                                 &TrafficTotals::hotspotIn, &TrafficTotals::hotspotOut};
    for (int i = 0; i < 6; ++i) {
        expectInAllBlocks(counters[i], 100u * (i + 1));
        EXPECT_EQ(summary.lastCounters.*counters[i], 100u * (i + 1));
    }
    EXPECT_EQ(summary.sampleTime, fake.now);
}

struct EntryCase {
    const char* name;
    FakeInterface entry;
    bool counted;
};

void PrintTo(const EntryCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class EntryAcceptanceTest : public SamplerTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryAcceptanceTest, OnlyWatchedLinkEntriesWithStatisticsCount) {
    FakeInterface entry = GetParam().entry;
    entry.received = 1000;
    entry.sent = 2000;
    fake.interfaces = {entry};
    sampleAt(fake.now + 1);
    const uint64_t in = summary.allTime.wifiIn + summary.allTime.gprsIn + summary.allTime.hotspotIn;
    const uint64_t out = summary.allTime.wifiOut + summary.allTime.gprsOut + summary.allTime.hotspotOut;
    EXPECT_EQ(in, GetParam().counted ? 1000u : 0u);
    EXPECT_EQ(out, GetParam().counted ? 2000u : 0u);
}

FakeInterface entryNamed(const char* name) {
    FakeInterface entry;
    entry.name = name;
    return entry;
}

FakeInterface withAddress(const char* name, bool hasAddress, bool linkLevel) {
    FakeInterface entry = entryNamed(name);
    entry.hasAddress = hasAddress;
    entry.linkLevel = linkLevel;
    return entry;
}

FakeInterface withoutStats(const char* name) {
    FakeInterface entry = entryNamed(name);
    entry.hasStats = false;
    return entry;
}

FakeInterface withoutName() {
    FakeInterface entry = entryNamed("en0");
    entry.hasName = false;
    return entry;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryAcceptanceTest,
    ::testing::Values(EntryCase{"LinkLevelEn0", entryNamed("en0"), true},
                      EntryCase{"LinkLevelPdpIp0", entryNamed("pdp_ip0"), true},
                      EntryCase{"LinkLevelPdpIp2", entryNamed("pdp_ip2"), true},
                      EntryCase{"NoAddressButStatistics", withAddress("en0", false, false), true},
                      EntryCase{"NonLinkAddress", withAddress("en0", true, false), false},
                      EntryCase{"NoStatistics", withoutStats("en0"), false},
                      EntryCase{"NoName", withoutName(), false},
                      EntryCase{"OtherWifiInterface", entryNamed("en1"), false},
                      EntryCase{"OtherCellularInterface", entryNamed("pdp_ip1"), false},
                      EntryCase{"WatchedNameWithMoreAfterIt", entryNamed("en00"), false},
                      EntryCase{"HotspotNameWithMoreAfterIt", entryNamed("pdp_ip2x"), false},
                      EntryCase{"OtherCase", entryNamed("EN0"), false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

TEST_F(SamplerTest, EntriesOfOneNameAddUpIntoSixtyFourBits) {
    fake.interfaces = {entryNamed("pdp_ip0"), entryNamed("pdp_ip0")};
    fake.interfaces[0].received = 0xFFFFFFF0u;
    fake.interfaces[1].received = 0x20u;
    summary.lastCounters.gprsIn = 0xFFFFFF00u;
    sampleAt(fake.now + 1);
    // 0xFFFFFFF0 + 0x20 = 0x1_0000_0010 is a 64-bit reading, 0x110 above the stored one.
    expectInAllBlocks(&TrafficTotals::gprsIn, 0x110u);
    EXPECT_EQ(summary.lastCounters.gprsIn, 0x100000010u);
}

struct DeltaCase {
    const char* name;
    uint64_t stored;
    uint32_t reading;
    uint64_t delta;        // added to every block
    uint64_t storedAfter;  // lastCounters afterwards
};

void PrintTo(const DeltaCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DeltaRuleTest : public SamplerTest, public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(DeltaRuleTest, GrowthIsCountedOrDiscarded) {
    const DeltaCase& c = GetParam();
    summary.lastCounters.wifiIn = c.stored;
    fake.setCounters("en0", c.reading, 0);
    sampleAt(fake.now + 1);
    expectInAllBlocks(&TrafficTotals::wifiIn, c.delta);
    EXPECT_EQ(summary.lastCounters.wifiIn, c.storedAfter);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Deltas, DeltaRuleTest,
    ::testing::Values(DeltaCase{"PlainGrowth", 1000, 5000, 4000, 5000},
                      DeltaCase{"SameReading", 5000, 5000, 0, 5000},
                      DeltaCase{"ZeroReadingKeepsStored", 5000, 0, 0, 5000},
                      DeltaCase{"WrapAt32Bits", 0xFFFFFF00u, 256, 512, 256},
                      DeltaCase{"ExactlyOneGibibyte", 1000, 1000 + (1u << 30), GIB, 1000 + GIB},
                      DeltaCase{"OneByteMoreIsDiscarded", 1000, 1001 + (1u << 30), 0, 1001 + GIB},
                      DeltaCase{"CounterStartedAgain", 500'000'000, 10'000'000, 0, 10'000'000},
                      DeltaCase{"FirstSampleAfterBoot", 0, 700'000'000, 700'000'000, 700'000'000}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

// Two samples after the stored reading: the first one's growth is
// discarded, the second one's counts from the first one's reading.
struct DiscardedCase {
    const char* name;
    uint64_t stored;
    uint32_t discarded;  // first reading
    uint32_t next;       // second reading
    uint64_t counted;    // in every block afterwards
};

void PrintTo(const DiscardedCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DiscardedGrowthTest : public SamplerTest, public ::testing::WithParamInterface<DiscardedCase> {};

TEST_P(DiscardedGrowthTest, GrowthAfterADiscardedOneCounts) {
    const DiscardedCase& c = GetParam();
    summary.lastCounters.gprsOut = c.stored;
    fake.setCounters("pdp_ip0", 0, c.discarded);
    sampleAt(fake.now + 1);
    expectInAllBlocks(&TrafficTotals::gprsOut, 0);
    EXPECT_EQ(summary.lastCounters.gprsOut, c.discarded);
    fake.setCounters("pdp_ip0", 0, c.next);
    sampleAt(fake.now + 1);
    expectInAllBlocks(&TrafficTotals::gprsOut, c.counted);
    EXPECT_EQ(summary.lastCounters.gprsOut, c.next);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Discarded, DiscardedGrowthTest,
    ::testing::Values(
        // A link too fast for the interval: 1 GiB + 1 byte, then 5000 more.
        DiscardedCase{"GrowthBeyondTheLimit", 1000, 1001 + (1u << 30), 6001 + (1u << 30), 5000},
        // Below the stored reading, read as a wrap of 2^32 - 490 000 000.
        DiscardedCase{"CounterStartedAgain", 500'000'000, 10'000'000, 10'000'700, 700},
        // The growth after the discarded one wraps: 2^32 - 0xF0000000 + 0x100.
        DiscardedCase{"WrapAfterADiscardedGrowth", 100, 0xF0000000u, 0x100, 0x10000100},
        // The whole counter since boot is too much for the first sample.
        DiscardedCase{"FirstSampleAfterBootBeyondTheLimit", 0, 3'000'000'000u, 3'000'000'001u, 1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

// The wait after a sample: the time in which the fastest counter grows by
// 2^28 bytes at the rate it grew since the sample before, within
// 0.1 to 30 seconds.
TEST(SampleDelayTest, FollowsTheFastestCounterWithinBounds) {
    struct Case {
        uint64_t growth;
        double elapsed;
        double delay;
    };
    const Case cases[] = {
        {0, 5.0, 30.0},                   // no traffic: the idle interval
        {uint64_t{1} << 28, 2.0, 2.0},    // 2^28 bytes in 2 s
        {250'000'000, 1.0, 1.073741824},  // 2 Gbit/s: well within the 4.3 s in which 2^30 bytes pass
        {uint64_t{1} << 20, 1.0, 30.0},   // 1 MiB/s would take 256 s
        {uint64_t{3} << 30, 0.01, 0.1},   // a discarded growth in 10 ms: the floor
        {1, 0.0, 0.1},                    // two samples at the same instant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.growth << " bytes in " << c.elapsed << " s");
        EXPECT_DOUBLE_EQ(sampleDelayFor(c.growth, c.elapsed), c.delay);
    }
}

// Real time passes between the samples here: microseconds, far below what
// would stretch the delay after 3.5 GiB beyond its floor (1.4 s).
TEST_F(SamplerTest, NextSampleComesSoonerWhileACounterGrowsFast) {
    fake.setCounters("pdp_ip2", 1000, 2000);
    sampleAt(fake.now + 1);
    EXPECT_EQ(nextSampleDelay(timing), 30.0) << "one sample tells no rate";

    fake.setCounters("pdp_ip2", 1000, 2000 + 0xE0000000u);
    sampleAt(fake.now + 1);
    EXPECT_EQ(nextSampleDelay(timing), MIN_SAMPLE_DELAY) << "a discarded growth shows the rate as well";

    sampleAt(fake.now + 1);
    EXPECT_EQ(nextSampleDelay(timing), 30.0) << "no growth since the sample before";
}

// Rollovers: each sample with 10 new wifi bytes shows which totals were
// cleared first.
class RolloverTest : public SamplerTest {
protected:
    void sampleTenMoreAt(int32_t time) {
        received += 10;
        fake.setCounters("en0", received, 0);
        sampleAt(time);
    }
    uint32_t received = 0;
};

TEST_F(RolloverTest, SameDayClearsNothing) {
    sampleTenMoreAt(localTime(2026, 12, 16, 10, 5));
    sampleTenMoreAt(localTime(2026, 12, 16, 23, 59, 59));
    EXPECT_EQ(summary.today.wifiIn, 20u);
    EXPECT_EQ(summary.sampleDay, 16);
}

TEST_F(RolloverTest, FirstSampleOfAMondayThatIsTheBillDayStartsAllThree) {
    summary.billDay = 14;
    summary.sampleTime = localTime(2026, 12, 13, 9);  // Sunday
    summary.sampleDay = 13;
    sampleTenMoreAt(localTime(2026, 12, 13, 23, 59, 59));
    sampleTenMoreAt(localTime(2026, 12, 14, 0, 0, 1));  // Monday the 14th
    EXPECT_EQ(summary.today.wifiIn, 10u);
    EXPECT_EQ(summary.thisWeek.wifiIn, 10u);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
    EXPECT_EQ(summary.allTime.wifiIn, 20u);
    EXPECT_EQ(summary.sampleDay, 14);
}

TEST_F(RolloverTest, OrdinaryNewDayClearsOnlyToday) {
    sampleTenMoreAt(localTime(2026, 12, 16, 22));
    sampleTenMoreAt(localTime(2026, 12, 17, 1));
    EXPECT_EQ(summary.today.wifiIn, 10u);
    EXPECT_EQ(summary.thisWeek.wifiIn, 20u);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 20u);
    EXPECT_EQ(summary.sampleDay, 17);
}

TEST_F(RolloverTest, PhoneOffOnTheWeeksFirstDayStillStartsANewWeek) {
    sampleTenMoreAt(localTime(2026, 12, 19, 12));  // Saturday
    sampleTenMoreAt(localTime(2026, 12, 22, 12));  // Tuesday, nothing on Sunday or Monday
    EXPECT_EQ(summary.thisWeek.wifiIn, 10u);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 20u);
}

TEST_F(RolloverTest, PhoneOffOnTheBillDayStillStartsANewPeriod) {
    summary.billDay = 20;
    sampleTenMoreAt(localTime(2026, 12, 18, 12));
    sampleTenMoreAt(localTime(2026, 12, 23, 12));
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
}

TEST_F(RolloverTest, AMonthLaterOnTheSameDayStartsEverything) {
    sampleTenMoreAt(localTime(2026, 12, 16, 12));
    sampleTenMoreAt(localTime(2027, 1, 16, 12));
    EXPECT_EQ(summary.today.wifiIn, 10u);
    EXPECT_EQ(summary.thisWeek.wifiIn, 10u);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
    EXPECT_EQ(summary.allTime.wifiIn, 20u);
}

TEST_F(RolloverTest, BillDayPastTheMonthsEndStartsOnItsLastDay) {
    summary.billDay = 31;
    sampleTenMoreAt(localTime(2027, 2, 27, 12));
    sampleTenMoreAt(localTime(2027, 2, 28, 0, 0, 5));  // last day of February
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
    sampleTenMoreAt(localTime(2027, 3, 30, 12));
    EXPECT_EQ(summary.billingPeriod.wifiIn, 20u);
    sampleTenMoreAt(localTime(2027, 3, 31, 12));
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
}

TEST_F(RolloverTest, ClockSetBackAcrossMidnightStartsTodayAgain) {
    sampleTenMoreAt(localTime(2026, 12, 17, 0, 10));
    sampleTenMoreAt(localTime(2026, 12, 16, 23, 50));
    EXPECT_EQ(summary.today.wifiIn, 10u);
    EXPECT_EQ(summary.sampleDay, 16);
    EXPECT_EQ(summary.thisWeek.wifiIn, 20u);
}

TEST_F(RolloverTest, EmptyInterfaceListStillRollsOver) {
    sampleTenMoreAt(localTime(2026, 12, 16, 12));
    fake.interfaces.clear();
    sampleAt(localTime(2026, 12, 17, 12));
    EXPECT_EQ(summary.today.wifiIn, 0u);
    EXPECT_EQ(summary.sampleTime, localTime(2026, 12, 17, 12));
    EXPECT_EQ(summary.allTime.wifiIn, 10u);
}

}  // namespace
