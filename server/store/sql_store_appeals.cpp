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

AppealOutcome SqlStore::addAppeal(PlayerId player, const std::string& text,
                                  const std::string& source, const AppealLimits& limits,
                                  Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> AppealOutcome {
        if (c.dialect() == Dialect::PostgreSQL) {
            c.exec(kLockAppeals);
        }
        lockPlayer(c, player);
        const std::optional<Ban> ban = activeBanOf(c, player, now);
        if (!ban) {
            return {AppealVerdict::NotBanned, 0};
        }
        {
            Query q(c, kOpenAppealsOnBan);
            q.bind(1, source).bind(2, ban->id);
            if (!q.step()) {
                throw StoreError("no appeal figures");
            }
            if (q.intAt(1) >= limits.perBanAndSource) {
                return {AppealVerdict::OpenFromSource, 0};
            }
            if (q.intAt(0) >= limits.perBan) {
                return {AppealVerdict::BanFull, 0};
            }
        }
        {
            Query q(c, kOpenAppealsFromSource);
            q.bind(1, source).bind(2, now);
            if (countOf(q) >= limits.perSource) {
                return {AppealVerdict::SourceFull, 0};
            }
        }
        Query q(c, kInsertAppeal);
        q.bind(1, player).bind(2, ban->id).bind(3, text).bind(4, source).bind(5, now);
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
        c.announce("", event);
        return {AppealVerdict::Filed, event.appealId};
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
        std::optional<Appeal> before = appealById(c, appealId);
        if (!before) {
            return false;
        }
        lockPlayer(c, before->player);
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
            if (ban && isActive(*ban, now)) {
                liftAndLog(c, *ban, actor, answer, now);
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
            notes.push_back({q.intAt(0), q.intAt(1), q.textAt(2), q.textAt(3), q.intAt(4)});
        }
        return notes;
    });
}

}  // namespace mv::server
