// Settings on Linux: the file is read with the portable INI reader, which
// gives the answers of the Windows private-profile calls.
#include <fstream>
#include <sstream>

#include "common/ini.h"
#include "platform/profile.h"

namespace mv {
namespace {

// Reads the whole file into memory and lets iniLookup search it. A file that cannot be opened
// gives nullopt, so both callers answer with their default.
std::optional<std::string> lookup(const std::string& path, const std::string& section,
                                  const std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return iniLookup(text.str(), section, key);
}

}  // namespace

uint32_t profileInt(const std::string& path, const std::string& section, const std::string& key,
                    int32_t defaultValue) {
    std::optional<std::string> value = lookup(path, section, key);
    if (!value) {
        // The cast wraps a negative default: -1 comes back as 4294967295.
        return static_cast<uint32_t>(defaultValue);
    }
    return iniIntFromValue(*value, defaultValue);
}

std::string profileString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue,
                          size_t bufferSize) {
    // The default goes through the same cut below as a value from the file.
    std::string value = lookup(path, section, key).value_or(defaultValue);
    // Without this test bufferSize - 1 would wrap to the largest size_t and nothing would be cut.
    if (bufferSize == 0) {
        return {};
    }
    // One place is kept for the terminating NUL of a C buffer: with bufferSize 4, "hello" becomes
    // "hel".
    if (value.size() > bufferSize - 1) {
        value.resize(bufferSize - 1);
    }
    return value;
}

}  // namespace mv
