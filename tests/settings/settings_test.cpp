// The settings reader against real property-list files in both formats: the
// billing day with its rebuild, the limits compared by value, and the alert
// flags that only a changed limit re-arms.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"
#include "support/usage_log_access.h"
#include "usagelog/usage_log.h"

using testing_support::FakePlatform;
using testing_support::PlistData;
using testing_support::PlistEntries;
using testing_support::PlistFormat;
using testing_support::TestRoot;

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;

std::vector<uint8_t> imageOf(const UsageSummary& summary) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&summary);
    return {bytes, bytes + sizeof summary};
}

class SettingsTest : public ::testing::TestWithParam<PlistFormat> {
protected:
    void writeSettings(const PlistEntries& entries) {
        ASSERT_TRUE(testing_support::writePropertyList(root.host(SETTINGS_PLIST_PATH), entries, GetParam()));
    }

    // A log with one wifi record of 3 GiB received before the test's "now".
    void openLogWithUsage() {
        ASSERT_EQ(log.openUsageLog(), 0);
        ASSERT_EQ(log.appendLogEntry(wifi, fake.now - 60, 3 * GIB, 7), 0);
    }

    // A summary as a cache would hand it: billing day 1, totals, limits and
    // raised alerts.
    UsageSummary loadedSummary() {
        UsageSummary summary;
        initSummary(&summary, 1);
        summary.billingPeriod.wifiIn = 123;
        summary.allTime.gprsOut = 456;
        summary.wifiMonthlyLimit = GIB;
        summary.wifiAlerted = 1;
        summary.gprsMonthlyLimit = 2 * GIB;
        summary.gprsAlerted = 1;
        return summary;
    }

    TestRoot root;
    FakePlatform fake;
    UsageLog log;
};

INSTANTIATE_TEST_SUITE_P(BothFormats, SettingsTest, ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& param) { return std::string(testing_support::formatName(param.param)); });

TEST(SettingsFile, PathIsThePreferenceDomainsConfigList) {
    EXPECT_EQ(std::string(SETTINGS_PLIST_PATH),
              std::string("/private/var/mobile/Library/Preferences/") + PREFERENCE_DOMAIN + ".config.plist");
}

TEST(SettingsFile, NullSummaryIsAFailure) {
    const UsageLog log;
    EXPECT_EQ(loadSettings(nullptr, log), -1);
}

TEST_P(SettingsTest, WithoutAReadableFileNothingChanges) {
    struct Case {
        const char* what;
        bool present;
        std::vector<uint8_t> content;
    };
    const Case cases[] = {
        {"no file", false, {}},
        {"empty file", true, {}},
        {"malformed", true, {'<', 'p', 'l', 'i', 's', 't', '>'}},
        {"truncated", true, testing_support::propertyListBytes({{"GPRSBillDate", int64_t{15}}}, GetParam())},
        {"array root", true, {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xa0, 8, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0,
                              0,   0,   0,   0,   1,   0,   0,   0,   0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "truncated")
            c.content.resize(c.content.size() / 2);
        std::remove(root.host(SETTINGS_PLIST_PATH).c_str());
        if (c.present)
            root.writeFile(root.host(SETTINGS_PLIST_PATH), c.content);
        UsageSummary summary = loadedSummary();
        const std::vector<uint8_t> before = imageOf(summary);
        EXPECT_EQ(loadSettings(&summary, log), 0);
        EXPECT_EQ(imageOf(summary), before);
    }
}

TEST_P(SettingsTest, AbsentKeysMeanDayOneAndNoLimits) {
    writeSettings({{"SomethingElse", std::string("x")}});
    UsageSummary summary;
    initSummary(&summary, 1);
    summary.allTime.wifiIn = 99;
    const std::vector<uint8_t> before = imageOf(summary);
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(imageOf(summary), before);

    // Removing the limits clears them and re-arms their alerts.
    summary = loadedSummary();
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.wifiMonthlyLimit, 0u);
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsMonthlyLimit, 0u);
    EXPECT_EQ(summary.gprsAlerted, 0u);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 123u);
}

