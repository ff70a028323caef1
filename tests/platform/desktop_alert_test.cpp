// The desktop alert: the daemon side starts the alert program from the
// bundle and waits for its outcome. The real program is shown on a private
// session bus served by tests/support/notification_service.py, which records
// what it was asked and plays the user when a test tells it to; a stand-in
// program reports the state it was started in.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/alert_test_support.h"

namespace {

using platform::AlertOutcome;
using platform::AlertTexts;
using testing::HasSubstr;
using namespace alerttest;

const AlertTexts TEXTS{"Cellular Data Limit", "You have used 1.2 GB of your 1 GB plan (€ 5 per extra GB).", "Dismiss"};

// The probe's report: each line's text after "name:", by name.
std::map<std::string, std::string> probeReport(const std::string& path) {
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        if (colon != std::string::npos && value != std::string::npos)
            report[line.substr(0, colon)] = line.substr(value);
    }
    return report;
}

// The state the alert program is started in, whatever the caller's: the
// daemon's alert thread blocks SIGTERM and SIGQUIT, the daemon ignores
// SIGCHLD, SIGPIPE and SIGHUP, and holds descriptors of its own.
TEST(DesktopAlertStart, ProgramGetsNoSignalStateAndNoDescriptorOfTheCaller) {
    const Bundle bundle(ALERT_PROBE_PATH);
    const std::string reportPath = bundle.file("probe.txt");
    const ScopedVariable probeOut("KESTROVE_PROBE_OUT", reportPath.c_str());
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous[3];
    const int ignored[3] = {SIGCHLD, SIGPIPE, SIGHUP};
    for (int i = 0; i < 3; ++i)
        sigaction(ignored[i], &ignore, &previous[i]);

    AlertOutcome outcome = AlertOutcome::failed;
    std::thread alertThread([&outcome] {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        outcome = platform::displayAlert(TEXTS);
    });
    alertThread.join();
    std::map<std::string, std::string> report = probeReport(reportPath);
    // The system collects the probe by itself only if SIGCHLD is still
    // ignored when the probe has finished ending, which comes after the end
    // of its reply: the dispositions are restored once it is gone.
    EXPECT_TRUE(eventually([&] { return processGone(report["pid"]); }));
    for (int i = 0; i < 3; ++i)
        sigaction(ignored[i], &previous[i], nullptr);
    close(inherited);

    EXPECT_EQ(outcome, AlertOutcome::dismissed);
    EXPECT_EQ(report["fds"], "0 1 2");
    EXPECT_EQ(std::stoull(report["SigBlk"], nullptr, 16), 0u);
    // The C library's spawn leaves its two internal signals, 32 and 33,
    // ignored in every program it starts; it installs its own handlers for
    // them when it needs them, and no program can ask for them by name.
    const unsigned long long internalSignals = (1ull << (32 - 1)) | (1ull << (33 - 1));
    EXPECT_EQ(std::stoull(report["SigIgn"], nullptr, 16) & ~internalSignals, 0u);
}

struct FailedStart {
    const char* name;
    std::string program;  // linked as the bundle's alert program; none when empty
    AlertTexts texts;
};

class DesktopAlertFailedStart : public testing::TestWithParam<FailedStart> {};

TEST_P(DesktopAlertFailedStart, IsFailedAndLeavesNoChild) {
    const Bundle bundle(GetParam().program);

    EXPECT_EQ(platform::displayAlert(GetParam().texts), AlertOutcome::failed);
    EXPECT_TRUE(noZombieChild());
}

// Longer than one argument may be for exec.
const std::string HUGE_TEXT(4 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopAlertFailedStart,
    testing::Values(FailedStart{"MissingProgram", "", TEXTS},
                    FailedStart{"ProgramEndsWithoutOutcome", "/bin/true", TEXTS},
                    FailedStart{"ProgramWritesSomethingElse", "/bin/echo", {"dismissed", "or", "not"}},
                    FailedStart{"TextTooLongToStartWith", ALERT_PROBE_PATH, {HUGE_TEXT, "message", "button"}}),
    [](const testing::TestParamInfo<FailedStart>& param) { return param.param.name; });

