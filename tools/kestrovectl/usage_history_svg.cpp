// The history as a self-contained SVG bar chart: a stacked bar per row, one
// colour per category, a size axis, the row labels, a title and a legend.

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
constexpr double PLOT_WIDTH = 720;  // the plot's width, or 8 a row where there are more
constexpr double MIN_SLOT = 8;
constexpr const char* LIMIT_COLOUR = "#d62728";
constexpr int MOST_LABELS = 40;  // row labels shown at most; the rest are thinned out

std::string number(double value) {
    return formatText("%.2f", value);
}

std::string escaped(const std::string& text) {
    std::string out;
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
        default:
            out += c;
        }
    }
    return out;
}

// Height on the plot of `part` against the axis top `top`.
double heightOf(uint64_t part, double top) {
    return top <= 0 ? 0.0 : static_cast<double>(static_cast<long double>(part) / top * PLOT_HEIGHT);
}

// "2026-03-01", the local date of `time`.
std::string dateOf(int32_t time) {
    return localTimeFormatted(time, "%Y-%m-%d");
}

// "5 MiB", "0.25 GiB": a tick of the axis.
std::string tickText(double bytes, const SizeAxis& axis) {
    if (bytes == 0)
        return "0";
    return formatText("%g %s", bytes / static_cast<double>(axis.unit), axis.unitName);
}

std::string axisTitleOf(const HistoryView& view) {
    static constexpr const char* TITLES[] = {"local hour", "local day", "billing period"};
    return std::string(TITLES[static_cast<int>(view.unit)]) + ", oldest first";
}

// The kind of rows and the dates they span, once.
std::string titleOf(const HistoryView& view, const std::vector<std::string>& labels) {
    static constexpr const char* TITLES[] = {"Hourly usage", "Daily usage", "Usage per billing period"};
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
        from = dateOf(first.start);
        to = dateOf(last.start);
        break;
    case HistoryRequest::Unit::periods:
        from = dateOf(first.start);
        to = dateOf(last.end - 1);
        break;
    }
    return title + ", " + from + (from == to ? "" : " \u2013 " + to);
}

}  // namespace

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

std::string historySvg(const HistoryView& view) {
    const std::vector<std::string> labels = rowLabels(view);
    const size_t count = view.rows.size();
    // The bars fill the plot, down to a few pixels each for long spans.
    const double plotWidth = std::max(PLOT_WIDTH, MIN_SLOT * static_cast<double>(count));
    const double slot = count == 0 ? plotWidth : plotWidth / static_cast<double>(count);
    const double width = LEFT + plotWidth + RIGHT;
    const double height = TOP + PLOT_HEIGHT + LABEL_ROOM + LEGEND_ROOM;
    const double baseline = TOP + PLOT_HEIGHT;

    uint64_t largest = 0;
    for (const HistoryRow& row : view.rows)
        largest = std::max(largest, rowTotal(row));
    // A billing period's limits are drawn, and the axis reaches them.
    struct LimitLine {
        const char* name;
        uint64_t bytes;
    };
    std::vector<LimitLine> limits;
    if (view.unit == HistoryRequest::Unit::periods) {
        for (const LimitLine limit : {LimitLine{"wifi", view.wifiLimit}, LimitLine{"cellular", view.cellularLimit}}) {
            if (limit.bytes != 0) {
                limits.push_back(limit);
                largest = std::max(largest, limit.bytes);
            }
        }
    }
    const SizeAxis axis = sizeAxis(largest);

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" + number(height) +
           "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text class=\"title\" x=\"" + number(width / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           escaped(titleOf(view, labels)) + "</text>\n";

    // The size axis: a tick and grid line at every step up to the top.
    svg += "<g class=\"axis\" stroke=\"#cccccc\">\n";
    const auto steps = static_cast<int>(std::lround(axis.top / axis.step));
    for (int index = 0; index <= steps; ++index) {
        const double tick = axis.step * index;
        const double y = baseline - PLOT_HEIGHT * tick / axis.top;
        svg += "<line class=\"tick\" data-bytes=\"" + formatText("%.0f", tick) + "\" x1=\"" + number(LEFT) +
               "\" y1=\"" + number(y) + "\" x2=\"" + number(LEFT + plotWidth) + "\" y2=\"" + number(y) + "\"/>\n";
        svg += "<text x=\"" + number(LEFT - 6) + "\" y=\"" + number(y + 4) +
               "\" text-anchor=\"end\" stroke=\"none\" fill=\"#333333\">" + escaped(tickText(tick, axis)) + "</text>\n";
    }
    svg += "</g>\n";

    // One group per row: its categories stacked from the baseline.
    const size_t labelEvery = (count + MOST_LABELS - 1) / MOST_LABELS;
    for (size_t i = 0; i < count; ++i) {
        const HistoryRow& row = view.rows[i];
        const double x = LEFT + slot * static_cast<double>(i);
        svg += "<g class=\"bar\" data-start=\"" + std::to_string(row.start) + "\" data-end=\"" +
               std::to_string(row.end) + "\">\n";
        svg += "<title>" + escaped(labels[i]) + ": " + escaped(humanSize(rowTotal(row))) + "</title>\n";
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
                   escaped(labels[i]) + "</text>\n";
        }
    }
    svg += "<line x1=\"" + number(LEFT) + "\" y1=\"" + number(baseline) + "\" x2=\"" + number(LEFT + plotWidth) +
           "\" y2=\"" + number(baseline) + "\" stroke=\"#333333\"/>\n";

    // Each monthly limit as a dashed line across the plot, named at its end
    // on a white halo that keeps the name legible over the bars.
    for (const LimitLine& limit : limits) {
        const double y = baseline - heightOf(limit.bytes, axis.top);
        svg += "<g class=\"limit\" data-bytes=\"" + std::to_string(limit.bytes) + "\">\n";
        svg += "<line x1=\"" + number(LEFT) + "\" y1=\"" + number(y) + "\" x2=\"" + number(LEFT + plotWidth) +
               "\" y2=\"" + number(y) + "\" stroke=\"" + LIMIT_COLOUR +
               "\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n";
        svg += "<text x=\"" + number(LEFT + plotWidth - 4) + "\" y=\"" + number(y - 5) +
               "\" text-anchor=\"end\" fill=\"" + LIMIT_COLOUR +
               "\" stroke=\"#ffffff\" stroke-width=\"4\" paint-order=\"stroke\" font-weight=\"bold\">" +
               escaped(std::string(limit.name) + " limit " + humanSize(limit.bytes)) + "</text>\n</g>\n";
    }

    svg += "<g class=\"legend\">\n";
    const double legendY = height - LEGEND_ROOM + 8;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const double x = LEFT + 110.0 * category;
        svg += "<rect x=\"" + number(x) + "\" y=\"" + number(legendY) + "\" width=\"12\" height=\"12\" fill=\"" +
               CATEGORY_COLOURS[category] + "\"/>\n";
        svg += "<text x=\"" + number(x + 18) + "\" y=\"" + number(legendY + 11) + "\">" + CATEGORY_NAMES[category] +
               "</text>\n";
    }
    svg += "</g>\n";

    svg += "<text class=\"axis-title\" x=\"16\" y=\"" + number(TOP + PLOT_HEIGHT / 2) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " + number(TOP + PLOT_HEIGHT / 2) +
           ")\">received + sent</text>\n";
    svg += "<text class=\"axis-title\" x=\"" + number(LEFT + plotWidth) + "\" y=\"" + number(legendY + 11) +
           "\" text-anchor=\"end\">" + escaped(axisTitleOf(view)) + "</text>\n";
    svg += "</svg>\n";
    return svg;
}