TEST_P(SettingsTest, LimitsAreComparedByValue) {
    UsageSummary summary = loadedSummary();
    writeSettings({{"WIFIMonDataUsage", std::string("1024M")}, {"GPRSMonDataUsage", std::string("2G")}});
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.wifiMonthlyLimit, GIB);
    EXPECT_EQ(summary.wifiAlerted, 1u) << "the same limit keeps a raised alert";
    EXPECT_EQ(summary.gprsAlerted, 1u);

    // Read twice: still nothing changes, and a flag raised in between stays.
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.wifiAlerted, 1u);

    writeSettings({{"WIFIMonDataUsage", std::string("2G")}, {"GPRSMonDataUsage", std::string("0.5G")}});
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.wifiMonthlyLimit, 2147483648u);
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsMonthlyLimit, 536870912u);
    EXPECT_EQ(summary.gprsAlerted, 0u);
    EXPECT_EQ(summary.billDay, 1);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 123u);
}

// Values of other types than the front end writes.
TEST_P(SettingsTest, ValueTypes) {
    struct Case {
        const char* what;
        testing_support::PlistValue billDay;
        testing_support::PlistValue limit;
        int32_t expectedBillDay;
        uint64_t expectedLimit;
    };
    const Case cases[] = {
        {"numbers", int64_t{15}, int64_t{5'000'000'000}, 15, 5'000'000'000},
        {"strings", std::string(" 15th"), std::string("1.5G"), 15, 1610612736},
        {"real and real", 15.9, 1.5, 15, 0},
        {"boolean and boolean", true, true, 1, 0},
        {"data and data", PlistData{{'1', '5'}}, PlistData{{'1', 'G'}}, 1, 0},
        {"negative numbers", int64_t{-3}, int64_t{-1}, -3, 0},
        {"out of range", std::string("99999999999"), std::string("1G\xc3\xa9"), 2147483647, 0},
        {"not ASCII", std::string("\xc3\xa9"), std::string("\xc3\xa9 1G"), 0, 0},
    };
    openLogWithUsage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsageSummary summary = loadedSummary();
        writeSettings({{"GPRSBillDate", c.billDay}, {"WIFIMonDataUsage", c.limit}});
        EXPECT_EQ(loadSettings(&summary, log), 0);
        EXPECT_EQ(summary.billDay, c.expectedBillDay);
        EXPECT_EQ(summary.wifiMonthlyLimit, c.expectedLimit);
    }
}

// kestrovectl shows the settings as the daemon reads them: the figures it
// takes, and each value as written, null for an absent key.
TEST_P(SettingsTest, ReadingKeepsTheValuesAsWritten) {
    writeSettings({{"GPRSBillDate", PlistData{{'1', '5'}}}, {"WIFIMonDataUsage", std::string("1.5G")}});
    const platform::PropertyList list = readSettingsList();
    ASSERT_TRUE(list);
    const SettingsReading reading = readSettings(list);
    EXPECT_EQ(reading.billDay, 1) << "data counts as absent";
    EXPECT_EQ(platform::kindOf(reading.billDayWritten), platform::PropertyKind::other);
    EXPECT_EQ(reading.wifiLimit, 1610612736u);
    std::string text;
    EXPECT_TRUE(platform::stringText(reading.wifiLimitWritten, text));
    EXPECT_EQ(text, "1.5G");
    EXPECT_EQ(reading.gprsLimit, 0u);
    EXPECT_EQ(reading.gprsLimitWritten, nullptr);
}

