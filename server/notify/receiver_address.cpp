#include "server/notify/receiver_address.h"

#include <algorithm>
#include <array>
#include <optional>

namespace mv::server {
namespace {

// A range and what it is; an embedded IPv4 address (at `embedded`, when
// set) is judged as itself instead.
struct Range {
    Ipv6Bytes prefix;
    int bits;
    Reach reach;
    std::optional<size_t> embedded;
};

bool inRange(const Ipv6Bytes& address, const Ipv6Bytes& prefix, int bits) {
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((address[i] & mask) != (prefix[i] & mask)) {
            return false;
        }
    }
    return true;
}

constexpr Ipv6Bytes v6(std::initializer_list<uint16_t> groups) {
    Ipv6Bytes bytes{};
    size_t at = 0;
    for (const uint16_t group : groups) {
        bytes[at++] = static_cast<uint8_t>(group >> 8);
        bytes[at++] = static_cast<uint8_t>(group & 0xff);
    }
    return bytes;
}

Ipv6Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return mappedIpv4({a, b, c, d});
}

// IPv4 ranges, as ::ffff:0:0/96 plus the IPv4 prefix; first match wins,
// the rest is public.
const std::vector<Range>& ipv4Ranges() {
    static const std::vector<Range> ranges = {
        {v4(0, 0, 0, 0), 96 + 8, Reach::Never, {}},          // "this network": 0.0.0.0 is this host
        {v4(224, 0, 0, 0), 96 + 4, Reach::Never, {}},        // multicast
        {v4(255, 255, 255, 255), 128, Reach::Never, {}},     // broadcast
        {v4(10, 0, 0, 0), 96 + 8, Reach::Private, {}},       // private
        {v4(100, 64, 0, 0), 96 + 10, Reach::Private, {}},    // shared (carrier NAT)
        {v4(127, 0, 0, 0), 96 + 8, Reach::Private, {}},      // loopback
        {v4(169, 254, 0, 0), 96 + 16, Reach::Private, {}},   // link-local, cloud metadata
        {v4(172, 16, 0, 0), 96 + 12, Reach::Private, {}},    // private
        {v4(192, 0, 0, 0), 96 + 24, Reach::Private, {}},     // protocol assignments
        {v4(192, 0, 2, 0), 96 + 24, Reach::Private, {}},     // documentation
        {v4(192, 168, 0, 0), 96 + 16, Reach::Private, {}},   // private
        {v4(198, 18, 0, 0), 96 + 15, Reach::Private, {}},    // benchmarking
        {v4(198, 51, 100, 0), 96 + 24, Reach::Private, {}},  // documentation
        {v4(203, 0, 113, 0), 96 + 24, Reach::Private, {}},   // documentation
        {v4(240, 0, 0, 0), 96 + 4, Reach::Private, {}},      // reserved
    };
    return ranges;
}

// IPv6 ranges; first match wins, and what none holds is not public.
const std::vector<Range>& ipv6Ranges() {
    static const std::vector<Range> ranges = {
        {v6({}), 128, Reach::Never, {}},                          // unspecified
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128, Reach::Private, {}},  // loopback
        {v6({0, 0, 0, 0, 0, 0xffff}), 96, Reach::Public, 12},     // IPv4-mapped
        {v6({0x64, 0xff9b}), 96, Reach::Public, 12},              // NAT64
        {v6({}), 96, Reach::Private, {}},                         // IPv4-compatible
        {v6({0x2002}), 16, Reach::Public, 2},                     // 6to4
        {v6({0xff00}), 8, Reach::Never, {}},                      // multicast
        {v6({0x2001, 0x0db8}), 32, Reach::Private, {}},           // documentation
        {v6({0x2001}), 23, Reach::Private, {}},                   // protocol assignments, Teredo
        {v6({0x2000}), 3, Reach::Public, {}},                     // global unicast
        // Everything else: unique-local fc00::/7, link-local fe80::/10,
        // site-local fec0::/10, discard 100::/64, unassigned.
    };
    return ranges;
}

Reach judge(const Ipv6Bytes& address, const std::vector<Range>& ranges, Reach otherwise) {
    for (const Range& range : ranges) {
        if (!inRange(address, range.prefix, range.bits)) {
            continue;
        }
        if (!range.embedded) {
            return range.reach;
        }
        const size_t at = *range.embedded;
        return judge(v4(address[at], address[at + 1], address[at + 2], address[at + 3]),
                     ipv4Ranges(), Reach::Public);
    }
    return otherwise;
}

bool isMapped(const Ipv6Bytes& address) {
    return inRange(address, v6({0, 0, 0, 0, 0, 0xffff}), 96);
}

bool isLoopback(const Ipv6Bytes& address) {
    return address == v6({0, 0, 0, 0, 0, 0, 0, 1}) || inRange(address, v4(127, 0, 0, 0), 96 + 8);
}

bool isUnspecified(const Ipv6Bytes& address) {
    return address == Ipv6Bytes{} || address == v4(0, 0, 0, 0);
}

}  // namespace

Ipv6Bytes mappedIpv4(const Ipv4Bytes& address) {
    Ipv6Bytes bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::copy(address.begin(), address.end(), bytes.begin() + 12);
    return bytes;
}

std::string addressText(const Ipv6Bytes& address) {
    if (isMapped(address)) {
        return std::to_string(address[12]) + "." + std::to_string(address[13]) + "." +
               std::to_string(address[14]) + "." + std::to_string(address[15]);
    }
    // Appended, not "[" + temporary: GCC 12 at -O3 takes the latter for an
    // overlapping copy and stops the release build.
    std::string text = "[";
    text += formatIpv6Address(address);
    text += ']';
    return text;
}

Reach reachOf(const Ipv6Bytes& address) {
    return judge(address, ipv6Ranges(), Reach::Private);
}

Reach reachOf(const Ipv6Bytes& address, uint16_t port, const std::vector<Listening>& listeners,
              const std::vector<Ipv6Bytes>& machine) {
    const Reach reach = reachOf(address);
    if (reach == Reach::Never) {
        return reach;
    }
    const bool ours = std::find(machine.begin(), machine.end(), address) != machine.end();
    for (const Listening& listening : listeners) {
        if (listening.port == port &&
            (listening.address == address ||
             (isUnspecified(listening.address) && (ours || isLoopback(address))))) {
            return Reach::Never;
        }
    }
    return ours ? Reach::Private : reach;
}

bool mayConnect(const ReceiverRules& rules, const Ipv6Bytes& address, uint16_t port,
                const std::vector<Ipv6Bytes>& machine) {
    const Reach reach = reachOf(address, port, rules.listeners, machine);
    return reach == Reach::Public || (reach == Reach::Private && rules.allowPrivate);
}

}  // namespace mv::server
