// What code that vets its outgoing connections needs from the system: the
// address and port inside a socket address as a client library hands it
// over, the machine's own addresses, and a socket opened the way that
// library asks for one. Linux only (platform/linux).
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/address.h"

namespace mv {

// An IPv4 address is held in its IPv6 form, ::ffff:a.b.c.d, so that one
// check covers both families.
struct Endpoint {
    Ipv6Bytes address{};
    uint16_t port = 0;
};

// The address and port of a sockaddr_in or sockaddr_in6 of `length`
// bytes; none for any other family or a short structure.
std::optional<Endpoint> readSocketAddress(const void* socketAddress, size_t length);

// Every address the machine's interfaces hold now (loopback included); an
// empty list when the system cannot say.
std::vector<Ipv6Bytes> machineAddresses();

// socket(family, type, protocol), close-on-exec; -1 on failure, with the
// system's code left in errno for the caller's library to report.
int openSocket(int family, int type, int protocol);

}  // namespace mv
