#include "server/store/sql_store.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <type_traits>

#include "platform/files.h"
#include "server/store/schema.h"

namespace mv::server {
namespace {

constexpr int64_t kHourMillis = 3600LL * 1000;
// A player id has at most 19 decimal digits.
constexpr size_t kMaxPlayerIdDigits = 19;
constexpr const char* kAutomatic = "automatic";

// ---- transactions ----

enum class Mode { Read, Write };

class Transaction {
public:
    Transaction(Connection& c, Mode mode) : c_(c) {
        // IMMEDIATE takes SQLite's write lock at once, so two writers never
        // both read and then collide on the upgrade.
        c.exec(mode == Mode::Write && c.dialect() == Dialect::SQLite ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~Transaction() {
        if (!done_) {
            try {
                c_.exec("ROLLBACK");
            } catch (const StoreError&) {
                // The error that got us here is the one the caller sees.
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        done_ = true;
        c_.exec("COMMIT");
    }

private:
    Connection& c_;
    bool done_ = false;
};

// The writers' turn of a one-writer database for the length of a
// transaction (nothing when `needed` is false).
class WriterTurn {
public:
    WriterTurn(ConnectionPool& pool, bool needed) : pool_(needed ? &pool : nullptr) {
        if (pool_ != nullptr && !pool_->takeWriterTurn()) {
            throw StoreError("the database stayed busy with other changes");
        }
    }
    ~WriterTurn() {
        if (pool_ != nullptr) {
            pool_->endWriterTurn();
        }
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

private:
    ConnectionPool* pool_;
};

// Runs one call of the store and tells the database's health how it went.
template <class Call>
auto watched(ConnectionPool& pool, Call&& call) {
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            pool.health().succeeded();
        } else {
            auto result = call();
            pool.health().succeeded();
            return result;
        }
    } catch (const StoreError& e) {
        pool.health().failed(e.what());
        throw;
    }
}

// One read statement is a consistent snapshot by itself: it runs without
// BEGIN and COMMIT, which on PostgreSQL are two more round trips each time.
template <class Body>
auto singleStatement(ConnectionPool& pool, Body&& body) {
    return watched(pool, [&] {
        ConnectionPool::Lease lease = pool.acquire();
        return body(*lease);
    });
}

template <class Body>
auto inTransaction(ConnectionPool& pool, Mode mode, Body&& body) {
    return watched(pool, [&] {
        WriterTurn turn(pool, mode == Mode::Write && pool.oneWriter());
        ConnectionPool::Lease lease = pool.acquire();
        Transaction tx(*lease, mode);
        if constexpr (std::is_void_v<decltype(body(*lease))>) {
            body(*lease);
            tx.commit();
        } else {
            auto result = body(*lease);
            tx.commit();
            return result;
        }
    });
}

// Serialises changes to one player's reports, bans and appeals across
// PostgreSQL connections; SQLite's BEGIN IMMEDIATE already serialises all
// writers. In the same round trip it takes the shared side of the import
// lock: an import, which takes it whole, waits for every change under a
// player's lock to end and holds new ones off until it commits, so its
// check for active bans cannot race a ban being placed.
const char* const kLockPlayer =
    "SELECT pg_advisory_xact_lock_shared(1297495596, 3), pg_advisory_xact_lock(?)";
const char* const kLockImports = "SELECT pg_advisory_xact_lock(1297495596, 3)";
// Appeals from one address on different players still count against one
// cap: they queue on one lock (appeals are rare).
const char* const kLockAppeals = "SELECT pg_advisory_xact_lock(1297495596, 4)";
// Decisions move standings and so touch other players' cases: they queue
// on one lock first, so that two of them never take player locks in
// opposite orders.
const char* const kLockDecisions = "SELECT pg_advisory_xact_lock(1297495596, 2)";

void lockPlayer(Connection& c, PlayerId player) {
    if (c.dialect() == Dialect::PostgreSQL) {
        Query(c, kLockPlayer).bind(1, player).run();
    }
}

// ---- rows ----

const char* const kInsertAudit =
    "INSERT INTO audit (at, actor, action, subject, before_json, after_json)"
    " VALUES (?, ?, ?, ?, ?, ?)";

void writeAudit(Connection& c, Millis now, const std::string& actor, const std::string& action,
                const std::string& subject, const std::string& before, const std::string& after) {
    Query(c, kInsertAudit)
        .bind(1, now)
        .bind(2, actor)
        .bind(3, action)
        .bind(4, subject)
        .bind(5, before)
        .bind(6, after)
        .run();
}

std::string playerSubject(PlayerId player) {
    return "player:" + std::to_string(player);
}

nlohmann::json optionalJson(const std::optional<Millis>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string banJson(const Ban& b) {
    return nlohmann::json{{"id", b.id},
                          {"player", b.player},
                          {"reason", b.reason},
                          {"placedBy", b.placedBy},
                          {"placedAt", b.placedAt},
                          {"expiresAt", optionalJson(b.expiresAt)},
                          {"liftedBy", b.liftedBy},
                          {"liftedAt", optionalJson(b.liftedAt)},
                          {"liftReason", b.liftReason},
                          {"importedBy", b.importedBy},
                          {"changedBy", b.changedBy},
                          {"changedAt", optionalJson(b.changedAt)}}
        .dump();
}

std::string appealJson(const Appeal& a) {
    return nlohmann::json{{"id", a.id},
                          {"player", a.player},
                          {"banId", a.banId},
                          {"text", a.text},
                          {"at", a.at},
                          {"answeredBy", a.answeredBy},
                          {"answeredAt", optionalJson(a.answeredAt)},
                          {"answer", a.answer},
                          {"liftedBan", a.liftedBan}}
        .dump();
}

std::string noteJson(const Note& n) {
    return nlohmann::json{
        {"id", n.id}, {"player", n.player}, {"author", n.author}, {"text", n.text}, {"at", n.at}}
        .dump();
}

// The password hash never goes into the log.
std::string accountJson(const Account& a) {
    return nlohmann::json{{"id", a.id},
                          {"name", a.name},
                          {"role", a.role == Role::Administrator ? "administrator" : "moderator"},
                          {"disabled", a.disabled}}
        .dump();
}

std::string caseJson(const std::optional<CaseSummary>& c) {
    if (!c) {
        return "";
    }
    return nlohmann::json{{"player", c->player},
                          {"reports", c->reports},
                          {"distinctReporters", c->distinctReporters},
                          {"openReporters", c->openReporters},
                          {"weight", c->weight},
                          {"firstReport", c->firstReport},
                          {"lastReport", c->lastReport}}
        .dump();
}

std::optional<Millis> optionalAt(Query& q, int column) {
    return q.isNull(column) ? std::nullopt : std::optional<Millis>(q.intAt(column));
}

// Ban columns in the order readBan expects.
Ban readBan(Query& q) {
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

const char* const kBanById =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE id = ?";
const char* const kActiveBanOf =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE player = ?"
    " AND lifted_at IS NULL AND (expires_at IS NULL OR expires_at > ?)"
    " ORDER BY placed_at DESC, id DESC LIMIT 1";
const char* const kBansOf =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE player = ?"
    " ORDER BY placed_at DESC, id DESC";
const char* const kActiveBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) AND CAST(player AS TEXT) LIKE ?"
    " ORDER BY placed_at DESC, id DESC LIMIT ? OFFSET ?";
const char* const kAllBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans ORDER BY id";
const char* const kInsertBan =
    "INSERT INTO bans (player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
const char* const kLiftBan =
    "UPDATE bans SET lifted_by = ?, lifted_at = ?, lift_reason = ? WHERE id = ?";
const char* const kChangeBan =
    "UPDATE bans SET reason = ?, expires_at = ?, changed_by = ?, changed_at = ? WHERE id = ?";
// The active automatic bans a denial lifts: placed here by the policy, at or
// after the earliest denied report, and not changed by a moderator since.
const char* const kAutomaticBansSince =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE player = ?"
    " AND placed_by = ? AND imported_by = '' AND changed_by = '' AND placed_at >= ?"
    " AND lifted_at IS NULL AND (expires_at IS NULL OR expires_at > ?)";
const char* const kBanByKey =
    "SELECT id FROM bans WHERE player = ? AND placed_at = ? AND reason = ? LIMIT 1";

std::optional<Ban> banById(Connection& c, int64_t id) {
    Query q(c, kBanById);
    q.bind(1, id);
    return q.step() ? std::optional<Ban>(readBan(q)) : std::nullopt;
}

std::optional<Ban> activeBanOf(Connection& c, PlayerId player, Millis now) {
    Query q(c, kActiveBanOf);
    q.bind(1, player).bind(2, now);
    return q.step() ? std::optional<Ban>(readBan(q)) : std::nullopt;
}

// Whether an imported row is a ban this database holds: the same id with
// the same player and placement (an export of this server coming back,
// even after a moderator changed its reason), or the same player,
// placement and reason (another server's export, imported once before).
bool alreadyHere(Connection& c, const Ban& given) {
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
    q.bind(1, b.player)
        .bind(2, b.reason)
        .bind(3, b.placedBy)
        .bind(4, b.placedAt)
        .bind(6, b.liftedBy)
        .bind(8, b.liftReason)
        .bind(9, b.importedBy);
    bindOptional(q, 5, b.expiresAt);
    bindOptional(q, 7, b.liftedAt);
    if (!q.step()) {
        throw StoreError("a new ban got no id");
    }
    return q.intAt(0);
}

// Places a ban and logs it; returns its id.
int64_t placeAndLog(Connection& c, const Ban& ban, const std::string& actor, Millis now) {
    Ban placed = ban;
    placed.id = insertBan(c, ban);
    writeAudit(c, now, actor, "ban", playerSubject(ban.player), "", banJson(placed));
    return placed.id;
}

void markCleared(Connection& c, PlayerId player, Millis now);

// Lifts an active ban and logs it.
void liftAndLog(Connection& c, const Ban& before, const std::string& actor,
                const std::string& reason, Millis now) {
    Query(c, kLiftBan).bind(1, actor).bind(2, now).bind(3, reason).bind(4, before.id).run();
    // A moderator who lifts a ban has cleared the player: reports alone do
    // not ban him again at once.
    if (actor != kAutomatic) {
        markCleared(c, before.player, now);
    }
    Ban after = before;
    after.liftedBy = actor;
    after.liftedAt = now;
    after.liftReason = reason;
    writeAudit(c, now, actor, "unban", playerSubject(before.player), banJson(before),
               banJson(after));
}

// Lifts the automatic bans that the reports a moderator denied (the
// earliest at `earliest`) placed; returns how many.
int64_t liftBansOfDeniedReports(Connection& c, PlayerId player, Millis earliest,
                                const std::string& actor, Millis now) {
    std::vector<Ban> placed;
    {
        Query q(c, kAutomaticBansSince);
        q.bind(1, player).bind(2, kAutomatic).bind(3, earliest).bind(4, now);
        placed = readBans(q);
    }
    for (const Ban& ban : placed) {
        liftAndLog(c, ban, actor, "reports denied", now);
    }
    return static_cast<int64_t>(placed.size());
}

// ---- cases ----

const char* const kCaseOf =
    "SELECT player, reports, distinct_reporters, open_reporters, weight, first_report,"
    " last_report, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = cases.player"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)) THEN 1 ELSE 0 END"
    " FROM cases WHERE player = ?";
const char* const kCaseQueue =
    "SELECT player, reports, distinct_reporters, open_reporters, weight, first_report,"
    " last_report, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = cases.player"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)) THEN 1 ELSE 0 END"
    " FROM cases WHERE open_reporters > 0 ORDER BY weight DESC, last_report DESC, player"
    " LIMIT ? OFFSET ?";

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
    q.bind(1, now).bind(2, player);
    return q.step() ? std::optional<CaseSummary>(readCase(q)) : std::nullopt;
}

// One round trip for the case's figures.
const char* const kCaseFigures =
    "SELECT COUNT(*), MIN(at), MAX(at), COUNT(DISTINCT CASE WHEN counts_as = 0 THEN reporter END),"
    " COUNT(DISTINCT CASE WHEN counts_as = 0 AND decision = 0 THEN reporter END)"
    " FROM reports WHERE reported = ?";
// Reporters whose counted reports a moderator did not deny, with their
// standing and their latest such report.
const char* const kWeighingReporters =
    "SELECT r.reporter, COALESCE(MAX(s.standing), 0), MAX(r.at) FROM reports r"
    " LEFT JOIN standings s ON s.reporter = r.reporter"
    " WHERE r.reported = ? AND r.counts_as = 0 AND r.decision <> 2 GROUP BY r.reporter";
const char* const kUpsertCase =
    "INSERT INTO cases (player, reports, distinct_reporters, open_reporters, weight,"
    " first_report, last_report) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (player) DO UPDATE"
    " SET reports = excluded.reports, distinct_reporters = excluded.distinct_reporters,"
    " open_reporters = excluded.open_reporters, weight = excluded.weight,"
    " first_report = excluded.first_report, last_report = excluded.last_report";

// Recomputes the player's case row; returns how many reporters of good
// standing have a counted, undenied report after `windowStart`.
int64_t recomputeCase(Connection& c, PlayerId player, Millis windowStart) {
    CaseSummary s;
    s.player = player;
    {
        Query q(c, kCaseFigures);
        q.bind(1, player);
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
            goodInWindow += inGoodStanding(standing) && q.intAt(2) > windowStart ? 1 : 0;
        }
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

// What classifyReport needs, in one round trip. Each count stops at what
// the policy needs to know (a repeat at 1, a rate at its limit), so a
// reporter or an address that has sent thousands of reports costs no more
// than one that sent a few.
const char* const kReportFacts =
    "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE reporter = ? AND counts_as = 0"
    " AND at > ? AND reported = ? LIMIT 1) AS repeats),"
    " (SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE reporter = ? AND counts_as = 0"
    " AND at > ? LIMIT ?) AS by_reporter),"
    " (SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE source = ? AND counts_as = 0"
    " AND at > ? LIMIT ?) AS by_source)";
// A report that does not count changes neither the reporters of the case
// nor its weight: only its report count and times move, without reading
// the case's reports again.
const char* const kCountUncountedReport =
    "INSERT INTO cases (player, reports, distinct_reporters, open_reporters, weight,"
    " first_report, last_report) VALUES (?, 1, 0, 0, 0, ?, ?) ON CONFLICT (player) DO UPDATE"
    " SET reports = cases.reports + 1,"
    " first_report = CASE WHEN excluded.first_report < cases.first_report"
    " THEN excluded.first_report ELSE cases.first_report END,"
    " last_report = CASE WHEN excluded.last_report > cases.last_report"
    " THEN excluded.last_report ELSE cases.last_report END";
const char* const kInsertReport =
    "INSERT INTO reports (reporter, reported, at, source, network, counts_as, decision)"
    " VALUES (?, ?, ?, ?, ?, ?, 0) RETURNING id";

// ---- evidence and storage bounds ----

// Reports stored from one network in the last hour, counted only up to the
// cap: a network past it costs this query no more.
const char* const kNetworkStoredLastHour =
    "SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE network = ? AND at > ? LIMIT ?) AS stored";
const char* const kCountOverflow =
    "INSERT INTO report_overflow (network, hour, reports) VALUES (?, ?, 1)"
    " ON CONFLICT (network, hour) DO UPDATE SET reports = report_overflow.reports + 1";
const char* const kReporterNetwork =
    "SELECT network, last_at FROM reporter_networks WHERE reporter = ?";
const char* const kBindReporterNetwork =
    "INSERT INTO reporter_networks (reporter, network, since, last_at) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (reporter) DO UPDATE SET network = excluded.network, since = excluded.since,"
    " last_at = excluded.last_at";
const char* const kTouchReporterNetwork =
    "UPDATE reporter_networks SET last_at = ? WHERE reporter = ? AND last_at < ?";
// Another reporter on this network already counts against the player.
const char* const kNetworkCounted =
    "SELECT 1 FROM reports WHERE reported = ? AND network = ? AND counts_as = 0"
    " AND decision <> 2 AND reporter <> ? LIMIT 1";
// A network other than the reporter's listed both players in the window,
// at overlapping times of one hour's rows.
const char* const kSharedMatch =
    "SELECT 1 FROM sightings a JOIN sightings b ON b.network = a.network AND b.player = ?"
    " AND b.last_at > ? AND b.first_at <= a.last_at AND a.first_at <= b.last_at"
    " WHERE a.player = ? AND a.last_at > ? AND a.network <> ? LIMIT 1";
const char* const kClearedSince = "SELECT 1 FROM clearances WHERE player = ? AND cleared_at > ?";
const char* const kMarkCleared =
    "INSERT INTO clearances (player, cleared_at) VALUES (?, ?) ON CONFLICT (player) DO UPDATE"
    " SET cleared_at = CASE WHEN excluded.cleared_at > clearances.cleared_at"
    " THEN excluded.cleared_at ELSE clearances.cleared_at END";
const char* const kUpsertSighting =
    "INSERT INTO sightings (network, player, hour, first_at, last_at) VALUES (?, ?, ?, ?, ?)"
    " ON CONFLICT (network, player, hour) DO UPDATE SET"
    " first_at = CASE WHEN excluded.first_at < sightings.first_at THEN excluded.first_at"
    " ELSE sightings.first_at END,"
    " last_at = CASE WHEN excluded.last_at > sightings.last_at THEN excluded.last_at"
    " ELSE sightings.last_at END";
const char* const kReportFloods =
    "SELECT network, hour, reports FROM report_overflow WHERE hour >= ?"
    " ORDER BY hour DESC, reports DESC, network LIMIT ?";
// Purges go in slices, so that no single transaction holds the writers'
// turn for long.
constexpr int64_t kPurgeSlice = 5000;
const char* const kPurgeSightings =
    "DELETE FROM sightings WHERE (network, player, hour) IN (SELECT network, player, hour"
    " FROM sightings WHERE last_at <= ? LIMIT ?) RETURNING 1";
const char* const kPurgeUncounted =
    "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE counts_as <> 0 AND at <= ?"
    " LIMIT ?) RETURNING 1";
const char* const kPurgeFloods = "DELETE FROM report_overflow WHERE hour <= ? RETURNING 1";

void markCleared(Connection& c, PlayerId player, Millis now) {
    Query(c, kMarkCleared).bind(1, player).bind(2, now).run();
}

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

const char* const kStanding = "SELECT standing FROM standings WHERE reporter = ?";
const char* const kUpsertStanding =
    "INSERT INTO standings (reporter, standing) VALUES (?, ?) ON CONFLICT (reporter)"
    " DO UPDATE SET standing = excluded.standing";
const char* const kUndecidedReporters =
    "SELECT DISTINCT reporter FROM reports WHERE reported = ? AND decision = 0"
    " AND counts_as = 0";
const char* const kDecideReports =
    "UPDATE reports SET decision = ? WHERE reported = ? AND decision = 0 RETURNING id, at";
const char* const kReportedBy = "SELECT DISTINCT reported FROM reports WHERE reporter = ?";
const char* const kReportsAgainst =
    "SELECT id, reporter, reported, at, source, counts_as, decision, network FROM reports"
    " WHERE reported = ? ORDER BY at DESC, id DESC LIMIT ?";

int64_t standingIn(Connection& c, PlayerId reporter) {
    Query q(c, kStanding);
    q.bind(1, reporter);
    return q.step() ? q.intAt(0) : 0;
}

// ---- the batch lookup: the one statement whose FROM differs ----

const char* const kBanAnswersSqlite =
    "SELECT j.value, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = j.value"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)) THEN 1 ELSE 0 END,"
    " COALESCE((SELECT c.weight FROM cases c WHERE c.player = j.value), 0)"
    " FROM json_each(?) AS j ORDER BY j.key";
