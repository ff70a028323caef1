#include "accounting/sampler.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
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
        markSummary();
    }

    // The blocks count the periods of the summary's latest sample, taken in
    // this boot.
    void markSummary() { markPeriodsAt(marks, summary, summary.sampleTime, summary.sampleTime - fake.boot); }

    void sampleAt(int32_t time) {
        fake.now = time;
        ASSERT_EQ(sampleCounters(&summary, timing, marks, links, waiting), 1);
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
    PeriodMarks marks;
    LinkTracking links;
    WaitingUsage waiting;
};

TEST_F(SamplerTest, NullSummaryAndUnobtainableListLeaveEverythingAlone) {
    EXPECT_EQ(sampleCounters(nullptr, timing, marks, links, waiting), 0);

    fake.failing = true;
    fake.setCounters("en0", 5000, 6000);
    fake.now += 86400;
    const UsageSummary before = summary;
    EXPECT_EQ(sampleCounters(&summary, timing, marks, links, waiting), -1);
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

// One link in the list a sample reads: its index, the name it is listed
// under ("en0" is watched, "veth7" is not) and its received bytes.
struct ListedLink {
    int32_t index;
    const char* name;
    uint64_t received;
    bool wide = true;  // 64-bit counters; else only the 32-bit ones
};

// Samples of lists of links, each followed by en0's allTime received.
struct LinkStep {
    std::vector<ListedLink> links;
    uint64_t allTime;
};

struct LinkCase {
    const char* name;
    std::vector<LinkStep> steps;
    // Before the first sample: en0's reading saved by a run that did not
    // record its link (else a new boot: no reading, no link known).
    bool readingByName = false;
    uint64_t stored = 0;
};

void PrintTo(const LinkCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class LinkRuleTest : public SamplerTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkRuleTest, EachNameCountsWhatItsLinksCarryBehindIt) {
    const LinkCase& c = GetParam();
    std::memset(&summary.lastCounters, 0, sizeof summary.lastCounters);
    for (bool& byName : links.readingByName)
        byName = false;
    links.readingByName[wifi] = c.readingByName;
    summary.lastCounters.wifiIn = c.stored;
    for (size_t step = 0; step < c.steps.size(); ++step) {
        fake.interfaces.clear();
        for (const ListedLink& link : c.steps[step].links) {
            FakeInterface entry;
            entry.name = link.name;
            entry.index = link.index;
            entry.received = static_cast<uint32_t>(link.received);
            entry.hasStats64 = link.wide;
            entry.received64 = link.received;
            fake.interfaces.push_back(entry);
        }
        sampleAt(fake.now + 10);
        SCOPED_TRACE(::testing::Message() << "after sample " << step + 1);
        expectInAllBlocks(&TrafficTotals::wifiIn, c.steps[step].allTime);
        for (const ListedLink& link : c.steps[step].links) {
            if (std::string_view(link.name) == "en0") {
                EXPECT_EQ(summary.lastCounters.wifiIn, static_cast<uint32_t>(link.received)) << "the 32-bit reading";
            }
        }
    }
}

constexpr uint64_t BURST = 1'234'810'902;  // 24.7 s at 400 Mbit/s

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Links, LinkRuleTest,
    ::testing::Values(
        LinkCase{"BurstBeyondTheLimitOnAKnownLink",
                 {{{{5, "en0", 1000}}, 1000}, {{{5, "en0", 1000 + BURST}}, 1000 + BURST},
                  {{{5, "en0", 1000 + BURST + 5 * GIB}}, 1000 + BURST + 5 * GIB}}},
        LinkCase{"NewLinkThatCarriedMoreThanTheLimit",
                 {{{{5, "en0", 2 * GIB}}, 0}, {{{5, "en0", 2 * GIB + 100}}, 100}}},
        LinkCase{"LinkMadeAgainAfterASampleWithoutIt",
                 {{{{5, "en0", 15'000}}, 15'000}, {{}, 15'000}, {{{6, "en0", 7500}}, 22'500},
                  {{{6, "en0", 37'500}}, 52'500}}},
        LinkCase{"LinkMadeAgainWithNoSampleBetween",
                 {{{{5, "en0", 15'000}}, 15'000}, {{{6, "en0", 60'000}}, 75'000}}},
        LinkCase{"VanishedLinkIsForgottenThoughItsIndexComesBack",
                 {{{{5, "en0", 1000}}, 1000}, {{}, 1000}, {{{5, "en0", 3 * GIB}}, 1000}}},
        // en0 moves from link 5 to link 6 (12 000 bytes under no watched name,
        // counted once as a link new to the name) and back; link 5 carries
        // 500 bytes meanwhile that no name counts.
        LinkCase{"AltnameMovedToAnotherLinkAndBack",
                 {{{{5, "en0", 30'000}, {6, "veth7", 12'000}}, 30'000},
                  {{{5, "veth5", 30'000}, {6, "en0", 12'000}}, 42'000},
                  {{{5, "veth5", 30'500}, {6, "en0", 57'000}}, 87'000},
                  {{{5, "en0", 33'500}, {6, "veth7", 57'000}}, 90'000}}},
        // Link 6, measured behind en0, loses the name: its traffic then is
        // not counted when it gets the name back.
        LinkCase{"KnownLinkBehindNoNameCountsNothing",
                 {{{{6, "en0", 100}}, 100}, {{{6, "veth7", 5000}}, 100}, {{{6, "en0", 5200}}, 300}}},
        LinkCase{"CountersThatFellCountFromZero",
                 {{{{5, "en0", 50'000}}, 50'000}, {{{5, "en0", 800}}, 50'800}}},
        LinkCase{"ThirtyTwoBitCountersOfAKnownLinkWrap",
                 {{{{5, "en0", 0xFFFFFF00u, false}}, 0}, {{{5, "en0", 0x100, false}}, 0x200}}},
        // The run before recorded en0's reading, not its link: the first link
        // is measured against the reading, by the limit, and known from then.
        LinkCase{"ReadingSavedWithoutItsLink",
                 {{{{5, "en0", 1500}}, 500}, {{{5, "en0", 1500 + 2 * GIB}}, 500 + 2 * GIB}}, true, 1000},
        LinkCase{"ReadingSavedWithoutItsLinkBeyondTheLimit",
                 {{{{5, "en0", 1000 + 2 * GIB}}, 0}, {{{5, "en0", 2000 + 2 * GIB}}, 1000}}, true, 1000}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

// en0 moves through more links than the table has room for, all of which
// stay: each is counted once as it takes the name, and the one behind the
// name is still followed, a burst on it counted in full.
TEST_F(SamplerTest, MoreLinksThanTheTableHoldsStillCountTheOneBehindTheName) {
    std::memset(&summary.lastCounters, 0, sizeof summary.lastCounters);
    for (bool& byName : links.readingByName)
        byName = false;
    constexpr int LINKS = KNOWN_LINK_CAPACITY + 4;
    std::vector<std::string> names;
    for (int link = 0; link < LINKS; ++link)
        names.push_back("veth" + std::to_string(link));
    const auto listWithEn0On = [&](int behind, uint64_t received) {
        fake.interfaces.clear();
        for (int link = 0; link < LINKS; ++link) {
            FakeInterface entry;
            entry.name = link == behind ? "en0" : names[link];
            entry.index = link + 1;
            entry.hasStats64 = true;
            entry.received64 = link == behind ? received : 1000;
            fake.interfaces.push_back(entry);
        }
    };
    for (int behind = 0; behind < LINKS; ++behind) {
        listWithEn0On(behind, 1000);
        sampleAt(fake.now + 10);
        EXPECT_EQ(summary.allTime.wifiIn, 1000u * (behind + 1));
    }
    listWithEn0On(LINKS - 1, 1000 + 2 * GIB);
    sampleAt(fake.now + 10);
    EXPECT_EQ(summary.allTime.wifiIn, 1000u * LINKS + 2 * GIB);
}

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
    markSummary();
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
    markSummary();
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
    markSummary();
    sampleTenMoreAt(localTime(2027, 2, 27, 12));
    sampleTenMoreAt(localTime(2027, 2, 28, 0, 0, 5));  // last day of February
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
    sampleTenMoreAt(localTime(2027, 3, 30, 12));
    EXPECT_EQ(summary.billingPeriod.wifiIn, 20u);
    sampleTenMoreAt(localTime(2027, 3, 31, 12));
    EXPECT_EQ(summary.billingPeriod.wifiIn, 10u);
}

// A week start day far out of range (a cache written by hand) can put the
// week's start after today: a start the clock has not reached begins
// nothing, so the week is not begun again at every sample.
TEST_F(RolloverTest, AWeekStartAfterTheSampleBeginsNoWeek) {
    summary.weekStartDay = 20;  // Saturday 26 December, seen from the 16th and 17th
    markSummary();
    sampleTenMoreAt(localTime(2026, 12, 16, 11));
    sampleTenMoreAt(localTime(2026, 12, 16, 12));
    sampleTenMoreAt(localTime(2026, 12, 17, 12));
    EXPECT_EQ(summary.thisWeek.wifiIn, 30u);
    EXPECT_EQ(summary.today.wifiIn, 10u);
}

// Bill days of any 32-bit value, as a settings file written by hand holds
// them: each begins a billing period only where its start is a time the
// clock can reach, and stays as given. Samples of 10 wifi bytes each from
// Wednesday 16 December 2026 to 28 February 2027, with the alert raised
// before them, so that a billing period begun shows as a flag cleared.
struct ExtremeBillDayCase {
    int32_t billDay;
    uint64_t billingPeriod;  // at the end
    bool alertArmedAgain;
};

class ExtremeBillDayTest : public RolloverTest, public ::testing::WithParamInterface<ExtremeBillDayCase> {};

TEST_P(ExtremeBillDayTest, OnlyAStartTheClockCanReachBeginsABillingPeriod) {
    const ExtremeBillDayCase& c = GetParam();
    summary.billDay = c.billDay;
    markSummary();
    bool armedAgain = false;
    for (int32_t time : {localTime(2026, 12, 16, 11), localTime(2026, 12, 16, 12), localTime(2026, 12, 17, 12),
                         localTime(2027, 1, 16, 12), localTime(2027, 2, 1, 0, 0, 5), localTime(2027, 2, 28, 12)}) {
        summary.wifiAlerted = 1;
        sampleTenMoreAt(time);
        armedAgain = armedAgain || summary.wifiAlerted == 0;
    }
    EXPECT_EQ(summary.billingPeriod.wifiIn, c.billingPeriod);
    EXPECT_EQ(armedAgain, c.alertArmedAgain);
    EXPECT_EQ(summary.billDay, c.billDay);
    EXPECT_EQ(summary.allTime.wifiIn, 60u);
}

// A bill day below 1 counts back from a month's first day as the calendar
// carries it over (0 is the day before it); one above the month's length is
// the month's last day. Far enough below 1, the start lies before 1901 in every
// month: no billing period ever begins.
INSTANTIATE_TEST_SUITE_P(
    Rollover, ExtremeBillDayTest,
    ::testing::Values(ExtremeBillDayCase{1, 20, true},                                    // 1 Jan, 1 Feb
                      ExtremeBillDayCase{0, 20, true},                                    // 31 Dec, 31 Jan
                      ExtremeBillDayCase{-1, 20, true},                                   // 29 Nov, 30 Dec
                      ExtremeBillDayCase{32, 10, true},                                   // 31 Dec, 31 Jan, 28 Feb
                      ExtremeBillDayCase{std::numeric_limits<int32_t>::max(), 10, true},  // the same
                      ExtremeBillDayCase{-50'000, 60, false},                             // before 1901
                      ExtremeBillDayCase{-1'329'520'674, 60, false},                      // hand-written
                      ExtremeBillDayCase{std::numeric_limits<int32_t>::min(), 60, false}),
    [](const ::testing::TestParamInfo<ExtremeBillDayCase>& tested) {
        const int32_t day = tested.param.billDay;
        return (day < 0 ? "Minus" : "Day") + std::to_string(day < 0 ? -int64_t{day} : int64_t{day});
    });

// Steps of the wall clock: what the period blocks hold afterwards. Every
// sample brings 10 new wifi bytes; the wifi alert is raised before the
// first, so a billing period that begins shows as a cleared flag.
struct ClockEvent {
    enum Kind { passTo, step, raiseAlert } kind;
    int64_t seconds = 0;  // step: back when negative
    int when[5] = {};     // passTo: month, day, hour, minute, second of 2026, local
};

struct ClockCase {
    const char* name;
    int32_t billDay;
    std::vector<ClockEvent> events;
    uint64_t today;
    uint64_t thisWeek;
    uint64_t billingPeriod;
    bool alertArmedAgain;
};

class ClockStepTest : public RolloverTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockStepTest, PeriodsFollowTheClockSensibly) {
    const ClockCase& c = GetParam();
    summary.billDay = c.billDay;
    summary.wifiAlerted = 1;
    markSummary();
    uint64_t samples = 0;
    for (const ClockEvent& event : c.events) {
        switch (event.kind) {
        case ClockEvent::passTo: {
            const int* when = event.when;
            sampleTenMoreAt(localTime(2026, when[0], when[1], when[2], when[3], when[4]));
            ++samples;
            break;
        }
        case ClockEvent::step:
            fake.stepClock(static_cast<int32_t>(event.seconds));
            sampleTenMoreAt(fake.now);
            ++samples;
            break;
        case ClockEvent::raiseAlert:
            summary.wifiAlerted = 1;
            break;
        }
    }
    EXPECT_EQ(summary.today.wifiIn, c.today);
    EXPECT_EQ(summary.thisWeek.wifiIn, c.thisWeek);
    EXPECT_EQ(summary.billingPeriod.wifiIn, c.billingPeriod);
    EXPECT_EQ(summary.wifiAlerted == 0, c.alertArmedAgain);
    EXPECT_EQ(summary.allTime.wifiIn, 10 * samples) << "every sample counted once";
}

constexpr int64_t DAY = 86'400;
constexpr int64_t YEAR = 365 * DAY;

// Local times are made when the case runs, in the fixture's time zone.
ClockEvent at(int month, int day, int hour, int minute = 0, int second = 0) {
    return {ClockEvent::passTo, 0, {month, day, hour, minute, second}};
}
ClockEvent stepBy(int64_t seconds) {
    return {ClockEvent::step, seconds, {}};
}
const ClockEvent ALERT_RAISED{ClockEvent::raiseAlert, 0, {}};

// The clock starts on Wednesday 16 December 2026 at 10:00, Berlin time.
INSTANTIATE_TEST_SUITE_P(
    Steps, ClockStepTest,
    ::testing::Values(
        // Set back and put right before a period start passes on either
        // clock: nothing begins, and the traffic meanwhile stays.
        ClockCase{"BackAYearAndRight", 1, {at(12, 16, 10, 1), stepBy(-YEAR), stepBy(YEAR)}, 30, 30, 30, false},
        ClockCase{"BackADayAndRight", 1, {at(12, 16, 10, 1), stepBy(-DAY), stepBy(DAY)}, 30, 30, 30, false},
        ClockCase{"BackAMinuteAndRight", 1, {at(12, 16, 10, 1), stepBy(-60), stepBy(60)}, 30, 30, 30, false},
        // A minute back across midnight and right again: today holds what
        // came since midnight on the current clock, give or take the step.
        ClockCase{"BackAMinuteAcrossMidnight",
                  1,
                  {at(12, 16, 23, 59, 40), at(12, 17, 0, 0, 20), stepBy(-60), at(12, 16, 23, 59, 50), stepBy(60)},
                  40,
                  50,
                  50,
                  false},
        // Forward across midnight by seconds: the new day begins.
        ClockCase{"ForwardSecondsAcrossMidnight",
                  1,
                  {at(12, 16, 23, 59, 50), stepBy(20), at(12, 17, 0, 1)},
                  20,
                  30,
                  30,
                  false},
        // Seconds back across the start of a billing period after it began:
        // it begins once, and its alert is armed again once.
        ClockCase{"BackSecondsAcrossTheBillingStart",
                  17,
                  {at(12, 17, 0, 0, 10), ALERT_RAISED, stepBy(-20), at(12, 17, 0, 0, 5)},
                  30,
                  30,
                  30,
                  false},
        // Ahead by nine days, then set back for good: the days and the week
        // roll over on their right days from then on.
        ClockCase{"AheadThenBackForGood",
                  1,
                  {at(12, 16, 10, 1), stepBy(9 * DAY), stepBy(-9 * DAY), at(12, 17, 0, 0, 5), at(12, 21, 0, 0, 5)},
                  10,
                  10,
                  50,
                  false},
        // Ahead across a billing start, then back: that period began on the
        // wrong clock, and begins again on the right day (Sunday the 20th,
        // in the week that began on the 14th).
        ClockCase{"AheadAcrossTheBillingStartThenBack",
                  20,
                  {at(12, 16, 10, 1), stepBy(5 * DAY), ALERT_RAISED, stepBy(-5 * DAY), at(12, 20, 0, 0, 5)},
                  10,
                  30,
                  10,
                  true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A device without a real-time clock boots with its clock behind the last
// saved sample; once the clock is corrected past a day start that lies
// before the boot, that day holds this boot's traffic and no more.
TEST_F(RolloverTest, ALaggingBootCorrectedForwardStartsTheDayWithThisBootsTraffic) {
    // Saved in the boot before, on the evening of Tuesday the 15th.
    summary.sampleTime = localTime(2026, 12, 15, 20);
    summary.today.wifiIn = 500;
    summary.thisWeek.wifiIn = 500;
    markSummary();
    // The new boot: its clock shows 07:00 on the 15th at the boot, though it
    // is 08:00 on the 16th.
    fake.reboot(localTime(2026, 12, 15, 7));
    fake.now = fake.boot;
    std::memset(&summary.sinceBoot, 0, sizeof summary.sinceBoot);
    std::memset(&summary.lastCounters, 0, sizeof summary.lastCounters);
    markPeriodsBegunOnTimeAt(marks, summary, summary.sampleTime, 0);

    sampleTenMoreAt(localTime(2026, 12, 15, 7, 5));
    EXPECT_EQ(summary.today.wifiIn, 510u) << "still the 15th on this clock";
    fake.stepClock(localTime(2026, 12, 16, 8, 5) - fake.now);
    sampleTenMoreAt(fake.now + 5);
    EXPECT_EQ(summary.today.wifiIn, 20u);
    EXPECT_EQ(summary.thisWeek.wifiIn, 520u) << "the week began on Monday the 14th, before the old sample";
}

// Pending growth waits in the part of the day whose today block counted
// it, with the time of that day's latest sample; growth beyond the limit is
// in neither.
TEST_F(RolloverTest, PendingGrowthWaitsInThePartOfItsDay) {
    sampleTenMoreAt(localTime(2026, 12, 16, 23));
    sampleTenMoreAt(localTime(2026, 12, 16, 23, 59, 50));
    received += 3 * (GIB / 2);  // discarded
    fake.setCounters("en0", received, 0);
    sampleAt(localTime(2026, 12, 16, 23, 59, 59));
    sampleTenMoreAt(localTime(2026, 12, 17, 0, 0, 5));
    sampleAt(localTime(2026, 12, 17, 0, 1));  // no growth

    EXPECT_EQ(summary.pending.wifiIn, 30u);
    const WaitingDays& days = waiting.byCategory[wifi];
    ASSERT_EQ(days.count, 2);
    EXPECT_EQ(days.days[0].dayStart, localTime(2026, 12, 16, 0));
    EXPECT_EQ(days.days[0].lastSample, localTime(2026, 12, 16, 23, 59, 59));
    EXPECT_EQ(days.days[0].received, 20u);
    EXPECT_EQ(days.days[1].dayStart, localTime(2026, 12, 17, 0));
    EXPECT_EQ(days.days[1].lastSample, localTime(2026, 12, 17, 0, 1));
    EXPECT_EQ(days.days[1].received, 10u);
    EXPECT_EQ(waiting.byCategory[gprs].count, 0);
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
