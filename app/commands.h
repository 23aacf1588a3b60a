// The console commands. Pure functions so that the formatting is tested
// without a console. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_state.h"

namespace mv {

constexpr size_t kConsoleLineMax = 254;

enum class Command { None, PlayerList, Exit };

// The whole line must equal the command, case and spaces included.
Command parseCommand(std::string_view line);

// The "plist" answer: the heading, then one line per row with a player
// (index, id as a signed number, the name exactly as the game holds it).
std::string formatPlayerList(const std::vector<PlayerSlot>& players);

}  // namespace mv