const char* const kBanAnswersPostgresql =
    "SELECT j.value, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = j.value"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)) THEN 1 ELSE 0 END,"
    " COALESCE((SELECT c.weight FROM cases c WHERE c.player = j.value), 0)"
    " FROM unnest(CAST(? AS BIGINT[])) WITH ORDINALITY AS j (value, n) ORDER BY j.n";

// ---- appeals, notes, accounts ----

const char* const kAppealById =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban"
    " FROM appeals WHERE id = ?";
// Open appeals on a ban: all of them, and those from one address.
const char* const kOpenAppealsOnBan =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN source = ? THEN 1 ELSE 0 END), 0) FROM appeals"
    " WHERE ban_id = ? AND answered_at IS NULL";
// Open appeals from one address on bans still in force: an appeal whose ban
// ended otherwise no longer takes a place.
const char* const kOpenAppealsFromSource =
    "SELECT COUNT(*) FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.source = ?"
    " AND a.answered_at IS NULL AND b.lifted_at IS NULL"
    " AND (b.expires_at IS NULL OR b.expires_at > ?)";
const char* const kInsertAppeal =
    "INSERT INTO appeals (player, ban_id, body, source, at) VALUES (?, ?, ?, ?, ?) RETURNING id";
const char* const kOpenAppeals =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban"
    " FROM appeals WHERE answered_at IS NULL ORDER BY at, id LIMIT ?";
