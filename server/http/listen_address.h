// Where a listener binds: an IPv4 address and a port ("0.0.0.0:80"); port 0
// lets the system choose (the start-up lines show the chosen one).
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::server {

struct ListenAddress {
    std::string address;
    uint16_t port = 0;
};

// "a.b.c.d:port" with a decimal port from 0 to 65535; none otherwise.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace mv::server
