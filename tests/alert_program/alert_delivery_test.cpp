// The alert on a machine with no desktop session: the alert program asks
// the daemon (here a socket of the test's that answers with a chosen
// summary) which limit was reached, writes a journal entry (to a journal
// socket of the test's), runs the hook folder and leaves its record, all
// below the folder that KESTROVE_TEST_ROOT names. No logind answers, so
// no session shows it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounting/usage_summary.h"
#include "alert_program/limit_reached.h"
#include "common/control_protocol.h"
#include "support/alert_test_support.h"

namespace {

using namespace alerttest;
using testing::ElementsAre;

constexpr uint64_t GIB = 1024ULL * 1024 * 1024;
constexpr uint32_t NOBODY = 65534;

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The record's lines without its time, which the test cannot know.
std::vector<std::string> recordLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("time ", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

// A datagram socket bound at `path`, closed and removed with the object.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~BoundSocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    int fd() const { return fd_; }
    // The datagrams that arrived, without waiting.
    std::vector<std::string> received() const {
        std::vector<std::string> datagrams;
        char buffer[4096];
        for (;;) {
            const ssize_t count = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count < 0)
                return datagrams;
            datagrams.emplace_back(buffer, static_cast<size_t>(count));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The daemon's side of one CMD_GET_SUMMARY: answers the first request
// with `summary`, on a thread of its own.
class FakeDaemon {
public:
    FakeDaemon(const std::string& root, const UsageSummary& summary)
        : root_(root), socket_(root + SERVER_SOCKET_PATH), thread_([this, summary] { answer(summary); }) {}
    ~FakeDaemon() {
        shutdown(socket_.fd(), SHUT_RDWR);
        thread_.join();
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

private:
    void answer(const UsageSummary& summary) {
        pollfd waiting{socket_.fd(), POLLIN, 0};
        if (poll(&waiting, 1, 20'000) != 1)
            return;
        ControlRequest request{};
        if (recv(socket_.fd(), &request, sizeof request, 0) != sizeof request || request.command != CMD_GET_SUMMARY)
            return;
        sockaddr_un client{};
        client.sun_family = AF_UNIX;
        const std::string path = root_ + clientSocketPath(request.clientNumber).text;
        std::strncpy(client.sun_path, path.c_str(), sizeof client.sun_path - 1);
        sendto(socket_.fd(), &summary, sizeof summary, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }

    std::string root_;
    BoundSocket socket_;
    std::thread thread_;
};

// Cellular at 5.03 GiB of its 5 GiB limit, its alert just started.
UsageSummary cellularOverLimit() {
    UsageSummary summary{};
    summary.recordSize = SUMMARY_RECORD_SIZE;
    summary.version = SUMMARY_VERSION;
    summary.gprsAlerted = 1;
    summary.gprsMonthlyLimit = 5 * GIB;
    summary.billingPeriod.gprsIn = 5'000'000'000;
    summary.billingPeriod.gprsOut = 400'000'000;
    return summary;
}

class HeadlessAlert : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder :
             {"/etc/kestrove/alert.d", "/run/systemd/journal", "/dev", "/tmp", "/Applications/Kestrove.app"})
            std::filesystem::create_directories(root_.path() + folder);
        chmod(hooks().c_str(), 0755);
    }

    std::string hooks() const { return root_.path() + "/etc/kestrove/alert.d"; }
    std::string record() const { return root_.path() + "/Applications/Kestrove.app/last-alert"; }
    std::string journalPath() const { return root_.path() + "/run/systemd/journal/socket"; }

    // Runs the alert program as the daemon starts it (as `uid`), and returns
    // what it wrote to fd 1.
    std::string runAlertProgram(uid_t uid = 0) {
        std::vector<std::string> command{KESTROVE_ALERT_PATH, "Data Limit", "You have used this month's data.", "OK"};
        if (uid != geteuid())
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                             "--regid=" + std::to_string(uid), "--clear-groups"});
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t child = spawnProgram(command, ends[1]);
        close(ends[1]);
        std::string output;
        char buffer[256];
        for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<size_t>(count));
        close(ends[0]);
        waitForExit(child);
        return output;
    }

    TemporaryFolder root_;
    const ScopedVariable testRoot_{"KESTROVE_TEST_ROOT", root_.path().c_str()};
    const ScopedVariable noSessionBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    const ScopedVariable noSystemBus_{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_.file("none")).c_str()};
    const ScopedVariable hookSeconds_{"KESTROVE_HOOK_SECONDS", "1"};
};

