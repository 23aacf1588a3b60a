/*
 * Splits the text at its last colon, has the host part checked as an IPv4 address and adds up the
 * port digit by digit, giving nullopt at the first part that does not fit.
 */
#include "server/http/listen_address.h"

#include <cstddef>
#include <cstdint>

#include "platform/address.h"

namespace mv::server {
namespace {

// Eighteen digits stay below 10^18, so the int64_t sum cannot overflow before the range check.
// Leading zeros pass: "00080" is port 80.
constexpr size_t kMaxPortDigits = 18;
constexpr int64_t kMaxPort = 65535;

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string host(text.substr(0, colon));
    if (!isIpv4Address(host)) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > kMaxPortDigits) {
        return std::nullopt;
    }
    int64_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port > kMaxPort) {
        return std::nullopt;
    }
    return ListenAddress{host, static_cast<uint16_t>(port)};
}

}  // namespace mv::server
