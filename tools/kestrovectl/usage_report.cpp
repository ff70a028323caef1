#include "usage_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output_format.h"
#include "platform/platform.h"
#include "status_format.h"

namespace {

using Unit = HistoryRequest::Unit;

// Only what the page holds itself: its inline style, and its inline SVG
// (which is markup, not a fetch). A script, a font or an image from
// anywhere is refused.
constexpr const char* CONTENT_SECURITY_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// Colours by class over the chart's own attributes: the page's background
// and text in either scheme, the limit's red a shade lighter on dark.
constexpr const char* STYLE = R"(:root {
  color-scheme: light dark;
  --bg: #ffffff; --fg: #1d1f23; --muted: #5b6068; --grid: #d5d8dc; --rule: #e4e6e9;
  --limit: #c62828; --estimate: #6a3d9a; --panel: #f5f6f8;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #15171b; --fg: #e8e9eb; --muted: #a3a8b0; --grid: #383d45; --rule: #2b2f36;
    --limit: #ff6b6b; --estimate: #c39bff; --panel: #1e2126;
  }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 62rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.5rem; margin: 0 0 .25rem; }
h2 { font-size: 1.2rem; margin: 2rem 0 .5rem; border-bottom: 1px solid var(--rule); padding-bottom: .25rem; }
p { margin: .25rem 0; }
.muted { color: var(--muted); }
ul.outlook { list-style: none; padding: .5rem .75rem; margin: .5rem 0; background: var(--panel); border-radius: 6px; }
ul.outlook li { margin: .2rem 0; display: grid; grid-template-columns: 5.5rem 1fr; }
figure { margin: .75rem 0; }
figure.narrow { display: none; }
figure svg { display: block; width: 100%; height: auto; }
svg .background { fill: var(--bg); }
svg text { fill: var(--fg); }
svg .axis { stroke: var(--grid); }
svg .axis text { fill: var(--muted); }
svg .baseline { stroke: var(--fg); }
svg .halo { stroke: var(--bg); }
svg .limit line { stroke: var(--limit); }
svg .limit text { fill: var(--limit); }
svg .estimate line { stroke: var(--estimate); }
svg .estimate text { fill: var(--estimate); }
.table { overflow-x: auto; }
p.narrow { display: none; font-size: .8rem; }
table { border-collapse: collapse; font-size: .875rem; font-variant-numeric: tabular-nums; }
th, td { padding: .2rem .6rem; text-align: right; white-space: nowrap; border-bottom: 1px solid var(--rule); }
th:first-child, td:first-child { text-align: left; }
thead th { border-bottom: 2px solid var(--grid); }
tfoot td { font-weight: 600; border-top: 2px solid var(--grid); }
footer { margin: 2rem 0 1rem; font-size: .8rem; }
@media (max-width: 600px) {
  main { padding: .5rem .25rem; }
  figure.wide { display: none; }
  figure.narrow { display: block; }
  table { font-size: .72rem; }
  th, td { padding: .2rem .2rem; }
  td:first-child { white-space: normal; }
  td:first-child span { white-space: nowrap; }
  .both { display: none; }
  p.narrow { display: block; }
}
@media print {
  :root { --bg: #ffffff; --fg: #000000; --muted: #444444; --grid: #bbbbbb; --rule: #dddddd;
    --limit: #c62828; --estimate: #6a3d9a; --panel: #ffffff; }
  main { max-width: none; padding: 0; }
  figure.wide { display: block; }
  figure.narrow { display: none; }
  section { break-before: page; }
  section:first-of-type { break-before: auto; }
  figure, tr { break-inside: avoid; }
  .table { overflow: visible; }
}
)";

// The plot of a phone's chart: with the axis and margins, about 400 pixels.
constexpr double NARROW_PLOT_WIDTH = 290;

// A size in its column: received and sent (class "both") give way on a
// phone's width to the totals.
std::string cell(int column, uint64_t bytes, const ToolOptions& options) {
    return std::string("<td") + (column < 2 ? " class=\"both\"" : "") + " data-bytes=\"" + std::to_string(bytes) +
           "\">" + markupEscaped(formatSize(bytes, options)) + "</td>";
}

// A row's label, broken only between its words: "Sun", "2026-12-13".
std::string labelCell(const std::string& label) {
    std::string html = "<td>";
    size_t from = 0;
    while (from <= label.size()) {
        const size_t space = std::min(label.find(' ', from), label.size());
        html += (from == 0 ? "<span>" : " <span>") + markupEscaped(label.substr(from, space - from)) + "</span>";
        from = space + 1;
    }
    return html + "</td>";
}

