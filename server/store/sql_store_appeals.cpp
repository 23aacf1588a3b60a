/*
 * Files and answers appeals against bans and keeps moderators' notes on players, each call in a
 * transaction of its own. A new appeal passes limits that widen from one ban to one source, one
 * network and all appeals together, and a full store may give up one open appeal to make room.
 * Filing and answering both settle what they decide under the player's lock.
 */
#include "server/store/sql_store.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/player_id.h"
#include "common/time_units.h"
#include "server/store/audit_json.h"
#include "server/store/rows.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {

namespace {

// Serves statements that take the time as parameter 1 and a source or network as parameter 2.
int64_t countWith(Connection& c, const char* sql, Millis now, const std::string& key) {
    Query q(c, sql);
    q.bind(1, now).bind(2, key);
    return countOf(q);
}

// Room for one more from a network holding `heldByNetwork` once every
// place is taken: the newest open appeal of the network holding the most,
// when that one holds at least two more (so it keeps its oldest, and the
// two do not trade places back and forth). 0 when none holds that many.
int64_t appealToDisplace(Connection& c, int64_t heldByNetwork, Millis now) {
    std::string largest;
    {
        Query q(c, kLargestAppealNetwork);
        q.bind(1, now);
        // With 1 held by the asking network, the largest must hold 3: afterwards both hold 2. If
        // it held 2, the swap would leave 1 against 2 and the next appeal could swap them back, so
        // nothing is displaced.
        if (!q.step() || q.intAt(1) < heldByNetwork + 2) {
            return 0;
        }
        largest = q.textAt(0);  // never `network`: it holds fewer
    }
    Query q(c, kNewestOpenAppealOfNetwork);
    q.bind(1, now).bind(2, largest);
    return q.step() ? q.intAt(0) : 0;
}

}  // namespace

// Every refusal returns before the delete and the insert, so a refused appeal costs nobody a
// place.
AppealOutcome SqlStore::addAppeal(PlayerId player, const std::string& text,
                                  const std::string& source, const std::string& network,
                                  const AppealLimits& limits, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> AppealOutcome {
        // The limits below also count appeals of other players, which the player's lock does not
        // cover. Two filings for different players could otherwise both take the last place. It
        // comes before the player's lock, and that order must stay.
        if (c.dialect() == Dialect::PostgreSQL) {
            c.exec(kLockAppeals);
        }
        lockPlayer(c, player);
        const std::optional<Ban> ban = activeBanOf(c, player, now);
        if (!ban) {
            return {AppealVerdict::NotBanned, 0, 0};
        }
        {
            Query q(c, kOpenAppealsOnBan);
            // One row carries both figures for this ban: column 0 for the source, column 1 for the
            // network. No row is an error, not a count of zero.
            q.bind(1, source).bind(2, network).bind(3, ban->id);
            if (!q.step()) {
                throw StoreError("no appeal figures");
            }
            // A limit is the number allowed: with 1, the first appeal sees 0 and passes, the
            // second sees 1 and is refused. A limit of 0 refuses all.
            if (q.intAt(0) >= limits.perSourceAndBan) {
                return {AppealVerdict::OpenFromSource, 0, 0};
            }
            if (q.intAt(1) >= limits.perNetworkAndBan) {
                return {AppealVerdict::OpenFromNetwork, 0, 0};
            }
        }
        if (countWith(c, kOpenAppealsFromSource, now, source) >= limits.perSource) {
            return {AppealVerdict::SourceFull, 0, 0};
        }
        // Kept in a variable because appealToDisplace compares the largest network with it.
        const int64_t heldByNetwork = countWith(c, kOpenAppealsFromNetwork, now, network);
        if (heldByNetwork >= limits.perNetwork) {
            return {AppealVerdict::NetworkFull, 0, 0};
        }
        int64_t displaced = 0;
        {
            Query q(c, kOpenAppealsInAll);
            q.bind(1, now);
            if (countOf(q) >= limits.total) {
                displaced = appealToDisplace(c, heldByNetwork, now);
                // 0 stands for "nothing to displace", so the total limit holds even when every
                // network has few appeals open.
                if (displaced == 0) {
                    return {AppealVerdict::AllFull, 0, 0};
                }
                // Deleted in the same transaction as the insert, so the total stays the same, and
                // a failed insert brings the displaced appeal back.
                Query(c, kDeleteAppeal).bind(1, displaced).run();
            }
        }
        Query q(c, kInsertAppeal);
        q.bind(1, player)
            .bind(2, ban->id)
            .bind(3, text)
            .bind(4, source)
            .bind(5, network)
            .bind(6, now);
        if (!q.step()) {
            throw StoreError("a new appeal got no id");
        }
        StoreEvent event;
        event.kind = EventKind::NewAppeal;
        event.player = player;
        event.banId = ban->id;
        event.appealId = q.intAt(0);
        event.reason = ban->reason;
        event.at = now;
        // The line is empty: the news travels in the event alone, which carries the ban's reason
        // and not the appeal's text.
        c.announce("", event);
        return {AppealVerdict::Filed, event.appealId, displaced};
    });
}

