#include "server/store/sql_store.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/console_text.h"
#include "common/format.h"
#include "common/player_id.h"
#include "common/time_units.h"
#include "server/store/audit_json.h"
#include "server/store/rows.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {

namespace {

// Whether the reporter id is known on `network`, binding or moving it when
// this report may: see ReportPolicy. `evidence`: the report shows a shared
// match (or none is needed), so it may bind the id.
bool knownOnNetwork(Connection& c, const NewReport& report, const std::string& network,
                    bool evidence, const ReportPolicy& policy) {
    std::optional<std::pair<std::string, Millis>> known;
    {
        Query q(c, kReporterNetwork);
        q.bind(1, report.reporter);
        if (q.step()) {
            known.emplace(q.textAt(0), q.intAt(1));
        }
    }
    const Millis now = report.at;
    if (known && known->first == network) {
        Query(c, kTouchReporterNetwork).bind(1, now).bind(2, report.reporter).bind(3, now).run();
        return true;
    }
    const bool free = !known || known->second <= now - policy.reporterMoveMillis;
    if (!free) {
        return false;
    }
    if (evidence) {
        Query(c, kBindReporterNetwork)
            .bind(1, report.reporter)
            .bind(2, network)
            .bind(3, now)
            .bind(4, now)
            .run();
    }
    return true;
}

bool sharedMatchOf(Connection& c, const NewReport& report, const std::string& network,
                   const ReportPolicy& policy) {
    if (policy.sharedMatchMillis <= 0) {
        return true;
    }
    const Millis since = report.at - policy.sharedMatchMillis;
    Query q(c, kSharedMatch);
    q.bind(1, report.reported)
        .bind(2, since)
        .bind(3, report.reporter)
        .bind(4, since)
        .bind(5, network);
    return exists(q);
}

// What the reports of one transaction changed that is written once, at
// its end: the players for the ban index, and the stored reports per
// network and minute. The minutes' rows go last, in key order: on
// PostgreSQL a row stays locked until the commit, and a batch that took
// it before a player's lock could wait in a cycle with another copy's.
struct ReportChanges {
    TouchedPlayers touched;
    std::map<std::pair<std::string, Millis>, int64_t> storedByMinute;

