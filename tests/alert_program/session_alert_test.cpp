// The desktop alert of a system service: with no DBUS_SESSION_BUS_ADDRESS
// the alert program asks logind on the system bus for the active graphical
// sessions and shows the notification on each session user's bus, as that
// user. logind is tests/support/fake_logind.py on a private system bus; each
// user's session bus is a private dbus-daemon in a runtime folder of that
// user's, run as that user, with tests/support/notification_service.py on it.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/alert_test_support.h"

namespace {

using namespace alerttest;
using platform::AlertOutcome;
using platform::AlertTexts;
using testing::HasSubstr;

const AlertTexts TEXTS{"Wi-Fi Data Limit", "You have used this month's Wi-Fi data.", "OK"};

// Beside the notification service.
const std::string FAKE_LOGIND_PATH = std::filesystem::path(NOTIFICATION_SERVICE_PATH).parent_path() / "fake_logind.py";

// Debian's unprivileged user: nobody, group nogroup, home /nonexistent.
constexpr uid_t NOBODY = 65534;

gid_t primaryGroup(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr)
        throw std::runtime_error("no account for uid " + std::to_string(uid));
    return entry->pw_gid;
}

// The command run as the user `uid`, with that user's group and no other.
std::vector<std::string> asUser(uid_t uid, std::vector<std::string> command) {
    if (uid == geteuid())
        return command;
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(primaryGroup(uid)), "--clear-groups"});
    return command;
}

// One user's session bus, at "bus" in a runtime folder that the user owns,
// and the notification service on it. The bus, the service and the test's
// calls on the bus run as that user: the bus lets in only its own user.
class UserBus {
public:
    UserBus(uid_t uid, std::string runtimePath) : uid_(uid), runtimePath_(std::move(runtimePath)) {
        if (mkdir(runtimePath_.c_str(), 0700) != 0 || chown(runtimePath_.c_str(), uid, primaryGroup(uid)) != 0)
            throw std::runtime_error("cannot make " + runtimePath_);
        const std::string config = runtimePath_ + "/bus.conf";
        std::ofstream(config) << busConfig("session", runtimePath_ + "/bus");
        address_ = startAndReadLine(
            bus_, asUser(uid_, {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}),
            runtimePath_ + "/bus.log");
        if (address_.find(runtimePath_ + "/bus") == std::string::npos)
            throw std::runtime_error("the session bus of uid " + std::to_string(uid) + " did not start");
    }

    // The service runs from a copy in the runtime folder: the user may not
    // be able to read the source tree (a checkout in root's home).
    void startService() {
        const std::string service = runtimePath_ + "/notification_service.py";
        std::filesystem::copy_file(NOTIFICATION_SERVICE_PATH, service,
                                   std::filesystem::copy_options::overwrite_existing);
        if (chown(service.c_str(), uid_, primaryGroup(uid_)) != 0)
            throw std::runtime_error("cannot hand " + service + " to uid " + std::to_string(uid_));
        const std::string ready =
            startAndReadLine(service_, asUser(uid_, {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                                     "/usr/bin/python3", service, record()}));
        if (ready != "ready")
            throw std::runtime_error("the notification service of uid " + std::to_string(uid_) + " did not start");
    }
    void stopService(int signal) { service_.stop(signal); }
    void stop() {
        service_.stop(SIGTERM);
        bus_.stop(SIGTERM);
    }

    const std::string& address() const { return address_; }
    const std::string& runtimePath() const { return runtimePath_; }

    std::vector<std::string> calls(const std::string& method) const { return recordedCalls(record(), method); }

    // The first Notify call, empty when none came in time.
    std::string awaitNotify() const {
        eventually([&] { return !calls("Notify").empty(); });
        const std::vector<std::string> notified = calls("Notify");
        return notified.empty() ? std::string() : notified.front();
    }

    // Asks the service to emit a signal as the user's doing.
    void control(const std::string& method, const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{"/usr/bin/dbus-send",
                                         "--bus=" + address_,
                                         "--print-reply",
                                         "--dest=org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications",
                                         "org.kestrove.TestControl." + method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const int status = waitForExit(spawnProgram(asUser(uid_, command)));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(method + " was not delivered");
    }

private:
    std::string record() const { return runtimePath_ + "/record"; }

    uid_t uid_;
    std::string runtimePath_;
    std::string address_;
    ChildProcess bus_;
    ChildProcess service_;
};

std::string idArgument(const std::string& notifyCall) {
    return "uint32:" + std::to_string(recordedNumber(notifyCall, "id"));
}

std::string pidOf(const std::string& notifyCall) {
    return std::to_string(recordedNumber(notifyCall, "pid"));
}

// A session as logind lists it.
struct Session {
    uid_t uid;
    const char* type;
    const char* sessionClass;
    bool active;
};

// A private system bus with logind on it, the alert program (a copy, in a
// bundle folder that only root may search, as the installed bundle is to
// anyone outside its group) and no session bus in the environment.
class SessionsAlert : public testing::Test {
protected:
    void SetUp() override {
        // Every user's runtime folder lies below.
        chmod(folder_.path().c_str(), 0755);
        const std::string address = startPrivateBus(systemBus_, "system", folder_.file("system_bus_socket"),
                                                    folder_.file("system.conf"), folder_.file("system.log"));
        ASSERT_THAT(address, HasSubstr(folder_.file("system_bus_socket"))) << "the system bus did not start";
        systemBusAddress_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    }

