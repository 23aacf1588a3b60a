// Match evidence: what a reporter's tool saw, attached to his stored report.
// The evidence names its report only by who reported whom; the report is
// found from the sending network, so a stranger cannot attach text to
// somebody else's report, and one report takes one evidence, so replaying
// a body writes nothing more. The names go into a row each as well, so
// that "seen as" reads one index instead of every body.
//
// Storage is bounded by what an attacker cannot multiply cheaply: the
// match part several reporters of one match share is one row whoever
// sends it again, and what a network adds counts against its bytes for
// the UTC day (on PostgreSQL, attachments of one network that run at once
// may pass the budget together by at most the pool's size). A network
// gives one player at most kMaxNamesPerNetworkPlayer names, so it cannot
// bury the names others saw under its own.
#include <set>
#include <utility>

#include "server/store/evidence_json.h"
#include "server/store/sql_store.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {
namespace {

Millis dayStart(Millis at) {
    return at - (((at % kDayMillis) + kDayMillis) % kDayMillis);
}

// Whether `network` may give `player` this name: it gave it already, or
// fewer names than the cap.
bool networkMayName(Connection& c, PlayerId player, const std::string& name,
                    const std::string& network) {
    Query q(c, kNetworkNamesOf);
    q.bind(1, name).bind(2, player).bind(3, network);
    if (!q.step()) {
        return true;
    }
    return q.intAt(1) != 0 || q.intAt(0) < kMaxNamesPerNetworkPlayer;
}

}  // namespace

EvidenceVerdict SqlStore::attachEvidence(const NewEvidence& evidence, const std::string& network,
                                         Millis now, int64_t bytesPerNetworkDay) {
    if (!isValidPlayerId(evidence.reporter) || !isValidPlayerId(evidence.reported)) {
        return EvidenceVerdict::NoReport;
    }
    const EvidenceParts parts = splitEvidence(evidence);
    const std::string matchKey = evidenceMatchKey(parts.match);
    const Millis day = dayStart(now);
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        int64_t reportId = 0;
        {
            Query q(c, kEvidenceReport);
            q.bind(1, evidence.reported)
                .bind(2, network)
                .bind(3, evidence.reporter)
                .bind(4, now - kEvidenceMatchMillis);
            if (!q.step()) {
                return EvidenceVerdict::NoReport;
            }
            if (q.intAt(1) != 0) {
                return EvidenceVerdict::AlreadyAttached;
            }
            reportId = q.intAt(0);
        }
        bool matchKnown = false;
        {
            Query q(c, kEvidenceMatchKnown);
            q.bind(1, matchKey);
            matchKnown = q.step();
        }
        const auto cost =
            static_cast<int64_t>(parts.report.size() + (matchKnown ? 0 : parts.match.size()));
        {
            Query q(c, kEvidenceBytesUsed);
            q.bind(1, network).bind(2, day);
            const int64_t used = q.step() ? q.intAt(0) : 0;
            if (used + cost > bytesPerNetworkDay) {
                return EvidenceVerdict::OverBudget;
            }
        }
        if (!matchKnown) {
            Query(c, kInsertEvidenceMatch)
                .bind(1, matchKey)
                .bind(2, parts.match)
                .bind(3, now)
                .run();
        }
        {
            Query q(c, kInsertEvidence);
            q.bind(1, reportId).bind(2, now).bind(3, parts.report).bind(4, matchKey);
            if (!q.step()) {
                // A concurrent copy was first; the match row it wrote or
                // this one is the same, and unused ones are purged.
                return EvidenceVerdict::AlreadyAttached;
            }
        }
        Query(c, kAddEvidenceBytes).bind(1, network).bind(2, day).bind(3, cost).run();
        std::set<std::pair<PlayerId, std::string>> names;
        if (!evidence.reporterName.empty()) {
            names.emplace(evidence.reporter, evidence.reporterName);
        }
        if (!evidence.reportedName.empty()) {
            names.emplace(evidence.reported, evidence.reportedName);
        }
        for (const EvidencePlayer& player : evidence.players) {
            if (isValidPlayerId(player.id) && !player.name.empty()) {
                names.emplace(player.id, player.name);
            }
        }
        for (const auto& [player, name] : names) {
            if (!networkMayName(c, player, name, network)) {
                continue;
            }
            Query(c, kInsertEvidenceName)
                .bind(1, reportId)
                .bind(2, player)
                .bind(3, name)
                .bind(4, now)
                .bind(5, network)
                .run();
        }
        return EvidenceVerdict::Attached;
    });
}

std::vector<ReportEvidence> SqlStore::evidenceAgainst(PlayerId player, int64_t limit) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kEvidenceAgainst);
        q.bind(1, player).bind(2, limit < 0 ? 0 : limit);
        std::vector<ReportEvidence> found;
        while (q.step()) {
            // Rows from before the match part was split off hold the whole.
            std::string json =
                q.isNull(4) ? q.textAt(3) : joinEvidenceParts(q.textAt(3), q.textAt(4));
            found.push_back({q.intAt(0), q.intAt(1), q.intAt(2), std::move(json)});
        }
        return found;
    });
}

std::vector<SeenName> SqlStore::namesSeen(PlayerId player, int64_t limit) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kNamesSeen);
        q.bind(1, player).bind(2, limit < 0 ? 0 : limit);
        std::vector<SeenName> names;
        while (q.step()) {
            names.push_back({q.textAt(0), q.intAt(1), q.intAt(2) == 0});
        }
        return names;
    });
}

}  // namespace mv::server
