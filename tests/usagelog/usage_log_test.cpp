/*
 * Tests the usage log, a 64-byte header followed by 16-byte slots that each hold a time, flags and
 * two 32-bit words. Each test gets a fresh test root, a fake platform whose boot time becomes the
 * epoch of any log created anew, and an unopened UsageLog. Tests build the expected file with
 * headerBytes and appendSlot and compare it with the disk byte for byte. They cover the forms
 * appends take, the entry-count repair at open, and recovery from removed, damaged or odd entries
 * at the log's name. They also cover failed writes, the flush order of the saved summary files,
 * and loggedSince.
 */
#include "usagelog/usage_log.h"
#include "common/data_folder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/common.h"
#include "support/test_root.h"
#include "support/usage_log_access.h"
#include "support/usage_log_builder.h"
#include "usagelog/summary_cache.h"

using testing_support::FakePlatform;
using testing_support::logSlot;
using testing_support::TestRoot;
using testing_support::UsageLogBuilder;

namespace {

// Boot time the fake platform reports; a log created anew takes it as its header epoch.
constexpr int32_t BOOT = 1'765'000'000;
// Record time, kept apart from BOOT so a slot's time can never be mistaken for the header epoch.
constexpr int32_t T = 1'765'432'100;

std::vector<uint8_t> headerBytes(uint32_t headerSize, uint32_t version, uint32_t entryCount, int32_t epoch) {
    return UsageLogBuilder().headerSize(headerSize).version(version).entryCount(entryCount).epoch(epoch).bytes();
}

// Copies the raw in-memory bytes of the slot, so the expected file matches UsageLogEntry's layout
// exactly as the log under test writes it.
void appendSlot(std::vector<uint8_t>& file, int32_t time, uint16_t flags, uint32_t word0, uint32_t word1) {
    const UsageLogEntry entry = logSlot(time, flags, word0, word1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    file.insert(file.end(), bytes, bytes + sizeof entry);
}

class UsageLogTest : public ::testing::Test {
protected:
    // Must be set before any openUsageLog call, since every header the tests expect for a new log
    // carries BOOT as its epoch.
    UsageLogTest() { fake.boot = BOOT; }

    std::string logPath() const { return root.dataFile(USAGE_LOG_NAME); }
    std::vector<uint8_t> logBytes() const { return root.readFile(logPath()); }

    // The slots of the file as written so far, from offset 64.
    std::vector<UsageLogEntry> slots() const {
        const std::vector<uint8_t> bytes = logBytes();
        // Integer division keeps whole slots only, so a trailing partial slot is dropped; the file
        // is assumed to hold at least the header.
        std::vector<UsageLogEntry> result((bytes.size() - LOG_HEADER_SIZE) / LOG_SLOT_SIZE);
        std::memcpy(result.data(), bytes.data() + LOG_HEADER_SIZE, result.size() * LOG_SLOT_SIZE);
        return result;
    }

    TestRoot root;
    FakePlatform fake;
    // Declared last, so it is destroyed before the fake platform and the test root.
    UsageLog log;
};

TEST_F(UsageLogTest, FirstOpenCreatesTheFolderAndAnEmptyLog) {
    // With the folder gone, the open must create both the folder and the log.
    std::filesystem::remove_all(root.host(DATA_FOLDER));
    ASSERT_EQ(log.openUsageLog(), 0);
    std::vector<uint8_t> expected = headerBytes(64, 16, 0, BOOT);
    EXPECT_EQ(logBytes(), expected);
    EXPECT_EQ(log.header().entryCount, 0u);
    EXPECT_EQ(log.header().epoch, BOOT);
}

// One record to append and the slots, in order, that it must become on disk.
struct AppendCase {
    const char* name;
    uint32_t category;
    uint64_t in, out;
    std::vector<std::array<uint32_t, 3>> slots;  // flags, word0, word1
};

// Lets gtest name a failing case by its name rather than by its raw bytes.
void PrintTo(const AppendCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class AppendTest : public UsageLogTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendTest, RecordTakesItsByteExactForm) {
    const AppendCase& c = GetParam();
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(c.category, T, c.in, c.out), 0);

    // The header on disk still counts 0: appends write their slots at once, while the count
    // reaches disk only at close.
    std::vector<uint8_t> expected = headerBytes(64, 16, 0, BOOT);
    for (const auto& slot : c.slots)
        appendSlot(expected, T, static_cast<uint16_t>(slot[0]), slot[1], slot[2]);
    EXPECT_EQ(logBytes(), expected);  // entries flushed at once, header untouched on disk
    EXPECT_EQ(log.header().entryCount, c.slots.size());
}

// Smallest count that no longer fits the 32-bit word of one slot, so it forces a pair.
constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

// Flags are 0x30 plus the category for a one-slot record, and 0x10 or 0x20 plus the category for
// the IN or OUT half of a pair. For example, in = 0x0000000700000009 splits into low word 9 and
// high word 7 in the IN half 0x11, and out splits into 4 and 3 in the OUT half 0x21. 4294967295
// still fits one slot.
INSTANTIATE_TEST_SUITE_P(
    Forms, AppendTest,
    ::testing::Values(AppendCase{"CompactGprs", 1, 1000, 2000, {{0x31, 1000, 2000}}},
                      AppendCase{"LargestCompact", 0, 4294967295u, 0, {{0x30, 4294967295u, 0}}},
                      AppendCase{"ZeroCountsAreWritten", 2, 0, 0, {{0x32, 0, 0}}},
                      AppendCase{"LargeInMakesAPair", 0, TWO_TO_32, 5, {{0x10, 0, 1}, {0x20, 5, 0}}},
                      AppendCase{"LargeOutMakesAPair", 2, 5, TWO_TO_32, {{0x12, 5, 0}, {0x22, 0, 1}}},
                      AppendCase{"PairHoldsBothWords",
                                 1,
                                 0x0000000700000009ull,
                                 0x0000000300000004ull,
                                 {{0x11, 9, 7}, {0x21, 4, 3}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(UsageLogTest, AppendsFollowOneAnotherAndCloseWritesTheHeader) {
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(0, T, 1, 2), 0);
    // Too large for one slot, this record takes two, so three appends make a count of 4.
    ASSERT_EQ(log.appendLogEntry(1, T + 30, TWO_TO_32, 0), 0);
    ASSERT_EQ(log.appendLogEntry(2, T + 60, 3, 4), 0);
    log.closeUsageLog();
    EXPECT_FALSE(log.isOpen());

    std::vector<uint8_t> expected = headerBytes(64, 16, 4, BOOT);
    appendSlot(expected, T, 0x30, 1, 2);
    appendSlot(expected, T + 30, 0x11, 0, 1);
    appendSlot(expected, T + 30, 0x21, 0, 0);
    appendSlot(expected, T + 60, 0x32, 3, 4);
    EXPECT_EQ(logBytes(), expected);

    // A clean shutdown leaves nothing to repair.
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(log.header().entryCount, 4u);
    // The stored count already matches the slots on disk, so the open has nothing to repair.
    EXPECT_FALSE(log.countRepaired());
}

// The space reserved ahead lies past the file's end: its length, and so
// the count repair at the next start, know nothing of it.
TEST_F(UsageLogTest, SpaceReservedAheadIsNoPartOfTheFile) {
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(0, T, 1, 2), 0);
    ASSERT_EQ(log.appendLogEntry(1, T + 30, 3, 4), 0);
    struct stat status {};
    ASSERT_EQ(stat(logPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_size, static_cast<off_t>(LOG_HEADER_SIZE + 2 * LOG_SLOT_SIZE));
    // st_blocks counts 512-byte units; fewer than two 4096-byte blocks means nothing was reserved
    // beyond the 96 bytes written.
    if (status.st_blocks * 512 < 2 * 4096)
        GTEST_SKIP() << "this file system reserves no space ahead";

    // Opened while the first log still runs, so the header on disk still says 0; the count of 2
    // comes from the file's length alone.
    UsageLog killed;  // a run that ends without writing the header
    ASSERT_EQ(killed.openUsageLog(), 0);
    EXPECT_EQ(killed.header().entryCount, 2u);
    EXPECT_TRUE(killed.countRepaired());
}

// A log removed while open, alone or with its folder, is found at the next
// append, which goes to a new log at its name.
TEST_F(UsageLogTest, RemovedLogIsStartedAgainAtTheNextAppend) {
    // Both passes run on one fixture; each pass ends by removing the folder, so the second begins
    // from nothing.
    for (const bool withFolder : {false, true}) {
        SCOPED_TRACE(withFolder ? "folder removed" : "log removed");
        ASSERT_EQ(log.openUsageLog(), 0);
        ASSERT_EQ(log.appendLogEntry(0, T, 1, 2), 0);
        if (withFolder)
            std::filesystem::remove_all(root.host(DATA_FOLDER));
        else
            ASSERT_EQ(unlink(logPath().c_str()), 0);
        // The first record went with the removed file, so the new log holds only this one slot,
        // under a fresh header with epoch BOOT.
        ASSERT_EQ(log.appendLogEntry(2, T + 30, 5, 6), 0);
        EXPECT_EQ(log.header().entryCount, 1u);
        EXPECT_EQ(log.bootFirstSlot(), 0u);
        log.closeUsageLog();
        std::vector<uint8_t> expected = headerBytes(64, 16, 1, BOOT);
        appendSlot(expected, T + 30, 0x32, 5, 6);
        EXPECT_EQ(logBytes(), expected);
        std::filesystem::remove_all(root.host(DATA_FOLDER));
    }
}

TEST_F(UsageLogTest, AppendWithoutAnOpenLogFails) {
    EXPECT_EQ(log.appendLogEntry(0, T, 1, 1), -1);
}

TEST_F(UsageLogTest, FailedAppendLeavesNoGap) {
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(0, T, 1, 1), 0);
    // Swaps in a read-only stream on the same file so the next write fails; the writable stream is
    // put back afterwards for the later appends and the close.
    FILE*& stream = UsageLogTestAccess::stream(log);
    FILE* writable = stream;
    stream = std::fopen(logPath().c_str(), "rb");  // every write on it fails
    EXPECT_EQ(log.appendLogEntry(1, T + 1, 2, 2), -1);
    // The failed record is not counted.
    EXPECT_EQ(log.header().entryCount, 1u);
    std::fclose(stream);
    stream = writable;

    ASSERT_EQ(log.appendLogEntry(2, T + 2, 3, 3), 0);
    const std::vector<UsageLogEntry> written = slots();
    ASSERT_EQ(written.size(), 2u);
    // The next record takes slot 1, not slot 2; 0x32 is the one-slot form of category 2.
    EXPECT_EQ(written[1].flags, 0x32);
    EXPECT_EQ(log.header().entryCount, 2u);
}

// Lowers the largest file size this process may write, for the life of the
// object: writes past it fail as on a full disk.
class ScopedFileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit fails with an error instead of ending
    // the process.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        // The full limit is kept in saved_ and restored by the destructor, together with the old
        // signal handler.
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int);
};

TEST_F(UsageLogTest, AppendCutShortLeavesNothingPastTheCountedSlots) {
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(0, T, 1, 1), 0);
    {
        // Room for 20 of the pair's 32 bytes.
        ScopedFileSizeLimit limit(64 + 16 + 20);
        // The pair's two slots would end at byte 112, past the 100 allowed, so only part of it can
        // be written and the append fails.
        EXPECT_EQ(log.appendLogEntry(1, T + 1, TWO_TO_32, 1), -1);
    }
    EXPECT_EQ(log.header().entryCount, 1u);
    // The 20 bytes that did land are removed again, and the file is back to the header plus one
    // slot.
    EXPECT_EQ(logBytes().size(), 64u + 16);

