/*
 * Converts addresses between text and bytes in network order with inet_pton and inet_ntop, keeping
 * no state between calls.
 */
#include "platform/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace mv {

std::optional<Ipv4Bytes> parseIpv4Address(const std::string& text) {
    in_addr address{};
    // All four decimal parts are required: "10.1" yields 0 and so nullopt.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    Ipv4Bytes bytes{};
    const auto* raw = reinterpret_cast<const uint8_t*>(&address.s_addr);
    std::copy(raw, raw + bytes.size(), bytes.begin());
    return bytes;
}

bool isIpv4Address(const std::string& text) {
    return parseIpv4Address(text).has_value();
}

std::optional<Ipv6Bytes> parseIpv6Address(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    Ipv6Bytes bytes{};
    std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
    return bytes;
}

std::string formatIpv6Address(const Ipv6Bytes& address) {
    in6_addr raw{};
    std::copy(address.begin(), address.end(), std::begin(raw.s6_addr));
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &raw, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

bool isV4MappedAddress(const Ipv6Bytes& address) {
    in6_addr raw{};
    std::copy(address.begin(), address.end(), std::begin(raw.s6_addr));
    return IN6_IS_ADDR_V4MAPPED(&raw);
}

}  // namespace mv
