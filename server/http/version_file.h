// The file the tool's update check reads at start-up (GET /version.txt):
// the newest version on the first line, the download address on the next,
// both ending in CR LF as the tool expects (it drops the byte before each
// line feed).
//
// Threads: pure; any thread.
#pragma once

#include <string>

#include "server/http/message.h"

namespace mv::server {

constexpr const char* kVersionFilePath = "/version.txt";

// What the file says ("LatestVersion", "DownloadAddress").
struct VersionFileSettings {
    std::string latestVersion;
    std::string downloadAddress;
};

// Empty when the settings make a usable file; otherwise the reason, for the
// start-up error line. The address must be http:// or https:// (the tool
// opens nothing else); it may be left empty only while the newest version
// is the tool's own, since then no tool ever offers it.
std::string versionFileProblem(const VersionFileSettings& settings);

Response versionFileResponse(const VersionFileSettings& settings);

}  // namespace mv::server
