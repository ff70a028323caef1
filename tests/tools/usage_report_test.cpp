// The report page's figures, its escaping, the atomic write of the files
// kestrovectl makes, and the report command's failures.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_folder.h"
#include "output_format.h"
#include "support/test_root.h"
#include "support/usage_log_builder.h"
#include "tools/tool_run.h"
#include "usage_report.h"
#include "written_file.h"

namespace {

using testing_support::ScopedTimeZone;
using testing_support::utc;

constexpr uint64_t MIB = 1024 * 1024;

// A table of the page as "start: six figures" lines, then "sum: six".
std::string tableText(const std::string& html, const std::string& part) {
    // Finds where the table opens; a missing table gives a readable string, so the comparison
    // prints which part is absent instead of cutting out of the page at npos.
    const size_t from = html.find("<table data-part=\"" + part + "\">");
    if (from == std::string::npos)
        return "no table " + part;
    // Keeps the table up to its first closing tag; if that tag is missing, the length is huge and
    // substr keeps the rest of the page.
    const std::string table = html.substr(from, html.find("</table>", from) - from);
    // Group 1 is the row's optional start time, which may be negative, and group 2 is its cells.
    // Because the match is lazy, it stops at the row's own closing tag, and since . matches no
    // newline, each row's markup must sit on one line.
    const std::regex row(R"re(<tr(?: data-start="(-?\d+)")?>(.*?)</tr>)re");
    // Reads the exact byte count of each cell and not its shown text, so the expected strings hold
    // whatever units the page prints.
    const std::regex cell(R"re(data-bytes="(\d+)")re");
    std::string text;
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        const std::string cells = (*r)[2];
        // A row without a data-bytes cell holds only headings and gives no line.
        if (cells.find("data-bytes") == std::string::npos)
            continue;  // the headings
        // Only the sum row lacks a start time, so it is labelled "sum".
        text += (*r)[1].matched ? std::string((*r)[1]) : std::string("sum");
        text += ":";
        // The figures follow in the page's column order: received, sent, total, wifi, cellular,
        // hotspot.
        for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell); c != std::sregex_iterator(); ++c)
            text += " " + std::string((*c)[1]);
        text += "\n";
    }
    return text;
}

// The wide charts of a section, one string each.
std::vector<std::string> wideCharts(const std::string& html, const std::string& section) {
    // Cuts the section out of the page, from its opening tag to its first closing tag, so charts
    // of other sections are not counted.
    const size_t from = html.find("<section id=\"" + section + "\">");
    const std::string text = html.substr(from, html.find("</section>", from) - from);
    std::vector<std::string> charts;
    // Each wide figure becomes one string, from its opening tag to just before its closing tag;
    // the search restarts one past the last match.
    for (size_t at = text.find("<figure class=\"wide\">"); at != std::string::npos;
         at = text.find("<figure class=\"wide\">", at + 1))
        charts.push_back(text.substr(at, text.find("</figure>", at) - at));
    return charts;
}

// The bar titles ("label: size") of the first chart of a section.
std::vector<std::string> barTitles(const std::string& html, const std::string& section) {
    const size_t from = html.find("<section id=\"" + section + "\">");
    // The first closing figure tag after the section's start ends the first chart, so bars of any
    // later chart are left out.
    const size_t end = html.find("</figure>", from);
    const std::string chart = html.substr(from, end - from);
    // A title counts only when it sits on the line right after a bar group's opening tag.
    const std::regex title(R"re(<g class="bar"[^>]*>\n<title>([^<]*)</title>)re");
    std::vector<std::string> titles;
    for (auto t = std::sregex_iterator(chart.begin(), chart.end(), title); t != std::sregex_iterator(); ++t)
        titles.push_back((*t)[1]);
    return titles;
}

// The first field is 0 and the last is false, which the decode tests give a one-slot record.
LogRecord record(int32_t time, uint32_t category, uint64_t in, uint64_t out) {
    return LogRecord{0, time, category, in, out, false};
}

