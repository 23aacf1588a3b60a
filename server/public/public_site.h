// The public side of the ban service: a searchable list of active bans, a
// page per banned player with the reason, the expiry, the state of his
// appeals (open, or answered and whether the ban was lifted; never their
// text) and an appeal form, and a JSON read API for other tools:
//
//   GET /api/v1/bans?ids=1,2,3   (1 to kMaxApiIds ids)
//   200 [{"id":"1","banned":true,"score":3,"expires":1760000000000}, ...]
//       ids are strings (they exceed JavaScript's safe integers); "expires"
//       is ms since the epoch, null for a permanent ban or no ban.
//   400 {"error":"..."} for bad input, 429 with Retry-After over the rate.
//
// The API, the pages and appeals are rate limited per client address in
// this process (see RateLimiter): each copy of the server counts for
// itself. Open appeals are bounded in the database (AppealLimits) per
// address, per network (networkOf: a /24, a /48) and in all, never per ban,
// so that no number of strangers' appeals keeps the player's own out. The
// ban list reads from a position in the list, never past an offset, so its
// last page costs what its first does.
//
// Threads: handle() may be called from any number of threads at once. It
// answers at once what needs no database (rate limits, bad input, the
// style sheet) and defers the rest (message.h), which then runs on any
// thread while the site lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/http/message.h"
#include "server/site/rate_limiter.h"
#include "server/store/store.h"

namespace mv::server {

constexpr size_t kMaxApiIds = 100;
constexpr size_t kMaxAppealChars = 2000;
constexpr int64_t kAppealsPerHour = 5;  // per client address
constexpr int64_t kBansPerPage = 50;
// Addresses each rate table remembers at most.
constexpr size_t kMaxRateKeys = 10000;

// What the public site takes from the server's settings.
struct PublicSettings {
    int64_t apiPerMinute = 120;  // "ApiRequestsPerMinute", per client address
    bool secureCookies = false;  // "SecureCookies"
    // "PageRequestsPerMinute": pages (and appeals) per client address, an
    // IPv6 client by its /64.
    int64_t pagePerMinute = 120;
    AppealLimits appeals;
};

class PublicSite {
public:
    PublicSite(Store& store, const PublicSettings& settings);
    PublicSite(const PublicSite&) = delete;
    PublicSite& operator=(const PublicSite&) = delete;

    // Answers one request for the public pages or the API. Never throws.
    Response handle(const Request& req);

private:
    Response route(const Request& req);
    Response banList(const Request& req);
    Response banPage(const Request& req, PlayerId player, int status, const std::string& error,
                     const std::string& draft);
    Response postAppeal(const Request& req);
    Response fileAppeal(const Request& req, PlayerId player, const std::string& text,
                        const std::string& client);
    Response api(const Request& req);
    Response apiAnswer(const std::vector<PlayerId>& ids, int64_t now);
    // `work` deferred to a worker, with handle()'s answers to what it throws.
    Response later(bool forApi, std::function<Response()> work);

    Store& store_;
    const PublicSettings settings_;
    RateLimiter apiLimiter_;
    RateLimiter appealLimiter_;
    RateLimiter pageLimiter_;
};

}  // namespace mv::server
