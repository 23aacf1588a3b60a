// The update check: one plain HTTP query of the update server for
// "/version.txt" at start-up, and the offer to open the download address
// when the version named there is not this program's. Runs once, on the
// main thread, before the worker threads start; start-up waits for it, so
// every network step is bounded in time and the reply in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"
#include "platform/socket.h"
#include "platform/update_offer.h"

namespace mv {

constexpr uint16_t kUpdatePort = 80;
// A version file is a few dozen bytes; a reply that does not complete
// within this many is refused.
constexpr size_t kMaxVersionReplyBytes = 16 * 1024;
// Per address tried.
constexpr std::chrono::milliseconds kUpdateConnectTimeout{3000};
// For the whole exchange: connecting, sending and reading the reply. A dead
// or trickling server cannot hold start-up longer (name resolution, which
// the system's resolver bounds, comes on top).
constexpr std::chrono::milliseconds kUpdateTimeLimit{6000};

constexpr const char* kDownloadQuestion =
    "Would you like to download the new version of Morvellan?";

struct UpdateCheckLimits {
    std::chrono::milliseconds connectTimeout = kUpdateConnectTimeout;
    std::chrono::milliseconds timeLimit = kUpdateTimeLimit;
    size_t maxReplyBytes = kMaxVersionReplyBytes;
};

// Asks the update server named by `host` (a host name on port 80, or
// "host:port") for its version file and prints the outcome on the console:
// "Checking version..", then "Error finding version server.." when no
// address accepts, "Error retrieving version information.." for anything
// but a whole reply with status 200, "Version is up to date..", or "New
// version, %s, is available". A download address that is not a plain
// http(s) URL is then refused with "Download address refused.." and never
// opened; otherwise the user is asked through `offer` and, on Yes, the
// address is opened. Nothing is returned: the outcome never changes the
// rest of start-up.
void UpdateCheck(const std::string& host, UpdateOffer& offer, const UpdateCheckLimits& limits = {},
                 HostResolver resolve = resolveIpv4All);

}  // namespace mv