TEST_F(HeadlessAlert, WritesTheJournalRunsEveryHookAndRecordsWhereItWent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the hooks' owner rule is root's";
    const BoundSocket journal(journalPath());
    const FakeDaemon daemon(root_.path(), cellularOverLimit());
    writeFile(hooks() + "/10-environment", "#!/bin/sh\nenv | grep ^KESTROVE_ | sort > \"$0.seen\"\n", 0755);
    writeFile(hooks() + "/20-fails", "#!/bin/sh\nexit 3\n", 0755);
    // A hook that hangs, and a child of its that would outlive it.
    writeFile(hooks() + "/30-hangs", "#!/bin/sh\nsleep 120 &\necho $! > \"$0.child\"\nsleep 120\n", 0755);
    writeFile(hooks() + "/40-after", "#!/bin/sh\ntouch \"$0.seen\"\n", 0755);
    // Left out as run-parts leaves them out, or as root must: a name with a
    // dot, a file that is not executable, one that others may change.
    writeFile(hooks() + "/50-mail.sh", "#!/bin/sh\ntouch \"$0.seen\"\n", 0755);
    writeFile(hooks() + "/60-plain", "#!/bin/sh\ntouch \"$0.seen\"\n", 0644);
    writeFile(hooks() + "/70-shared", "#!/bin/sh\ntouch \"$0.seen\"\n", 0775);

    EXPECT_EQ(runAlertProgram(), "unavailable\n");

    EXPECT_THAT(journal.received(),
                ElementsAre("MESSAGE=kestrove: cellular limit reached (5.0 GiB of 5.0 GiB used)\nPRIORITY=4\n"
                            "SYSLOG_IDENTIFIER=kestrove-alert\nKESTROVE_EVENT=limit\nKESTROVE_CATEGORY=cellular\n"
                            "KESTROVE_USED=5400000000\nKESTROVE_LIMIT=5368709120\n"));
    EXPECT_EQ(readFile(hooks() + "/10-environment.seen"),
              "KESTROVE_CATEGORY=cellular\nKESTROVE_EVENT=limit\nKESTROVE_LIMIT=5368709120\n"
              "KESTROVE_MESSAGE=kestrove: cellular limit reached (5.0 GiB of 5.0 GiB used)\nKESTROVE_PERCENT=0\n"
              "KESTROVE_USED=5400000000\n");
    EXPECT_TRUE(std::filesystem::exists(hooks() + "/40-after.seen"));
    for (const char* skipped : {"/50-mail.sh.seen", "/60-plain.seen", "/70-shared.seen"})
        EXPECT_FALSE(std::filesystem::exists(hooks() + skipped)) << skipped;
    const std::string hangingChild = readFile(hooks() + "/30-hangs.child");
    ASSERT_FALSE(hangingChild.empty());
    EXPECT_TRUE(eventually([&] { return processGone(hangingChild.substr(0, hangingChild.find('\n'))); }));

    EXPECT_THAT(recordLines(record()),
                ElementsAre("event limit", "category cellular", "used 5400000000", "limit 5368709120",
                            "desktop no session (logind not reached)", "journal journal", "hook 10-environment exit 0",
                            "hook 20-fails exit 3", "hook 30-hangs killed after 1 s", "hook 40-after exit 0"));
}

TEST_F(HeadlessAlert, FallsBackOnSyslogAndSaysSoWhenNoDaemonAnswers) {
    const BoundSocket syslog(root_.path() + "/dev/log");

    EXPECT_EQ(runAlertProgram(), "unavailable\n");

    const std::vector<std::string> lines = syslog.received();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], testing::MatchesRegex("<12>kestrove-alert\\[[0-9]+\\]: kestrove: a monthly data limit "
                                                "was reached"));
    EXPECT_THAT(recordLines(record()),
                ElementsAre("event limit", "desktop no session (logind not reached)", "journal syslog"));
}

struct FolderRule {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t runAs;
    bool hooksRun;
    const char* refusal;  // the record's line when none ran
};

class HookFolderRule : public HeadlessAlert, public testing::WithParamInterface<FolderRule> {};