const char* const kAppealsOf =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban"
    " FROM appeals WHERE player = ? ORDER BY at DESC, id DESC";
const char* const kAnswerAppeal =
    "UPDATE appeals SET answered_by = ?, answered_at = ?, answer = ?, lifted_ban = ?"
    " WHERE id = ?";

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
    return a;
}

std::optional<Appeal> appealById(Connection& c, int64_t id) {
    Query q(c, kAppealById);
    q.bind(1, id);
    return q.step() ? std::optional<Appeal>(readAppeal(q)) : std::nullopt;
}

const char* const kInsertNote =
    "INSERT INTO notes (player, author, body, at) VALUES (?, ?, ?, ?) RETURNING id";
const char* const kNotesOf =
    "SELECT id, player, author, body, at FROM notes WHERE player = ? ORDER BY at DESC, id DESC";

const char* const kAccountCount = "SELECT COUNT(*) FROM accounts";
const char* const kInsertAccount =
    "INSERT INTO accounts (name, password_hash, role) VALUES (?, ?, ?)"
    " ON CONFLICT (name) DO NOTHING RETURNING id";
const char* const kAccountByName =
    "SELECT id, name, password_hash, role, disabled FROM accounts WHERE name = ?";
const char* const kAccounts =
    "SELECT id, name, password_hash, role, disabled FROM accounts ORDER BY name";
