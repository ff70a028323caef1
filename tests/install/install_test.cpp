// `cmake --install` below any prefix: the daemon's bundle, the command line
// and its completion, the service unit that names the installed daemon, the
// manual pages and the documentation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service_restart.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* BUNDLE = "/Applications/Kestrove.app";
constexpr const char* UNIT = "/lib/systemd/system/kestroved.service";
constexpr const char* METRICS_SERVICE = "/lib/systemd/system/kestrove-metrics.service";
constexpr const char* METRICS_TIMER = "/lib/systemd/system/kestrove-metrics.timer";

// Installs the build tree below `prefix`; the extra variables (DESTDIR) go
// to cmake's environment.
void install(const std::string& prefix, const std::vector<std::string>& environment = {}) {
    const auto run = daemon_testing::runProgram({CMAKE_PATH, "--install", KESTROVE_BUILD_DIR, "--prefix", prefix},
                                                environment, 120s);
    ASSERT_TRUE(run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The full path of a program on PATH, or empty.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The lines of a program's error output that mention `word`.
std::string linesMentioning(const std::string& text, const std::string& word) {
    std::stringstream lines(text);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(word) != std::string::npos)
            found += line + "\n";
    }
    return found;
}

class Install : public testing::Test {
protected:
    void SetUp() override {
        prefix_ = root_.path() + "/prefix";
        install(prefix_);
    }

    testing_support::TestRoot root_;
    std::string prefix_;
};