    void TearDown() override {
        // An alert still shown ends with the buses.
        for (auto& [uid, bus] : users_)
            bus->stop();
        if (alert_.valid())
            alert_.wait();
    }

    std::string runtimePath(uid_t uid) const { return folder_.file("run-" + std::to_string(uid)); }

    // The user's session bus with the notification service on it.
    UserBus& addUser(uid_t uid) {
        auto& bus = users_[uid] = std::make_unique<UserBus>(uid, runtimePath(uid));
        bus->startService();
        return *bus;
    }

    // logind with these sessions; each of their users has the runtime path
    // runtimePath(uid).
    void startLogind(const std::vector<Session>& sessions) {
        std::ostringstream table;
        std::set<uid_t> uids;
        table << "{\"sessions\": [";
        for (size_t i = 0; i < sessions.size(); ++i) {
            const Session& session = sessions[i];
            table << (i == 0 ? "" : ", ") << "{\"id\": \"c" << i + 1 << "\", \"uid\": " << session.uid
                  << ", \"type\": \"" << session.type << "\", \"class\": \"" << session.sessionClass
                  << "\", \"active\": " << (session.active ? "true" : "false") << "}";
            uids.insert(session.uid);
        }
        table << "], \"users\": [";
        for (auto uid = uids.begin(); uid != uids.end(); ++uid)
            table << (uid == uids.begin() ? "" : ", ") << "{\"uid\": " << *uid << ", \"runtime_path\": \""
                  << runtimePath(*uid) << "\"}";
        table << "]}\n";
        std::ofstream(folder_.file("logind.json")) << table.str();
        ASSERT_EQ(startAndReadLine(logind_,
                                   {"/usr/bin/python3", FAKE_LOGIND_PATH, folder_.file("logind.json"), logindRecord()}),
                  "ready");
    }

    std::string logindRecord() const { return folder_.file("logind-record"); }

    void startAlert() {
        alert_ = std::async(std::launch::async, [] { return platform::displayAlert(TEXTS); });
    }

    std::optional<AlertOutcome> alertOutcome() {
        if (alert_.wait_for(DEADLINE) != std::future_status::ready)
            return std::nullopt;
        return alert_.get();
    }