const char* const kSetRole = "UPDATE accounts SET role = ? WHERE name = ?";
const char* const kSetDisabled = "UPDATE accounts SET disabled = ? WHERE name = ?";
const char* const kSetPassword = "UPDATE accounts SET password_hash = ? WHERE name = ?";
const char* const kEndOtherSessions =
    "DELETE FROM sessions WHERE account_id = ? AND token_hash <> ? RETURNING token_hash";

// One failure of an account from an address, in one statement so that
// failures at once from one address all count. While a lock holds nothing
// moves; after a lock, or a whole lockFor after the last failure, the count
// starts again at 1.
const char* const kCountLoginFailure =
    "INSERT INTO login_failures (account_id, source, failures, last_failure, locked_until)"
    " VALUES (?, ?, 1, ?, 0) ON CONFLICT (account_id, source) DO UPDATE SET"
    " failures = CASE WHEN login_failures.locked_until > excluded.last_failure"
    " THEN login_failures.failures"
    " WHEN login_failures.locked_until > 0 OR login_failures.last_failure <= ? THEN 1"
    " ELSE login_failures.failures + 1 END,"
    " locked_until = CASE WHEN login_failures.locked_until > excluded.last_failure"
    " THEN login_failures.locked_until ELSE 0 END,"
    " last_failure = excluded.last_failure";
