#include "app/settings.h"

#include <filesystem>

#include "platform/profile.h"

namespace mv {

Settings readSettings(const std::string& iniPath) {
    Settings s;
    s.httpPort = profileInt(iniPath, kIniSection, "HttpPort", 3060);
    s.adminPort =
        profileInt(iniPath, kIniSection, "AdminPort", static_cast<int32_t>(kAdminPortFirst));
    s.banStreaming = static_cast<int32_t>(profileInt(iniPath, kIniSection, "BanStreaming", 1));
    s.checkForUpdates =
        static_cast<int32_t>(profileInt(iniPath, kIniSection, "CheckForUpdates", 1));
    s.overrideHost = profileString(iniPath, kIniSection, "OverrideHost", kDefaultOverrideHost,
                                   kOverrideHostBuffer);
    s.sendEvidence = static_cast<int32_t>(profileInt(iniPath, kIniSection, "SendEvidence", 1));
    return s;
}

std::string iniPathIn(const std::string& workingDirectory) {
    return (std::filesystem::path(workingDirectory) / kIniFileName).string();
}

}  // namespace mv
