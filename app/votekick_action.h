// The votekick action behind the status page's "kick" links: sends the
// local player's vote against a player to the host's tool and gives the
// message for the result page. Runs on web server handler threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "game/game_state.h"

namespace mv {

constexpr const char* kNotMorvellanEnabled = "Server is not Morvellan enabled";
constexpr const char* kVotekickFailed = "Votekick request failed unexpectedly";

// Sends the vote (AdminLink::requestVotekick): 0 once the host was reached,
// with its answer in the 512-byte buffer; not 0 otherwise.
using VotekickSender = std::function<int32_t(CommunityId target, char* text)>;

// For "/votekick?<id>": "Server is not Morvellan enabled" while the host's
// tool has not been found (nothing else done); otherwise marks a votekick
// as requested, prints "Requesting a votekick on <id>..", sends the vote
// and gives the host's answer (empty when there was none), or "Votekick
// request failed unexpectedly" when the host could not be reached.
std::string votekickAction(std::string_view target, GameState& state, const VotekickSender& send);

}  // namespace mv
