// The usage chart of the history and of the report page: a stacked bar per
// row, one colour per category, a size axis, the row labels, a title, a
// legend and the lines drawn across it.

#include <algorithm>
#include <cmath>
#include <string>

#include "output_format.h"
#include "usage_history.h"

namespace {

constexpr const char* CATEGORY_COLOURS[CATEGORY_COUNT] = {"#4e79a7", "#f28e2b", "#59a14f"};

constexpr double LEFT = 90;  // room for the size labels
constexpr double RIGHT = 20;
constexpr double TOP = 50;  // room for the title
constexpr double PLOT_HEIGHT = 300;
constexpr double LABEL_ROOM = 170;  // below the plot: row labels
constexpr double LEGEND_ROOM = 30;
constexpr double MIN_SLOT = 8;         // a row's share of the plot at least
constexpr double NARROW_MIN_SLOT = 5;  // the same on a narrow plot
constexpr double LABEL_PITCH = 14;     // the room a rotated row label takes across
constexpr double NARROW_PLOT = 480;    // a plot narrower than this puts its legend on a line of its own
constexpr const char* LIMIT_COLOUR = "#d62728";
constexpr const char* ESTIMATE_COLOUR = "#7b4fa0";
constexpr int MOST_LABELS = 40;  // row labels shown at most; the rest are thinned out

std::string number(double value) {
    return formatText("%.2f", value);
}

// Height on the plot of `part` against the axis top `top`.
double heightOf(uint64_t part, double top) {
    return top <= 0 ? 0.0 : static_cast<double>(static_cast<long double>(part) / top * PLOT_HEIGHT);
}

// "5 MiB", "0.25 GiB": a tick of the axis.
std::string tickText(double bytes, const SizeAxis& axis) {
    if (bytes == 0)
        return "0";
    return formatText("%g %s", bytes / static_cast<double>(axis.unit), axis.unitName);
}

std::string axisTitleOf(const HistoryView& view) {
    static constexpr const char* TITLES[] = {"local hour", "local day", "billing period", "week"};
    return std::string(TITLES[static_cast<int>(view.unit)]) + ", oldest first";
}

// The kind of rows and the dates they span, once.
std::string titleOf(const HistoryView& view, const std::vector<std::string>& labels) {
    static constexpr const char* TITLES[] = {"Hourly usage", "Daily usage", "Usage per billing period", "Weekly usage"};
    std::string title = TITLES[static_cast<int>(view.unit)];
    if (view.rows.empty())
        return title;
    const HistoryRow& first = view.rows.front();
    const HistoryRow& last = view.rows.back();
    std::string from;
    std::string to;
    switch (view.unit) {
    case HistoryRequest::Unit::hours:
        from = labels.front();
        to = labels.back();
        break;
    case HistoryRequest::Unit::days:
        from = localDateText(first.start);
        to = localDateText(last.start);
        break;
    case HistoryRequest::Unit::weeks:
    case HistoryRequest::Unit::periods:
        from = localDateText(first.start);
        to = localDateText(last.end - 1);
        break;
    }
    return title + ", " + from + (from == to ? "" : " \u2013 " + to);
}

}  // namespace

std::string markupEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

SizeAxis sizeAxis(uint64_t largest) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    static constexpr double STEPS[] = {0.25, 0.5, 1, 2, 2.5, 5, 10, 20, 25, 50, 100, 200, 250, 500};
    SizeAxis axis;
    largest = std::max<uint64_t>(largest, 1);
    int power = 0;
    while (power < 6 && largest / axis.unit >= 1024) {
        axis.unit *= 1024;
        ++power;
    }
    axis.unitName = UNITS[power];
    const double unit = static_cast<double>(axis.unit);
    const double value = static_cast<double>(largest) / unit;
    // The smallest round step that reaches the value in four steps at most;
    // bytes come whole.
    double step = STEPS[std::size(STEPS) - 1];
    for (const double candidate : STEPS) {
        if (candidate * 4 >= value && (power > 0 || candidate >= 1)) {
            step = candidate;
            break;
        }
    }
    axis.step = step * unit;
    axis.top = std::ceil(value / step) * step * unit;
    return axis;
}

