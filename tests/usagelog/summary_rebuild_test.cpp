#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "accounting/period_starts.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "support/test_root.h"
#include "support/usage_log_access.h"
#include "support/usage_log_builder.h"
#include "usagelog/rebuild_path.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;
using testing_support::UsageLogBuilder;

// Test names and failures name a rebuild path by its name.
void PrintTo(RebuildPath path, std::ostream* out) {
    *out << rebuildPathName(path);
}

namespace {

constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

class SummaryRebuildTest : public ::testing::Test {
protected:
    SummaryRebuildTest() {
        fake.boot = localTime(2026, 12, 16, 6);  // a Wednesday
        fake.now = localTime(2026, 12, 16, 18);
    }

    // Writes a log whose header counts `entryCount` slots and opens it as
    // start-up does (a count that disagrees with the file is repaired then,
    // so the header is set afterwards).
    void openLog(uint32_t entryCount, const std::vector<UsageLogEntry>& slots, int32_t epoch = 4242,
                 size_t strayBytes = 0) {
        root.writeFile(root.dataFile(USAGE_LOG_NAME),
                       UsageLogBuilder().entryCount(entryCount).epoch(epoch).slots(slots).tornTail(strayBytes).bytes());
        ASSERT_EQ(log.openUsageLog(), 0);
        UsageLogTestAccess::header(log).entryCount = entryCount;
    }

    // A new record as start-up makes it, rebuilt from the log.
    int rebuild() {
        initSummary(&summary, 1);
        return log.rebuildSummary(&summary);
    }

