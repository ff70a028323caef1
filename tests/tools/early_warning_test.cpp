// The early warning: which categories are due at a share of their limit,
// and `kestrovectl metrics --early-warning` against a daemon, started anew
// each time as the timer starts it, warning once per billing period through
// the real alert program (its hook folder below the test root).

#include "early_warning.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert_record.h"
#include "settings/settings.h"
#include "support/daemon_harness.h"
#include "support/property_list_writer.h"
#include "tools/tool_run.h"

namespace {

using namespace daemon_testing;
using namespace tool_testing;
using namespace testing_support;

// Tests the early warning in two ways. The parameterized WarningsDue cases call warningsDue
// directly on a summary with a cellular limit, a share, and the period in which it was last
// warned. They cover the edge of the share, rounding, the limit itself, a share or limit of zero,
// the once-per-period rule, and limits near 2^64. The KestrovectlEarlyWarning tests start a daemon
// under a test root, write its settings, and run metrics with --early-warning as the timer does.
// By counting hook runs, they check that a warning comes once per billing period, survives a
// daemon restart, and never comes when the share is 0.
constexpr int32_t NOV_15_2023 = 1'700'006'400;  // 2023-11-15 00:00 UTC, in the period from Nov 1
constexpr int32_t NOV_1_2023 = 1'698'796'800;
constexpr int32_t OCT_1_2023 = 1'696'118'400;

struct DueCase {
    const char* name;
    int percent;
    uint64_t limit;
    uint64_t used;
    int32_t warnedPeriod;
    bool due;
};

class WarningsDue : public testing::TestWithParam<DueCase> {};

TEST_P(WarningsDue, AtTheShareUnderTheLimitOncePerPeriod) {
    const DueCase& test = GetParam();
    UsageSummary summary{};
    summary.sampleTime = NOV_15_2023;
    summary.billDay = 1;
    summary.gprsMonthlyLimit = test.limit;
    // Use is split between in and out, one third in, so both directions must be added together;
    // 800, for example, becomes 266 in and 534 out.
    summary.billingPeriod.gprsIn = test.used / 3;
    summary.billingPeriod.gprsOut = test.used - test.used / 3;
    EarlyWarningState state;
    // A value of 0, as in most cases, lets the warning fall due; a period start equal to the
    // current one blocks it.
    state.warnedPeriod[gprs] = test.warnedPeriod;

    // Using UTC means the billing period from day 1 starts at NOV_1_2023, whatever the machine's
    // time zone.
    const testing_support::ScopedTimeZone utc("UTC");
    const std::vector<WarningDue> due = warningsDue(summary, test.percent, state);
    ASSERT_EQ(due.size(), test.due ? 1U : 0U);
    if (test.due) {
        EXPECT_STREQ(due[0].name, "cellular");
        EXPECT_EQ(due[0].used, test.used);
        EXPECT_EQ(due[0].limit, test.limit);
        // periodStart is the start of the billing period that holds the sample time, which for
        // billDay 1 is NOV_1_2023.
        EXPECT_EQ(due[0].periodStart, NOV_1_2023);
    }
}

constexpr uint64_t HUGE_LIMIT = 18'446'744'073'709'551'600ULL;  // a multiple of 100 near 2^64
// This is exactly 80 % of HUGE_LIMIT, 184467440737095516 × 80. Multiplying the limit itself by 80
// would exceed 2^64, so these cases test the share at the top of the range.
constexpr uint64_t HUGE_AT_80 = 14'757'395'258'967'641'280ULL;

// 80 % of 1000 is 800, so 799 is not due and 800 is; 80 % of 1001 is 800.8, so 800 is not due and
// 801 is. At the limit itself, 1000, no warning is due.
INSTANTIATE_TEST_SUITE_P(Cases, WarningsDue,
                         testing::Values(DueCase{"oneByteShort", 80, 1000, 799, 0, false},
                                         DueCase{"exactlyAtTheShare", 80, 1000, 800, 0, true},
                                         DueCase{"shareOfAnOddLimitRoundsUp", 80, 1001, 800, 0, false},
                                         DueCase{"shareOfAnOddLimitReached", 80, 1001, 801, 0, true},
                                         DueCase{"justUnderTheLimit", 80, 1000, 999, 0, true},
                                         DueCase{"atTheLimitItsOwnAlertSpeaks", 80, 1000, 1000, 0, false},
                                         DueCase{"zeroIsNoWarning", 0, 1000, 900, 0, false},
                                         DueCase{"noLimit", 80, 0, 900, 0, false},
                                         DueCase{"warnedThisPeriod", 80, 1000, 900, NOV_1_2023, false},
                                         DueCase{"warnedLastPeriod", 80, 1000, 900, OCT_1_2023, true},
                                         DueCase{"hugeLimitAtTheShare", 80, HUGE_LIMIT, HUGE_AT_80, 0, true},
                                         DueCase{"hugeLimitOneByteShort", 80, HUGE_LIMIT, HUGE_AT_80 - 1, 0, false}),
                         [](const testing::TestParamInfo<DueCase>& dueCase) { return dueCase.param.name; });

// This matches a line by its start alone, because the status line tested with it ends in text the
// test does not fix.
bool hasLineStarting(const std::string& output, const std::string& start) {
    for (const std::string& line : squeezedLines(output)) {
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The timer's run: a new kestrovectl each time, the early warning's folder
// where the service keeps it, the bundle's alert program with its hook
// folder below the root.
ProgramRun metricsRun(const testing_support::TestRoot& root) {
    // The text file and the early warning's state share one folder. TZ is set to UTC, and the
    // system bus address points at a path under the test root.
    return runProgram(
        {KESTROVECTL_PATH, "--root", root.path(), "metrics", "--textfile", root.host("/var/lib/kestrove-metrics"),
         "--early-warning", root.host("/var/lib/kestrove-metrics"), "--alert-program", KESTROVE_ALERT_PATH},
        {"TZ=UTC", "KESTROVE_TEST_ROOT=" + root.path(), "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.host("/none")},
        RUN_DEADLINE);
}

TEST(KestrovectlEarlyWarning, WarnsOncePerPeriodAcrossRunsAndAgainInTheNextPeriod) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the hook folder's owner rule is root's";
    DaemonUnderTest daemon;
    const testing_support::TestRoot& root = daemon.root();
    std::filesystem::create_directories(root.host("/var/lib/kestrove-metrics"));
    std::filesystem::create_directories(root.host("/etc/kestrove/alert.d"));
    const std::string hook = root.host("/etc/kestrove/alert.d/10-count");
    // The hook appends one line per run to a file beside itself: event, category, percent, used
    // and limit. The test counts warnings by reading that file.
    std::ofstream(hook) << "#!/bin/sh\necho \"$KESTROVE_EVENT $KESTROVE_CATEGORY $KESTROVE_PERCENT $KESTROVE_USED "
                           "$KESTROVE_LIMIT\" >> \"$0.runs\"\n";
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    // 1000 KiB of cellular, 90 % of it used: over the default 80 %.
    ASSERT_TRUE(writePropertyList(root.host(SETTINGS_PLIST_PATH), {{"GPRSMonDataUsage", std::string("1000K")}},
                                  PlistFormat::xml));
    // 921600 = 900 × 1024, against the 1000K limit of 1000 × 1024 = 1024000 bytes, which is 90 %.
    // These are the used and limit values in the hook's line.
    daemon.setCounters(gprs, 921'600, 0);
    ASSERT_TRUE(daemon.start());

    // Three runs fall in the same period; only the first may warn, so exactly one hook line is
    // expected.
    for (int run = 0; run < 3; ++run) {
        const ProgramRun metrics = metricsRun(root);
        ASSERT_NO_FATAL_FAILURE(expectExit(metrics, 0));
        EXPECT_EQ(metrics.err, "");
    }
    EXPECT_EQ(readFile(hook + ".runs"), "warning cellular 80 921600 1024000\n");

    // A restart of the daemon changes nothing: the state is in the folder.
    const ProgramRun stop = kestrovectl(root, {"stop"});
    ASSERT_NO_FATAL_FAILURE(expectExit(stop, 0));
    ASSERT_TRUE(daemon.start());
    ASSERT_NO_FATAL_FAILURE(expectExit(metricsRun(root), 0));
    EXPECT_EQ(readFile(hook + ".runs"), "warning cellular 80 921600 1024000\n");

    const ProgramRun status = kestrovectl(root, {"status"});
    EXPECT_TRUE(hasLineStarting(status.out, "last warning 80 % of the cellular limit, ")) << status.out;
    // status reports the last warning and the exit code of each hook from the recorded run.
    EXPECT_TRUE(hasLine(status.out, "hooks: 10-count exit 0")) << status.out;

    // The next billing period: its use starts again from 0, and its warning
    // comes once more at 80 %.
    daemon.setTime(START_TIME + 20 * 86400);
    // This first run after the time jump sees a new period with no use yet, so it does not warn.
    ASSERT_NO_FATAL_FAILURE(expectExit(metricsRun(root), 0));
    // Doubling the counter adds 921600 within the new period, 90 % again, so the next run warns
    // once and the run after it does not.
    daemon.setCounters(gprs, 2 * 921'600, 0);
    ASSERT_NO_FATAL_FAILURE(expectExit(metricsRun(root), 0));
    ASSERT_NO_FATAL_FAILURE(expectExit(metricsRun(root), 0));
    EXPECT_EQ(readFile(hook + ".runs"), "warning cellular 80 921600 1024000\nwarning cellular 80 921600 1024000\n");
}

TEST(KestrovectlEarlyWarning, ShareSetToZeroWarnsNever) {
    DaemonUnderTest daemon;
    const testing_support::TestRoot& root = daemon.root();
    std::filesystem::create_directories(root.host("/var/lib/kestrove-metrics"));
    ASSERT_TRUE(writePropertyList(
        root.host(SETTINGS_PLIST_PATH),
        {{"GPRSMonDataUsage", std::string("1000K")}, {"KestroveEarlyWarning", std::string("0")}}, PlistFormat::xml));
    daemon.setCounters(gprs, 921'600, 0);
    ASSERT_TRUE(daemon.start());
    ASSERT_NO_FATAL_FAILURE(expectExit(metricsRun(root), 0));
    // With the share at 0, no warning is sent and neither file is created in the folder.
    EXPECT_FALSE(std::filesystem::exists(root.host("/var/lib/kestrove-metrics/last-warning")));
    EXPECT_FALSE(std::filesystem::exists(root.host("/var/lib/kestrove-metrics/early-warning")));
}

}  // namespace