// Half of March 2026 has passed at noon on the 16th (billing day 1): the
// estimate doubles what the period has used.
TEST(ReportPage, EachPartCountsItsRowsAndThePeriodRunsUpToItsEstimate) {
    // Under UTC the times that utc() builds are the local midnights the report counts from.
    const ScopedTimeZone zone("UTC");
    HistoryView settings;
    settings.billDay = 1;
    // The page names this source in its billing-day note, checked at the end of the test.
    settings.billDaySource = BillDaySource::cache;
    // 10 MiB is 10485760 bytes, the limit figure the wifi chart carries.
    settings.wifiLimit = 10 * MIB;
    // Now is noon on 16 March; the days, weeks, hours and periods all end at this moment's row.
    ReportView view = emptyReport(utc(2026, 3, 16, 12), settings);
    ReportCounter counter(view);
    for (const LogRecord& r :
         {record(utc(2026, 2, 20, 10), wifi, 1 * MIB, 0), record(utc(2026, 3, 2, 8), gprs, 2 * MIB, 1 * MIB),
          record(utc(2026, 3, 16, 11, 30), hotspot, 4 * MIB, 0),
          // Later than now but today (a clock set back): counted
          // as the history counts it, in its day, week and period.
          record(utc(2026, 3, 16, 13), hotspot, 64 * MIB, 0),
          // Before every row: nowhere.
          record(utc(2024, 1, 1), wifi, 64 * MIB, 0)})
        counter.add(r);
    // Default options print binary units, as the MiB figures below show.
    const std::string html = reportHtml(view, ToolOptions{});

    // received, sent, total, wifi, cellular, hotspot
    std::string days;
    // Day 2 holds the gprs record (2 MiB in, 1 MiB out, so 3 MiB of cellular). Day 16 holds 4 + 64
    // = 68 MiB of hotspot, which is 71303168 bytes. The February wifi record falls before the
    // first row.
    for (int day = 1; day <= 16; ++day) {
        days += std::to_string(utc(2026, 3, day)) + (day == 2    ? ": 2097152 1048576 3145728 0 3145728 0\n"
                                                     : day == 16 ? ": 71303168 0 71303168 0 0 71303168\n"
                                                                 : ": 0 0 0 0 0 0\n");
    }
    // Received is 2 + 68 = 70 MiB, 73400320 bytes; the total is 71 MiB, 74448896.
    EXPECT_EQ(tableText(html, "days"), days + "sum: 73400320 1048576 74448896 0 3145728 71303168\n");

    const std::string periods = tableText(html, "periods");
    // Twelve periods and the sum line.
    EXPECT_EQ(std::count(periods.begin(), periods.end(), '\n'), 13) << periods;
    // The February period holds only the 1 MiB wifi record of 20 February.
    EXPECT_NE(periods.find(std::to_string(utc(2026, 2, 1)) + ": 1048576 0 1048576 1048576 0 0\n"), std::string::npos)
        << periods;
    // Adding February's 1 MiB makes 71 MiB received and 72 MiB, 75497472 bytes, in total.
    EXPECT_NE(periods.find("sum: 74448896 1048576 75497472 1048576 3145728 71303168\n"), std::string::npos) << periods;

    // Mondays: 16 March is one; eight weeks reach back to 26 January.
    const std::string weeks = tableText(html, "weeks");
    // Seven weeks before Monday 16 March is Monday 26 January, so eight week rows start there.
    EXPECT_EQ(weeks.substr(0, weeks.find(':')), std::to_string(utc(2026, 1, 26)));
    // The week beginning 16 February holds the wifi record of the 20th.
    EXPECT_NE(weeks.find(std::to_string(utc(2026, 2, 16)) + ": 1048576 0 1048576"), std::string::npos) << weeks;
    EXPECT_NE(weeks.find(std::to_string(utc(2026, 3, 16)) + ": 71303168 0 71303168"), std::string::npos) << weeks;

    const std::string hours = tableText(html, "hours");
    // Forty-eight hour rows, from 13:00 on the 14th to the noon row that holds now.
    EXPECT_EQ(hours.substr(0, hours.find(':')), std::to_string(utc(2026, 3, 14, 13)));
    // The hours end at the 12:00 row, so the 13:00 record is in no hour, and the hours sum is the
    // 4 MiB of 11:30 alone.
    EXPECT_NE(hours.find(std::to_string(utc(2026, 3, 16, 11)) + ": 4194304 0 4194304 0 0 4194304\n" +
                         std::to_string(utc(2026, 3, 16, 12)) + ": 0 0 0 0 0 0\nsum: 4194304 0 4194304 0 0 4194304\n"),
              std::string::npos)
        << hours;

    // The period's chart: every day of it, a running total up to today and
    // nothing for the days to come; the wifi limit and twice the use so far.
    const std::vector<std::string> titles = barTitles(html, "period");
    // March has 31 days, one bar each.
    ASSERT_EQ(titles.size(), 31u);
    EXPECT_EQ(titles[0].substr(titles[0].find(": ")), ": 0 B");
    // Index 1 is 2 March, where the running total first takes the 3 MiB gprs record.
    EXPECT_EQ(titles[1].substr(titles[1].find(": ")), ": 3.0 MiB");
    EXPECT_EQ(titles[14].substr(titles[14].find(": ")), ": 3.0 MiB");
    // Index 15 is today, where 3 + 68 = 71 MiB.
    EXPECT_EQ(titles[15].substr(titles[15].find(": ")), ": 71.0 MiB");
    // Tomorrow and every later day show 0 B, with no running total carried forward.
    EXPECT_EQ(titles[16].substr(titles[16].find(": ")), ": 0 B");
    EXPECT_EQ(titles[30], "Tue 2026-03-31: 0 B");
    // All categories stand against the estimate of their sum and no limit;
    // wifi, the one category with a limit, alone against its limit and its
    // own estimate: it used nothing, so it is nowhere near the limit.
    const std::vector<std::string> charts = wideCharts(html, "period");
    // One chart for all categories together, then one for wifi, the only category given a limit
    // here.
    ASSERT_EQ(charts.size(), 2u);
    // At noon on the 16th, 15.5 of 31 days have passed, so the estimate is 71 MiB × 2 = 142 MiB,
    // 148897792 bytes.
    EXPECT_NE(charts[0].find("<g class=\"estimate\" data-bytes=\"148897792\">"), std::string::npos);
    EXPECT_EQ(charts[0].find("class=\"limit\""), std::string::npos);
    EXPECT_NE(charts[1].find("<g class=\"limit\" data-bytes=\"10485760\">"), std::string::npos);
    EXPECT_NE(charts[1].find("<g class=\"estimate\" data-bytes=\"0\">"), std::string::npos);
    // The combined estimate must not leak into the wifi chart.
    EXPECT_EQ(charts[1].find("148897792"), std::string::npos);
    EXPECT_NE(charts[1].find("Tue 2026-03-31: 0 B</title>"), std::string::npos);
    EXPECT_NE(charts[1].find("Mon 2026-03-16: 0 B</title>"), std::string::npos);
    // Today and the 15 days after it make 16 of 31.
    EXPECT_NE(html.find("2026-03-01 to 2026-03-31, 16 of 31 days left (today included)"), std::string::npos);
    // No line breaks inside a figure: a no-break space between number and unit.
    EXPECT_NE(html.find("<b>wifi</b><span>0\u00a0B of 10.0\u00a0MiB used (0.0\u00a0%); 640.0\u00a0KiB a day left to "
                        "stay under it; estimate 0\u00a0B by the period&#39;s end</span>"),
              std::string::npos);
    EXPECT_NE(html.find("<b>cellular</b><span>3.0\u00a0MiB used, no limit</span>"), std::string::npos);
    EXPECT_NE(html.find("billing day 1 (from the summary cache; the daemon did not answer)"), std::string::npos);
}

