/*
 * Builds a metrics page in one growing string. A caller opens a family with family(), then adds
 * its samples; each sample writes name and labels through head(), then the value and the line's
 * end. The order is the caller's to keep: a family's samples belong directly behind its header
 * lines.
 */
#include "server/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace mv::server {

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ");
    // HELP text escapes backslash and line feed only.
    for (const char ch : help) {
        if (ch == '\\') {
            text_.append("\\\\");
        } else if (ch == '\n') {
            text_.append("\\n");
        } else {
            text_.push_back(ch);
        }
    }
    text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Leaves the line open after one space, ready for the value: `up ` without labels, `up{kind="a"} `
// with one. Names go in as given; only label values are escaped.
void Exposition::head(std::string_view name, const Labels& labels) {
    text_.append(name);
    if (labels.empty()) {
        text_.push_back(' ');
        return;
    }
    text_.push_back('{');
    bool first = true;
    for (const auto& [label, value] : labels) {
        if (!first) {
            text_.push_back(',');
        }
        first = false;
        text_.append(label).append("=\"");
        for (const char ch : value) {
            if (ch == '\\') {
                text_.append("\\\\");
            } else if (ch == '"') {
                text_.append("\\\"");
            } else if (ch == '\n') {
                text_.append("\\n");
            } else {
                text_.push_back(ch);
            }
        }
        text_.push_back('"');
    }
    text_.append("} ");
}

std::string formatNumber(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    if (std::isnan(value)) {
        return "NaN";
    }
    // Plain decimals where they stay short ("0.0005", as bucket bounds are
    // usually written), the shortest form otherwise.
    const double size = std::fabs(value);
    // The shortest form alone would turn 0.0005 into 5e-04. Fixed notation within this range stays
    // well under the buffer's 64 characters. Zero is named apart because it lies below 1e-6.
    const bool plain = size == 0 || (size >= 1e-6 && size < 1e15);
    char buffer[64];
    const auto [end, ec] =
        plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
              : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
    head(name, labels);
    text_.append(formatNumber(value)).push_back('\n');
}

// Integers have their own overloads so that a large count keeps every digit; a double is exact
// only up to 2^53.
void Exposition::sample(std::string_view name, const Labels& labels, uint64_t value) {
    head(name, labels);
    text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::sample(std::string_view name, const Labels& labels, int64_t value) {
    head(name, labels);
    text_.append(std::to_string(value)).push_back('\n');
}

}  // namespace mv::server
