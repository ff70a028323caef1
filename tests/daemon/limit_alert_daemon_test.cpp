// The whole daemon with an alert that stays on screen until the test
// dismisses it: the main loop goes on serving while the alert waits, a stop
// does not wait for it, and the spent alert survives the restart.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alert/limit_alert.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "settings/settings.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"

namespace {

using namespace daemon_testing;

UsageSummary cacheOf(const DaemonUnderTest& daemon) {
    const std::vector<uint8_t> bytes = daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME));
    UsageSummary summary{};
    EXPECT_EQ(bytes.size(), CACHE_FILE_SIZE);
    if (bytes.size() >= sizeof summary)
        std::memcpy(&summary, bytes.data(), sizeof summary);
    return summary;
}

// The alert thread has put its one alert on screen (it may still be on its
// way when the reply that shows its flag arrives).
bool alertShownOnce(DaemonUnderTest& daemon) {
    const auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    while (daemon.platform().alertsShown.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return daemon.platform().alertsShown.load() == 1;
}

TEST(LimitAlertDaemonTest, StopDuringAnAlertKeepsTheCategorySpentAcrossARestart) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(testing_support::writePropertyList(daemon.root().host(SETTINGS_PLIST_PATH),
                                                   {{"WIFIMonDataUsage", std::string("1000")}},
                                                   testing_support::PlistFormat::xml));
    ASSERT_TRUE(daemon.start());
    daemon.setCounters(wifi, 600, 400);
    Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.wifiAlerted, 1u);

    // The alert is up and nobody dismisses it: the daemon still answers and
    // still counts, and starts no second alert.
    daemon.setCounters(wifi, 5000, 400);
    answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.allTime.wifiIn, 5000u);
    ASSERT_TRUE(alertShownOnce(daemon));

    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(cacheOf(daemon).wifiAlerted, 1u);

    ASSERT_TRUE(daemon.start());
    daemon.setCounters(wifi, 9000, 400);
    answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.wifiAlerted, 1u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(daemon.platform().alertsShown.load(), 1u) << "no new alert in the same billing period";
}

// A stop right after a limit is crossed: the shutdown's last sample starts
// the alert thread, and the process ends while that thread may still be
// putting the preferred languages in force and looking its texts up in the
// bundle. The process ends as the installed daemon's does, through exit()
// and the destructors of the static objects, and must end cleanly every
// time (under AddressSanitizer, a thread that reads a destroyed object ends
// the process with an error).
TEST(LimitAlertDaemonTest, StopJustAfterALimitIsCrossedEndsCleanly) {
    // Large tables keep the thread at its lookups for a while, so that the
    // end of the process comes in the middle of them in most rounds.
    testing_support::PlistEntries texts = {
        {"TITLE", std::string("Limit")}, {"ALERTMSG", std::string("Reached")}, {"CLOSE", std::string("OK")}};
    for (int filler = 0; filler < 12000; ++filler)
        texts.emplace_back("FILLER_" + std::to_string(filler), std::string("a text that no alert shows"));
    const std::vector<uint8_t> strings = testing_support::propertyListBytes(texts, testing_support::PlistFormat::xml);
    constexpr int ROUNDS = 20;
    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DaemonUnderTest daemon;
        const std::string bundle = daemon.root().host("/bundle");
        using testing_support::PlistFormat;
        using testing_support::PlistStrings;
        ASSERT_TRUE(testing_support::writePropertyList(daemon.root().host(SETTINGS_PLIST_PATH),
                                                       {{"WIFIMonDataUsage", std::string("1000")}}, PlistFormat::xml));
        ASSERT_TRUE(testing_support::writePropertyList(daemon.root().host(GLOBAL_PREFERENCES_PATH),
                                                       {{PREFERRED_LANGUAGES_KEY, PlistStrings{"de-AT", "fr", "en"}}},
                                                       PlistFormat::binary));
        for (const char* language : {"de", "en"})
            daemon.root().writeFile(bundle + "/" + language + ".lproj/Localizable.strings", strings);
        daemon.useBundleFolder(bundle);
        daemon.endThroughExit();
        ASSERT_TRUE(daemon.start());
        daemon.setCounters(wifi, 600, 400);
        ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
        ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
        EXPECT_EQ(cacheOf(daemon).wifiAlerted, 1u) << "the shutdown's last sample started no alert";
    }
}

}  // namespace
