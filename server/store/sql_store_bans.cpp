/*
 * Places, changes, lifts, lists and imports bans. The writes run through inIndexedWrite and add
 * the players whose bans they alter to its touched set. Placing, changing and lifting judge a ban
 * only once they hold its player's lock. The list is paged by position, the pair of placing time
 * and id, either in SQL or, for a search by leading digits of the player id, in memory over a
 * capped set of matches. An import first sorts out its rows and stores none of them if one
 * conflicts.
 */
#include "server/store/sql_store.h"

#include <algorithm>
#include <iterator>
#include <limits>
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

// Returns the new ban's id, or 0 when the player already has an active ban, which is left as it
// is.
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
    // The ban may have been changed or lifted while this call waited for the lock, so the earlier
    // copy serves only to find the player. Callers log this second copy as the state before their
    // change.
    ban = banById(c, banId);
    if (!ban || !isActive(*ban, now)) {
        return std::nullopt;
    }
    return ban;
}

}  // namespace

bool SqlStore::changeBan(int64_t banId, const BanChange& change, const std::string& actor,
                         Millis now) {
    // An expiry equal to now is refused as well, before a transaction is opened. A change without
    // an expiry passes.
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
        // The change replaces the expiry as well as the reason: leaving it out removes the one the
        // ban had, it does not keep it.
        bindOptional(q, 2, change.expiresAt);
        q.run();
        // Built in memory, not read back, so a column added to kChangeBan must be set here too or
        // the audit row will lack it.
        Ban after = *before;
        after.reason = change.reason;
        after.expiresAt = change.expiresAt;
        after.changedBy = actor;
        after.changedAt = now;
        writeAudit(c, now, actor, "ban-change", playerSubject(before->player), banJson(*before),
                   banJson(after));
        c.announce(strformat("Ban %lld on player %lld changed by %s: %s, %s.",
                             static_cast<long long>(banId), static_cast<long long>(before->player),
                             consoleSafe(actor).c_str(), untilText(change.expiresAt).c_str(),
                             consoleSafe(change.reason).c_str()));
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

// The ids that begin with these digits, as one inclusive range for each length, in ascending
// order: "76" gives 76 to 76, 760 to 769, 7600 to 7699 and so on. The result is empty when no id
// can begin so: no digits, too many, a leading zero, another character, or a value past the
// largest id.
std::vector<std::pair<PlayerId, PlayerId>> playerIdRanges(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > kMaxPlayerIdDigits || prefix.front() == '0' ||
        !std::all_of(prefix.begin(), prefix.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return {};
    }
    // Nineteen digits fit in 64 bits unsigned; past 2^63-1 nothing is an id.
    uint64_t low = 0;
    for (const char ch : prefix) {
        low = low * 10 + static_cast<uint64_t>(ch - '0');
    }
    uint64_t high = low;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<PlayerId>::max());
    std::vector<std::pair<PlayerId, PlayerId>> ranges;
    for (size_t digits = prefix.size(); digits <= kMaxPlayerIdDigits && low <= kMax; ++digits) {
        ranges.emplace_back(static_cast<PlayerId>(low),
                            static_cast<PlayerId>(std::min(high, kMax)));
        // Tested before multiplying, so low cannot pass the largest id. "93" stops after 18
        // digits, since 93 followed by 17 zeros is above 2^63-1.
        if (low > kMax / 10) {
            break;
        }
        low *= 10;
        // The upper end is clamped on its own, as a range may straddle the largest id: the
        // 19-digit range of "92" starts at 92 followed by 17 zeros and ends at
        // 9223372036854775807.
        high = high > kMax / 10 ? kMax : high * 10 + 9;
    }
    return ranges;
}