// At the limit the address is locked out and its count starts afresh.
const char* const kLockLogin =
    "UPDATE login_failures SET failures = 0, locked_until = ? WHERE account_id = ?"
    " AND source = ? AND locked_until = 0 AND failures >= ? RETURNING locked_until";
// Counts that can no longer lead to a lock, so the table keeps only the
// addresses that failed within a lock's length.
const char* const kForgetIdleLoginFailures =
    "DELETE FROM login_failures WHERE account_id = ? AND last_failure <= ? AND locked_until <= ?";
const char* const kClearLoginFailures =
    "DELETE FROM login_failures WHERE source = ?"
    " AND account_id = (SELECT id FROM accounts WHERE name = ?)";
const char* const kLoginLockedUntil =
    "SELECT f.locked_until FROM login_failures f JOIN accounts a ON a.id = f.account_id"
    " WHERE a.name = ? AND f.source = ? AND f.locked_until > ?";
const char* const kLoginLocks =
    "SELECT a.name, COUNT(*), MAX(f.locked_until) FROM login_failures f"
    " JOIN accounts a ON a.id = f.account_id WHERE f.locked_until > ? GROUP BY a.name"
    " ORDER BY a.name";
const char* const kLoginFailuresOf =
    "SELECT source, failures, last_failure, locked_until FROM login_failures"
    " WHERE account_id = ? ORDER BY source";
const char* const kUnlockAccount = "DELETE FROM login_failures WHERE account_id = ?";

int64_t roleCode(Role role) {
    return role == Role::Administrator ? 1 : 0;
}
Role roleOf(int64_t code) {
    return code == 1 ? Role::Administrator : Role::Moderator;
}

Account readAccount(Query& q) {
    Account a;
    a.id = q.intAt(0);
    a.name = q.textAt(1);
    a.passwordHash = q.textAt(2);
    a.role = roleOf(q.intAt(3));
    a.disabled = q.intAt(4) != 0;
    return a;
}

