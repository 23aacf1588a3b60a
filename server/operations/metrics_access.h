// Who may read the panel's /metrics: its figures are for the operator's
// scraper, and some of them (why reports were refused) are feedback an
// attacker would tune his reports by. A client on this machine may, as a
// scraper beside the server does, but only one whose connection is its own:
// behind a proxy on the same machine every request arrives from loopback,
// so a request the TrustProxy address forwarded never counts as local,
// whatever client it names. Anyone else needs the MetricsToken setting as
// Prometheus's scrape configuration sends it:
//
//   Authorization: Bearer <token>
//
// compared in constant time. The token is a secret: nothing here logs it.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace mv::server {

constexpr size_t kMinMetricsTokenChars = 16;
constexpr size_t kMaxBearerTokenChars = 256;

// Text a bearer token may be (RFC 6750's token68: letters, digits and
// -._~+/, then any '='), minChars to kMaxBearerTokenChars long.
bool isBearerToken(std::string_view text, size_t minChars);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool isLoopbackAddress(const std::string& address);

// Whether `request` may read the metrics; `token` empty: only local
// clients may.
bool mayReadMetrics(const Request& request, const std::string& token);

}  // namespace mv::server