// A start recovers the summary for the billing day that its settings then
// apply, so that applying them rebuilds nothing a second time.
TEST_P(SettingsTest, BillDayAtStartIsTheDayTheSettingsApply) {
    struct Case {
        const char* what;
        std::optional<PlistEntries> entries;  // none: no file
        int32_t billDay;
    };
    const Case cases[] = {
        {"no file", std::nullopt, 1},
        {"no billing day", PlistEntries{{"WIFIMonDataUsage", std::string("1G")}}, 1},
        {"number", PlistEntries{{"GPRSBillDate", int64_t{15}}}, 15},
        {"string", PlistEntries{{"GPRSBillDate", std::string(" 20th")}}, 20},
        {"real", PlistEntries{{"GPRSBillDate", 28.7}}, 28},
        {"data", PlistEntries{{"GPRSBillDate", PlistData{{'1', '5'}}}}, 1},
        {"negative", PlistEntries{{"GPRSBillDate", int64_t{-3}}}, -3},
    };
    openLogWithUsage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(root.host(SETTINGS_PLIST_PATH).c_str());
        if (c.entries)
            writeSettings(*c.entries);
        const platform::PropertyList settings = readSettingsList();
        EXPECT_EQ(billDayAtStart(settings), c.billDay);

        UsageSummary summary;
        initSummary(&summary, billDayAtStart(settings));
        summary.allTime.gprsOut = 456;  // no rebuild replaces it
        loadSettingsAtStart(&summary, log, settings);
        EXPECT_EQ(summary.billDay, c.billDay);
        EXPECT_EQ(summary.allTime.gprsOut, 456u);
    }
}

// A new billing day counts the billing period again from the log for that
// day; the running summary keeps everything else, and its pending usage,
// in no record yet, joins the new period.
TEST_P(SettingsTest, NewBillingDayCountsTheBillingPeriodAgainFromTheLog) {
    openLogWithUsage();
    UsageSummary summary = loadedSummary();
    summary.pending.wifiIn = 3'250'700;
    summary.sinceBoot.wifiIn = 3 * GIB + 3'250'700;
    summary.lastCounters.wifiIn = 3'250'700;
    summary.today.wifiIn = 3'250'700;
    const UsageSummary before = summary;
    writeSettings({{"GPRSBillDate", std::string("15")}, {"GPRSMonDataUsage", std::string("1G")}});
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.billDay, 15);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 3 * GIB + 3'250'700) << "the logged usage and the pending";
    EXPECT_EQ(summary.billingPeriod.wifiOut, 7u);
    for (const auto block : {&UsageSummary::allTime, &UsageSummary::sinceBoot, &UsageSummary::pending,
                             &UsageSummary::lastCounters, &UsageSummary::today, &UsageSummary::thisWeek}) {
        EXPECT_EQ(std::memcmp(&(summary.*block), &(before.*block), sizeof(TrafficTotals)), 0);
    }
    EXPECT_EQ(summary.sampleTime, before.sampleTime);
    EXPECT_EQ(summary.wifiMonthlyLimit, 0u);
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsMonthlyLimit, GIB) << "limits of the file are written again after the rebuild";
    EXPECT_EQ(summary.gprsAlerted, 0u);

    // Removing the day goes back to day 1, with the period counted again.
    writeSettings({});
    EXPECT_EQ(loadSettings(&summary, log), 0);
    EXPECT_EQ(summary.billDay, 1);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 3 * GIB + 3'250'700);
    EXPECT_EQ(summary.allTime.gprsOut, 456u);
}

