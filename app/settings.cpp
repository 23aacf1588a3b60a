/*
 * Turns the INI file into the Settings values and into console lines about what in it was not
 * taken. The file is read in two ways: readSettings fetches one named value at a time, while
 * readIniText loads the raw text in which unknownKeyLines looks for keys that nobody asks for by
 * name. httpPortLine needs the finished Settings and the port already bound, so it comes last.
 * Nothing is kept between calls.
 */
#include "app/settings.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "common/console_text.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/text.h"
#include "platform/profile.h"

namespace mv {
namespace {

// A key that readSettings reads must also stand here, otherwise a user who sets it is told that it
// is ignored.
constexpr std::array<std::string_view, 8> kKnownKeys = {
    "HttpPort",     "AdminPort",    "BanStreaming", "CheckForUpdates",
    "OverrideHost", "SendEvidence", "ShowStanding", "HistoryFile"};

// The file is read whole only to name its keys; a settings file is small,
// and a huge one is read no further than this.
constexpr size_t kMaxIniTextBytes = 1024 * 1024;

}  // namespace

// Every field is overwritten, so the defaults passed here, not those in the struct, decide what a
// missing key gives; keep the two alike.
Settings readSettings(const std::string& iniPath) {
    Settings s;
    s.httpPort = profileInt(iniPath, kIniSection, "HttpPort", 3060);
    // Read a second time as text, because the number alone cannot show the user what was written.
    s.httpPortText = profileString(iniPath, kIniSection, "HttpPort", "", 30);
    s.adminPort =
        profileInt(iniPath, kIniSection, "AdminPort", static_cast<int32_t>(kAdminPortFirst));
    s.banStreaming = static_cast<int32_t>(profileInt(iniPath, kIniSection, "BanStreaming", 1));
    s.checkForUpdates =
        static_cast<int32_t>(profileInt(iniPath, kIniSection, "CheckForUpdates", 1));
    s.overrideHost = profileString(iniPath, kIniSection, "OverrideHost", kDefaultOverrideHost,
                                   kOverrideHostBuffer);
    s.sendEvidence = static_cast<int32_t>(profileInt(iniPath, kIniSection, "SendEvidence", 1));
    s.showStanding = static_cast<int32_t>(profileInt(iniPath, kIniSection, "ShowStanding", 1));
    s.historyFile = profileString(iniPath, kIniSection, "HistoryFile", "", kHistoryFileBuffer);
    return s;
}

std::string iniPathIn(const std::string& workingDirectory) {
    return (std::filesystem::path(workingDirectory) / kIniFileName).string();
}

std::string readIniText(const std::string& iniPath) {
    std::ifstream in(iniPath, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text(kMaxIniTextBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early, and gcount still tells how much arrived:
    // 300 bytes read shrink the text from 1048576 to 300.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::vector<std::string> unknownKeyLines(const std::string& iniText) {
    std::vector<std::pair<std::string, size_t>> unknown;  // name, nearest known key
    for (const std::string& name : iniKeys(iniText, kIniSection)) {
        const NearestName nearest = nearestName(name, kKnownKeys);
        if (nearest.distance != 0) {
            unknown.emplace_back(name, nearest.index);
        }
    }
    // One line is held back for the count when there are too many: 8 unknown keys give 8 named
    // lines, 9 give 7 named lines and "2 more".
    const size_t named =
        unknown.size() <= kMaxUnknownKeyLines ? unknown.size() : kMaxUnknownKeyLines - 1;
    std::vector<std::string> lines;
    for (size_t i = 0; i < named; ++i) {
        lines.push_back(strformat(
            "Unknown key %s in [Morvellan] of Morvellan.ini is ignored; did you mean %s?\n",
            consoleSafe(unknown[i].first).c_str(),
            std::string(kKnownKeys[unknown[i].second]).c_str()));
    }
    if (named < unknown.size()) {
        lines.push_back(
            strformat("%llu more unknown keys in [Morvellan] of Morvellan.ini are ignored\n",
                      static_cast<unsigned long long>(unknown.size() - named)));
    }
    return lines;
}

std::optional<std::string> httpPortLine(const Settings& settings, uint16_t boundPort) {
    // 0 and 70000 get the line, 1 and 65535 do not.
    if (settings.httpPort >= 1 && settings.httpPort <= 65535) {
        return std::nullopt;
    }
    return strformat(
        "HttpPort \"%s\" is not a port from 1 to 65535; the web interface took port %u instead..\n",
        consoleSafe(settings.httpPortText).c_str(), static_cast<unsigned>(boundPort));
}

}  // namespace mv
