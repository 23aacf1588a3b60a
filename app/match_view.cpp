#include "app/match_view.h"

#include <cmath>
#include <vector>

#include "common/stopwatch.h"

namespace mv {

PageStanding pageStandingOf(const std::optional<StandingAnswer>& answer) {
    PageStanding out;
    if (!answer.has_value()) {
        return out;
    }
    out.known = true;
    out.banned = answer->banned;
    out.bannedUntilMs = answer->banned ? answer->expiresMs : std::nullopt;
    out.reports = answer->score;
    return out;
}

MatchView gatherMatchView(const GameState& state, StandingBoard* standing, Firewall* fw,
                          int64_t nowMs) {
    MatchView view = matchViewOf(state, nowMs);
    view.showStanding = standing != nullptr;
    if (standing != nullptr) {
        std::vector<CommunityId> shown;
        shown.reserve(view.present.size() + view.departed.size());
        for (PresentRow& row : view.present) {
            row.standing = pageStandingOf(standing->standing(row.id));
            shown.push_back(row.id);
        }
        for (DepartedRow& row : view.departed) {
            row.standing = pageStandingOf(standing->standing(row.id));
            shown.push_back(row.id);
        }
        standing->pageRead(shown);
    }
    if (view.hosting && fw != nullptr) {
        // A block lasts kBlockMinutes timer minutes from its start.
        const double lifetimeMs = Firewall::kBlockMinutes / Stopwatch::kMinutesPerSecond * 1000.0;
        for (const BlockEntry& entry : fw->Entries()) {
            const double leftMs = lifetimeMs - entry.timer.elapsedSeconds() * 1000.0;
            for (PresentRow& row : view.present) {
                if (row.id == entry.communityId) {
                    row.blockedUntilMs = nowMs + static_cast<int64_t>(std::max(leftMs, 0.0));
                }
            }
        }
    }
    return view;
}

}  // namespace mv