    bool alertReturned() { return alert_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    TemporaryFolder folder_;
    const Bundle bundle_{KESTROVE_ALERT_PATH, Holding::copy};
    const ScopedVariable sessionBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    const ScopedVariable runtimeFolder_{"XDG_RUNTIME_DIR", nullptr};
    const ScopedVariable language_{"LANG", "C.UTF-8"};
    std::optional<ScopedVariable> systemBusAddress_;
    ChildProcess systemBus_;
    ChildProcess logind_;
    std::map<uid_t, std::unique_ptr<UserBus>> users_;
    std::future<AlertOutcome> alert_;
};

// Sessions of the test's own user: any user may run these.
struct SessionKind {
    const char* type;
    const char* sessionClass;
    bool active;
};

struct SessionTable {
    const char* name;
    std::vector<SessionKind> sessions;
    bool shown;
};

void PrintTo(const SessionTable& table, std::ostream* out) {
    *out << table.name;
}

class SessionsAlertTable : public SessionsAlert, public testing::WithParamInterface<SessionTable> {};

TEST_P(SessionsAlertTable, ShowsOneNotificationForTheUserOfActiveGraphicalSessions) {
    const uid_t self = geteuid();
    UserBus& own = addUser(self);
    std::vector<Session> sessions;
    for (const SessionKind& kind : GetParam().sessions)
        sessions.push_back({self, kind.type, kind.sessionClass, kind.active});
    startLogind(sessions);

    startAlert();

    if (!GetParam().shown) {
        EXPECT_EQ(alertOutcome(), AlertOutcome::unavailable);
        EXPECT_TRUE(own.calls("Notify").empty());
        return;
    }
    const std::string call = own.awaitNotify();
    ASSERT_FALSE(call.empty());
    EXPECT_THAT(call, HasSubstr("\"summary\": \"" + TEXTS.header + "\""));
    own.control("EmitClosed", {idArgument(call), "uint32:2"});
    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
    EXPECT_EQ(own.calls("Notify").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionsAlertTable,
    testing::Values(
        SessionTable{"X11AndWaylandShareOneNotification", {{"x11", "user", true}, {"wayland", "user", true}}, true},
        SessionTable{"Mir", {{"mir", "user", true}}, true}, SessionTable{"TextConsole", {{"tty", "user", true}}, false},
        SessionTable{"InactiveGraphical", {{"x11", "user", false}}, false},
        SessionTable{"Greeter", {{"x11", "greeter", true}}, false},
        SessionTable{"LockScreen", {{"wayland", "lock-screen", true}}, false}, SessionTable{"NoSession", {}, false}),
    [](const testing::TestParamInfo<SessionTable>& param) { return param.param.name; });

TEST_F(SessionsAlert, SessionBusAddressNamesTheOneBusAndLogindIsNotAsked) {
    const uid_t self = geteuid();
    const UserBus& listed = addUser(self);
    UserBus named(self, folder_.file("named"));
    named.startService();
    startLogind({{self, "x11", "user", true}});
    const ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", named.address().c_str());

    startAlert();

    const std::string call = named.awaitNotify();
    ASSERT_FALSE(call.empty());
    named.control("EmitAction", {idArgument(call), "string:close"});
    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
    EXPECT_TRUE(listed.calls("Notify").empty());
    std::ifstream logindCalls(logindRecord());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(logindCalls), {}), "");
}

TEST_F(SessionsAlert, IsUnavailableWithoutLogindOrASystemBus) {
    // A bus where a program that fell back on the runtime folder would find
    // a session bus.
    const UserBus& own = addUser(geteuid());
    const ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", own.runtimePath().c_str());
    {
        const ScopedVariable missing("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_.file("missing")).c_str());
        EXPECT_EQ(platform::displayAlert(TEXTS), AlertOutcome::unavailable);
    }
    EXPECT_EQ(platform::displayAlert(TEXTS), AlertOutcome::unavailable);  // a system bus without logind
    EXPECT_TRUE(own.calls("Notify").empty());
}

// Sessions of root and of nobody: these need root, as the program does to
// show the notification as another user.
class SessionsAlertAsRoot : public SessionsAlert {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "showing the alert as another user needs root";
        SessionsAlert::SetUp();
    }
};

// The lines of /proc/PID/status, by name, without the spaces around the value.
std::map<std::string, std::string> processStatus(const std::string& pid) {
    std::map<std::string, std::string> status;
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const size_t begin = line.find_first_not_of(" \t", colon + 1);
        const size_t end = line.find_last_not_of(" \t");
        if (colon != std::string::npos && begin != std::string::npos)
            status[line.substr(0, colon)] = line.substr(begin, end + 1 - begin);
    }
    return status;
}

std::set<std::string> processEnvironment(const std::string& pid) {
    std::set<std::string> environment;
    std::ifstream in("/proc/" + pid + "/environ");
    for (std::string variable; std::getline(in, variable, '\0');)
        environment.insert(variable);
    return environment;
}

TEST_F(SessionsAlertAsRoot, NotificationComesFromAChildRunAsTheSessionUserAlone) {
    UserBus& nobody = addUser(NOBODY);
    startLogind({{NOBODY, "wayland", "user", true}});
    const ScopedVariable daemonOnly("KESTROVE_DAEMON_ONLY", "not for the session's user");

    startAlert();

    const std::string call = nobody.awaitNotify();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(recordedNumber(call, "uid"), NOBODY);
    std::map<std::string, std::string> status = processStatus(pidOf(call));
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Groups"], "65534");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    const std::string runtime = runtimePath(NOBODY);
    EXPECT_EQ(processEnvironment(pidOf(call)),
              (std::set<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                                     "XDG_RUNTIME_DIR=" + runtime, "HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody",
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));

    nobody.control("EmitAction", {idArgument(call), "string:close"});
    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
}

struct Dismissal {
    const char* name;
    bool byNobody;         // in nobody's session, else in root's
    const char* method;    // of the service's test control
    const char* argument;  // after the notification's id
};

void PrintTo(const Dismissal& dismissal, std::ostream* out) {
    *out << dismissal.name;
}

class SessionsAlertDismissal : public SessionsAlertAsRoot, public testing::WithParamInterface<Dismissal> {};

