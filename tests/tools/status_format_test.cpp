// The status view for the daemon up, down with a saved cache and down
// without one, and for a category that no link feeds.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_format.h"
#include "support/test_root.h"

namespace {

using testing_support::utc;

// Kept as uint64_t so that products such as 10 * GIB are worked out in 64 bits; MIB's own 1024 *
// 1024 fits in int.
constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t GIB = 1024 * MIB;

// Columns on a terminal: the arrow is one character of three bytes.
size_t columns(const std::string& line) {
    size_t count = 0;
    for (const char c : line)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Ends every line with a newline, the last one included, so the expected text matches output whose
// final line is terminated.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Ten days into March 2026, billed from the 1st: 5 GiB of 10 GiB on wifi.
StatusFacts tenDaysIn() {
    // Gives a period of 31 days with 21 left: wifi 4 GiB in plus 1 GiB out is 5 GiB of 10 GiB, a
    // cellular limit of 0 reads as no limit, wifiAlerted 0 as no alert, and the log's 1120 KiB as
    // 1.1 MiB at about 16.2 KiB a day.
    StatusFacts facts;
    facts.now = utc(2026, 3, 11);
    facts.summary.billDay = 1;
    facts.summary.sampleTime = facts.now;
    facts.summary.logEpoch = utc(2026, 1, 1);
    facts.summary.wifiMonthlyLimit = 10 * GIB;
    facts.summary.billingPeriod.wifiIn = 4 * GIB;
    facts.summary.billingPeriod.wifiOut = GIB;
    facts.summary.billingPeriod.gprsIn = 300 * MIB;
    facts.summary.billingPeriod.hotspotOut = 20 * MIB;
    facts.summary.gprsMonthlyLimit = 0;
    facts.summary.wifiAlerted = 0;
    facts.haveSummary = true;
    // The three slots feed wifi, cellular and hotspot in that order; in the expected view a link
    // follows an arrow where its name differs from the category's own, and pdp_ip0 for cellular
    // stands alone.
    facts.links[0] = "wlp3s0";
    facts.links[1] = "pdp_ip0";
    facts.links[2] = "usb0";
    facts.logSize = 70 * 16 * 1024;  // 1120 KiB over 69 days
    return facts;
}

TEST(StatusFormat, ShowsTheDaemonTheLinksThePeriodAndTheLog) {
    // The expected dates and times are all in UTC, so the zone is set for the whole test.
    testing_support::ScopedTimeZone zone("UTC");
    StatusFacts up = tenDaysIn();
    up.daemon = StatusFacts::Daemon::running;
    up.pid = 4321;
    // 93784 s is one day (86400) plus 2 h (7200) plus 184 s, shown as "up 1 day 2 h" with the
    // remainder dropped.
    up.upSeconds = 93784;

    StatusFacts saved = tenDaysIn();
    saved.daemon = StatusFacts::Daemon::stopped;
    // Adds the "figures as saved at" line, and the day counts follow the sample time rather than
    // now: 31 of 31 days left, so 5 GiB over 31 days gives 165.2 MiB a day.
    saved.fromCache = true;
    saved.summary.sampleTime = utc(2026, 3, 1, 12);  // half a day in: no estimate yet
    // Shown as "raised for wifi this period".
    saved.summary.wifiAlerted = 1;

    // A billing day written by hand whose periods begin before 1901: none
    // has dates, and nothing is left per day.
    StatusFacts undated = tenDaysIn();
    undated.daemon = StatusFacts::Daemon::running;
    // Without dates the wifi line falls back to what is left in total, 5.0 GiB, and the estimate
    // lines are left out.
    undated.summary.billDay = -1'329'520'674;

    // The last day of the clock's range: the next period begins beyond it.
    StatusFacts lastDay = tenDaysIn();
    lastDay.daemon = StatusFacts::Daemon::running;
    // The period is this single day, so the whole 5 GiB left is the day's allowance, and the first
    // estimate time is held at the range's end, printed as 03:14.
    lastDay.now = utc(2038, 1, 19, 3);
    lastDay.summary.sampleTime = lastDay.now;
    lastDay.summary.billDay = 19;
    // A log size of -1 prints as unknown.
    lastDay.logSize = -1;

    // No summary, so no period, usage or alert lines; the empty cellular and hotspot slots each
    // get a line saying the category is not counted, followed by one hint on mapping a link.
    StatusFacts bare;
    bare.daemon = StatusFacts::Daemon::stopped;
    bare.now = utc(2026, 3, 11);
    bare.daemonProblem = "none saved: no summary cache";
    bare.links[0] = "en0";

    struct Case {
        const char* name;
        StatusFacts facts;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"daemon up",
         up,
         {
             "kestroved      running, pid 4321, up 1 day 2 h",
             "links          wifi      en0 \u2190 wlp3s0",
             "               cellular  pdp_ip0",
             "               hotspot   pdp_ip2 \u2190 usb0",
             "billing period 2026-03-01 to 2026-03-31, 21 of 31 days left (today included)",
             "wifi           5.0 GiB of 10.0 GiB used (50.0 %)",
             "               243.8 MiB a day left to stay under it",
             "               estimate 15.5 GiB by the period's end, the limit on 2026-03-21",
             "cellular       300.0 MiB used, no limit",
             "hotspot        20.0 MiB used",
             "               estimates: use so far / share of the period passed",
             "alert          none this period",
             "usage log      1.1 MiB, about 16.2 KiB a day since 2026-01-01",
             "sample time    2026-03-11 00:00",
         }},
        {"daemon down with a cache",
         saved,
         {
             "kestroved      not running; start it with: sudo systemctl start kestroved",
             "links          wifi      en0 \u2190 wlp3s0",
             "               cellular  pdp_ip0",
             "               hotspot   pdp_ip2 \u2190 usb0",
             "figures        as saved at 2026-03-01 12:00 (the summary cache)",
             "billing period 2026-03-01 to 2026-03-31, 31 of 31 days left (today included)",
             "wifi           5.0 GiB of 10.0 GiB used (50.0 %)",
             "               165.2 MiB a day left to stay under it",
             "cellular       300.0 MiB used, no limit",
             "hotspot        20.0 MiB used",
             "               estimates from 2026-03-02 00:00, after a whole day of the period",
             "alert          raised for wifi this period",
             "usage log      1.1 MiB, about 16.2 KiB a day since 2026-01-01",
         }},
        {"a billing day far out of range",
         undated,
         {
             "kestroved      running",
             "links          wifi      en0 \u2190 wlp3s0",
             "               cellular  pdp_ip0",
             "               hotspot   pdp_ip2 \u2190 usb0",
             "billing period no dates: billing day -1329520674 falls outside 1901 to 2038",
             "               kestroved begins no new one and counts all usage in this one",
             "wifi           5.0 GiB of 10.0 GiB used (50.0 %)",
             "               5.0 GiB left under it",
             "cellular       300.0 MiB used, no limit",
             "hotspot        20.0 MiB used",
             "alert          none this period",
             "usage log      1.1 MiB, about 16.2 KiB a day since 2026-01-01",
             "sample time    2026-03-11 00:00",
         }},
        {"the clock's last day",
         lastDay,
         {
             "kestroved      running",
             "links          wifi      en0 \u2190 wlp3s0",
             "               cellular  pdp_ip0",
             "               hotspot   pdp_ip2 \u2190 usb0",
             "billing period 2038-01-19 to 2038-01-19, 1 of 1 days left (today included)",
             "wifi           5.0 GiB of 10.0 GiB used (50.0 %)",
             "               5.0 GiB a day left to stay under it",
             "cellular       300.0 MiB used, no limit",
             "hotspot        20.0 MiB used",
             "               estimates from 2038-01-19 03:14, after a whole day of the period",
             "alert          none this period",
             "usage log      unknown (it cannot be read)",
             "sample time    2038-01-19 03:00",
         }},
        {"daemon down without a cache, two categories unfed",
         bare,
         {
             "kestroved      not running; start it with: sudo systemctl start kestroved",
             "links          wifi      en0",
             "               cellular  no link is pdp_ip0: cellular is not counted",
             "               hotspot   no link is pdp_ip2: hotspot is not counted",
             "               to map one: sudo ip link property add dev LINK altname pdp_ip0",
             "figures        none saved: no summary cache",
             "usage log      unknown (it cannot be read)",
         }},
    };
    // Each case checks the whole text, then that no line runs past 80 terminal columns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default options, so sizes are in binary units rather than exact bytes.
        const std::string text = formatStatus(c.facts, ToolOptions{});
        EXPECT_EQ(text, joined(c.lines));
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            EXPECT_LE(columns(line), 80u) << line;
    }
}

TEST(StatusFormat, DurationsReadAsPeopleSayThem) {
    // Below a minute seconds show, below an hour minutes, below a day hours and minutes, then days
    // and hours, with "days" plural past one; smaller parts are dropped, not rounded: 86399 s is
    // 23 h 59 min.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 s"},          {59, "59 s"},           {60, "1 min"},        {3599, "59 min"},
        {3600, "1 h 0 min"}, {86399, "23 h 59 min"}, {86400, "1 day 0 h"}, {2 * 86400 + 7200, "2 days 2 h"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(durationText(seconds), text) << seconds;
}

}  // namespace