std::vector<Appeal> SqlStore::openAppeals(int64_t limit) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kOpenAppeals);
        q.bind(1, nonNegative(limit));
        std::vector<Appeal> appeals;
        while (q.step()) {
            appeals.push_back(readAppeal(q));
        }
        return appeals;
    });
}

AppealFigures SqlStore::openAppealFigures(int64_t banId) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kOpenAppealFigures);
        q.bind(1, banId);
        if (!q.step()) {
            throw StoreError("no appeal figures");
        }
        return AppealFigures{q.intAt(0), q.intAt(1)};
    });
}

std::vector<Appeal> SqlStore::appealsOf(PlayerId player) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAppealsOf);
        q.bind(1, player);
        std::vector<Appeal> appeals;
        while (q.step()) {
            appeals.push_back(readAppeal(q));
        }
        return appeals;
    });
}

bool SqlStore::answerAppeal(int64_t appealId, const std::string& actor, const std::string& answer,
                            bool liftBan, Millis now) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        // This read only tells which player to lock; nothing is decided on it but that the appeal
        // exists.
        std::optional<Appeal> before = appealById(c, appealId);
        if (!before) {
            return false;
        }
        lockPlayer(c, before->player);
        // Read again under the lock: another moderator may have answered it meanwhile, or a new
        // appeal displaced it. Without this, two answers could both succeed and the later one
        // overwrite the first.
        before = appealById(c, appealId);
        if (!before || before->answeredAt) {
            return false;
        }
        Appeal after = *before;
        after.answeredBy = actor;
        after.answeredAt = now;
        after.answer = answer;
        if (liftBan) {
            const std::optional<Ban> ban = banById(c, before->banId);
            // A ban that has already ended or been lifted is left alone, and liftedBan stays as it
            // was read. The flag thus tells what this answer did, not what was asked for.
            if (ban && isActive(*ban, now)) {
                liftAndLog(c, *ban, actor, answer, now);
                // Marks the player for the ban index, which would otherwise go on answering from
                // the ban just lifted.
                touched.insert(ban->player);
                after.liftedBan = true;
            }
        }
        Query(c, kAnswerAppeal)
            .bind(1, actor)
            .bind(2, now)
            .bind(3, answer)
            .bind(4, int64_t{after.liftedBan ? 1 : 0})
            .bind(5, appealId)
            .run();
        writeAudit(c, now, actor, "appeal", playerSubject(before->player), appealJson(*before),
                   appealJson(after));
        return true;
    });
}

int64_t SqlStore::addNote(PlayerId player, const std::string& author, const std::string& text,
                          Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Note note{0, player, author, text, now};
        {
            Query q(c, kInsertNote);
            q.bind(1, player).bind(2, author).bind(3, text).bind(4, now);
            if (!q.step()) {
                throw StoreError("a new note got no id");
            }
            // The note starts with id 0; the real one must be set before the audit entry is
            // written from it.
            note.id = q.intAt(0);
        }
        writeAudit(c, now, author, "note", playerSubject(player), "", noteJson(note));
        return note.id;
    });
}

std::vector<Note> SqlStore::notesOf(PlayerId player) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kNotesOf);
        q.bind(1, player);
        std::vector<Note> notes;
        while (q.step()) {
            // Filled by position: id, player, author, text, time. Swapping author and text in the
            // statement would still compile.
            notes.push_back({q.intAt(0), q.intAt(1), q.textAt(2), q.textAt(3), q.intAt(4)});
        }
        return notes;
    });
}

}  // namespace mv::server
