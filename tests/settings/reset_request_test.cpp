// The reset request across the two start-up steps that apply it: what is
// deleted, what the new log holds, and what stays when the request is not
// due, cannot be read, or cannot be written in full.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/data_folder.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::PlistData;
using testing_support::PlistEntries;
using testing_support::PlistFormat;
using testing_support::PlistValue;
using testing_support::TestRoot;

namespace {

// Lies before the fake platform's boot time, so a request carrying it counts as due; it is also
// below 2^31, so the casts to int32_t keep its value.
constexpr int64_t REQUEST_TIME = 1'699'000'000;  // before the fake boot

// One logical log record as records() reassembles it, whether it took one slot or an IN/OUT pair;
// the defaulted == lets whole vectors be compared.
struct Record {
    int32_t time;
    uint32_t category;
    uint64_t in;
    uint64_t out;
    bool operator==(const Record&) const = default;
};

// Lets gtest print a record field by field when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << r.time << ", " << r.category << ", " << r.in << ", " << r.out << "}";
}

// Each test runs once per list format, with the request written in that format.
class ResetRequestTest : public ::testing::TestWithParam<PlistFormat> {
protected:
    // A run's files: a log with one record, a cache with the daemon's state
    // and a damaged log kept aside, and files that only look like such
    // copies.
    void SetUp() override {
        // SetUp also runs again inside the looping tests; the log is closed after the append so
        // that applyRequest opens it from the file.
        ASSERT_EQ(log.openUsageLog(), 0);
        ASSERT_EQ(log.appendLogEntry(wifi, fake.now - 100, 1000, 2000), 0);
        log.closeUsageLog();
        // A reset deletes "cache", "state", "00001.dat.bad" and "00001.dat.bad.3" but keeps
        // "00001.dat.bad.x" and "notes", so these names pin down which kept-aside copies go.
        for (const char* name : {"cache", "state", "00001.dat.bad", "00001.dat.bad.3", "00001.dat.bad.x", "notes"})
            root.writeFile(root.dataFile(name), {1, 2, 3});
        // Snapshot of the log file, for checking that a request left unapplied leaves it byte for
        // byte.
        previousLog = root.readFile(root.dataFile(USAGE_LOG_NAME));
    }

    void writeRequest(const PlistEntries& entries) {
        // An ASSERT failure here returns only from this helper.
        ASSERT_TRUE(testing_support::writePropertyList(root.dataFile(RESET_PLIST_NAME), entries, GetParam()));
    }

    // Both start-up steps around the opening of the log, as a start runs
    // them; the result of the second.
    int applyRequest() {
        // Reading comes before the log is opened and seeding after, the order a start uses; -2
        // marks a failed open apart from the seed's own results, 0 and -1.
        ResetRequest request;
        readResetRequest(&request);
        if (log.openUsageLog() != 0)
            return -2;
        return seedResetRequest(&request, log);
    }

    std::vector<Record> records() const {
        const std::vector<uint8_t> file = root.readFile(root.dataFile(USAGE_LOG_NAME));
        std::vector<Record> result;
        // Walks whole slots after the header; a trailing partial slot is left out.
        for (size_t at = LOG_HEADER_SIZE; at + LOG_SLOT_SIZE <= file.size(); at += LOG_SLOT_SIZE) {
            UsageLogEntry entry;
            std::memcpy(&entry, file.data() + at, sizeof entry);
            const uint32_t category = entry.flags & ENTRY_CATEGORY_MASK;
            // A slot carrying both IN and OUT holds a compact record, with word0 as the in figure
            // and word1 as the out figure.
            if ((entry.flags & (ENTRY_IN | ENTRY_OUT)) == (ENTRY_IN | ENTRY_OUT)) {
                result.push_back({entry.time, category, entry.word0, entry.word1});
                continue;
            }
            // Otherwise the slot must be the IN half of a pair and the next slot its OUT half;
            // each half splits its figure at bit 32, so 5G, 5368709120, is stored as word1 1 and
            // word0 0x40000000.
            EXPECT_EQ(entry.flags & (ENTRY_IN | ENTRY_OUT), ENTRY_IN) << "a pair starts with its IN half";
            UsageLogEntry out{};
            at += LOG_SLOT_SIZE;
            // An OUT half missing at the end of the file leaves out zeroed rather than reading
            // past the buffer.
            if (at + LOG_SLOT_SIZE <= file.size())
                std::memcpy(&out, file.data() + at, sizeof out);
            result.push_back({entry.time, category, (uint64_t{entry.word1} << 32) | entry.word0,
                              (uint64_t{out.word1} << 32) | out.word0});
        }
        return result;
    }

