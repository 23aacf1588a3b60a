/*
 * Turns query rows into bans, cases, appeals and accounts by column position, and carries out the
 * writes that go with them on the connection it is handed. Placing or lifting a ban follows one
 * order: change the row, write the audit entry, then announce it. recomputeCase gathers a player's
 * figures from several reads, announces a weight that rose and then overwrites the stored case. No
 * state is kept here between calls, and no function begins or commits a transaction.
 */
#include "server/store/rows.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/console_text.h"
#include "common/format.h"

#include "server/store/audit_json.h"
#include "server/store/sql_text.h"

namespace mv::server {

// Milliseconds are cut to whole seconds and the format drops the seconds: 90000000 becomes 90000 s
// and reads "until 1970-01-02 01:00 UTC".
std::string untilText(const std::optional<Millis>& end) {
    if (!end.has_value()) {
        return "permanently";
    }
    const std::time_t seconds = static_cast<std::time_t>(*end / 1000);
    std::tm parts{};
    // gmtime_r fills the local struct, where gmtime would share one static buffer between threads.
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "until %Y-%m-%d %H:%M UTC", &parts);
    return text;
}

void lockPlayer(Connection& c, PlayerId player) {
    // SQLite takes one writer at a time anyway; on PostgreSQL transactions run side by side, so
    // those on the same player need the lock to take turns.
    if (c.dialect() == Dialect::PostgreSQL) {
        Query(c, kLockPlayer).bind(1, player).run();
    }
}

void writeAudit(Connection& c, Millis now, const std::string& actor, const std::string& action,
                const std::string& subject, const std::string& before, const std::string& after) {
    // The schema's triggers refuse updates and deletes on audit, so an entry stays as written:
    // both JSON texts must be final when passed in.
    Query(c, kInsertAudit)
        .bind(1, now)
        .bind(2, actor)
        .bind(3, action)
        .bind(4, subject)
        .bind(5, before)
        .bind(6, after)
        .run();
}

// Testing for NULL first keeps "no time" apart from a stored 0.
std::optional<Millis> optionalAt(Query& q, int column) {
    return q.isNull(column) ? std::nullopt : std::optional<Millis>(q.intAt(column));
}

// Ban columns in the order readBan expects.
Ban readBan(Query& q) {
    // Fields are matched by position alone, so a query read here must select in this order.
    // Positions 5, 7 and 11 are the columns the schema lets be NULL.
    Ban b;
    b.id = q.intAt(0);
    b.player = q.intAt(1);
    b.reason = q.textAt(2);
    b.placedBy = q.textAt(3);
    b.placedAt = q.intAt(4);
    b.expiresAt = optionalAt(q, 5);
    b.liftedBy = q.textAt(6);
    b.liftedAt = optionalAt(q, 7);
    b.liftReason = q.textAt(8);
    b.importedBy = q.textAt(9);
    b.changedBy = q.textAt(10);
    b.changedAt = optionalAt(q, 11);
    return b;
}

std::vector<Ban> readBans(Query& q) {
    std::vector<Ban> bans;
    while (q.step()) {
        bans.push_back(readBan(q));
    }
    return bans;
}

std::optional<Ban> banById(Connection& c, int64_t id) {
    Query q(c, kBanById);
    q.bind(1, id);
    return q.step() ? std::optional<Ban>(readBan(q)) : std::nullopt;
}

std::optional<Ban> activeBanOf(Connection& c, PlayerId player, Millis now) {
    Query q(c, kActiveBanOf);
    q.bind(1, player).bind(2, now);
    // Only the first row is read; if several bans match, the query's own order decides.
    return q.step() ? std::optional<Ban>(readBan(q)) : std::nullopt;
}

// Whether an imported row is a ban this database holds: the same id with
// the same player and placement (an export of this server coming back,
// even after a moderator changed its reason), or the same player,
// placement and reason (another server's export, imported once before).
bool alreadyHere(Connection& c, const Ban& given) {
    // An id alone proves nothing, since another server numbers its own bans: if id 7 here belongs
    // to player 5 and the given row is id 7 of player 9, the check falls through to the key below.
    // A row with no positive id goes straight there.
    if (given.id > 0) {
        if (const auto same = banById(c, given.id);
            same && same->player == given.player && same->placedAt == given.placedAt) {
            return true;
        }
    }
    Query q(c, kBanByKey);
    q.bind(1, given.player).bind(2, given.placedAt).bind(3, given.reason);
    return q.step();
}

void bindOptional(Query& q, int index, const std::optional<Millis>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bindNull(index);
    }
}

