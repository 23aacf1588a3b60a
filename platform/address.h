// IP addresses as text, read and written the way the system's own
// conversions do, for code that keys limits and records by client address.
// Linux only (platform/linux).
//
// Threads: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mv {

using Ipv4Bytes = std::array<uint8_t, 4>;
using Ipv6Bytes = std::array<uint8_t, 16>;

// Dotted-quad IPv4 ("192.0.2.1"), in network order; none for anything else.
std::optional<Ipv4Bytes> parseIpv4Address(const std::string& text);
bool isIpv4Address(const std::string& text);

// Any IPv6 text form ("2001:db8::1", "::ffff:192.0.2.1"); none otherwise.
std::optional<Ipv6Bytes> parseIpv6Address(const std::string& text);
// The shortest text form ("2001:db8::"); empty if the system cannot write it.
std::string formatIpv6Address(const Ipv6Bytes& address);
// ::ffff:a.b.c.d, an IPv4 client on an IPv6 socket.
bool isV4MappedAddress(const Ipv6Bytes& address);

}  // namespace mv