    void add(const ReportChanges& other) {
        touched.insert(other.touched.begin(), other.touched.end());
        for (const auto& [key, count] : other.storedByMinute) {
            storedByMinute[key] += count;
        }
    }
};

Millis minuteStart(Millis at) {
    return at - (((at % kMinuteMillis) + kMinuteMillis) % kMinuteMillis);
}

void writeStoredMinutes(Connection& c, const ReportChanges& changes) {
    for (const auto& [key, count] : changes.storedByMinute) {
        Query(c, kCountStoredMinute).bind(1, key.first).bind(2, key.second).bind(3, count).run();
    }
}

// The reports `network` stored after `since`, counted up to `cap`, the
// transaction's own not yet in network_minutes (`pending`) included.
int64_t storedSince(Connection& c, const std::string& network, Millis since, int64_t cap,
                    const ReportChanges& pending) {
    int64_t stored = 0;
    {
        Query q(c, kNetworkStoredMinutes);
        q.bind(1, network).bind(2, since);
        stored = countOf(q);
    }
    for (auto it = pending.storedByMinute.upper_bound({network, since});
         it != pending.storedByMinute.end() && it->first.first == network; ++it) {
        stored += it->second;
    }
    if (stored >= cap) {
        return stored;
    }
    // The minute `since` falls in: only its reports after `since` count.
    Query q(c, kNetworkStoredEdge);
    q.bind(1, network)
        .bind(2, since)
        .bind(3, minuteStart(since) + kMinuteMillis)
        .bind(4, cap - stored);
    return stored + countOf(q);
}

// One report's statements, inside the caller's transaction; `before` is
// what the transaction's earlier reports changed, `changes` gets this
// one's.
ReportOutcome storeReport(Connection& c, const NewReport& report, const ReportPolicy& policy,
                          const ReportChanges& before, ReportChanges& changes) {
    const std::string network = networkOf(report.source);
    {
        lockPlayer(c, report.reported);
        const Millis now = report.at;
        const Millis windowStart = now - policy.windowMillis;
        const Millis lastHour = now - kHourMillis;
        ReportOutcome outcome;

        // Past its network's hourly cap a report is a number, not a row:
        // whatever ids one network writes, it grows the database by at most
        // the cap's rows an hour.
        {
            const int64_t cap = std::max<int64_t>(policy.storedPerNetworkHour, 0);
            if (storedSince(c, network, lastHour, cap, before) >= cap) {
                Query(c, kCountOverflow).bind(1, network).bind(2, hourStart(now)).run();
                outcome.count = ReportCount::SourceRate;
                outcome.banned = activeBanOf(c, report.reported, now).has_value();
                return outcome;
            }
        }

        ReportFacts facts;
        facts.selfReport = report.reporter == report.reported;
        facts.sharedMatch = !facts.selfReport && sharedMatchOf(c, report, network, policy);
        facts.knownNetwork =
            facts.selfReport || knownOnNetwork(c, report, network, facts.sharedMatch, policy);
        {
            Query q(c, kReportFacts);
            q.bind(1, report.reporter)
                .bind(2, windowStart)
                .bind(3, report.reported)
                .bind(4, report.reporter)
                .bind(5, lastHour)
                .bind(6, std::max<int64_t>(policy.reporterPerHour, 0))
                .bind(7, report.source)
                .bind(8, lastHour)
                .bind(9, std::max<int64_t>(policy.sourcePerHour, 0));
            if (!q.step()) {
                throw StoreError("no report figures");
            }
            facts.repeat = q.intAt(0) > 0;
            facts.reporterCountedLastHour = q.intAt(1);
            facts.sourceCountedLastHour = q.intAt(2);
        }
        if (policy.oneReporterPerNetwork) {
            Query q(c, kNetworkCounted);
            q.bind(1, report.reported).bind(2, network).bind(3, report.reporter);
            facts.networkAlreadyCounted = exists(q);
        }

        outcome.count = classifyReport(facts, policy);
        {
            Query q(c, kInsertReport);
            q.bind(1, report.reporter)
                .bind(2, report.reported)
                .bind(3, report.at)
                .bind(4, report.source)
                .bind(5, network)
                .bind(6, static_cast<int64_t>(outcome.count));
            if (!q.step()) {
                throw StoreError("a new report got no id");
            }
            outcome.reportId = q.intAt(0);
        }
        ++changes.storedByMinute[{network, minuteStart(report.at)}];
        changes.touched.insert(report.reported);  // its weight, and perhaps a ban
        int64_t goodReporters = 0;
        if (outcome.count == ReportCount::Counted) {
            goodReporters = recomputeCase(c, report.reported, windowStart);
        } else {
            Query(c, kCountUncountedReport)
                .bind(1, report.reported)
                .bind(2, report.at)
                .bind(3, report.at)
                .run();
        }

        const bool alreadyBanned = activeBanOf(c, report.reported, now).has_value();
        outcome.banned = alreadyBanned;
        if (outcome.count == ReportCount::Counted) {
            bool cleared = false;
            if (policy.clearedMillis > 0) {
                Query q(c, kClearedSince);
                q.bind(1, report.reported).bind(2, now - policy.clearedMillis);
                cleared = exists(q);
            }
            if (earnsAutomaticBan(goodReporters, alreadyBanned, policy, cleared)) {
                Ban ban;
                ban.player = report.reported;
                ban.reason = kAutomatic;
                ban.placedBy = kAutomatic;
                ban.placedAt = now;
                ban.expiresAt = now + policy.autoBanMillis;
                placeAndLog(c, ban, kAutomatic, now);
                outcome.bannedNow = true;
                outcome.banned = true;
            }
        }
        return outcome;
    }
}

}  // namespace

ReportOutcome SqlStore::addReport(const NewReport& report, const ReportPolicy& policy) {
    return reports_->submit(report, policy);
}

ReportOutcome SqlStore::addReportAlone(const NewReport& report, const ReportPolicy& policy) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        ReportChanges changes;
        const ReportOutcome outcome = storeReport(c, report, policy, {}, changes);
        writeStoredMinutes(c, changes);
        touched = std::move(changes.touched);
        return outcome;
    });
}

std::vector<ReportResult> SqlStore::addReports(const std::vector<QueuedReport>& batch) {
    std::vector<ReportResult> results(batch.size());
    if (batch.size() == 1) {
        // Nothing to share: the plain path, without savepoints.
        try {
            results[0] = addReportAlone(batch[0].report, batch[0].policy);
        } catch (...) {
            results[0] = std::current_exception();
        }
        return results;
    }
    // A report that fails rolls back to its savepoint alone and is tried
    // again on its own after the commit: what failed it may have been the
    // batch itself (on PostgreSQL, a deadlock with another copy's batch or
    // a decision, over the player locks the batch holds until its commit),
    // and alone it gets the answer it would have had without batching.
    std::vector<size_t> failed;
    ReportChanges changes;
    // An error outside a report's savepoint (the connection, the commit)
    // fails the whole batch: inTransaction rolls it back, and every caller
    // of the batch gets the error through the queue.
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        // One savepoint, released and set again between reports in one
        // round trip; a report that fails leaves it where it was.
        // What a report announces (an automatic ban) is kept only when
        // its savepoint is, and said with the batch's commit.
        std::vector<Announcement> announced;
        c.exec("SAVEPOINT report");
        for (size_t i = 0; i < batch.size(); ++i) {
            ReportChanges own;
            try {
                results[i] = storeReport(c, batch[i].report, batch[i].policy, changes, own);
            } catch (...) {
                c.takeAnnounced();
                c.exec("ROLLBACK TO SAVEPOINT report");
                failed.push_back(i);
                continue;
            }
            c.exec("RELEASE SAVEPOINT report; SAVEPOINT report");
            changes.add(own);
            for (Announcement& a : c.takeAnnounced()) {
                announced.push_back(std::move(a));
            }
        }
        c.exec("RELEASE SAVEPOINT report");
        for (Announcement& a : announced) {
            c.announce(std::move(a.line), std::move(a.event));
        }
        writeStoredMinutes(c, changes);
        IndexKeeper::noteChanges(c, changes.touched);
    });
    keeper_->refresh(changes.touched);
    for (const size_t i : failed) {
        try {
            results[i] = addReportAlone(batch[i].report, batch[i].policy);
        } catch (...) {
            results[i] = std::current_exception();
        }
    }
    return results;
}