int64_t insertBan(Connection& c, const Ban& b) {
    Query q(c, kInsertBan);
    // b.id is not bound, as the database numbers the row. Parameters 5 and 7 are missing from the
    // chain because they may be NULL; bindOptional sets them below.
    q.bind(1, b.player)
        .bind(2, b.reason)
        .bind(3, b.placedBy)
        .bind(4, b.placedAt)
        .bind(6, b.liftedBy)
        .bind(8, b.liftReason)
        .bind(9, b.importedBy);
    bindOptional(q, 5, b.expiresAt);
    bindOptional(q, 7, b.liftedAt);
    // The insert hands the new id back as a row, hence step() and not run().
    if (!q.step()) {
        throw StoreError("a new ban got no id");
    }
    return q.intAt(0);
}

// Places a ban and logs it; returns its id.
int64_t placeAndLog(Connection& c, const Ban& ban, const std::string& actor, Millis now) {
    // The copy takes the new id, so that the audit JSON names the ban as stored.
    Ban placed = ban;
    placed.id = insertBan(c, ban);
    writeAudit(c, now, actor, "ban", playerSubject(ban.player), "", banJson(placed));
    StoreEvent event;
    // The actor's name alone decides the kind, so a caller placing an automatic ban must pass
    // kAutomatic itself.
    event.kind = actor == kAutomatic ? EventKind::AutomaticBan : EventKind::ModeratorBan;
    event.player = ban.player;
    event.banId = placed.id;
    event.actor = actor;
    event.reason = ban.reason;
    event.expiresAt = ban.expiresAt;
    event.at = now;
    // The text is built from ban and placed, not from event, so moving event in the same call is
    // fine in whatever order the arguments are evaluated.
    c.announce(strformat("Ban %lld placed on player %lld by %s, %s: %s.",
                         static_cast<long long>(placed.id), static_cast<long long>(ban.player),
                         consoleSafe(actor).c_str(), untilText(ban.expiresAt).c_str(),
                         consoleSafe(ban.reason).c_str()),
               std::move(event));
    return placed.id;
}

// Lifts an active ban and logs it.
void liftAndLog(Connection& c, const Ban& before, const std::string& actor,
                const std::string& reason, Millis now) {
    Query(c, kLiftBan).bind(1, actor).bind(2, now).bind(3, reason).bind(4, before.id).run();
    // A moderator who lifts a ban has cleared the player: reports alone do
    // not ban him again at once.
    if (actor != kAutomatic) {
        markCleared(c, before.player, now);
    }
    // The audit's "after" is built in memory, not read back: these fields must stay in step with
    // what kLiftBan was given above.
    Ban after = before;
    after.liftedBy = actor;
    after.liftedAt = now;
    after.liftReason = reason;
    writeAudit(c, now, actor, "unban", playerSubject(before.player), banJson(before),
               banJson(after));
    c.announce(strformat("Ban %lld on player %lld lifted by %s: %s.",
                         static_cast<long long>(before.id), static_cast<long long>(before.player),
                         consoleSafe(actor).c_str(), consoleSafe(reason).c_str()));
}

// Lifts the automatic bans that the reports a moderator denied (the
// earliest at `earliest`) placed; returns how many.
int64_t liftBansOfDeniedReports(Connection& c, PlayerId player, Millis earliest,
                                const std::string& actor, Millis now) {
    std::vector<Ban> placed;
    {
        // The bans are read to the end and the query is closed before any lift updates the rows it
        // selects.
        Query q(c, kAutomaticBansSince);
        q.bind(1, player).bind(2, kAutomatic).bind(3, earliest).bind(4, now);
        placed = readBans(q);
    }
    for (const Ban& ban : placed) {
        liftAndLog(c, ban, actor, "reports denied", now);
    }
    return static_cast<int64_t>(placed.size());
}

CaseSummary readCase(Query& q) {
    CaseSummary s;
    s.player = q.intAt(0);
    s.reports = q.intAt(1);
    s.distinctReporters = q.intAt(2);
    s.openReporters = q.intAt(3);
    s.weight = q.intAt(4);
    s.firstReport = q.intAt(5);
    s.lastReport = q.intAt(6);
    s.banned = q.intAt(7) != 0;
    return s;
}

std::optional<CaseSummary> caseRow(Connection& c, PlayerId player, Millis now) {
    Query q(c, kCaseOf);
    // Here the time is parameter 1 and the player 2, the reverse of activeBanOf.
    q.bind(1, now).bind(2, player);
    return q.step() ? std::optional<CaseSummary>(readCase(q)) : std::nullopt;
}

