// The summary cache as kestrovectl judges it, checked against what the
// daemon's start-up makes of the same files.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/cache.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "data_files.h"
#include "summary_format.h"
#include "support/test_root.h"
#include "support/usage_log_builder.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;
using testing_support::UsageLogBuilder;

namespace {

// Checks how kestrovectl judges the daemon's summary cache, holding each verdict to what the
// daemon's own start-up does with the same files. Helpers build byte images: a saved record, a
// record followed by a trailer counting the log entries it has seen, a separate state file bound
// to a record by its checksum, and usage logs. Each case writes these files into a fresh test root
// and reads the cache with readSummaryCache for its rejections. It then runs recoverSummary and
// checks that the saved record survives exactly when the cache was accepted. Two further tests
// cover the printed and JSON report and the refusal of missing or foreign files. T is the saved
// record's sample time, and the log timestamps are built from it.
constexpr int32_t T = 1'700'000'000;

// A record start-up would take as it is, told apart from any rebuilt one.
UsageSummary savedRecord() {
    UsageSummary record;
    initSummary(&record, 1);
    record.sampleTime = T;
    // The value 12345 is what the first test's memcmp looks for when it decides whether start-up
    // kept this record.
    record.allTime.wifiIn = 12345;
    return record;
}

std::vector<uint8_t> imageOf(const UsageSummary& record) {
    // The image is the record's raw bytes, exactly one record long; the report test shows that
    // length as 400 B.
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// A log whose stored count of 0 disagrees with its one slot, as a killed run leaves it.
std::vector<uint8_t> unsavedLog() {
    // The builder's stored count is forced to 0 while one compact entry is written, which gives
    // the mismatch that the "LOG" rejection describes.
    return UsageLogBuilder().entryCount(0).compact(T, wifi, 1, 2).bytes();
}

// The state as the daemon saves it, having seen `entries` entries of the
// log.
SavedState stateThatSaw(uint32_t entries) {
    SavedState state{};
    state.magic = SAVED_STATE_MAGIC;
    state.stateSize = sizeof state;
    state.bootFirstSlot = BOOT_SLOT_UNKNOWN;
    state.logEntryCount = entries;
    state.zoneOffsetSeconds = 0;
    return state;
}

// The state file beside the cache, bound to `record`.
std::vector<uint8_t> stateFileOf(const UsageSummary& record, uint32_t entries) {
    const SavedState state = stateThatSaw(entries);
    // The header's size field covers the header and the state together, and the record's checksum,
    // passed last, ties this state to one record.
    const StateFileHeader header{STATE_FILE_MAGIC, STATE_FILE_VERSION, sizeof header + sizeof state, 0,
                                 recordChecksum(record)};
    std::vector<uint8_t> bytes(sizeof header + sizeof state);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &state, sizeof state);
    return bytes;
}

// The record with a trailer as an older daemon saved it, having seen
// `entries` entries of the log.
std::vector<uint8_t> imageWithTrailer(const UsageSummary& record, uint32_t entries) {
    SavedState trailer{};
    trailer.magic = SAVED_STATE_MAGIC;
    trailer.stateSize = SAVED_STATE_SECOND_SIZE;  // an older daemon's form
    trailer.bootFirstSlot = BOOT_SLOT_UNKNOWN;
    trailer.logEntryCount = entries;
    trailer.zoneOffsetSeconds = 0;
    std::vector<uint8_t> bytes = imageOf(record);
    // The file is the record followed by only the first SAVED_STATE_SECOND_SIZE bytes of the
    // state, which is the shorter form.
    bytes.resize(sizeof record + SAVED_STATE_SECOND_SIZE);
    std::memcpy(bytes.data() + sizeof record, &trailer, SAVED_STATE_SECOND_SIZE);
    return bytes;
}

// A log of two entries, its count saved with them.
std::vector<uint8_t> twoEntryLog() {
    return UsageLogBuilder().compact(T - 60, wifi, 1, 2).compact(T - 30, wifi, 3, 4).bytes();
}

// One cache layout and the rejections expected for it. The rejections "LOG" and "SEEN" are
// expanded by the test into full messages that include the log's path under the test root.
struct CacheCase {
    const char* name;
    std::vector<uint8_t> cache;
    std::vector<uint8_t> log;  // empty: none beside the cache
    std::vector<std::string> rejections;
    // This field comes last and has a default, so cases without a state file can leave it out.
    std::vector<uint8_t> state = {};  // empty: none beside the cache
};

std::vector<CacheCase> cacheCases() {
    UsageSummary wrongSize = savedRecord();
    wrongSize.recordSize = 399;
    UsageSummary wrongVersion = savedRecord();
    wrongVersion.version = 15;
    std::vector<uint8_t> shortFile = imageOf(savedRecord());
    shortFile.resize(8);
    std::vector<uint8_t> longFile = imageOf(savedRecord());
    // Bytes past the record, filled with 0xEE, still leave the cache accepted: the longer file
    // expects no rejection.
    longFile.resize(450, 0xEE);
    UsageSummary otherRecord = savedRecord();
    // This record differs by one count, so a state file made from it is bound to another record.
    // That state's count of 1 is then not held against the cache, and the cache stays accepted.
    otherRecord.allTime.wifiIn += 1;
    // Entry counts decide the verdict. A trailer or state that has seen at least the log's 2
    // entries (2 or 5) is accepted, while 1 means a later save failed. Where both a trailer and a
    // state are present, the trailer's 2 is what counts.
    return {
        {"whole record", imageOf(savedRecord()), {}, {}},
        {"longer file", longFile, {}, {}},
        {"wrong record size", imageOf(wrongSize), {}, {"record size 399, not 400"}},
        {"wrong version", imageOf(wrongVersion), {}, {"version 15, not 16"}},
        {"short file", shortFile, {}, {"the file holds 8 bytes, not a whole 400-byte record"}},
        {"log appended to after the cache was saved", imageOf(savedRecord()), unsavedLog(), {"LOG"}},
        {"cache that has seen every entry", imageWithTrailer(savedRecord(), 2), twoEntryLog(), {}},
        {"cache that has seen more (a log made anew)", imageWithTrailer(savedRecord(), 5), twoEntryLog(), {}},
        {"cache from before a failed save", imageWithTrailer(savedRecord(), 1), twoEntryLog(), {"SEEN"}},
        {"state that has seen every entry", imageOf(savedRecord()), twoEntryLog(), {}, stateFileOf(savedRecord(), 2)},
        {"state from before a failed save",
         imageOf(savedRecord()),
         twoEntryLog(),
         {"SEEN"},
         stateFileOf(savedRecord(), 1)},
        {"state of another record", imageOf(savedRecord()), twoEntryLog(), {}, stateFileOf(otherRecord, 1)},
        {"trailer before the state beside it",
         imageWithTrailer(savedRecord(), 2),
         twoEntryLog(),
         {},
         stateFileOf(savedRecord(), 1)},
    };
}

class SummaryCacheTest : public ::testing::Test {
protected:
    ScopedTimeZone zone{"UTC"};
    FakePlatform fake;
};

TEST_F(SummaryCacheTest, JudgesTheCacheAsStartUpDoes) {
    // The log entries at T - 60 and T - 30 fall between the fake boot and the fake now.
    fake.now = T + 60;
    fake.boot = T - 10'000;
    for (const CacheCase& c : cacheCases()) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        const std::string path = root.dataFile("cache");
        root.writeFile(path, c.cache);
        if (!c.log.empty())
            root.writeFile(root.dataFile(USAGE_LOG_NAME), c.log);
        if (!c.state.empty())
            root.writeFile(root.dataFile(DAEMON_STATE_NAME), c.state);
        std::vector<std::string> rejections = c.rejections;
        // Here the log holds 1 entry against a header count of 0.
        if (rejections == std::vector<std::string>{"LOG"})
            rejections = {
                "the usage log beside it (" + root.dataFile(USAGE_LOG_NAME) +
                ") has 1 entries where its header counts 0: the daemon that last wrote to it never saved this cache"};
        // Here twoEntryLog's 2 entries are set against the 1 that the trailer or state has seen.
        if (rejections == std::vector<std::string>{"SEEN"})
            rejections = {"the usage log beside it (" + root.dataFile(USAGE_LOG_NAME) +
                          ") counts 2 entries, more than the 1 this cache has seen: a later save of it failed"};

        SummaryCacheFile cache;
        std::string error;
        ASSERT_TRUE(readSummaryCache(path, cache, error)) << error;
        // fileSize is the file's own length, so the 450-byte and 8-byte cases are reported as
        // written.
        EXPECT_EQ(cache.saved.fileSize, c.cache.size());
        EXPECT_EQ(cache.rejections, rejections);
        // A cache is accepted exactly when it has no rejection.
        EXPECT_EQ(cache.accepted, rejections.empty());

        // Start-up keeps the saved record exactly when it accepts the cache.
        DaemonState start;
        ASSERT_EQ(start.log.openUsageLog(), 0);
        start.summary.recordSize = SUMMARY_RECORD_SIZE;
        ::testing::internal::CaptureStdout();  // "rebuild failed!" where the log is empty
        recoverSummary(start, readSavedCache(), 1);
        ::testing::internal::GetCapturedStdout();
        const UsageSummary saved = savedRecord();
        // When the cache is accepted, the whole record must match byte for byte; when it is
        // rejected, it must differ, which tells a kept record from a rebuilt one.
        EXPECT_EQ(std::memcmp(&start.summary, &saved, sizeof saved) == 0, cache.accepted);
        start.log.closeUsageLog();
    }
}

