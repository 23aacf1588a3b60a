// Small text helpers that several folders share: ASCII case-insensitive
// comparison, and escaping for the three places text is written into markup.
// Pure functions, thread-safe; no locale is read (only 'A'..'Z' and
// 'a'..'z' have a case).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mv {

// The text with 'A'..'Z' turned into 'a'..'z'; every other byte kept.
std::string lowerAscii(std::string_view text);
// True when a and b have the same length and differ only in the case of
// ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// True when text begins with prefix, ignoring the case of ASCII letters.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The Levenshtein distance between a and b without regard to ASCII case.
size_t editDistanceIgnoringCase(std::string_view a, std::string_view b);
// The index of the name in `known` nearest to `name` by that distance (the
// first of equals), and the distance; {0, SIZE_MAX} when `known` is
// empty. For a settings file's misspelt key.
struct NearestName {
    size_t index = 0;
    size_t distance = static_cast<size_t>(-1);
};
NearestName nearestName(std::string_view name, std::span<const std::string_view> known);

// The value of a hexadecimal digit ('0'..'9', 'a'..'f', 'A'..'F'), or -1.
int hexDigitValue(char c);

// For HTML text and quoted attribute values: '&', '<', '>' and '"' become
// "&amp;", "&lt;", "&gt;" and "&quot;". The tool's status page.
std::string escapeHtml(std::string_view text);
// For XML text and attribute values: as escapeHtml, and '\'' becomes
// "&apos;" as well. The ban service's SOAP faults.
std::string escapeXml(std::string_view text);
// For a player's own words (names, chat) shown in the status page's log:
// only '<' and '>' become "&lt;" and "&gt;", so that no tag reaches the
// page; '&' passes, as it always has on that page.
std::string escapeTagBrackets(std::string_view text);

}  // namespace mv
