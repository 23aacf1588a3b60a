// Settings from an INI file with the results of the Windows private-profile
// calls: a missing file, section or key gives the default. Thread-safe
// (each call reads the file anew, as the Windows calls do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mv {

// GetPrivateProfileIntA: the value's leading decimal digits (after white
// space and an optional sign), no digits giving 0; an empty or missing value
// gives `defaultValue`. Negative values come back as their 32-bit two's
// complement.
uint32_t profileInt(const std::string& path, const std::string& section, const std::string& key,
                    int32_t defaultValue);

// GetPrivateProfileStringA into a buffer of `bufferSize` bytes: a missing key
// gives `defaultValue`; the result holds at most bufferSize - 1 characters.
std::string profileString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue,
                          size_t bufferSize);

}  // namespace mv
