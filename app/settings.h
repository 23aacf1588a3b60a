// The tool's settings, read once at start-up from "Morvellan.ini" in the
// working directory, section "Morvellan". Never written back. Besides the
// values: the lines that tell the user of a key the tool does not know and
// of a web port it could not take as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/admin_ports.h"

namespace mv {

constexpr size_t kOverrideHostBuffer = 255;  // the value is cut to 254 characters
constexpr size_t kHistoryFileBuffer = 1024;  // a path; cut to 1023 characters
// Reaches nobody else's machine until a community points it at its server.
constexpr const char* kDefaultOverrideHost = "localhost";
constexpr const char* kIniFileName = "Morvellan.ini";
constexpr const char* kIniSection = "Morvellan";
// Unknown keys said at most; a file of nothing but strange keys gets no
// more lines than this.
constexpr size_t kMaxUnknownKeyLines = 8;

struct Settings {
    uint32_t httpPort = 3060;
    // "HttpPort" as written (empty when missing), for the line about a
    // value that is no port.
    std::string httpPortText;
    uint32_t adminPort = kAdminPortFirst;
    int32_t banStreaming = 1;
    int32_t checkForUpdates = 1;
    std::string overrideHost = kDefaultOverrideHost;
    int32_t sendEvidence = 1;
    int32_t showStanding = 1;
    std::string historyFile;  // empty: nothing is kept between runs
};

// Reads every key in the order "HttpPort", "AdminPort", "BanStreaming",
// "CheckForUpdates", "OverrideHost", "SendEvidence", "ShowStanding",
// "HistoryFile"; a missing file or key gives the default.
Settings readSettings(const std::string& iniPath);

// The INI path: the working directory, a separator and the file name.
std::string iniPathIn(const std::string& workingDirectory);

// One console line for each key of [Morvellan] in `iniText` that the tool
// does not know (names compared without case), naming the nearest key it
// knows; at most kMaxUnknownKeyLines, the last of them saying that more
// were left unsaid. Texts from the file are made safe for the console.
std::vector<std::string> unknownKeyLines(const std::string& iniText);

// The line that says which port the web interface took when "HttpPort"
// is not a port from 1 to 65535 (a value without digits reads as 0);
// none when it is one. `boundPort` is the port actually listened on.
std::optional<std::string> httpPortLine(const Settings& settings, uint16_t boundPort);

// The file's text, or empty when it cannot be read.
std::string readIniText(const std::string& iniPath);

}  // namespace mv
