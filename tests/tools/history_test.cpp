// kestrovectl history: the rows cut from the calendar, the records summed
// into them, and the JSON and SVG made of them.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/history.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "output_format.h"
#include "support/daemon_harness.h"
#include "support/test_root.h"
#include "support/usage_log_builder.h"

namespace {

using Unit = HistoryRequest::Unit;
using testing_support::ScopedTimeZone;
using testing_support::UsageLogBuilder;
using testing_support::utc;

// The week start day of every record the daemon makes.
constexpr int32_t MONDAY = 1;

// One calendar scenario for cutting rows. The rows are compared start by start, oldest first, and
// each row but the newest must end where the next one begins, so only the newest row's end needs
// its own field. For example, in HoursOfUtc "now" is 12:34:56 and three hours are asked for, so
// the rows start at 10:00, 11:00 and 12:00, and the newest ends at 13:00. The row holding "now" is
// always the last one.
struct RowsCase {
    const char* name;
    const char* zone;
    Unit unit;
    int count;
    int32_t now;
    int32_t billDay;
    std::vector<int32_t> starts;  // oldest first
    int32_t lastEnd;
};

// Berlin is UTC+1 in winter and UTC+2 in summer; in 2026 its clocks go
// forward at 01:00 UTC on 29 March and back at 01:00 UTC on 25 October.
// clang-format off
const RowsCase ROWS_CASES[] = {
    {"HoursOfUtc", "UTC", Unit::hours, 3, utc(2026, 5, 10, 12, 34, 56), 1,
     {utc(2026, 5, 10, 10), utc(2026, 5, 10, 11), utc(2026, 5, 10, 12)}, utc(2026, 5, 10, 13)},
    {"DaysStartAtLocalMidnight", "Europe/Berlin", Unit::days, 2, utc(2026, 5, 10, 12), 1,
     {utc(2026, 5, 8, 22), utc(2026, 5, 9, 22)}, utc(2026, 5, 10, 22)},
    {"SpringDayHas23Hours", "Europe/Berlin", Unit::days, 3, utc(2026, 3, 30, 10), 1,
     {utc(2026, 3, 27, 23), utc(2026, 3, 28, 23), utc(2026, 3, 29, 22)}, utc(2026, 3, 30, 22)},
    {"AutumnDayHas25Hours", "Europe/Berlin", Unit::days, 3, utc(2026, 10, 26, 10), 1,
     {utc(2026, 10, 23, 22), utc(2026, 10, 24, 22), utc(2026, 10, 25, 23)}, utc(2026, 10, 26, 23)},
    // 23:00, 00:00 and 01:00 CET, then 03:00 CEST: no 02:00.
    {"SpringHoursSkipNoHour", "Europe/Berlin", Unit::hours, 4, utc(2026, 3, 29, 1, 30), 1,
     {utc(2026, 3, 28, 22), utc(2026, 3, 28, 23), utc(2026, 3, 29, 0), utc(2026, 3, 29, 1)}, utc(2026, 3, 29, 2)},
    // 00:00, 01:00 and 02:00 CEST, then 02:00 CET: both 02:00 hours.
    {"AutumnHoursKeepBothTwoOClocks", "Europe/Berlin", Unit::hours, 4, utc(2026, 10, 25, 1, 30), 1,
     {utc(2026, 10, 24, 22), utc(2026, 10, 24, 23), utc(2026, 10, 25, 0), utc(2026, 10, 25, 1)},
     utc(2026, 10, 25, 2)},
    // India is UTC+5:30: its hours begin at half past in UTC.
    {"HoursOfAHalfHourZone", "Asia/Kolkata", Unit::hours, 2, utc(2026, 5, 10, 12, 10), 1,
     {utc(2026, 5, 10, 10, 30), utc(2026, 5, 10, 11, 30)}, utc(2026, 5, 10, 12, 30)},
    // Lord Howe moves its clocks by half an hour, 02:00 to 02:30: that hour
    // begins at the change and lasts until 03:00.
    {"HourBeginsAtAHalfHourChange", "Australia/Lord_Howe", Unit::hours, 3, utc(2026, 10, 3, 15, 45), 1,
     {utc(2026, 10, 3, 13, 30), utc(2026, 10, 3, 14, 30), utc(2026, 10, 3, 15, 30)}, utc(2026, 10, 3, 16)},
    // February has no 31st: its period begins on the 28th, and the one
    // before it on 31 January.
    {"BillDay31InFebruary", "UTC", Unit::periods, 3, utc(2026, 2, 15, 12), 31,
     {utc(2025, 11, 30), utc(2025, 12, 31), utc(2026, 1, 31)}, utc(2026, 2, 28)},
    {"BillDay31AtFebruaryLastMidnight", "UTC", Unit::periods, 2, utc(2026, 2, 28), 31,
     {utc(2026, 1, 31), utc(2026, 2, 28)}, utc(2026, 3, 31)},
    {"BillDay31InApril", "UTC", Unit::periods, 2, utc(2026, 4, 30, 10), 31,
     {utc(2026, 3, 31), utc(2026, 4, 30)}, utc(2026, 5, 31)},
    {"BillDayAboveTodayBeganLastMonth", "UTC", Unit::periods, 2, utc(2026, 5, 10, 8), 20,
     {utc(2026, 3, 20), utc(2026, 4, 20)}, utc(2026, 5, 20)},
    {"BillDay29InLeapFebruary", "UTC", Unit::periods, 2, utc(2028, 3, 1, 8), 30,
     {utc(2028, 1, 30), utc(2028, 2, 29)}, utc(2028, 3, 30)},
    // Weeks begin at Monday's local midnight; the one holding the spring
    // change has 167 hours. On a Sunday night the week is still the last.
    {"WeeksFromMondayAcrossDaylightSaving", "Europe/Berlin", Unit::weeks, 2, utc(2026, 3, 30, 10), 1,
     {utc(2026, 3, 22, 23), utc(2026, 3, 29, 22)}, utc(2026, 4, 5, 22)},
    {"WeekOfASundayNight", "UTC", Unit::weeks, 1, utc(2026, 5, 10, 23, 59), 1,
     {utc(2026, 5, 4)}, utc(2026, 5, 11)},
    // Local midnights on either side of the spring change.
    {"PeriodsAcrossDaylightSaving", "Europe/Berlin", Unit::periods, 2, utc(2026, 4, 1, 12), 29,
     {utc(2026, 2, 27, 23), utc(2026, 3, 28, 23)}, utc(2026, 4, 28, 22)},
};
// clang-format on

void PrintTo(const RowsCase& c, std::ostream* out) {
    *out << c.name;
}

// A parameterised fixture that runs one test body per entry of ROWS_CASES.
class HistoryRows : public testing::TestWithParam<RowsCase> {};

// historyRows is given no records, so this test checks only the boundaries. It needs the rows to
// be contiguous, with no gap and no overlap, and each must span exactly one calendar unit in the
// case's zone.
TEST_P(HistoryRows, CutWhereTheDaemonsPeriodsBegin) {
    const RowsCase& c = GetParam();
    // Rows are cut at local boundaries, so the case's zone must be in effect before historyRows
    // runs and for as long as the rows are checked.
    const ScopedTimeZone zone(c.zone);
    // MONDAY is passed as the week start day because it matches the daemon's records; only the
    // weeks cases depend on it.
    const std::vector<HistoryRow> rows = historyRows({}, c.unit, c.count, c.now, MONDAY, c.billDay);
    // This is an ASSERT and not an EXPECT so that indexing c.starts below cannot run past its end
    // when the counts differ.
    ASSERT_EQ(rows.size(), c.starts.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].start, c.starts[i]) << "row " << i;
        // Each row ends at the next row's start, and the last row ends at lastEnd. In
        // SpringDayHas23Hours, for example, the 29 March row runs from 28 March 23:00 UTC to 29
        // March 22:00 UTC, which is 23 hours.
        EXPECT_EQ(rows[i].end, i + 1 < rows.size() ? c.starts[i + 1] : c.lastEnd) << "row " << i;
        // With no records, every category in every row must be zero.
        EXPECT_EQ(rowTotal(rows[i]), 0u);
    }
}

