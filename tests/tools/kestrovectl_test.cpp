// kestrovectl against a daemon running below a test root, against a stand-in
// server played by the test, and with nobody answering.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/control_protocol.h"
#include "settings/settings.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "tools/tool_run.h"

namespace {

using namespace daemon_testing;
using namespace tool_testing;

// 2^30, which is 1,073,741,824 bytes. The fixture's cellular counter uses it, and the output
// prints it as "1.0 GiB (1073741824 bytes)".
constexpr uint32_t GIB = 1u << 30;

// The three lines under a period block's title in the summary output.
std::vector<std::string> block(const std::string& output, const std::string& title) {
    // The scan stops while three lines still follow, so i + 3 < size keeps lines[i + 3] in range.
    // A missing title, or one too near the end, returns an empty vector, and any comparison
    // against three expected lines then fails.
    const std::vector<std::string> lines = squeezedLines(output);
    for (size_t i = 0; i + 3 < lines.size(); ++i) {
        if (lines[i] == title)
            return {lines[i + 1], lines[i + 2], lines[i + 3]};
    }
    return {};
}

// Each test here starts with a live daemon. Wifi has received 1,572,864 bytes (1.5 × 1,048,576,
// printed as 1.5 MiB) and sent 2000. Cellular (gprs) has received GIB and sent 500. The hotspot is
// never set and stays at zero.
class KestrovectlDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are set before start, so the daemon's first sample already holds these
        // figures.
        daemon.setCounters(wifi, 1'572'864, 2000);
        daemon.setCounters(gprs, GIB, 500);
        // An ASSERT failing in SetUp ends the test before its body runs, so no test body meets a
        // daemon that never started.
        ASSERT_TRUE(daemon.start());
    }

    DaemonUnderTest daemon;
};

// --full prints each period block with both the rounded size and the exact byte count. It also
// prints the clock, log and settings lines checked below.
TEST_F(KestrovectlDaemonTest, FullSummaryPrintsEveryFigureOfTheCounters) {
    const ProgramRun run = kestrovectl(daemon.root(), {"summary", "--full"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");

    // One sample put the same figures in every period. A byte count is shown only when the rounded
    // size differs from it, so 500 B and 0 B stand alone.
    const std::vector<std::string> grown = {
        "wifi in 1.5 MiB (1572864 bytes) out 2.0 KiB (2000 bytes)",
        "cellular in 1.0 GiB (1073741824 bytes) out 500 B",
        "hotspot in 0 B out 0 B",
    };
    // Each of the five period titles must be followed by exactly these three lines.
    for (const char* title : {"since boot", "all time", "today", "this week", "billing period"})
        EXPECT_EQ(block(run.out, title), grown) << title;
    // The first sample wrote everything to the log at once.
    EXPECT_EQ(block(run.out, "pending (not yet logged)"),
              (std::vector<std::string>{"wifi in 0 B out 0 B", "cellular in 0 B out 0 B", "hotspot in 0 B out 0 B"}));
    EXPECT_TRUE(hasLine(run.out, "sample time 2023-11-14 22:13:20 UTC (1700000000)")) << run.out;
    // The log epoch lies 10,000 s before the sample time 1700000000.
    EXPECT_TRUE(hasLine(run.out, "log epoch 2023-11-14 19:26:40 UTC (1699990000)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "last log wifi 2023-11-14 22:13:20 UTC (1700000000)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "bill day 1")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "week start day Monday (1)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi limit none")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "cellular alerted no")) << run.out;

    // The summary above leaves exactly one sample. The reload test expects none.
    EXPECT_EQ(daemon.samples(), 1u);
    // Every run must remove its reply socket under the root before it exits.
    EXPECT_EQ(clientSocketsLeft(daemon.root()), std::vector<std::string>{});
}

TEST_F(KestrovectlDaemonTest, TableInBytesAndJsonOfTheSameSummary) {
    // --bytes after the command, as global options may stand.
    const ProgramRun table = kestrovectl(daemon.root(), {"summary", "--wide", "--bytes"});
    ASSERT_NO_FATAL_FAILURE(expectExit(table, 0));
    // Wide table in bytes for wifi: 1572864 received plus 2000 sent makes 1574864. That triple
    // repeats across the four period columns.
    EXPECT_TRUE(hasLine(table.out, "wifi 1572864 B 2000 B 1574864 B 1572864 B 2000 B 1574864 B 1572864 B 2000 B "
                                   "1574864 B 1572864 B 2000 B 1574864 B"))
        << table.out;
    EXPECT_TRUE(hasLine(table.out, "cellular limit no limit")) << table.out;

    // Here --timeout stands before the command, the other place a global option may go.
    const ProgramRun json = kestrovectl(daemon.root(), {"--timeout", "20", "summary", "--json"});
    ASSERT_NO_FATAL_FAILURE(expectExit(json, 0));
    // The JSON carries raw byte counts, not rounded sizes, so they compare directly with GIB and
    // 2000.
    const nlohmann::json record = nlohmann::json::parse(json.out);
    EXPECT_EQ(record["allTime"]["cellular"]["received"], GIB);
    EXPECT_EQ(record["allTime"]["wifi"]["sent"], 2000u);
    EXPECT_EQ(record["sampleTime"]["epoch"], START_TIME);
    // The same instant, 1700000000, written in ISO 8601 form with a zero UTC offset.
    EXPECT_EQ(record["sampleTime"]["local"], "2023-11-14T22:13:20+00:00");
}