    // With room again the same record lands in the same slot.
    ASSERT_EQ(log.appendLogEntry(1, T + 1, TWO_TO_32, 1), 0);
    const std::vector<UsageLogEntry> written = slots();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].flags, 0x11);
    EXPECT_EQ(written[2].flags, 0x21);
}

TEST_F(UsageLogTest, UnacceptedHeaderStartsTheLogAgain) {
    // Version 15 is not accepted, so this file cannot be read as a log.
    std::vector<uint8_t> old = headerBytes(64, 15, 1, 12345);
    appendSlot(old, T, 0x30, 1, 1);
    root.writeFile(logPath(), old);
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(logBytes(), headerBytes(64, 16, 0, BOOT));
    EXPECT_EQ(log.header().entryCount, 0u);
}

TEST_F(UsageLogTest, AcceptedHeaderKeepsItsEpochAndReservedBytes) {
    std::vector<uint8_t> file = headerBytes(64, 16, 1, 777);
    // Reserved header bytes: the close must write them back as they were, together with epoch 777.
    file[16] = 0x5A;
    file[63] = 0xA5;
    appendSlot(file, T, 0x30, 1, 1);
    root.writeFile(logPath(), file);
    ASSERT_EQ(log.openUsageLog(), 0);
    log.closeUsageLog();
    EXPECT_EQ(logBytes(), file);
}

