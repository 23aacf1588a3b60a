// What the match page shows, gathered where the subsystems meet: the match
// from GameState (web/match_page.h), each player's standing from the
// StandingBoard (which learns from this read which players are shown and
// that the page is being read), and, on the host, each block's end from the
// firewall.
//
// Threads: the web server's handler threads, several at once.
#pragma once

#include <cstdint>

#include "bansvc/standing.h"
#include "firewall/firewall.h"
#include "game/game_state.h"
#include "web/match_page.h"

namespace mv {

// `standing` null: no standing shown (ShowStanding=0); `fw` may be null
// (the tool is closing): no blocks shown. `nowMs` is wall-clock time.
MatchView gatherMatchView(const GameState& state, StandingBoard* standing, Firewall* fw,
                          int64_t nowMs);

// A standing answer as the page shows it; none gives an unknown standing.
PageStanding pageStandingOf(const std::optional<StandingAnswer>& answer);

}  // namespace mv
