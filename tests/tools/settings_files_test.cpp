// kestrovectl set, reset and settings: the front end's two property lists
// written as the phone's front end wrote them, read back through the
// daemon's own reader and by a daemon running below the test root.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings_files.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "support/usage_log_builder.h"
#include "tools/tool_run.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using namespace tool_testing;
using testing_support::PlistFormat;
using testing_support::UsageLogBuilder;

// Binary multiples, used to write expected byte counts: GIB is 1,073,741,824.
constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = KIB * 1024;
constexpr uint64_t GIB = MIB * 1024;

// The settings list's folder below the test root; several tests check it holds nothing but
// SETTINGS_NAME afterwards, so no temporary file or lock file may stay.
constexpr const char* PREFERENCES = "/private/var/mobile/Library/Preferences";
constexpr const char* SETTINGS_NAME = "org.kestrove.app.config.plist";

// The host path of the settings list below the given test root.
std::string settingsPath(const testing_support::TestRoot& root) {
    return root.host(SETTINGS_PLIST_PATH);
}

// The text of a string value of the list at `hostPath`, read as the daemon
// reads it; "(absent)" or "(not a string)" otherwise.
std::string stringIn(const std::string& hostPath, const char* key) {
    // The daemon's own reader is used, so a value counts as written only if the daemon can read
    // it. A list that does not load as a dictionary gives "(no dictionary)".
    const platform::PropertyList list = platform::loadPropertyList(hostPath);
    if (!list)
        return "(no dictionary)";
    const platform::PropertyValue value = list.value(key);
    std::string text;
    if (platform::kindOf(value) == platform::PropertyKind::absent)
        return "(absent)";
    return platform::stringText(value, text) ? text : "(not a string)";
}

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, set-id
// and sticky bits, and a missing path gives 0.
mode_t modeOf(const std::string& hostPath) {
    struct stat status {};
    return lstat(hostPath.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::string textOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The two lines of a usage error: the problem, then the pointer to help.
void expectUsageError(const ProgramRun& run, const std::string& message) {
    // A usage error exits with status 2, prints exactly two lines on stderr and prints nothing on
    // stdout.
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 2));
    const std::vector<std::string> lines = squeezedLines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "kestrovectl: " + message);
    EXPECT_NE(lines[1].find("--help"), std::string::npos) << lines[1];
    EXPECT_EQ(run.out, "");
}

// A daemon whose log holds its first usage: a new billing day can be
// rebuilt from it.
class KestrovectlSetDaemonTest : public ::testing::Test {
protected:
    // 1,572,864 bytes is 1.5 MiB of wifi, which the alert test relies on. The probe waits until
    // the daemon answers, so every test starts against a running daemon.
    void SetUp() override {
        daemon.setCounters(wifi, 1'572'864, 2000);
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(probe(daemon).answered);
    }

    // EXPECT rather than ASSERT, so the caller still gets a summary to compare when the daemon is
    // silent.
    UsageSummary summaryNow() {
        const Probe answer = probe(daemon);
        EXPECT_TRUE(answer.answered);
        return answer.summary;
    }

    DaemonUnderTest daemon;
};