TEST_F(Install, LaysOutEveryFileWithItsMode) {
    const struct {
        std::string path;
        mode_t mode;
    } files[] = {
        {std::string(BUNDLE) + "/kestroved", 0755},
        {std::string(BUNDLE) + "/" + platform::ALERT_PROGRAM_NAME, 0755},
        {std::string(BUNDLE) + "/en.lproj/Localizable.strings", 0644},
        {std::string(BUNDLE) + "/de.lproj/Localizable.strings", 0644},
        {"/bin/kestrovectl", 0755},
        {UNIT, 0644},
        {METRICS_SERVICE, 0644},
        {METRICS_TIMER, 0644},
        {"/share/doc/kestrove/examples/kestrove-alerts.yml", 0644},
        {"/share/doc/kestrove/examples/alert.d/50-mail", 0644},
        {"/share/man/man8/kestroved.8", 0644},
        {"/share/man/man1/kestrovectl.1", 0644},
        {"/share/bash-completion/completions/kestrovectl", 0644},
        {"/share/doc/kestrove/copyright", 0644},
        {"/share/doc/kestrove/changelog", 0644},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        struct stat status {};
        ASSERT_EQ(stat((prefix_ + file.path).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, file.mode);
    }
}

TEST_F(Install, BundleStringsFollowThePreferredLanguages) {
    testing_support::FakePlatform fake;
    fake.bundle = prefix_ + BUNDLE;
    const std::string preferences = root_.path() + "/preferences.plist";
    ASSERT_TRUE(testing_support::writePropertyList(
        preferences, {{"AppleLanguages", testing_support::PlistStrings{"de"}}}, testing_support::PlistFormat::xml));
    const platform::PropertyList list = platform::loadPropertyList(preferences);
    platform::setPreferredLanguages(list.value("AppleLanguages"));
    EXPECT_EQ(platform::localizedString("CLOSE"), "Schließen");
    platform::setPreferredLanguages(nullptr);
    EXPECT_EQ(platform::localizedString("CLOSE"), "Close");
}

TEST_F(Install, ServiceUnitStartsTheInstalledDaemonAndStopsItWithSigterm) {
    const std::string unit = readText(prefix_ + UNIT);
    const std::string required[] = {
        "\nExecStart=" + prefix_ + BUNDLE + "/kestroved\n",
        "\nType=simple\n",
        "\nKillSignal=SIGTERM\n",
        "\nDocumentation=man:kestroved(8)\n",
        "\nWantedBy=multi-user.target\n",
    };
    for (const std::string& line : required)
        EXPECT_NE(unit.find(line), std::string::npos) << line << "in:\n" << unit;
    // The whole group at once would end the alert program before the daemon.
    EXPECT_TRUE(unit.find("\nKillMode=mixed\n") != std::string::npos ||
                unit.find("\nKillMode=process\n") != std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nTimeoutStopSec="), std::string::npos) << unit;
}

// Every value a unit gives `key`, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
    std::stringstream lines(unit);
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

// Every stop of its own ends the daemon with status 0, a stop request by
// any group member as well as a start that cannot keep its usage log: the
// service starts it again after each, and the start limit is reached by a
// daemon that ends at once, before the limit's interval has passed.
TEST_F(Install, ServiceUnitRestartsADaemonThatEndedByItselfUpToTheStartLimit) {
    const std::string unit = readText(prefix_ + UNIT);
    RestartSetting setting;
    ASSERT_TRUE(applyUnitFile(unit, setting));
    EXPECT_TRUE(restartsCleanExit(setting.restart)) << "Restart=" << setting.restart;
    const std::vector<std::string> interval = unitValues(unit, "StartLimitIntervalSec");
    const std::vector<std::string> burst = unitValues(unit, "StartLimitBurst");
    ASSERT_EQ(interval.size(), 1u) << unit;
    ASSERT_EQ(burst.size(), 1u) << unit;
    double intervalSeconds = 0;
    ASSERT_TRUE(readTimeSpan(interval[0], intervalSeconds));
    const int starts = std::stoi(burst[0]);
    EXPECT_GE(starts, 2);
    EXPECT_LT(starts * setting.delaySeconds, intervalSeconds);
    // The limit is a [Unit] setting: in [Service] systemd would ignore it.
    EXPECT_LT(unit.find("\nStartLimitIntervalSec="), unit.find("\n[Service]\n"));
}

// The sandbox leaves the daemon exactly what it uses: its two folders
// writable at the phone's paths whatever the prefix, the shared /tmp where
// the front end's reply sockets are, the session buses under /run/user,
// Unix and netlink sockets, and the capabilities of a root that reaches any
// reply socket and drops to a session's user for the alert.
TEST_F(Install, ServiceUnitSandboxLeavesTheDaemonWhatItUses) {
    const std::string unit = readText(prefix_ + UNIT);
    const struct {
        std::string key;
        std::vector<std::string> values;
    } settings[] = {
        {"ReadWritePaths", {"/Applications/Kestrove.app /private/var/mobile/Documents/Kestrove /tmp"}},
        {"ProtectSystem", {"strict"}},
        {"ProtectHome", {"read-only"}},
        {"PrivateTmp", {}},
        {"ProcSubset", {}},
        {"PrivateNetwork", {}},
        {"DynamicUser", {}},
        {"User", {}},
        {"RestrictAddressFamilies", {"AF_UNIX AF_NETLINK"}},
        {"CapabilityBoundingSet", {"CAP_DAC_OVERRIDE CAP_SETUID CAP_SETGID"}},
        {"NoNewPrivileges", {"yes"}},
        {"UMask", {"0022"}},
        {"AssertPathIsDirectory", {"/Applications/Kestrove.app", "/private/var/mobile/Documents/Kestrove"}},
    };
    for (const auto& setting : settings)
        EXPECT_EQ(unitValues(unit, setting.key), setting.values) << setting.key << " in:\n" << unit;
}

// systemd checks the unit's keys, that ExecStart is an executable and that
// the page named by Documentation is found (on MANPATH: the prefix's own).
TEST_F(Install, ServiceUnitPassesSystemdVerification) {
    const std::string analyze = findProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const auto run =
        daemon_testing::runProgram({analyze, "verify", prefix_ + UNIT}, {"MANPATH=" + prefix_ + "/share/man"}, 120s);
    ASSERT_TRUE(run.finished && WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
    EXPECT_EQ(linesMentioning(run.out + run.err, "kestroved"), "");
}

// The metrics timer's service runs the installed kestrovectl as the
// package's own user in the group kestrove, which reaches the daemon's
// socket, and writes into a folder of its own.
TEST_F(Install, MetricsServiceRunsTheInstalledKestrovectlAsAGroupMemberAndPassesVerification) {
    const std::string unit = readText(prefix_ + METRICS_SERVICE);
    for (const std::string& line :
         {"ExecStart=" + prefix_ +
              "/bin/kestrovectl metrics --textfile /var/lib/kestrove-metrics --early-warning /var/lib/kestrove-metrics",
          std::string("User=kestrove-metrics"), std::string("Group=kestrove"),
          std::string("StateDirectory=kestrove-metrics"), std::string("Type=oneshot")})
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " not in\n" << unit;
    EXPECT_NE(readText(prefix_ + METRICS_TIMER).find("\nOnCalendar=minutely\n"), std::string::npos);

    const std::string analyze = findProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const auto run = daemon_testing::runProgram({analyze, "verify", prefix_ + METRICS_SERVICE, prefix_ + METRICS_TIMER},
                                                {"MANPATH=" + prefix_ + "/share/man"}, 120s);
    ASSERT_TRUE(run.finished && WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
    EXPECT_EQ(linesMentioning(run.out + run.err, "kestrove"), "");
}

// DESTDIR stages the files elsewhere; the unit still names the daemon where
// the prefix will put it.
TEST_F(Install, StagedInstallNamesTheFinalDaemonPath) {
    const std::string staging = root_.path() + "/staging";
    install("/opt/kestrove", {"DESTDIR=" + staging});
    const std::string unit = readText(staging + "/opt/kestrove" + UNIT);
    EXPECT_NE(unit.find("\nExecStart=/opt/kestrove/Applications/Kestrove.app/kestroved\n"), std::string::npos) << unit;
    EXPECT_EQ(access((staging + "/opt/kestrove" + BUNDLE + "/kestroved").c_str(), X_OK), 0);
}

TEST_F(Install, ManualPagesFormatWithoutWarnings) {
    const std::string groff = findProgram("groff");
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"/share/man/man8/kestroved.8", "/share/man/man1/kestrovectl.1"}) {
        SCOPED_TRACE(page);
        const auto run = daemon_testing::runProgram({groff, "-man", "-ww", "-z", prefix_ + page}, {}, 120s);
        ASSERT_TRUE(run.finished && WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