namespace {

// The id breaks ties between bans placed in the same millisecond, so paging neither repeats nor
// skips one. The ban at the position itself is neither newer nor older.
bool newerThan(const Ban& ban, const BanPosition& at) {
    return std::tie(ban.placedAt, ban.id) > std::tie(at.placedAt, at.id);
}

bool olderThan(const Ban& ban, const BanPosition& at) {
    return std::tie(ban.placedAt, ban.id) < std::tie(at.placedAt, at.id);
}

bool listedBefore(const Ban& a, const Ban& b) {
    return std::tie(a.placedAt, a.id) > std::tie(b.placedAt, b.id);
}

// A prefix search: the matching bans of the lowest ids, range by range
// through the player index, then the page among them in list order.
BanListPage prefixPage(Connection& c, const BanListQuery& query, int64_t limit, Millis now) {
    BanListPage page;
    std::vector<Ban> found;
    for (const auto& [low, high] : playerIdRanges(query.playerPrefix)) {
        // Asks for one row more than the cap: that extra row tells a capped result from one that
        // fits exactly.
        const int64_t room = kMaxPrefixMatches + 1 - static_cast<int64_t>(found.size());
        if (room <= 0) {
            break;
        }
        Query q(c, kListedBansOfPlayers);
        q.bind(1, now).bind(2, low).bind(3, high).bind(4, room);
        std::vector<Ban> more = readBans(q);
        found.insert(found.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
    if (static_cast<int64_t>(found.size()) > kMaxPrefixMatches) {
        page.capped = true;
        // Cut before sorting, while the rows still stand in range order, so the surplus comes from
        // the last range read and not from the oldest bans.
        found.resize(kMaxPrefixMatches);
    }
    std::sort(found.begin(), found.end(), listedBefore);
    auto first = found.begin();
    auto last = found.end();
    if (query.from && query.newer) {
        // The list runs newest first, so the newer bans lie at its front. The page is the last of
        // them, those next to the position: with 10 newer and a limit of 3, indexes 7 to 9.
        last = std::partition_point(first, last,
                                    [&](const Ban& ban) { return newerThan(ban, *query.from); });
        first = last - std::min<std::ptrdiff_t>(last - first, limit);
    } else {
        // Skips the newer bans and the one at the position. Without a position the page starts at
        // the newest ban.
        if (query.from) {
            first = std::partition_point(
                first, last, [&](const Ban& ban) { return !olderThan(ban, *query.from); });
        }
        last = first + std::min<std::ptrdiff_t>(last - first, limit);
    }
    page.bans.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return page;
}

}  // namespace

BanListPage SqlStore::activeBans(const BanListQuery& query, Millis now) {
    const int64_t limit = nonNegative(query.limit);
    if (!query.playerPrefix.empty() && playerIdRanges(query.playerPrefix).empty()) {
        return {};  // no id starts with that
    }
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        if (!query.playerPrefix.empty()) {
            return prefixPage(c, query, limit, now);
        }
        BanListPage page;
        if (!query.from) {
            Query q(c, kListedBans);
            q.bind(1, now).bind(2, limit);
            page.bans = readBans(q);
            return page;
        }
        Query q(c, query.newer ? kListedBansNewer : kListedBansOlder);
        q.bind(1, now).bind(2, query.from->placedAt).bind(3, query.from->id).bind(4, limit);
        page.bans = readBans(q);
        // The rows nearest the position come first here, so that the limit keeps those; turning
        // them round restores the list's newest-first order.
        if (query.newer) {
            std::reverse(page.bans.begin(), page.bans.end());
        }
        return page;
    });
}

std::vector<Ban> SqlStore::allBans() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAllBans);
        return readBans(q);
    });
}

// The first pass only reads and sorts the rows; the second writes, and runs only when there is no
// conflict. Rows with an invalid player id are dropped without being counted.
ImportOutcome SqlStore::importBans(const std::vector<Ban>& bans, const std::string& actor,
                                   Millis now) {
    return inIndexedWrite(*pool_, *keeper_, [&](Connection& c, TouchedPlayers& touched) {
        // Two imports of the same bans at once could each find them missing and store them twice.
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
            // A row repeated in the input counts as present without asking the database. The same
            // player and time with another reason is a different ban.
            if (!met.emplace(given.player, given.placedAt, given.reason).second ||
                alreadyHere(c, given)) {
                ++outcome.present;
                continue;
            }
            // Only active bans can conflict, as a player may have one at a time; ended ones are
            // added however many there are.
            if (isActive(given, now)) {
                if (const auto other = activeNew.find(given.player); other != activeNew.end()) {
                    // The third field is the stored ban's id and the fourth an index into the
                    // input. Index 0 is a real row, so it is the id of 0 that marks a clash within
                    // the input.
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
            // The moderator named in the row is kept; the importer stands in only where there is
            // none.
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
        // One line for the whole import, though each ban has its own audit row; an import that
        // adds nothing is not announced.
        if (outcome.added > 0) {
            c.announce(strformat("%s imported %lld bans.", consoleSafe(actor).c_str(),
                                 static_cast<long long>(outcome.added)));
        }
        return outcome;
    });
}

}  // namespace mv::server