// A private session bus with the test's notification service on it, and the
// real alert program in the bundle.
class DesktopAlert : public testing::Test {
protected:
    void SetUp() override {
        const std::string address =
            startPrivateBus(bus_, "session", folder_.file("bus"), folder_.file("bus.conf"), folder_.file("bus.log"));
        ASSERT_THAT(address, HasSubstr(folder_.file("bus"))) << "the session bus did not start";
        busAddress_.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    }

    void TearDown() override {
        // An alert still shown ends with the bus.
        service_.stop(SIGTERM);
        bus_.stop(SIGTERM);
        if (alert_.valid())
            alert_.wait();
    }

    void startService(bool leaveOnNotify = false) {
        std::vector<std::string> command{"/usr/bin/python3", NOTIFICATION_SERVICE_PATH};
        if (leaveOnNotify)
            command.push_back("--leave-on-notify");
        command.push_back(record());
        ASSERT_EQ(startAndReadLine(service_, command), "ready");
    }

    void startAlert(const AlertTexts& texts = TEXTS) {
        alert_ = std::async(std::launch::async, [texts] { return platform::displayAlert(texts); });
    }

    std::optional<AlertOutcome> alertOutcome() {
        if (alert_.wait_for(DEADLINE) != std::future_status::ready)
            return std::nullopt;
        return alert_.get();
    }

    bool alertReturned() { return alert_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    std::string record() const { return folder_.file("record"); }

    // The first recorded call of `method`, empty when none.
    std::string recorded(const std::string& method) const {
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"method\": \"" + method + "\"") != std::string::npos)
                return line;
        return {};
    }

    std::string awaitCall(const std::string& method) const {
        std::string line;
        eventually([&] { return !(line = recorded(method)).empty(); });
        return line;
    }

    // Asks the service to emit a signal as the user's doing.
    void control(const std::string& method, const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"/usr/bin/dbus-send",
                                         "--session",
                                         "--print-reply",
                                         "--dest=org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications",
                                         "org.kestrove.TestControl." + method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const int status = waitForExit(spawnProgram(command));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << method << " was not delivered";
    }

    TemporaryFolder folder_;
    const Bundle bundle_{KESTROVE_ALERT_PATH};
    const ScopedVariable runtimeFolder_{"XDG_RUNTIME_DIR", nullptr};
    std::optional<ScopedVariable> busAddress_;
    ChildProcess bus_;
    ChildProcess service_;
    std::future<AlertOutcome> alert_;
};

std::string idArgument(const std::string& notifyCall) {
    return "uint32:" + std::to_string(recordedNumber(notifyCall, "id"));
}

TEST_F(DesktopAlert, NotificationCarriesTheTextsOneButtonAndNeverExpires) {
    startService();
    startAlert();

    const std::string call = awaitCall("Notify");
    EXPECT_THAT(call, HasSubstr("\"app_name\": \"Kestrove\""));
    EXPECT_THAT(call, HasSubstr("\"summary\": \"" + TEXTS.header + "\""));
    EXPECT_THAT(call, HasSubstr("\"body\": \"" + TEXTS.message + "\""));
    EXPECT_THAT(call, HasSubstr("\"actions\": [\"close\", \"" + TEXTS.button + "\"]"));
    EXPECT_THAT(call, HasSubstr("\"urgency_byte\": 2"));
    EXPECT_THAT(call, HasSubstr("\"expire_timeout\": 0"));
    EXPECT_FALSE(alertReturned());
}

