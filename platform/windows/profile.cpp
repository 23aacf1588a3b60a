// Settings on Windows: the private-profile calls themselves.
#include <vector>

#include "platform/profile.h"
#include "platform/windows/win.h"

namespace mv {

// The result is unsigned, so a missing key with a default of -1 gives 4294967295.
uint32_t profileInt(const std::string& path, const std::string& section, const std::string& key,
                    int32_t defaultValue) {
    return GetPrivateProfileIntA(section.c_str(), key.c_str(), defaultValue, path.c_str());
}

std::string profileString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue,
                          size_t bufferSize) {
    // Without this, the call would have no room even for the terminator.
    if (bufferSize == 0) {
        return {};
    }
    std::vector<char> buffer(bufferSize, '\0');
    const DWORD n =
        GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), path.c_str());
    // The count excludes the terminator, so a bufferSize of 16 yields at most 15 characters;
    // longer values are cut.
    return std::string(buffer.data(), n);
}

}  // namespace mv