    // Read from the file rather than from the log in memory, so a test can tell whether the epoch
    // reached the disk; a file shorter than the header fills only what it has and the rest stays
    // zero.
    UsageLogHeader storedHeader() const {
        UsageLogHeader header{};
        const std::vector<uint8_t> file = root.readFile(root.dataFile(USAGE_LOG_NAME));
        std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
        return header;
    }

    bool exists(const char* name) const { return root.exists(root.dataFile(name)); }

    void expectNothingApplied() {
        EXPECT_TRUE(exists(RESET_PLIST_NAME)) << "the request stays in place";
        EXPECT_TRUE(exists("cache"));
        EXPECT_TRUE(exists("state"));
        EXPECT_TRUE(exists("00001.dat.bad"));
        EXPECT_EQ(root.readFile(root.dataFile(USAGE_LOG_NAME)), previousLog);
        // The fixture's log was created under the fake boot time, so an applied request would have
        // replaced this epoch with the request's timestamp.
        EXPECT_EQ(log.header().epoch, fake.boot) << "the log keeps its stored epoch";
    }

    // Members are constructed in this order and destroyed in reverse, so the root and the fake
    // platform outlive the log.
    TestRoot root;
    FakePlatform fake;
    UsageLog log;
    std::vector<uint8_t> previousLog;
};

// The format's name becomes the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(BothFormats, ResetRequestTest, ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& param) { return std::string(testing_support::formatName(param.param)); });

