// What the tool saw of the match when its player reported somebody, as the
// JSON the ban service's server keeps beside the report (kEvidencePath):
// who reported whom under which names, who was present, the chat and the
// kill feed as the tool holds them. Pure functions over copies; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "game/game_state.h"
#include "protocol/ban_service_protocol.h"

namespace mv {

// What the tool holds fits what the server takes; names are cut to fit.
static_assert(GameState::kMaxClientLimit <= kMaxEvidencePlayers);
static_assert(LogRing::kEntries <= kMaxEvidenceLines);
static_assert(LogRing::kMaxChars <= kMaxEvidenceLineChars);

struct MatchEvidence {
    CommunityId reporter = 0;
    CommunityId reported = 0;
    std::string reporterName;  // as the game shows it; empty when not present
    std::string reportedName;
    std::vector<std::pair<std::string, CommunityId>> players;  // name and id
    std::vector<std::string> chat;                             // oldest first
    std::vector<std::string> kills;
    int64_t at = 0;  // ms since the epoch
};

// A copy of what `state` holds now about the match: players with an id the
// server takes (1..2^63-1), their names without the game's colour codes
// and cut to kMaxEvidenceNameChars characters as evidenceJson writes them,
// and the log lines as text (the page's markup taken out).
MatchEvidence captureMatch(const GameState& state, CommunityId reporter, CommunityId reported,
                           int64_t nowMillis);

// What the tool kept of the match a player left (MatchHistory): the
// players present just before he left, his name among them (or the last
// name he was seen under), the log lines of that moment.
MatchEvidence captureDeparted(const DepartedPlayer& gone, CommunityId reporter, int64_t nowMillis);

// The evidence of a report of `reported`: the match as it is now while he
// is present; once he has left, the match he left (captureDeparted), the
// reporter's name taken from now when the copy lacks it.
MatchEvidence captureReport(const GameState& state, CommunityId reporter, CommunityId reported,
                            int64_t nowMillis);

// One JSON object. Ids are numbers; texts are escaped, and a byte that is
// not part of well-formed UTF-8 becomes U+FFFD, so that the body is valid
// JSON whatever the game's memory held.
std::string evidenceJson(const MatchEvidence& evidence);

// A log line of the page as plain text: "<b>" and "</b>" removed, "&lt;"
// and "&gt;" turned back into '<' and '>'.
std::string plainLogLine(std::string line);

}  // namespace mv
