// StatusPage: the HTML of the three pages the web server sends: the status
// page (host, players with their links, chat, kills), the notice page (one
// line of text) and the result page (an action's outcome and a link back).
// All three reload the status page every 10 seconds.
//
// Threads: any; the builders read GameState under its own rules and keep
// nothing between calls.
#pragma once

#include <string>
#include <string_view>

#include "game/game_state.h"

namespace mv {

// Scheme and host of the community site that shows a player's profile at
// "/profiles/<id>" and the group page at "/groups/Morvellan"; no closing
// slash. The ids the game gives are that site's account ids.
constexpr std::string_view kCommunitySiteBase = "https://steamcommunity.com";

// The status page for what `state` holds now. Player names and the host's
// name are made safe for HTML; chat and kill lines are taken as the monitor
// stored them (already safe). Every "report" and "kick" link carries
// `actionToken` after the id (actionTokenQuery); the rest of the page does
// not depend on it.
std::string buildStatusPage(const GameState& state, std::string_view actionToken,
                            std::string_view communitySiteBase = kCommunitySiteBase);

// One line of plain text in a box. The text is escaped for HTML, so it
// shows as written whatever it holds.
std::string buildNoticePage(std::string_view text,
                            std::string_view communitySiteBase = kCommunitySiteBase);

// An action's outcome (plain text, escaped for HTML: it can come from
// another player's tool) with a link back to the status page.
// `back` is where its link and its reload lead: "/" (the status page), or
// another page of this server.
std::string buildResultPage(std::string_view message,
                            std::string_view communitySiteBase = kCommunitySiteBase,
                            std::string_view back = "/");

}  // namespace mv
