// The host's enforcement pass: run by the monitor on every pass while the
// local player hosts. Lets the ban service ask about the players present
// when they are due, then blocks every player (the host himself excepted)
// with more kick votes than this tool's own admin server counted as needed,
// or whom the ban cache marks as banned, and finds the host's row for the
// console title. Counts received from another host are never enforced.
//
// Threads: the monitor's thread only (it owns the ban cache). Holds the
// vote-table lock only while it copies rows, never across the ban cache
// or the firewall.
#pragma once

#include <cstdint>

#include "bansvc/ban_cache.h"
#include "bansvc/standing.h"
#include "firewall/firewall.h"
#include "game/game_state.h"

namespace mv {

// Returns the index of the last row with a non-zero id at the host's
// address, or -1. `fw` may be null (the tool is closing): nobody is blocked.
// `standing`, when not null, gets the cache's answers about the players
// present, so the match page shows them without asking the service again.
int32_t runHostPass(GameState& state, BanCache& bans, Firewall* fw,
                    StandingBoard* standing = nullptr);

}  // namespace mv
