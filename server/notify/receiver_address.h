// Which addresses a webhook's POST may connect to. An administrator types
// the address, but whoever holds an administrator's session (or a name
// whose DNS answer he controls) must not get a tool that posts into the
// server's own network: its database, the cloud's metadata service, the
// panel behind its loopback listener. So the address is judged after the
// name was resolved, on the very address the connection is about to use,
// and the spellings of an address (a name, 0x7f000001, 2130706433, 127.1,
// ::ffff:127.0.0.1) all come to the same bytes by then.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/address.h"

namespace mv::server {

// What kind of place an address is, for an outgoing POST.
enum class Reach {
    Public,   // a global unicast address of somebody else's
    Private,  // loopback, link-local, private, unique-local, shared,
              // reserved or documentation ranges, or one of this machine's
              // own addresses: a receiver on a LAN may be there
    Never,    // unspecified, multicast, broadcast, or one of the server's
              // own listeners: no receiver is ever there
};

// An address and port this server listens on (IPv4 as ::ffff:a.b.c.d; an
// unspecified address listens on every address of the machine).
struct Listening {
    Ipv6Bytes address{};
    uint16_t port = 0;
};

// The kind of `address` (IPv4 as ::ffff:a.b.c.d), without regard to a
// port: the embedded IPv4 address of a mapped, compatible, NAT64 or 6to4
// form is judged as itself.
Reach reachOf(const Ipv6Bytes& address);

// Where a webhook may connect, and the machine it runs on.
struct ReceiverRules {
    // "WebhookAllowPrivate": Private addresses are allowed too, for a
    // receiver on the community's own network. Never stays never.
    bool allowPrivate = false;
    std::vector<Listening> listeners;
};

// The kind of `address`:`port` for a server with `listeners` on a machine
// holding `machine` (its interfaces' addresses): reachOf() made stricter
// by the machine's own addresses (Private) and listeners (Never).
Reach reachOf(const Ipv6Bytes& address, uint16_t port, const std::vector<Listening>& listeners,
              const std::vector<Ipv6Bytes>& machine);

// Whether `rules` let a webhook connect to `address`:`port`.
bool mayConnect(const ReceiverRules& rules, const Ipv6Bytes& address, uint16_t port,
                const std::vector<Ipv6Bytes>& machine);

// An IPv4 address in its IPv6 form; and the text of an address as it is
// written in a URL's host (IPv4 dotted, IPv6 in brackets), for messages.
Ipv6Bytes mappedIpv4(const Ipv4Bytes& address);
std::string addressText(const Ipv6Bytes& address);

}  // namespace mv::server
