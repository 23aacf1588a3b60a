/*
 * Cuts at the first colon and checks the port by hand, so a sign, a space or a second colon fails
 * the same digit test.
 */
#include "update/host_port.h"

namespace mv {

std::optional<HostPort> splitHostPort(std::string_view text, uint16_t defaultPort) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return HostPort{std::string(text), defaultPort};
    }
    const std::string_view host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    // Five digits reach 99999 at most, so the sum below cannot overflow.
    if (host.empty() || digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    uint32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // Leading zeros pass: "00080" gives 80.
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace mv
