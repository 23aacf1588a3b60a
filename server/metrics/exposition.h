// The Prometheus text format (version 0.0.4), written by hand: a family's
// HELP and TYPE lines, then its samples, one per line. Label values are
// escaped (backslash, double quote, line feed), so a value that came from
// outside cannot end its line or forge another sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::server {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
public:
    // "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);
    void sample(std::string_view name, const Labels& labels, uint64_t value);
    void sample(std::string_view name, const Labels& labels, int64_t value);

    const std::string& text() const { return text_; }

private:
    void head(std::string_view name, const Labels& labels);

    std::string text_;
};

// A number as Prometheus writes it: the shortest text that reads back as
// the same double, and +Inf, -Inf, NaN.
std::string formatNumber(double value);

// The MIME type that Prometheus asks for and reads.
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace mv::server