    UsageSummary newRecord() {
        UsageSummary record;
        initSummary(&record, 1);
        return record;
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
    UsageLog log;
    UsageSummary summary{};
};

TrafficTotals wifiTotals(uint64_t in, uint64_t out) {
    TrafficTotals totals{};
    totals.wifiIn = in;
    totals.wifiOut = out;
    return totals;
}

bool sameTotals(const TrafficTotals& a, const TrafficTotals& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(SummaryRebuildTest, LogWithoutEntriesFailsAndLeavesTheRecordUntouched) {
    openLog(0, {});
    std::memset(&summary, 0xAB, sizeof summary);
    const UsageSummary before = summary;
    EXPECT_EQ(log.rebuildSummary(&summary), -1);
    EXPECT_EQ(std::memcmp(&summary, &before, sizeof summary), 0);
}

TEST_F(SummaryRebuildTest, WithoutAnOpenLogFails) {
    initSummary(&summary, 1);
    EXPECT_EQ(log.rebuildSummary(&summary), -1);
    EXPECT_EQ(log.rebuildSummary(nullptr), -1);
}

TEST_F(SummaryRebuildTest, CompactEntryCountsInEveryBlockAndBecomesTheSamplersStart) {
    const int32_t t = localTime(2026, 12, 16, 9);
    openLog(1, {{t, 0x30, 0, 100, 200}});
    ASSERT_EQ(rebuild(), 0);

    UsageSummary expected = newRecord();
    expected.sampleTime = t;
    expected.sampleDay = 16;
    expected.lastLogTime[wifi] = t;
    expected.logEpoch = 4242;
    const TrafficTotals counted = wifiTotals(100, 200);
    expected.lastCounters = expected.sinceBoot = expected.allTime = counted;
    expected.today = expected.thisWeek = expected.billingPeriod = counted;
    EXPECT_EQ(std::memcmp(&summary, &expected, sizeof summary), 0);
}

TEST_F(SummaryRebuildTest, PairCountsWholeCountsAndLeavesOnlyTheLowWordsAsReading) {
    const int32_t t = localTime(2026, 12, 16, 9);
    openLog(2, {{t, 0x11, 0, 0, 1}, {t, 0x21, 0, 7, 0}});
    ASSERT_EQ(rebuild(), 0);
    for (const TrafficTotals* block :
         {&summary.allTime, &summary.sinceBoot, &summary.billingPeriod, &summary.today, &summary.thisWeek}) {
        EXPECT_EQ(block->gprsIn, TWO_TO_32);
        EXPECT_EQ(block->gprsOut, 7u);
    }
    EXPECT_EQ(summary.lastCounters.gprsIn, 0u);
    EXPECT_EQ(summary.lastCounters.gprsOut, 7u);
    EXPECT_EQ(summary.lastLogTime[gprs], t);
}

// An entry from before the boot (a reset request's seed) counts in the
// periods its time falls in, never since boot, and moves no sample time.
TEST_F(SummaryRebuildTest, EntryOlderThanTheBootStaysOutOfSinceBoot) {
    const int32_t seed = localTime(2026, 12, 16, 1);
    openLog(1, {{seed, 0x31, 0, 5000, 0}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.gprsIn, 5000u);
    EXPECT_EQ(summary.today.gprsIn, 5000u);
    EXPECT_EQ(summary.sinceBoot.gprsIn, 0u);
    EXPECT_EQ(summary.lastCounters.gprsIn, 0u);
    EXPECT_EQ(summary.sampleTime, fake.boot);
    EXPECT_EQ(summary.lastLogTime[gprs], seed);
}

// An entry written after the clock was set back is older than one before it:
// it stays out of since boot, but counts in the periods by its own time.
TEST_F(SummaryRebuildTest, EntryWrittenAfterTheClockWentBackStaysOutOfSinceBoot) {
    const int32_t later = localTime(2026, 12, 16, 12);
    const int32_t earlier = localTime(2026, 12, 16, 10);
    openLog(2, {{later, 0x30, 0, 1, 10}, {earlier, 0x30, 0, 2, 20}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_TRUE(sameTotals(summary.sinceBoot, wifiTotals(1, 10)));
    EXPECT_TRUE(sameTotals(summary.today, wifiTotals(3, 30)));
    EXPECT_EQ(summary.sampleTime, later);
    EXPECT_EQ(summary.lastLogTime[wifi], later);
}

TEST_F(SummaryRebuildTest, UnknownCategoryOnlyRaisesTheSampleTime) {
    const int32_t t = localTime(2026, 12, 16, 9);
    const int32_t newest = localTime(2026, 12, 17, 3);
    openLog(2, {{t, 0x32, 0, 8, 9}, {newest, 0x35, 0, 1000, 1000}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.hotspotIn, 8u);
    EXPECT_EQ(summary.allTime.wifiIn + summary.allTime.gprsIn, 0u);
    EXPECT_EQ(summary.sampleTime, newest);
    EXPECT_EQ(summary.sampleDay, 17);
    EXPECT_EQ(summary.lastLogTime[hotspot], t);
}

// A pair begun in the last counted slot takes its OUT half from behind it.
TEST_F(SummaryRebuildTest, PairInTheLastCountedSlotReadsItsOutHalfBehindIt) {
    const int32_t t = localTime(2026, 12, 16, 9);
    openLog(2, {{t, 0x30, 0, 1, 1}, {t, 0x12, 0, 3, 0}, {t, 0x22, 0, 4, 0}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.hotspotIn, 3u);
    EXPECT_EQ(summary.allTime.hotspotOut, 4u);
}

struct DamagedPairCase {
    const char* name;
    bool sameTime;  // the second slot has the IN half's time
    uint16_t flags;
};

void PrintTo(const DamagedPairCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DamagedPairTest : public SummaryRebuildTest, public ::testing::WithParamInterface<DamagedPairCase> {};

// A second slot that is not the pair's OUT half adds nothing: the in count
// still counts, the out count is 0, and both slots are consumed.
TEST_P(DamagedPairTest, CountsTheInHalfAlone) {
    const int32_t t = localTime(2026, 12, 16, 9);
    const DamagedPairCase& c = GetParam();
    const UsageLogEntry second{c.sameTime ? t : t + 1, c.flags, 0, 700, 0};
    openLog(3, {{t, 0x10, 0, 5, 1}, second, {t, 0x30, 0, 1, 1}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.wifiIn, TWO_TO_32 + 5 + 1);
    EXPECT_EQ(summary.allTime.wifiOut, 1u);
}

INSTANTIATE_TEST_SUITE_P(Slots, DamagedPairTest,
                         ::testing::Values(DamagedPairCase{"OtherTime", false, 0x20},
                                           DamagedPairCase{"CompactEntry", true, 0x30},
                                           DamagedPairCase{"AnotherInHalf", true, 0x11}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SummaryRebuildTest, SlotWithNeitherBitBeginsAPair) {
    const int32_t t = localTime(2026, 12, 16, 9);
    openLog(2, {{t, 0x01, 0, 9, 0}, {t, 0x20, 0, 11, 0}});
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.gprsIn, 9u);
    EXPECT_EQ(summary.allTime.gprsOut, 11u);
}

struct UnreadableCase {
    const char* name;
    uint32_t entryCount;
    std::vector<UsageLogEntry> slots;
    size_t strayBytes;
};

void PrintTo(const UnreadableCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class UnreadableLogTest : public SummaryRebuildTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableLogTest, Fails) {
    const UnreadableCase& c = GetParam();
    openLog(c.entryCount, c.slots, 4242, c.strayBytes);
    EXPECT_EQ(rebuild(), -1);
}

constexpr int32_t AFTER_BOOT = 1'781'600'000;

INSTANTIATE_TEST_SUITE_P(
    Logs, UnreadableLogTest,
    ::testing::Values(
        UnreadableCase{"BeginsWithAnOutHalf", 1, {{AFTER_BOOT, 0x20, 0, 1, 0}}, 0},
        UnreadableCase{"OutHalfAfterACompactEntry", 2, {{AFTER_BOOT, 0x30, 0, 1, 0}, {AFTER_BOOT, 0x21, 0, 1, 0}}, 0},
        UnreadableCase{"CountsMoreSlotsThanTheFileHolds", 3, {{AFTER_BOOT, 0x30, 0, 1, 1}}, 0},
        UnreadableCase{"LastSlotIsCutShort", 2, {{AFTER_BOOT, 0x30, 0, 1, 1}}, 9},
        UnreadableCase{"PairWithoutItsOutHalf", 1, {{AFTER_BOOT, 0x10, 0, 1, 0}}, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A log of more than one read block, with a pair across the blocks'
// boundary, counts exactly as a small one.
TEST_F(SummaryRebuildTest, LogLargerThanOneReadBlockCountsEverySlot) {
    const int32_t t = localTime(2026, 12, 16, 9);
    constexpr uint32_t SLOTS_PER_BLOCK = (1u << 20) / 16;
    std::vector<UsageLogEntry> slots;
    for (uint32_t i = 0; i + 1 < SLOTS_PER_BLOCK; ++i)
        slots.push_back({t, 0x30, 0, 1, 2});
    slots.push_back({t, 0x11, 0, 3, 1});  // the last slot of the first block
    slots.push_back({t, 0x21, 0, 4, 0});
    for (uint32_t i = 0; i < 1000; ++i)
        slots.push_back({t, 0x32, 0, 5, 6});
    openLog(static_cast<uint32_t>(slots.size()), slots);
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(summary.allTime.wifiIn, SLOTS_PER_BLOCK - 1);
    EXPECT_EQ(summary.allTime.wifiOut, 2 * (SLOTS_PER_BLOCK - 1));
    EXPECT_EQ(summary.allTime.gprsIn, TWO_TO_32 + 3);
    EXPECT_EQ(summary.allTime.gprsOut, 4u);
    EXPECT_EQ(summary.allTime.hotspotIn, 5000u);
    EXPECT_EQ(summary.allTime.hotspotOut, 6000u);
}

struct Date {
    int year, month, day;
};

struct ReferenceCase {
    const char* name;
    Date today;
    int32_t billDay;
    Date weekStart;
    Date billStart;
};

void PrintTo(const ReferenceCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ReferenceTimesTest : public SummaryRebuildTest, public ::testing::WithParamInterface<ReferenceCase> {};

// Entries one second before and exactly at each period's start tell where
// the rebuild began the day, the week and the billing period. Each entry
// carries its own bit as its in count, so a block's sum names the entries
// counted in it.
TEST_P(ReferenceTimesTest, PeriodsBeginAtTheExpectedLocalMidnights) {
    const ReferenceCase& c = GetParam();
    fake.now = localTime(c.today.year, c.today.month, c.today.day, 15, 42, 7);
    fake.boot = localTime(2020, 1, 1, 0);
    const int32_t starts[3] = {localTime(c.today.year, c.today.month, c.today.day, 0),
                               localTime(c.weekStart.year, c.weekStart.month, c.weekStart.day, 0),
                               localTime(c.billStart.year, c.billStart.month, c.billStart.day, 0)};
    std::vector<UsageLogEntry> slots;
    for (const int32_t start : starts) {
        slots.push_back({start - 1, 0x30, 0, 1u << slots.size(), 0});
        slots.push_back({start, 0x30, 0, 1u << slots.size(), 0});
    }
    openLog(static_cast<uint32_t>(slots.size()), slots);
    initSummary(&summary, c.billDay);
    ASSERT_EQ(log.rebuildSummary(&summary), 0);

    const auto countedFrom = [&slots](int32_t start) {
        uint64_t bits = 0;
        for (const UsageLogEntry& slot : slots)
            bits += slot.time >= start ? slot.word0 : 0;
        return bits;
    };
    EXPECT_EQ(summary.today.wifiIn, countedFrom(starts[0]));
    EXPECT_EQ(summary.thisWeek.wifiIn, countedFrom(starts[1]));
    EXPECT_EQ(summary.billingPeriod.wifiIn, countedFrom(starts[2]));
    EXPECT_EQ(summary.allTime.wifiIn, 63u);
}

// Berlin keeps daylight saving time; weeks begin on Monday.
INSTANTIATE_TEST_SUITE_P(
    Calendar, ReferenceTimesTest,
    ::testing::Values(
        ReferenceCase{"Wednesday", {2026, 12, 16}, 1, {2026, 12, 14}, {2026, 12, 1}},
        ReferenceCase{"Sunday", {2026, 12, 20}, 1, {2026, 12, 14}, {2026, 12, 1}},
        ReferenceCase{"Monday", {2026, 12, 14}, 1, {2026, 12, 14}, {2026, 12, 1}},
        ReferenceCase{"TenthWithBillDay15", {2026, 12, 10}, 15, {2026, 12, 7}, {2026, 11, 15}},
        ReferenceCase{"FifteenthWithBillDay15", {2026, 12, 15}, 15, {2026, 12, 14}, {2026, 12, 15}},
        ReferenceCase{"TuesdaySecondOfMarch", {2027, 3, 2}, 1, {2027, 3, 1}, {2027, 3, 1}},
        ReferenceCase{"SundayThirdOfMarchInALeapYear", {2024, 3, 3}, 1, {2024, 2, 26}, {2024, 3, 1}},
        ReferenceCase{"FridayThirdOfJanuary", {2025, 1, 3}, 10, {2024, 12, 30}, {2024, 12, 10}},
        ReferenceCase{"BillDay31OnFirstOfMarch", {2026, 3, 1}, 31, {2026, 2, 23}, {2026, 2, 28}},
        ReferenceCase{"BillDay31OnFirstOfMarchInALeapYear", {2024, 3, 1}, 31, {2024, 2, 26}, {2024, 2, 29}},
        // The week and the billing period began in summer time, today is in winter time.
        ReferenceCase{"AcrossTheEndOfSummerTime", {2026, 10, 28}, 20, {2026, 10, 26}, {2026, 10, 20}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace

namespace {

// The pass as written out slot by slot, the plain way, for comparing the
// rebuild with on logs of every shape.
// The records since the boot are those from slot bootFirstSlot on, or, where
// that is not known, those not older than the boot and the records before.
int referenceRebuild(UsageSummary& summary, const std::vector<UsageLogEntry>& slots, uint32_t entryCount, int32_t epoch,
                     const PeriodStarts& starts, uint32_t bootFirstSlot = BOOT_SLOT_UNKNOWN) {
    if (entryCount == 0)
        return -1;
    summary.logEpoch = epoch;
    uint32_t consumed = 0;
    const auto countIn = [&summary, &starts, &consumed, bootFirstSlot](uint32_t time, uint32_t category, uint64_t in,
                                                                       uint64_t out) {
        if (category < 3) {
            const auto addTo = [category, in, out](TrafficTotals& block) {
                receivedOf(block, static_cast<int>(category)) += in;
                sentOf(block, static_cast<int>(category)) += out;
            };
            addTo(summary.allTime);
            if (bootFirstSlot != BOOT_SLOT_UNKNOWN ? consumed >= bootFirstSlot
                                                   : time >= static_cast<uint32_t>(summary.sampleTime))
                addTo(summary.sinceBoot);
            if (time >= static_cast<uint32_t>(starts.billStart))
                addTo(summary.billingPeriod);
            if (time >= static_cast<uint32_t>(starts.todayStart))
                addTo(summary.today);
            if (time >= static_cast<uint32_t>(starts.weekStart))
                addTo(summary.thisWeek);
            if (time > static_cast<uint32_t>(summary.lastLogTime[category]))
                summary.lastLogTime[category] = static_cast<int32_t>(time);
        }
        if (time > static_cast<uint32_t>(summary.sampleTime))
            summary.sampleTime = static_cast<int32_t>(time);
    };
    size_t next = 0;
    while (consumed < entryCount) {
        if (next >= slots.size())
            return -1;
        const UsageLogEntry first = slots[next++];
        const bool in = (first.flags & 0x10) != 0;
        const bool out = (first.flags & 0x20) != 0;
        if (in && out) {
            countIn(static_cast<uint32_t>(first.time), first.flags & 0xfu, first.word0, first.word1);
            consumed += 1;
        } else if (out) {
            return -1;
        } else {
            if (next >= slots.size())
                return -1;
            const UsageLogEntry second = slots[next++];
            const bool matches = second.time == first.time && (second.flags & 0x10) == 0;
            const uint64_t outCount = matches ? (uint64_t{second.word1} << 32) | second.word0 : 0;
            countIn(static_cast<uint32_t>(first.time), first.flags & 0xfu, (uint64_t{first.word1} << 32) | first.word0,
                    outCount);
            consumed += 2;
        }
    }
    for (const auto counter : COUNTERS)
        summary.lastCounters.*counter = static_cast<uint32_t>(summary.sinceBoot.*counter);
    std::tm fields{};
    const time_t sampleTime = summary.sampleTime;
    localtime_r(&sampleTime, &fields);
    summary.sampleDay = fields.tm_mday;
    return 0;
}

// Random logs of every shape the appender and damage can leave: long runs of
// ordinary entries across the boot and every period start, pairs, damaged
// pairs, entries of unknown categories or with stray flag bits, times that
// go back, an OUT half where a record should begin, and a count that ends
// early or late. Every path that this processor runs must agree with the
// plain pass on every one.
class RebuildPathTest : public SummaryRebuildTest, public ::testing::WithParamInterface<RebuildPath> {
protected:
    void SetUp() override {
        if (!rebuildPathSupported(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << rebuildPathName(GetParam()) << " path";
    }
    RebuildPath path() const { return GetParam(); }

    // Opens the log of `slots` (its header counting `entryCount`), with this
    // boot's records from `bootFirstSlot`, and expects this path's rebuild
    // to end as the plain pass does and, where that succeeds, to give the
    // same summary; `*result` is the plain pass's result.
    void expectThePlainPass(const std::vector<UsageLogEntry>& slots, uint32_t entryCount, const PeriodStarts& starts,
                            uint32_t bootFirstSlot, int* result) {
        log.closeUsageLog();
        openLog(entryCount, slots);
        log.setBootFirstSlot(bootFirstSlot);
        UsageSummary expected;
        initSummary(&expected, 5);
        initSummary(&summary, 5);
        *result = referenceRebuild(expected, slots, entryCount, 4242, starts, bootFirstSlot);
        ASSERT_EQ(rebuildSummaryOnPath(log, &summary, platform::currentTime(), path()), *result);
        if (*result == 0) {
            ASSERT_EQ(std::memcmp(&summary, &expected, sizeof summary), 0) << "the summaries differ";
        }
    }
};

TEST_P(RebuildPathTest, AgreesWithThePlainPassOnLogsOfEveryShape) {
    std::mt19937 engine(4711);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same logs at every run
    const auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    fake.now = localTime(2026, 12, 16, 18);
    const PeriodStarts starts = periodStarts(fake.now, 1, 5);
    const int32_t edges[] = {fake.boot, starts.todayStart, starts.weekStart, starts.billStart};
    int rebuilt = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("log " + std::to_string(round));
        std::vector<UsageLogEntry> slots;
        const size_t wanted = std::uniform_int_distribution<size_t>(0, 3000)(engine);
        int32_t time = edges[random() % 4] - static_cast<int32_t>(random() % 4000);
        while (slots.size() < wanted) {
            const uint32_t dice = random() % 1000;
            if (dice < 3)
                time -= static_cast<int32_t>(random() % 500);  // the clock went back
            else
                time += static_cast<int32_t>(random() % 3);
            const auto category = static_cast<uint16_t>(random() % 3);
            const uint32_t in = random() % 100'000;
            const uint32_t out = random() % 100'000;
            if (dice < 985) {
                slots.push_back({time, static_cast<uint16_t>(0x30 + category), 0, in, out});
            } else if (dice < 990) {
                slots.push_back({time, static_cast<uint16_t>(0x10 + category), 0, in, 1 + (random() % 3)});
                slots.push_back({time, static_cast<uint16_t>(0x20 + category), 0, out, 0});
            } else if (dice < 992) {
                slots.push_back({time, static_cast<uint16_t>(0x10 + category), 0, in, 1});
                slots.push_back({time + 1, 0x20, 0, out, 0});  // a damaged pair
            } else if (dice < 995) {
                slots.push_back({time, static_cast<uint16_t>(0x33 + random() % 13), 0, in, out});
            } else if (dice < 998) {
                const uint16_t stray[] = {0x70, 0x130, 0xb1, 0x8032};
                slots.push_back({time, static_cast<uint16_t>(stray[random() % 4] | category), 0, in, out});
            } else if (dice < 999) {
                slots.push_back({time, static_cast<uint16_t>(0x00 + category), 0, in, 0});  // neither bit
            } else if (round % 10 == 0) {
                slots.push_back({time, static_cast<uint16_t>(0x20 + category), 0, in, out});  // OUT half first
            }
        }
        auto entryCount = static_cast<uint32_t>(slots.size());
        const uint32_t countDice = random() % 10;
        if (countDice == 0 && entryCount > 0)
            --entryCount;  // a pair may end behind the count
        else if (countDice == 1)
            ++entryCount;  // more counted than written

        // Every other log knows where this boot's records begin.
        const uint32_t bootFirstSlot = round % 2 == 0 ? BOOT_SLOT_UNKNOWN : random() % (entryCount + 1);
        int result = 0;
        ASSERT_NO_FATAL_FAILURE(expectThePlainPass(slots, entryCount, starts, bootFirstSlot, &result));
        rebuilt += result == 0;
    }
    EXPECT_GT(rebuilt, 200) << "too few logs could be rebuilt to compare the summaries";
}

// Logs as the sampler writes them: at each tick, in the order of the
// categories, one entry for each category that had traffic. Which ones have
// traffic changes now and then, for a single tick or for a while, so that
// the categories repeat every one, two or three slots in stretches, with
// counts over the whole 32-bit range and an occasional pair. Every path
// must count such logs as the plain pass does.
TEST_P(RebuildPathTest, AgreesWithThePlainPassOnLogsInTheSamplersRhythm) {
    std::mt19937 engine(1337);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same logs at every run
    const auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    fake.now = localTime(2026, 12, 16, 18);
    const PeriodStarts starts = periodStarts(fake.now, 1, 5);
    const int32_t edges[] = {fake.boot, starts.todayStart, starts.weekStart, starts.billStart};
    // The categories with traffic, as bits: wifi alone, two of them, all three.
    const uint32_t sets[] = {0b001, 0b010, 0b100, 0b011, 0b101, 0b110, 0b111};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("log " + std::to_string(round));
        std::vector<UsageLogEntry> slots;
        const size_t wanted = std::uniform_int_distribution<size_t>(0, 4000)(engine);
        int32_t time = edges[random() % 4] - static_cast<int32_t>(random() % 40'000);
        uint32_t set = sets[random() % 7];
        while (slots.size() < wanted) {
            time += 30;
            const uint32_t dice = random() % 100;
            if (dice < 3)
                set = sets[random() % 7];                                    // for a while
            const uint32_t thisTick = dice == 3 ? sets[random() % 7] : set;  // for one tick
            for (uint16_t category = 0; category < 3; ++category) {
                if ((thisTick & (1U << category)) == 0)
                    continue;
                if (random() % 2000 == 0) {
                    slots.push_back({time, static_cast<uint16_t>(0x10 + category), 0, random(), 1});
                    slots.push_back({time, static_cast<uint16_t>(0x20 + category), 0, random(), 0});
                } else {
                    slots.push_back({time, static_cast<uint16_t>(0x30 + category), 0, random(), random()});
                }
            }
        }
        const auto entryCount = static_cast<uint32_t>(slots.size());
        const uint32_t bootFirstSlot = round % 2 == 0 ? BOOT_SLOT_UNKNOWN : random() % (entryCount + 1);
        int result = 0;
        ASSERT_NO_FATAL_FAILURE(expectThePlainPass(slots, entryCount, starts, bootFirstSlot, &result));
    }
}

// A run that must end at one slot, for each place of that slot in a group
// of any path and each slot before it: a time one second before the slot
// before it (but not before the one ahead of that), the boot, a period
// start, a pair, and an unknown category. Each log is counted as the plain
// pass counts it.
TEST_P(RebuildPathTest, EndsTheRunAtTheFirstSlotThatDoesNotBelongWhereverItFalls) {
    fake.now = localTime(2026, 12, 16, 18);
    const PeriodStarts starts = periodStarts(fake.now, 1, 5);
    struct Break {
        const char* what;
        int32_t edge;  // the time of the breaking slot; 0: an hour after the boot
        int32_t back;  // how far that slot's time lies before the slot before it
        uint16_t flags;
    };
    const Break breaks[] = {
        {"a step back", 0, 1, 0x31},
        {"the boot", fake.boot, 0, 0x31},
        {"today's start", starts.todayStart, 0, 0x32},
        {"the week's start", starts.weekStart, 0, 0x30},
        {"the billing period's start", starts.billStart, 0, 0x31},
        {"a pair's IN half", 0, 0, 0x11},
        {"an unknown category", 0, 0, 0x33},
        {"a stray flag bit", 0, 0, 0x130},
    };
    constexpr int SLOTS = 40;
    for (const Break& at : breaks) {
        for (int place = 1; place < SLOTS; ++place) {
            SCOPED_TRACE(std::string(at.what) + " at slot " + std::to_string(place));
            const int32_t breakTime = at.edge != 0 ? at.edge : fake.boot + 3600;
            std::vector<UsageLogEntry> slots;
            for (int slot = 0; slot < SLOTS; ++slot) {
                // Times a second apart, up to the breaking slot, then on.
                int32_t time = breakTime + (slot - place);
                if (slot >= place)
                    time -= at.back + (at.back != 0 ? 1 : 0);
                const bool breaking = slot == place;
                const auto flags = breaking ? at.flags : static_cast<uint16_t>(0x30 + slot % 3);
                slots.push_back({time, flags, 0, 1000U + static_cast<uint32_t>(slot),
                                 7U * static_cast<uint32_t>(slot)});
            }
            int result = 0;
            ASSERT_NO_FATAL_FAILURE(expectThePlainPass(slots, SLOTS, starts, BOOT_SLOT_UNKNOWN, &result));
        }
    }
}

// Runs of every length up to 1500 slots, each ended by a time one second
// before the slot before it, in a log whose categories come in no order:
// whatever a scan's steps and stretches are, one of the runs ends just past
// each of their ends. The records follow the boot, so that one taken into
// the run before it would wrongly count since the boot.
TEST_P(RebuildPathTest, EndsRunsOfEveryLengthAtAFallingTimeInALogWithoutRhythm) {
    fake.now = localTime(2026, 12, 16, 18);
    const PeriodStarts starts = periodStarts(fake.now, 1, 5);
    std::mt19937 engine(99);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same logs at every run
    const auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    std::vector<UsageLogEntry> slots;
    int32_t time = fake.boot + 60;
    for (int length = 1; length <= 1500; ++length) {
        time -= 2;
        for (int slot = 0; slot < length; ++slot) {
            const auto category = static_cast<uint16_t>(random() % 3);
            slots.push_back({time++, static_cast<uint16_t>(0x30 + category), 0, random(), random()});
        }
    }
    int result = -1;
    ASSERT_NO_FATAL_FAILURE(expectThePlainPass(slots, static_cast<uint32_t>(slots.size()), starts, BOOT_SLOT_UNKNOWN,
                                               &result));
    EXPECT_EQ(result, 0) << "the plain pass rebuilt nothing to compare with";
}

INSTANTIATE_TEST_SUITE_P(Paths, RebuildPathTest,
                         ::testing::Values(RebuildPath::vectorsWhereAvailable, RebuildPath::avx512, RebuildPath::avx2,
                                           RebuildPath::portable),
                         [](const ::testing::TestParamInfo<RebuildPath>& path) {
                             return std::string(rebuildPathName(path.param));
                         });

}  // namespace