void SqlStore::recordSightings(const std::vector<Sighting>& sightings,
                               int64_t maxPlayersPerNetworkHour) {
    if (sightings.empty()) {
        return;
    }
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        // Rows of each (network, hour) this batch met, read once each.
        std::map<std::pair<std::string, Millis>, int64_t> rows;
        for (const Sighting& seen : sightings) {
            if (!isValidPlayerId(seen.player)) {
                continue;
            }
            const Millis hour = hourStart(seen.at);
            {
                Query widen(c, kWidenSighting);
                widen.bind(1, seen.at)
                    .bind(2, seen.at)
                    .bind(3, seen.at)
                    .bind(4, seen.at)
                    .bind(5, seen.network)
                    .bind(6, seen.player)
                    .bind(7, hour);
                if (rowsOf(widen) > 0) {
                    continue;
                }
            }
            auto count = rows.find({seen.network, hour});
            if (count == rows.end()) {
                Query q(c, kSightingsInHour);
                q.bind(1, seen.network).bind(2, hour);
                count =
                    rows.emplace(std::pair{seen.network, hour}, q.step() ? q.intAt(0) : 0).first;
            }
            if (count->second >= maxPlayersPerNetworkHour) {
                continue;  // the network listed more players this hour than any host meets
            }
            // An upsert still: another server on the same database may
            // have written the row since.
            Query(c, kUpsertSighting)
                .bind(1, seen.network)
                .bind(2, seen.player)
                .bind(3, hour)
                .bind(4, seen.at)
                .bind(5, seen.at)
                .run();
            ++count->second;
        }
    });
}

int64_t SqlStore::purge(const ReportPolicy& policy, Millis now) {
    // Sightings stay at least an hour, whatever the window, so that a
    // window switched on again finds the last hour's matches.
    const Millis sightingsBefore = now - std::max<int64_t>(policy.sharedMatchMillis, kHourMillis);
    const Millis reportsBefore = now - std::max<int64_t>(policy.uncountedKeepMillis, kHourMillis);
    const Millis evidenceBefore =
        now - std::max<int64_t>(policy.uncountedEvidenceKeepMillis, kHourMillis);
    int64_t removed = 0;
    // Match parts go after the evidence that used them.
    for (const auto& slices :
         {std::pair{kPurgeSightings, sightingsBefore}, std::pair{kPurgeUncounted, reportsBefore},
          std::pair{kPurgeUncountedEvidence, evidenceBefore},
          std::pair{kPurgeEvidenceMatches, now}}) {
        const char* const sql = slices.first;
        const Millis before = slices.second;
        for (;;) {
            const int64_t slice = inTransaction(*pool_, Mode::Write, [&](Connection& c) {
                Query q(c, sql);
                q.bind(1, before).bind(2, kPurgeSlice);
                return rowsOf(q);
            });
            removed += slice;
            if (slice < kPurgeSlice) {
                break;
            }
        }
    }
    removed += inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        // Bookkeeping, not counted as removed: a cap reads the last hour
        // only, and reportsBefore is an hour ago at least.
        Query(c, kPurgeNetworkMinutes).bind(1, minuteStart(reportsBefore) - kMinuteMillis).run();
        Query q(c, kPurgeFloods);
        q.bind(1, hourStart(reportsBefore));
        int64_t gone = rowsOf(q);
        // A day's evidence bytes limit that day only.
        Query budget(c, kPurgeEvidenceBudget);
        budget.bind(1, now - (now % kDayMillis));
        gone += rowsOf(budget);
        return gone;
    });
    return removed;
}

