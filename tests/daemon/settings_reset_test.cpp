// The whole daemon with the front end's property lists in both formats:
// settings applied at the start and on a reload, a start that an empty or
// damaged log cannot stop, and a reset request applied at the first start
// after the boot that follows it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "settings/settings.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::PlistEntries;
using testing_support::PlistFormat;
using testing_support::UsageLogBuilder;

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint16_t CLIENT = 0x0606;

class SettingsAndResetTest : public ::testing::TestWithParam<PlistFormat> {
protected:
    void writeList(const std::string& hostPath, const PlistEntries& entries) {
        ASSERT_TRUE(testing_support::writePropertyList(hostPath, entries, GetParam()));
    }
    void writeSettings(const PlistEntries& entries) { writeList(daemon.root().host(SETTINGS_PLIST_PATH), entries); }

    // The 4-byte answer to a reload, or none.
    std::optional<int32_t> reload() {
        BoundSocket client(replyPath(daemon.root(), CLIENT));
        if (!client.bound() || !sendRequest(daemon.serverPath(), CLIENT, CMD_RELOAD_SETTINGS))
            return std::nullopt;
        const auto reply = client.receive();
        if (!reply || reply->size() != sizeof(int32_t))
            return std::nullopt;
        int32_t result;
        std::memcpy(&result, reply->data(), sizeof result);
        return result;
    }

    UsageSummary summaryNow() {
        const Probe answer = probe(daemon);
        EXPECT_TRUE(answer.answered);
        return answer.summary;
    }

    // A run that counted wifi traffic and stopped cleanly: a log and a cache.
    void earlierRun() {
        daemon.setCounters(wifi, 5000, 600);
        ASSERT_TRUE(daemon.start());
        daemon.setCounters(wifi, 9000, 700);
        daemon.setTime(START_TIME + 60);
        ASSERT_EQ(summaryNow().allTime.wifiIn, 9000u);
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    }

    DaemonUnderTest daemon;
};

INSTANTIATE_TEST_SUITE_P(BothFormats, SettingsAndResetTest, ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& param) { return std::string(testing_support::formatName(param.param)); });