TEST(ReportPage, FetchesNothingAndRunsNoScript) {
    const ScopedTimeZone zone("UTC");
    const std::string html = reportHtml(emptyReport(utc(2026, 3, 16, 12), HistoryView{}), ToolOptions{});
    // An rfind at position 0 succeeds only when the page starts with the doctype.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
    // The policy forbids every fetch except inline style and data images.
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "style-src 'unsafe-inline'; img-src data:\">"),
              std::string::npos);
    // Each of these would make a browser load or run something.
    for (const char* fetching : {"<script", "<link", "<img", "@import", "url(", "src=", "href="})
        EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
    // Before the first whole day of the period no estimate is drawn.
    const std::string early = reportHtml(emptyReport(utc(2026, 3, 1, 12), HistoryView{}), ToolOptions{});
    EXPECT_EQ(early.find("class=\"estimate\""), std::string::npos);
    EXPECT_NE(early.find("estimates from 2026-03-02\u00a000:00, after a whole day of the period"), std::string::npos);
}

// On a new install the rows before the log's first record hold no data:
// the tables leave them out and say so, rather than show "0 B".
TEST(ReportPage, RowsBeforeTheLogBeganAreLeftOut) {
    const ScopedTimeZone zone("UTC");
    // No billing settings are given, yet the periods table below still starts its current period
    // on 1 March.
    ReportView view = emptyReport(utc(2026, 3, 16, 12), HistoryView{});
    ReportCounter counter(view);
    counter.add(record(utc(2026, 3, 16, 10, 30), wifi, 1 * MIB, 0));
    counter.add(record(utc(2026, 3, 16, 11, 15), gprs, 2 * MIB, 0));
    const std::string html = reportHtml(view, ToolOptions{});
    // 1 MiB of wifi and 2 MiB of gprs make 3 MiB, and both fall on the 16th, the only day row
    // left.
    EXPECT_EQ(tableText(html, "days"), std::to_string(utc(2026, 3, 16)) + ": 3145728 0 3145728 1048576 2097152 0\n" +
                                           "sum: 3145728 0 3145728 1048576 2097152 0\n");
    EXPECT_EQ(tableText(html, "periods"), std::to_string(utc(2026, 3, 1)) +
                                              ": 3145728 0 3145728 1048576 2097152 0\nsum: 3145728 0 3145728 1048576 "
                                              "2097152 0\n");
    EXPECT_EQ(tableText(html, "hours"), std::to_string(utc(2026, 3, 16, 10)) + ": 1048576 0 1048576 1048576 0 0\n" +
                                            std::to_string(utc(2026, 3, 16, 11)) + ": 2097152 0 2097152 0 2097152 0\n" +
                                            std::to_string(utc(2026, 3, 16, 12)) +
                                            ": 0 0 0 0 0 0\nsum: 3145728 0 3145728 1048576 2097152 0\n");
    // The counts are what each table leaves out of its rows: 16 days less one, 12 periods less
    // one, 8 weeks less one, and 48 hours less the three from 10:00.
    for (const char* note : {"15 earlier days left out: the usage log begins 2026-03-16 10:30",
                             "11 earlier billing periods left out: the usage log begins 2026-03-16 10:30",
                             "7 earlier weeks left out: the usage log begins 2026-03-16 10:30",
                             "45 earlier hours left out: the usage log begins 2026-03-16 10:30"})
        EXPECT_NE(html.find(note), std::string::npos) << note;

    // A log without a record yet has no row of data at all.
    const std::string empty = reportHtml(emptyReport(utc(2026, 3, 16, 12), HistoryView{}), ToolOptions{});
    // With no record, every row is left out and only the sum remains.
    EXPECT_EQ(tableText(empty, "hours"), "sum: 0 0 0 0 0 0\n");
    EXPECT_NE(empty.find("48 earlier hours left out: the usage log holds no record yet"), std::string::npos);
}