TEST_P(SessionsAlertDismissal, InOneSessionClosesTheOtherAndLeavesNoChild) {
    const ScopedSubreaper collectsOrphans;
    UserBus& root = addUser(0);
    UserBus& nobody = addUser(NOBODY);
    startLogind({{0, "x11", "user", true}, {NOBODY, "wayland", "user", true}});
    startAlert();
    const std::string rootCall = root.awaitNotify();
    const std::string nobodyCall = nobody.awaitNotify();
    ASSERT_FALSE(rootCall.empty());
    ASSERT_FALSE(nobodyCall.empty());
    const UserBus& dismissing = GetParam().byNobody ? nobody : root;
    const UserBus& other = GetParam().byNobody ? root : nobody;
    const std::string& dismissingCall = GetParam().byNobody ? nobodyCall : rootCall;
    const std::string& otherCall = GetParam().byNobody ? rootCall : nobodyCall;

    dismissing.control(GetParam().method, {idArgument(dismissingCall), GetParam().argument});

    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
    const std::vector<std::string> closed = other.calls("CloseNotification");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(recordedNumber(closed[0], "id"), recordedNumber(otherCall, "id"));
    // Collected by the program before it ended: an orphan would have come
    // to this process.
    EXPECT_TRUE(processGone(pidOf(rootCall)));
    EXPECT_TRUE(processGone(pidOf(nobodyCall)));
    EXPECT_TRUE(noZombieChild());
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionsAlertDismissal,
                         testing::Values(Dismissal{"ClosedInRootsSession", false, "EmitClosed", "uint32:2"},
                                         Dismissal{"ButtonInNobodysSession", true, "EmitAction", "string:close"}),
                         [](const testing::TestParamInfo<Dismissal>& param) { return param.param.name; });

// A session bus that takes connections and never answers: a child sent
// there never gets as far as showing its notification.
TEST_F(SessionsAlertAsRoot, SessionBusThatNeverAnswersDoesNotHoldUpTheDismissal) {
    const ScopedSubreaper collectsOrphans;
    UserBus& root = addUser(0);
    const std::string frozenFolder = runtimePath(NOBODY);
    ASSERT_EQ(mkdir(frozenFolder.c_str(), 0700), 0);
    ASSERT_EQ(chown(frozenFolder.c_str(), NOBODY, primaryGroup(NOBODY)), 0);
    const int frozen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string busPath = frozenFolder + "/bus";
    ASSERT_LT(busPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, busPath.c_str(), busPath.size() + 1);
    ASSERT_EQ(bind(frozen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chown(busPath.c_str(), NOBODY, primaryGroup(NOBODY)), 0);
    ASSERT_EQ(listen(frozen, 8), 0);
    startLogind({{0, "x11", "user", true}, {NOBODY, "x11", "user", true}});
    startAlert();
    const std::string rootCall = root.awaitNotify();
    ASSERT_FALSE(rootCall.empty());

    root.control("EmitClosed", {idArgument(rootCall), "uint32:2"});

    EXPECT_EQ(alertOutcome(), AlertOutcome::dismissed);
    EXPECT_TRUE(noZombieChild());
    close(frozen);
}

TEST_F(SessionsAlertAsRoot, ServiceLeavingOneSessionEndsNothingWhileAnotherShowsIt) {
    UserBus& root = addUser(0);
    UserBus& nobody = addUser(NOBODY);
    startLogind({{0, "x11", "user", true}, {NOBODY, "x11", "user", true}});
    startAlert();
    ASSERT_FALSE(root.awaitNotify().empty());
    const std::string nobodyCall = nobody.awaitNotify();
    ASSERT_FALSE(nobodyCall.empty());

    nobody.stopService(SIGKILL);
    EXPECT_TRUE(eventually([&] { return processGone(pidOf(nobodyCall)); }));
    EXPECT_FALSE(alertReturned());
    root.stopService(SIGKILL);

    EXPECT_EQ(alertOutcome(), AlertOutcome::vanished);
}

TEST_F(SessionsAlertAsRoot, CallerEndingClosesEveryNotificationAndEndsEveryChild) {
    UserBus& root = addUser(0);
    UserBus& nobody = addUser(NOBODY);
    startLogind({{0, "x11", "user", true}, {NOBODY, "wayland", "user", true}});
    const ScopedSubreaper collectsTheProgram;
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        platform::displayAlert(TEXTS);
        _exit(0);
    }
    ChildProcess callerProcess;
    callerProcess.adopt(caller);
    const std::string rootCall = root.awaitNotify();
    const std::string nobodyCall = nobody.awaitNotify();
    ASSERT_FALSE(rootCall.empty());
    ASSERT_FALSE(nobodyCall.empty());
    const auto program = static_cast<pid_t>(std::stol(processStatus(pidOf(rootCall))["PPid"]));

    callerProcess.stop(SIGKILL);

    EXPECT_TRUE(eventually([&] { return waitpid(program, nullptr, WNOHANG) == program; }));
    for (const auto& [bus, call] : {std::pair{&root, rootCall}, std::pair{&nobody, nobodyCall}}) {
        const std::vector<std::string> closed = bus->calls("CloseNotification");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(recordedNumber(closed[0], "id"), recordedNumber(call, "id"));
        EXPECT_TRUE(processGone(pidOf(call)));
    }
}

}  // namespace
