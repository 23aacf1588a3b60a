// Removes the game's colour codes (a caret and one digit) from names and
// chat lines and, for the web page, escapes the angle brackets. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

enum SanitiseMode : uint8_t { ForConsole = 0, ForHtml = 1 };

// Replaces every occurrence of the non-empty `find` by `with`, searching on
// after each inserted text, so inserted text is never searched again.
void replaceAll(std::string& text, std::string_view find, std::string_view with);

// ForConsole: removes "^0".."^9", one pass per digit in ascending order.
// Any non-zero mode (ForHtml) first writes "<" as "&lt;" and ">" as "&gt;".
// One pass per digit means a caret brought next to a digit by an earlier
// removal may survive ("^^11" gives "^1").
void sanitiseText(std::string& text, uint8_t mode);

}  // namespace mv