TEST_F(KestrovectlDaemonTest, WithoutACommandShowsTheStatusOfTheRunningDaemon) {
    // An empty argument list makes kestrovectl show status.
    const ProgramRun run = kestrovectl(daemon.root(), {});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = squeezedLines(run.out);
    ASSERT_FALSE(lines.empty());
    // rfind(prefix, 0) == 0 checks that the first line starts with the prefix. The uptime after
    // "up " varies, so only the prefix is compared.
    EXPECT_EQ(lines[0].rfind("kestroved running, pid " + std::to_string(daemon.pid()) + ", up ", 0), 0u) << run.out;
    EXPECT_TRUE(hasLine(run.out, "cellular 1.0 GiB used, no limit")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "alert none this period")) << run.out;
    EXPECT_EQ(clientSocketsLeft(daemon.root()), std::vector<std::string>{});
}

TEST(KestrovectlTest, StatusWithoutADaemonShowsTheSavedFiguresAndHowToStartIt) {
    // A daemon that ran and saved its cache on the way out.
    DaemonUnderTest daemon;
    // GIB / 2 is 536,870,912 bytes, which is printed below as 512.0 MiB.
    daemon.setCounters(wifi, GIB / 2, 0);
    ASSERT_TRUE(daemon.start());
    // One summary runs against the live daemon before it is stopped. The figures checked after the
    // stop are the ones the daemon saved on exit.
    ASSERT_NO_FATAL_FAILURE(expectExit(kestrovectl(daemon.root(), {"summary"}), 0));
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    // The test waits for the exit so the cache is written before status reads it.
    ASSERT_TRUE(daemon.waitForExit().has_value());
    const ProgramRun run = kestrovectl(daemon.root(), {"status"});
    // Status exits 1 with no daemon, yet still prints the saved figures and the start hint.
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_TRUE(hasLine(run.out, "kestroved not running; start it with: sudo systemctl start kestroved")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "figures as saved at 2023-11-14 22:13 (the summary cache)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi 512.0 MiB used, no limit")) << run.out;
}

// A billing day written into the settings by hand whose periods all begin
// before 1901: the daemon begins no billing period, so every byte counts in
// the one it has, and status and report show a period without dates rather
// than overflowing (the sanitizer build runs this kestrovectl too).
TEST(KestrovectlTest, StatusAndReportOnABillingDayFarOutOfRange) {
    // MIB is 2^20, so the counters below are 1 MiB and then 3 MiB.
    constexpr uint32_t MIB = 1u << 20;
    DaemonUnderTest daemon;
    // The billing day is written as a string into the XML settings plist before the daemon starts,
    // so its first load sees it.
    ASSERT_TRUE(testing_support::writePropertyList(daemon.root().host(SETTINGS_PLIST_PATH),
                                                   {{BILL_DAY_KEY, std::string("-1329520674")}},
                                                   testing_support::PlistFormat::xml));
    daemon.setCounters(wifi, MIB, 0);
    ASSERT_TRUE(daemon.start());
    // The first probe takes the sample holding 1 MiB.
    ASSERT_TRUE(probe(daemon).answered);
    // The daemon's clock moves on one day (86,400 s) and wifi rises to 3 MiB before the second
    // probe.
    daemon.setTime(daemon.platform().now + 86'400);
    daemon.setCounters(wifi, 3 * MIB, 0);
    const Probe later = probe(daemon);
    ASSERT_TRUE(later.answered);
    EXPECT_EQ(later.summary.billDay, -1'329'520'674);
    EXPECT_EQ(later.summary.allTime.wifiIn, 3 * MIB);
    // The billing period holds all 3 MiB, as much as all time. That is only true if no billing
    // period began at either sample; the failure message names that case.
    EXPECT_EQ(later.summary.billingPeriod.wifiIn, 3 * MIB) << "a billing period began";
    // The daemon is stopped so status reads the saved figures and exits 1, as with any absent
    // daemon.
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const ProgramRun status = kestrovectl(daemon.root(), {"status"});
    ASSERT_NO_FATAL_FAILURE(expectExit(status, 1));
    EXPECT_EQ(status.err, "");
    // 1901 to 2038 is the span a signed 32-bit time_t can hold. Status names the day and prints no
    // period dates.
    EXPECT_TRUE(hasLine(status.out, "billing period no dates: billing day -1329520674 falls outside 1901 to 2038"))
        << status.out;
    EXPECT_TRUE(hasLine(status.out, "wifi 3.0 MiB used, no limit")) << status.out;

    const std::string page = daemon.root().path() + "/page.html";
    const ProgramRun report = kestrovectl(daemon.root(), {"report", "--html", page});
    ASSERT_NO_FATAL_FAILURE(expectExit(report, 0));
    EXPECT_EQ(report.err, "");
    std::ifstream in(page);
    // Reads the whole report page into one string to search it.
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("no dates: billing day -1329520674 falls outside 1901 to 2038"), std::string::npos);
}

// A user outside the group that reaches the daemon's bundle is told how to join it.
TEST_F(KestrovectlDaemonTest, SummaryAndStatusTellAUserOutsideTheGroupHowToJoinIt) {
    // setpriv can change to another user only when run as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kestrovectl as another user";
    // Anyone may pass the root and bind a reply socket in its /tmp; only
    // the bundle is closed.
    ASSERT_EQ(chmod(daemon.root().path().c_str(), 0755), 0);
    // /Applications must be passable for the lookup to reach the lock folder at all.
    ASSERT_EQ(chmod(daemon.root().host("/Applications").c_str(), 0755), 0);
    // Mode 01777 is world-writable with the sticky bit, so the unprivileged run can bind its reply
    // socket there.
    ASSERT_EQ(chmod(daemon.root().host("/tmp").c_str(), 01777), 0);
    ASSERT_EQ(chmod(daemon.root().host(INSTANCE_LOCK_FOLDER).c_str(), 0700), 0);
    for (const char* command : {"summary", "status"}) {
        SCOPED_TRACE(command);
        // setpriv drops to uid and gid 65534 with no supplementary groups, so no group membership
        // grants access to the closed folder.
        const ProgramRun run = runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                           KESTROVECTL_PATH, "--root", daemon.root().path(), command},
                                          {"TZ=UTC"}, RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        // Either stream may carry the hint, so both are searched together.
        EXPECT_NE((run.out + run.err)
                      .find("members of the group kestrove reach it (sudo adduser $USER kestrove, then log in "
                            "again)"),
                  std::string::npos)
            << run.out << run.err;
    }
}

