// Splits a server setting ("OverrideHost") into the name to resolve and the
// TCP port: "name" keeps the default port, "name:port" names its own. Used
// by the ban-service client and the update check. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The port of the ban service and the update server when the setting names
// none.
constexpr uint16_t kDefaultServerPort = 80;

struct HostPort {
    std::string host;
    uint16_t port = kDefaultServerPort;
};

// "name" gives {name, defaultPort}; "name:port" with a decimal port from 1
// to 65535 gives {name, port}. None for an empty name, an empty, non-decimal
// or out-of-range port, or more than one colon (IPv6 literals are not
// served: the clients speak IPv4 only).
std::optional<HostPort> splitHostPort(std::string_view text,
                                      uint16_t defaultPort = kDefaultServerPort);

}  // namespace mv
