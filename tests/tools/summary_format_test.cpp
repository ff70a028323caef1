// The text and JSON forms of a usage summary that kestrovectl prints.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_format.h"
#include "summary_format.h"
#include "support/test_root.h"

namespace {

// Binary units; TIB is 2^40, so 5 * TIB is 5497558138880 bytes, as the exact-bytes row shows.
constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = KIB * KIB;
constexpr uint64_t GIB = MIB * KIB;
constexpr uint64_t TIB = GIB * KIB;

// Splits on newlines; getline yields no empty last entry for a trailing newline, so the count is
// that of printed lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs of blanks made one, to compare rows without their column padding.
std::string squeezed(const std::string& line) {
    // Leading blanks are dropped too, since a blank is skipped while the output is empty, and a
    // single trailing blank would remain; the expected rows are written in this squeezed form.
    std::string out;
    for (const char c : line) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    return out;
}

TEST(SummaryFormatTest, SizesInBinaryUnitsOrExactBytes) {
    struct Case {
        uint64_t bytes;
        const char* iec;
        const char* exact;
    };
    // Sizes below 1024 stay in whole bytes; above, one decimal in the largest unit that keeps the
    // rounded figure under 1024.0. UINT64_MAX, one byte short of 2^64 or 16 EiB, rounds up to 16.0
    // EiB.
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1.0 KiB", "1024 B"},
        {1536, "1.5 KiB", "1536 B"},
        // 1023.949 KiB still rounds below 1024.0; one byte more is a MiB.
        {1'048'524, "1023.9 KiB", "1048524 B"},
        {1'048'525, "1.0 MiB", "1048525 B"},
        {UINT64_MAX, "16.0 EiB", "18446744073709551615 B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatSize(c.bytes, ToolOptions{}), c.iec) << c.bytes;
        // With bytes set every size is the exact decimal count, whatever its length.
        EXPECT_EQ(formatSize(c.bytes, ToolOptions{.bytes = true}), c.exact) << c.bytes;
    }
}

// Each period holds figures in one category only, so a figure landing in the wrong column or row
// shows at once.
UsageSummary tableFixture() {
    UsageSummary summary{};
    summary.recordSize = SUMMARY_RECORD_SIZE;
    summary.version = SUMMARY_VERSION;
    // Printed in UTC as 2023-11-14 22:13:20 in the compact view.
    summary.sampleTime = 1'700'000'000;
    summary.today.wifiIn = 1536;
    summary.today.wifiOut = 512;
    summary.thisWeek.gprsIn = 3 * MIB;
    summary.thisWeek.gprsOut = MIB;
    // 1.5 GiB received plus 0.5 GiB sent make 2 GiB of the 3 GiB limit, 66.7 %.
    summary.billingPeriod.gprsIn = GIB + GIB / 2;
    summary.billingPeriod.gprsOut = GIB / 2;
    summary.allTime.hotspotIn = 1023;
    // Together with the 1023 B received this is 5497558139903 B, still 5.0 TiB.
    summary.allTime.hotspotOut = 5 * TIB;
    // Only the cellular limit is set: 2 GiB of 3 GiB used.
    summary.gprsMonthlyLimit = 3 * GIB;
    // Figures outside the table that must not leak into it.
    summary.sinceBoot.wifiIn = 77;
    summary.pending.gprsOut = 99;
    return summary;
}

TEST(SummaryFormatTest, TableShowsEachPeriodPerCategoryAndTheLimitsUse) {
    struct Case {
        const char* what;
        bool bytes;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"binary units",
         false,
         {
             "today this week this billing period all time",
             "received sent together received sent together received sent together received sent together",
             "wifi 1.5 KiB 512 B 2.0 KiB 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B",
             "cellular 0 B 0 B 0 B 3.0 MiB 1.0 MiB 4.0 MiB 1.5 GiB 512.0 MiB 2.0 GiB 0 B 0 B 0 B",
             "hotspot 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 1023 B 5.0 TiB 5.0 TiB",
             "",
             "wifi limit no limit",
             "cellular limit 3.0 GiB, 2.0 GiB used this billing period (66.7%)",
         }},
        {"exact bytes",
         true,
         {
             "today this week this billing period all time",
             "received sent together received sent together received sent together received sent together",
             "wifi 1536 B 512 B 2048 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B",
             "cellular 0 B 0 B 0 B 3145728 B 1048576 B 4194304 B 1610612736 B 536870912 B 2147483648 B 0 B 0 B 0 B",
             "hotspot 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 0 B 1023 B 5497558138880 B 5497558139903 B",
             "",
             "wifi limit no limit",
             "cellular limit 3221225472 B, 2147483648 B used this billing period (66.7%)",
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows are compared squeezed, so only words and figures matter here; alignment is checked
        // separately below.
        const std::vector<std::string> lines =
            linesOf(formatSummaryTable(tableFixture(), ToolOptions{.bytes = c.bytes}));
        // One line beyond the expected rows: the sample time, whose text is checked only by its
        // start.
        ASSERT_EQ(lines.size(), c.rows.size() + 1);
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(squeezed(lines[i]), c.rows[i]) << "line " << i;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(lines.back().rfind("sample time", 0), 0u) << lines.back();
        // Right-aligned columns: the headings and rows all end in one place.
        for (size_t i = 2; i <= 4; ++i)
            EXPECT_EQ(lines[i].size(), lines[1].size()) << lines[i];
    }
}

// A summary whose four periods hold the same figures, as on the first day
// of counting.
UsageSummary equalPeriods(uint64_t wifiIn, uint64_t wifiOut, uint64_t gprsIn) {
    // Only wifi received and sent and cellular received are set; the other counters and the
    // sinceBoot, pending and lastCounters blocks stay zero.
    UsageSummary summary{};
    summary.sampleTime = 1'700'000'000;
    // Member pointers let one loop write the same figures into each of the four shown periods.
    for (TrafficTotals UsageSummary::*block :
         {&UsageSummary::today, &UsageSummary::thisWeek, &UsageSummary::billingPeriod, &UsageSummary::allTime}) {
        (summary.*block).wifiIn = wifiIn;
        (summary.*block).wifiOut = wifiOut;
        (summary.*block).gprsIn = gprsIn;
    }
    return summary;
}

TEST(SummaryFormatTest, CompactViewFitsEightyColumnsAndShowsAFigureOnce) {
    testing_support::ScopedTimeZone zone("UTC");
    UsageSummary huge{};
    huge.sampleTime = 1'700'000'000;
    // Every period different and every figure as wide as a size gets.
    uint64_t figure = 1'048'524;  // "1023.9 KiB"
    // Every counter of a period gets the same figure and each period is 1024 times the one before,
    // so the columns read 1023.9 KiB, MiB, GiB and TiB, each ten characters wide.
    for (TrafficTotals UsageSummary::*block :
         {&UsageSummary::today, &UsageSummary::thisWeek, &UsageSummary::billingPeriod, &UsageSummary::allTime}) {
        for (uint64_t TrafficTotals::*counter : COUNTERS)
            huge.*block.*counter = figure;
        figure *= 1024;
    }
    // Each category's billing-period use is received plus sent, shown as 2.0 TiB: 0.2 % of this
    // wifi limit, and 200.2 % of the cellular one with 1.0 TiB over.
    huge.wifiMonthlyLimit = 1000 * TIB;
    huge.gprsMonthlyLimit = 1023 * GIB;

    // All four periods are equal, so the heading joins them with = and a single column holds the
    // figures.
    UsageSummary overLimits = equalPeriods(3 * GIB, GIB, 6 * GIB);
    overLimits.wifiMonthlyLimit = 2 * GIB;  // 4 GiB used: 200 %
    overLimits.gprsMonthlyLimit = 6 * GIB;  // exactly at it
    // A sample time of 0 prints as never.
    overLimits.sampleTime = 0;

    // Cellular received is 5000000000000 B in three periods and 6000000000000 B for all time, so
    // today, week and period share one block and all time gets its own.
    UsageSummary exact = equalPeriods(1, 2, 5'000'000'000'000);
    exact.allTime.gprsIn = 6'000'000'000'000;

    struct Case {
        const char* name;
        UsageSummary summary;
        bool bytes;
        // The line width the compact view must fit; 56 is too narrow for four columns of exact
        // byte counts, so the periods are stacked.
        size_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"small, periods apart",
         tableFixture(),
         false,
         80,
         {
             "                      today     week     period  all time",
             "wifi      received  1.5 KiB      0 B        0 B       0 B",
             "          sent        512 B      0 B        0 B       0 B",
             "cellular  received      0 B  3.0 MiB    1.5 GiB       0 B",
             "          sent          0 B  1.0 MiB  512.0 MiB       0 B",
             "hotspot   received      0 B      0 B        0 B    1023 B",
             "          sent          0 B      0 B        0 B   5.0 TiB",
             "",
             "wifi limit       no limit",
             "cellular limit   2.0 GiB of 3.0 GiB used (66.7 %)",
             "sample time      2023-11-14 22:13:20 UTC (1700000000)",
         }},
        {"equal periods in one column, limits reached and passed",
         overLimits,
         false,
         80,
         {
             "                    today = week = period = all time",
             "wifi      received                           3.0 GiB",
             "          sent                               1.0 GiB",
             "cellular  received                           6.0 GiB",
             "          sent                                   0 B",
             "hotspot   received                               0 B",
             "          sent                                   0 B",
             "",
             "wifi limit       4.0 GiB of 2.0 GiB used (200.0 %), 2.0 GiB over",
             "cellular limit   6.0 GiB of 6.0 GiB used (100.0 %)",
             "sample time      never",
         }},
        {"huge",
         huge,
         false,
         80,
         {
             "                         today        week      period    all time",
             "wifi      received  1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "          sent      1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "cellular  received  1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "          sent      1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "hotspot   received  1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "          sent      1023.9 KiB  1023.9 MiB  1023.9 GiB  1023.9 TiB",
             "",
             // Received and sent together: 2047.9 GiB.
             "wifi limit       2.0 TiB of 1000.0 TiB used (0.2 %)",
             "cellular limit   2.0 TiB of 1023.0 GiB used (200.2 %), 1.0 TiB over",
             "sample time      2023-11-14 22:13:20 UTC (1700000000)",
         }},
        {"exact bytes too wide for the columns: the periods one below the other",
         exact,
         true,
         56,
         {
             "today = week = period",
             "  wifi      received              1 B  sent  2 B",
             "  cellular  received  5000000000000 B  sent  0 B",
             "  hotspot   received              0 B  sent  0 B",
             "all time",
             "  wifi      received              1 B  sent  2 B",
             "  cellular  received  6000000000000 B  sent  0 B",
             "  hotspot   received              0 B  sent  0 B",
             "",
             "wifi limit       no limit",
             "cellular limit   no limit",
             "sample time      2023-11-14 22:13:20 UTC (1700000000)",
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = formatSummaryCompact(c.summary, ToolOptions{.bytes = c.bytes}, c.width);
        EXPECT_EQ(linesOf(text), c.lines) << text;
        // Every line also stays within the width given.
        for (const std::string& line : linesOf(text))
            EXPECT_LE(line.size(), c.width) << line;
    }
}

TEST(SummaryFormatTest, ViewJsonSpeaksTheWordsOfTheOutput) {
    testing_support::ScopedTimeZone zone("UTC");
    UsageSummary summary = tableFixture();
    // gprs is the index the record uses for the category that the view reports as cellular.
    summary.lastLogTime[gprs] = 1'699'999'970;
    // Comes out as alerted.cellular true; wifiAlerted stays 0, so wifi is false.
    summary.gprsAlerted = 1;
    const nlohmann::json json = summaryViewJson(summary);
    // Billing-period figures sit under billingPeriod and the week's under week, with the record's
    // gprs named cellular and In and Out named received and sent.
    EXPECT_EQ(json["billingPeriod"]["cellular"]["received"], GIB + GIB / 2);
    EXPECT_EQ(json["billingPeriod"]["cellular"]["sent"], GIB / 2);
    EXPECT_EQ(json["week"]["cellular"]["received"], 3 * MIB);
    EXPECT_EQ(json["today"]["wifi"]["sent"], 512u);
    EXPECT_EQ(json["allTime"]["hotspot"]["sent"], 5 * TIB);
    EXPECT_EQ(json["sinceBoot"]["wifi"]["received"], 77u);
    EXPECT_EQ(json["pending"]["cellular"]["sent"], 99u);
    EXPECT_EQ(json["limits"]["cellular"], 3 * GIB);
    // A limit of 0 comes out as null rather than as a number.
    EXPECT_TRUE(json["limits"]["wifi"].is_null());
    EXPECT_EQ(json["alerted"], (nlohmann::json{{"wifi", false}, {"cellular", true}}));
    EXPECT_EQ(json["sampleTime"]["epoch"], 1'700'000'000);
    EXPECT_EQ(json["lastLogTime"]["cellular"]["epoch"], 1'699'999'970);
    // A time of 0 is one that never was.
    EXPECT_TRUE(json["lastLogTime"]["wifi"].is_null());
    EXPECT_TRUE(summaryViewJson(UsageSummary{})["sampleTime"].is_null());
    // None of the record's own words.
    const std::string text = json.dump();
    // The view uses the output's words, so none of the record's field spellings may appear; a
    // quote after In or Out would mark a key such as wifiIn.
    for (const char* word : {"gprs", "In\"", "Out\"", "thisWeek", "Monthly"})
        EXPECT_EQ(text.find(word), std::string::npos) << word;
}

TEST(SummaryFormatTest, JsonCarriesEveryFieldExactly) {
    // A zone with a half-hour offset checks that the local form carries minutes in its offset.
    testing_support::ScopedTimeZone zone("Asia/Kolkata");
    UsageSummary original{};
    original.recordSize = SUMMARY_RECORD_SIZE;
    original.version = SUMMARY_VERSION;
    original.sampleTime = 1'700'000'000;
    original.sampleDay = 15;
    original.weekStartDay = 1;
    original.billDay = 28;
    original.lastLogTime[wifi] = 1'699'999'970;
    // A time before 1970 must still be written and read back exactly.
    original.lastLogTime[gprs] = -5;
    original.lastLogTime[hotspot] = INT32_MAX;
    original.logEpoch = 1'699'990'000;
    original.wifiAlerted = 1;
    // A value other than 0 and 1, which the round trip must restore as 7.
    original.gprsAlerted = 7;
    original.wifiMonthlyLimit = (uint64_t{1} << 53) + 1;  // beyond what a double holds exactly
    // The largest value: the JSON must hold it as an unsigned integer, not as a double.
    original.gprsMonthlyLimit = UINT64_MAX;
    // Every counter of every block distinct, most of them above 2^53.
    uint64_t next = (uint64_t{1} << 60) + 3;
    for (TrafficTotals UsageSummary::*block :
         {&UsageSummary::lastCounters, &UsageSummary::sinceBoot, &UsageSummary::pending, &UsageSummary::allTime,
          &UsageSummary::today, &UsageSummary::thisWeek, &UsageSummary::billingPeriod}) {
        for (uint64_t TrafficTotals::*counter : COUNTERS) {
            original.*block.*counter = next;
            next = next * 3 + 1;
        }
    }

    // Dumping to text and parsing again tests the written form, not only the in-memory JSON
    // object.
    const nlohmann::json json = nlohmann::json::parse(summaryJson(original).dump());

    // Filled only from the JSON, so any field the output leaves out or alters differs from the
    // original.
    UsageSummary back{};
    back.recordSize = json.at("recordSize").get<uint32_t>();
    back.version = json.at("version").get<uint32_t>();
    back.sampleTime = json.at("sampleTime").at("epoch").get<int32_t>();
    back.sampleDay = json.at("sampleDay").get<int32_t>();
    back.weekStartDay = json.at("weekStartDay").get<int32_t>();
    back.billDay = json.at("billDay").get<int32_t>();
    // Unlike the view, this form keeps the record's own names, gprs included; the order must match
    // the category indexes.
    const char* categoryKeys[] = {"wifi", "gprs", "hotspot"};
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        back.lastLogTime[category] = json.at("lastLogTime").at(categoryKeys[category]).at("epoch").get<int32_t>();
    back.logEpoch = json.at("logEpoch").at("epoch").get<int32_t>();
    back.wifiAlerted = json.at("wifiAlerted").get<uint32_t>();
    back.gprsAlerted = json.at("gprsAlerted").get<uint32_t>();
    back.wifiMonthlyLimit = json.at("wifiMonthlyLimit").get<uint64_t>();
    back.gprsMonthlyLimit = json.at("gprsMonthlyLimit").get<uint64_t>();
    const std::pair<const char*, TrafficTotals UsageSummary::*> blocks[] = {
        {"lastCounters", &UsageSummary::lastCounters},
        {"sinceBoot", &UsageSummary::sinceBoot},
        {"pending", &UsageSummary::pending},
        {"allTime", &UsageSummary::allTime},
        {"today", &UsageSummary::today},
        {"thisWeek", &UsageSummary::thisWeek},
        {"billingPeriod", &UsageSummary::billingPeriod},
    };
    // Must list the counters in the order of COUNTERS, since both are indexed by the same number.
    const char* counterKeys[] = {"wifiIn", "wifiOut", "gprsIn", "gprsOut", "hotspotIn", "hotspotOut"};
    for (const auto& [key, block] : blocks) {
        for (int counter = 0; counter < COUNTER_COUNT; ++counter)
            back.*block.*COUNTERS[counter] = json.at(key).at(counterKeys[counter]).get<uint64_t>();
    }
    // Compares every byte of both records; on failure the JSON is printed indented.
    EXPECT_EQ(std::memcmp(&back, &original, sizeof back), 0) << json.dump(2);

    // Local time in India is UTC+05:30.
    EXPECT_EQ(json["sampleTime"]["local"], "2023-11-15T03:43:20+05:30");
    // -5 s is 1969-12-31 23:59:55 UTC, which in Kolkata is 05:29:55 on 1 January 1970.
    EXPECT_EQ(json["lastLogTime"]["gprs"]["local"], "1970-01-01T05:29:55+05:30");
}

}  // namespace
