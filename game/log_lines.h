// The texts the monitor makes from the game's chat and kill feed: console
// lines and the HTML fragments of the page's logs. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_state.h"

namespace mv {

// The line cut to LogRing::kMaxChars characters, and further back to the
// start of an "&lt;" or "&gt;" that the cut would split, so a log entry
// never ends in half an entity.
std::string fitLogEntry(std::string line);

// The page's line for one kill, from the names in `rows` (sanitised for
// HTML): suicide when victim and attacker are the same row, the world when
// the attacker's row is not below rows.size(), else "A killed B". Nothing
// when the victim's row is not below rows.size(): the game's bytes name no
// player then, and no row outside the table is ever read. A line that
// would not fit a log entry has its names shortened (each keeps at least
// half the room when both are long), never the line's own markup, so the
// page never gets half a tag.
std::optional<std::string> formatKillLine(const std::vector<PlayerSlot>& rows, uint8_t victim,
                                          uint8_t attacker);

}  // namespace mv