// --si: the page's figures in decimal units, as a bill has them, and its
// footer says which units each part uses.
TEST(ReportPage, DecimalUnitsWithSi) {
    const ScopedTimeZone zone("UTC");
    HistoryView settings;
    settings.billDay = 1;
    // Five decimal gigabytes, so the two unit systems print different limits.
    settings.cellularLimit = 5'000'000'000;
    ReportView view = emptyReport(utc(2026, 3, 16, 12), settings);
    ReportCounter counter(view);
    counter.add(record(utc(2026, 3, 2, 8), gprs, 3 * MIB, 0));
    ToolOptions si;
    si.si = true;
    const std::string html = reportHtml(view, si);
    // 3145728 bytes is 3.1 MB, and the share 3145728 / 5e9 ≈ 0.063 % rounds to 0.1 %.
    EXPECT_NE(html.find("<b>cellular</b><span>3.1\u00a0MB of 5.0\u00a0GB used (0.1\u00a0%)"), std::string::npos)
        << html;
    // With --si only the tables change units; the footer says the charts stay binary.
    EXPECT_NE(html.find("tables in decimal units: 1 kB = 1000 bytes; charts in binary units"), std::string::npos);
    const std::string binary = reportHtml(view, ToolOptions{});
    // 5e9 bytes is about 4.66 GiB, printed as 4.7.
    EXPECT_NE(binary.find("<b>cellular</b><span>3.0\u00a0MiB of 4.7\u00a0GiB used (0.1\u00a0%)"), std::string::npos)
        << binary;
    EXPECT_NE(binary.find("sizes in binary units: 1 KiB = 1024 bytes"), std::string::npos);
}