std::vector<ReportFlood> SqlStore::reportFloods(Millis since, int64_t limit) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kReportFloods);
        q.bind(1, since).bind(2, nonNegative(limit));
        std::vector<ReportFlood> floods;
        while (q.step()) {
            floods.push_back({q.textAt(0), q.intAt(1), q.intAt(2)});
        }
        return floods;
    });
}

std::vector<BanAnswer> SqlStore::banAnswers(const std::vector<PlayerId>& players, Millis now) {
    std::vector<PlayerId> valid;
    valid.reserve(players.size());
    for (const PlayerId id : players) {
        if (isValidPlayerId(id)) {
            valid.push_back(id);
        }
    }
    return keeper_->answers(valid, now);
}

std::vector<CaseSummary> SqlStore::caseQueue(int64_t limit, int64_t offset, Millis now) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kCaseQueue);
        q.bind(1, now).bind(2, nonNegative(limit)).bind(3, nonNegative(offset));
        std::vector<CaseSummary> cases;
        while (q.step()) {
            cases.push_back(readCase(q));
        }
        return cases;
    });
}

std::optional<CaseSummary> SqlStore::caseOf(PlayerId player, Millis now) {
    return inTransaction(*pool_, Mode::Read,
                         [&](Connection& c) { return caseRow(c, player, now); });
}

std::vector<Report> SqlStore::reportsAgainst(PlayerId player, int64_t limit) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kReportsAgainst);
        q.bind(1, player).bind(2, nonNegative(limit));
        std::vector<Report> reports;
        while (q.step()) {
            Report r;
            r.id = q.intAt(0);
            r.reporter = q.intAt(1);
            r.reported = q.intAt(2);
            r.at = q.intAt(3);
            r.source = q.textAt(4);
            r.count = static_cast<ReportCount>(q.intAt(5));
            r.decision = static_cast<Decision>(q.intAt(6));
            r.network = q.textAt(7);
            reports.push_back(std::move(r));
        }
        return reports;
    });
}

CaseDecision SqlStore::decideCase(PlayerId player, Decision decision, const std::string& actor,
                                  const ReportPolicy& policy, Millis now) {
    if (decision == Decision::Open) {
        return {};
    }
    return inIndexedWrite(
        *pool_, *keeper_, [&](Connection& c, TouchedPlayers& changed) -> CaseDecision {
            if (c.dialect() == Dialect::PostgreSQL) {
                c.exec(kLockDecisions);
            }
            lockPlayer(c, player);
            const std::optional<CaseSummary> before = caseRow(c, player, now);

            std::vector<PlayerId> reporters;
            {
                Query q(c, kUndecidedReporters);
                q.bind(1, player);
                while (q.step()) {
                    reporters.push_back(q.intAt(0));
                }
            }
            CaseDecision outcome;
            Millis earliest = std::numeric_limits<Millis>::max();
            {
                Query q(c, kDecideReports);
                q.bind(1, static_cast<int64_t>(decision)).bind(2, player);
                while (q.step()) {
                    ++outcome.decided;
                    earliest = std::min(earliest, q.intAt(1));
                }
            }
            if (outcome.decided == 0) {
                return outcome;
            }
            if (decision == Decision::Denied) {
                markCleared(c, player, now);
            }

            // Standings move, so the cases these reporters weigh in may weigh
            // differently now; a case where a reporter's reports do not count
            // or were denied does not read his standing, however many there
            // are.
            std::set<PlayerId> touched{player};
            for (const PlayerId reporter : reporters) {
                const int64_t standing =
                    standingAfter(standingIn(c, reporter), decision == Decision::Confirmed, policy);
                Query(c, kUpsertStanding).bind(1, reporter).bind(2, standing).run();
                Query q(c, kWeighedBy);
                q.bind(1, reporter);
                while (q.step()) {
                    touched.insert(q.intAt(0));
                }
            }
            for (const PlayerId other : touched) {
                if (other != player) {
                    lockPlayer(c, other);
                }
                recomputeCase(c, other, now);
            }
            changed.insert(touched.begin(), touched.end());
            writeAudit(c, now, actor, decision == Decision::Confirmed ? "confirm" : "deny",
                       playerSubject(player), caseJson(before), caseJson(caseRow(c, player, now)));
            c.announce(
                strformat("Case of player %lld %s by %s: %lld %s.", static_cast<long long>(player),
                          decision == Decision::Confirmed ? "confirmed" : "denied",
                          consoleSafe(actor).c_str(), static_cast<long long>(outcome.decided),
                          outcome.decided == 1 ? "report" : "reports"));
            if (decision == Decision::Denied) {
                outcome.liftedBans = liftBansOfDeniedReports(c, player, earliest, actor, now);
            }
            return outcome;
        });
}

int64_t SqlStore::standingOf(PlayerId reporter) {
    return inTransaction(*pool_, Mode::Read,
                         [&](Connection& c) { return standingIn(c, reporter); });
}

}  // namespace mv::server
