/*
 * Turns columns of numbers into the text of an SVG picture of stacked bars. barChart adds up each
 * column, asks scaleTop for a round upper end no lower than the tallest stack, and converts values
 * to heights against it. It writes gridlines, then bars, then column labels, and as SVG paints in
 * document order the bars cover the lines. SVG's y axis points down, so heights are subtracted
 * from the bottom of the plot.
 */
#include "server/panel/charts.h"

#include <algorithm>

#include "common/format.h"
#include "common/text.h"

namespace mv::server {
namespace {

// Units of the viewBox, not screen pixels: the drawing scales to the size the page gives it.
constexpr double kWidth = 720;
constexpr double kHeight = 240;
constexpr double kLeft = 48;    // room for the scale
constexpr double kBottom = 28;  // room for the column labels
constexpr double kTop = 8;

// SVG is XML: its texts and quoted attributes take XML's escapes.
std::string escaped(std::string_view text) {
    return escapeXml(text);
}

std::string number(double value) {
    return strformat("%.1f", value);
}

}  // namespace

// Tries 1, 2, 5, 10, 20, 50 and so on and takes the first that is large enough: 37 gives 50. The
// result is at least 1, so barChart can divide by it.
int64_t scaleTop(int64_t value) {
    if (value <= 1) {
        return 1;
    }
    for (int64_t power = 1;; power *= 10) {
        for (const int64_t step : {1, 2, 5}) {
            if (step * power >= value) {
                return step * power;
            }
        }
        // Stops before the next products could overflow; a value beyond the last step tried
        // becomes its own top.
        if (power > INT64_MAX / 100) {
            return value;
        }
    }
}

std::string barChart(std::string_view id, std::string_view title,
                     const std::vector<std::string>& columns,
                     const std::vector<ChartSeries>& series, size_t maxLabels) {
    const size_t count = columns.size();
    // Negative values count as 0, so a stack only grows upwards. Totals and bars both read through
    // here, which keeps the tallest stack within the scale.
    const auto valueAt = [](const ChartSeries& s, size_t i) {
        return i < s.values.size() ? std::max<int64_t>(s.values[i], 0) : int64_t{0};
    };
    int64_t highest = 0;
    for (size_t i = 0; i < count; ++i) {
        int64_t total = 0;
        for (const ChartSeries& s : series) {
            total += valueAt(s, i);
        }
        highest = std::max(highest, total);
    }
    const int64_t top = scaleTop(highest);
    const double plotWidth = kWidth - kLeft;
    const double plotHeight = kHeight - kTop - kBottom;
    const double column = count == 0 ? plotWidth : plotWidth / static_cast<double>(count);
    // Ninety columns are about 7.5 wide and give up 15% to the gap; columns of 4 or less touch.
    const double gap = column > 4 ? column * 0.15 : 0;

    std::string svg = "<svg class=\"chart\" id=\"" + escaped(id) + "\" viewBox=\"0 0 " +
                      number(kWidth) + " " + number(kHeight) +
                      "\" role=\"img\" aria-labelledby=\"" + escaped(id) + "-title\">";
    svg += "<title id=\"" + escaped(id) + "-title\">" + escaped(title) + "</title>";
    // The scale: 0, half and the top.
    for (const int64_t mark : {int64_t{0}, top / 2, top}) {
        // With a top of 50 the middle mark is 25, and in a plot 204 high it lies at 8 + 204 - 102
        // = 110. An odd top halves downwards: 5 gives 2, drawn at the height of 2.
        const double y =
            kTop + plotHeight - plotHeight * static_cast<double>(mark) / static_cast<double>(top);
        svg += "<line class=\"grid\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kWidth) +
               "\" y1=\"" + number(y) + "\" y2=\"" + number(y) + "\"/>";
        svg += "<text class=\"axis\" x=\"" + number(kLeft - 6) + "\" y=\"" + number(y + 4) +
               "\" text-anchor=\"end\">" + std::to_string(mark) + "</text>";
    }
    for (size_t i = 0; i < count; ++i) {
        double base = kTop + plotHeight;
        const double x = kLeft + column * static_cast<double>(i) + gap / 2;
        for (const ChartSeries& s : series) {
            const int64_t value = valueAt(s, i);
            if (value == 0) {
                continue;
            }
            const double height =
                plotHeight * static_cast<double>(value) / static_cast<double>(top);
            base -= height;
            svg += "<rect class=\"" + escaped(s.cssClass) + "\" x=\"" + number(x) + "\" y=\"" +
                   number(base) + "\" width=\"" + number(column - gap) + "\" height=\"" +
                   number(height) + "\"><title>" + escaped(columns[i]) + ": " + escaped(s.name) +
                   " " + std::to_string(value) + "</title></rect>";
        }
    }
    const size_t labels = std::min(maxLabels, count);
    // Every column labelled (a few wide ones): each label sits centred on
    // its own. Only some (many narrow days): the outer ones are held inside
    // the chart by their anchors, which would push a neighbour's label into
    // theirs were the columns wide.
    const bool everyColumn = labels == count;
    for (size_t n = 0; n < labels; ++n) {
        // Spreads the labels from the first column to the last: 5 over 90 columns take 0, 22, 44,
        // 66 and 89. A single label is handled apart, as labels - 1 would then divide by 0.
        const size_t i = labels == 1 ? 0 : n * (count - 1) / (labels - 1);
        const double x = kLeft + column * (static_cast<double>(i) + 0.5);
        const char* anchor = everyColumn                     ? "middle"
                             : n == 0 && labels > 1          ? "start"
                             : n + 1 == labels && labels > 1 ? "end"
                                                             : "middle";
        svg += "<text class=\"axis\" x=\"" + number(x) + "\" y=\"" + number(kHeight - 8) +
               "\" text-anchor=\"" + anchor + "\">" + escaped(columns[i]) + "</text>";
    }
    svg += "</svg>";
    return svg;
}

}  // namespace mv::server
