// The usage log as kestrovectl decodes it, checked against what the daemon's
// own start-up and rebuild make of the same file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/log.h"
#include "common/data_folder.h"
#include "data_files.h"
#include "support/test_root.h"
#include "support/usage_log_builder.h"
#include "usage_log_file.h"
#include "usagelog/usage_log.h"

// How a failed comparison shows them.
std::ostream& operator<<(std::ostream& out, const LogRecord& r) {
    return out << "{slot " << r.slot << ", time " << r.time << ", category " << r.category << ", in " << r.in
               << ", out " << r.out << (r.pair ? ", pair}" : "}");
}
std::ostream& operator<<(std::ostream& out, const LogDamage& d) {
    return out << "{slot " << d.slot << (d.stopsRebuild ? ", stops, \"" : ", \"") << d.text << "\"}";
}

using testing_support::FakePlatform;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;
using testing_support::UsageLogBuilder;

namespace {

// Pair times in the cases are set equal or apart from T on purpose: a pair's halves must share one
// time for the OUT half's counts to be taken.
constexpr int32_t T = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
// A pair's halves each carry a count's low 32 bits in one field and its high 32 bits in the other,
// so expected totals are built as high * TWO_TO_32 + low.
constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

// Defaults give a header the reader and daemon both accept; a case overrides them to build a
// header the daemon sets aside, such as version 15.
struct HeaderWords {
    uint32_t headerSize = LOG_HEADER_SIZE;
    uint32_t version = LOG_VERSION;
};

// Every log shares the epoch T - 10'000 (1699990000); strayBytes appends a torn tail shorter than
// a slot after the whole slots.
std::vector<uint8_t> logBytes(uint32_t entryCount, const std::vector<UsageLogEntry>& slots, size_t strayBytes = 0,
                              HeaderWords words = {}) {
    return UsageLogBuilder()
        .headerSize(words.headerSize)
        .version(words.version)
        .entryCount(entryCount)
        .epoch(T - 10'000)
        .slots(slots)
        .tornTail(strayBytes)
        .bytes();
}

// One table row: the file to build (entryCount, slots, strayBytes, words) and what the decoder
// must report (countedSlots, records in slot order, damage in slot order).
struct LogCase {
    const char* name;
    uint32_t entryCount;
    std::vector<UsageLogEntry> slots;
    size_t strayBytes;
    HeaderWords words;
    uint32_t countedSlots;
    std::vector<LogRecord> records;
    std::vector<LogDamage> damage;
};

// Lets gtest print a failing case by its name rather than by its raw bytes.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

// clang-format off
const LogCase LOG_CASES[] = {
    {"compact entries of each category", 3,
     {{T, 0x30, 0, 100, 200}, {T + 30, 0x31, 0, 300, 400}, {T + 60, 0x32, 0, 5, 6}}, 0, {}, 3,
     {{0, T, 0, 100, 200, false}, {1, T + 30, 1, 300, 400, false}, {2, T + 60, 2, 5, 6, false}}, {}},
    {"a pair with both counts above 2^32", 3,
     {{T, 0x11, 0, 5, 2}, {T, 0x21, 0, 7, 1}, {T + 30, 0x30, 0, 1, 1}}, 0, {}, 3,
     {{0, T, 1, 2 * TWO_TO_32 + 5, TWO_TO_32 + 7, true}, {2, T + 30, 0, 1, 1, false}}, {}},
    {"an entry count behind the file is raised to its whole slots", 1,
     {{T, 0x30, 0, 1, 2}, {T + 30, 0x31, 0, 3, 4}, {T + 60, 0x32, 0, 5, 6}}, 0, {}, 3,
     {{0, T, 0, 1, 2, false}, {1, T + 30, 1, 3, 4, false}, {2, T + 60, 2, 5, 6, false}}, {}},
    {"an entry count past the file is lowered to its whole slots", 9, {{T, 0x30, 0, 1, 2}}, 0, {}, 1,
     {{0, T, 0, 1, 2, false}}, {}},
    {"the log holds no entries", 0, {}, 0, {}, 0, {}, {}},
    {"an OUT half where a record begins", 2, {{T, 0x21, 0, 1, 0}, {T + 30, 0x30, 0, 10, 20}}, 0, {}, 2,
     {{1, T + 30, 0, 10, 20, false}},
     {{0, true, "an OUT half where a record begins (flags 0x0021): a rebuild fails here"}}},
    {"a pair cut off by the file's end", 2, {{T, 0x30, 0, 1, 2}, {T + 30, 0x10, 0, 9, 0}}, 5, {}, 2,
     {{0, T, 0, 1, 2, false}},
     {{1, true, "the IN half of a pair with no OUT half before the file's end: a rebuild fails here"},
      {2, false, "5 stray bytes after the last whole slot: never read"}}},
    {"a pair whose OUT half has another time", 2, {{T, 0x10, 0, 1, 0}, {T + 1, 0x20, 0, 7, 0}}, 0, {}, 2,
     {{0, T, 0, 1, 0, true}},
     {{1, false, "the OUT half has another time (1700000001, not 1700000000): the pair's out count is 0"}}},
    {"a pair whose second slot is not an OUT half", 2, {{T, 0x12, 0, 1, 0}, {T, 0x32, 0, 7, 0}}, 0, {}, 2,
     {{0, T, 2, 1, 0, true}}, {{1, false, "slot 1 is not an OUT half (flags 0x0032): the pair's out count is 0"}}},
    {"a second slot without the OUT bit still counts as the OUT half", 2,
     {{T, 0x11, 0, 1, 0}, {T, 0x00, 0, 2, 0}}, 0, {}, 2, {{0, T, 1, 1, 2, true}},
     {{1, false, "flags 0x0000, yet read as the OUT half of the pair at slot 0"}}},
    {"a category above 2", 2, {{T, 0x35, 0, 10, 20}, {T + 30, 0x30, 0, 1, 1}}, 0, {}, 2,
     {{0, T, 5, 10, 20, false}, {1, T + 30, 0, 1, 1, false}},
     {{0, false, "category 5 is none of wifi, cellular, hotspot: counted in no category"}}},
    {"flags with neither bit begin a pair", 2, {{T, 0x01, 0, 3, 0}, {T, 0x21, 0, 4, 0}}, 0, {}, 2,
     {{0, T, 1, 3, 4, true}}, {{0, false, "flags 0x0001 carry neither IN nor OUT: read as the IN half of a pair"}}},
    {"flag bits the log never writes", 1, {{T, 0x0130, 0, 1, 2}}, 0, {}, 1, {{0, T, 0, 1, 2, false}},
     {{0, false, "flags 0x0130 carry bits 0x0100 that the log never writes: ignored"}}},
    {"a lone IN half beyond the counted slots", 1, {{T, 0x30, 0, 1, 1}, {T + 30, 0x10, 0, 5, 0}}, 0, {}, 1,
     {{0, T, 0, 1, 1, false}},
     {{1, false,
       "an IN half whose OUT half never reached the file, beyond the counted slots: not counted (the next record "
       "overwrites it)"}}},
    {"a pair that takes the lone IN half behind the counted slots for its second half", 0,
     {{T, 0x10, 0, 5, 0}, {T, 0x10, 0, 6, 0}}, 0, {}, 1, {{0, T, 0, 5, 0, true}},
     {{1, false, "slot 1 is not an OUT half (flags 0x0010): the pair's out count is 0"}}},
    {"stray bytes after the last whole slot", 1, {{T, 0x30, 0, 1, 2}}, 7, {}, 1, {{0, T, 0, 1, 2, false}},
     {{1, false, "7 stray bytes after the last whole slot: never read"}}},
    {"a header the daemon sets aside", 1, {{T, 0x30, 0, 1, 2}}, 0, {LOG_HEADER_SIZE, 15}, 1,
     {{0, T, 0, 1, 2, false}},
     {{0, true,
       "header size 64, version 15: the daemon would set this log aside as 00001.dat.bad and start a new one; its "
       "slots are read here as if it kept it"}}},
};
// clang-format on

class UsageLogFileTest : public ::testing::TestWithParam<LogCase> {
protected:
    // Fixing the zone to UTC keeps any local times the decoder or daemon work out the same on
    // every machine.
    ScopedTimeZone zone{"UTC"};
    TestRoot root;
    FakePlatform fake;
};

// Checks the decoder against the built file and then runs the daemon's own open and rebuild on
// that same file, so the two readings cannot drift apart unnoticed.
TEST_P(UsageLogFileTest, DecodesAsTheDaemonsRebuildCounts) {
    const LogCase& c = GetParam();
    const std::string path = root.dataFile(USAGE_LOG_NAME);
    root.writeFile(path, logBytes(c.entryCount, c.slots, c.strayBytes, c.words));

    DecodedLog log;
    std::string error;
    ASSERT_TRUE(readUsageLogFile(path, log, error)) << error;
    // Header 64 bytes plus 16 per slot plus the torn tail: with 2 slots and 5 stray bytes, 64 + 32
    // + 5 = 101.
    EXPECT_EQ(log.fileSize, LOG_HEADER_SIZE + c.slots.size() * LOG_SLOT_SIZE + c.strayBytes);
    // Whole slots come from the file's length, not from the header, so an entry count of 9 over 1
    // slot still gives 1.
    EXPECT_EQ(log.wholeSlots, c.slots.size());
    EXPECT_EQ(log.header.entryCount, c.entryCount);
    // Counted slots can fall short of whole slots: a lone IN half past the header's count is left
    // out, so 2 slots with a count of 1 give 1.
    EXPECT_EQ(log.countedSlots, c.countedSlots);
    // The count counts as repaired whenever it differs from the file's slots, whether it was
    // raised (1 over 3) or lowered (9 over 1).
    EXPECT_EQ(log.countRepaired, c.slots.size() != c.entryCount);
    EXPECT_EQ(log.records, c.records);
    EXPECT_EQ(log.damage, c.damage);

    // The daemon's own start-up and rebuild over the same file.
    fake.now = T + 3600;
    fake.boot = T - 10'000;
    UsageLog opened;
    // openUsageLog is expected to return 0 even for the damaged files here, and must repair the
    // count exactly where the decoder said it would.
    ASSERT_EQ(opened.openUsageLog(), 0);
    EXPECT_EQ(opened.countRepaired(), log.countRepaired);
    UsageSummary summary;
    // The rebuild adds into this summary, so it starts from initSummary each time.
    initSummary(&summary, 1);
    const bool rebuilt = opened.rebuildSummary(&summary) == 0;
    // A rebuild succeeds only when the decoder found no stopping damage and at least one counted
    // slot; the empty log therefore expects a failed rebuild.
    EXPECT_EQ(rebuilt, firstStop(log) == nullptr && log.countedSlots > 0);
    if (rebuilt) {
        TrafficTotals totals{};
        for (const LogRecord& record : log.records) {
            // Categories at or above CATEGORY_COUNT are skipped, as the "counted in no category"
            // damage says the rebuild does.
            if (record.category < CATEGORY_COUNT) {
                receivedOf(totals, static_cast<int>(record.category)) += record.in;
                sentOf(totals, static_cast<int>(record.category)) += record.out;
            }
        }
        // Compares the rebuilt all-time totals with the decoder's sums byte for byte, so every
        // field must match, not only the nonzero ones.
        EXPECT_EQ(std::memcmp(&summary.allTime, &totals, sizeof totals), 0);
    }
}

// Turns each case's description into a test name by replacing every character that is not a letter
// or digit with an underscore, since gtest accepts only such names.
INSTANTIATE_TEST_SUITE_P(Logs, UsageLogFileTest, ::testing::ValuesIn(LOG_CASES),
                         [](const ::testing::TestParamInfo<LogCase>& test) {
                             std::string name;
                             for (const char* c = test.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// The reader takes the slots a block at a time: a log of several blocks,
// with pairs across the block borders, read against the daemon's rebuild.
TEST(UsageLogBlocks, ALogOfManyBlocksCountsAsTheRebuildCountsIt) {
    ScopedTimeZone zone("UTC");
    TestRoot root;
    FakePlatform fake;
    // Pairs are placed so their IN half is the last slot of one read and their OUT half the first
    // of the next, which only a reader that carries a half across reads decodes.
    constexpr size_t BLOCK = 16384;  // slots a read takes
    // 32778 slots: two full blocks plus ten, so a third, partial block is read too.
    constexpr size_t SLOTS = 2 * BLOCK + 10;
    std::vector<UsageLogEntry> slots;
    // The loop stops one slot short so the lone IN half can be added last; it counts slots, while
    // i counts iterations, so a pair takes one iteration and two slots.
    for (size_t i = 0; slots.size() < SLOTS - 1; ++i) {
        const auto time = static_cast<int32_t>(T + 30 * i);
        // At sizes 16383 and 32767 the IN half lands on a block's last slot and its OUT half on
        // the next block's first.
        if (slots.size() == BLOCK - 1 || slots.size() == 2 * BLOCK - 1) {
            slots.push_back({time, 0x11, 0, 7, 1});  // 2^32 + 7 in, across the border
            slots.push_back({time, 0x21, 0, 9, 0});
        } else {
            // Compact records cycle through categories 0, 1 and 2 by iteration.
            slots.push_back({time, static_cast<uint16_t>(0x30 | (i % 3)), 0, 1, 2});
        }
    }
    // A lone IN half at the end, left out of the count start-up repairs.
    slots.push_back({T + 30 * static_cast<int32_t>(SLOTS), 0x10, 0, 5, 0});
    root.writeFile(root.dataFile(USAGE_LOG_NAME), logBytes(0, slots));

    DecodedLog log;
    std::string error;
    ASSERT_TRUE(readUsageLogFile(root.dataFile(USAGE_LOG_NAME), log, error)) << error;
    // 32777 counted: every slot but the trailing lone IN half.
    EXPECT_EQ(log.countedSlots, SLOTS - 1);
    // Two pairs each fold two slots into one record, and the lone half makes none: 32778 - 2 - 1 =
    // 32775.
    ASSERT_EQ(log.records.size(), SLOTS - 3);
    // Slots 0 to 16382 are one record each, so record 16383 is the first pair, whose in is 1 *
    // 2^32 + 7 and out 0 * 2^32 + 9.
    EXPECT_EQ(log.records[BLOCK - 1], (LogRecord{BLOCK - 1, log.records[BLOCK - 1].time, 1, TWO_TO_32 + 7, 9, true}));
    // The first pair's OUT half shifts later records one slot past their index, so record 32766
    // begins at slot 32767, the second pair.
    EXPECT_EQ(log.records[2 * BLOCK - 2].slot, 2 * BLOCK - 1);
    EXPECT_EQ(log.records[2 * BLOCK - 2].in, TWO_TO_32 + 7);
    EXPECT_EQ(log.records.back().slot, SLOTS - 2);
    ASSERT_EQ(log.damage.size(), 1u);
    EXPECT_EQ(log.damage[0].slot, SLOTS - 1);

    // The fake clock is set an hour past the latest slot time; boot matches the log's epoch.
    fake.now = T + 30 * static_cast<int32_t>(SLOTS) + 3600;
    fake.boot = T - 10'000;
    UsageLog opened;
    ASSERT_EQ(opened.openUsageLog(), 0);
    UsageSummary summary;
    initSummary(&summary, 1);
    ASSERT_EQ(opened.rebuildSummary(&summary), 0);
    opened.closeUsageLog();
    TrafficTotals totals{};
    for (const LogRecord& record : log.records) {
        // No category check is needed here: every record in this log is category 0, 1 or 2.
        receivedOf(totals, static_cast<int>(record.category)) += record.in;
        sentOf(totals, static_cast<int>(record.category)) += record.out;
    }
    EXPECT_EQ(std::memcmp(&summary.allTime, &totals, sizeof totals), 0);
}

class UsageLogRefusalTest : public ::testing::Test {
protected:
    ScopedTimeZone zone{"UTC"};
    TestRoot root;
    const std::string logPath = root.dataFile(USAGE_LOG_NAME);
};

TEST_F(UsageLogRefusalTest, RefusesWhatIsNoUsageLog) {
    std::vector<uint8_t> shortStart = logBytes(0, {});
    // Cut to 40 bytes: the start of a valid header but shorter than its 64 bytes.
    shortStart.resize(40);
    const std::vector<uint8_t> text(100, 'x');  // header size and version 0x78787878
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
        // clang-format off
    } cases[] = {
        {"empty", {}, " is not a usage log: 0 bytes, shorter than the 64-byte header"},
        {"a header's start", shortStart, " is not a usage log: 40 bytes, shorter than the 64-byte header"},
        {"text", text,
         " is not a usage log: header size 2021161080, version 2021161080 (a usage log has 64 and 16)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.writeFile(logPath, c.bytes);
        DecodedLog log;
        std::string error;
        EXPECT_FALSE(readUsageLogFile(logPath, log, error));
        // Every refusal names the file first, then why it is no usage log.
        EXPECT_EQ(error, logPath + c.error);
    }
}

TEST_F(UsageLogRefusalTest, RefusesWhatItCannotReadSafely) {
    DecodedLog log;
    std::string error;
    // The data folder does not exist yet, and the error blames the folder rather than the file
    // inside it.
    EXPECT_FALSE(readUsageLogFile(logPath, log, error));
    EXPECT_EQ(error, "cannot open the data folder " + root.host(DATA_FOLDER) + ": No such file or directory");

    // A path outside the data folder fails on the file itself.
    const std::string elsewhere = root.host("/tmp/missing.dat");
    EXPECT_FALSE(readUsageLogFile(elsewhere, log, error));
    EXPECT_EQ(error, "cannot open " + elsewhere + ": No such file or directory");

    // Nobody ever writes to it: an open that waited for a writer would hang here.
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0777), 0);
    ASSERT_EQ(mkfifo(logPath.c_str(), 0666), 0);
    EXPECT_FALSE(readUsageLogFile(logPath, log, error));
    EXPECT_EQ(error, logPath + " is a FIFO, not a regular file");

    const std::string folder = root.host("/tmp");
    // A folder is refused by its type, in the same way as the FIFO above.
    EXPECT_FALSE(readUsageLogFile(folder, log, error));
    EXPECT_EQ(error, folder + " is a folder, not a regular file");

    // A sparse file one byte past the cap, refused before anything is read.
    const std::string huge = root.host("/tmp/huge.dat");
    root.writeFile(huge, logBytes(0, {}));
    // truncate grows the file to USAGE_LOG_SIZE_CAP + 1 bytes without writing them; the message
    // gives the cap as 1073741824.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(USAGE_LOG_SIZE_CAP) + 1), 0);
    EXPECT_FALSE(readUsageLogFile(huge, log, error));
    EXPECT_EQ(error, huge + " is larger than 1073741824 bytes, more than such a file ever holds");
}

TEST_F(UsageLogRefusalTest, SaysSoWhenTheFileShrinksWhileItIsRead) {
    root.writeFile(logPath, logBytes(2, {{T, 0x30, 0, 1, 2}, {T + 30, 0x30, 0, 3, 4}}));
    UsageLogFile reader;
    std::string error;
    // open and decode are separate steps, so the file can be cut between them.
    ASSERT_TRUE(reader.open(logPath, error)) << error;
    // Leaves the header and one of the two slots the opened file held.
    ASSERT_EQ(truncate(logPath.c_str(), LOG_HEADER_SIZE + LOG_SLOT_SIZE), 0);
    struct : LogSink {
        size_t records = 0;
        void record(const LogRecord&) override { ++records; }
        void damage(const LogDamage&) override {}
    } sink;
    // The shrink is reported before any record reaches the sink, so a caller never gets part of a
    // log with an error.
    EXPECT_FALSE(reader.decode(sink, error));
    EXPECT_EQ(error, logPath + " became shorter while it was read");
    EXPECT_EQ(sink.records, 0u);
}

// Links are refused only on the default data-folder path; a path the user names may be a link and
// is read through it.
TEST_F(UsageLogRefusalTest, FollowsALinkOnlyWhereTheUserNamedIt) {
    const std::string target = root.host("/tmp/planted.dat");
    root.writeFile(target, logBytes(1, {{T, 0x30, 0, 1, 2}}));
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0777), 0);
    ASSERT_EQ(symlink(target.c_str(), logPath.c_str()), 0);
    const std::string named = root.host("/tmp/named.dat");
    ASSERT_EQ(symlink(target.c_str(), named.c_str()), 0);

    DecodedLog log;
    std::string error;
    // The same target file, reached through a link inside the data folder, is refused.
    EXPECT_FALSE(readUsageLogFile(defaultUsageLogPath(), log, error));
    EXPECT_EQ(error, logPath + " is a symbolic link: the data folder's files are never read through one");
    ASSERT_TRUE(readUsageLogFile(named, log, error)) << error;
    EXPECT_EQ(log.records.size(), 1u);

    // Nor through a link at the folder itself.
    ASSERT_EQ(unlink(logPath.c_str()), 0);
    ASSERT_EQ(rmdir(root.host(DATA_FOLDER).c_str()), 0);
    // Replaces the data folder with a link to /tmp, which holds a valid log under the usual name.
    ASSERT_EQ(symlink(root.host("/tmp").c_str(), root.host(DATA_FOLDER).c_str()), 0);
    root.writeFile(root.host("/tmp/" + std::string(USAGE_LOG_NAME)), logBytes(1, {{T, 0x30, 0, 1, 2}}));
    EXPECT_FALSE(readUsageLogFile(defaultUsageLogPath(), log, error));
    // Only the message's start is checked, since the system error text after it is not fixed here.
    EXPECT_EQ(error.rfind("cannot open the data folder " + root.host(DATA_FOLDER) + ": ", 0), 0u) << error;
}

TEST_F(UsageLogRefusalTest, ShowSaysWhyItFailed) {
    // A path longer than any fixed line buffer: the message still names it whole.
    const std::string folder(200, 'f');
    // Three 200-character folders make a path over 600 characters long.
    const std::string path = root.host("/tmp/" + folder + "/" + folder + "/" + folder + "/short.dat");
    root.writeFile(path, {1, 2, 3});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // showUsageLog writes its failure to stderr, prefixed with the tool's name, and returns
    // EXIT_FAILED without printing anything to stdout.
    const int status = showUsageLog(path, false, ToolOptions{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, EXIT_FAILED);
    EXPECT_EQ(err, "kestrovectl: " + path + " is not a usage log: 3 bytes, shorter than the 64-byte header\n");
    EXPECT_EQ(out, "");
}

// What `kestrovectl log` writes for the log at `path`.
std::string logOutput(const std::string& path, bool json, const ToolOptions& options) {
    OutputStream out;
    std::string error;
    // Each caller expects the write to succeed; the text it built is returned for matching.
    EXPECT_TRUE(writeUsageLog(path, json, options, out, error)) << error;
    return out.text();
}

class UsageLogOutputTest : public ::testing::Test {
protected:
    ScopedTimeZone zone{"UTC"};
    TestRoot root;
    const std::string logPath = root.dataFile(USAGE_LOG_NAME);
};

TEST_F(UsageLogOutputTest, TextShowsEachRecordAndDamageAtItsSlot) {
    // Killed before its header was written back: a count of 2 over 5 slots.
    root.writeFile(logPath, logBytes(2, {{T, 0x30, 0, 1536, 2000},
                                         {T + 30, 0x21, 0, 1, 0},
                                         {T + 60, 0x11, 0, 5, 1},
                                         {T + 61, 0x21, 0, 7, 0},
                                         {T + 90, 0x35, 0, 1, 1}}));
    // File size 144 = 64 + 5 * 16; the entry count of 2 is read as 5; the epoch 1699990000 is T -
    // 10'000. Slot 1 stops a rebuild, and the pair at slot 2 has in 1 * 2^32 + 5 = 4294967301,
    // about 4.0 GiB, with out 0 because its OUT half's time is T + 61.
    const std::string expected = "usage log      " + logPath +
                                 "\n"
                                 "file size      144 B\n"
                                 "header size    64\n"
                                 "version        16\n"
                                 "entry count    2\n"
                                 "epoch          2023-11-14 19:26:40 UTC (1699990000)\n"
                                 "reserved       all zero\n"
                                 "in the file    5 entries of 16 bytes\n"
                                 "entries read   5 (the daemon brings the entry count into line with the file)\n"
                                 "\n"
                                 "     0  2023-11-14 22:13:20 UTC  wifi      in 1.5 KiB    out 2.0 KiB\n"
                                 "     1  ! an OUT half where a record begins (flags 0x0021): a rebuild fails here\n"
                                 "     2  2023-11-14 22:14:20 UTC  cellular  in 4.0 GiB    out 0 B "
                                 "pair\n"
                                 "     3  ! the OUT half has another time (1700000061, not 1700000060): the pair's out "
                                 "count is 0\n"
                                 "     4  2023-11-14 22:14:50 UTC  category 5  in 1 B        out 1 B\n"
                                 "     4  ! category 5 is none of wifi, cellular, hotspot: counted in no category\n"
                                 "\n"
                                 "totals\n"
                                 "  wifi      in 1.5 KiB     out 2.0 KiB\n"
                                 "  cellular  in 4.0 GiB     out 0 B\n"
                                 "  hotspot   in 0 B         out 0 B\n"
                                 "rebuild        fails at entry 1\n";
    EXPECT_EQ(logOutput(logPath, false, ToolOptions{}), expected);

    ToolOptions exact;
    exact.bytes = true;
    const std::string bytesText = logOutput(logPath, false, exact);
    // With exact bytes the pair's in is printed whole, 4294967301 B, in place of 4.0 GiB.
    EXPECT_NE(bytesText.find("  cellular  in 4294967301 B out 0 B pair\n"), std::string::npos) << bytesText;
}

TEST_F(UsageLogOutputTest, SizesRoundAsEverySizeOfTheToolRounds) {
    // The IN half holds 0xFFFFFFFF in both words, so the pair's in is 2^64 - 1, the largest count,
    // shown as 16.0 EiB.
    root.writeFile(logPath, logBytes(4, {{T, 0x30, 0, 1023, 1280},
                                         {T, 0x30, 0, 1048524, 1048525},
                                         {T, 0x10, 0, 0xFFFFFFFF, 0xFFFFFFFF},
                                         {T, 0x20, 0, 0, 0}}));
    const std::string text = logOutput(logPath, false, ToolOptions{});
    const char* const lines[] = {
        // 1280 B is 1.25 KiB exactly: half to even.
        "     0  2023-11-14 22:13:20 UTC  wifi      in 1023 B     out 1.2 KiB\n",
        // 1023.949 KiB, and 1023.950 KiB, which would print as 1024.0.
        "     1  2023-11-14 22:13:20 UTC  wifi      in 1023.9 KiB out 1.0 MiB\n",
        "     2  2023-11-14 22:13:20 UTC  wifi      in 16.0 EiB   out 0 B pair\n",
    };
    for (const char* line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// A record's line fits 80 columns with the widest figures, a pair's mark
// and a zone whose abbreviation is an offset, even at the eight-digit entry
// numbers of a log at its size cap (two more than the six here).
TEST_F(UsageLogOutputTest, RecordLinesFit80Columns) {
    const ScopedTimeZone kathmandu("Asia/Kathmandu");  // "+0545"
    root.writeFile(logPath, logBytes(4, {{T, 0x30, 0, 1048524, 1048524},
                                         {T, 0x11, 0, 1073636966, 0},
                                         {T, 0x21, 0, 1073636966, 0},
                                         {T, 0x32, 0, 1023, 1023}}));
    // A log at the cap holds 1073741824 / 16 = 67108864 slots, eight digits, two more than the six
    // this output pads to; that width is added to each measured line.
    const size_t eightDigitSlots = std::to_string(USAGE_LOG_SIZE_CAP / LOG_SLOT_SIZE).size() - 6;
    std::istringstream lines(logOutput(logPath, false, ToolOptions{}));
    int records = 0;
    for (std::string line; std::getline(lines, line);) {
        // Only record lines carry the time with the zone's "+0545" abbreviation, so header, damage
        // and total lines are skipped.
        if (line.find(" +0545  ") == std::string::npos)
            continue;
        ++records;
        EXPECT_LE(line.size() + eightDigitSlots, 80U) << line;
    }
    // Slot 0, the pair at slots 1 and 2, and slot 3 make three record lines.
    EXPECT_EQ(records, 3);
}

TEST_F(UsageLogOutputTest, JsonHoldsTheWholeDecodingWithExactCounts) {
    root.writeFile(logPath, logBytes(3, {{T, 0x30, 0, 100, 200}, {T + 30, 0x12, 0, 1, 1}, {T + 30, 0x22, 0, 2, 0}}));
    // fileSize 112 = 64 + 3 * 16; the hotspot pair's in is 1 * 2^32 + 1 = 4294967297 and its out 0
    // * 2^32 + 2 = 2, written as exact integers.
    nlohmann::json expected = nlohmann::json::parse(R"({
      "path": "",
      "fileSize": 112,
      "header": {"headerSize": 64, "version": 16, "entryCount": 3,
                 "epoch": {"epoch": 1699990000, "local": "2023-11-14T19:26:40+00:00"},
                 "reservedZero": true},
      "headerAccepted": true,
      "wholeSlots": 3,
      "countedSlots": 3,
      "countRepaired": false,
      "strayBytes": 0,
      "records": [
        {"slot": 0, "time": {"epoch": 1700000000, "local": "2023-11-14T22:13:20+00:00"},
         "category": "wifi", "categoryCode": 0, "in": 100, "out": 200, "pair": false},
        {"slot": 1, "time": {"epoch": 1700000030, "local": "2023-11-14T22:13:50+00:00"},
         "category": "hotspot", "categoryCode": 2, "in": 4294967297, "out": 2, "pair": true}
      ],
      "damage": [],
      "totals": {"wifiIn": 100, "wifiOut": 200, "gprsIn": 0, "gprsOut": 0,
                 "hotspotIn": 4294967297, "hotspotOut": 2},
      "rebuild": {"succeeds": true, "failsAtSlot": null, "reason": null}
    })");
    // The path is known only at run time, so it is put in after parsing.
    expected["path"] = logPath;
    // Written piece by piece, yet laid out as the library lays out the whole object.
    EXPECT_EQ(logOutput(logPath, true, ToolOptions{}), expected.dump(2) + "\n");
}

TEST_F(UsageLogOutputTest, DamageOfAGarbageLogIsListedInTheTextAndCountedBeyondAThousandInTheJson) {
    // Nothing but stray OUT halves: a damage line each.
    const std::vector<UsageLogEntry> slots(1003, UsageLogEntry{T, 0x21, 0, 1, 0});
    root.writeFile(logPath, logBytes(1003, slots));
    const std::string text = logOutput(logPath, false, ToolOptions{});
    // The text lists all 1003, up to slot 1002, directly before the totals.
    EXPECT_NE(text.find("  1002  ! an OUT half where a record begins (flags 0x0021): a rebuild fails here\n"
                        "\ntotals\n"),
              std::string::npos);
    EXPECT_NE(text.find("rebuild        fails at entry 0\n"), std::string::npos);

    const nlohmann::json json = nlohmann::json::parse(logOutput(logPath, true, ToolOptions{}));
    // JSON lists the first 1000 damage entries and counts the rest in damageNotListed.
    ASSERT_EQ(json["damage"].size(), 1000u);
    EXPECT_EQ(json["damage"][999]["slot"], 999);
    EXPECT_EQ(json["damageNotListed"], 3);
    EXPECT_EQ(json["records"], nlohmann::json::array());
    EXPECT_EQ(json["rebuild"]["failsAtSlot"], 0);
}

}  // namespace

namespace {

// The first slots of the records that `log --json` lists for `window`.
std::vector<size_t> shownSlots(const std::string& path, const LogWindow& window) {
    // Always the JSON form, so slots can be read from the records without parsing text.
    OutputStream out;
    std::string error;
    EXPECT_TRUE(writeUsageLog(path, true, ToolOptions{}, out, error, window)) << error;
    std::vector<size_t> slots;
    const nlohmann::json document = nlohmann::json::parse(out.text());
    for (const nlohmann::json& record : document["records"])
        slots.push_back(record["slot"].get<size_t>());
    return slots;
}

// Records occupy slots 0, 1, 2 (the pair over 2 and 3), 4 and 5, and a window counts records, not
// slots.
TEST_F(UsageLogOutputTest, TailAndSinceShowOnlyTheirRecordsAndStartAtWholeRecords) {
    // Records at 22:13:20, 22:13:50, a pair at 22:14:20 (slots 2 and 3),
    // 22:15:20 and 22:16:20.
    root.writeFile(logPath, logBytes(6, {{T, 0x30, 0, 1, 1},
                                         {T + 30, 0x31, 0, 2, 2},
                                         {T + 60, 0x10, 0, 5, 0},
                                         {T + 60, 0x20, 0, 7, 0},
                                         {T + 120, 0x32, 0, 3, 3},
                                         {T + 180, 0x30, 0, 4, 4}}));
    // Builds a window from a local date or minute, read in the fixture's UTC, with an optional
    // tail within it.
    const auto since = [](const char* date, size_t tail = 0) {
        LogWindow window;
        window.since = readLocalDate(date, window.sinceTime);
        EXPECT_TRUE(window.since) << date;
        window.tail = tail;
        return window;
    };
    struct Case {
        const char* name;
        LogWindow window;
        std::vector<size_t> slots;
    };
    // "tail 3" shows slot 2 and not 3: the last three records are the pair and the two after it,
    // and a pair is shown at its first half.
    const Case cases[] = {
        {"whole", LogWindow{}, {0, 1, 2, 4, 5}},
        {"tail 1", LogWindow{.tail = 1}, {5}},
        {"tail 2", LogWindow{.tail = 2}, {4, 5}},
        {"tail 3 begins at the pair's first half", LogWindow{.tail = 3}, {2, 4, 5}},
        {"tail beyond the log", LogWindow{.tail = 10}, {0, 1, 2, 4, 5}},
        {"since a day", since("2023-11-14"), {0, 1, 2, 4, 5}},
        {"since the pair's minute", since("2023-11-14T22:14"), {2, 4, 5}},
        {"since a later minute", since("2023-11-14T22:15"), {4, 5}},
        {"since after the last", since("2023-11-14T22:17"), {}},
        {"since and tail", since("2023-11-14T22:14", 1), {5}},
        {"tail within since", since("2023-11-14T22:15", 5), {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownSlots(logPath, c.window), c.slots);
    }

    // The text says which records it shows and totals only them.
    OutputStream out;
    std::string error;
    // With a window the header line says what is shown, the totals cover only those records as
    // received and sent, and no rebuild line follows.
    ASSERT_TRUE(writeUsageLog(logPath, false, ToolOptions{}, out, error, LogWindow{.tail = 2})) << error;
    const std::string text = out.text();
    EXPECT_NE(text.find("shown          the last 2 records\n\n"
                        "     4  2023-11-14 22:15:20 UTC  hotspot   in 3 B        out 3 B\n"
                        "     5  2023-11-14 22:16:20 UTC  wifi      in 4 B        out 4 B\n"
                        "\n"
                        "totals of these records\n"
                        "  wifi      received 4 B         sent 4 B\n"
                        "  cellular  received 0 B         sent 0 B\n"
                        "  hotspot   received 3 B         sent 3 B\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("rebuild"), std::string::npos) << text;

    // Records out of the order of time (a clock set back; usage that waited
    // across a midnight and was written after it with its own day's time):
    // a window by time holds every record of its time, wherever it stands.
    root.writeFile(logPath, logBytes(5, {{T + 120, 0x30, 0, 1, 1},
                                         {T, 0x31, 0, 2, 2},
                                         {T + 180, 0x32, 0, 3, 3},
                                         {T + 60, 0x30, 0, 4, 4},
                                         {T + 150, 0x31, 0, 5, 5}}));
    // Times here are 22:15:20, 22:13:20, 22:16:20, 22:14:20 and 22:15:50; since keeps every record
    // at or after its minute wherever it stands, while tail alone takes the file's last records.
    const Case unordered[] = {
        {"since the first's minute", since("2023-11-14T22:15"), {0, 2, 4}},
        {"since a minute in between", since("2023-11-14T22:14"), {0, 2, 3, 4}},
        {"the last of them", since("2023-11-14T22:15", 2), {2, 4}},
        {"tail alone goes by the file", LogWindow{.tail = 2}, {3, 4}},
    };
    for (const Case& c : unordered) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownSlots(logPath, c.window), c.slots);
    }
}

TEST(LogSinceDate, ReadsALocalDateOrMinuteAndNothingElse) {
    // Berlin is one hour ahead of UTC in November and two in July, so midnight on 2023-11-14 is
    // 23:00 UTC on the 13th, and 2023-07-01 is 22:00 UTC on June 30.
    ScopedTimeZone zone("Europe/Berlin");
    const std::pair<const char*, int32_t> good[] = {
        {"2023-11-14", testing_support::utc(2023, 11, 13, 23)},
        {"2023-11-14T22:14", testing_support::utc(2023, 11, 14, 21, 14)},
        {"2024-02-29T00:00", testing_support::utc(2024, 2, 28, 23)},
        {"2023-07-01", testing_support::utc(2023, 6, 30, 22)},
    };
    for (const auto& [text, time] : good) {
        int32_t read = 0;
        EXPECT_TRUE(readLocalDate(text, read)) << text;
        EXPECT_EQ(read, time) << text;
    }
    // Only "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" with an upper-case T is read; 2023 has no February
    // 29, though 2024 does, and hour 24 or minute 60 is refused.
    for (const char* text :
         {"", "2023-11-14T22", "2023-11-14 22:14", "2023-11-14T22:14:00", "2023-1-14", "+023-11-14", "2023-13-01",
          "2023-02-29", "2023-02-30", "2023-11-14T24:00", "2023-11-14T22:60", "2023-11-14t22:14", "today"}) {
        int32_t read = 0;
        EXPECT_FALSE(readLocalDate(text, read)) << text;
    }
}

}  // namespace