// Usage waiting for the log across days (a full disk) joins a billing
// period counted again only by the parts of its days that lie in it: 5 MiB
// waits from 9 December, 3 MiB from the 10th, beside 1 MiB logged on the
// 8th and 2 MiB on the 10th. A bill day whose start lies before the clock's
// range (a settings file written by hand) begins no period: everything
// counts in it, and the day stays as given.
TEST_P(SettingsTest, NewBillingDayTakesTheWaitingUsageOfItsDaysOnly) {
    constexpr uint64_t MIB = uint64_t{1} << 20;
    const testing_support::ScopedTimeZone zone("UTC");
    fake.now = testing_support::utc(2026, 12, 10, 12);
    ASSERT_EQ(log.openUsageLog(), 0);
    ASSERT_EQ(log.appendLogEntry(wifi, testing_support::utc(2026, 12, 8, 9), MIB, 0), 0);
    ASSERT_EQ(log.appendLogEntry(gprs, testing_support::utc(2026, 12, 10, 9), 2 * MIB, 0), 0);
    UsageSummary summary = loadedSummary();
    summary.sampleTime = fake.now;
    WaitingUsage waiting;
    TrafficTotals growth{};
    growth.wifiIn = 5 * MIB;
    addPendingUsage(summary.pending, waiting, growth, testing_support::utc(2026, 12, 9),
                    testing_support::utc(2026, 12, 9, 23));
    growth = TrafficTotals{};
    growth.gprsOut = 3 * MIB;
    addPendingUsage(summary.pending, waiting, growth, testing_support::utc(2026, 12, 10),
                    testing_support::utc(2026, 12, 10, 11));
    PeriodMarks marks;

    struct Case {
        int32_t billDay;
        uint64_t wifi;
        uint64_t gprs;
    };
    for (const Case c :
         {Case{10, 0, 5 * MIB}, Case{9, 5 * MIB, 5 * MIB}, Case{11, 6 * MIB, 5 * MIB},
          Case{-1'329'520'674, 6 * MIB, 5 * MIB}, Case{std::numeric_limits<int32_t>::min(), 6 * MIB, 5 * MIB}}) {
        SCOPED_TRACE(c.billDay);
        writeSettings({{"GPRSBillDate", std::to_string(c.billDay)}});
        EXPECT_EQ(loadSettings(&summary, log, &marks, &waiting), 0);
        EXPECT_EQ(summary.billDay, c.billDay);
        EXPECT_EQ(summary.billingPeriod.wifiIn, c.wifi);
        EXPECT_EQ(summary.billingPeriod.gprsIn + summary.billingPeriod.gprsOut, c.gprs);
        EXPECT_EQ(summary.pending.wifiIn + summary.pending.gprsOut, 8 * MIB) << "the pending usage stays";
    }
}

TEST_P(SettingsTest, NewBillingDayWithAnEmptyLogKeepsTheTotals) {
    ASSERT_EQ(log.openUsageLog(), 0);
    writeSettings({{"GPRSBillDate", int64_t{15}}, {"WIFIMonDataUsage", std::string("1G")}});
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart ? "at start" : "on reload");
        UsageSummary summary = loadedSummary();
        UsageSummary expected = summary;
        expected.billDay = 15;
        expected.gprsMonthlyLimit = 0;
        expected.gprsAlerted = 0;
        if (atStart)
            loadSettingsAtStart(&summary, log, readSettingsList());
        else
            EXPECT_EQ(loadSettings(&summary, log), 0);
        EXPECT_EQ(imageOf(summary), imageOf(expected));
    }
}

TEST_P(SettingsTest, NewBillingDayWithADamagedLog) {
    ASSERT_EQ(log.openUsageLog(), 0);
    // An OUT half where a record must begin: the log cannot be read.
    UsageLogEntry outHalf{};
    outHalf.time = fake.now - 60;
    outHalf.flags = ENTRY_OUT;
    ASSERT_TRUE(writeAllAt(fileno(UsageLogTestAccess::stream(log)), &outHalf, sizeof outHalf, LOG_HEADER_SIZE));
    UsageLogTestAccess::header(log).entryCount = 1;
    writeSettings({{"GPRSBillDate", int64_t{15}}, {"WIFIMonDataUsage", std::string("2G")}});

    UsageSummary summary = loadedSummary();
    const std::vector<uint8_t> before = imageOf(summary);
    EXPECT_EQ(loadSettings(&summary, log), -1);
    EXPECT_EQ(imageOf(summary), before) << "a reload that cannot rebuild changes nothing, the limits included";

    loadSettingsAtStart(&summary, log, readSettingsList());
    EXPECT_EQ(summary.billDay, 15);
    EXPECT_EQ(summary.billingPeriod.wifiIn, 123u);
    EXPECT_EQ(summary.wifiMonthlyLimit, 2 * GIB);
    EXPECT_EQ(summary.wifiAlerted, 0u);
    EXPECT_EQ(summary.gprsAlerted, 0u) << "the gprs limit was removed";
}

}  // namespace