// The rows' totals as the history table has them, with a sum of all; only
// the rows that have begun by `now` and end after `logStart`, when the
// usage log's first record was written (a row before it has no data, not
// "0 B"); a line below says how many were left out.
std::string tableOf(const HistoryView& view, const char* part, int32_t now, std::optional<int32_t> logStart,
                    const ToolOptions& options) {
    const std::vector<std::string> labels = rowLabels(view);
    std::string html = "<div class=\"table\"><table data-part=\"" + std::string(part) + "\">\n<thead><tr><th>" +
                       unitName(view.unit) + "</th>";
    for (int column = 0; column < TABLE_COLUMNS; ++column)
        html += std::string(column < 2 ? "<th class=\"both\">" : "<th>") + TABLE_HEADINGS[column] + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    uint64_t sums[TABLE_COLUMNS] = {};
    size_t leftOut = 0;
    for (size_t i = 0; i < view.rows.size(); ++i) {
        const HistoryRow& row = view.rows[i];
        if (row.start > now)
            break;
        if (!logStart || row.end <= *logStart) {
            ++leftOut;
            continue;
        }
        const std::array<uint64_t, TABLE_COLUMNS> values = tableColumns(row);
        html += "<tr data-start=\"" + std::to_string(row.start) + "\">" + labelCell(labels[i]);
        for (int column = 0; column < TABLE_COLUMNS; ++column) {
            html += cell(column, values[column], options);
            sums[column] += values[column];
        }
        html += "</tr>\n";
    }
    html += "</tbody>\n<tfoot><tr><td>all rows</td>";
    for (int column = 0; column < TABLE_COLUMNS; ++column)
        html += cell(column, sums[column], options);
    html += "</tr></tfoot>\n</table></div>\n";
    if (leftOut != 0)
        html += "<p class=\"muted\">" +
                markupEscaped(formatText("%zu earlier %s%s left out: ", leftOut, unitName(view.unit),
                                         leftOut == 1 ? "" : "s") +
                              (logStart ? "the usage log begins " + localTimeFormatted(*logStart, "%Y-%m-%d %H:%M")
                                        : std::string("the usage log holds no record yet"))) +
                "</p>\n";
    return html + "<p class=\"narrow muted\">received and sent per row: on a wider screen or on paper</p>\n";
}

// The chart as `history --svg` draws it, and again narrow enough for a
// phone to show at its own size; the stylesheet shows one of them.
std::string chartOf(const HistoryView& view, ChartStyle style) {
    style.document = false;
    std::string html = "<figure class=\"wide\">\n" + usageChartSvg(view, style) + "</figure>\n";
    style.plotWidth = NARROW_PLOT_WIDTH;
    return html + "<figure class=\"narrow\">\n" + usageChartSvg(view, style) + "</figure>\n";
}

// Text with no line break inside a figure: the blank between a number and
// its unit, its percent sign or the time after its date is a no-break space.
std::string unbrokenFigures(const std::string& text) {
    static constexpr std::string_view FOLLOWERS = "0123456789%BKMGTPE";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool inside = text[i] == ' ' && i > 0 && i + 1 < text.size() &&
                            std::isdigit(static_cast<unsigned char>(text[i - 1])) != 0 &&
                            FOLLOWERS.find(text[i + 1]) != std::string_view::npos;
        out += inside ? std::string("\u00a0") : std::string(1, text[i]);
    }
    return out;
}

// One limit against the usage of its category, in the status view's words.
std::string outlookItem(const char* name, uint64_t limit, uint64_t used, const ReportView& view,
                        const ToolOptions& options) {
    const LimitWording wording = limitWording(limit, used, view.period, view.now, options);
    std::string text = wording.phrases.front();
    for (size_t i = 1; i < wording.phrases.size(); ++i)
        text += "; " + wording.phrases[i];
    return std::string("<li><b>") + name + "</b><span>" + unbrokenFigures(markupEscaped(text)) + "</span></li>\n";
}

// This period's days as a running total of `category` alone (of every
// category for ALL_CATEGORIES), so that a limit, which holds for the whole
// period, stands against what has been used by each day's end; the days
// still to come stay empty.
constexpr int ALL_CATEGORIES = -1;

HistoryView runningTotal(const ReportView& view, int category) {
    HistoryView total = view.days;
    HistoryRow sum;
    for (HistoryRow& row : total.rows) {
        if (row.start > view.now) {
            row = HistoryRow{row.start, row.end, {}, {}};
            continue;
        }
        for (int counted = 0; counted < CATEGORY_COUNT; ++counted) {
            if (category != ALL_CATEGORIES && counted != category)
                continue;
            sum.received[counted] += row.received[counted];
            sum.sent[counted] += row.sent[counted];
        }
        std::copy(std::begin(sum.received), std::end(sum.received), std::begin(row.received));
        std::copy(std::begin(sum.sent), std::end(sum.sent), std::begin(row.sent));
    }
    return total;
}

