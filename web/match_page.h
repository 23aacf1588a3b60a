// The match page ("/match"): the players present with their standing at
// the ban service and, on the host, their votes and blocks; the players who
// left this run, who can still be reported; the chat and kill lines with
// the time each was first seen. It reloads itself like the status page,
// fits a phone's screen and follows the system's light or dark scheme;
// it carries no script.
//
// The page is built from a MatchView: a plain copy of what it shows, so
// that the folders above (the ban service's standing, the firewall's
// blocks) fill in what this folder cannot reach, and tests build pages
// from tables of views.
//
// Threads: any; pure functions over their arguments, but matchViewOf(),
// which reads GameState under its rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_state.h"
#include "web/status_page.h"

namespace mv {

// The players who left that the page lists, newest first.
constexpr size_t kMatchPageDeparted = 50;
// Seconds between the page's reloads (as the status page's).
constexpr int kMatchPageReloadSeconds = 10;

// What the ban service said of a player.
struct PageStanding {
    bool known = false;
    bool banned = false;
    std::optional<int64_t> bannedUntilMs;  // none: permanent, or no end known
    uint32_t reports = 0;                  // the service's score
};

struct PresentRow {
    CommunityId id = 0;
    std::string name;  // as the game holds it, colour codes included
    bool isLocal = false;
    bool isHost = false;
    PageStanding standing;
    uint32_t votes = 0;  // against him (shown while the host runs the tool)
    // On the host only: the end of his block, if he is blocked.
    std::optional<int64_t> blockedUntilMs;
};

struct DepartedRow {
    CommunityId id = 0;
    int64_t leftAtMs = 0;
    std::vector<std::string> names;  // oldest first, as the game held them
    PageStanding standing;
};

struct MatchView {
    int64_t nowMs = 0;
    std::string hostName;  // as the game holds it; empty: no host
    bool hostEnabled = false;
    bool hosting = false;  // the local player hosts (votes and blocks are his)
    uint32_t votesNeeded = 0;
    bool showStanding = true;
    std::vector<PresentRow> present;
    std::vector<DepartedRow> departed;  // newest first
    std::vector<TimedLine> chat;        // oldest first, lines safe for HTML
    std::vector<TimedLine> kills;
};

// What `state` holds now, for `nowMs`: everything but the standing and the
// blocks, which the caller adds. At most kMatchPageDeparted players who
// left, each with the names he was seen under.
MatchView matchViewOf(const GameState& state, int64_t nowMs);

// The page. Names are drawn with the game's colour codes ("^0".."^9") as
// coloured spans (class "c0".."c9"), every other byte escaped, so a name
// never becomes markup. Every report and kick link carries the action
// token and "&from=match" (the result page then leads back here). No kick
// link on the host's row nor on the local player's, no link at all on the
// local player's row; kick links only while the host runs the tool.
std::string buildMatchPage(const MatchView& view, std::string_view actionToken,
                           std::string_view communitySiteBase = kCommunitySiteBase);

// A name with its colour codes as spans (see buildMatchPage).
std::string colouredName(std::string_view name);

// The parameter that marks an action link of the match page.
constexpr std::string_view kFromMatchParameter = "from=match";

}  // namespace mv