TEST_F(KestrovectlDaemonTest, DefaultSummaryShowsEqualPeriodsInOneColumn) {
    const ProgramRun run = kestrovectl(daemon.root(), {"summary"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    // The first sample put the same figures into every period.
    EXPECT_TRUE(hasLine(run.out, "today = week = period = all time")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi received 1.5 MiB")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "cellular received 1.0 GiB")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "cellular limit no limit")) << run.out;
}

TEST_F(KestrovectlDaemonTest, ReloadPrintsTheResult) {
    const ProgramRun run = kestrovectl(daemon.root(), {"reload"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, "reload result 0 (settings loaded)")) << run.out;
    // A reload alone leaves the daemon with no sample.
    EXPECT_EQ(daemon.samples(), 0u);
}

TEST_F(KestrovectlDaemonTest, HistoryGetsTheRequestTheCommandLineAsksFor) {
    // The probe makes the daemon sample, which puts a first usage into the log that history reads.
    ASSERT_TRUE(probe(daemon).answered);  // the first usage in the log
    struct Case {
        std::vector<std::string> arguments;
        const char* unit;
        size_t rows;
    };
    // With no count given, history returns 14 days. "--hours=3" tests the joined form of an option
    // value. The last case passes its value apart and names the log file with --log. Each row
    // count equals the count asked for.
    const Case cases[] = {
        {{"history", "--json"}, "days", 14},
        {{"history", "--hours=3", "--json"}, "hours", 3},
        {{"history", "--periods", "2", "--json", "--log", daemon.dataFile("00001.dat")}, "periods", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        const ProgramRun run = kestrovectl(daemon.root(), c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        const nlohmann::json rows = nlohmann::json::parse(run.out);
        EXPECT_EQ(rows["unit"], c.unit);
        // The row count must equal the count the command line asked for.
        EXPECT_EQ(rows["rows"].size(), c.rows);
    }
}

// The whole file is read as bytes. Only a size of exactly sizeof(UsageSummary) counts. A missing
// file reads as empty, size 0, and gives nullopt, as does a short or overlong file.
std::optional<UsageSummary> readCache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != sizeof(UsageSummary))
        return std::nullopt;
    UsageSummary summary;
    // The bytes are copied into the struct whole, the same layout the daemon writes.
    std::memcpy(&summary, bytes.data(), sizeof summary);
    return summary;
}

// Whether this machine lets a program run in a process namespace of its own.
bool privatePidNamespaces() {
    // Exit status 0 from unshare running /bin/true means private PID namespaces work here. Any
    // other result, including unshare missing or refused, counts as no.
    return runProgram({"/usr/bin/unshare", "--pid", "--fork", "--", "/bin/true"}, {}, RUN_DEADLINE).status == 0;
}

// stop must not return before the daemon has exited and written a cache that includes the bytes
// still pending.
TEST(KestrovectlStopTest, ReturnsOnlyOnceTheDaemonHasEndedAndSavedItsFigures) {
    struct Case {
        const char* what;
        std::vector<std::string> launcher;
        const char* says;
    };
    // In a process namespace of its own, kestrovectl cannot see the
    // daemon's process and waits for its socket and instance lock instead;
    // no file in the bundle folder but the socket stands for the lock.
    const Case cases[] = {
        {"the daemon's process in sight", {}, "kestroved stopped: process "},
        {"the daemon's process out of sight",
         {"/usr/bin/unshare", "--pid", "--fork", "--"},
         "kestroved stopped: its socket is gone and its instance lock free"},
    };
    // A skipped case is only remembered so the other case still runs. The skip is reported at the
    // end.
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.launcher.empty() && !privatePidNamespaces()) {
            skipped = true;
            continue;
        }
        DaemonUnderTest daemon;
        daemon.setCounters(gprs, GIB, 500);
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(probe(daemon).answered);
        // 7 MiB more within the log interval: pending until the last sample.
        daemon.setTime(START_TIME + 1);
        daemon.setCounters(gprs, GIB + 7 * 1024 * 1024, 500);
        const Probe before = probe(daemon);
        ASSERT_TRUE(before.answered);
        ASSERT_EQ(before.summary.pending.gprsIn, 7u * 1024 * 1024);

        if (!c.launcher.empty()) {
            // Every entry in the lock folder except the server socket is deleted before stop runs,
            // as the comment above requires.
            for (const auto& entry : std::filesystem::directory_iterator(daemon.root().host(INSTANCE_LOCK_FOLDER))) {
                if (entry.path() != daemon.serverPath())
                    std::filesystem::remove(entry.path());
            }
        }
        // The launcher words, if any, come first. An empty launcher runs kestrovectl directly.
        std::vector<std::string> arguments = c.launcher;
        arguments.insert(arguments.end(),
                         {KESTROVECTL_PATH, "--root", daemon.root().path(), "--timeout", "20", "stop"});
        const ProgramRun stop = runProgram(arguments, {"TZ=UTC"}, RUN_DEADLINE);

        // Checked before anything else can let the daemon finish.
        const bool ended = !daemon.running();
        // The cache is read at the same moment, so it must already be complete.
        const std::optional<UsageSummary> cache = readCache(daemon.dataFile("cache"));
        ASSERT_NO_FATAL_FAILURE(expectExit(stop, 0));
        EXPECT_NE(stop.out.find(c.says), std::string::npos) << stop.out;
        EXPECT_TRUE(ended) << "kestrovectl returned while the daemon still ran";
        ASSERT_TRUE(cache.has_value()) << "no whole cache file when stop returned";
        // The pending bytes folded into all time: 1,073,741,824 + 7,340,032 = 1,080,082,432. The
        // pending count must be zero.
        EXPECT_EQ(cache->allTime.gprsIn, GIB + 7u * 1024 * 1024);
        EXPECT_EQ(cache->pending.gprsIn, 0u);
        const std::optional<int> status = daemon.waitForExit();
        ASSERT_TRUE(status.has_value());
        // The daemon must also have exited normally, with status 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    if (skipped)
        GTEST_SKIP() << "no private process namespace here: the socket-and-lock wait was not run";
}

// After the daemon has ended, stop says whether systemd starts it again.
// The daemon's /proc entry and systemctl are stand-ins below the root: the
// daemon under test runs in no service, and systemd is not process 1 here.
TEST(KestrovectlStopTest, SaysWhetherTheServiceStartsTheDaemonAgain) {
    const struct {
        const char* what;
        const char* cgroup;     // null: the process's control group cannot be read
        const char* systemctl;  // what `systemctl show` prints; null: no systemctl
        std::vector<std::string> says;
    } cases[] = {
        {"run by the packaged service",
         "0::/system.slice/kestroved.service\n",
         "LoadState=loaded\\nRestart=always\\nRestartUSec=5s\\n",
         {"kestroved.service starts it again in about 5 s", "to keep it stopped: systemctl stop kestroved.service"}},
        {"run by a service that restarts only failures",
         "0::/system.slice/kestroved.service\n",
         "LoadState=loaded\\nRestart=on-failure\\nRestartUSec=5s\\n",
         {"it stays stopped: kestroved.service has Restart=on-failure",
          "to start it again: systemctl start kestroved.service"}},
        {"started by hand in a login session",
         "0::/user.slice/user-1000.slice/session-2.scope\n",
         nullptr,
         {"it stays stopped: it did not run as a systemd service"}},
        {"its control group unreadable",
         nullptr,
         nullptr,
         {"whether a service starts it again cannot be told from here"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonUnderTest daemon;
        ASSERT_TRUE(daemon.start());
        const std::string& root = daemon.root().path();
        if (c.cgroup != nullptr) {
            const std::string folder = root + "/proc/" + std::to_string(daemon.pid());
            std::filesystem::create_directories(folder);
            std::filesystem::create_directories(root + "/usr/bin");
            std::ofstream(folder + "/cgroup") << c.cgroup;
        }
        if (c.systemctl != nullptr) {
            const std::string systemctl = root + "/usr/bin/systemctl";
            // The script prints its text with printf. The C++ "\\n" becomes a literal backslash-n
            // in the script, and printf turns that into newlines.
            std::ofstream(systemctl) << "#!/bin/sh\nprintf '" << c.systemctl << "'\n";
            ASSERT_EQ(chmod(systemctl.c_str(), 0755), 0);
        }
        const ProgramRun stop = kestrovectl(daemon.root(), {"--timeout", "20", "stop"});
        ASSERT_NO_FATAL_FAILURE(expectExit(stop, 0));
        // The first line always names the daemon's pid and says it has ended. The case's lines
        // follow in order.
        std::vector<std::string> expected = {"kestroved stopped: process " + std::to_string(daemon.pid()) +
                                             " has ended"};
        expected.insert(expected.end(), c.says.begin(), c.says.end());
        EXPECT_EQ(squeezedLines(stop.out), expected);
        // Every output line must fit 80 columns.
        for (const std::string& line : squeezedLines(stop.out))
            EXPECT_LE(line.size(), 80u) << line;
        const std::optional<int> status = daemon.waitForExit();
        ASSERT_TRUE(status.has_value());
    }
}

// A user outside the group kestrove cannot reach the control socket in
// the bundle (0750): every command that asks the daemon says how to join.
TEST(KestrovectlAccessTest, UserOutsideTheGroupLearnsHowToJoinIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kestrovectl as another user";
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.start());
    const testing_support::TestRoot& root = daemon.root();
    // The empty folder name is the root itself. Both it and /Applications open to everyone, so
    // only the bundle's mode decides access.
    for (const std::string folder : {"", "/Applications"})
        ASSERT_EQ(chmod(root.host(folder).c_str(), 0755), 0) << folder;
    // Mode 0750 on the bundle denies other users, so connecting to the socket inside fails with
    // EACCES.
    ASSERT_EQ(chmod(root.host("/Applications/Kestrove.app").c_str(), 0750), 0);
    ASSERT_EQ(chmod(root.host("/tmp").c_str(), 01777), 0);
    const std::string socket = root.host(SERVER_SOCKET_PATH);
    for (const char* command : {"summary", "reload", "stop"}) {
        SCOPED_TRACE(command);
        const ProgramRun run = runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                           KESTROVECTL_PATH, "--root", root.path(), command},
                                          {"TZ=UTC"}, RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        // The message must match exactly: the socket path, strerror(EACCES), and the join hint,
        // ending in a single newline.
        EXPECT_EQ(run.err, "kestrovectl: cannot reach the control socket " + socket + ": " + std::strerror(EACCES) +
                               "; the package lets the members of the group kestrove reach it (sudo adduser $USER "
                               "kestrove, then log in again)\n");
    }
    // The refused stop had no effect on the daemon.
    EXPECT_TRUE(daemon.running());
}

// A stand-in server at the daemon's path, played by the test.
class StandInServer {
public:
    explicit StandInServer(const testing_support::TestRoot& root) : socket_(root.host(SERVER_SOCKET_PATH)) {}
    bool bound() const { return socket_.bound(); }
    // Waits up to RUN_DEADLINE for one datagram. Nothing arriving gives nullopt.
    std::optional<std::vector<uint8_t>> request() { return socket_.receive(RUN_DEADLINE); }

private:
    BoundSocket socket_;
};

// The struct starts zeroed, and at most sizeof(ControlRequest) bytes are copied. A short request
// leaves the rest zero, and a long one is cut off.
uint16_t clientOf(const std::vector<uint8_t>& request) {
    ControlRequest fields{};
    std::memcpy(&fields, request.data(), std::min(request.size(), sizeof fields));
    return fields.clientNumber;
}

// Builds a reply of exactly size bytes. For example, imageOf(&valid, 400, 399) drops the last
// byte, and imageOf(&valid, 400, 401) adds one zero byte.
std::vector<uint8_t> imageOf(const void* record, size_t recordSize, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), record, std::min(size, recordSize));
    return bytes;
}