struct RepairCase {
    const char* name;
    uint32_t storedCount;
    uint32_t wholeSlots;
    uint16_t lastFlags;
    size_t strayBytes;
    uint32_t repairedCount;
};

void PrintTo(const RepairCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class RepairTest : public UsageLogTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairTest, EntryCountFollowsTheFile) {
    const RepairCase& c = GetParam();
    // Epoch 1 stands apart from BOOT, so a header written anew would show in the comparison at the
    // end.
    std::vector<uint8_t> file = headerBytes(64, 16, c.storedCount, 1);
    // wholeSlots minus one plain slots, then one last slot carrying the flags under test.
    for (uint32_t i = 0; i + 1 < c.wholeSlots; ++i)
        appendSlot(file, T, 0x30, i, i);
    if (c.wholeSlots > 0)
        appendSlot(file, T, c.lastFlags, 9, 9);
    file.insert(file.end(), c.strayBytes, 0xEE);
    root.writeFile(logPath(), file);

    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(log.header().entryCount, c.repairedCount);
    // Flagged whenever the stored count differs from the slots on disk, even where a lone half is
    // then dropped, as in 10 stored, 12 slots, 11 kept.
    EXPECT_EQ(log.countRepaired(), c.storedCount != c.wholeSlots);
    EXPECT_EQ(logBytes(), file);  // the repair writes nothing
}

