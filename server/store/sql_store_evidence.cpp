// Match evidence: what a reporter's tool saw, attached to his stored report.
// The evidence names its report only by who reported whom; the report is
// found from the sending network, so a stranger cannot attach text to
// somebody else's report, and one report takes one evidence, so replaying
// a body writes nothing more. The names go into a row each as well, so
// that "seen as" reads one index instead of every body.
#include <set>
#include <utility>

#include "server/store/sql_store.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {

EvidenceVerdict SqlStore::attachEvidence(const NewEvidence& evidence, const std::string& network,
                                         Millis now) {
    if (!isValidPlayerId(evidence.reporter) || !isValidPlayerId(evidence.reported)) {
        return EvidenceVerdict::NoReport;
    }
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
        {
            Query q(c, kInsertEvidence);
            q.bind(1, reportId).bind(2, now).bind(3, evidence.json);
            if (!q.step()) {
                return EvidenceVerdict::AlreadyAttached;  // a concurrent copy was first
            }
        }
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
            Query(c, kInsertEvidenceName)
                .bind(1, reportId)
                .bind(2, player)
                .bind(3, name)
                .bind(4, now)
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
            found.push_back({q.intAt(0), q.intAt(1), q.intAt(2), q.textAt(3)});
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
            names.push_back({q.textAt(0), q.intAt(1)});
        }
        return names;
    });
}

}  // namespace mv::server
