/*
 * Tests that check how the usage log is read: judging a header, finding the counted slots, and
 * decoding one record from one or two slots. MemorySource serves a byte vector as a log, remembers
 * every read it is asked for, and can fail reads that end past a chosen offset. This lets tests
 * check how little the layout reads and what happens when a read fails. The parameterised count
 * cases write the same bytes as the data file, then check that readLogLayout and UsageLog's open
 * arrive at the same count and the same repair flag. The decode cases check what recordSlots and
 * decodeRecord give for single slots, pairs and broken pairs.
 */
#include "usagelog/log_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/data_folder.h"
#include "support/test_root.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::TestRoot;
using testing_support::UsageLogBuilder;

namespace {

// The base slot time; logOf and the decode cases build their slot times from it.
constexpr int32_t T = 1'765'432'100;

// A log held in memory that records every read, and can be made to fail
// the reads that reach past a given offset.
class MemorySource : public LogSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    // Each read is logged before it is checked, so failed reads appear in the log too.
    bool readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const override {
        reads.emplace_back(offset, length);
        // A read fails when its end passes failFrom or the end of the bytes.
        if (offset + length > failFrom || offset + length > bytes_.size()) {
            error = "cannot read memory";
            return false;
        }
        std::memcpy(into, bytes_.data() + offset, length);
        return true;
    }
    std::string name() const override { return "memory.dat"; }

    // UINT64_MAX by default, so no read fails until a test lowers it.
    uint64_t failFrom = UINT64_MAX;
    // Mutable so that the const readAt can record into it.
    mutable std::vector<std::pair<uint64_t, size_t>> reads;

private:
    std::vector<uint8_t> bytes_;
};

struct VerdictCase {
    uint32_t headerSize;
    uint32_t version;
    LogHeaderVerdict verdict;
};

TEST(LogHeaderTest, VerdictFollowsTheSizeAndTheVersion) {
    // The right size with a wrong version, or the right version with a wrong size, is damaged but
    // readable; in these cases, neither value right makes it no log.
    for (const VerdictCase& c :
         {VerdictCase{64, 16, LogHeaderVerdict::accepted}, VerdictCase{64, 15, LogHeaderVerdict::damagedButReadable},
          VerdictCase{60, 16, LogHeaderVerdict::damagedButReadable}, VerdictCase{16, 64, LogHeaderVerdict::notALog},
          VerdictCase{0, 0, LogHeaderVerdict::notALog}}) {
        const UsageLogHeader header = UsageLogBuilder().headerSize(c.headerSize).version(c.version).header();
        EXPECT_EQ(judgeLogHeader(header), c.verdict) << c.headerSize << ", " << c.version;
    }
}

TEST(LogHeaderTest, NoLogAtAllIsRefusedWithItsReason) {
    std::string error;
    LogLayout layout;
    // One byte short of the 64-byte header.
    MemorySource shortFile(std::vector<uint8_t>(63, 0));
    EXPECT_FALSE(readLogLayout(shortFile, layout, error));
    EXPECT_EQ(error, "memory.dat is not a usage log: 63 bytes, shorter than the 64-byte header");
    // The body is a valid compact slot, so only the header values decide the refusal.
    MemorySource other(UsageLogBuilder().headerSize(1).version(2).compact(T, wifi, 1, 2).bytes());
    EXPECT_FALSE(readLogLayout(other, layout, error));
    EXPECT_EQ(error, "memory.dat is not a usage log: header size 1, version 2 (a usage log has 64 and 16)");
}

// A log of `slots` ordinary slots whose header counts `storedCount`, the
// last slot with the flags `lastFlags`.
std::vector<uint8_t> logOf(uint32_t slots, uint32_t storedCount, uint16_t lastFlags, size_t strayBytes = 0) {
    UsageLogBuilder builder;
    builder.entryCount(storedCount);
    for (uint32_t i = 0; i + 1 < slots; ++i)
        builder.compact(T + static_cast<int32_t>(i), gprs, i, i);
    // The last slot's time skips one second past the run; with zero slots the log is the header
    // alone.
    if (slots > 0)
        builder.slot(T + static_cast<int32_t>(slots), lastFlags, 9, 9);
    builder.tornTail(strayBytes);
    return builder.bytes();
}