std::vector<ChartLine> monthlyLimitLines(const HistoryView& view) {
    std::vector<ChartLine> lines;
    if (view.unit != HistoryRequest::Unit::periods)
        return lines;
    for (const ChartLine& limit :
         {ChartLine{"wifi limit", view.wifiLimit}, ChartLine{"cellular limit", view.cellularLimit}}) {
        if (limit.bytes != 0)
            lines.push_back(limit);
    }
    return lines;
}

std::string historySvg(const HistoryView& view) {
    ChartStyle style;
    style.lines = monthlyLimitLines(view);
    return usageChartSvg(view, style);
}

std::string usageChartSvg(const HistoryView& view, const ChartStyle& style) {
    const std::vector<std::string> labels = rowLabels(view);
    const size_t count = view.rows.size();
    // The bars fill the plot, down to a few pixels each for long spans.
    const bool narrow = style.plotWidth < NARROW_PLOT;
    const double plotWidth =
        std::max(style.plotWidth, (narrow ? NARROW_MIN_SLOT : MIN_SLOT) * static_cast<double>(count));
    const double slot = count == 0 ? plotWidth : plotWidth / static_cast<double>(count);
    const double width = LEFT + plotWidth + RIGHT;
    const double height = TOP + PLOT_HEIGHT + LABEL_ROOM + LEGEND_ROOM * (narrow ? 2 : 1);
    const double baseline = TOP + PLOT_HEIGHT;

    // The axis reaches the largest bar and every line drawn across the plot.
    uint64_t largest = 0;
    for (const HistoryRow& row : view.rows)
        largest = std::max(largest, rowTotal(row));
    for (const ChartLine& line : style.lines)
        largest = std::max(largest, line.bytes);
    const SizeAxis axis = sizeAxis(largest);

    std::string svg = style.document ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" + number(height) +
           "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect class=\"background\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    // A narrow chart has no room for the whole title on one line: what it
    // shows goes above, the dates below.
    const std::string title = style.title.empty() ? titleOf(view, labels) : style.title;
    const size_t comma = title.find(", ");
    if (narrow && comma != std::string::npos) {
        svg += "<text class=\"title\" x=\"" + number(width / 2) +
               "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\">" + markupEscaped(title.substr(0, comma)) +
               "<tspan x=\"" + number(width / 2) + "\" dy=\"17\">" + markupEscaped(title.substr(comma + 2)) +
               "</tspan></text>\n";
    } else {
        svg += "<text class=\"title\" x=\"" + number(width / 2) +
               "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" + markupEscaped(title) + "</text>\n";
    }

    // The size axis: a tick and grid line at every step up to the top.
    svg += "<g class=\"axis\" stroke=\"#cccccc\">\n";
    const auto steps = static_cast<int>(std::lround(axis.top / axis.step));
    for (int index = 0; index <= steps; ++index) {
        const double tick = axis.step * index;
        const double y = baseline - PLOT_HEIGHT * tick / axis.top;
        svg += "<line class=\"tick\" data-bytes=\"" + formatText("%.0f", tick) + "\" x1=\"" + number(LEFT) +
               "\" y1=\"" + number(y) + "\" x2=\"" + number(LEFT + plotWidth) + "\" y2=\"" + number(y) + "\"/>\n";
        svg += "<text x=\"" + number(LEFT - 6) + "\" y=\"" + number(y + 4) +
               "\" text-anchor=\"end\" stroke=\"none\" fill=\"#333333\">" + markupEscaped(tickText(tick, axis)) +
               "</text>\n";
    }
    svg += "</g>\n";

    // One group per row: its categories stacked from the baseline.
    const size_t labelEvery =
        std::max((count + MOST_LABELS - 1) / MOST_LABELS, static_cast<size_t>(std::ceil(LABEL_PITCH / slot)));
    for (size_t i = 0; i < count; ++i) {
        const HistoryRow& row = view.rows[i];
        const double x = LEFT + slot * static_cast<double>(i);
        svg += "<g class=\"bar\" data-start=\"" + std::to_string(row.start) + "\" data-end=\"" +
               std::to_string(row.end) + "\">\n";
        svg += "<title>" + markupEscaped(labels[i]) + ": " + markupEscaped(humanSize(rowTotal(row))) + "</title>\n";
        uint64_t below = 0;
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            const double bottom = baseline - heightOf(below, axis.top);
            below += rowTotal(row, category);
            const double top = baseline - heightOf(below, axis.top);
            svg += "<rect x=\"" + number(x + slot * 0.1) + "\" y=\"" + number(top) + "\" width=\"" +
                   number(slot * 0.8) + "\" height=\"" + number(bottom - top) + "\" fill=\"" +
                   CATEGORY_COLOURS[category] + "\"/>\n";
        }
        svg += "</g>\n";
        if (i % labelEvery == 0) {
            const double labelX = x + slot / 2;
            const double labelY = baseline + 12;
            svg += "<text class=\"label\" x=\"" + number(labelX) + "\" y=\"" + number(labelY) +
                   "\" text-anchor=\"end\" transform=\"rotate(-60 " + number(labelX) + " " + number(labelY) + ")\">" +
                   markupEscaped(labels[i]) + "</text>\n";
        }
    }
    svg += "<line class=\"baseline\" x1=\"" + number(LEFT) + "\" y1=\"" + number(baseline) + "\" x2=\"" +
           number(LEFT + plotWidth) + "\" y2=\"" + number(baseline) + "\" stroke=\"#333333\"/>\n";

    // Each line (a limit, an estimate) dashed across the plot, named at its
    // end on a halo of the background that keeps the name legible over the
    // bars.
    for (const ChartLine& line : style.lines) {
        const double y = baseline - heightOf(line.bytes, axis.top);
        const char* colour = line.estimate ? ESTIMATE_COLOUR : LIMIT_COLOUR;
        svg += std::string("<g class=\"") + (line.estimate ? "estimate" : "limit") + "\" data-bytes=\"" +
               std::to_string(line.bytes) + "\">\n";
        svg += "<line x1=\"" + number(LEFT) + "\" y1=\"" + number(y) + "\" x2=\"" + number(LEFT + plotWidth) +
               "\" y2=\"" + number(y) + "\" stroke=\"" + colour + "\" stroke-width=\"2\" stroke-dasharray=\"" +
               (line.estimate ? "2 3" : "6 4") + "\"/>\n";
        svg += "<text class=\"halo\" x=\"" + number(LEFT + plotWidth - 4) + "\" y=\"" + number(y - 5) +
               "\" text-anchor=\"end\" fill=\"" + colour +
               "\" stroke=\"#ffffff\" stroke-width=\"4\" paint-order=\"stroke\" font-weight=\"bold\">" +
               markupEscaped(line.name + " " + humanSize(line.bytes)) + "</text>\n</g>\n";
    }

    // The legend, and the unit's name at the right end of its line, or on a
    // line below it where the plot is too narrow for both.
    svg += "<g class=\"legend\">\n";
    const double legendY = height - LEGEND_ROOM * (narrow ? 2 : 1) + 8;
    const double unitY = narrow ? legendY + LEGEND_ROOM : legendY;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const double x = LEFT + (narrow ? 90.0 : 110.0) * category;
        svg += "<rect x=\"" + number(x) + "\" y=\"" + number(legendY) + "\" width=\"12\" height=\"12\" fill=\"" +
               CATEGORY_COLOURS[category] + "\"/>\n";
        svg += "<text x=\"" + number(x + 18) + "\" y=\"" + number(legendY + 11) + "\">" + CATEGORY_NAMES[category] +
               "</text>\n";
    }
    svg += "</g>\n";

    svg += "<text class=\"axis-title\" x=\"16\" y=\"" + number(TOP + PLOT_HEIGHT / 2) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " + number(TOP + PLOT_HEIGHT / 2) +
           ")\">received + sent</text>\n";
    svg += "<text class=\"axis-title\" x=\"" + number(LEFT + plotWidth) + "\" y=\"" + number(unitY + 11) +
           "\" text-anchor=\"end\">" + markupEscaped(axisTitleOf(view)) + "</text>\n";
    svg += "</svg>\n";
    return svg;
}