// A last slot of 0x11 is an IN half whose OUT half never landed, so 12 slots count 11. A closing
// 0x21 completes its pair, and 0x02 carries neither half bit, so both count 12. Five stray bytes
// after 3 slots make no slot, and a 6-byte tail alone gives 0.
INSTANTIATE_TEST_SUITE_P(Repairs, RepairTest,
                         ::testing::Values(RepairCase{"KilledAfterTwoCompactAppends", 10, 12, 0x31, 0, 12},
                                           RepairCase{"LastSlotIsALoneInHalf", 10, 12, 0x11, 0, 11},
                                           RepairCase{"EndsInACompletePair", 10, 12, 0x21, 0, 12},
                                           RepairCase{"SlotWithNeitherBitCounts", 10, 12, 0x02, 0, 12},
                                           RepairCase{"FileWasCut", 10, 8, 0x30, 0, 8},
                                           RepairCase{"StrayBytesAreNoSlot", 3, 3, 0x30, 5, 3},
                                           RepairCase{"HeaderAndAPartialSlot", 2, 0, 0, 6, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(UsageLogTest, StrayBytesAreOverwrittenByTheNextAppend) {
    std::vector<uint8_t> file = headerBytes(64, 16, 1, 1);
    appendSlot(file, T, 0x30, 1, 1);
    file.insert(file.end(), 5, 0xEE);
    root.writeFile(logPath(), file);
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(1, T, 2, 2), 0);
    // 64 + 2 * 16 = 96: the new slot was written at byte 80, over the 5 stray bytes, and nothing
    // lies past it.
    EXPECT_EQ(logBytes().size(), 64u + 2 * 16);
}

TEST_F(UsageLogTest, AcceptedButTooShortFileIsSetAsideAndStartedAgain) {
    std::vector<uint8_t> file = headerBytes(64, 16, 0, 1);
    // Cut to 40 bytes, short of the 64-byte header.
    file.resize(40);
    root.writeFile(logPath(), file);
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(logBytes(), headerBytes(64, 16, 0, BOOT));
    // The cut file is kept whole under the .bad name, and a new log is started; this is not
    // counted as a repair.
    EXPECT_EQ(root.readFile(root.dataFile("00001.dat.bad")), file);
    EXPECT_FALSE(log.countRepaired());
}

// A damaged header never costs the entries behind it: the file is kept under
// the first free name, and no older copy is replaced.
TEST_F(UsageLogTest, UnacceptedLogWithContentIsKeptUnderTheFirstFreeName) {
    std::vector<uint8_t> damaged = headerBytes(64, 15, 1, 12345);
    appendSlot(damaged, T, 0x30, 1, 1);
    // The .bad and .bad.1 names are taken, so the damaged log must go to .bad.2 and both older
    // copies must stay as they are.
    root.writeFile(root.dataFile("00001.dat.bad"), {'o', 'l', 'd'});
    root.writeFile(root.dataFile("00001.dat.bad.1"), {'o', 'l', 'd', 'e', 'r'});
    root.writeFile(logPath(), damaged);

    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(logBytes(), headerBytes(64, 16, 0, BOOT));
    EXPECT_EQ(root.readFile(root.dataFile("00001.dat.bad.2")), damaged);
    EXPECT_EQ(root.readFile(root.dataFile("00001.dat.bad")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(root.readFile(root.dataFile("00001.dat.bad.1")), (std::vector<uint8_t>{'o', 'l', 'd', 'e', 'r'}));
}

TEST_F(UsageLogTest, EmptyFileIsStartedAgainWithoutACopy) {
    // A zero-byte file holds no entries, so no copy is made.
    root.writeFile(logPath(), {});
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(logBytes(), headerBytes(64, 16, 0, BOOT));
    EXPECT_FALSE(root.exists(root.dataFile("00001.dat.bad")));
}

// An entry at the log's name that is no regular file is never opened nor
// written through: it is set aside whole, and a new log is started.
TEST_F(UsageLogTest, FolderAtTheLogsNameIsSetAsideAndANewLogStarted) {
    // Writing inside the log's name makes it a folder.
    root.writeFile(logPath() + "/inside", {1, 2, 3});
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_TRUE(log.createdAnew());
    EXPECT_EQ(logBytes(), headerBytes(64, 16, 0, BOOT));
    // The folder is moved with its content, not emptied or opened.
    EXPECT_EQ(root.readFile(root.dataFile("00001.dat.bad/inside")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(UsageLogTest, LinkAtTheLogsNameIsSetAsideNotFollowed) {
    const std::string target = root.path() + "/elsewhere";
    root.writeFile(target, {1, 2, 3});
    std::filesystem::create_directories(root.host(DATA_FOLDER));
    // The link at the log's name points outside the data folder.
    ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);
    ASSERT_EQ(log.openUsageLog(), 0);
    EXPECT_EQ(log.appendLogEntry(wifi, T, 5, 6), 0);
    log.closeUsageLog();
    // The append went to a new file, not through the link, so the target is unchanged.
    EXPECT_EQ(root.readFile(target), (std::vector<uint8_t>{1, 2, 3}));
    // The link itself was renamed to .bad rather than followed.
    EXPECT_TRUE(std::filesystem::is_symlink(root.dataFile("00001.dat.bad")));
    struct stat status {};
    ASSERT_EQ(lstat(logPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

// The cache and the state file reach the disk before their new files are
// renamed over the old ones: after a power cut the name stands on the old
// file or on a whole new one. Each flush notes which file it flushed and
// which files stood at the two names then.
TEST(SavedFiles, CacheAndStateAreFlushedBeforeTheyAreRenamedOverTheOldOnes) {
    TestRoot root;
    // The inode of the file just flushed, and the inodes standing at the cache and state names at
    // that moment; 0 means the name was free.
    struct Flush {
        ino_t flushed;
        ino_t atCache;
        ino_t atState;
    };
    std::vector<Flush> flushes;
    const auto inodeAt = [&root](const char* name) {
        struct stat status {};
        return lstat(root.dataFile(name).c_str(), &status) == 0 ? status.st_ino : 0;
    };
    platform::Overrides overrides;
    // Records each flush, then still flushes for real so the saved files stay whole.
    overrides.flushToDisk = [&](int fd) {
        struct stat status {};
        fstat(fd, &status);
        flushes.push_back({status.st_ino, inodeAt(SUMMARY_CACHE_NAME), inodeAt(DAEMON_STATE_NAME)});
        return fsync(fd) == 0;
    };
    platform::setOverrides(overrides);
    std::filesystem::create_directories(root.host(DATA_FOLDER));

    UsageSummary summary;
    initSummary(&summary, 1);
    // The first save makes both files; the second replaces them.
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(::testing::Message() << "save " << save + 1);
        flushes.clear();
        writeSummaryCache(summary, sizeof summary, unknownState());
        const ino_t cache = inodeAt(SUMMARY_CACHE_NAME);
        const ino_t state = inodeAt(DAEMON_STATE_NAME);
        ASSERT_NE(cache, 0u);
        ASSERT_NE(state, 0u);
        // A flush counts only if the name did not yet point at that file, meaning the file reached
        // the disk before it was renamed into place.
        const auto flushedBeforeRename = [&](ino_t file, ino_t Flush::*atName) {
            return std::any_of(flushes.begin(), flushes.end(),
                               [&](const Flush& flush) { return flush.flushed == file && flush.*atName != file; });
        };
        EXPECT_TRUE(flushedBeforeRename(cache, &Flush::atCache)) << "the cache was not flushed before its rename";
        EXPECT_TRUE(flushedBeforeRename(state, &Flush::atState)) << "the state was not flushed before its rename";
        // Changes the summary so the second save writes new content over the first save's files.
        summary.allTime.wifiIn += 1000;
    }
    // Clears the overrides so later tests use the plain platform flush.
    platform::setOverrides({});
}

}  // namespace

// What a start after a kill subtracts: the records from a slot on, by
// category and direction, pairs of 4 GiB and more joined; a slot where no
// record begins, or past the end, tells nothing.
TEST_F(UsageLogTest, LoggedSinceSumsTheRecordsFromASlotOn) {
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(wifi, 1000, 111, 222), 0);                       // slot 0
    ASSERT_EQ(log.appendLogEntry(gprs, 1001, 5, 6), 0);                           // slot 1
    ASSERT_EQ(log.appendLogEntry(wifi, 1002, (uint64_t{1} << 32) + 7, 8), 0);     // slots 2, 3
    ASSERT_EQ(log.appendLogEntry(hotspot, 1003, 9, (uint64_t{3} << 32) + 1), 0);  // slots 4, 5
    ASSERT_EQ(log.appendLogEntry(wifi, 1004, 10, 11), 0);                         // slot 6
    ASSERT_EQ(log.header().entryCount, 7u);

    TrafficTotals logged{};
    // From slot 2 the wifi records are slots 2, 3 and 6: in (2^32 + 7) + 10 = 2^32 + 17, out 8 +
    // 11 = 19. The hotspot pair adds 9 and (3 << 32) + 1, and the gprs record at slot 1 is left
    // out.
    ASSERT_EQ(log.loggedSince(2, logged), 0);
    TrafficTotals expected{};
    expected.wifiIn = (uint64_t{1} << 32) + 17;
    expected.wifiOut = 19;
    expected.hotspotIn = 9;
    expected.hotspotOut = (uint64_t{3} << 32) + 1;
    EXPECT_EQ(std::memcmp(&logged, &expected, sizeof logged), 0);

    // Slot 7 equals the count: the call succeeds with all totals zero. Since the earlier sums are
    // gone, each call overwrites the totals rather than adding to them.
    ASSERT_EQ(log.loggedSince(7, logged), 0);
    const TrafficTotals none{};
    EXPECT_EQ(std::memcmp(&logged, &none, sizeof logged), 0);
    // From slot 0, wifiIn = 111 + 2^32 + 7 + 10 = 2^32 + 128.
    ASSERT_EQ(log.loggedSince(0, logged), 0);
    EXPECT_EQ(logged.gprsIn, 5u);
    EXPECT_EQ(logged.wifiIn, (uint64_t{1} << 32) + 128);

    EXPECT_EQ(log.loggedSince(8, logged), -1) << "past the end";
    // Slot 3 is the OUT half of the pair that begins at slot 2, so no record begins there.
    EXPECT_EQ(log.loggedSince(3, logged), -1) << "the OUT half of a pair";
}