// The layout learns the count from the header and the last slot alone: a
// year-long log costs the reader no more than a short one.
TEST(LogLayoutTest, ReadsTheHeaderAndAtMostTheLastSlot) {
    constexpr uint32_t SLOTS = 100'000;
    MemorySource agreeing(logOf(SLOTS, SLOTS, 0x31));
    LogLayout layout;
    std::string error;
    ASSERT_TRUE(readLogLayout(agreeing, layout, error)) << error;
    // Header and count agree, and the last slot is compact (0x31), so the header is the only read.
    EXPECT_EQ(agreeing.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, 64}}));
    EXPECT_EQ(layout.countedSlots, SLOTS);
    EXPECT_FALSE(layout.countRepaired);

    // A stored count of 17 against 100000 slots forces a look at the last slot. That slot is an IN
    // half (0x11) with no OUT half after it, and five stray bytes follow it.
    MemorySource cutPair(logOf(SLOTS, 17, 0x11, 5));
    ASSERT_TRUE(readLogLayout(cutPair, layout, error)) << error;
    // The second read is the last whole slot: 64 header bytes, then 16 bytes for each of the 99999
    // slots before it. The stray bytes are never read.
    EXPECT_EQ(cutPair.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, 64}, {64 + 16 * (SLOTS - 1), 16}}));
    EXPECT_EQ(layout.wholeSlots, SLOTS);
    EXPECT_EQ(layout.strayBytes, 5u);
    // The lone IN half at the end is not counted, giving 99999.
    EXPECT_EQ(layout.countedSlots, SLOTS - 1);
    EXPECT_TRUE(layout.countRepaired);
}

// Where the last slot cannot be read, kestrovectl says so and the daemon
// counts every whole slot.
TEST(LogLayoutTest, UnreadableLastSlotFailsTheLayoutAndLeavesEveryWholeSlotCounted) {
    MemorySource source(logOf(4, 2, 0x11));
    // 64 + 3 × 16 = 112 is where the fourth and last slot begins, so its read ends past the limit
    // and fails.
    source.failFrom = 64 + 3 * 16;
    LogLayout layout;
    std::string error;
    EXPECT_FALSE(readLogLayout(source, layout, error));
    EXPECT_EQ(error, "cannot read memory");
    LogCount count;
    EXPECT_FALSE(countLogSlots(source, 4, 2, count, error));
    // Even though the read failed, the count falls back to all four whole slots and marks itself
    // repaired.
    EXPECT_EQ(count.countedSlots, 4u);
    EXPECT_TRUE(count.countRepaired);
}

struct CountCase {
    const char* name;
    uint32_t storedCount;
    uint32_t wholeSlots;
    uint16_t lastFlags;
    size_t strayBytes;
    uint32_t countedSlots;
};

