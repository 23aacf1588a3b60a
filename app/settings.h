// The tool's settings, read once at start-up from "Morvellan.ini" in the
// working directory, section "Morvellan". Never written back.
#pragma once

#include <cstdint>
#include <string>

#include "common/admin_ports.h"

namespace mv {

constexpr size_t kOverrideHostBuffer = 255;  // the value is cut to 254 characters
// Reaches nobody else's machine until a community points it at its server.
constexpr const char* kDefaultOverrideHost = "localhost";
constexpr const char* kIniFileName = "Morvellan.ini";
constexpr const char* kIniSection = "Morvellan";

struct Settings {
    uint32_t httpPort = 3060;
    uint32_t adminPort = kAdminPortFirst;
    int32_t banStreaming = 1;
    int32_t checkForUpdates = 1;
    std::string overrideHost = kDefaultOverrideHost;
    int32_t sendEvidence = 1;
};

// Reads every key in the order "HttpPort", "AdminPort", "BanStreaming",
// "CheckForUpdates", "OverrideHost", "SendEvidence"; a missing file or key
// gives the default.
Settings readSettings(const std::string& iniPath);

// The INI path: the working directory, a separator and the file name.
std::string iniPathIn(const std::string& workingDirectory);

}  // namespace mv
