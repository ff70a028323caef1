// The usage-limit alert through the sampler and the real alert thread, with
// an alert that stays on screen until the test dismisses it: when an alert
// starts, one at a time, and what arms, spends and re-arms each category.
#include "alert/limit_alert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "accounting/sampler.h"
#include "daemon/daemon.h"
#include "settings/settings.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::localTime;
using testing_support::PlistFormat;
using testing_support::PlistStrings;
using testing_support::ScopedTimeZone;
using testing_support::TestRoot;
using testing_support::writePropertyList;

namespace {

class LimitAlertTest : public ::testing::Test {
protected:
    LimitAlertTest() {
        fake.boot = localTime(2026, 12, 1, 8);
        fake.now = localTime(2026, 12, 16, 10);
        initSummary(&summary, 1);
        summary.sampleTime = fake.now;
        summary.sampleDay = 16;
        fake.holdAlerts();
    }
    ~LimitAlertTest() override {
        setLimitAlertStarter({});
        setAlertPublicationHook({});
    }

    // Sets a watched interface's counters and samples one second later (or
    // at `time`).
    void sampleWith(const char* interface, uint32_t received, uint32_t sent, int32_t time = 0) {
        fake.setCounters(interface, received, sent);
        fake.now = time != 0 ? time : fake.now + 1;
        ASSERT_EQ(sampleInterfaces(state, 30), 1);
    }

    size_t alertsShown() { return fake.alertsShown().size(); }

    ScopedTimeZone zone{"Europe/Berlin"};
    TestRoot root;
    FakePlatform fake;
    DaemonState state;  // its log is never opened: every write fails and is tried again
    UsageSummary& summary = state.summary;
};

TEST_F(LimitAlertTest, TotalEqualToTheLimitAlertsOnceAndTheSpentCategoryStaysQuiet) {
    summary.wifiMonthlyLimit = 3000;
    sampleWith("en0", 1000, 1999);
    EXPECT_FALSE(alertShowing());
    EXPECT_EQ(summary.wifiAlerted, 0u);

    sampleWith("en0", 1000, 2000);
    EXPECT_TRUE(alertShowing());
    EXPECT_EQ(summary.wifiAlerted, 1u);

    ASSERT_TRUE(fake.dismissAlert());
    sampleWith("en0", 50'000, 50'000);
    sampleWith("en0", 90'000, 90'000, localTime(2026, 12, 17, 9));  // a new day, same period
    EXPECT_FALSE(alertShowing());
    EXPECT_EQ(summary.wifiAlerted, 1u);
    EXPECT_EQ(alertsShown(), 1u);
}

TEST_F(LimitAlertTest, ZeroLimitAndHotspotTrafficNeverAlert) {
    summary.gprsMonthlyLimit = 1;
    sampleWith("en0", 100'000, 0);
    sampleWith("pdp_ip2", 100'000, 100'000);
    EXPECT_FALSE(alertShowing());
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsAlerted, 0u);
}

TEST_F(LimitAlertTest, BothReachedAlertWifiFirstAndGprsOnceWifiIsDismissed) {
    summary.wifiMonthlyLimit = 10;
    summary.gprsMonthlyLimit = 10;
    fake.setCounters("en0", 10, 0);
    sampleWith("pdp_ip0", 10, 0);
    EXPECT_EQ(summary.wifiAlerted, 1u);
    EXPECT_EQ(summary.gprsAlerted, 0u);

    sampleWith("pdp_ip0", 20, 0);  // wifi's alert is still up
    EXPECT_EQ(summary.gprsAlerted, 0u);

    ASSERT_TRUE(fake.dismissAlert());
    sampleWith("pdp_ip0", 20, 0);
    EXPECT_EQ(summary.gprsAlerted, 1u);
    ASSERT_TRUE(fake.dismissAlert());
    EXPECT_EQ(alertsShown(), 2u);
}

TEST_F(LimitAlertTest, FailedStartKeepsTheCategoryArmedAndIsRetried) {
    summary.gprsMonthlyLimit = 10;
    setLimitAlertStarter([] { return -1; });
    sampleWith("pdp_ip0", 5, 5);
    EXPECT_EQ(summary.gprsAlerted, 0u);
    EXPECT_FALSE(alertShowing());

    setLimitAlertStarter({});
    sampleWith("pdp_ip0", 5, 5);
    EXPECT_EQ(summary.gprsAlerted, 1u);
    EXPECT_TRUE(alertShowing());
}

TEST_F(LimitAlertTest, NewBillingPeriodArmsBothAlertsAgain) {
    summary.wifiMonthlyLimit = 100;
    summary.gprsMonthlyLimit = 100;
    summary.wifiAlerted = 1;
    summary.gprsAlerted = 1;
    sampleWith("en0", 500, 0, localTime(2026, 12, 31, 23));
    EXPECT_EQ(summary.wifiAlerted, 1u) << "a new day is no new period";

    sampleWith("en0", 550, 0, localTime(2027, 1, 1, 0, 5));
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsAlerted, 0u);
    EXPECT_FALSE(alertShowing()) << "50 bytes in the new period";

    sampleWith("en0", 650, 0);
    EXPECT_EQ(summary.wifiAlerted, 1u);
    EXPECT_TRUE(alertShowing());
}

// Whatever re-arms a category whose own alert is still on screen, no second
// alert appears before the first is dismissed; the next sample after it
// alerts again.
struct RearmCase {
    const char* name;
    std::function<void(DaemonState&, FakePlatform&, TestRoot&)> rearm;
    friend void PrintTo(const RearmCase& c, std::ostream* out) { *out << c.name; }
};