TEST_P(ResetRequestTest, DueRequestWipesAndSeeds) {
    struct Case {
        const char* what;
        PlistEntries entries;
        int32_t epoch;
        std::vector<Record> expected;
    };
    // REQUEST_TIME is below 2^31, so the cast keeps its value.
    const int32_t t = static_cast<int32_t>(REQUEST_TIME);
    // Figures use binary multiples: 1K is 1024, 1M is 1048576 and 1.5G is 1.5 × 2^30 = 1610612736.
    // Seeds come in the order gprs, wifi, hotspot whatever the order of the keys; zero figures,
    // the integer -5 and the real 2.5 add no record.
    const Case cases[] = {
        {"gprs only",
         {{"timestamp", REQUEST_TIME}, {"gprs", std::string("1.5G")}, {"hotspot", std::string("0")}},
         t,
         {{t, gprs, 1610612736, 0}}},
        {"all three, in the order gprs, wifi, hotspot",
         {{"hotspot", std::string("3K")},
          {"wifi", std::string("2K")},
          {"gprs", std::string("1K")},
          {"timestamp", std::to_string(REQUEST_TIME)}},
         t,
         {{t, gprs, 1024, 0}, {t, wifi, 2048, 0}, {t, hotspot, 3072, 0}}},
        {"more than 32 bits makes a pair",
         {{"timestamp", REQUEST_TIME}, {"wifi", std::string("5G")}},
         t,
         {{t, wifi, 5368709120, 0}}},
        {"figures as numbers",
         {{"timestamp", REQUEST_TIME}, {"gprs", int64_t{4096}}, {"wifi", int64_t{-5}}, {"hotspot", 2.5}},
         t,
         {{t, gprs, 4096, 0}}},
        {"all figures zero or absent", {{"timestamp", REQUEST_TIME}, {"gprs", std::string("0")}}, t, {}},
        {"no timestamp: due at once, at time 0", {{"gprs", std::string("1M")}}, 0, {{0, gprs, 1048576, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the fixture's files again; closing the log at the end lets the
        // next SetUp open it.
        SetUp();
        writeRequest(c.entries);
        EXPECT_EQ(applyRequest(), 0);
        EXPECT_EQ(records(), c.expected);
        EXPECT_EQ(log.header().epoch, c.epoch);
        EXPECT_EQ(storedHeader().epoch, c.epoch) << "the epoch is on the disk before the request goes";
        EXPECT_EQ(storedHeader().entryCount, log.header().entryCount);
        // The request, the cache, the state and the kept-aside logs whose suffix is empty or
        // numeric go; the other names stay.
        for (const char* gone : {RESET_PLIST_NAME, "cache", "state", "00001.dat.bad", "00001.dat.bad.3"})
            EXPECT_FALSE(exists(gone)) << gone;
        for (const char* kept : {"00001.dat.bad.x", "notes"})
            EXPECT_TRUE(exists(kept)) << kept;
        log.closeUsageLog();
    }
}

TEST_P(ResetRequestTest, RequestNotDueOrUnreadableChangesNothing) {
    struct Case {
        const char* what;
        std::optional<PlistEntries> entries;  // none: a file that is no dictionary
    };
    // A timestamp at or after the boot is not due; a negative one, one of another type and a file
    // that is no dictionary are not applied either, and applyRequest still returns 0 each time.
    const Case cases[] = {
        {"at the boot time", PlistEntries{{"timestamp", int64_t{fake.boot}}, {"gprs", std::string("1G")}}},
        {"after the boot", PlistEntries{{"timestamp", int64_t{fake.boot} + 1}}},
        {"negative timestamp", PlistEntries{{"timestamp", int64_t{-5}}, {"gprs", std::string("1G")}}},
        {"timestamp of another type", PlistEntries{{"timestamp", PlistData{{1, 2}}}, {"gprs", std::string("1G")}}},
        {"not a dictionary", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Without entries, only the start of an XML declaration is written raw, so the loader
        // finds no dictionary.
        if (c.entries)
            writeRequest(*c.entries);
        else
            root.writeFile(root.dataFile(RESET_PLIST_NAME), {'<', '?', 'x', 'm', 'l'});
        EXPECT_EQ(applyRequest(), 0);
        expectNothingApplied();
        log.closeUsageLog();
    }
}

// kestrovectl shows the request as start-up reads it: the figures taken,
// each value as written, and whether the request is ignored.
TEST_P(ResetRequestTest, ReadingKeepsTheValuesAsWritten) {
    // " 12 " with its blanks reads as 12, "1.5G" as 1610612736 and the integer 77 as it is;
    // hotspot is absent, reads as 0 and has no written value.
    writeRequest({{"timestamp", std::string(" 12 ")}, {"gprs", std::string("1.5G")}, {"wifi", int64_t{77}}});
    const platform::PropertyList list = platform::loadPropertyList(root.dataFile(RESET_PLIST_NAME));
    ASSERT_TRUE(list);
    const ResetRequestReading reading = readResetRequestList(list);
    EXPECT_FALSE(reading.ignored);
    EXPECT_TRUE(reading.request.loaded);
    EXPECT_EQ(reading.request.timestamp, 12);
    EXPECT_EQ(reading.request.gprs, 1610612736u);
    EXPECT_EQ(reading.request.wifi, 77u);
    EXPECT_EQ(reading.request.hotspot, 0u);
    std::string text;
    // The written value keeps its blanks, unlike the number read from it.
    EXPECT_TRUE(platform::stringText(reading.timestampWritten, text));
    EXPECT_EQ(text, " 12 ");
    EXPECT_EQ(platform::kindOf(reading.wifiWritten), platform::PropertyKind::integer);
    EXPECT_EQ(reading.hotspotWritten, nullptr);

    // A timestamp of the data type marks the request ignored and never due, while gprs "1G" still
    // reads as 2^30.
    writeRequest({{"timestamp", PlistData{{1, 2}}}, {"gprs", std::string("1G")}});
    const platform::PropertyList ignoredList = platform::loadPropertyList(root.dataFile(RESET_PLIST_NAME));
    ASSERT_TRUE(ignoredList);
    const ResetRequestReading ignored = readResetRequestList(ignoredList);
    EXPECT_TRUE(ignored.ignored);
    EXPECT_FALSE(ignored.request.loaded) << "never due";
    EXPECT_EQ(ignored.request.timestamp, 0);
    EXPECT_EQ(ignored.request.gprs, uint64_t{1} << 30) << "the figures are read all the same";
    EXPECT_EQ(platform::kindOf(ignored.timestampWritten), platform::PropertyKind::other);
}

// Why a request is due or not, told apart in one order for the daemon and
// kestrovectl's settings view.
TEST(ResetRequestTiming, SaysWhyARequestIsOrIsNotDue) {
    struct Case {
        const char* what;
        bool loaded;
        int32_t timestamp;
        int32_t boot;
        bool ranThisBoot;
        ResetTiming timing;
    };
    // notLoaded wins over the rest; a negative timestamp gives negativeTime and one at or after
    // the boot gives afterBoot even when the daemon ran this boot, whereas a due one gives
    // ranThisBoot then. A timestamp of 0 is due when there is a boot time, and a boot time of 0
    // gives noBootTime.
    const Case cases[] = {
        {"not loaded", false, 5, 1000, false, ResetTiming::notLoaded},
        {"before the boot", true, 999, 1000, false, ResetTiming::due},
        {"absent timestamp", true, 0, 1000, false, ResetTiming::due},
        {"before the boot, daemon ran", true, 999, 1000, true, ResetTiming::ranThisBoot},
        {"at the boot", true, 1000, 1000, false, ResetTiming::afterBoot},
        {"after the boot, daemon ran", true, 2000, 1000, true, ResetTiming::afterBoot},
        {"no boot time", true, 0, 0, false, ResetTiming::noBootTime},
        {"negative", true, -5, 1000, false, ResetTiming::negativeTime},
        {"negative, daemon ran", true, -5, 1000, true, ResetTiming::negativeTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetRequest request;
        request.loaded = c.loaded;
        request.timestamp = c.timestamp;
        EXPECT_EQ(resetRequestTiming(request, c.boot, c.ranThisBoot), c.timing);
    }
}

// With no boot time even a timestamp of 0 is not due, so the request and the log both stay.
TEST_P(ResetRequestTest, NoBootTimeMeansNoRequestIsDue) {
    writeRequest({{"timestamp", int64_t{0}}, {"gprs", std::string("1G")}});
    fake.boot = 0;
    // The boot time is cached: clearing the cache before makes the fake's 0 be read, and clearing
    // it after keeps that 0 from reaching later tests.
    resetBootTimeCache();
    EXPECT_EQ(applyRequest(), 0);
    EXPECT_TRUE(exists(RESET_PLIST_NAME));
    EXPECT_EQ(root.readFile(root.dataFile(USAGE_LOG_NAME)), previousLog);
    resetBootTimeCache();
}

// A seed that does not reach the disk must not cost the user's figures: the
// request stays for the next start, which wipes and seeds again.
TEST_P(ResetRequestTest, FailedSeedKeepsTheRequest) {
    writeRequest({{"timestamp", REQUEST_TIME}, {"gprs", std::string("1K")}, {"wifi", std::string("2K")}});
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // Room for the header and one slot: the second seed fails.
    rlimit small = previous;
    // The gprs seed fits in the one slot and the wifi seed does not.
    small.rlim_cur = LOG_HEADER_SIZE + LOG_SLOT_SIZE;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = applyRequest();
    // The limit and the handler go back before any expectation, so a failure below cannot leave
    // them in place.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(exists(RESET_PLIST_NAME));
    log.closeUsageLog();

    // The second start wipes again, so only the two seeds remain: neither the fixture's wifi
    // record nor a gprs record left over from the failed start.
    EXPECT_EQ(applyRequest(), 0) << "the next start applies the same request";
    EXPECT_EQ(records(), (std::vector<Record>{{static_cast<int32_t>(REQUEST_TIME), gprs, 1024, 0},
                                              {static_cast<int32_t>(REQUEST_TIME), wifi, 2048, 0}}));
    EXPECT_FALSE(exists(RESET_PLIST_NAME));
}

}  // namespace
