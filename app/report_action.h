// The report action behind a player's "report" link: files a complaint
// with the ban service and, when the service's verdict is true while the
// local player hosts the match, blocks the player at once. A report the
// service answered is followed by what the tool saw of the match, handed
// to the evidence sender, which posts it on its own thread.
//
// Threads: runs on the web server's handler threads, several at once.
#pragma once

#include <string>
#include <string_view>

#include "bansvc/ban_service.h"
#include "bansvc/evidence_sender.h"
#include "firewall/firewall.h"
#include "game/game_state.h"

namespace mv {

// Given a target "/report?<id>", prints "Reporting <id>..", refuses a report
// of oneself or without a signed-in player, otherwise calls addInfraction
// and gives the result page's message. `fw` may be null (the tool is
// closing): the report still goes out, nobody is blocked. `evidence` may
// be null (SendEvidence=0): nothing follows the report. The verdict says
// whether the player is banned, not whether the report was stored, so
// evidence follows every answered report and the server matches it to a
// stored one or refuses it.
std::string reportAction(std::string_view target, GameState& state, BanService& service,
                         Firewall* fw, EvidenceSender* evidence = nullptr);

}  // namespace mv
