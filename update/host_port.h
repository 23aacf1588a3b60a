// Splits a server setting such as "bans.example" or "127.0.0.1:8080" into a
// host name and a TCP port. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// A text without a colon is a host name on `defaultPort`. "host:port" gives
// that port: 1 to 5 decimal digits, 1..65535. None for an empty host before
// the colon, a port that is not such a number, or more than one colon (the
// servers are reached over IPv4 only).
std::optional<HostPort> splitHostPort(std::string_view text, uint16_t defaultPort);

}  // namespace mv