// Recomputes the player's case row; returns how many reporters of good
// standing have a counted, undenied report after `windowStart`.
int64_t recomputeCase(Connection& c, PlayerId player, Millis windowStart) {
    CaseSummary s;
    s.player = player;
    {
        Query q(c, kCaseFigures);
        q.bind(1, player);
        // With no reports it returns before the upsert, so a case row already stored stays as it
        // is.
        if (!q.step() || q.intAt(0) == 0) {
            return 0;
        }
        s.reports = q.intAt(0);
        s.firstReport = q.intAt(1);
        s.lastReport = q.intAt(2);
        s.distinctReporters = q.intAt(3);
        s.openReporters = q.intAt(4);
    }
    int64_t goodInWindow = 0;
    {
        Query q(c, kWeighingReporters);
        q.bind(1, player);
        while (q.step()) {
            const int64_t standing = q.intAt(1);
            s.weight += reporterWeight(standing);
            // The weight sums over each row, the count only over good standing and strictly later
            // reports: with windowStart 1000, a report at 1000 is left out and one at 1001 counts.
            goodInWindow += inGoodStanding(standing) && q.intAt(2) > windowStart ? 1 : 0;
        }
    }
    int64_t weightBefore = 0;
    {
        Query q(c, kCaseWeight);
        q.bind(1, player);
        // Must be read before the upsert overwrites it. A player without a case row starts from 0,
        // so a first positive weight counts as a rise.
        weightBefore = q.step() ? q.intAt(0) : 0;
    }
    // A rise from 3 to 5 is announced; a fall from 5 to 3 is only stored.
    if (s.weight > weightBefore) {
        StoreEvent event;
        event.kind = EventKind::CaseWeight;
        event.player = player;
        event.weightBefore = weightBefore;
        event.weightAfter = s.weight;
        event.at = s.lastReport;
        c.announce("", std::move(event));
    }
    Query(c, kUpsertCase)
        .bind(1, s.player)
        .bind(2, s.reports)
        .bind(3, s.distinctReporters)
        .bind(4, s.openReporters)
        .bind(5, s.weight)
        .bind(6, s.firstReport)
        .bind(7, s.lastReport)
        .run();
    return goodInWindow;
}

void markCleared(Connection& c, PlayerId player, Millis now) {
    Query(c, kMarkCleared).bind(1, player).bind(2, now).run();
}

// This consumes the first row, so a caller cannot read it afterwards by stepping again.
bool exists(Query& q) {
    return q.step();
}

int64_t rowsOf(Query& q) {
    int64_t rows = 0;
    while (q.step()) {
        ++rows;
    }
    return rows;
}

int64_t countOf(Query& q) {
    return q.step() ? q.intAt(0) : 0;
}

int64_t standingIn(Connection& c, PlayerId reporter) {
    Query q(c, kStanding);
    q.bind(1, reporter);
    // A reporter with no standing row reads the same as one whose standing is 0.
    return q.step() ? q.intAt(0) : 0;
}

Appeal readAppeal(Query& q) {
    Appeal a;
    a.id = q.intAt(0);
    a.player = q.intAt(1);
    a.banId = q.intAt(2);
    a.text = q.textAt(3);
    a.source = q.textAt(4);
    a.at = q.intAt(5);
    a.answeredBy = q.textAt(6);
    a.answeredAt = optionalAt(q, 7);
    a.answer = q.textAt(8);
    a.liftedBan = q.intAt(9) != 0;
    a.network = q.textAt(10);
    return a;
}

std::optional<Appeal> appealById(Connection& c, int64_t id) {
    Query q(c, kAppealById);
    q.bind(1, id);
    return q.step() ? std::optional<Appeal>(readAppeal(q)) : std::nullopt;
}

int64_t roleCode(Role role) {
    return role == Role::Administrator ? 1 : 0;
}

Role roleOf(int64_t code) {
    // Any code other than 1 reads as Moderator, so an unknown value never grants the administrator
    // role.
    return code == 1 ? Role::Administrator : Role::Moderator;
}

Account readAccount(Query& q) {
    Account a;
    a.id = q.intAt(0);
    a.name = q.textAt(1);
    a.passwordHash = q.textAt(2);
    a.role = roleOf(q.intAt(3));
    a.disabled = q.intAt(4) != 0;
    // The accounts table has no column for this; the query must supply it at position 5.
    a.twoFactor = q.intAt(5) != 0;
    return a;
}

std::optional<Account> accountIn(Connection& c, const std::string& name) {
    Query q(c, kAccountByName);
    q.bind(1, name);
    return q.step() ? std::optional<Account>(readAccount(q)) : std::nullopt;
}

int64_t nonNegative(int64_t value) {
    // The explicit type is needed because the literal 0 is an int and std::max wants both
    // arguments alike. -5 gives 0, 5 stays 5.
    return std::max<int64_t>(value, 0);
}

}  // namespace mv::server