TEST_P(SettingsAndResetTest, SettingsAtStartAndOnReload) {
    ASSERT_NO_FATAL_FAILURE(earlierRun());
    writeSettings({{"GPRSBillDate", std::string("15")},
                   {"WIFIMonDataUsage", std::string("1G")},
                   {"GPRSMonDataUsage", std::string("512M")}});
    ASSERT_TRUE(daemon.start());
    UsageSummary summary = summaryNow();
    EXPECT_EQ(summary.billDay, 15);
    EXPECT_EQ(summary.wifiMonthlyLimit, GIB);
    EXPECT_EQ(summary.gprsMonthlyLimit, GIB / 2);
    EXPECT_EQ(summary.allTime.wifiIn, 9000u) << "rebuilt from the log for the new billing day";

    writeSettings({{"GPRSBillDate", int64_t{3}}, {"WIFIMonDataUsage", std::string("2G")}});
    const uint32_t samplesBefore = daemon.samples();
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(daemon.samples(), samplesBefore) << "a reload takes no sample";
    summary = summaryNow();
    EXPECT_EQ(summary.billDay, 3);
    EXPECT_EQ(summary.wifiMonthlyLimit, 2 * GIB);
    EXPECT_EQ(summary.gprsMonthlyLimit, 0u);
    EXPECT_EQ(summary.allTime.wifiIn, 9000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Every start with a new billing day over an empty log used to end the
// daemon before it served: now the day is taken and the daemon serves.
TEST_P(SettingsAndResetTest, EmptyLogCannotStopTheStart) {
    writeSettings({{"GPRSBillDate", int64_t{20}}, {"WIFIMonDataUsage", int64_t{1000}}});
    daemon.setCounters(wifi, 100, 10);
    ASSERT_TRUE(daemon.start());
    const UsageSummary summary = summaryNow();
    EXPECT_EQ(daemon.output(), "rebuild failed!");
    EXPECT_EQ(summary.billDay, 20);
    EXPECT_EQ(summary.wifiMonthlyLimit, 1000u);
    EXPECT_EQ(summary.allTime.wifiIn, 100u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Bytes that the process has read through read(2) and its kind so far, as
// the kernel counts them ("rchar" of /proc/<pid>/io); none when they cannot
// be learnt.
std::optional<uint64_t> bytesReadBy(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return std::nullopt;
}

// A start without a cache and with a billing day other than 1 in the
// settings rebuilds the summary for that day straight away: it reads the
// log once, not a second time for the settings once it has rebuilt for
// day 1.
TEST_P(SettingsAndResetTest, StartWithANewBillingDayReadsTheLogOnce) {
    // A wifi record a minute, 1 in and 2 out, for the 2^16 minutes (about
    // 45 days) before the start: 1 MiB of slots across two billing days.
    constexpr uint32_t SLOTS = 1u << 16;
    const UsageLogHeader header{LOG_HEADER_SIZE, LOG_VERSION, SLOTS, BOOT_TIME, {}};
    std::vector<uint8_t> log(sizeof header + size_t{SLOTS} * LOG_SLOT_SIZE);
    std::memcpy(log.data(), &header, sizeof header);
    const int32_t billStart = 1'697'328'000;  // 2023-10-15 00:00 UTC, the 15th before the start
    uint64_t inBillingPeriod = 0;
    for (uint32_t slot = 0; slot < SLOTS; ++slot) {
        const UsageLogEntry entry{START_TIME - 60 * static_cast<int32_t>(SLOTS - slot), wifi + ENTRY_IN + ENTRY_OUT, 0,
                                  1, 2};
        std::memcpy(log.data() + sizeof header + slot * LOG_SLOT_SIZE, &entry, sizeof entry);
        inBillingPeriod += entry.time >= billStart ? 1 : 0;
    }
    daemon.root().writeFile(daemon.dataFile(USAGE_LOG_NAME), log);
    writeSettings({{"GPRSBillDate", int64_t{15}}});

    ASSERT_TRUE(daemon.start());
    const UsageSummary summary = summaryNow();
    EXPECT_EQ(daemon.output(), "");
    EXPECT_EQ(summary.billDay, 15);
    EXPECT_EQ(summary.allTime.wifiIn, SLOTS);
    EXPECT_EQ(summary.allTime.wifiOut, 2u * SLOTS);
    EXPECT_EQ(summary.billingPeriod.wifiIn, inBillingPeriod) << "counted from the 15th";
    const std::optional<uint64_t> read = bytesReadBy(daemon.pid());
    ASSERT_TRUE(read.has_value());
    EXPECT_GE(*read, log.size()) << "the rebuild read the whole log";
    EXPECT_LT(*read, log.size() + log.size() / 2) << "the log was read more than once";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

TEST_P(SettingsAndResetTest, ReloadOverADamagedLogChangesNothing) {
    // A header that counts one slot, and in it an OUT half where a record
    // must begin.
    daemon.root().writeFile(daemon.dataFile(USAGE_LOG_NAME),
                            UsageLogBuilder().epoch(BOOT_TIME).slot(START_TIME - 100, ENTRY_OUT, 0, 0).bytes());

    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.output(), "rebuild failed!");
    writeSettings({{"GPRSBillDate", int64_t{15}}, {"GPRSMonDataUsage", std::string("1G")}});
    EXPECT_EQ(reload(), -1);
    const UsageSummary summary = summaryNow();
    EXPECT_EQ(summary.billDay, 1);
    EXPECT_EQ(summary.gprsMonthlyLimit, 0u);
    EXPECT_TRUE(daemon.running());
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

TEST_P(SettingsAndResetTest, ResetRequestTakesEffectAfterTheNextBoot) {
    ASSERT_NO_FATAL_FAILURE(earlierRun());
    const std::string request = daemon.dataFile(RESET_PLIST_NAME);

    // Written during this boot: not yet due.
    writeList(request, {{"timestamp", int64_t{START_TIME + 100}}, {"gprs", std::string("1.5G")}});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(summaryNow().allTime.wifiIn, 9000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_TRUE(daemon.root().exists(request));

    // The clock set five hours forward: the boot time moves with it, past
    // the request's time, but this is still the boot the request was made
    // in, and the daemon has started in it before.
    daemon.stepClock(5 * 3600);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(summaryNow().allTime.wifiIn, 9000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_TRUE(daemon.root().exists(request));

    // The next boot.
    daemon.reboot(START_TIME + 1000);
    daemon.setTime(START_TIME + 1100);
    daemon.setCounters(wifi, 10, 1);
    ASSERT_TRUE(daemon.start());
    const UsageSummary summary = summaryNow();
    EXPECT_FALSE(daemon.root().exists(request));
    EXPECT_EQ(summary.allTime.wifiIn, 10u) << "the old usage is gone; the counters of the new boot count";
    EXPECT_EQ(summary.allTime.gprsIn, 1610612736u);
    EXPECT_EQ(summary.logEpoch, START_TIME + 100);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const std::vector<uint8_t> log = daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME));
    ASSERT_GE(log.size(), LOG_HEADER_SIZE + LOG_SLOT_SIZE);
    UsageLogEntry first;
    std::memcpy(&first, log.data() + LOG_HEADER_SIZE, sizeof first);
    EXPECT_EQ(first.time, START_TIME + 100);
    EXPECT_EQ(first.flags, gprs + ENTRY_IN + ENTRY_OUT);
    EXPECT_EQ(first.word0, 1610612736u);
}

}  // namespace
