// `cmake --install` lays the bundle out below any prefix: the daemon, its
// alert program and the localized strings in one folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/daemon_harness.h"
#include "platform/platform.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;

TEST(BundleInstall, DaemonAlertProgramAndStringsShareOneFolder) {
    testing_support::TestRoot root;
    const std::string prefix = root.path() + "/prefix";
    // Installs the build into a fresh prefix with a 120-second limit; the assertion needs a
    // finished run that exited with status 0, and prints the install's output otherwise.
    const auto run = daemon_testing::runProgram({CMAKE_PATH, "--install", KESTROVE_BUILD_DIR, "--prefix", prefix}, {},
                                                120s);
    ASSERT_TRUE(run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;

    const std::string bundle = prefix + "/Applications/Kestrove.app";
    // The daemon and the alert program must both be executable in the same bundle folder.
    for (const char* program : {"kestroved", platform::ALERT_PROGRAM_NAME})
        EXPECT_EQ(access((bundle + "/" + program).c_str(), X_OK), 0) << program;

    testing_support::FakePlatform fake;
    // Points the fake platform at the installed bundle, so the string lookups below read its
    // localized tables.
    fake.bundle = bundle;
    const std::string preferences = root.path() + "/preferences.plist";
    ASSERT_TRUE(testing_support::writePropertyList(preferences, {{"AppleLanguages", testing_support::PlistStrings{"de"}}},
                                                   testing_support::PlistFormat::xml));
    const platform::PropertyList list = platform::loadPropertyList(preferences);
    // With German as the only preferred language, "CLOSE" resolves to the German text; clearing
    // the preference with nullptr yields the English one.
    platform::setPreferredLanguages(list.value("AppleLanguages"));
    EXPECT_EQ(platform::localizedString("CLOSE"), "Schließen");
    platform::setPreferredLanguages(nullptr);
    EXPECT_EQ(platform::localizedString("CLOSE"), "Close");
}

}  // namespace
