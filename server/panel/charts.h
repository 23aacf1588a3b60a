// Charts drawn on the server as inline SVG, so the statistics page needs
// no script: bars stacked per column, a scale on the left, a few labels
// below. Colours come from the stylesheet's classes, so they follow the
// page's light or dark scheme.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv::server {

struct ChartSeries {
    std::string name;
    std::string cssClass;         // "series-1" ... in the stylesheet
    std::vector<int64_t> values;  // one per column; missing ones are 0
};

// An SVG of stacked bars, one column per label. `title` names it for
// screen readers; every bar's tooltip says its column, series and value.
// At most `maxLabels` column labels are written, evenly spread.
std::string barChart(std::string_view id, std::string_view title,
                     const std::vector<std::string>& columns,
                     const std::vector<ChartSeries>& series, size_t maxLabels = 5);

// The upper end of a chart's scale: the smallest of 1, 2 and 5 times a
// power of ten that is at least `value` (and 1 for nothing at all).
int64_t scaleTop(int64_t value);

}  // namespace mv::server