// Answers one request of `command` with `reply`, as the daemon would.
void answer(const testing_support::TestRoot& root, StandInServer& server, uint16_t command,
            const std::vector<uint8_t>& reply) {
    const auto request = server.request();
    ASSERT_TRUE(request.has_value()) << "no request arrived";
    // A request is 4 bytes. This check takes byte 2 as the command and byte 3 as zero.
    ASSERT_EQ(request->size(), 4u);
    EXPECT_EQ((*request)[2], command);
    EXPECT_EQ((*request)[3], 0);
    // The reply goes where the client number says, as the daemon sends it.
    const std::string path = replyPath(root, clientOf(*request));
    struct stat status;
    // lstat confirms that kestrovectl bound its reply socket before the reply is sent there.
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << "no reply socket at " << path;
    ASSERT_TRUE(S_ISSOCK(status.st_mode));
    ASSERT_TRUE(sendDatagram(path, reply.data(), reply.size()));
}

// A zeroed summary with recordSize 400 and version 16, the pair the valid case expects to be
// accepted. Version 15 is rejected.
UsageSummary validSummary() {
    UsageSummary summary{};
    summary.recordSize = 400;
    summary.version = 16;
    return summary;
}

TEST(KestrovectlTest, ValidatesTheReplies) {
    UsageSummary valid = validSummary();
    // 3 GiB sent by the hotspot in all time only, so its all-time column differs from the other
    // periods, which stay at 0 B.
    valid.allTime.hotspotOut = 3 * GIB;
    UsageSummary otherVersion = valid;
    otherVersion.version = 15;
    const int32_t loaded = 0;
    const int32_t failed = -1;
    struct Case {
        const char* what;
        const char* command;
        std::vector<uint8_t> reply;
        int exitStatus;
        const char* outLine;  // expected on stdout, squeezed
    };
    const Case cases[] = {
        {"a valid summary", "summary", imageOf(&valid, 400, 400), 0,
         // The hotspot's sent row: all time differs from the other periods.
         "sent 0 B 3.0 GiB"},
        {"one byte short", "summary", imageOf(&valid, 400, 399), 1, nullptr},
        {"one byte long", "summary", imageOf(&valid, 400, 401), 1, nullptr},
        {"version 15", "summary", imageOf(&otherVersion, 400, 400), 1, nullptr},
        {"settings loaded", "reload", imageOf(&loaded, 4, 4), 0, "reload result 0 (settings loaded)"},
        {"settings not loaded", "reload", imageOf(&failed, 4, 4), 1, "reload result -1 (failed)"},
        {"a reload result of 3 bytes", "reload", imageOf(&loaded, 4, 3), 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        StandInServer server(root);
        ASSERT_TRUE(server.bound());
        // Program starts kestrovectl running alongside the test, and answer then waits for its
        // request.
        Program program({KESTROVECTL_PATH, "--root", root.path(), "--timeout", "20", c.command}, {"TZ=UTC"});
        const uint16_t command = std::string(c.command) == "summary" ? CMD_GET_SUMMARY : CMD_RELOAD_SETTINGS;
        ASSERT_NO_FATAL_FAILURE(answer(root, server, command, c.reply));

        const ProgramRun run = program.finish(RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, c.exitStatus));
        // Failing cases check only that stderr is not empty.
        if (c.outLine != nullptr) {
            EXPECT_TRUE(hasLine(run.out, c.outLine)) << run.out;
        } else {
            EXPECT_NE(run.err, "");
        }
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

// Whatever the daemon answers to the reload, the settings stay written;
// only 0 is success.
TEST(KestrovectlTest, SetSaysWhatTheReloadAnswered) {
    // The reload answers are -1 (kept), 7 (neither 0 nor -1) and a 3-byte reply. Each gives its
    // own message, and all exit 1.
    const int32_t kept = -1;
    const int32_t strange = 7;
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> reply;  // none: the server stays silent
        const char* message;
    };
    const Case cases[] = {
        {"settings kept", imageOf(&kept, 4, 4), "kestrovectl: kestroved kept its previous settings: "},
        {"a result of 7", imageOf(&strange, 4, 4),
         "kestrovectl: kestroved answered the reload with 7, neither 0 nor -1"},
        {"a result of 3 bytes", imageOf(&kept, 4, 3), "kestrovectl: the reply to the reload is 3 bytes long, not 4"},
        {"no answer", std::nullopt, "kestrovectl: kestroved did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        StandInServer server(root);
        ASSERT_TRUE(server.bound());
        // The 1 s timeout bounds the silent case.
        Program program({KESTROVECTL_PATH, "--root", root.path(), "--timeout", "1", "set", "billing-day", "9"},
                        {"TZ=UTC"});
        if (c.reply) {
            ASSERT_NO_FATAL_FAILURE(answer(root, server, CMD_RELOAD_SETTINGS, *c.reply));
        } else {
            // The request is taken but not answered, so kestrovectl runs into its timeout.
            ASSERT_TRUE(server.request().has_value());
        }
        const ProgramRun run = program.finish(RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        // The settings file is created with billing day "9" whatever the reload answered.
        EXPECT_EQ(run.out, "created " + root.host(SETTINGS_PLIST_PATH) + ": billing day \"9\"\n");
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

TEST(KestrovectlTest, WatchEndsWhenItsOutputCannotBeWritten) {
    testing_support::TestRoot root;
    StandInServer server(root);
    ASSERT_TRUE(server.bound());
    // stdout goes to /dev/full, so every write fails with ENOSPC. exec replaces the shell, so the
    // exit status is kestrovectl's own.
    const std::string command = std::string("exec ") + KESTROVECTL_PATH + " --root " + root.path() +
                                " --timeout 20 watch --every 0.1 >/dev/full";
    Program program({"/bin/sh", "-c", command}, {"TZ=UTC"});
    UsageSummary summary = validSummary();
    summary.sampleTime = START_TIME;
    // One answered refresh is enough: writing its table fails, and watch exits 1.
    ASSERT_NO_FATAL_FAILURE(answer(root, server, CMD_GET_SUMMARY, imageOf(&summary, 400, 400)));

    const ProgramRun run = program.finish(RUN_DEADLINE);
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_EQ(run.err, "kestrovectl: cannot write the output: No space left on device\n");
}

TEST(KestrovectlTest, WatchShowsTheRatesBetweenRefreshesUntilInterrupted) {
    testing_support::TestRoot root;
    StandInServer server(root);
    ASSERT_TRUE(server.bound());
    Program program({KESTROVECTL_PATH, "--root", root.path(), "--timeout", "20", "watch", "--every", "0.1"},
                    {"TZ=UTC"});

    UsageSummary first = validSummary();
    first.sampleTime = START_TIME;
    first.allTime.wifiIn = GIB;
    first.allTime.wifiOut = 1000;
    first.allTime.hotspotIn = 5000;
    UsageSummary second = first;
    // Ten seconds later by the daemon's clock: 3 MiB received and 2000 bytes
    // sent over wifi, 10 bytes sent by the hotspot; its received count went
    // back, which gives no rate.
    second.sampleTime = START_TIME + 10;
    // 3 MiB over 10 s is 314,572.8 B/s, which is 307.2 KiB/s. 2000 bytes over 10 s is 200 B/s.
    second.allTime.wifiIn += 3 * 1024 * 1024;
    second.allTime.wifiOut += 2000;
    // hotspotIn falls from 5000 to 4000, so its rate prints "-". hotspotOut at 10 bytes over 10 s
    // gives 1 B/s.
    second.allTime.hotspotIn = 4000;
    second.allTime.hotspotOut = 10;
    ASSERT_NO_FATAL_FAILURE(answer(root, server, CMD_GET_SUMMARY, imageOf(&first, 400, 400)));
    ASSERT_NO_FATAL_FAILURE(answer(root, server, CMD_GET_SUMMARY, imageOf(&second, 400, 400)));
    // The third refresh waits for its reply when the interrupt comes.
    ASSERT_TRUE(server.request().has_value());
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);

    const ProgramRun run = program.finish(RUN_DEADLINE);
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    const std::vector<std::string> lines = squeezedLines(run.out);
    const auto rates = std::find(lines.begin(), lines.end(), "rates over 10 s receiving sending");
    ASSERT_NE(rates, lines.end()) << run.out;
    ASSERT_GE(lines.end() - rates, 4);
    EXPECT_EQ(std::vector<std::string>(rates + 1, rates + 4),
              (std::vector<std::string>{"wifi 307.2 KiB/s 200 B/s", "cellular 0 B/s 0 B/s", "hotspot - 1 B/s"}));
    // The first table has no earlier sample and announces rates for later refreshes. The second
    // table carries the 10 s rates. Each heading appears exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rates from the next refresh on"), 1) << run.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rates over 10 s receiving sending"), 1) << run.out;
    // Not a terminal: plain successive tables, no screen control.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
}

// A socket file at `path` that nobody receives on any more.
void leaveStaleSocket(const std::string& path) {
    // The socket is bound and closed at once, leaving its file behind with no receiver.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zeroed and strncpy copies at most sizeof sun_path - 1 bytes, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(KestrovectlTest, SaysSoWithinItsTimeOutWhenNoDaemonAnswers) {
    enum class Server { none, stale, silent };
    struct Case {
        const char* what;
        Server server;
        const char* message;
    };
    const Case cases[] = {
        {"no server socket", Server::none, "kestroved is not running"},
        {"a socket file nobody receives on", Server::stale, "kestroved is not running"},
        {"a server that never replies", Server::silent, "kestroved did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        std::optional<StandInServer> silent;
        if (c.server == Server::stale) {
            ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(root.host(SERVER_SOCKET_PATH)));
        }
        if (c.server == Server::silent)
            silent.emplace(root);

        const ProgramRun run = kestrovectl(root, {"--timeout", "1", "summary"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Nothing goes to stdout when the daemon cannot be reached.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

TEST(KestrovectlTest, StopWithoutDaemonFails) {
    testing_support::TestRoot root;
    const ProgramRun run = kestrovectl(root, {"--timeout", "1", "stop"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    // With no socket under the root, stop reports the daemon as not running and exits 1.
    EXPECT_NE(run.err.find("kestroved is not running"), std::string::npos) << run.err;
}

// Each command that asks the daemon first, with the dispatch's cleanup in
// force as its table entry asks.
TEST(KestrovectlTest, InterruptRemovesTheReplySocket) {
    const std::vector<std::vector<std::string>> commands = {
        {"summary"}, {"status"}, {"metrics"}, {"reload"}, {"stop"}, {"settings"}, {"set", "billing-day", "9"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        testing_support::TestRoot root;
        StandInServer server(root);
        ASSERT_TRUE(server.bound());
        // A 600 s timeout makes sure only the SIGINT, not the timeout, can end the run within
        // RUN_DEADLINE.
        std::vector<std::string> line = {KESTROVECTL_PATH, "--root", root.path(), "--timeout", "600"};
        line.insert(line.end(), command.begin(), command.end());
        Program program(line, {});
        const auto request = server.request();
        ASSERT_TRUE(request.has_value());
        // The request is out, so the reply socket is bound and being waited on.
        EXPECT_EQ(clientSocketsLeft(root).size(), 1u);

        ASSERT_EQ(kill(program.pid(), SIGINT), 0);
        const ProgramRun run = program.finish(RUN_DEADLINE);
        ASSERT_TRUE(run.finished);
        // An interrupted run must not look like success. Afterwards no reply socket may remain.
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

TEST(KestrovectlTest, BadCommandLinesExitWithTwoAndNameTheProblem) {
    testing_support::TestRoot root;
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"state"}, "unknown command \"state\""},
        {{"help", "state"}, "unknown command \"state\""},
        {{"status", "--json"}, "unknown option --json for status"},
        {{"summary", "stop"}, "summary takes no operand, not \"stop\""},
        {{"--timeout", "soon", "summary"}, "--timeout wants seconds above 0 up to 86400, not \"soon\""},
        {{"--timeout", "0", "summary"}, "--timeout wants seconds above 0 up to 86400, not \"0\""},
        {{"summary", "--timeout"}, "--timeout needs a value"},
        {{"--frobnicate", "summary"}, "unknown option --frobnicate"},
        {{"summary", "--full", "--json"}, "--full and --json exclude each other"},
        {{"summary", "--json", "--wide"}, "--wide and --json exclude each other"},
        {{"summary", "--verbose"}, "unknown option --verbose for summary"},
        {{"watch", "--every", "0"}, "--every wants seconds from 0.1 to 86400, not \"0\""},
        {{"watch", "--every"}, "--every needs a value (SECONDS)"},
        {{"history", "--days", "0"}, "--days wants a whole number from 1 to 10000, not \"0\""},
        {{"history", "--hours", "10001"}, "--hours wants a whole number from 1 to 10000, not \"10001\""},
        {{"history", "--periods", "2.5"}, "--periods wants a whole number from 1 to 10000, not \"2.5\""},
        {{"history", "--hours", "3", "--days", "2"}, "--hours and --days exclude each other"},
        {{"history", "--json", "--svg", "out.svg"}, "--json and --svg exclude each other"},
        {{"history", "--days", "3", "--days", "4"}, "--days is given twice"},
        {{"log", "a.dat", "b.dat"}, "one FILE at most, not also \"b.dat\""},
        {{"cache", "--json=yes"}, "--json takes no value"},
        {{"stop", "now"}, "stop takes no operand, not \"now\""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        const ProgramRun run = kestrovectl(root, c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 2));
        const std::vector<std::string> lines = squeezedLines(run.err);
        // Exactly two lines: the problem, and a hint naming --help.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], std::string("kestrovectl: ") + c.message);
        EXPECT_NE(lines[1].find("--help"), std::string::npos) << lines[1];
        EXPECT_EQ(run.out, "");
    }
    // Nothing was asked of a daemon on the way.
    EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
}

TEST(KestrovectlTest, HelpOfTheToolAndOfEachCommand) {
    testing_support::TestRoot root;
    struct Case {
        std::vector<std::string> arguments;
        const char* usage;  // the first line of the help
    };
    const Case cases[] = {
        {{"--help"}, "usage: kestrovectl [--root DIR] [--timeout SECONDS] [--bytes] [COMMAND ...]"},
        {{"help"}, "usage: kestrovectl [--root DIR] [--timeout SECONDS] [--bytes] [COMMAND ...]"},
        {{"--version"}, "kestrovectl " KESTROVE_VERSION},
        {{"-V"}, "kestrovectl " KESTROVE_VERSION},
        {{"help", "history"},
         "usage: kestrovectl [GLOBAL OPTIONS] history [--hours N | --days N | --weeks N | --periods N] [--json | --svg FILE] "
         "[--log FILE]"},
        {{"watch", "--help"}, "usage: kestrovectl [GLOBAL OPTIONS] watch [--every SECONDS]"},
        {{"set", "wifi-limit", "--help"}, "usage: kestrovectl [GLOBAL OPTIONS] set SETTING VALUE [SETTING VALUE ...]"},
        {{"help", "reset"},
         "usage: kestrovectl [GLOBAL OPTIONS] reset [--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]"},
        {{"settings", "--help"}, "usage: kestrovectl [GLOBAL OPTIONS] settings [--json]"},
        // --help wins over whatever else the line holds.
        {{"--bytes", "summary", "--json", "--help"},
         "usage: kestrovectl [GLOBAL OPTIONS] summary [--wide | --full | --json]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const ProgramRun run = kestrovectl(root, c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        // Only the first line of stdout is compared, the text up to the first newline.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.usage);
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
