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

int64_t SqlStore::placeBan(const NewBan& ban, const std::string& actor, Millis now) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        lockPlayer(c, ban.player);
        // Checked under the player's lock: two moderators banning at the
        // same moment place one ban, not two.
        if (activeBanOf(c, ban.player, now).has_value()) {
            return int64_t{0};
        }
        Ban row;
        row.player = ban.player;
        row.reason = ban.reason;
        row.placedBy = actor;
        row.placedAt = now;
        row.expiresAt = ban.expiresAt;
        touched.insert(ban.player);
        return placeAndLog(c, row, actor, now);
    });
}

namespace {

// The ban as it is under its player's lock, when it is still active.
std::optional<Ban> activeBanLocked(Connection& c, int64_t banId, Millis now) {
    std::optional<Ban> ban = banById(c, banId);
    if (!ban) {
        return std::nullopt;
    }
    lockPlayer(c, ban->player);
    ban = banById(c, banId);
    if (!ban || !isActive(*ban, now)) {
        return std::nullopt;
    }
    return ban;
}

}  // namespace

bool SqlStore::changeBan(int64_t banId, const BanChange& change, const std::string& actor,
                         Millis now) {
    if (change.expiresAt && *change.expiresAt <= now) {
        return false;
    }
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        const std::optional<Ban> before = activeBanLocked(c, banId, now);
        if (!before) {
            return false;
        }
        touched.insert(before->player);
        Query q(c, kChangeBan);
        q.bind(1, change.reason).bind(3, actor).bind(4, now).bind(5, banId);
        bindOptional(q, 2, change.expiresAt);
        q.run();
        Ban after = *before;
        after.reason = change.reason;
        after.expiresAt = change.expiresAt;
        after.changedBy = actor;
        after.changedAt = now;
        writeAudit(c, now, actor, "ban-change", playerSubject(before->player), banJson(*before),
                   banJson(after));
        return true;
    });
}

bool SqlStore::liftBan(int64_t banId, const std::string& actor, const std::string& reason,
                       Millis now) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        const std::optional<Ban> before = activeBanLocked(c, banId, now);
        if (!before) {
            return false;
        }
        touched.insert(before->player);
        liftAndLog(c, *before, actor, reason, now);
        return true;
    });
}

std::optional<Ban> SqlStore::ban(int64_t banId) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) { return banById(c, banId); });
}

std::optional<Ban> SqlStore::activeBan(PlayerId player, Millis now) {
    return inTransaction(*pool_, Mode::Read,
                         [&](Connection& c) { return activeBanOf(c, player, now); });
}

std::vector<Ban> SqlStore::bansOf(PlayerId player) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kBansOf);
        q.bind(1, player);
        return readBans(q);
    });
}

std::vector<Ban> SqlStore::activeBans(const std::string& playerPrefix, int64_t limit,
                                      int64_t offset, Millis now) {
    if (playerPrefix.size() > kMaxPlayerIdDigits ||
        !std::all_of(playerPrefix.begin(), playerPrefix.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return {};  // no id starts with that
    }
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kActiveBans);
        q.bind(1, now)
            .bind(2, playerPrefix + "%")
            .bind(3, nonNegative(limit))
            .bind(4, nonNegative(offset));
        return readBans(q);
    });
}

std::vector<Ban> SqlStore::allBans() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAllBans);
        return readBans(q);
    });
}

ImportOutcome SqlStore::importBans(const std::vector<Ban>& bans, const std::string& actor,
                                   Millis now) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        if (c.dialect() == Dialect::PostgreSQL) {
            c.exec(kLockImports);
        }
        ImportOutcome outcome;
        // Rows of this file already taken (new or present), by what makes a
        // ban the same one on another server.
        std::set<std::tuple<PlayerId, Millis, std::string>> met;
        std::map<PlayerId, size_t> activeNew;  // player -> the new active row
        std::vector<size_t> fresh;
        for (size_t i = 0; i < bans.size(); ++i) {
            const Ban& given = bans[i];
            if (!isValidPlayerId(given.player)) {
                continue;
            }
            if (!met.emplace(given.player, given.placedAt, given.reason).second ||
                alreadyHere(c, given)) {
                ++outcome.present;
                continue;
            }
            if (isActive(given, now)) {
                if (const auto other = activeNew.find(given.player); other != activeNew.end()) {
                    outcome.conflicts.push_back({i, given.player, 0, other->second});
                    continue;
                }
                if (const auto existing = activeBanOf(c, given.player, now)) {
                    outcome.conflicts.push_back({i, given.player, existing->id, 0});
                    continue;
                }
                activeNew.emplace(given.player, i);
            }
            fresh.push_back(i);
        }
        if (!outcome.conflicts.empty()) {
            return outcome;
        }
        for (const size_t i : fresh) {
            Ban row = bans[i];
            if (row.placedBy.empty()) {
                row.placedBy = actor;
            }
            row.importedBy = actor;
            row.changedBy.clear();
            row.changedAt.reset();
            row.id = insertBan(c, row);
            touched.insert(row.player);
            writeAudit(c, now, actor, "import", playerSubject(row.player), "", banJson(row));
            ++outcome.added;
        }
        return outcome;
    });
}

}  // namespace mv::server