// As root, a folder that someone else may change would run their code as
// root: none of its hooks runs. Any other user runs the hooks as itself.
TEST_P(HookFolderRule, DecidesWhetherAnyHookRuns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "owners and other users need root";
    const FolderRule& rule = GetParam();
    // The record's folder as the bundle is: the program's user writes it.
    chown((root_.path() + "/Applications/Kestrove.app").c_str(), rule.runAs, rule.runAs);
    chmod(root_.path().c_str(), 0755);
    writeFile(hooks() + "/10-touch", "#!/bin/sh\necho ran > \"$0.seen\"\n", 0755);
    chown((hooks() + "/10-touch").c_str(), rule.folderOwner, rule.folderOwner);
    chown(hooks().c_str(), rule.folderOwner, rule.folderOwner);
    chmod(hooks().c_str(), rule.folderMode);

    EXPECT_EQ(runAlertProgram(rule.runAs), "unavailable\n");

    EXPECT_EQ(std::filesystem::exists(hooks() + "/10-touch.seen"), rule.hooksRun);
    const std::vector<std::string> lines = recordLines(record());
    if (rule.hooksRun)
        EXPECT_THAT(lines, testing::Contains("hook 10-touch exit 0"));
    else
        EXPECT_THAT(lines, testing::Contains(rule.refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookFolderRule,
    testing::Values(FolderRule{"rootFolderAsRoot", 0755, 0, 0, true, ""},
                    FolderRule{"groupWritableAsRoot", 0775, 0, 0, false, "hooks-refused folder writable by others"},
                    FolderRule{"othersWritableAsRoot", 01777, 0, 0, false, "hooks-refused folder writable by others"},
                    FolderRule{"nobodysFolderAsRoot", 0755, NOBODY, 0, false, "hooks-refused folder not owned by root"},
                    FolderRule{"othersWritableAsNobody", 0777, 0, NOBODY, true, ""}),
    [](const testing::TestParamInfo<FolderRule>& rule) { return rule.param.name; });

struct LimitCase {
    const char* name;
    uint32_t wifiAlerted, gprsAlerted;
    uint64_t wifiLimit, gprsLimit;
    uint64_t wifiUsed, gprsUsed;
    const char* lastCategory;
    const char* expected;  // "" for none
};

class LimitReachedTable : public testing::TestWithParam<LimitCase> {};

// The daemon checks wifi, then cellular, and starts one alert at a time:
// of two limits over with their flags set, the one the last alert did not
// name is the new one.
TEST_P(LimitReachedTable, NamesTheCategoryWhoseAlertJustStarted) {
    const LimitCase& test = GetParam();
    UsageSummary summary{};
    summary.wifiAlerted = test.wifiAlerted;
    summary.gprsAlerted = test.gprsAlerted;
    summary.wifiMonthlyLimit = test.wifiLimit;
    summary.gprsMonthlyLimit = test.gprsLimit;
    summary.billingPeriod.wifiIn = test.wifiUsed / 2;
    summary.billingPeriod.wifiOut = test.wifiUsed - test.wifiUsed / 2;
    summary.billingPeriod.gprsIn = test.gprsUsed;

    const AlertFacts facts = limitReached(summary, test.lastCategory);
    EXPECT_EQ(facts.category, test.expected);
    if (*test.expected != '\0') {
        EXPECT_EQ(facts.limit, *test.expected == 'w' ? test.wifiLimit : test.gprsLimit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitReachedTable,
    testing::Values(LimitCase{"exactlyAtTheLimit", 0, 1, 0, 100, 0, 100, "", "cellular"},
                    LimitCase{"oneByteShort", 0, 1, 0, 100, 0, 99, "", ""},
                    LimitCase{"flagNotSet", 0, 0, 0, 100, 0, 200, "", ""},
                    LimitCase{"noLimit", 1, 0, 0, 0, 200, 0, "", ""},
                    LimitCase{"bothOverNoRecord", 1, 1, 100, 100, 200, 200, "", "wifi"},
                    LimitCase{"bothOverWifiWasLast", 1, 1, 100, 100, 200, 200, "wifi", "cellular"},
                    LimitCase{"bothOverCellularWasLast", 1, 1, 100, 100, 200, 200, "cellular", "wifi"},
                    LimitCase{"onlyWifiOverAndLast", 1, 1, 100, 100, 200, 50, "wifi", "wifi"}),
    [](const testing::TestParamInfo<LimitCase>& limitCase) { return limitCase.param.name; });

}  // namespace
