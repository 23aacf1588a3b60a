// Reading the ban service's JSON standing API ("GET /api/v1/bans?ids=..."):
// a list of objects {"id":"<digits>","banned":bool,"score":n,
// "expires":ms-or-null}. A small reader of that one shape, bounded in
// depth, so that no reply, however built, costs more than one pass over
// its bytes. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// Nesting that a reply may have; the shape above needs two levels.
constexpr size_t kMaxStandingJsonDepth = 8;

// What the ban service says of one player.
struct StandingAnswer {
    uint64_t id = 0;
    bool banned = false;
    uint32_t score = 0;
    // End of the ban, ms since the epoch; none for a permanent ban, for no
    // ban, or when the answer came without one (a GetBanList answer).
    std::optional<int64_t> expiresMs;
    friend bool operator==(const StandingAnswer&, const StandingAnswer&) = default;
};

// The answers of a reply body, in its order. None when the body is not a
// JSON list (or is nested deeper than kMaxStandingJsonDepth, or malformed
// anywhere). An element that is not an object, or whose "id" is not a
// decimal player id (as a string or a number), is skipped; keys it does
// not know are passed over; a missing "banned" is false, a missing or
// negative "score" 0 (a larger one is cut to 2^32-1), an "expires" that
// is not a number none.
std::optional<std::vector<StandingAnswer>> readStandingReply(std::string_view body);

// The request target for the ids: "/api/v1/bans?ids=" and the ids in
// decimal, separated by commas.
std::string standingTarget(const std::vector<uint64_t>& ids);

}  // namespace mv