TEST_F(SummaryCacheTest, ShowsTheVerdictThenTheRecord) {
    TestRoot root;
    UsageSummary record = savedRecord();
    // Version 15 is rejected, so the report shows a verdict of no with that one reason.
    record.version = 15;
    root.writeFile(root.dataFile("cache"), imageOf(record));
    const std::string path = root.dataFile("cache");

    ::testing::internal::CaptureStdout();
    // An empty path makes the command read the cache in the data folder, whose path is printed on
    // the report's first line.
    EXPECT_EQ(showSummaryCache("", false, ToolOptions{}), EXIT_OK);
    const std::string text = ::testing::internal::GetCapturedStdout();
    // The text is the labelled verdict block, with each reason indented beneath the verdict, then
    // a blank line, then the record as formatSummaryFull prints it.
    EXPECT_EQ(text, "summary cache  " + path +
                        "\n"
                        "file size      400 B\n"
                        "accepted       no: the daemon rebuilds the summary from the usage log instead\n"
                        "               version 15, not 16\n"
                        "\n" +
                        formatSummaryFull(record, ToolOptions{}));

    ::testing::internal::CaptureStdout();
    // With the path given and JSON output, the same verdict, reasons, size and record come back as
    // fields.
    EXPECT_EQ(showSummaryCache(path, true, ToolOptions{}), EXIT_OK);
    const nlohmann::json json = nlohmann::json::parse(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(json["accepted"], false);
    EXPECT_EQ(json["rejectedFor"], nlohmann::json({"version 15, not 16"}));
    EXPECT_EQ(json["fileSize"], 400);
    EXPECT_EQ(json["record"], summaryJson(record));
}

TEST_F(SummaryCacheTest, RefusesAMissingOrForeignFile) {
    TestRoot root;
    const std::string path = root.dataFile("cache");
    const struct {
        const char* name;
        bool write;
        std::string message;
    } cases[] = {
        {"missing", false,
         "kestrovectl: cannot open the data folder " + root.host(DATA_FOLDER) + ": No such file or directory\n"},
        {"foreign", true,
         "kestrovectl: " + path +
             " is not a summary cache: record size 0, version 0 (a summary cache has 400 and 16)\n"},
    };
    // The missing case runs first: nothing has been written yet, so the data folder itself is
    // absent and its opening fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write)
            root.writeFile(path, std::vector<uint8_t>(400, 0));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(showSummaryCache("", false, ToolOptions{}), EXIT_FAILED);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        // On refusal nothing goes to standard output; the message goes only to standard error.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
