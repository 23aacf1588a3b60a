// Splits "host:port" text: a server setting ("OverrideHost") into the name
// to resolve and the TCP port, and a Host header into its name and port
// digits. Used by the ban-service client, the update check and the web
// server. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The port of the ban service and the update server when the setting names
// none.
constexpr uint16_t kDefaultServerPort = 80;

// The two parts of "name", "name:digits", "[literal]" or "[literal]:digits",
// as they are written (the brackets of an IPv6 literal kept).
struct HostPortText {
    std::string_view name;
    std::string_view port;  // the digits; empty when no port is written
};

// None for an empty name, an unclosed '[', anything but ":digits" after a
// name, or a port of no digits, more than five or a non-digit (a second
// colon included). The port's value is not checked.
std::optional<HostPortText> splitHostPortText(std::string_view text);

struct HostPort {
    std::string host;
    uint16_t port = kDefaultServerPort;
};

// "name" gives {name, defaultPort}; "name:port" with a decimal port from 1
// to 65535 gives {name, port}. None for an empty name, an empty, non-decimal
// or out-of-range port, more than one colon, or a bracketed IPv6 literal
// (the clients speak IPv4 only).
std::optional<HostPort> splitHostPort(std::string_view text,
                                      uint16_t defaultPort = kDefaultServerPort);

}  // namespace mv
