// The history as a self-contained SVG bar chart: a stacked bar per row, one
// colour per category, a size axis, the row labels, a title and a legend.

#include <algorithm>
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
constexpr int GRID_LINES = 4;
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

// Height on the plot of `part` against the axis top `whole`.
double heightOf(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(static_cast<long double>(part) / whole * PLOT_HEIGHT);
}

std::string axisTitleOf(const HistoryView& view) {
    static constexpr const char* TITLES[] = {"local hour", "local day", "billing period"};
    return std::string(TITLES[static_cast<int>(view.unit)]) + ", oldest first";
}

std::string titleOf(const HistoryView& view, const std::vector<std::string>& labels) {
    static constexpr const char* UNITS[] = {"hour", "day", "billing period"};
    std::string title = "Usage per " + std::string(UNITS[static_cast<int>(view.unit)]);
    if (!labels.empty())
        title += ": " + labels.front() + (labels.size() > 1 ? " \u2013 " + labels.back() : "");
    return title;
}

}  // namespace

std::string historySvg(const HistoryView& view) {
    const std::vector<std::string> labels = rowLabels(view);
    const size_t count = view.rows.size();
    const double slot = count == 0 ? 40 : std::clamp(720.0 / static_cast<double>(count), 8.0, 48.0);
    const double plotWidth = std::max(720.0, slot * static_cast<double>(count));
    const double width = LEFT + plotWidth + RIGHT;
    const double height = TOP + PLOT_HEIGHT + LABEL_ROOM + LEGEND_ROOM;
    const double baseline = TOP + PLOT_HEIGHT;

    uint64_t largest = 0;
    for (const HistoryRow& row : view.rows)
        largest = std::max(largest, rowTotal(row));

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" + number(height) +
           "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text class=\"title\" x=\"" + number(width / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           escaped(titleOf(view, labels)) + "</text>\n";

    // The size axis: grid lines at quarters of the largest row.
    svg += "<g class=\"axis\" stroke=\"#cccccc\">\n";
    for (int line = 0; line <= GRID_LINES; ++line) {
        const double y = baseline - PLOT_HEIGHT * line / GRID_LINES;
        svg += "<line x1=\"" + number(LEFT) + "\" y1=\"" + number(y) + "\" x2=\"" + number(LEFT + plotWidth) +
               "\" y2=\"" + number(y) + "\"/>\n";
        const uint64_t size = static_cast<uint64_t>(static_cast<long double>(largest) * line / GRID_LINES);
        svg += "<text x=\"" + number(LEFT - 6) + "\" y=\"" + number(y + 4) +
               "\" text-anchor=\"end\" stroke=\"none\" fill=\"#333333\">" + escaped(humanSize(size)) + "</text>\n";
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
            const double bottom = baseline - heightOf(below, largest);
            below += rowTotal(row, category);
            const double top = baseline - heightOf(below, largest);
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