// A chart of the period's running total: every category with the estimate
// of their sum, then each category that has a limit alone, against its
// limit and its own estimate, so that no line stands against bars it does
// not hold. False when the period is too young for an estimate.
bool periodCharts(const ReportView& view, const uint64_t (&used)[CATEGORY_COUNT], std::string& html) {
    const BillingPeriodSpan& period = view.period;
    const std::string dates =
        period.dated ? ", " + localDateText(period.start) + " \u2013 " + localDateText(period.last) : std::string();
    uint64_t all = 0;
    for (const uint64_t bytes : used)
        all += bytes;
    uint64_t estimate = 0;
    const bool estimated = estimatePeriodTotal(all, period, view.now, estimate);
    ChartStyle style;
    style.title = "Running total by day" + dates;
    if (estimated)
        style.lines.push_back(ChartLine{"estimate for the period", estimate, true});
    html += chartOf(runningTotal(view, ALL_CATEGORIES), style);

    const std::pair<int, uint64_t> limits[] = {{wifi, view.days.wifiLimit}, {gprs, view.days.cellularLimit}};
    for (const auto& [category, limit] : limits) {
        if (limit == 0)
            continue;
        const std::string name = CATEGORY_NAMES[category];
        ChartStyle own;
        own.title = name + ", running total by day" + dates;
        own.lines.push_back(ChartLine{name + " limit", limit});
        if (estimatePeriodTotal(used[category], period, view.now, estimate))
            own.lines.push_back(ChartLine{name + " estimate", estimate, true});
        html += chartOf(runningTotal(view, category), own);
    }
    return estimated;
}

std::string periodSection(const ReportView& view, const ToolOptions& options) {
    uint64_t used[CATEGORY_COUNT] = {};
    for (const HistoryRow& row : view.days.rows) {
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            used[category] += rowTotal(row, category);
    }
    const BillingPeriodSpan& period = view.period;
    std::string html = "<section id=\"period\">\n<h2>This billing period</h2>\n<p>" +
                       unbrokenFigures(markupEscaped(periodDatesText(period, view.days.billDay))) + "</p>\n";
    html += "<ul class=\"outlook\">\n";
    html += outlookItem("wifi", view.days.wifiLimit, used[wifi], view, options);
    html += outlookItem("cellular", view.days.cellularLimit, used[gprs], view, options);
    html += outlookItem("hotspot", 0, used[hotspot], view, options);
    html += "</ul>\n";

    std::string charts;
    if (!periodCharts(view, used, charts) && period.dated)
        html += "<p class=\"muted\">" +
                unbrokenFigures(markupEscaped("estimates from " +
                                              localTimeFormatted(firstEstimateTime(period), "%Y-%m-%d %H:%M") +
                                              ", after a whole day of the period")) +
                "</p>\n";
    html += charts;
    html += tableOf(view.days, "days", view.now, view.logStart, options);
    return html + "</section>\n";
}

std::string partSection(const char* id, const std::string& heading, const HistoryView& rows, int32_t now,
                        std::optional<int32_t> logStart, const ToolOptions& options) {
    ChartStyle style;
    style.lines = monthlyLimitLines(rows);
    return std::string("<section id=\"") + id + "\">\n<h2>" + markupEscaped(heading) + "</h2>\n" +
           chartOf(rows, style) + tableOf(rows, id, now, logStart, options) + "</section>\n";
}

}  // namespace

ReportView emptyReport(int32_t now, const HistoryView& settings) {
    ReportView view;
    view.now = now;
    view.period = billingPeriodAround(now, settings.billDay);
    const auto partOf = [&](Unit unit, int count, int32_t last) {
        HistoryView part = settings;
        part.unit = unit;
        part.rows = emptyHistoryRows(unit, count, last, settings.weekStartDay, settings.billDay);
        return part;
    };
    view.days = partOf(Unit::days, std::max(view.period.days, 1), std::max(view.period.last, now));
    view.periods = partOf(Unit::periods, REPORT_PERIODS, now);
    view.weeks = partOf(Unit::weeks, REPORT_WEEKS, now);
    view.hours = partOf(Unit::hours, REPORT_HOURS, now);
    return view;
}

std::string reportHtml(const ReportView& view, const ToolOptions& options) {
    const std::string asOf = localTimeFormatted(view.now, "%Y-%m-%d %H:%M");
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + CONTENT_SECURITY_POLICY + "\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<meta name=\"color-scheme\" content=\"light dark\">\n";
    html += "<title>Data usage as of " + markupEscaped(asOf) + "</title>\n";
    html += std::string("<style>\n") + STYLE + "</style>\n</head>\n<body>\n<main>\n";
    html += "<h1>Data usage</h1>\n<p class=\"muted\">" +
            markupEscaped("from the usage log as of " + asOf + " (local time, " + localTimeFormatted(view.now, "%Z") +
                          "); billing day " + std::to_string(view.days.billDay) + " (" +
                          billDaySourceText(view.days.billDaySource) + ")") +
            "</p>\n";
    html += periodSection(view, options);
    html += partSection("periods", formatText("The last %d billing periods", REPORT_PERIODS), view.periods, view.now,
                        view.logStart, options);
    html += partSection("weeks", formatText("The last %d weeks", REPORT_WEEKS), view.weeks, view.now, view.logStart,
                        options);
    html += partSection("hours", formatText("The last %d hours", REPORT_HOURS), view.hours, view.now, view.logStart,
                        options);
    html += std::string("<footer class=\"muted\">") +
            (options.si && !options.bytes
                 ? "tables in decimal units: 1 kB = 1000 bytes; charts in binary units: 1 KiB = 1024 bytes"
                 : "sizes in binary units: 1 KiB = 1024 bytes") +
            "; received + sent; every day, week and hour in local time</footer>\n";
    html += "</main>\n</body>\n</html>\n";
    return html;
}
