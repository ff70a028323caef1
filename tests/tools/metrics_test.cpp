// The summary as Prometheus metrics: the formatter's text in both formats,
// and `kestrovectl metrics` against a daemon, without one, and into a
// textfile folder.

#include "metrics_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/control_protocol.h"
#include "support/daemon_harness.h"
#include "tools/tool_run.h"

namespace {

using namespace daemon_testing;
using namespace tool_testing;

// The sample lines of a metrics text by their name and labels as written.
std::map<std::string, std::string> samplesOf(const std::string& text) {
    // Maps each sample line to its value, skipping blank and comment lines; a repeated sample
    // keeps its last value.
    std::map<std::string, std::string> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // Splitting at the last space keeps any spaces inside label values in the key;
        // "kestrove_up 1" gives key "kestrove_up" and value "1".
        const size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return samples;
}

// Keeps, in order, the lines that have start as a prefix; rfind from position 0 only matches
// there.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// A label value escapes backslash, quote and newline; a 0.0.4 HELP text escapes backslash and
// newline but leaves quotes; an OpenMetrics HELP text escapes all three.
TEST(MetricsFormat, EscapesLabelValuesAndHelpTexts) {
    struct Case {
        const char* text;
        const char* label;  // as a label value, quotes included
        const char* help;   // as a HELP text in the 0.0.4 format
        // As a HELP text in the OpenMetrics format.
        const char* openMetricsHelp;
    };
    const Case cases[] = {
        {"wifi", R"("wifi")", "wifi", "wifi"},
        {R"(a\b)", R"("a\\b")", R"(a\\b)", R"(a\\b)"},
        {R"(say "hi")", R"("say \"hi\"")", R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"("two\nlines")", R"(two\nlines)", R"(two\nlines)"},
        {"\\\n\"", R"("\\\n\"")", R"(\\\n")", R"(\\\n\")"},
        {"", R"("")", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(metricsLabelValue(c.text), c.label);
        EXPECT_EQ(metricsHelpText(c.text, MetricsFormat::prometheus), c.help);
        EXPECT_EQ(metricsHelpText(c.text, MetricsFormat::openMetrics), c.openMetricsHelp);
    }
}

// With no summary only kestrove_up 0 is written, with its HELP and TYPE; OpenMetrics adds its
// closing "# EOF" line.
TEST(MetricsFormat, WithoutAnAnswerOnlyUpZero) {
    const std::string help = "# HELP kestrove_up Whether kestroved answered: 1 when it did, 0 when not (no figures "
                             "then).\n# TYPE kestrove_up gauge\nkestrove_up 0\n";
    EXPECT_EQ(formatMetrics(nullptr, MetricsFormat::prometheus), help);
    EXPECT_EQ(formatMetrics(nullptr, MetricsFormat::openMetrics), help + "# EOF\n");
}

// Builds a summary in which every figure differs, so a figure written under the wrong name or
// label shows up as a mismatch.
UsageSummary distinctSummary() {
    UsageSummary summary{};
    summary.recordSize = 400;
    summary.version = 16;
    summary.sampleTime = START_TIME;
    summary.billDay = 15;
    // 2 << 30 is 2147483648, the cellular limit expected below; the gprs fields come out under
    // category "cellular".
    summary.gprsMonthlyLimit = 2ull << 30;
    // The wifi alerted flag stays 0 from the zeroed summary, hence "0" for wifi and "1" for
    // cellular.
    summary.gprsAlerted = 1;
    // Each counter of each block its own figure: block * 10 + counter.
    TrafficTotals UsageSummary::*blocks[] = {&UsageSummary::today,         &UsageSummary::thisWeek,
                                             &UsageSummary::billingPeriod, &UsageSummary::allTime,
                                             &UsageSummary::sinceBoot,     &UsageSummary::pending};
    // Six counters per block plus 4 makes each block start at the next ten: today 10 to 15, week
    // 20 to 25, up to pending at 60.
    uint64_t figure = 10;
    for (TrafficTotals UsageSummary::*block : blocks) {
        for (uint64_t TrafficTotals::*counter : COUNTERS)
            summary.*block.*counter = figure++;
        figure += 4;
    }
    // Beyond a double's 53 bits: the text keeps every digit.
    summary.allTime.hotspotOut = (1ull << 60) + 1;
    return summary;
}

TEST(MetricsFormat, CountersAndGaugesWithTheirLabelsAndFigures) {
    const UsageSummary summary = distinctSummary();
    struct Family {
        const char* samples;  // the sample name
        const char* family;   // the family name in OpenMetrics
        const char* type;
        uint64_t firstFigure;  // wifi received; the other five follow
    };
    const Family families[] = {
        {"kestrove_today_bytes", "kestrove_today_bytes", "gauge", 10},
        {"kestrove_week_bytes", "kestrove_week_bytes", "gauge", 20},
        {"kestrove_billing_period_bytes", "kestrove_billing_period_bytes", "gauge", 30},
        {"kestrove_all_time_bytes_total", "kestrove_all_time_bytes", "counter", 40},
        {"kestrove_since_boot_bytes_total", "kestrove_since_boot_bytes", "counter", 50},
        {"kestrove_pending_bytes", "kestrove_pending_bytes", "gauge", 60},
    };
    const char* categories[] = {"wifi", "cellular", "hotspot"};
    for (const MetricsFormat format : {MetricsFormat::prometheus, MetricsFormat::openMetrics}) {
        const bool open = format == MetricsFormat::openMetrics;
        SCOPED_TRACE(open ? "OpenMetrics" : "0.0.4");
        // The expected samples are rebuilt for each format; only the TYPE names and the EOF line
        // differ.
        const std::string text = formatMetrics(&summary, format);

        // The wifi and hotspot limits are zero in the summary, so only the cellular limit sample
        // is expected.
        std::map<std::string, std::string> expected = {
            {"kestrove_up", "1"},
            {R"(kestrove_monthly_limit_bytes{category="cellular"})", "2147483648"},
            {R"(kestrove_limit_alerted{category="wifi"})", "0"},
            {R"(kestrove_limit_alerted{category="cellular"})", "1"},
            {"kestrove_billing_day", "15"},
            {"kestrove_last_sample_timestamp_seconds", "1700000000"},
        };
        // TYPE lines in their expected order: kestrove_up, the six traffic families, then the four
        // gauges.
        std::vector<std::string> types = {"# TYPE kestrove_up gauge"};
        for (const Family& family : families) {
            // Counts through wifi, cellular and hotspot, received before sent: from 10 today's
            // figures run wifi 10 and 11, cellular 12 and 13, hotspot 14 and 15.
            uint64_t figure = family.firstFigure;
            for (const char* category : categories) {
                for (const char* direction : {"received", "sent"})
                    expected[std::string(family.samples) + "{category=\"" + category + "\",direction=\"" + direction +
                             "\"}"] = std::to_string(figure++);
            }
            // In OpenMetrics a counter family's TYPE line drops the _total that its sample names
            // keep.
            types.push_back(std::string("# TYPE ") + (open ? family.family : family.samples) + " " + family.type);
        }
        // Replaces all-time hotspot sent (which would be 45) with the 61-bit figure set in
        // distinctSummary.
        expected[R"(kestrove_all_time_bytes_total{category="hotspot",direction="sent"})"] = "1152921504606846977";
        for (const char* gauge : {"kestrove_monthly_limit_bytes", "kestrove_limit_alerted", "kestrove_billing_day",
                                  "kestrove_last_sample_timestamp_seconds"})
            types.push_back(std::string("# TYPE ") + gauge + " gauge");

        EXPECT_EQ(samplesOf(text), expected) << text;
        EXPECT_EQ(linesStartingWith(text, "# TYPE "), types);
        // Every family has its HELP line just above its TYPE line.
        EXPECT_EQ(linesStartingWith(text, "# HELP ").size(), types.size());
        EXPECT_EQ(text.ends_with("\n# EOF\n"), open);
        // "# EOF\n" is six characters, so a first match at size - 6 also means it appears nowhere
        // earlier.
        EXPECT_EQ(text.find("# EOF"), open ? text.size() - 6 : std::string::npos);
    }
}

// A limit of 0 and a sample time of 0 leave their whole families out, not just write zero.
TEST(MetricsFormat, LeavesOutALimitNotSetAndASampleTimeNeverTaken) {
    UsageSummary summary = distinctSummary();
    summary.gprsMonthlyLimit = 0;
    summary.sampleTime = 0;
    const std::string text = formatMetrics(&summary, MetricsFormat::prometheus);
    for (const char* family : {"kestrove_monthly_limit_bytes", "kestrove_last_sample_timestamp_seconds"})
        EXPECT_EQ(text.find(family), std::string::npos) << family << " in\n" << text;
    // Setting any one limit brings the family back with that category's sample.
    summary.wifiMonthlyLimit = 5;
    EXPECT_EQ(samplesOf(formatMetrics(&summary, MetricsFormat::prometheus))
                  .count(R"(kestrove_monthly_limit_bytes{category="wifi"})"),
              1u);
}

// The figures of summary --json as the metrics name them.
std::map<std::string, std::string> jsonAsSamples(const nlohmann::json& summary) {
    // Each key of the JSON paired with its sample name; counter families carry _total.
    const std::pair<const char*, const char*> periods[] = {
        {"today", "kestrove_today_bytes"},
        {"week", "kestrove_week_bytes"},
        {"billingPeriod", "kestrove_billing_period_bytes"},
        {"allTime", "kestrove_all_time_bytes_total"},
        {"sinceBoot", "kestrove_since_boot_bytes_total"},
        {"pending", "kestrove_pending_bytes"},
    };
    // dump() writes a JSON number as its digits, the same text the metrics line carries.
    std::map<std::string, std::string> samples = {
        {"kestrove_up", "1"},
        {"kestrove_billing_day", summary["billDay"].dump()},
        {"kestrove_last_sample_timestamp_seconds", summary["sampleTime"]["epoch"].dump()},
    };
    // Each period holds category to direction to bytes, giving one sample per pair.
    for (const auto& [key, name] : periods) {
        for (const auto& [category, directions] : summary[key].items()) {
            for (const auto& [direction, bytes] : directions.items())
                samples[std::string(name) + "{category=\"" + category + "\",direction=\"" + direction + "\"}"] =
                    bytes.dump();
        }
    }
    for (const auto& [category, limit] : summary["limits"].items()) {
        // A null limit is skipped, matching the family's absence for an unset limit.
        if (!limit.is_null())
            samples["kestrove_monthly_limit_bytes{category=\"" + category + "\"}"] = limit.dump();
    }
    for (const auto& [category, alerted] : summary["alerted"].items())
        samples["kestrove_limit_alerted{category=\"" + category + "\"}"] = alerted.get<bool>() ? "1" : "0";
    return samples;
}

TEST(KestrovectlMetrics, ShowsTheFiguresOfSummaryJson) {
    DaemonUnderTest daemon;
    // Different figures for wifi and cellular, so a sample given the wrong category would not
    // match.
    daemon.setCounters(wifi, 1'572'864, 2000);
    daemon.setCounters(gprs, 1u << 30, 500);
    ASSERT_TRUE(daemon.start());

    // The JSON is asked for once and serves as the reference for both metrics formats.
    const ProgramRun json = kestrovectl(daemon.root(), {"summary", "--json"});
    ASSERT_NO_FATAL_FAILURE(expectExit(json, 0));
    for (const char* option : {"", "--openmetrics"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> arguments = {"metrics"};
        // An empty option stands for the default format, so no extra argument is passed.
        if (*option != '\0')
            arguments.emplace_back(option);
        const ProgramRun metrics = kestrovectl(daemon.root(), arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(metrics, 0));
        EXPECT_EQ(metrics.err, "");
        // No sample moved between the two asks: the fake counters stood still.
        EXPECT_EQ(samplesOf(metrics.out), jsonAsSamples(nlohmann::json::parse(json.out))) << metrics.out;
    }
    // No client socket may be left in the root after the runs.
    EXPECT_EQ(clientSocketsLeft(daemon.root()), std::vector<std::string>{});
}

TEST(KestrovectlMetrics, WithoutADaemonSaysUpZeroAndWhyAndSucceeds) {
    testing_support::TestRoot root;
    // Without a daemon the command still exits 0, printing up 0 on stdout and the reason on
    // stderr.
    const ProgramRun run = kestrovectl(root, {"--timeout", "1", "metrics"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.out, formatMetrics(nullptr, MetricsFormat::prometheus));
    EXPECT_EQ(run.err, "kestrovectl: kestroved is not running: there is no control socket at " +
                           root.host(SERVER_SOCKET_PATH) + "\n");
}

// As the timer's service runs it: a user of its own in the daemon's group,
// writing into a folder of its own. A user outside the group gets up 0 and
// learns why.
TEST(KestrovectlMetrics, AMemberOfTheGroupWritesTheFiguresAndAnyoneElseUpZeroWithTheReason) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kestrovectl as another user";
    constexpr uid_t USER = 65534;
    constexpr gid_t GROUP = 4242;  // the daemon's group here
    DaemonUnderTest daemon;
    daemon.setCounters(wifi, 3000, 40);
    ASSERT_TRUE(daemon.start());
    const testing_support::TestRoot& root = daemon.root();
    // The root and its Applications folder must be traversable by the other user; "" names the
    // root itself.
    for (const std::string folder : {"", "/Applications"})
        ASSERT_EQ(chmod(root.host(folder).c_str(), 0755), 0) << folder;
    const std::string bundle = root.host("/Applications/Kestrove.app");
    // Owned by root and the daemon's group with mode 0750, so only the group can pass through it;
    // the outside case expects EACCES on the control socket.
    ASSERT_EQ(chown(bundle.c_str(), 0, GROUP), 0);
    ASSERT_EQ(chmod(bundle.c_str(), 0750), 0);
    // A world-writable sticky /tmp, as the other user needs a writable temporary folder.
    ASSERT_EQ(chmod(root.host("/tmp").c_str(), 01777), 0);
    const std::string folder = root.host("/metrics");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The folder belongs to USER, so both cases can write kestrove.prom there.
    ASSERT_EQ(chown(folder.c_str(), USER, GROUP), 0);

    struct Case {
        const char* what;
        std::string groups;  // setpriv's
        const char* up;
        std::string err;
    };
    const Case cases[] = {
        {"in the group", "--groups=" + std::to_string(GROUP), "1", ""},
        {"outside the group", "--clear-groups", "0",
         "kestrovectl: cannot reach the control socket " + root.host(SERVER_SOCKET_PATH) + ": " +
             std::strerror(EACCES) +
             "; the package lets the members of the group kestrove reach it (sudo adduser $USER kestrove, then log "
             "in again)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs as USER with the case's group set; the figures go to the file, not to stdout.
        const ProgramRun run =
            runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(USER), "--regid=" + std::to_string(USER),
                        c.groups, "--", KESTROVECTL_PATH, "--root", root.path(), "metrics", "--textfile", folder},
                       {"TZ=UTC"}, RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_EQ(run.err, c.err);
        std::ifstream written(folder + "/kestrove.prom");
        const std::map<std::string, std::string> samples =
            samplesOf(std::string(std::istreambuf_iterator<char>(written), {}));
        EXPECT_EQ(samples.at("kestrove_up"), c.up);
        // The traffic sample appears only when the daemon answered.
        EXPECT_EQ(samples.count(R"(kestrove_all_time_bytes_total{category="wifi",direction="received"})"),
                  std::string(c.up) == "1" ? 1u : 0u);
    }
}

TEST(KestrovectlMetrics, TextfileReplacesTheFileWholeInTheFolderGiven) {
    testing_support::TestRoot root;
    const std::string folder = root.host("/textfiles");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/kestrove.prom";
    {
        // An earlier text longer than the new one: a partial overwrite would leave its tail
        // behind.
        std::ofstream old(file);
        old << "an earlier text, longer than the one that replaces it, which must be gone whole\n";
    }
    // The umask a service would run with; mkstemp alone would make the file private.
    const mode_t mask = umask(0022);
    // The child inherits the 0022 umask set just above.
    const ProgramRun run = kestrovectl(root, {"--timeout", "1", "metrics", "--textfile", folder});
    umask(mask);
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    // With --textfile the figures go only to the file.
    EXPECT_EQ(run.out, "");
    std::ifstream written(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              formatMetrics(nullptr, MetricsFormat::prometheus));
    // Readable by the collector's own user; no temporary file left beside it.
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // 0644 is what the 0022 umask allows.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"kestrove.prom"});

    // A folder that does not exist fails with status 1, and the error names the file that could
    // not be written.
    const ProgramRun missing = kestrovectl(root, {"--timeout", "1", "metrics", "--textfile", folder + "/none"});
    ASSERT_NO_FATAL_FAILURE(expectExit(missing, 1));
    EXPECT_NE(missing.err.find(folder + "/none/kestrove.prom"), std::string::npos) << missing.err;
}

}  // namespace
