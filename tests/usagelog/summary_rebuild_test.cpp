#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_root.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;

namespace {

constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

class SummaryRebuildTest : public ::testing::Test {
protected:
    SummaryRebuildTest() {
        fake.boot = localTime(2026, 12, 16, 6);  // a Wednesday
        fake.now = localTime(2026, 12, 16, 18);
    }
    ~SummaryRebuildTest() override { closeUsageLog(); }

    // Writes a log whose header counts `entryCount` slots and opens it as
    // start-up does (a count that disagrees with the file is repaired then,
    // so the header is set afterwards).
    void openLog(uint32_t entryCount, const std::vector<UsageLogEntry>& slots, int32_t epoch = 4242,
                 size_t strayBytes = 0) {
        UsageLogHeader header{};
        header.headerSize = LOG_HEADER_SIZE;
        header.version = LOG_VERSION;
        header.entryCount = entryCount;
        header.epoch = epoch;
        std::vector<uint8_t> bytes(sizeof header + slots.size() * sizeof(UsageLogEntry));
        std::memcpy(bytes.data(), &header, sizeof header);
        if (!slots.empty())
            std::memcpy(bytes.data() + sizeof header, slots.data(), slots.size() * sizeof(UsageLogEntry));
        bytes.insert(bytes.end(), strayBytes, 0x5A);
        root.writeFile(root.dataFile(USAGE_LOG_NAME), bytes);
        ASSERT_EQ(openUsageLog(), 0);
        logHeader.entryCount = entryCount;
    }

    // A new record as start-up makes it, rebuilt from the log.
    int rebuild() {
        initSummary(&summary, 1);
        return rebuildSummary(&summary);
    }

    UsageSummary newRecord() {
        UsageSummary record;
        initSummary(&record, 1);
        return record;
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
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
    EXPECT_EQ(rebuildSummary(&summary), -1);
    EXPECT_EQ(std::memcmp(&summary, &before, sizeof summary), 0);
}

TEST_F(SummaryRebuildTest, WithoutAnOpenLogFails) {
    initSummary(&summary, 1);
    EXPECT_EQ(rebuildSummary(&summary), -1);
    EXPECT_EQ(rebuildSummary(nullptr), -1);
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

INSTANTIATE_TEST_SUITE_P(
    Slots, DamagedPairTest,
    ::testing::Values(DamagedPairCase{"OtherTime", false, 0x20}, DamagedPairCase{"CompactEntry", true, 0x30},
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
    ::testing::Values(UnreadableCase{"BeginsWithAnOutHalf", 1, {{AFTER_BOOT, 0x20, 0, 1, 0}}, 0},
                      UnreadableCase{"OutHalfAfterACompactEntry",
                                     2,
                                     {{AFTER_BOOT, 0x30, 0, 1, 0}, {AFTER_BOOT, 0x21, 0, 1, 0}},
                                     0},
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
    ASSERT_EQ(rebuildSummary(&summary), 0);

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
