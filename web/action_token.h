// The per-run secret of the "report" and "kick" links. The status page puts
// it into every action link; the web server refuses an action whose target
// does not carry it, so a page of another site (or a browser that sends no
// Sec-Fetch-Site, Origin or Referer) cannot make the tool act: it cannot
// read the page and so cannot know the token. Pure functions except
// drawActionToken(); all thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv {

// Random bytes in a token; it is written in hex, two characters a byte.
constexpr size_t kActionTokenBytes = 16;
// The name of the link's parameter that carries the token.
constexpr std::string_view kActionTokenParameter = "token";

// A fresh token from the operating system's random source, in lower-case
// hex. Empty when the source fails; an empty token matches no target, so
// every action is then refused.
std::string drawActionToken();

// The query text that the status page appends to an action link after the
// id: "&token=" and the token.
std::string actionTokenQuery(std::string_view token);

// True when one of the "&"-separated parameters after the target's "?" is
// "token=" followed by exactly `token`. The comparison takes the same time
// wherever the texts differ. False for an empty `token`.
bool targetCarriesToken(std::string_view target, std::string_view token);

// True when one of the "&"-separated parameters after the target's "?"
// is exactly `parameter` ("from=match").
bool targetHasParameter(std::string_view target, std::string_view parameter);

}  // namespace mv
