// The file the tool's update check reads at start-up (GET /version.txt):
// the newest version on the first line, the download address on the next,
// both ending in CR LF as the tool expects (it drops the byte before each
// line feed).
//
// Threads: pure; any thread.
#pragma once

#include <string>

#include "server/http/message.h"
#include "server/settings.h"

namespace mv::server {

constexpr const char* kVersionFilePath = "/version.txt";

// Empty when the settings make a usable file; otherwise the reason, for the
// start-up error line. The address must be http:// or https:// (the tool
// opens nothing else); it may be left empty only while the newest version
// is the tool's own, since then no tool ever offers it.
std::string versionFileProblem(const ServerSettings& settings);

Response versionFileResponse(const ServerSettings& settings);

}  // namespace mv::server
