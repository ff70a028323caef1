// What `kestrovectl stop` tells about systemd starting the daemon again:
// the unit found from the process's control group, the restart settings
// from systemctl or the unit files, and the line it prints. The host's
// /proc, systemctl and unit folders lie below a test root.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service_restart.h"
#include "support/test_root.h"

namespace {

// serviceUnitOfCgroup has three kinds of answer: a unit name, an empty string when systemd placed
// the process outside any system service (a login session or the root group), and nullopt when no
// systemd hierarchy can be read or a user's own manager owns it. A sub-group is traced back to its
// unit, and with several hierarchies only the unified line or name=systemd is read.
TEST(ServiceRestart, ControlGroupNamesTheServiceThatRunsTheProcess) {
    const struct {
        const char* what;
        const char* cgroup;
        // An engaged empty string and nullopt are different expectations here; serviceOutlook
        // later maps them to noService and unknown.
        std::optional<std::string> unit;
    } cases[] = {
        {"unified hierarchy", "0::/system.slice/kestroved.service\n", "kestroved.service"},
        {"a unit of another name", "0::/system.slice/usage-monitor.service\n", "usage-monitor.service"},
        {"a sub-group of the unit", "0::/system.slice/kestroved.service/worker\n", "kestroved.service"},
        {"hybrid: the unified line is systemd's",
         "12:cpu,cpuacct:/\n1:name=systemd:/system.slice/kestroved.service\n0::/system.slice/kestroved.service\n",
         "kestroved.service"},
        {"legacy hierarchy: only name=systemd counts",
         "4:cpu,cpuacct:/system.slice/other.service\n1:name=systemd:/system.slice/kestroved.service\n",
         "kestroved.service"},
        {"a login session, started by hand", "0::/user.slice/user-1000.slice/session-3.scope\n", ""},
        {"the root group (a container without systemd)", "0::/\n", ""},
        {"a user's own service manager",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/kestroved.service\n", std::nullopt},
        {"no systemd hierarchy", "3:cpu:/\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(serviceUnitOfCgroup(c.cgroup), c.unit);
    }
}

// A bare number counts as seconds, parts with units add up ("1min 30s" gives 60 + 30 = 90), and
// spaces around the text are allowed. "infinity", an unknown unit, a missing leading digit or a
// second decimal point are refused.
TEST(ServiceRestart, TimeSpansAsSystemdWritesThem) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"5s", 5},
        {"5", 5},
        {"100ms", 0.1},
        {"1min 30s", 90},
        {"2 min", 120},
        {"1.5s", 1.5},
        {"1h", 3600},
        {"250us", 0.00025},
        {" 7s ", 7},
        {"infinity", std::nullopt},
        {"", std::nullopt},
        {"5x", std::nullopt},
        {".5s", std::nullopt},
        {"1.2.3s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded with -1 so that a read which claims success without writing the value cannot
        // match any expected figure.
        double seconds = -1;
        const bool read = readTimeSpan(c.text, seconds);
        // ASSERT rather than EXPECT: when the success flag is wrong, comparing the value would
        // only add noise.
        ASSERT_EQ(read, c.seconds.has_value());
        if (read) {
            EXPECT_DOUBLE_EQ(seconds, *c.seconds);
        }
    }
}

// A stop ends the daemon with a successful exit, and of systemd's Restart values only these two
// start a service again after one.
TEST(ServiceRestart, OnlyAlwaysAndOnSuccessRestartAStopRequestsCleanExit) {
    for (const char* restart : {"always", "on-success"})
        EXPECT_TRUE(restartsCleanExit(restart)) << restart;
    for (const char* restart : {"no", "on-failure", "on-abnormal", "on-abort", "on-watchdog"})
        EXPECT_FALSE(restartsCleanExit(restart)) << restart;
}

// The property order in the output does not matter. The answer is refused unless LoadState is
// loaded, both Restart and RestartUSec are present, and Restart is a value that is known; empty
// output is refused too.
TEST(ServiceRestart, SystemctlShowNeedsALoadedUnitAndBothSettings) {
    const struct {
        const char* shown;
        bool read;
        const char* restart;
        double delay;
    } cases[] = {
        {"LoadState=loaded\nRestart=always\nRestartUSec=5s\n", true, "always", 5},
        {"Restart=on-failure\nRestartUSec=1min 30s\nLoadState=loaded\n", true, "on-failure", 90},
        {"LoadState=not-found\nRestart=no\nRestartUSec=100ms\n", false, "", 0},
        {"LoadState=loaded\nRestart=always\n", false, "", 0},
        {"LoadState=loaded\nRestart=sometimes\nRestartUSec=5s\n", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        RestartSetting setting;
        ASSERT_EQ(restartFromShow(c.shown, setting), c.read);
        if (c.read) {
            EXPECT_EQ(setting.restart, c.restart);
            EXPECT_DOUBLE_EQ(setting.delaySeconds, c.delay);
        }
    }
}

TEST(ServiceRestart, UnitFileSettingsComeFromTheServiceSectionAndTheLastAssignment) {
    RestartSetting setting;
    // Both keys sit outside [Service], so they are ignored and the fresh setting keeps its
    // defaults of "no" and 0.1 s.
    ASSERT_TRUE(applyUnitFile("[Unit]\nRestart=always\n[Install]\nRestartSec=1\n", setting));
    EXPECT_EQ(setting.restart, "no");
    EXPECT_DOUBLE_EQ(setting.delaySeconds, 0.1);

    // The commented line is skipped, spaces around the key and the = are allowed, and the later
    // Restart=always replaces on-failure.
    ASSERT_TRUE(applyUnitFile("[Service]\n# Restart=no\n  Restart = on-failure\nRestart=always\nRestartSec=5s\n",
                              setting));
    EXPECT_EQ(setting.restart, "always");
    EXPECT_DOUBLE_EQ(setting.delaySeconds, 5);
    // A drop-in's empty assignments reset to systemd's defaults.
    ASSERT_TRUE(applyUnitFile("[Service]\nRestart=\nRestartSec=\n", setting));
    EXPECT_EQ(setting.restart, "no");
    EXPECT_DOUBLE_EQ(setting.delaySeconds, 0.1);

    // A RestartSec that cannot be read fails the whole file rather than being skipped.
    EXPECT_FALSE(applyUnitFile("[Service]\nRestartSec=soon\n", setting));
}

// Every host path is written below root_, which is where the code under test looks for /proc,
// /usr/bin/systemctl and the unit folders.
class ServiceOutlookTest : public testing::Test {
protected:
    // Parent folders are created first, and chmod runs after the text is written so that a script
    // given 0755 can be run.
    void write(const std::string& hostPath, const std::string& text, mode_t mode = 0644) {
        const std::string path = root_.host(hostPath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    // A systemctl that logs its arguments and prints `shown`, or fails.
    void fakeSystemctl(const std::string& shown, int status = 0) {
        // printf turns the doubled backslashes that callers pass ("\\n") into newlines. The log
        // goes beside the script, so each run appends the arguments it was given.
        write("/usr/bin/systemctl",
              "#!/bin/sh\necho \"$*\" >>\"$(dirname \"$0\")/systemctl.log\"\nprintf '" + shown + "'\nexit " +
                  std::to_string(status) + "\n",
              0755);
    }
    // Reads the whole log. If systemctl never ran, the file is missing and the result is empty.
    std::string systemctlLog() {
        std::ifstream in(root_.host("/usr/bin/systemctl.log"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing_support::TestRoot root_;
};

// The packaged unit says Restart=no, so a restarts outcome with 5 s proves the systemctl answer is
// preferred. The log pins the exact arguments, including the "--" before the unit name.
TEST_F(ServiceOutlookTest, SystemctlIsAskedAboutTheUnitThatRanTheDaemon) {
    fakeSystemctl("LoadState=loaded\\nRestart=always\\nRestartUSec=5s\\n");
    write("/lib/systemd/system/kestroved.service", "[Service]\nRestart=no\n");
    // The second argument sets how long systemctl is waited for; the hanging case below passes
    // 0.2.
    const ServiceOutlook outlook = serviceOutlook(std::string("kestroved.service"), 20);
    EXPECT_EQ(outlook.kind, ServiceOutlook::Kind::restarts);
    EXPECT_DOUBLE_EQ(outlook.setting.delaySeconds, 5);
    EXPECT_EQ(systemctlLog(),
              "--system --no-pager show --property=LoadState --property=Restart --property=RestartUSec -- "
              "kestroved.service\n");
}

// Unit files are the fallback both when no systemctl exists (systemctl false leaves none, because
// /usr is removed) and when systemctl exits 1. A drop-in replaces only the keys it sets, the /etc
// copy hides the /lib one, and with no file at all the outcome is unknown with the default 0.1 s
// delay.
TEST_F(ServiceOutlookTest, WithoutAnAnswerFromSystemctlTheUnitFilesAreRead) {
    const struct {
        const char* what;
        bool systemctl;  // a systemctl that fails, as without a running systemd
        const char* packaged;
        const char* administrators;  // /etc/systemd/system/kestroved.service
        const char* dropIn;          // /etc/systemd/system/kestroved.service.d/10-local.conf
        ServiceOutlook::Kind kind;
        double delay;
    } cases[] = {
        {"the packaged unit", false, "[Service]\nRestart=always\nRestartSec=5s\n", nullptr, nullptr,
         ServiceOutlook::Kind::restarts, 5},
        {"systemctl fails", true, "[Service]\nRestart=always\nRestartSec=5s\n", nullptr, nullptr,
         ServiceOutlook::Kind::restarts, 5},
        {"a drop-in restarts only failures", false, "[Service]\nRestart=always\nRestartSec=5s\n", nullptr,
         "[Service]\nRestart=on-failure\n", ServiceOutlook::Kind::staysStopped, 5},
        {"the administrator's copy hides the packaged one", false, "[Service]\nRestart=always\n",
         "[Service]\nRestart=on-success\nRestartSec=1min\n", nullptr, ServiceOutlook::Kind::restarts, 60},
        {"no unit file anywhere", false, nullptr, nullptr, nullptr, ServiceOutlook::Kind::unknown, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from empty folders, so files and the fake systemctl from earlier cases
        // cannot leak into it.
        std::filesystem::remove_all(root_.host("/usr"));
        std::filesystem::remove_all(root_.host("/lib"));
        std::filesystem::remove_all(root_.host("/etc"));
        if (c.systemctl)
            fakeSystemctl("System has not been booted with systemd\\n", 1);
        if (c.packaged != nullptr)
            write("/lib/systemd/system/kestroved.service", c.packaged);
        if (c.administrators != nullptr)
            write("/etc/systemd/system/kestroved.service", c.administrators);
        if (c.dropIn != nullptr)
            write("/etc/systemd/system/kestroved.service.d/10-local.conf", c.dropIn);
        const ServiceOutlook outlook = serviceOutlook(std::string("kestroved.service"), 20);
        EXPECT_EQ(outlook.kind, c.kind);
        EXPECT_EQ(outlook.unit, "kestroved.service");
        EXPECT_DOUBLE_EQ(outlook.setting.delaySeconds, c.delay);
    }
}

// The fake systemctl sleeps for 600 s. With a 0.2 s wait it is given up, and the packaged unit
// decides the outcome.
TEST_F(ServiceOutlookTest, ASystemctlThatHangsIsGivenUpForTheUnitFiles) {
    write("/usr/bin/systemctl", "#!/bin/sh\nexec sleep 600\n", 0755);
    write("/lib/systemd/system/kestroved.service", "[Service]\nRestart=always\nRestartSec=5s\n");
    const ServiceOutlook outlook = serviceOutlook(std::string("kestroved.service"), 0.2);
    EXPECT_EQ(outlook.kind, ServiceOutlook::Kind::restarts);
}

// The cgroup is read at /proc/<pid>/cgroup below the root, and a process with no such file gives
// nullopt. An unknown unit (nullopt) gives unknown, while an empty unit gives noService.
TEST_F(ServiceOutlookTest, TheProcessControlGroupIsReadBelowTheRoot) {
    write("/proc/4242/cgroup", "0::/system.slice/kestroved.service\n");
    EXPECT_EQ(serviceUnitOfProcess(4242), "kestroved.service");
    EXPECT_EQ(serviceUnitOfProcess(4243), std::nullopt);
    EXPECT_EQ(serviceOutlook(std::nullopt, 20).kind, ServiceOutlook::Kind::unknown);
    EXPECT_EQ(serviceOutlook(std::string(), 20).kind, ServiceOutlook::Kind::noService);
}

// The delay is rounded to words: 5 gives "about 5 s", 0.1 gives "at once" and 300 gives "about 5
// min". staysStopped names the Restart value, and unknown phrases itself by whether a unit is
// known.
TEST(ServiceRestart, TheLineSaysWhetherAndWhenTheDaemonComesBack) {
    const auto outlook = [](ServiceOutlook::Kind kind, const char* unit, const char* restart, double delay) {
        ServiceOutlook made;
        made.kind = kind;
        made.unit = unit;
        made.setting = {restart, delay};
        return made;
    };
    using Kind = ServiceOutlook::Kind;
    const struct {
        ServiceOutlook outlook;
        const char* line;
    } cases[] = {
        {outlook(Kind::restarts, "kestroved.service", "always", 5),
         "kestroved.service starts it again in about 5 s\nto keep it stopped: systemctl stop kestroved.service"},
        {outlook(Kind::restarts, "kestroved.service", "always", 0.1),
         "kestroved.service starts it again at once\nto keep it stopped: systemctl stop kestroved.service"},
        {outlook(Kind::restarts, "kestroved.service", "on-success", 300),
         "kestroved.service starts it again in about 5 min\nto keep it stopped: systemctl stop kestroved.service"},
        {outlook(Kind::staysStopped, "kestroved.service", "on-failure", 5),
         "it stays stopped: kestroved.service has Restart=on-failure\nto start it again: systemctl start "
         "kestroved.service"},
        {outlook(Kind::noService, "", "no", 0.1), "it stays stopped: it did not run as a systemd service"},
        {outlook(Kind::unknown, "kestroved.service", "no", 0.1),
         "whether kestroved.service starts it again could not be found out"},
        {outlook(Kind::unknown, "", "no", 0.1), "whether a service starts it again cannot be told from here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outlookLine(c.outlook), c.line);
}

}  // namespace