// Makes failures name the case instead of dumping its bytes.
void PrintTo(const CountCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CountBothProgramsTest : public ::testing::TestWithParam<CountCase> {
protected:
    TestRoot root;
    FakePlatform fake;
};

// One function decides the counted slots: the daemon's open and the
// layout kestrovectl reads agree on every file.
TEST_P(CountBothProgramsTest, DaemonAndReaderCountTheSameSlots) {
    const CountCase& c = GetParam();
    const std::vector<uint8_t> file = logOf(c.wholeSlots, c.storedCount, c.lastFlags, c.strayBytes);
    root.writeFile(root.dataFile(USAGE_LOG_NAME), file);

    MemorySource source(file);
    LogLayout layout;
    std::string error;
    ASSERT_TRUE(readLogLayout(source, layout, error)) << error;
    EXPECT_EQ(layout.countedSlots, c.countedSlots);
    // The count counts as repaired exactly when the stored count differs from the whole slots in
    // the file.
    EXPECT_EQ(layout.countRepaired, c.storedCount != c.wholeSlots);

    UsageLog log;
    // The daemon's open reads the same bytes from the data file written above.
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(log.header().entryCount, c.countedSlots);
    EXPECT_EQ(log.countRepaired(), c.storedCount != c.wholeSlots);
    log.closeUsageLog();
}

// Only the last slot's bits decide the count. A trailing IN half (0x11) drops one slot, as with 3
// becoming 2, while a compact slot, an OUT half or neither bit keeps all three. A stored count
// beyond the file yields the whole slots, and stray bytes make no slot.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountBothProgramsTest,
    ::testing::Values(
        CountCase{"StoredCountAgrees", 3, 3, 0x11, 0, 3}, CountCase{"KilledAfterCompactAppends", 1, 3, 0x31, 0, 3},
        CountCase{"LoneInHalfAtTheEnd", 1, 3, 0x11, 0, 2}, CountCase{"CompletePairAtTheEnd", 1, 3, 0x21, 0, 3},
        CountCase{"NeitherBitAtTheEndCounts", 1, 3, 0x02, 0, 3}, CountCase{"FileWasCut", 9, 2, 0x30, 0, 2},
        CountCase{"StrayBytesAreNoSlot", 2, 2, 0x11, 7, 2}, CountCase{"HeaderAlone", 4, 0, 0, 0, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct RecordCase {
    const char* name;
    std::vector<UsageLogEntry> slots;
    uint32_t length;
    LogRecord record;  // where length is not 0
};

void PrintTo(const RecordCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DecodeRecordTest : public ::testing::TestWithParam<RecordCase> {};

// The one decoding of a record, for the rebuild and for kestrovectl.
TEST_P(DecodeRecordTest, SlotsMakeTheRecordOrAStop) {
    const RecordCase& c = GetParam();
    // The first slot's bits give the record's length in slots, or 0 where no record can begin.
    ASSERT_EQ(recordSlots(c.slots[0]), c.length);
    if (c.length != 0) {
        // The 7 passed here comes back as the record's first field.
        EXPECT_EQ(decodeRecord(7, c.slots.data()), c.record);
    }
}

using testing_support::logSlot;
constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

// The flags' low four bits give the category, kept even when unknown (0x3f gives 15). The third
// argument of logSlot is a count's low word and the fourth its high word, so (1, 2) decodes to 2 ×
// 2^32 + 1. A second slot adds its OUT count only when it has the IN half's time and no IN bit;
// otherwise that count is 0. An OUT half alone gives 0, a stop.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRecordTest,
    ::testing::Values(RecordCase{"Compact", {logSlot(T, 0x32, 5, 6)}, 1, {7, T, hotspot, 5, 6, false}},
                      RecordCase{"CompactOfUnknownCategory", {logSlot(T, 0x3f, 5, 6)}, 1, {7, T, 15, 5, 6, false}},
                      RecordCase{"Pair",
                                 {logSlot(T, 0x11, 1, 2), logSlot(T, 0x21, 3, 4)},
                                 2,
                                 {7, T, gprs, 2 * TWO_TO_32 + 1, 4 * TWO_TO_32 + 3, true}},
                      RecordCase{"OutHalfWithoutItsBitsStillCounts",
                                 {logSlot(T, 0x11, 1, 0), logSlot(T, 0x00, 3, 0)},
                                 2,
                                 {7, T, gprs, 1, 3, true}},
                      RecordCase{"OutHalfOfAnotherTimeCountsNothing",
                                 {logSlot(T, 0x11, 1, 0), logSlot(T + 1, 0x21, 3, 0)},
                                 2,
                                 {7, T, gprs, 1, 0, true}},
                      RecordCase{"SecondSlotWithAnInBitCountsNothing",
                                 {logSlot(T, 0x10, 1, 0), logSlot(T, 0x30, 3, 0)},
                                 2,
                                 {7, T, wifi, 1, 0, true}},
                      RecordCase{"NeitherBitBeginsAPair",
                                 {logSlot(T, 0x02, 1, 1), logSlot(T, 0x22, 3, 0)},
                                 2,
                                 {7, T, hotspot, TWO_TO_32 + 1, 3, true}},
                      RecordCase{"OutHalfAloneStops", {logSlot(T, 0x21, 1, 1)}, 0, {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