std::optional<Account> accountIn(Connection& c, const std::string& name) {
    Query q(c, kAccountByName);
    q.bind(1, name);
    return q.step() ? std::optional<Account>(readAccount(q)) : std::nullopt;
}

// Runs `update` on the named account and logs the row before and after.
template <class Update>
bool changeAccount(ConnectionPool& pool, const std::string& name, const std::string& actor,
                   const std::string& action, Millis now, Update&& update) {
    return inTransaction(pool, Mode::Write, [&](Connection& c) {
        const std::optional<Account> before = accountIn(c, name);
        if (!before) {
            return false;
        }
        update(c);
        const std::optional<Account> after = accountIn(c, name);
        writeAudit(c, now, actor, action, "account:" + name, accountJson(*before),
                   after ? accountJson(*after) : "");
        return true;
    });
}

const char* const kInsertSession =
    "INSERT INTO sessions (token_hash, account_id, csrf_token, expires_at) VALUES (?, ?, ?, ?)";
const char* const kSession =
    "SELECT s.account_id, a.name, a.role, s.csrf_token, s.expires_at FROM sessions s"
    " JOIN accounts a ON a.id = s.account_id"
    " WHERE s.token_hash = ? AND s.expires_at > ? AND a.disabled = 0";
const char* const kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";
const char* const kDeleteExpiredSessions = "DELETE FROM sessions WHERE expires_at <= ?";
const char* const kInsertSetupToken =
    "INSERT INTO setup_tokens (token_hash, expires_at) VALUES (?, ?)"
    " ON CONFLICT (token_hash) DO NOTHING";
const char* const kConsumeSetupToken =
    "UPDATE setup_tokens SET used = 1 WHERE token_hash = ? AND used = 0 AND expires_at > ?"
    " RETURNING token_hash";
const char* const kAudit =
    "SELECT id, at, actor, action, subject, before_json, after_json FROM audit WHERE id < ?"
    " ORDER BY id DESC LIMIT ?";

int64_t nonNegative(int64_t value) {
    return std::max<int64_t>(value, 0);
}

}  // namespace

SqlStore::SqlStore(std::unique_ptr<ConnectionPool> pool, std::string removeOnClose)
    : pool_(std::move(pool)), removeOnClose_(std::move(removeOnClose)) {
    ConnectionPool::Lease lease = pool_->acquire();
    schemaVersion_ = migrate(*lease);
}

SqlStore::~SqlStore() {
    pool_.reset();  // closes every connection before the files go
    if (!removeOnClose_.empty()) {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(removeOnClose_ + suffix, ignored);
        }
    }
}

// ---- reports and cases ----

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

}  // namespace

ReportOutcome SqlStore::addReport(const NewReport& report, const ReportPolicy& policy) {
    const std::string network = networkOf(report.source);
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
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
            Query q(c, kNetworkStoredLastHour);
            q.bind(1, network).bind(2, lastHour).bind(3, cap);
            if (countOf(q) >= cap) {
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
    });
}

void SqlStore::recordSightings(const std::vector<Sighting>& sightings) {
    if (sightings.empty()) {
        return;
    }
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        for (const Sighting& seen : sightings) {
            if (!isValidPlayerId(seen.player)) {
                continue;
            }
            Query(c, kUpsertSighting)
                .bind(1, seen.network)
                .bind(2, seen.player)
                .bind(3, hourStart(seen.at))
                .bind(4, seen.at)
                .bind(5, seen.at)
                .run();
        }
    });
}

int64_t SqlStore::purge(const ReportPolicy& policy, Millis now) {
    // Sightings stay at least an hour, whatever the window, so that a
    // window switched on again finds the last hour's matches.
    const Millis sightingsBefore = now - std::max<int64_t>(policy.sharedMatchMillis, kHourMillis);
    const Millis reportsBefore = now - std::max<int64_t>(policy.uncountedKeepMillis, kHourMillis);
    int64_t removed = 0;
    for (const auto& slices :
         {std::pair{kPurgeSightings, sightingsBefore}, std::pair{kPurgeUncounted, reportsBefore}}) {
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
        Query q(c, kPurgeFloods);
        q.bind(1, hourStart(reportsBefore));
        return rowsOf(q);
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
    if (valid.empty()) {
        return {};
    }
    return singleStatement(*pool_, [&](Connection& c) {
        const bool pg = c.dialect() == Dialect::PostgreSQL;
        // The ids travel as one parameter: a JSON array for SQLite, an
        // array literal for PostgreSQL; both are made of validated numbers.
        std::string list = pg ? "{" : "[";
        for (size_t i = 0; i < valid.size(); ++i) {
            if (i > 0) {
                list += ',';
            }
            list += std::to_string(valid[i]);
        }
        list += pg ? "}" : "]";
        Query q(c, pg ? kBanAnswersPostgresql : kBanAnswersSqlite);
        q.bind(1, now).bind(2, list);
        std::vector<BanAnswer> answers;
        answers.reserve(valid.size());
        while (q.step()) {
            answers.push_back({q.intAt(0), q.intAt(1) != 0, q.intAt(2)});
        }
        return answers;
    });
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
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> CaseDecision {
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

        // Standings move, so every case these reporters are in may weigh
        // differently now.
        std::set<PlayerId> touched{player};
        for (const PlayerId reporter : reporters) {
            const int64_t standing =
                standingAfter(standingIn(c, reporter), decision == Decision::Confirmed, policy);
            Query(c, kUpsertStanding).bind(1, reporter).bind(2, standing).run();
            Query q(c, kReportedBy);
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
        writeAudit(c, now, actor, decision == Decision::Confirmed ? "confirm" : "deny",
                   playerSubject(player), caseJson(before), caseJson(caseRow(c, player, now)));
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

// ---- bans ----

int64_t SqlStore::placeBan(const NewBan& ban, const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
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
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Ban> before = activeBanLocked(c, banId, now);
        if (!before) {
            return false;
        }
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
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Ban> before = activeBanLocked(c, banId, now);
        if (!before) {
            return false;
        }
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
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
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
            writeAudit(c, now, actor, "import", playerSubject(row.player), "", banJson(row));
            ++outcome.added;
        }
        return outcome;
    });
}

// ---- appeals and notes ----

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
        return {AppealVerdict::Filed, q.intAt(0)};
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
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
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

// ---- accounts and sessions ----

int64_t SqlStore::accountCount() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAccountCount);
        return countOf(q);
    });
}

