// A reader of INI text that gives the same answers as the Windows
// private-profile calls (as Wine implements them): sections and keys are
// matched without regard to case, the first section and the first key of a
// name win, white space around names and values is trimmed, one pair of
// matching quotes around a value is dropped, and lines starting with ';' are
// comments. Pure functions over text; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// The value of `key` in `section`, or nothing when either is missing.
std::optional<std::string> iniLookup(std::string_view text, std::string_view section,
                                     std::string_view key);

// The key names of the first `section` of that name, in the order they
// appear and as they are spelt there, each name once (the first spelling):
// every name iniLookup would find in it, and no other. Empty when the
// section is missing.
std::vector<std::string> iniKeys(std::string_view text, std::string_view section);

// The integer conversion of GetPrivateProfileIntA applied to a value that is
// present: the value is first cut to 29 characters (the call's own buffer),
// then white space is skipped, an optional sign taken, and decimal digits
// read up to the first other character, wrapping modulo 2^32. An empty value
// gives `defaultValue`.
uint32_t iniIntFromValue(std::string_view value, int32_t defaultValue);

}  // namespace mv