// Test names are taken from each case's name field, so those names must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calendar, HistoryRows, testing::ValuesIn(ROWS_CASES),
                         [](const testing::TestParamInfo<RowsCase>& param) { return std::string(param.param.name); });

// Rows are half-open spans [start, end). A record whose time equals a row's start is counted in
// that row, and one whose time equals its end is counted in the next row, or in none when no row
// follows.
TEST(HistoryRecords, CountInTheRowWhoseSpanHoldsThem) {
    // In Berlin the day of 29 March 2026 is only 23 hours long, so a fixed 24-hour step from the
    // first midnight would put the day boundaries an hour late.
    const ScopedTimeZone zone("Europe/Berlin");
    // Days 28, 29 (23 hours) and 30 March 2026, Berlin time.
    const int32_t day29 = utc(2026, 3, 28, 23);
    // day29 and day30 are the local midnights that begin the second and third rows.
    const int32_t day30 = utc(2026, 3, 29, 22);
    // end is the end of the newest row. A record at exactly this second falls outside every row.
    const int32_t end = utc(2026, 3, 30, 22);
    // TWO_TO_32 gives counts that do not fit in 32 bits, so a narrower sum would be caught
    // wrapping.
    const uint64_t TWO_TO_32 = uint64_t{1} << 32;
    // clang-format off
    const std::vector<LogRecord> records = {
        {0, utc(2026, 3, 27, 22, 59, 59), wifi, 1000, 1, false},     // before the first row
        {1, utc(2026, 3, 27, 23), wifi, 7, 3, false},                // first second of the 28th
        {2, day29 - 1, hotspot, 20, 2, false},                       // last second of the 28th
        {3, day29, gprs, TWO_TO_32, 6'000'000'000, true},            // the 29th begins
        {5, day30 - 1, gprs, TWO_TO_32 - 1, 7, true},                // last second of the 29th
        {7, day30 - 1, 3, 500, 500, false},                          // no category
        {8, end - 1, wifi, 11, 13, false},                           // last second of the 30th
        {9, end, wifi, 9000, 9000, false},                           // after the last row
    };
    // clang-format on
    const std::vector<HistoryRow> rows = historyRows(records, Unit::days, 3, utc(2026, 3, 30, 10), MONDAY, 1);
    // Three rows are asked for and three must come back, whatever records lie outside them.
    ASSERT_EQ(rows.size(), 3u);

    // Row 0 holds only records 1 and 2. Record 0 falls one second before the row starts, so its
    // 1000 bytes are dropped.
    EXPECT_EQ(rows[0].received[wifi], 7u);
    EXPECT_EQ(rows[0].sent[wifi], 3u);
    EXPECT_EQ(rows[0].received[hotspot], 20u);
    EXPECT_EQ(rows[0].sent[hotspot], 2u);
    // The row total is 7 + 3 received and sent on wifi plus 20 + 2 on hotspot, which gives 32.
    EXPECT_EQ(rowTotal(rows[0]), 32u);

    // Received on gprs is 2^32 + (2^32 − 1) = 8,589,934,591. This exceeds 32 bits, so the
    // per-category sum must be kept in 64 bits.
    EXPECT_EQ(rows[1].received[gprs], 8'589'934'591u);
    // Sent on gprs is 6,000,000,000 + 7. Record 7 falls in the same second as record 5, but its
    // category 3 is no category, so its 500 and 500 appear nowhere.
    EXPECT_EQ(rows[1].sent[gprs], 6'000'000'007u);
    // rowReceived sums received over the categories. Here only gprs has any traffic, so it equals
    // the gprs figure.
    EXPECT_EQ(rowReceived(rows[1]), 8'589'934'591u);
    // The total is 8,589,934,591 received plus 6,000,000,007 sent, which gives 14,589,934,598.
    EXPECT_EQ(rowTotal(rows[1]), 14'589'934'598u);

    // Only record 8, one second before end, lands here. Record 9 at end itself is left out.
    EXPECT_EQ(rows[2].received[wifi], 11u);
    EXPECT_EQ(rows[2].sent[wifi], 13u);
    EXPECT_EQ(rowTotal(rows[2]), 24u);
}

// The sums must not depend on the records being sorted by time. Each record is placed by its own
// time, and the ones before the first row or at or after the end are skipped wherever they appear
// in the list.
TEST(HistoryRecords, CountTheSameInAnyOrder) {
    const ScopedTimeZone zone("UTC");
    // Days 8, 9 and 10 May 2026; records jump back and forth between them
    // and past either end.
    const int32_t day9 = utc(2026, 5, 9);
    // clang-format off
    const std::vector<LogRecord> records = {
        {0, utc(2026, 5, 10, 8), wifi, 1, 0, false},   {1, utc(2026, 5, 8, 1), wifi, 10, 0, false},
        {2, utc(2026, 5, 11), wifi, 1000, 0, false},   {3, day9 - 1, wifi, 100, 0, false},
        {4, utc(2026, 5, 7, 23), gprs, 1000, 0, false}, {5, day9, gprs, 5, 7, false},
        {6, utc(2026, 5, 8), hotspot, 3, 0, false},     {7, utc(2026, 5, 10, 23, 59, 59), wifi, 20, 0, false},
    };
    // clang-format on
    const std::vector<HistoryRow> rows = historyRows(records, Unit::days, 3, utc(2026, 5, 10, 12), MONDAY, 1);
    // Traced: 8 May receives records 1 (10), 3 (100) and 6 (hotspot 3), while record 4 at 7 May
    // 23:00 is one hour too early. 9 May receives only record 5. 10 May receives records 0 (1) and
    // 7 (20), while record 2 at 11 May 00:00 lies on the end.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].received[wifi], 110u);
    EXPECT_EQ(rows[0].received[hotspot], 3u);
    // 110 on wifi plus 3 on hotspot gives 113.
    EXPECT_EQ(rowTotal(rows[0]), 113u);
    EXPECT_EQ(rows[1].received[gprs], 5u);
    EXPECT_EQ(rows[1].sent[gprs], 7u);
    // 5 received plus 7 sent on gprs gives 12.
    EXPECT_EQ(rowTotal(rows[1]), 12u);
    EXPECT_EQ(rows[2].received[wifi], 21u);
    // 1 + 20 on wifi gives 21. The 1000 bytes at the end boundary are excluded.
    EXPECT_EQ(rowTotal(rows[2]), 21u);
}

// One labelling scenario. It lists the expected label of each row, oldest first, for rows cut the
// same way as in ROWS_CASES.
struct LabelsCase {
    const char* name;
    const char* zone;
    Unit unit;
    int count;
    int32_t now;
    int32_t billDay;
    std::vector<std::string> labels;
};

// clang-format off
const LabelsCase LABELS_CASES[] = {
    {"HoursInOneOffset", "UTC", Unit::hours, 2, utc(2026, 5, 10, 12, 34), 1, {"2026-05-10 11:00", "2026-05-10 12:00"}},
    {"AutumnHoursCarryTheirOffset", "Europe/Berlin", Unit::hours, 4, utc(2026, 10, 25, 1, 30), 1,
     {"2026-10-25 00:00 +0200", "2026-10-25 01:00 +0200", "2026-10-25 02:00 +0200", "2026-10-25 02:00 +0100"}},
    {"DaysSayWhenTheyAreNot24Hours", "Europe/Berlin", Unit::days, 3, utc(2026, 3, 30, 10), 1,
     {"Sat 2026-03-28", "Sun 2026-03-29 (23 h)", "Mon 2026-03-30"}},
    {"WeeksByTheirMonday", "UTC", Unit::weeks, 2, utc(2026, 5, 10, 12), 1,
     {"week from Mon 2026-04-27", "week from Mon 2026-05-04"}},
    {"PeriodsFromFirstToLastDay", "UTC", Unit::periods, 2, utc(2026, 2, 15, 12), 31,
     {"2025-12-31 to 2026-01-30", "2026-01-31 to 2026-02-27"}},
};
// clang-format on

void PrintTo(const LabelsCase& c, std::ostream* out) {
    *out << c.name;
}

// A parameterised fixture that runs one test body per entry of LABELS_CASES.
class HistoryLabels : public testing::TestWithParam<LabelsCase> {};

// The cases pin down these forms. Hours in the Berlin autumn case carry their UTC offset, which is
// the only thing that tells the two 02:00 rows apart. Days that are not 24 hours long add their
// length in hours. Weeks are named by their first day. A period runs from its first day to its
// last day inclusive, so the day before the next period begins: "2026-01-31 to 2026-02-27" because
// the next period starts on 28 February.
TEST_P(HistoryLabels, NameEachRowOnce) {
    const LabelsCase& c = GetParam();
    const ScopedTimeZone zone(c.zone);
    // rowLabels reads the unit from the view and not from the rows, so the unit must be set to
    // match the rows.
    HistoryView view;
    view.unit = c.unit;
    // No records are given; labels depend only on the rows' spans.
    view.rows = historyRows({}, c.unit, c.count, c.now, MONDAY, c.billDay);
    EXPECT_EQ(rowLabels(view), c.labels);
}

// As for HistoryRows, each test is named after its case.
INSTANTIATE_TEST_SUITE_P(Calendar, HistoryLabels, testing::ValuesIn(LABELS_CASES),
                         [](const testing::TestParamInfo<LabelsCase>& param) { return std::string(param.param.name); });

// The text table in the widths a terminal has: no line wider than it, and
// every figure still there, in each layout the width leads to.
TEST(HistoryTable, FitsTheWidthWithEveryFigure) {
    // A layout scenario. It sets the zone and unit that fix the label widths, a per-category
    // figure that fixes the number widths, and the terminal width to fit in.
    struct Case {
        const char* name;
        const char* zone;
        Unit unit;
        uint64_t perCategory;  // received and sent of each category in each row
        bool bytes;
        size_t width;
        int tables;  // heading lines: 1 one table, 2 split by direction and category, 0 a block per row
    };
    // Days in Berlin's autumn have the longest day labels, periods the
    // longest labels of all; "1023.9 GiB" is as wide as a size text gets,
    // here in sent and in each category.
    const uint64_t widest = 732'948'000'000;  // received 1.5 times that in a category: 1023.9 GiB
    // The cases are chosen to cover all three layouts. Small figures at 120 columns fit one table.
    // Wide sizes or exact counts at 80 columns need the table split by direction and category.
    // Exact counts near UINT64_MAX / 8 at 80 columns, or any wide figures at 48 columns, need one
    // block per row.
    const Case cases[] = {
        {"days, small figures, a wide terminal", "UTC", Unit::days, 1000, false, 120, 1},
        {"days at 80 columns", "UTC", Unit::days, 700ULL << 20, false, 80, 2},
        {"days of 23 and 25 hours, widest sizes", "Europe/Berlin", Unit::days, widest, false, 80, 2},
        {"hours across a change of offset", "Europe/Berlin", Unit::hours, widest, false, 80, 2},
        {"periods, widest sizes", "UTC", Unit::periods, widest, false, 80, 2},
        {"weeks, exact bytes", "UTC", Unit::weeks, 99'999'999'999, true, 80, 2},
        {"periods, the largest exact counts", "UTC", Unit::periods, UINT64_MAX / 8, true, 80, 0},
        {"days in a narrow terminal", "UTC", Unit::days, widest, false, 48, 0},
    };
    // All cases share one loop. SCOPED_TRACE names the failing case in every assertion message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedTimeZone zone(c.zone);
        // The hours case ends at 25 October 02:00 UTC, so its five hours cross Berlin's change at
        // 01:00 UTC. The other cases end on 27 October, so their five days (23 to 27 October)
        // include the 25-hour 25 October.
        const int32_t now = c.unit == Unit::hours ? utc(2026, 10, 25, 2) : utc(2026, 10, 27, 12);
        HistoryView view;
        view.unit = c.unit;
        // emptyHistoryRows cuts the five rows without reading records. Their figures are then
        // filled in by hand.
        view.rows = emptyHistoryRows(c.unit, 5, now, MONDAY, 1);
        for (HistoryRow& row : view.rows) {
            for (int category = 0; category < CATEGORY_COUNT; ++category) {
                row.received[category] = c.perCategory;
                // Sent is half of received in every category, so each row's figures are not all
                // the same number.
                row.sent[category] = c.perCategory / 2;
            }
        }
        // The bytes flag chooses exact byte counts or sized units. The same options are handed to
        // formatSize below, so the figures searched for are written exactly as the table writes
        // them.
        const ToolOptions options{.bytes = c.bytes};
        // historyTable picks its layout from the width it is given. No terminal is queried here.
        const std::string text = historyTable(view, options, c.width);

        std::istringstream lines(text);
        int headings = 0;
        for (std::string line; std::getline(lines, line);) {
            // Every line, headings and the totals line included, must fit the width.
            EXPECT_LE(displayWidth(line), c.width) << line;
            // A heading starts with the unit's name. The single-table heading contains "
            // received", and the split tables' headings contain " wifi". The block-per-row layout
            // has neither, which gives the count of 0.
            const bool heading = line.rfind(unitName(c.unit), 0) == 0 && (line.find(" received") != std::string::npos ||
                                                                          line.find(" wifi") != std::string::npos);
            headings += heading ? 1 : 0;
        }
        EXPECT_EQ(headings, c.tables) << text;
        const std::vector<std::string> labels = rowLabels(view);
        for (size_t i = 0; i < view.rows.size(); ++i) {
            // Each row's label and each figure in its tableColumns must appear somewhere in the
            // text, so no figure was dropped or cut short to fit the width.
            EXPECT_NE(text.find(labels[i]), std::string::npos) << labels[i] << "\n" << text;
            for (const uint64_t value : tableColumns(view.rows[i]))
                EXPECT_NE(text.find(formatSize(value, options)), std::string::npos) << value << "\n" << text;
        }
        // The totals over all rows must be printed in every layout.
        EXPECT_NE(text.find("all rows"), std::string::npos) << text;
    }
}

// The JSON must carry exact integer counts. 5,000,000,000 must not be rounded into a size text.
// The JSON text is compared whole, so the key order, the two-space indent and the trailing newline
// are all fixed.
TEST(HistoryJson, HoldsEveryRowWithExactCounts) {
    const ScopedTimeZone zone("UTC");
    const std::vector<LogRecord> records = {
        {0, utc(2026, 5, 9, 23, 59, 59), hotspot, 10, 20, false},
        {1, utc(2026, 5, 10, 1), wifi, 5'000'000'000, 1, true},
    };
    // The hotspot record at 23:59:59 on 9 May belongs to the first day. The wifi record at 01:00
    // on 10 May belongs to the second.
    HistoryView view;
    view.unit = Unit::days;
    // billDay and billDaySource are written out as they stand in the view. For days the bill day
    // does not move any boundary.
    view.billDay = 15;
    view.billDaySource = BillDaySource::cache;
    view.rows = historyRows(records, Unit::days, 2, utc(2026, 5, 10, 12), MONDAY, view.billDay);
    // In each category, total is received plus sent, and "all" sums each field over the
    // categories. Start and end give both the epoch second and the local time with its offset.
    const char* expected = R"({
  "unit": "days",
  "billDay": 15,
  "billDaySource": "cache",
  "rows": [
    {
      "label": "Sat 2026-05-09",
      "start": {
        "epoch": 1778284800,
        "local": "2026-05-09T00:00:00+00:00"
      },
      "end": {
        "epoch": 1778371200,
        "local": "2026-05-10T00:00:00+00:00"
      },
      "wifi": {
        "received": 0,
        "sent": 0,
        "total": 0
      },
      "cellular": {
        "received": 0,
        "sent": 0,
        "total": 0
      },
      "hotspot": {
        "received": 10,
        "sent": 20,
        "total": 30
      },
      "all": {
        "received": 10,
        "sent": 20,
        "total": 30
      }
    },
    {
      "label": "Sun 2026-05-10",
      "start": {
        "epoch": 1778371200,
        "local": "2026-05-10T00:00:00+00:00"
      },
      "end": {
        "epoch": 1778457600,
        "local": "2026-05-11T00:00:00+00:00"
      },
      "wifi": {
        "received": 5000000000,
        "sent": 1,
        "total": 5000000001
      },
      "cellular": {
        "received": 0,
        "sent": 0,
        "total": 0
      },
      "hotspot": {
        "received": 0,
        "sent": 0,
        "total": 0
      },
      "all": {
        "received": 5000000000,
        "sent": 1,
        "total": 5000000001
      }
    }
  ]
}
)";
    // A plain string comparison is used, so any change in whitespace or number formatting fails
    // the test.
    EXPECT_EQ(historyJson(view), expected);
}

// Runs a command and returns what it printed on stdout.
std::string outputOf(const std::string& command) {
    // On a popen failure the output is left empty, and the caller's comparison then fails on it.
    std::string output;
    // The command goes through the shell. Only its stdout is read, so callers append "2>&1" to see
    // errors too.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    // The loop reads in chunks until fread returns 0 at end of file. The loop appends the exact
    // count read, so bytes after a zero byte are kept.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    // The child's exit status is ignored. A failure shows only through what it printed.
    pclose(pipe);
    return output;
}

// Per bar group of the SVG at `path`: its start, its rectangles and their
// stacked height; or the parser's complaint.
std::string barsOfSvg(const std::string& path) {
    // A Python one-liner parses the file with minidom and asserts that the root is an svg element
    // in the SVG namespace. It then prints one line per bar group: its data-start attribute, how
    // many rects it holds, and their summed height rounded to a whole number. Because stderr is
    // merged in, a parse error or a failed assert becomes part of the compared string, and the
    // test fails showing it.
    return outputOf(
        "/usr/bin/python3 -c '\n"
        "import sys, xml.dom.minidom\n"
        "svg = xml.dom.minidom.parse(sys.argv[1]).documentElement\n"
        "assert svg.tagName == \"svg\" and svg.getAttribute(\"xmlns\") == \"http://www.w3.org/2000/svg\"\n"
        "for g in svg.getElementsByTagName(\"g\"):\n"
        "    if g.getAttribute(\"class\") == \"bar\":\n"
        "        rects = g.getElementsByTagName(\"rect\")\n"
        "        print(g.getAttribute(\"data-start\"), len(rects), round(sum(float(r.getAttribute(\"height\")) for r in rects)))\n"
        "' " +
        path + " 2>&1");
}

// Hour 10 holds wifi 100+100 and gprs 300+100, so 600 bytes. Hour 11 holds hotspot 150+150, so
// 300. Hour 12 holds nothing. The largest bar sets the scale.
TEST(HistorySvg, ParsesWithAStackedBarPerRowScaledToTheLargest) {
    const ScopedTimeZone zone("UTC");
    testing_support::TestRoot root;
    const std::vector<LogRecord> records = {
        {0, utc(2026, 5, 10, 10, 5), wifi, 100, 100, false},
        {1, utc(2026, 5, 10, 10, 6), gprs, 300, 100, false},
        {2, utc(2026, 5, 10, 11, 59), hotspot, 150, 150, false},
    };
    HistoryView view;
    view.unit = Unit::hours;
    // Three hours back from 12:30 gives rows at 10:00, 11:00 and 12:00 UTC. The data-start values
    // 1778407200 and so on below are their epoch seconds.
    view.rows = historyRows(records, Unit::hours, 3, utc(2026, 5, 10, 12, 30), MONDAY, 1);
    const std::string path = root.path() + "/chart.svg";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before Python reads it. The expected output also shows that each bar has three
    // rects even when a category, or the whole row, is zero.
    std::ofstream(path) << historySvg(view);
    // The plot is 300 units high: 600 bytes fill it, 300 bytes half of it.
    EXPECT_EQ(barsOfSvg(path), "1778407200 3 300\n1778410800 3 150\n1778414400 3 0\n");
}

// The chart's geometry as the SVG at `path` holds it: a line per bar
// ("bar X WIDTH"), tick ("tick BYTES Y LABEL"), limit ("limit BYTES Y
// LABEL") and the title ("title TEXT"); or the parser's complaint.
std::string chartOfSvg(const std::string& path) {
    // This parser prints the title first, then walks the g elements in document order. For a bar
    // it prints the x and width of the first rect. For an axis it prints each tick line paired
    // with the text at the same position. For a limit it prints the group's data-bytes, its line's
    // y1 and its text.
    return outputOf(
        "/usr/bin/python3 -c '\n"
        "import sys, xml.dom.minidom\n"
        "svg = xml.dom.minidom.parse(sys.argv[1]).documentElement\n"
        "text = lambda e: \"\".join(n.data for n in e.childNodes if n.nodeType == n.TEXT_NODE)\n"
        "for t in svg.getElementsByTagName(\"text\"):\n"
        "    if t.getAttribute(\"class\") == \"title\": print(\"title\", text(t))\n"
        "for g in svg.getElementsByTagName(\"g\"):\n"
        "    if g.getAttribute(\"class\") == \"bar\":\n"
        "        r = g.getElementsByTagName(\"rect\")[0]\n"
        "        print(\"bar\", r.getAttribute(\"x\"), r.getAttribute(\"width\"))\n"
        "    if g.getAttribute(\"class\") == \"axis\":\n"
        "        for l, t in zip(g.getElementsByTagName(\"line\"), g.getElementsByTagName(\"text\")):\n"
        "            print(\"tick\", l.getAttribute(\"data-bytes\"), l.getAttribute(\"y1\"), text(t))\n"
        "    if g.getAttribute(\"class\") == \"limit\":\n"
        "        l = g.getElementsByTagName(\"line\")[0]\n"
        "        print(\"limit\", g.getAttribute(\"data-bytes\"), l.getAttribute(\"y1\"), text(g.getElementsByTagName(\"text\")[0]))\n"
        "' " +
        path + " 2>&1");
}

// The plot runs from y = 350 at zero bytes up to y = 50 at the axis top, and from x = 90 to x =
// 810. Each row gets an equal slot of that width, and its bar is 80 % of the slot, centred in it.
TEST(HistorySvg, BarsFillTheWidthTicksAreRoundAndLimitsAreDrawn) {
    const ScopedTimeZone zone("UTC");
    testing_support::TestRoot root;
    constexpr uint64_t MIB = 1024 * 1024;
    constexpr uint64_t GIB = 1024 * MIB;
    struct Case {
        const char* name;
        HistoryView view;
        std::string chart;
    };
    // Seven days, the largest 12.7 MiB: ticks every 5 MiB to 15 MiB, seven
    // bars across the 720 units of the plot (90 to 810), 80 % of each slot.
    HistoryView week;
    // Week bars: the slot is 720 / 7 = 102.857, the width is 82.29, and the first x is 90 + 10.29
    // = 100.29. Ticks: the top of 15 MiB sits at y 50 and 5 MiB at 350 − 300 × 5/15 = 250.
    week.unit = Unit::days;
    week.rows = emptyHistoryRows(Unit::days, 7, utc(2026, 5, 10, 12), MONDAY, 1);
    week.rows[6].received[wifi] = 12 * MIB + 700 * 1024;
    // The rows run from 4 May to 10 May. The title gives the first row's first day and the last
    // row's last day.
    week.rows[0].sent[gprs] = MIB;
    // Three billing periods under limits of 10 GiB (wifi) and 8 GiB
    // (cellular); the largest period holds 6 GiB, so the axis reaches the
    // higher limit: ticks every 2.5 GiB to 10 GiB, the limits at their height.
    HistoryView periods;
    // With bill day 1 and "now" on 10 May, the three periods are March, April and May, which gives
    // the title's 2026-03-01 – 2026-05-31.
    periods.unit = Unit::periods;
    periods.wifiLimit = 10 * GIB;
    periods.cellularLimit = 8 * GIB;
    periods.rows = emptyHistoryRows(Unit::periods, 3, utc(2026, 5, 10, 12), MONDAY, 1);
    // Only 6 GiB is used, but the axis top is raised to the 10 GiB wifi limit. The 8 GiB cellular
    // limit then sits at 350 − 300 × 8/10 = 110. Bars: slot 240, width 192, first x 90 + 24 = 114.
    periods.rows[1].received[wifi] = 6 * GIB;
    // The same rows by day draw no monthly limit.
    HistoryView days = periods;
    // The copy keeps both limits. Its one day of 600 bytes scales the axis to 600 B, and the
    // single bar spans 80 % of the whole plot: width 576 at x 162.
    days.unit = Unit::days;
    days.rows = emptyHistoryRows(Unit::days, 1, utc(2026, 5, 10, 12), MONDAY, 1);
    days.rows[0].received[hotspot] = 600;
    const Case cases[] = {
        {"a week", week,
         "title Daily usage, 2026-05-04 \u2013 2026-05-10\n"
         "tick 0 350.00 0\n"
         "tick 5242880 250.00 5 MiB\n"
         "tick 10485760 150.00 10 MiB\n"
         "tick 15728640 50.00 15 MiB\n"
         "bar 100.29 82.29\nbar 203.14 82.29\nbar 306.00 82.29\nbar 408.86 82.29\n"
         "bar 511.71 82.29\nbar 614.57 82.29\nbar 717.43 82.29\n"},
        {"billing periods under limits", periods,
         "title Usage per billing period, 2026-03-01 \u2013 2026-05-31\n"
         "tick 0 350.00 0\n"
         "tick 2684354560 275.00 2.5 GiB\n"
         "tick 5368709120 200.00 5 GiB\n"
         "tick 8053063680 125.00 7.5 GiB\n"
         "tick 10737418240 50.00 10 GiB\n"
         "bar 114.00 192.00\nbar 354.00 192.00\nbar 594.00 192.00\n"
         "limit 10737418240 50.00 wifi limit 10.0 GiB\n"
         "limit 8589934592 110.00 cellular limit 8.0 GiB\n"},
        {"one day, bytes", days,
         "title Daily usage, 2026-05-10\n"
         "tick 0 350.00 0\n"
         "tick 200 250.00 200 B\n"
         "tick 400 150.00 400 B\n"
         "tick 600 50.00 600 B\n"
         "bar 162.00 576.00\n"},
    };
    // Every case writes the same path, overwriting the previous chart before it is parsed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.path() + "/chart.svg";
        std::ofstream(path) << historySvg(c.view);
        EXPECT_EQ(chartOfSvg(path), c.chart);
    }
}

// The top and step are in bytes. unitName picks the unit the tick labels use. Worked cases: 0
// still gets a top of 1 B so the axis has height. 1023 B stays in B with a top of 1500 and a step
// of 500. 1024 B switches to KiB with a top of 1 KiB and a step of 0.25 KiB. About 13.3 MiB rounds
// up to 15 MiB in steps of 5. UINT64_MAX, about 16 EiB, reaches 20 EiB in steps of 5 EiB, where
// 1152921504606846976 is 2^60, one EiB.
TEST(HistorySvg, AxisTopsAreRoundNumbersOfTheLargestUnit) {
    constexpr uint64_t KIB = 1024;
    struct Case {
        uint64_t largest;
        double top;
        double step;
        const char* unit;
    };
    const Case cases[] = {
        {0, 1, 1, "B"},
        {3, 3, 1, "B"},
        {600, 600, 200, "B"},
        {1023, 1500, 500, "B"},
        {1024, 1024, 256, "KiB"},
        {1536, 1536, 512, "KiB"},
        {13 * KIB * KIB + 300 * KIB, 15 * KIB * KIB, 5 * KIB * KIB, "MiB"},
        {UINT64_MAX, 20.0 * 1152921504606846976.0, 5.0 * 1152921504606846976.0, "EiB"},
    };
    for (const Case& c : cases) {
        // sizeAxis is called directly with no view, so only the rounding is tested here.
        const SizeAxis axis = sizeAxis(c.largest);
        EXPECT_DOUBLE_EQ(axis.top, c.top) << c.largest;
        EXPECT_DOUBLE_EQ(axis.step, c.step) << c.largest;
        EXPECT_STREQ(axis.unitName, c.unit) << c.largest;
    }
}

// The phone's data folder under a test root, with a log of one record and a
// summary cache, and the clock in May 2026.
class ShowHistory : public testing::Test {
protected:
    // Every test in this fixture reads "now" as 10 May 2026 08:00 UTC. The log's one record, on 25
    // April, then falls in the previous period under bill day 1 and in the current one under bill
    // day 20.
    void SetUp() override { platform.now = utc(2026, 5, 10, 8); }

    // The entry count in the header may differ from the number of slots written; the daemon
    // repairs such a log and rebuilds. strayBytes appends a partial slot after the whole ones,
    // filled with a constant byte.
    void writeLog(uint32_t entryCount, const std::vector<UsageLogEntry>& entries, size_t strayBytes = 0) {
        root.writeFile(root.dataFile(USAGE_LOG_NAME), UsageLogBuilder()
                                                          .entryCount(entryCount)
                                                          .epoch(utc(2026, 1, 1))
                                                          .slots(entries)
                                                          .tornTail(strayBytes, 0xee)
                                                          .bytes());
    }

    // The summary struct is copied byte for byte into the cache file. The version and week start
    // day can be set to values the tool must refuse, to check that it falls back.
    void writeCache(int32_t billDay, uint32_t version, int32_t weekStartDay = MONDAY) {
        UsageSummary summary;
        initSummary(&summary, billDay);
        summary.version = version;
        summary.weekStartDay = weekStartDay;
        std::vector<uint8_t> bytes(sizeof summary);
        std::memcpy(bytes.data(), &summary, sizeof summary);
        root.writeFile(root.dataFile("cache"), bytes);
    }

    // The command's exit status, stdout and stderr.
    int run(const HistoryRequest& request, std::string& out, std::string& err) {
        // Both streams are captured for the whole command, so nothing it prints reaches the test's
        // own output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Generous: nothing waits for it unless a stand-in daemon answers.
        const int status = showHistory(request, ToolOptions{30, false});
        // The C streams are flushed so that text still buffered in stdio reaches the captured
        // output before it is collected.
        std::fflush(stdout);
        std::fflush(stderr);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    // The zone, root, platform and entry are members, so each test starts from a fresh data folder
    // in UTC. The entry's 1000 received plus 24 sent gives the 1024 total that the period tests
    // expect.
    const ScopedTimeZone zone{"UTC"};
    testing_support::TestRoot root;
    testing_support::FakePlatform platform;
    // 25 April 2026, wifi: 1000 in, 24 out.
    const UsageLogEntry entry = testing_support::compactEntry(utc(2026, 4, 25, 9), wifi, 1000, 24);
};

// The bill day comes from the cache only when the daemon would accept that cache. A foreign
// version, or a cache beside a log whose entry count needs repair, is ignored and day 1 is used.
TEST_F(ShowHistory, TakesTheBillDayFromACacheTheDaemonWouldAccept) {
    struct Case {
        const char* name;
        int32_t cacheBillDay;
        uint32_t cacheVersion;
        uint32_t logEntryCount;  // other than 1: the daemon repairs the count and rebuilds
        const char* source;
        int32_t billDay;
        int32_t firstStart;
        uint64_t firstTotal;
    };
    // With bill day 20, the two periods start on 20 March and 20 April. The 25 April record lands
    // in the second, so the first total is 0. With day 1, the periods are April and May, and the
    // record is in the first.
    const Case cases[] = {
        {"accepted", 20, SUMMARY_VERSION, 1, "cache", 20, utc(2026, 3, 20), 0},
        {"foreign version", 20, 15, 1, "default", 1, utc(2026, 4, 1), 1024},
        {"stale beside a repaired log", 20, SUMMARY_VERSION, 0, "default", 1, utc(2026, 4, 1), 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(c.logEntryCount, {entry});
        writeCache(c.cacheBillDay, c.cacheVersion);
        HistoryRequest request;
        request.unit = Unit::periods;
        request.count = 2;
        request.json = true;
        std::string out, err;
        // The command runs with no daemon listening, so the bill day must come from the cache or
        // the default.
        ASSERT_EQ(run(request, out, err), EXIT_OK) << err;
        const auto json = nlohmann::json::parse(out);
        EXPECT_EQ(json["billDay"], c.billDay);
        EXPECT_EQ(json["billDaySource"], c.source);
        ASSERT_EQ(json["rows"].size(), 2u);
        EXPECT_EQ(json["rows"][0]["start"]["epoch"], c.firstStart);
        EXPECT_EQ(json["rows"][0]["all"]["total"], c.firstTotal);
        // The two rows together always hold the one record's 1024 bytes, split according to which
        // row contains 25 April.
        EXPECT_EQ(json["rows"][1]["all"]["total"], 1024 - c.firstTotal);
    }
}

// A daemon's reply is preferred to the cache, but only when the reply carries the expected
// version. A foreign reply falls back to the cache's day 5 and not to the default.
TEST_F(ShowHistory, TakesTheBillDayFromTheDaemonBeforeTheCache) {
    struct Case {
        const char* name;
        uint32_t replyVersion;
        const char* source;
        int32_t billDay;
    };
    const Case cases[] = {
        {"a summary", SUMMARY_VERSION, "daemon", 20},
        {"a foreign record", 15, "cache", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(1, {entry});
        writeCache(5, SUMMARY_VERSION);
        // The socket is bound before the command runs, so the request has somewhere to arrive.
        daemon_testing::BoundSocket server(root.host(SERVER_SOCKET_PATH));
        ASSERT_TRUE(server.bound());
        std::thread daemon([&] {
            const auto request = server.receive(std::chrono::seconds(30));
            // A missing or wrongly sized request gets no reply, and the command then has to do
            // without one.
            if (!request || request->size() != sizeof(ControlRequest))
                return;
            ControlRequest fields;
            std::memcpy(&fields, request->data(), sizeof fields);
            UsageSummary summary;
            initSummary(&summary, 20);
            summary.version = c.replyVersion;
            daemon_testing::sendDatagram(daemon_testing::replyPath(root, fields.clientNumber), &summary,
                                         sizeof summary);
        });
        HistoryRequest request;
        request.unit = Unit::periods;
        request.count = 1;
        request.json = true;
        std::string out, err;
        const int status = run(request, out, err);
        // The thread is joined before the case's locals, which it captures by reference, go out of
        // scope. If no request ever came, its 30-second receive bounds the wait.
        daemon.join();
        ASSERT_EQ(status, EXIT_OK) << err;
        const auto json = nlohmann::json::parse(out);
        EXPECT_EQ(json["billDay"], c.billDay);
        EXPECT_EQ(json["billDaySource"], c.source);
    }
}

// The week begins on the record's week start day, taken with the billing
// day: the daemon's reply first, then a cache it would accept, else Monday.
// 10 May 2026 is a Sunday.
TEST_F(ShowHistory, TakesTheWeekStartDayFromTheSameRecordAsTheBillDay) {
    // NONE is outside any weekday, so it can mark "absent" without clashing with the out-of-range
    // values 9 and −1 that the cache cases use.
    constexpr int32_t NONE = -100;
    struct Case {
        const char* name;
        int32_t cacheWeekStartDay;   // NONE: no cache
        int32_t daemonWeekStartDay;  // NONE: no daemon
        int32_t start;
        int32_t end;
    };
    // 10 May is a Sunday. A Sunday start gives 10 May itself, a Wednesday start (3) gives 6 May,
    // and a Saturday start (6) gives 9 May. Weekdays count from 0 for Sunday, and 9 and −1 fall
    // outside 0 to 6.
    const Case cases[] = {
        {"neither: Monday", NONE, NONE, utc(2026, 5, 4), utc(2026, 5, 11)},
        {"the cache's Sunday", 0, NONE, utc(2026, 5, 10), utc(2026, 5, 17)},
        {"the cache's Wednesday", 3, NONE, utc(2026, 5, 6), utc(2026, 5, 13)},
        {"the daemon's Saturday before the cache's Sunday", 0, 6, utc(2026, 5, 9), utc(2026, 5, 16)},
        {"no weekday in the cache (9): Monday", 9, NONE, utc(2026, 5, 4), utc(2026, 5, 11)},
        {"no weekday in the cache (-1): Monday", -1, NONE, utc(2026, 5, 4), utc(2026, 5, 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(1, {entry});
        // The cache from the previous case is removed so a "no cache" case really has none.
        // Removing a file that is not there is harmless here.
        std::remove(root.dataFile("cache").c_str());
        if (c.cacheWeekStartDay != NONE)
            writeCache(1, SUMMARY_VERSION, c.cacheWeekStartDay);
        // The socket lives in an optional, so it is bound only in cases that have a daemon.
        // Without a bound server the command must find no daemon.
        std::optional<daemon_testing::BoundSocket> server;
        std::thread daemon;
        if (c.daemonWeekStartDay != NONE) {
            server.emplace(root.host(SERVER_SOCKET_PATH));
            ASSERT_TRUE(server->bound());
            daemon = std::thread([&] {
                const auto request = server->receive(std::chrono::seconds(30));
                if (!request || request->size() != sizeof(ControlRequest))
                    return;
                ControlRequest fields;
                std::memcpy(&fields, request->data(), sizeof fields);
                UsageSummary summary;
                // The reply keeps whatever version initSummary sets. The Saturday case expects
                // that reply to be taken over the cache's Sunday.
                initSummary(&summary, 1);
                summary.weekStartDay = c.daemonWeekStartDay;
                daemon_testing::sendDatagram(daemon_testing::replyPath(root, fields.clientNumber), &summary,
                                             sizeof summary);
            });
        }
        HistoryRequest request;
        request.unit = Unit::weeks;
        request.count = 1;
        request.json = true;
        std::string out, err;
        const int status = run(request, out, err);
        // A thread exists only when a daemon was started. Joining an empty std::thread would
        // throw, hence the check.
        if (daemon.joinable())
            daemon.join();
        ASSERT_EQ(status, EXIT_OK) << err;
        const auto json = nlohmann::json::parse(out);
        ASSERT_EQ(json["rows"].size(), 1u);
        EXPECT_EQ(json["rows"][0]["start"]["epoch"], c.start);
        EXPECT_EQ(json["rows"][0]["end"]["epoch"], c.end);
    }
}

// No unit is set, and the chart's bars start on day boundaries such as 25 April 00:00, so the
// default unit is days. An existing file at the path must be replaced whole.
TEST_F(ShowHistory, WritesTheChartWholeAndSaysWhere) {
    writeLog(1, {entry});
    HistoryRequest request;
    request.count = 20;
    request.svgPath = root.path() + "/chart.svg";
    root.writeFile(request.svgPath, {'o', 'l', 'd'});
    std::string out, err;
    ASSERT_EQ(run(request, out, err), EXIT_OK) << err;
    // The printed text must say where the bill day came from and where the chart was written.
    EXPECT_NE(out.find("billing day 1 (the default"), std::string::npos) << out;
    EXPECT_NE(out.find(request.svgPath), std::string::npos) << out;
    const std::string bars = barsOfSvg(request.svgPath);
    // One line per bar, so 20 rows give 20 bars.
    EXPECT_EQ(std::count(bars.begin(), bars.end(), '\n'), 20) << bars;
    // The only day with traffic has three category rects and fills the whole 300-unit plot.
    EXPECT_NE(bars.find(std::to_string(utc(2026, 4, 25)) + " 3 300\n"), std::string::npos) << bars;
    // Only the chart is left beside it: no temporary file.
    EXPECT_EQ(outputOf("ls " + root.path()), "Applications\nchart.svg\nprivate\ntmp\n");
}

// A missing log makes the command fail with a message on stderr prefixed by the tool's name and
// nothing on stdout. A log with a torn tail still produces output, plus exactly one warning line.
TEST_F(ShowHistory, FailsOnAMissingLogAndWarnsOfDamage) {
    HistoryRequest request;
    request.count = 20;
    std::string out, err;
    EXPECT_EQ(run(request, out, err), EXIT_FAILED);
    EXPECT_EQ(err.rfind("kestrovectl: ", 0), 0u) << err;
    EXPECT_EQ(out, "");

    // A record beyond the file's whole slots: 8 stray bytes.
    writeLog(1, {entry}, 8);
    // run overwrites out and err, so the first call's text does not mix into the checks that
    // follow.
    EXPECT_EQ(run(request, out, err), EXIT_OK);
    EXPECT_NE(err.find("has damage"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The record's day is still shown. Twenty days back from 10 May reach 21 April, so 25 April is
    // among the rows.
    EXPECT_NE(out.find("Sat 2026-04-25"), std::string::npos) << out;
}

}  // namespace