std::optional<int64_t> SqlStore::createAccount(const std::string& name,
                                               const std::string& passwordHash, Role role,
                                               const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> std::optional<int64_t> {
        int64_t id = 0;
        {
            Query q(c, kInsertAccount);
            q.bind(1, name).bind(2, passwordHash).bind(3, roleCode(role));
            if (!q.step()) {
                return std::nullopt;  // the name is taken
            }
            id = q.intAt(0);
        }
        const std::optional<Account> after = accountIn(c, name);
        writeAudit(c, now, actor, "account-create", "account:" + name, "",
                   after ? accountJson(*after) : "");
        return id;
    });
}

std::optional<Account> SqlStore::accountByName(const std::string& name) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) { return accountIn(c, name); });
}

std::vector<Account> SqlStore::accounts() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAccounts);
        std::vector<Account> all;
        while (q.step()) {
            all.push_back(readAccount(q));
        }
        return all;
    });
}

bool SqlStore::setRole(const std::string& name, Role role, const std::string& actor, Millis now) {
    return changeAccount(*pool_, name, actor, "account-role", now, [&](Connection& c) {
        Query(c, kSetRole).bind(1, roleCode(role)).bind(2, name).run();
    });
}

bool SqlStore::setDisabled(const std::string& name, bool disabled, const std::string& actor,
                           Millis now) {
    return changeAccount(
        *pool_, name, actor, disabled ? "account-disable" : "account-enable", now,
        [&](Connection& c) {
            Query(c, kSetDisabled).bind(1, int64_t{disabled ? 1 : 0}).bind(2, name).run();
        });
}

bool SqlStore::setPasswordHash(const std::string& name, const std::string& passwordHash,
                               const std::string& actor, Millis now) {
    return changeAccount(*pool_, name, actor, "account-password", now, [&](Connection& c) {
        Query(c, kSetPassword).bind(1, passwordHash).bind(2, name).run();
    });
}

bool SqlStore::changePassword(const std::string& name, const std::string& passwordHash,
                              const std::string& actor, const std::string& keepSession,
                              Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> before = accountIn(c, name);
        if (!before) {
            return false;
        }
        Query(c, kSetPassword).bind(1, passwordHash).bind(2, name).run();
        int64_t ended = 0;
        {
            Query q(c, kEndOtherSessions);
            q.bind(1, before->id).bind(2, keepSession);
            while (q.step()) {
                ++ended;
            }
        }
        const std::optional<Account> after = accountIn(c, name);
        nlohmann::json logged = nlohmann::json::parse(after ? accountJson(*after) : "{}");
        logged["sessionsEnded"] = ended;
        writeAudit(c, now, actor, "account-password", "account:" + name, accountJson(*before),
                   logged.dump());
        return true;
    });
}

void SqlStore::recordLoginFailure(const std::string& name, const std::string& source,
                                  int64_t maxFailures, Millis lockFor, Millis now) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> account = accountIn(c, name);
        if (!account) {
            return;
        }
        const Millis idleSince = now - std::max<Millis>(lockFor, 0);
        Query(c, kForgetIdleLoginFailures)
            .bind(1, account->id)
            .bind(2, idleSince)
            .bind(3, now)
            .run();
        Query(c, kCountLoginFailure)
            .bind(1, account->id)
            .bind(2, source)
            .bind(3, now)
            .bind(4, idleSince)
            .run();
        if (maxFailures <= 0) {
            return;
        }
        Query q(c, kLockLogin);
        q.bind(1, now + lockFor).bind(2, account->id).bind(3, source).bind(4, maxFailures);
        if (q.step()) {
            // The failure that locks is worth a line: it may be someone
            // guessing, and an administrator can lift it.
            writeAudit(c, now, "log-in", "account-lock", "account:" + name, "",
                       nlohmann::json{{"source", source}, {"lockedUntil", q.intAt(0)}}.dump());
        }
    });
}