TEST_F(DesktopAlert, BytesThatAreNotUtf8AreReplacedOneByOne) {
    startService();
    startAlert({"Data\xff limit", "Used \xc3 all", "O\x80K"});

    const std::string call = awaitCall("Notify");
    EXPECT_THAT(call, HasSubstr("\"summary\": \"Data\uFFFD limit\""));
    EXPECT_THAT(call, HasSubstr("\"body\": \"Used \uFFFD all\""));
    EXPECT_THAT(call, HasSubstr("\"actions\": [\"close\", \"O\uFFFDK\"]"));
}

struct UserEnding {
    const char* name;
    const char* method;    // of the service's test control
    const char* argument;  // after the notification's id
    bool programClosesIt;  // the program itself closes the notification
};

class DesktopAlertEnding : public DesktopAlert, public testing::WithParamInterface<UserEnding> {};

TEST_P(DesktopAlertEnding, BlocksUntilTheUserEndsItThenIsDismissed) {
    startService();
    startAlert();
    const std::string call = awaitCall("Notify");
    ASSERT_FALSE(call.empty());
    ASSERT_FALSE(alertReturned());

    control(GetParam().method, {idArgument(call), GetParam().argument});

    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
    if (GetParam().programClosesIt)
        EXPECT_EQ(recordedNumber(recorded("CloseNotification"), "id"), recordedNumber(call, "id"));
    else
        EXPECT_EQ(recorded("CloseNotification"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopAlertEnding,
                         testing::Values(UserEnding{"Closed", "EmitClosed", "uint32:2", false},
                                         UserEnding{"ButtonPressed", "EmitAction", "string:close", true}),
                         [](const testing::TestParamInfo<UserEnding>& param) { return param.param.name; });

TEST_F(DesktopAlert, IsUnavailableWithoutANotificationService) {
    EXPECT_EQ(platform::displayAlert(TEXTS), AlertOutcome::unavailable);
}

TEST_F(DesktopAlert, IsUnavailableWithoutASessionBus) {
    const ScopedVariable missingBus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_.file("missing")).c_str());

    EXPECT_EQ(platform::displayAlert(TEXTS), AlertOutcome::unavailable);
}

struct Departure {
    const char* name;
    bool wholeBus;  // the bus ends, not only the service
};

class DesktopAlertDeparture : public DesktopAlert, public testing::WithParamInterface<Departure> {};

TEST_P(DesktopAlertDeparture, ServiceLeavingWhileShownIsVanished) {
    startService();
    startAlert();
    ASSERT_FALSE(awaitCall("Notify").empty());

    (GetParam().wholeBus ? bus_ : service_).stop(SIGKILL);

    EXPECT_EQ(alertOutcome(), AlertOutcome::vanished);
}

// The service may leave, or the bus end, between taking the Notify call and
// answering it: the notification may have been shown, and it is gone.
TEST_F(DesktopAlert, ServiceLeavingBeforeItAnswersIsVanished) {
    startService(true);
    startAlert();
    ASSERT_FALSE(awaitCall("Notify").empty());

    EXPECT_EQ(alertOutcome(), AlertOutcome::vanished);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopAlertDeparture,
                         testing::Values(Departure{"ServiceKilled", false}, Departure{"BusEnded", true}),
                         [](const testing::TestParamInfo<Departure>& param) { return param.param.name; });

TEST_F(DesktopAlert, CallerEndingClosesTheNotificationAndEndsTheProgram) {
    startService();
    const ScopedSubreaper collectsTheProgram;
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        platform::displayAlert(TEXTS);
        _exit(0);
    }
    ChildProcess callerProcess;
    callerProcess.adopt(caller);
    const std::string call = awaitCall("Notify");
    ASSERT_FALSE(call.empty());
    const auto program = static_cast<pid_t>(recordedNumber(call, "pid"));
    ASSERT_GT(program, 0);

    callerProcess.stop(SIGKILL);

    EXPECT_TRUE(eventually([&] { return waitpid(program, nullptr, WNOHANG) == program; }));
    EXPECT_EQ(recordedNumber(recorded("CloseNotification"), "id"), recordedNumber(call, "id"));
}

}  // namespace