class RearmWhileShowingTest : public LimitAlertTest, public ::testing::WithParamInterface<RearmCase> {};

TEST_P(RearmWhileShowingTest, AlertsAgainOnlyAfterTheFirstIsDismissed) {
    summary.wifiMonthlyLimit = 1000;
    sampleWith("en0", 2000, 0, localTime(2026, 12, 31, 22));
    ASSERT_EQ(summary.wifiAlerted, 1u);
    ASSERT_TRUE(fake.waitForAlertsShown(1));

    GetParam().rearm(state, fake, root);
    ASSERT_EQ(summary.wifiAlerted, 0u);
    sampleWith("en0", 3000, 0);
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(alertsShown(), 1u);

    ASSERT_TRUE(fake.dismissAlert());
    sampleWith("en0", 3000, 0);
    EXPECT_EQ(summary.wifiAlerted, 1u);
    EXPECT_TRUE(alertShowing());
}

INSTANTIATE_TEST_SUITE_P(
    Events, RearmWhileShowingTest,
    ::testing::Values(RearmCase{"NewBillingPeriod",
                                [](DaemonState& state, FakePlatform& fake, TestRoot&) {
                                    fake.setCounters("en0", 3000, 0);
                                    fake.now = localTime(2027, 1, 1, 0, 1);
                                    ASSERT_EQ(sampleInterfaces(state, 30), 1);  // 1000 bytes in January
                                }},
                      RearmCase{"LowerLimitInTheSettings",
                                [](DaemonState& state, FakePlatform&, TestRoot& root) {
                                    ASSERT_TRUE(writePropertyList(root.host(SETTINGS_PLIST_PATH),
                                                                  {{"WIFIMonDataUsage", "500"}}, PlistFormat::binary));
                                    ASSERT_EQ(loadSettings(&state.summary, state.log), 0);
                                }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LimitAlertTest, SettingsReloadRearmsASpentAlertOnlyForAnotherLimit) {
    summary.wifiMonthlyLimit = 1024;
    sampleWith("en0", 2048, 0);
    ASSERT_TRUE(fake.dismissAlert());
    ASSERT_EQ(summary.wifiAlerted, 1u);

    // The same limit written another way keeps the alert spent...
    ASSERT_TRUE(writePropertyList(root.host(SETTINGS_PLIST_PATH), {{"WIFIMonDataUsage", "1K"}}, PlistFormat::xml));
    ASSERT_EQ(loadSettings(&summary, state.log), 0);
    sampleWith("en0", 4096, 0);
    EXPECT_FALSE(alertShowing());

    // ...a lower one, already exceeded, alerts at the next sample.
    ASSERT_TRUE(writePropertyList(root.host(SETTINGS_PLIST_PATH), {{"WIFIMonDataUsage", "1000"}}, PlistFormat::xml));
    ASSERT_EQ(loadSettings(&summary, state.log), 0);
    sampleWith("en0", 4096, 0);
    EXPECT_TRUE(alertShowing());
    EXPECT_EQ(summary.wifiAlerted, 1u);
}

// An alert that returns at once can end its thread before the thread start
// has published the handle; the handle must still end up cleared. The hook
// holds the publication back until the alert has returned.
TEST_F(LimitAlertTest, AlertThatReturnsAtOnceAlwaysClearsItsHandle) {
    fake.releaseAlerts();
    size_t rounds = 0;
    setAlertPublicationHook([&] {
        ASSERT_TRUE(fake.waitForAlertsShown(rounds + 1));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    for (; rounds < 300; ++rounds) {
        ASSERT_EQ(startLimitAlert(), 0);
        ASSERT_TRUE(FakePlatform::waitForNoAlertThread()) << "round " << rounds;
    }
    setAlertPublicationHook({});
    EXPECT_EQ(alertsShown(), 300u);
}

TEST_F(LimitAlertTest, NullHandleEndsTheThreadWithoutAlertOrClearing) {
    const pthread_t marker = pthread_self();
    alertThread.store(marker);
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, limitAlertThread, nullptr), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(alertThread.load(), marker);
    EXPECT_EQ(alertsShown(), 0u);
    alertThread.store(0);
}

// The texts come from the bundle's table for the languages that the
// system's preferences list when the alert starts.
TEST_F(LimitAlertTest, AlertShowsTheTextsOfThePreferredLanguage) {
    fake.bundle = KESTROVE_RESOURCES_PATH;
    const std::string preferences = root.host(GLOBAL_PREFERENCES_PATH);
    summary.wifiMonthlyLimit = 1;

    ASSERT_TRUE(writePropertyList(preferences, {{"AppleLanguages", PlistStrings{"fr-CA", "de-AT", "en"}}},
                                  PlistFormat::binary));
    sampleWith("en0", 1, 0);
    ASSERT_TRUE(fake.dismissAlert());

    ASSERT_EQ(unlink(preferences.c_str()), 0);
    summary.wifiAlerted = 0;
    sampleWith("en0", 1, 0);
    ASSERT_TRUE(fake.dismissAlert());

    const auto shown = fake.alertsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].header, "Datenlimit erreicht");
    EXPECT_EQ(shown[0].button, "Schließen");
    EXPECT_EQ(shown[1].header, "Data limit reached");
    EXPECT_EQ(shown[1].button, "Close");
    EXPECT_FALSE(shown[1].message.empty());
    EXPECT_NE(shown[1].message, "ALERTMSG");
}

}  // namespace