// Each case pairs an input with its exact escaped form. An en dash passes through, and an already
// escaped entity is escaped again.
TEST(MarkupEscaped, ReplacesEveryCharacterThatMarkupReads) {
    const struct {
        const char* text;
        const char* markup;
    } cases[] = {
        {"", ""},
        {"plain 2026-03-01 \u2013 07", "plain 2026-03-01 \u2013 07"},
        {"<script>", "&lt;script&gt;"},
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" and 'single'", "&quot;quoted&quot; and &#39;single&#39;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(markupEscaped(c.text), c.markup) << c.text;
}

class WrittenFile : public testing::Test {
protected:
    std::string read(const std::string& path) {
        std::ifstream in(path);
        // Reads the whole file as bytes; an unreadable path gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testing_support::TestRoot root;
};

TEST_F(WrittenFile, ReplacesTheFileWholeWithTheModeOfANewFile) {
    const std::string path = root.path() + "/page.html";
    root.writeFile(path, {'o', 'l', 'd'});
    // The old file's mode differs from what the umask gives a new one, so the check below shows
    // the file was replaced and not rewritten in place.
    chmod(path.c_str(), 0600);
    // 0666 masked by 027 gives 0640; the old umask is put back right after the call, before any
    // assertion can end the test.
    const mode_t mask = umask(027);
    std::string error;
    const bool written = writeFileAtomically(path, "new text", error);
    umask(mask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(read(path), "new text");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The root holds only what it held before plus the page, so no temporary file was left beside
    // it.
    EXPECT_EQ(tool_testing::folderEntries(root.path()),
              (std::vector<std::string>{"Applications", "page.html", "private", "tmp"}));
}

// Each failure leaves what was there and nothing beside it.
TEST_F(WrittenFile, AFailureLeavesTheOldFileAndNoTemporary) {
    const struct {
        const char* name;
        const char* path;  // below the root
        const char* error;
    } cases[] = {
        {"FolderMissing", "/nowhere/page.html", "cannot write beside "},
        {"PathIsAFolder", "/tmp", "cannot write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = tool_testing::folderEntries(root.path());
        std::string error;
        EXPECT_FALSE(writeFileAtomically(root.path() + c.path, "text", error));
        // The error must start with the case's prefix followed by the full path.
        EXPECT_EQ(error.rfind(c.error + root.path() + c.path, 0), 0u) << error;
        // A failure may not add, remove or rename anything in the root.
        EXPECT_EQ(tool_testing::folderEntries(root.path()), before);
    }
}

TEST_F(WrittenFile, AShortWriteKeepsTheOldFile) {
    // A file size limit cuts the write short, as a full disk would.
    const std::string path = root.path() + "/page.html";
    root.writeFile(path, {'o', 'l', 'd'});
    // The size limit is set in a child process, so this test's own process and later tests keep
    // writing freely.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{100, 100};
        // Ignoring SIGXFSZ turns a write past the limit into a failing write instead of a killed
        // process; exit code 2 marks a setup that failed.
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        std::string error;
        // 1000 bytes against a 100-byte limit; _exit leaves the child without running the test
        // framework's exit handlers.
        const bool written = writeFileAtomically(path, std::string(1000, 'x'), error);
        // Exit 0 only when the write fails with the too-large error, which is EFBIG's text; any
        // other outcome exits 1.
        _exit(!written && error.rfind("cannot write " + path + ": File too large", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The old three bytes survive the failed write.
    EXPECT_EQ(read(path), "old");
    EXPECT_EQ(tool_testing::folderEntries(root.path()),
              (std::vector<std::string>{"Applications", "page.html", "private", "tmp"}));
}

TEST(ReportCommand, WritesThePageOrSaysWhyNot) {
    testing_support::TestRoot root;
    root.writeFile(
        root.dataFile(USAGE_LOG_NAME),
        testing_support::UsageLogBuilder().epoch(utc(2026, 1, 1)).compact(utc(2026, 1, 2), wifi, 1000, 10).bytes());
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        // Status 2 marks a missing or empty page name; status 1 marks a write or log failure.
        const char* said;  // the start of stdout, else of stderr
    } cases[] = {
        {"NoPageNamed", {"report"}, 2, "kestrovectl: report needs --html FILE"},
        {"EmptyName", {"report", "--html", ""}, 2, "kestrovectl: --html needs a file name"},
        {"NoSuchFolder",
         {"report", "--html", root.path() + "/nowhere/page.html"},
         1,
         "kestrovectl: cannot write beside "},
        {"NoSuchLog",
         {"report", "--html", root.path() + "/page.html", "--log", root.path() + "/none.dat"},
         1,
         "kestrovectl: "},
        {"Written", {"report", "--html", root.path() + "/page.html"}, 0, "wrote the usage report to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = tool_testing::kestrovectl(root, c.arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.status) << run.status << run.err;
        const std::string& said = c.status == 0 ? run.out : run.err;
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        // Written is the last case, so every earlier one checks that a failure left no page
        // behind.
        EXPECT_EQ(access((root.path() + "/page.html").c_str(), F_OK) == 0, c.status == 0);
    }
}

}  // namespace