void SqlStore::recordLoginSuccess(const std::string& name, const std::string& source) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query(c, kClearLoginFailures).bind(1, source).bind(2, name).run();
    });
}

Millis SqlStore::loginLockedUntil(const std::string& name, const std::string& source, Millis now) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kLoginLockedUntil);
        q.bind(1, name).bind(2, source).bind(3, now);
        return q.step() ? q.intAt(0) : Millis{0};
    });
}

std::vector<AccountLock> SqlStore::loginLocks(Millis now) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kLoginLocks);
        q.bind(1, now);
        std::vector<AccountLock> locks;
        while (q.step()) {
            locks.push_back({q.textAt(0), q.intAt(1), q.intAt(2)});
        }
        return locks;
    });
}

bool SqlStore::unlockAccount(const std::string& name, const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> account = accountIn(c, name);
        if (!account) {
            return false;
        }
        nlohmann::json before = nlohmann::json::array();
        {
            Query q(c, kLoginFailuresOf);
            q.bind(1, account->id);
            while (q.step()) {
                before.push_back({{"source", q.textAt(0)},
                                  {"failures", q.intAt(1)},
                                  {"lastFailure", q.intAt(2)},
                                  {"lockedUntil", q.intAt(3)}});
            }
        }
        if (before.empty()) {
            return true;  // nothing to end
        }
        Query(c, kUnlockAccount).bind(1, account->id).run();
        writeAudit(c, now, actor, "account-unlock", "account:" + name, before.dump(), "");
        return true;
    });
}

void SqlStore::createSession(const std::string& tokenHash, int64_t accountId,
                             const std::string& csrfToken, Millis expiresAt) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query(c, kInsertSession)
            .bind(1, tokenHash)
            .bind(2, accountId)
            .bind(3, csrfToken)
            .bind(4, expiresAt)
            .run();
    });
}

std::optional<Session> SqlStore::session(const std::string& tokenHash, Millis now) {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) -> std::optional<Session> {
        Query q(c, kSession);
        q.bind(1, tokenHash).bind(2, now);
        if (!q.step()) {
            return std::nullopt;
        }
        return Session{q.intAt(0), q.textAt(1), roleOf(q.intAt(2)), q.textAt(3), q.intAt(4)};
    });
}

void SqlStore::deleteSession(const std::string& tokenHash) {
    inTransaction(*pool_, Mode::Write,
                  [&](Connection& c) { Query(c, kDeleteSession).bind(1, tokenHash).run(); });
}

void SqlStore::deleteExpiredSessions(Millis now) {
    inTransaction(*pool_, Mode::Write,
                  [&](Connection& c) { Query(c, kDeleteExpiredSessions).bind(1, now).run(); });
}

void SqlStore::createSetupToken(const std::string& tokenHash, Millis expiresAt) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query(c, kInsertSetupToken).bind(1, tokenHash).bind(2, expiresAt).run();
    });
}

bool SqlStore::consumeSetupToken(const std::string& tokenHash, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kConsumeSetupToken);
        q.bind(1, tokenHash).bind(2, now);
        return q.step();
    });
}

std::vector<AuditEntry> SqlStore::audit(int64_t limit, int64_t beforeId) {
    const int64_t below = beforeId > 0 ? beforeId : std::numeric_limits<int64_t>::max();
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAudit);
        q.bind(1, below).bind(2, nonNegative(limit));
        std::vector<AuditEntry> entries;
        while (q.step()) {
            entries.push_back({q.intAt(0), q.intAt(1), q.textAt(2), q.textAt(3), q.textAt(4),
                               q.textAt(5), q.textAt(6)});
        }
        return entries;
    });
}

// ---- opening ----

namespace {

// A fresh, empty file for an in-memory-style store: a real file so that
// WAL and the busy time-out behave exactly as they do for a named one.
std::string makeTemporaryDatabase() {
    auto path = createTemporaryFile("morvellan-store-");
    if (!path) {
        throw StoreError("cannot create a temporary database in " +
                         std::filesystem::temp_directory_path().string());
    }
    return *path;
}

}  // namespace

std::unique_ptr<Store> openStore(const std::string& url, int connections,
                                 std::function<void(const std::string&)> log) {
    const int size = connections > 0 ? connections : kDefaultConnections;
    if (isPostgresqlUrl(url)) {
        auto pool = std::make_unique<ConnectionPool>([url] { return openPostgresql(url); }, size,
                                                     kPoolWaitMillis, false, std::move(log));
        return std::make_unique<SqlStore>(std::move(pool), "");
    }
    std::string path = url.starts_with("sqlite:") ? url.substr(7) : url;
    std::string removeOnClose;
    if (path == ":memory:") {
        path = makeTemporaryDatabase();
        removeOnClose = path;
    }
    if (path.empty()) {
        throw StoreError("no database path in \"" + url + "\"");
    }
    auto pool = std::make_unique<ConnectionPool>([path] { return openSqlite(path); }, size,
                                                 kPoolWaitMillis, true, std::move(log));
    try {
        return std::make_unique<SqlStore>(std::move(pool), removeOnClose);
    } catch (...) {
        if (!removeOnClose.empty()) {
            std::error_code ignored;
            std::filesystem::remove(removeOnClose, ignored);
        }
        throw;
    }
}

}  // namespace mv::server