// Each case lists only the keys it checks in the file, paired with the string expected there. The
// file keeps text as given ("2G", "1024M"), normalizes "03" to "3" and "none" to "0", and writes
// "90%" as "90". After the loop the file must be 0664, alone in its folder, with no client socket
// left behind.
TEST_F(KestrovectlSetDaemonTest, EachSettingReachesTheFileAndTheDaemon) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<const char*, const char*>> written;  // key, string in the file
        int32_t billDay;
        uint64_t wifiLimit;
        uint64_t gprsLimit;
        const char* inForce;  // a line of the output, squeezed
    };
    // Each case builds on the ones before it.
    // clang-format off
    const Case cases[] = {
        {{"set", "wifi-limit", "2G"}, {{"WIFIMonDataUsage", "2G"}}, 1, 2 * GIB, 0,
         "wifi limit 2.0 GiB (2147483648 bytes)"},
        {{"set", "cellular-limit", "0.5G"}, {{"GPRSMonDataUsage", "0.5G"}, {"WIFIMonDataUsage", "2G"}}, 1, 2 * GIB,
         GIB / 2, "cellular limit 512.0 MiB (536870912 bytes)"},
        // The daemon rebuilds its periods for the new day and applies the
        // limits again.
        {{"set", "billing-day", "15"}, {{"GPRSBillDate", "15"}}, 15, 2 * GIB, GIB / 2, "billing day 15"},
        {{"set", "wifi-limit", "none"}, {{"WIFIMonDataUsage", "0"}}, 15, 0, GIB / 2, "wifi limit no limit"},
        {{"set", "billing-day", "03", "cellular-limit", "1024M"},
         {{"GPRSBillDate", "3"}, {"GPRSMonDataUsage", "1024M"}},
         3,
         0,
         GIB,
         "cellular limit 1.0 GiB (1073741824 bytes)"},
        // Read by kestrovectl metrics alone: the daemon's figures stay.
        {{"set", "early-warning", "90%"}, {{"KestroveEarlyWarning", "90"}, {"GPRSBillDate", "3"}}, 3, 0, GIB,
         "billing day 3"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
        // One run can change several settings; the billing-day case with a cellular limit writes
        // both keys before the daemon reloads once.
        const ProgramRun run = kestrovectl(daemon.root(), c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(hasLine(run.out, "kestroved applied them; now in force:")) << run.out;
        EXPECT_TRUE(hasLine(run.out, c.inForce)) << run.out;
        for (const auto& [key, text] : c.written)
            EXPECT_EQ(stringIn(settingsPath(daemon.root()), key), text) << key;

        const UsageSummary summary = summaryNow();
        EXPECT_EQ(summary.billDay, c.billDay);
        EXPECT_EQ(summary.wifiMonthlyLimit, c.wifiLimit);
        EXPECT_EQ(summary.gprsMonthlyLimit, c.gprsLimit);
        EXPECT_EQ(summary.allTime.wifiIn, 1'572'864u) << "the usage survives every reload";
    }
    // The mode is checked once after six replacements, so each rewrite must set it again rather
    // than inherit a temporary file's.
    EXPECT_EQ(modeOf(settingsPath(daemon.root())), 0664u);
    EXPECT_EQ(folderEntries(daemon.root().host(PREFERENCES)), std::vector<std::string>{SETTINGS_NAME});
    EXPECT_EQ(clientSocketsLeft(daemon.root()), std::vector<std::string>{});
}

// 1.5 MiB has already been used, so a 1 MiB limit warns at once and raises the alert. 1024K is the
// same byte count and keeps the alert; only a different limit (1G) clears it.
TEST_F(KestrovectlSetDaemonTest, OnlyAChangedLimitClearsARaisedAlert) {
    // 1.5 MiB of wifi this period: a 1 MiB limit is reached at the sample
    // that follows the reload.
    ProgramRun run = kestrovectl(daemon.root(), {"set", "wifi-limit", "1M"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "kestrovectl: warning: this billing period has already used 1.5 MiB of wifi, at or over the "
                       "1.0 MiB limit\n");
    ASSERT_EQ(summaryNow().wifiAlerted, 1u);
    run = kestrovectl(daemon.root(), {"settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    // "settings" shows the daemon's alert state next to the limit.
    EXPECT_TRUE(hasLine(run.out, "wifi limit 1.0 MiB (1048576 bytes), alert raised")) << run.out;

    // The same limit written another way keeps the alert raised.
    run = kestrovectl(daemon.root(), {"set", "wifi-limit", "1024K"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(summaryNow().wifiAlerted, 1u);

    run = kestrovectl(daemon.root(), {"set", "wifi-limit", "1G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(summaryNow().wifiAlerted, 0u);
    run = kestrovectl(daemon.root(), {"settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, "wifi limit 1.0 GiB (1073741824 bytes), alert not raised")) << run.out;
}

// The daemon cannot rebuild its periods from a damaged log: it answers the
// reload with -1 and keeps everything, while the file stays written.
TEST(KestrovectlSetTest, DaemonThatKeepsItsSettingsMakesSetFail) {
    // The damaged log leaves the daemon unable to rebuild its billing periods, so set exits 1
    // while the file already holds the new day. The daemon still reports day 1 and no wifi limit.
    DaemonUnderTest daemon;
    // A header that counts one slot, and in it an OUT half where a record
    // must begin.
    daemon.root().writeFile(daemon.dataFile(USAGE_LOG_NAME),
                            UsageLogBuilder().epoch(BOOT_TIME).slot(START_TIME - 100, ENTRY_OUT, 0, 0).bytes());
    ASSERT_TRUE(daemon.start());

    const ProgramRun run = kestrovectl(daemon.root(), {"set", "billing-day", "15", "wifi-limit", "1G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_NE(run.err.find("kestrovectl: kestroved kept its previous settings: it could not rebuild the billing "
                           "periods from its usage log"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("reads it again at the next reload or start"), std::string::npos) << run.err;
    EXPECT_EQ(stringIn(settingsPath(daemon.root()), "GPRSBillDate"), "15");
    const Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.billDay, 1);
    EXPECT_EQ(answer.summary.wifiMonthlyLimit, 0u);
}

// Without a running daemon set still succeeds and only says when the settings take effect; the
// daemon's first start then reads day 20 and 300 MiB.
TEST(KestrovectlSetTest, WithoutADaemonTheSettingsWaitForItsStart) {
    DaemonUnderTest daemon;
    const ProgramRun run = kestrovectl(daemon.root(), {"set", "billing-day", "20", "cellular-limit", "300M"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, "kestroved is not running; it reads the settings when it starts")) << run.out;
    EXPECT_EQ(run.err, "");

    ASSERT_TRUE(daemon.start());
    const Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.billDay, 20);
    EXPECT_EQ(answer.summary.gprsMonthlyLimit, 300 * MIB);
}

// A plan's "5 GB" reaches the daemon as 5 x 10^9 bytes, not 5 GiB (368 MB
// more), and set names the exact bytes it stored.
TEST(KestrovectlSetTest, DecimalUnitsReachTheDaemonExactly) {
    // "5 GB" is stored as the plain count 5000000000, while "5G" keeps its binary form and means
    // 5,368,709,120 bytes. Under --si both are shown in decimal units; a later run without --si
    // shows the stored count as 4.7 GiB.
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    const ProgramRun run = kestrovectl(daemon.root(), {"--si", "set", "cellular-limit", "5 GB", "wifi-limit", "5G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(squeezedLines(run.out).at(0), "created " + settingsPath(daemon.root()) +
                                                ": cellular limit \"5000000000\" (5000000000 bytes), wifi limit "
                                                "\"5G\" (5368709120 bytes)");
    // --si shows decimal units where binary ones show by default.
    EXPECT_TRUE(hasLine(run.out, "cellular limit 5.0 GB (5000000000 bytes)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi limit 5.4 GB (5368709120 bytes)")) << run.out;
    const UsageSummary summary = probe(daemon).summary;
    EXPECT_EQ(summary.gprsMonthlyLimit, 5'000'000'000u);
    EXPECT_EQ(summary.wifiMonthlyLimit, 5 * GIB);

    const ProgramRun binary = kestrovectl(daemon.root(), {"settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(binary, 0));
    EXPECT_NE(binary.out.find("\"5000000000\", read as 4.7 GiB (5000000000 bytes)"), std::string::npos) << binary.out;
}

// A limit far from any plan's is written, with a warning: most likely a
// unit was left out or one too large was given.
TEST(KestrovectlSetTest, UnlikelyLimitsAreWrittenWithAWarning) {
    // Limits below 1,000,000 bytes or above 10^15 bytes warn; exactly 1MB and 1PB do not, and
    // neither do "none" or 0. 1PiB is written in the daemon's own form, "1P".
    struct Case {
        std::vector<std::string> arguments;
        const char* written;
        const char* warning;  // "" for none
    };
    const Case cases[] = {
        {{"set", "wifi-limit", "500"}, "500", "a wifi limit of 500 B is below 1 MB: was a unit left out?"},
        {{"set", "wifi-limit", "999999"}, "999999", "a wifi limit of 976.6 KiB is below 1 MB: was a unit left out?"},
        {{"--si", "set", "wifi-limit", "999kB"},
         "999000",
         "a wifi limit of 999.0 kB is below 1 MB: was a unit left out?"},
        {{"set", "wifi-limit", "1MB"}, "1000000", ""},
        {{"set", "wifi-limit", "1PB"}, "1000000000000000", ""},
        {{"set", "cellular-limit", "1PiB"}, "1P", "a cellular limit of 1.0 PiB is above 1 PB: was a unit too large?"},
        {{"--si", "set", "cellular-limit", "2EB"},
         "2000000000000000000",
         "a cellular limit of 2.0 EB is above 1 PB: was a unit too large?"},
        {{"set", "wifi-limit", "none"}, "0", ""},
        {{"set", "wifi-limit", "0"}, "0", ""},
    };
    testing_support::TestRoot root;
    for (const Case& c : cases) {
        // The size is the last argument, and it tells the cases apart in the trace.
        SCOPED_TRACE(c.arguments[c.arguments.size() - 1]);
        const ProgramRun run = kestrovectl(root, c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        // An empty warning means stderr must stay empty.
        EXPECT_EQ(run.err, *c.warning ? std::string("kestrovectl: warning: ") + c.warning + "\n" : std::string());
        // The setting name is the argument before the size; that also holds when --si comes first.
        const char* key = c.arguments[c.arguments.size() - 2] == "wifi-limit" ? "WIFIMonDataUsage" : "GPRSMonDataUsage";
        EXPECT_EQ(stringIn(settingsPath(root), key), c.written);
    }
}

// Two runs that change different settings side by side: each reads the list,
// changes its key and replaces the list, so without a lock between them the
// later replacement drops the earlier change while both report success.
TEST(KestrovectlSetTest, RunsSideBySideKeepBothChanges) {
    // Each round uses fresh values, so a lost change shows as an earlier round's value. Both
    // programs are started before either is waited for, so the two runs overlap. ASSERT stops at
    // the first round that loses a change.
    testing_support::TestRoot root;
    constexpr int ROUNDS = 30;
    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string wifi = std::to_string(round) + "M";
        const std::string cellular = std::to_string(round + 100) + "M";
        const std::vector<std::string> environment = {"TZ=UTC"};
        Program first({KESTROVECTL_PATH, "--root", root.path(), "set", "wifi-limit", wifi}, environment);
        Program second({KESTROVECTL_PATH, "--root", root.path(), "set", "cellular-limit", cellular}, environment);
        const ProgramRun firstRun = first.finish(RUN_DEADLINE);
        const ProgramRun secondRun = second.finish(RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(firstRun, 0));
        ASSERT_NO_FATAL_FAILURE(expectExit(secondRun, 0));
        ASSERT_EQ(stringIn(settingsPath(root), WIFI_LIMIT_KEY), wifi);
        ASSERT_EQ(stringIn(settingsPath(root), GPRS_LIMIT_KEY), cellular);
    }
    // Whatever the runs used to keep each other out, nothing of it stays beside the list.
    EXPECT_EQ(folderEntries(root.host(PREFERENCES)), std::vector<std::string>{SETTINGS_NAME});
}

// A run that cannot get the folder's lock within its time-out writes nothing
// and says why.
TEST(KestrovectlSetTest, FolderLockedByAnotherRunFailsWithoutWriting) {
    // set writes into the preferences folder and reset into the data folder; each folder's lock is
    // tested separately.
    struct Case {
        const char* folder;  // the phone's folder that the command writes into
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {PREFERENCES, {"set", "billing-day", "9"}},
        {DATA_FOLDER, {"reset", "--wifi", "1G"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        testing_support::TestRoot root;
        // The data folder is created for the reset case, because a missing folder fails with its
        // own message.
        ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
        const std::string folder = root.host(c.folder);
        // Holding an exclusive flock on the folder itself is enough to keep kestrovectl waiting,
        // so its time-out expires.
        const int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        std::vector<std::string> arguments = {"--timeout", "0.2"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramRun run = kestrovectl(root, arguments);
        // Released only after the run, so the lock is held for the whole 0.2 s.
        close(held);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_EQ(run.err, "kestrovectl: another kestrovectl run kept the folder " + folder +
                               " locked for more than 0.2 seconds (--timeout); nothing was written\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{});
    }
}

// A canonical text of a value, its type and every bit of it, containers
// included, to compare values whatever format carried them.
std::string describe(plist_t node) {
    // Types are named in the text, so an integer 1 and a string "1" differ. Reals are compared by
    // their 64 raw bits, so 1/3, 0.1 and -2.5e-300 must survive a format change exactly, not just
    // print alike. Containers are described recursively.
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return flag ? "true" : "false";
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return "integer " + std::to_string(number);
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        uint64_t bits;
        // memcpy reads the bit pattern without breaking aliasing rules; printing the double would
        // round away its last bits.
        std::memcpy(&bits, &number, sizeof bits);
        return "real " + std::to_string(bits);
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        // A null string pointer is shown as empty rather than dereferenced.
        const std::string result = "string \"" + std::string(text != nullptr ? text : "") + "\"";
        std::free(text);
        return result;
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t micro = 0;
        plist_get_date_val(node, &seconds, &micro);
        return "date " + std::to_string(seconds) + "." + std::to_string(micro);
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        std::string result = "data";
        for (uint64_t i = 0; i < length; ++i)
            result += " " + std::to_string(static_cast<unsigned char>(bytes[i]));
        std::free(bytes);
        return result;
    }
    case PLIST_ARRAY: {
        std::string result = "array [";
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            result += describe(plist_array_get_item(node, i)) + ", ";
        return result + "]";
    }
    case PLIST_DICT: {
        std::string result = "dict {";
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            // A null key marks the end of the dictionary.
            if (key == nullptr)
                break;
            result += std::string(key) + ": " + describe(item) + ", ";
            std::free(key);
        }
        std::free(iterator);
        return result + "}";
    }
    default:
        return "another type";
    }
}

// plist_from_memory accepts either XML or binary; root stays nullptr when the bytes do not parse.
plist_t treeOf(const std::vector<uint8_t>& bytes) {
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    return root;
}

// A front end's settings with keys of every type beside the daemon's.
plist_t richSettings() {
    // Besides the three keys the daemon reads, the list holds text with XML special characters, a
    // CDATA end marker, a tab and non-ASCII letters, an empty string, -5 stored as an unsigned
    // 64-bit value, the largest signed 64-bit value, reals, booleans, data with a NUL byte, a date
    // and a nested dictionary with an array.
    plist_t settings = plist_new_dict();
    plist_dict_set_item(settings, "GPRSBillDate", plist_new_uint(12));
    plist_dict_set_item(settings, "GPRSMonDataUsage", plist_new_string("500M"));
    plist_dict_set_item(settings, "Name & <Title>", plist_new_string("Grüße \"quoted\" ]]> tab\tend"));
    plist_dict_set_item(settings, "Empty", plist_new_string(""));
    plist_dict_set_item(settings, "Negative", plist_new_uint(static_cast<uint64_t>(int64_t{-5})));
    plist_dict_set_item(settings, "Largest", plist_new_uint(9'223'372'036'854'775'807ULL));
    plist_dict_set_item(settings, "Third", plist_new_real(1.0 / 3.0));
    plist_dict_set_item(settings, "Tiny", plist_new_real(-2.5e-300));
    plist_dict_set_item(settings, "On", plist_new_bool(1));
    plist_dict_set_item(settings, "Off", plist_new_bool(0));
    plist_dict_set_item(settings, "Blob", plist_new_data("\x00\x01\xfe\xff<&", 6));
    plist_dict_set_item(settings, "When", plist_new_date(123'456'789, 0));
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "Depth", plist_new_uint(2));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("a"));
    plist_array_append_item(list, plist_new_real(0.1));
    plist_array_append_item(list, plist_new_dict());
    plist_dict_set_item(inner, "List", list);
    plist_dict_set_item(settings, "Nested", inner);
    plist_dict_set_item(settings, "WIFIMonDataUsage", plist_new_string("1.5G"));
    return settings;
}

class KestrovectlSetKeepsTest : public ::testing::TestWithParam<PlistFormat> {};

// The same list is written first as XML and then as binary; each run is named after its format.
INSTANTIATE_TEST_SUITE_P(BothFormats, KestrovectlSetKeepsTest, ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& param) { return std::string(testing_support::formatName(param.param)); });

// Whatever format the list had, set writes XML, and every key other than the changed one must
// describe exactly as before.
TEST_P(KestrovectlSetKeepsTest, EveryOtherKeyAndValueSurvivesAndTheFileBecomesXml) {
    testing_support::TestRoot root;
    plist_t original = richSettings();
    char* bytes = nullptr;
    uint32_t length = 0;
    if (GetParam() == PlistFormat::xml)
        plist_to_xml(original, &bytes, &length);
    else
        plist_to_bin(original, &bytes, &length);
    root.writeFile(settingsPath(root), std::vector<uint8_t>(bytes, bytes + length));
    std::free(bytes);

    const ProgramRun run = kestrovectl(root, {"set", "wifi-limit", "2G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    if (GetParam() == PlistFormat::binary) {
        EXPECT_NE(run.out.find("(the binary list is now XML)"), std::string::npos) << run.out;
    }

    const std::vector<uint8_t> written = root.readFile(settingsPath(root));
    // rfind with position 0 tests whether the text starts with the XML declaration.
    ASSERT_EQ(textOf(written).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << textOf(written);
    plist_t rewritten = treeOf(written);
    ASSERT_NE(rewritten, nullptr);
    ASSERT_EQ(plist_get_node_type(rewritten), PLIST_DICT);
    // The same size and a match for every original key together show that no key was added or
    // lost.
    EXPECT_EQ(plist_dict_get_size(rewritten), plist_dict_get_size(original));
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(original, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(original, iterator, &key, &item);
        if (key == nullptr)
            break;
        plist_t kept = plist_dict_get_item(rewritten, key);
        // Only the changed key may differ; it must now hold the string "2G".
        if (std::strcmp(key, "WIFIMonDataUsage") == 0)
            EXPECT_EQ(kept != nullptr ? describe(kept) : "(absent)", "string \"2G\"");
        else
            EXPECT_EQ(kept != nullptr ? describe(kept) : "(absent)", describe(item)) << key;
        std::free(key);
    }
    std::free(iterator);
    plist_free(rewritten);
    plist_free(original);
}

// A binary list of a few dozen bytes whose arrays each hold the next one
// twice: the library copies it out into 2^16 values, the daemon refuses it.
std::vector<uint8_t> sharedContainerBomb() {
    // The loop makes 16 arrays, and each refers twice to the object after it, so the count of
    // paths doubles at every step: 2^16 = 65,536 references reach the final value.
    constexpr uint8_t ARRAYS = 16;
    std::vector<uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint8_t> offsets;
    const auto object = [&](std::vector<uint8_t> body) {
        // Offsets are stored as single bytes, so the list must stay below 256 bytes.
        offsets.push_back(static_cast<uint8_t>(bytes.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
    };
    object({0xD1, 1, 2});  // the root: {"k": array 2}
    object({0x51, 'k'});
    for (uint8_t i = 2; i < 2 + ARRAYS; ++i)
        object({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
    object({0x10, 5});
    // Where the offset table begins, which the trailer's last byte records.
    const auto table = static_cast<uint8_t>(bytes.size());
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    // Offsets and references of one byte; the object count, the root
    // (object 0) and where the offset table starts, each in eight bytes.
    const std::vector<uint8_t> trailer = {0, 0, 0, 0, 0, 0, 1, 1,  //
                                          0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(offsets.size()),
                                          0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, table};
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

TEST(KestrovectlSetTest, RefusesAFileItMustNotReplace) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // written at the settings' name, unless a folder or link stands there
        enum { file, folder, link } kind;
        const char* message;  // after the file's path
    };
    const std::vector<uint8_t> arrayRoot = {'<', 'p', 'l', 'i', 's', 't', '>', '<', 'a', 'r', 'r', 'a',
                                            'y', '/', '>', '<', '/', 'p', 'l', 'i', 's', 't', '>'};
    // The padding alone is MAX_PROPERTY_LIST_SIZE bytes, so the whole list goes past the limit
    // once its markup is added.
    const std::vector<uint8_t> bigList = testing_support::propertyListBytes(
        {{"Padding", std::string(platform::MAX_PROPERTY_LIST_SIZE, 'x')}}, PlistFormat::xml);
    // clang-format off
    const Case cases[] = {
        {"not a property list", {'j', 'u', 'n', 'k', '\n'}, Case::file,
         " cannot be read as a property-list dictionary (XML or binary); it was left as it is"},
        {"an array at the root", arrayRoot, Case::file,
         " cannot be read as a property-list dictionary (XML or binary); it was left as it is"},
        {"an empty file", {}, Case::file,
         " cannot be read as a property-list dictionary (XML or binary); it was left as it is"},
        {"a binary list that the library reads and the daemon does not", sharedContainerBomb(), Case::file,
         " cannot be read as a property-list dictionary (XML or binary); it was left as it is"},
        {"a list larger than the daemon reads", bigList, Case::file,
         " is larger than 1048576 bytes, more than kestroved reads; it was left as it is"},
        {"a folder", {}, Case::folder, " is a folder, not a property list; it was left as it is"},
        {"a symbolic link to a good list", {}, Case::link,
         " is a symbolic link; kestrovectl replaces only a regular file, so it was left as it is"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        const std::string path = settingsPath(root);
        // After a refusal, the folder holds only the entry that stood there before.
        std::vector<std::string> entries{SETTINGS_NAME};
        if (c.kind == Case::file) {
            root.writeFile(path, c.bytes);
        } else if (c.kind == Case::folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else {
            ASSERT_TRUE(testing_support::writePropertyList(root.host("/good.plist"),
                                                           {{"GPRSBillDate", std::string("5")}}, PlistFormat::xml));
            // The link sits five folders below the root (private, var, mobile, Library,
            // Preferences), so five ".." reach the root's good.plist.
            ASSERT_EQ(symlink("../../../../../good.plist", path.c_str()), 0);
            // The daemon's reader follows the link, so the refusal comes from the link itself and
            // not from an unreadable target.
            ASSERT_EQ(stringIn(path, "GPRSBillDate"), "5") << "the link leads to the list";
        }
        const ProgramRun run = kestrovectl(root, {"set", "billing-day", "9"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_EQ(run.err, "kestrovectl: " + path + c.message + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(folderEntries(root.host(PREFERENCES)), entries) << "no new file beside it";
        if (c.kind == Case::file) {
            // A refused file keeps every byte.
            EXPECT_EQ(root.readFile(path), c.bytes);
        }
        // No client socket remains, so kestrovectl did not contact the daemon.
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{}) << "the daemon was not asked";
    }
}

// Restores the process's umask when the test ends.
class ScopedUmask {
public:
    // umask returns the mask it replaces; the destructor restores it even if an assertion ends the
    // test early.
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }

private:
    mode_t previous_;
};

TEST(KestrovectlSetTest, WrittenListsAreGroupWritableWhateverTheUmask) {
    testing_support::TestRoot root;
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
    root.writeFile(settingsPath(root), testing_support::propertyListBytes({{"Other", int64_t{1}}}, PlistFormat::xml));
    // The old list is 0600, so the 0664 checked below cannot have been inherited from it.
    ASSERT_EQ(chmod(settingsPath(root).c_str(), 0600), 0);
    {
        // With umask 077, a file created with a default mode would become 0600.
        const ScopedUmask strict(077);
        ASSERT_NO_FATAL_FAILURE(expectExit(kestrovectl(root, {"set", "cellular-limit", "1G"}), 0));
        ASSERT_NO_FATAL_FAILURE(expectExit(kestrovectl(root, {"reset"}), 0));
    }
    EXPECT_EQ(modeOf(settingsPath(root)), 0664u);
    EXPECT_EQ(modeOf(root.dataFile(RESET_PLIST_NAME)), 0664u);
    EXPECT_EQ(folderEntries(root.host(PREFERENCES)), std::vector<std::string>{SETTINGS_NAME});
    EXPECT_EQ(folderEntries(root.host(DATA_FOLDER)), std::vector<std::string>{RESET_PLIST_NAME});
}

// The old list is over 600 bytes, and the new one keeps its padding, so a 256-byte file-size limit
// makes the write fail with EFBIG. The old file must stay byte for byte, with no partial file
// beside it.
TEST(KestrovectlSetTest, FailedWriteLeavesTheOldFileAndNoNewOne) {
    testing_support::TestRoot root;
    const std::string path = settingsPath(root);
    const std::vector<uint8_t> old = testing_support::propertyListBytes(
        {{"GPRSBillDate", std::string("4")}, {"Padding", std::string(600, 'x')}}, PlistFormat::xml);
    root.writeFile(path, old);

    // A file-size limit below the new list's size: the write fails.
    const ProgramRun run = runProgram({"/usr/bin/prlimit", "--fsize=256", "--", KESTROVECTL_PATH, "--root", root.path(),
                                       "set", "billing-day", "5"},
                                      {"TZ=UTC"}, RUN_DEADLINE);
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_EQ(run.err, "kestrovectl: cannot write the new " + path + ": " + std::strerror(EFBIG) +
                           "; the old file is unchanged\n");
    EXPECT_EQ(root.readFile(path), old);
    EXPECT_EQ(folderEntries(root.host(PREFERENCES)), std::vector<std::string>{SETTINGS_NAME});
}

// The test root provides the preferences folder but not the data folder, so reset fails first. The
// preferences folder is then removed for set; in neither case does kestrovectl create the folder.
TEST(KestrovectlSetTest, MissingFoldersAreNamedAndNotCreated) {
    testing_support::TestRoot root;
    ProgramRun run = kestrovectl(root, {"reset", "--wifi", "1G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_EQ(run.err, "kestrovectl: the folder " + root.host(DATA_FOLDER) +
                           " does not exist (the kestrove package creates it)\n");
    EXPECT_FALSE(root.exists(root.host(DATA_FOLDER)));

    ASSERT_EQ(rmdir(root.host(PREFERENCES).c_str()), 0);
    run = kestrovectl(root, {"set", "wifi-limit", "1G"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_EQ(run.err, "kestrovectl: the folder " + root.host(PREFERENCES) +
                           " does not exist (the kestrove package creates it)\n");
    EXPECT_FALSE(root.exists(root.host(PREFERENCES)));
}

// A user outside the group that may write the folder is told so.
TEST(KestrovectlSetTest, UserWithoutWriteAccessLearnsWhoHasIt) {
    // Switching to another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kestrovectl as another user";
    testing_support::TestRoot root;
    // 0755 lets user 65534 pass through every folder down to Preferences but not create files
    // there.
    for (const std::string folder :
         {"", "/private", "/private/var", "/private/var/mobile", "/private/var/mobile/Library", PREFERENCES})
        ASSERT_EQ(chmod(root.host(folder).c_str(), 0755), 0) << folder;
    // User and group 65534 with no supplementary groups are outside any group that could write the
    // folder.
    const ProgramRun run = runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                       KESTROVECTL_PATH, "--root", root.path(), "set", "wifi-limit", "1G"},
                                      {"TZ=UTC"}, RUN_DEADLINE);
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_EQ(run.err, "kestrovectl: cannot create a file in " + root.host(PREFERENCES) + ": " + std::strerror(EACCES) +
                           "; writing there needs write access to " + root.host(PREFERENCES) +
                           ", which the package gives to the members of the group kestrove (sudo adduser $USER "
                           "kestrove, then log in again)\n");
    EXPECT_EQ(folderEntries(root.host(PREFERENCES)), std::vector<std::string>{});
}

TEST(KestrovectlResetTest, TheDaemonAppliesTheRequestAtItsFirstStartAfterTheNextBoot) {
    DaemonUnderTest daemon;
    daemon.setCounters(wifi, 5000, 600);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    const std::string request = daemon.dataFile(RESET_PLIST_NAME);

    // No request exists yet, so the output must not speak of replacing one.
    ProgramRun run = kestrovectl(daemon.root(), {"reset", "--hotspot", "1"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.out.find("it replaces"), std::string::npos) << run.out;
    // The two readings bracket the run, so the request's timestamp must fall between them.
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    run = kestrovectl(daemon.root(), {"reset", "--wifi", "5G", "--cellular", "1.5G", "--hotspot", "100"});
    const int32_t after = static_cast<int32_t>(std::time(nullptr));
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_NE(run.out.find("it replaces the request of "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Nothing changes now: at its first start after the next boot, kestroved wipes"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi 5.0 GiB (5368709120 bytes)")) << run.out;

    // As the front end writes it: the time a number, the figures strings.
    int32_t stamp = 0;
    {
        const platform::PropertyList list = platform::loadPropertyList(request);
        ASSERT_TRUE(list);
        // The timestamp is an integer, while the three figures are stored as strings, exactly as
        // typed.
        ASSERT_EQ(platform::kindOf(list.value("timestamp")), platform::PropertyKind::integer);
        stamp = platform::integerValue(list.value("timestamp"));
    }
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(stringIn(request, "wifi"), "5G");
    EXPECT_EQ(stringIn(request, "gprs"), "1.5G");
    EXPECT_EQ(stringIn(request, "hotspot"), "100");

    // A start during the boot the request was made in leaves it waiting.
    ASSERT_TRUE(daemon.start());
    Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.allTime.wifiIn, 5000u);
    // The request file must still exist after that start.
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_TRUE(daemon.root().exists(request));

    // The boot is placed 1000 s after the request, so the request now predates the boot, and the
    // counters restart at zero as after a boot.
    daemon.reboot(stamp + 1000);
    daemon.setTime(stamp + 1100);
    daemon.setCounters(wifi, 0, 0);
    ASSERT_TRUE(daemon.start());
    answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    // Applying the request removes its file.
    EXPECT_FALSE(daemon.root().exists(request));
    // The all-time totals become the requested figures: 5G is 5,368,709,120 bytes and 1.5G is
    // 1,610,612,736. Wifi out is 0, and the log's epoch becomes the request's timestamp.
    EXPECT_EQ(answer.summary.allTime.wifiIn, 5 * GIB);
    EXPECT_EQ(answer.summary.allTime.wifiOut, 0u);
    EXPECT_EQ(answer.summary.allTime.gprsIn, 1'610'612'736u);
    EXPECT_EQ(answer.summary.allTime.hotspotIn, 100u);
    EXPECT_EQ(answer.summary.logEpoch, stamp);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Binary units are normalized to one upper-case letter ("5GiB" becomes "5G"), decimal units become
// the plain count, and other text stays as given. Fractions of a byte are dropped: 0.1K is 102.4,
// read as 102.
TEST(KestrovectlSetTest, SizesAreWrittenAsGivenAndReadAsTheDaemonReadsThem) {
    struct Case {
        const char* given;
        const char* written;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"1.5G", "1.5G", 1'610'612'736},
        {"1.G", "1.G", GIB},
        {".5K", ".5K", 512},
        {"0.1K", "0.1K", 102},
        {"1048576", "1048576", MIB},
        {"0.1E", "0.1E", 115'292'150'460'684'704},
        {"15E", "15E", 17'293'822'569'102'704'640ULL},
        {"18446744073709551615", "18446744073709551615", 18'446'744'073'709'551'615ULL},
        {"0.999999999999999999999K", "0.999999999999999999999K", 1024},
        {" 10K", " 10K", 10240},
        // Binary units as people write them, in the daemon's own form.
        {"5GiB", "5G", 5 * GIB},
        {"5g", "5G", 5 * GIB},
        {"5 GiB", "5G", 5 * GIB},
        {"5  G", "5G", 5 * GIB},
        {"1.5gib", "1.5G", 1'610'612'736},
        {"500B", "500", 500},
        {"500 B", "500", 500},
        {"none", "0", 0},
        {"0K", "0", 0},
        // Decimal units, as a plan counts them, written as the plain count.
        {"5GB", "5000000000", 5'000'000'000},
        {"5 GB", "5000000000", 5'000'000'000},
        {"500mb", "500000000", 500'000'000},
        {"2kB", "2000", 2000},
        {"2KB", "2000", 2000},
        {"1.5GB", "1500000000", 1'500'000'000},
        {"1.GB", "1000000000", 1'000'000'000},
        {".25 TB", "250000000000", 250'000'000'000},
        // A fraction of a byte is dropped, as the daemon drops it.
        {"1.0005kB", "1000", 1000},
        {"0.0000000015GB", "1", 1},
        {"2PB", "2000000000000000", 2'000'000'000'000'000},
        {"18EB", "18000000000000000000", 18'000'000'000'000'000'000ULL},
        {"18.446744073709551615EB", "18446744073709551615", 18'446'744'073'709'551'615ULL},
        {"0GB", "0", 0},
    };
    testing_support::TestRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_NO_FATAL_FAILURE(expectExit(kestrovectl(root, {"set", "wifi-limit", c.given}), 0));
        EXPECT_EQ(stringIn(settingsPath(root), "WIFIMonDataUsage"), c.written);
        // No daemon runs here, so a one-second time-out keeps each "settings" run short. The JSON
        // gives both the stored text and the bytes read from it.
        const ProgramRun shown = kestrovectl(root, {"--timeout", "1", "settings", "--json"});
        ASSERT_NO_FATAL_FAILURE(expectExit(shown, 0));
        const nlohmann::json settings = nlohmann::json::parse(shown.out)["settings"];
        EXPECT_EQ(settings["wifiLimit"]["written"], c.written);
        EXPECT_EQ(settings["wifiLimit"]["bytes"].get<uint64_t>(), c.bytes);
    }
}

// Every bad command line must exit 2 with the given message. Afterwards both folders must be empty
// and no client socket must remain. "none" is refused for reset although set accepts it.
TEST(KestrovectlSetTest, BadCommandLinesWriteNothing) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"set"}, "set needs a setting and its value: billing-day N, wifi-limit SIZE or cellular-limit SIZE"},
        {{"set", "billing-day"}, "billing-day needs a value"},
        {{"set", "billing-day", "0"}, "billing-day \"0\": a billing day is a whole number from 1 to 31"},
        {{"set", "billing-day", "32"}, "billing-day \"32\": a billing day is a whole number from 1 to 31"},
        {{"set", "billing-day", "1.5"}, "billing-day \"1.5\": a billing day is a whole number from 1 to 31"},
        {{"set", "billing-day", "-3"}, "billing-day \"-3\": a billing day is a whole number from 1 to 31"},
        {{"set", "wifi-limit", "1GBs"}, "wifi-limit \"1GBs\": \"s\" is not part of a size"},
        {{"set", "wifi-limit", "1Gi"}, "wifi-limit \"1Gi\": \"i\" is not part of a size"},
        {{"set", "wifi-limit", "2KG"}, "wifi-limit \"2KG\": \"G\" is not part of a size"},
        {{"set", "wifi-limit", "5iB"}, "wifi-limit \"5iB\": \"iB\" is not part of a size"},
        {{"set", "wifi-limit", "7 "}, "wifi-limit \"7 \": \" \" is not part of a size"},
        {{"set", "wifi-limit", "7 x"}, "wifi-limit \"7 x\": \" x\" is not part of a size"},
        {{"set", "wifi-limit", "7 G B"}, "wifi-limit \"7 G B\": \" B\" is not part of a size"},
        {{"set", "wifi-limit", "5GBB"}, "wifi-limit \"5GBB\": \"B\" is not part of a size"},
        {{"set", "wifi-limit", "5XB"}, "wifi-limit \"5XB\": \"XB\" is not part of a size"},
        {{"set", "wifi-limit", "GB"}, "wifi-limit \"GB\": a size needs digits"},
        {{"set", "wifi-limit", "-5GB"}, "wifi-limit \"-5GB\": a size takes no sign"},
        {{"set", "wifi-limit", "18.446744073709551616EB"},
         "wifi-limit \"18.446744073709551616EB\": more bytes than 64 bits hold"},
        {{"set", "wifi-limit", "19EB"}, "wifi-limit \"19EB\": more bytes than 64 bits hold"},
        {{"set", "wifi-limit", "99999999999999999999kB"},
         "wifi-limit \"99999999999999999999kB\": more bytes than 64 bits hold"},
        {{"set", "wifi-limit", "1,5G"}, "wifi-limit \"1,5G\": \",5G\" is not part of a size"},
        {{"set", "wifi-limit", ""}, "wifi-limit \"\": a size needs digits"},
        {{"set", "wifi-limit", "G"}, "wifi-limit \"G\": a size needs digits"},
        {{"set", "wifi-limit", ".K"}, "wifi-limit \".K\": a size needs digits"},
        {{"set", "wifi-limit", "-5"}, "wifi-limit \"-5\": a size takes no sign"},
        {{"set", "wifi-limit", "+5M"}, "wifi-limit \"+5M\": a size takes no sign"},
        {{"set", "cellular-limit", "1.5"}, "cellular-limit \"1.5\": a fraction needs a unit (K, M, G, T, P or E)"},
        {{"set", "cellular-limit", "16E"}, "cellular-limit \"16E\": more bytes than 64 bits hold"},
        {{"set", "cellular-limit", "18446744073709551616"},
         "cellular-limit \"18446744073709551616\": more bytes than 64 bits hold"},
        // The fraction reaches a whole unit on top of 15E.
        {{"set", "cellular-limit", "15.999999999999999999999E"},
         "cellular-limit \"15.999999999999999999999E\": more bytes than 64 bits hold"},
        // The same in lower case, once written as "0", no limit.
        {{"set", "cellular-limit", "15.999999999999999999999e"},
         "cellular-limit \"15.999999999999999999999e\": more bytes than 64 bits hold"},
        {{"reset", "--wifi", "15.999999999999999999999eib"},
         "--wifi \"15.999999999999999999999eib\": more bytes than 64 bits hold"},
        {{"set", "hotspot-limit", "1G"},
         "unknown setting \"hotspot-limit\" (billing-day, wifi-limit, cellular-limit or early-warning)"},
        {{"set", "early-warning", "101"}, "early-warning \"101\": a share is a whole number of percent, 0 to 100"},
        {{"set", "early-warning", "8.5"}, "early-warning \"8.5\": a share is a whole number of percent, 0 to 100"},
        {{"set", "early-warning", "-1"}, "early-warning \"-1\": a share is a whole number of percent, 0 to 100"},
        {{"set", "early-warning", "%"}, "early-warning \"%\": a share is a whole number of percent, 0 to 100"},
        {{"set", "wifi-limit", "1G", "wifi-limit", "2G"}, "wifi-limit is given twice"},
        {{"set", "wifi-limit", "1G", "billing-day"}, "billing-day needs a value"},
        {{"set", "--force", "wifi-limit", "1G"}, "unknown option --force for set"},
        {{"reset", "--wifi", "none"}, "--wifi \"none\": a size needs digits"},
        {{"reset", "--hotspot", "2 Q"}, "--hotspot \"2 Q\": \" Q\" is not part of a size"},
        {{"reset", "--cellular"}, "--cellular needs a value (SIZE)"},
        {{"reset", "--wifi", "1G", "--wifi", "2G"}, "--wifi is given twice"},
        {{"reset", "now"}, "reset takes no operand, not \"now\""},
        {{"settings", "--verbose"}, "unknown option --verbose for settings"},
        {{"settings", "all"}, "settings takes no operand, not \"all\""},
    };
    testing_support::TestRoot root;
    // The data folder exists, so reset cases fail on their arguments rather than on a missing
    // folder.
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        ASSERT_NO_FATAL_FAILURE(expectUsageError(kestrovectl(root, c.arguments), c.message));
    }
    EXPECT_EQ(folderEntries(root.host(PREFERENCES)), std::vector<std::string>{});
    EXPECT_EQ(folderEntries(root.host(DATA_FOLDER)), std::vector<std::string>{});
    EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
}

// A value read from a list may hold anything that a group member wrote
// there: what reaches the terminal is printable, tells every byte apart,
// and stays short.
TEST(SettingValueText, ControlCharactersShowEscapedAndLongValuesCut) {
    // 64 bytes is the longest value shown whole.
    const std::string a64(64, 'A');
    const struct {
        const char* name;
        std::string value;
        std::string shown;
    } cases[] = {
        {"plain", "1.5G", "\"1.5G\""},
        {"a terminal title with a bell", "\x1b]0;owned\a", "\"\\x1b]0;owned\\a\""},
        {"named escapes", "a\rb\nc\td\b\f\v", "\"a\\rb\\nc\\td\\b\\f\\v\""},
        {"other control bytes", std::string("\x7f\x01\0x", 4), "\"\\x7f\\x01\\x00x\""},
        {"quote and backslash", "say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"UTF-8 text stays", "caf\xc3\xa9 \xe2\x86\x90", "\"caf\xc3\xa9 \xe2\x86\x90\""},
        {"an 8-bit control character",
         "\xc2\x9b"
         "2J",
         "\"\\u009b2J\""},
        {"bytes that are no UTF-8", "\xff\xfe\xc3", "\"\\xff\\xfe\\xc3\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"64 bytes whole", a64, "\"" + a64 + "\""},
        {"200 KB cut", std::string(200'000, 'A'), "\"" + a64 + "\"... (200000 bytes, the first 64 shown)"},
        {"cut before a character that would pass 64 bytes", std::string(63, 'A') + "\xc3\xa9",
         "\"" + std::string(63, 'A') + "\"... (65 bytes, the first 63 shown)"},
        {"escapes count the bytes of the value", std::string(70, '\x1b'),
         "\"" +
             [] {
                 std::string escaped;
                 for (int i = 0; i < 64; ++i)
                     escaped += "\\x1b";
                 return escaped;
             }() +
             "\"... (70 bytes, the first 64 shown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inQuotes(c.value), c.shown);
    }
}

// kestrovectl settings on lists whose strings hold escape sequences, a bell,
// a carriage return and 200 KB: the text shows them escaped and cut; the JSON
// carries them whole, escaped as JSON escapes them.
TEST(KestrovectlSettingsTest, HostileValuesReachTheTerminalEscapedAndCut) {
    testing_support::TestRoot root;
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
    // Escape sequences and a bell, with the digits 12 at the end.
    const std::string clear = "\x1b[2J\x1b]0;owned\a12";
    const std::string huge(200'000, 'x');
    ASSERT_TRUE(testing_support::writePropertyList(
        settingsPath(root), {{"GPRSBillDate", clear}, {"WIFIMonDataUsage", huge}}, PlistFormat::binary));
    ASSERT_TRUE(testing_support::writePropertyList(root.dataFile(RESET_PLIST_NAME),
                                                   {{"timestamp", int64_t{1000}}, {"wifi", std::string("1G\r\x1b[K")}},
                                                   PlistFormat::binary));

    ProgramRun run = kestrovectl(root, {"--timeout", "1", "settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    // No raw ESC, BEL, CR or 0x9b byte may reach the terminal, and 200 KB of 'x' must shrink to
    // under 2000 bytes of output.
    EXPECT_EQ(run.out.find_first_of(std::string("\x1b\a\r\x9b", 4)), std::string::npos) << run.out;
    EXPECT_LT(run.out.size(), 2000u);
    // The daemon's reading of the value is shown too: this billing day reads as 0 and the huge
    // limit as no limit.
    EXPECT_TRUE(hasLine(run.out, "billing day \"\\x1b[2J\\x1b]0;owned\\a12\", read as day 0")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi limit \"" + std::string(64, 'x') +
                                     "\"... (200000 bytes, the first 64 shown), read as no limit"))
        << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi \"1G\\r\\x1b[K\", read as 1.0 GiB (1073741824 bytes)")) << run.out;

    run = kestrovectl(root, {"--timeout", "1", "settings", "--json"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    // The JSON holds no raw control byte, yet parsing it gives back each value whole.
    EXPECT_EQ(run.out.find_first_of(std::string("\x1b\a\r", 3)), std::string::npos);
    const nlohmann::json shown = nlohmann::json::parse(run.out);
    EXPECT_EQ(shown["settings"]["billingDay"]["written"], clear);
    EXPECT_EQ(shown["settings"]["wifiLimit"]["written"], huge);
    EXPECT_EQ(shown["resetRequest"]["wifi"]["written"], "1G\r\x1b[K");
}

TEST(KestrovectlSettingsTest, ShowsAKnownFileAndADueRequest) {
    testing_support::TestRoot root;
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
    // The cellular limit is stored as an integer rather than a string, which the output marks as
    // "(a number)".
    ASSERT_TRUE(testing_support::writePropertyList(settingsPath(root),
                                                   {{"GPRSBillDate", std::string("12")},
                                                    {"WIFIMonDataUsage", std::string("1.5G")},
                                                    {"GPRSMonDataUsage", int64_t{1000}}},
                                                   PlistFormat::binary));
    // Made long before this machine's boot: due at the daemon's next start.
    ASSERT_TRUE(testing_support::writePropertyList(
        root.dataFile(RESET_PLIST_NAME),
        {{"timestamp", int64_t{1000}}, {"gprs", std::string("1G")}, {"wifi", std::string("2.5M")}}, PlistFormat::xml));

    // The hotspot figure is missing from the request and reads as 0 B. Timestamp 1000 prints as
    // 00:16:40 UTC on the first day of 1970 and predates this boot, so the request is due at the
    // next start.
    const ProgramRun run = kestrovectl(root, {"--timeout", "1", "settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");
    // clang-format off
    EXPECT_EQ(run.out,
              "settings  " + settingsPath(root) +
                  "\n"
                  "  billing day      \"12\", read as day 12\n"
                  "  wifi limit       \"1.5G\", read as 1.5 GiB (1610612736 bytes)\n"
                  "  cellular limit   1000 (a number), read as 1000 B\n"
                  "\n"
                  "reset request  " +
                  root.dataFile(RESET_PLIST_NAME) +
                  "\n"
                  "  requested at     1970-01-01 00:16:40 UTC (1000)\n"
                  "  wifi             \"2.5M\", read as 2.5 MiB (2621440 bytes)\n"
                  "  cellular         \"1G\", read as 1.0 GiB (1073741824 bytes)\n"
                  "  hotspot          not set, read as 0 B\n"
                  "  applied          at kestroved's next start: the request predates this boot\n"
                  "\n"
                  "kestroved\n"
                  "  kestroved is not running: there is no control socket at " +
                  root.host(SERVER_SOCKET_PATH) + "\n");
    // clang-format on
}

TEST(KestrovectlSettingsTest, ReportsUnreadableFilesAndARequestForAfterTheNextBoot) {
    testing_support::TestRoot root;
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0755), 0);
    // Three bytes that parse as no property list.
    root.writeFile(settingsPath(root), {'<', 'x', '>'});
    ProgramRun run = kestrovectl(root, {"--timeout", "1", "settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, squeezed("  " + settingsPath(root) +
                                          " cannot be read as a property-list dictionary; kestroved ignores it and "
                                          "keeps the billing day and limits it has")))
        << run.out;
    // With no reset request file at this point, its section reads "none".
    EXPECT_TRUE(hasLine(run.out, "none")) << run.out;

    // Stamped in 2033, after this machine's boot.
    ASSERT_TRUE(testing_support::writePropertyList(root.dataFile(RESET_PLIST_NAME),
                                                   {{"timestamp", int64_t{2'000'000'000}}}, PlistFormat::xml));
    run = kestrovectl(root, {"--timeout", "1", "settings"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, "applied at kestroved's first start after the next boot")) << run.out;

    // Made long before this boot, but the daemon has started in this boot
    // already (the state of its cache says so, in the state file or behind
    // the record as an older daemon saved it) without applying it: the
    // request was not there then, or the clock has stepped since.
    ASSERT_TRUE(testing_support::writePropertyList(root.dataFile(RESET_PLIST_NAME), {{"timestamp", int64_t{1000}}},
                                                   PlistFormat::xml));
    UsageSummary record{};
    initSummary(&record, 1);
    SavedState state{};
    state.magic = SAVED_STATE_MAGIC;
    state.stateSize = sizeof state;
    // The saved state carries the current boot's identifier, so it says the daemon already started
    // in this boot.
    state.bootId = platform::systemBootId();
    std::vector<uint8_t> cache(sizeof record);
    std::memcpy(cache.data(), &record, sizeof record);
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "state behind the record" : "state file");
        if (behind) {
            // An older daemon's trailer: the state's second form.
            SavedState trailer = state;
            // The older trailer uses the state's second size and sits after the summary record;
            // the state file is removed, so the trailer alone must tell.
            trailer.stateSize = SAVED_STATE_SECOND_SIZE;
            std::vector<uint8_t> older = cache;
            older.resize(sizeof record + SAVED_STATE_SECOND_SIZE);
            std::memcpy(older.data() + sizeof record, &trailer, SAVED_STATE_SECOND_SIZE);
            root.writeFile(root.dataFile(SUMMARY_CACHE_NAME), older);
            std::remove(root.dataFile(DAEMON_STATE_NAME).c_str());
        } else {
            root.writeFile(root.dataFile(SUMMARY_CACHE_NAME), cache);
            // The current form: a separate state file built for this cache.
            root.writeFile(root.dataFile(DAEMON_STATE_NAME), daemon_testing::stateFileFor(cache, state));
        }
        run = kestrovectl(root, {"--timeout", "1", "settings"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_TRUE(hasLine(run.out,
                            "applied at kestroved's first start after the next boot: it has started in this boot "
                            "already"))
            << run.out;
    }

    // A junk request file gives "unreadable" in the JSON, as the settings list does, and no daemon
    // answers.
    root.writeFile(root.dataFile(RESET_PLIST_NAME), {'j', 'u', 'n', 'k'});
    run = kestrovectl(root, {"--timeout", "1", "settings", "--json"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    const nlohmann::json shown = nlohmann::json::parse(run.out);
    EXPECT_EQ(shown["settings"]["file"], "unreadable");
    EXPECT_EQ(shown["resetRequest"]["file"], "unreadable");
    EXPECT_EQ(shown["daemon"]["answered"], false);
}

}  // namespace
