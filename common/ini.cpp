/*
 * Walks the text line by line on string views and copies into strings only what it returns. One
 * walker finds the section and hands its key lines to a callback; the lookup stops it at the first
 * match, while the listing lets it run to the section's end. The integer conversion stands apart
 * and works on a value already looked up.
 */
#include "common/ini.h"

#include <algorithm>

#include "common/text.h"

namespace mv {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Calls visit(name, line) for each key line of the first `section` of that
// name, in order, until it returns true; `name` is the trimmed text before
// '=' (the whole line when there is none).
template <class Visit>
void walkSection(std::string_view text, std::string_view section, Visit&& visit) {
    bool seenSection = false;  // only the first section of this name is searched
    bool inSection = false;
    size_t pos = 0;
    // The last line sets pos to size + 1, which ends the loop; text ending in a newline gives one
    // more, empty line, skipped below.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // A header without ']' is not a header; it reads as a key line.
            const size_t close = line.rfind(']');
            if (close != std::string_view::npos) {
                // Any further header ends the walk, even one repeating the section's name.
                if (inSection) {
                    return;
                }
                // The name between the brackets is compared untrimmed: "[ Net ]" does not match
                // "Net".
                inSection = !seenSection && equalsIgnoreCase(line.substr(1, close - 1), section);
                seenSection = seenSection || inSection;
                continue;
            }
        }
        if (inSection && visit(trim(line.substr(0, line.find('='))), line)) {
            return;
        }
    }
}

}  // namespace

std::optional<std::string> iniLookup(std::string_view text, std::string_view section,
                                     std::string_view key) {
    std::optional<std::string> found;
    walkSection(text, section, [&](std::string_view name, std::string_view line) {
        if (!equalsIgnoreCase(name, key)) {
            return false;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            // A key line without '=' counts as present with an empty value.
            found = std::string();
            return true;
        }
        std::string_view value = trim(line.substr(eq + 1));
        // The size check keeps a lone quote as it is; trimming came first, so spaces inside the
        // quotes survive.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        found = std::string(value);
        return true;
    });
    return found;
}

std::vector<std::string> iniKeys(std::string_view text, std::string_view section) {
    std::vector<std::string> names;
    walkSection(text, section, [&](std::string_view name, std::string_view) {
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& seen) { return equalsIgnoreCase(seen, name); })) {
            names.emplace_back(name);
        }
        return false;
    });
    return names;
}

uint32_t iniIntFromValue(std::string_view value, int32_t defaultValue) {
    constexpr size_t kIntBufferChars = 29;  // the call reads the value into 30 characters
    // The cut comes before white space is skipped, so leading spaces use it up: 27 spaces and
    // "123" give 12.
    value = value.substr(0, std::min(value.size(), kIntBufferChars));
    // Only a truly empty value gets the default; "abc" gives 0.
    if (value.empty()) {
        return static_cast<uint32_t>(defaultValue);
    }
    size_t i = 0;
    // The cast keeps bytes from 0x80 up, negative where char is signed, from passing as white
    // space.
    while (i < value.size() && static_cast<unsigned char>(value[i]) <= ' ') {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    uint32_t result = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        result = result * 10u + static_cast<uint32_t>(value[i] - '0');
    }
    // Negation wraps too: "-1" gives 4294967295.
    return negative ? 0u - result : result;
}

}  // namespace mv
