#include "server/store/sql_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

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
// writers.
const char* const kLockPlayer = "SELECT pg_advisory_xact_lock(?)";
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
                          {"liftReason", b.liftReason}}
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
    " lift_reason FROM bans WHERE id = ?";
const char* const kActiveBanOf =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason FROM bans WHERE player = ? AND lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) ORDER BY placed_at DESC, id DESC LIMIT 1";
const char* const kBansOf =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason FROM bans WHERE player = ? ORDER BY placed_at DESC, id DESC";
const char* const kActiveBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason FROM bans WHERE lifted_at IS NULL AND (expires_at IS NULL OR expires_at > ?)"
    " AND CAST(player AS TEXT) LIKE ? ORDER BY placed_at DESC, id DESC LIMIT ? OFFSET ?";
const char* const kAllBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason FROM bans ORDER BY id";
const char* const kInsertBan =
    "INSERT INTO bans (player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
const char* const kLiftBan =
    "UPDATE bans SET lifted_by = ?, lifted_at = ?, lift_reason = ? WHERE id = ?";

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
        .bind(8, b.liftReason);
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

// Lifts an active ban and logs it.
void liftAndLog(Connection& c, const Ban& before, const std::string& actor,
                const std::string& reason, Millis now) {
    Query(c, kLiftBan).bind(1, actor).bind(2, now).bind(3, reason).bind(4, before.id).run();
    Ban after = before;
    after.liftedBy = actor;
    after.liftedAt = now;
    after.liftReason = reason;
    writeAudit(c, now, actor, "unban", playerSubject(before.player), banJson(before),
               banJson(after));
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
    "INSERT INTO reports (reporter, reported, at, source, counts_as, decision)"
    " VALUES (?, ?, ?, ?, ?, 0) RETURNING id";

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
    "UPDATE reports SET decision = ? WHERE reported = ? AND decision = 0 RETURNING id";
const char* const kReportedBy = "SELECT DISTINCT reported FROM reports WHERE reporter = ?";
const char* const kReportsAgainst =
    "SELECT id, reporter, reported, at, source, counts_as, decision FROM reports"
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
const char* const kOpenAppealOfBan =
    "SELECT id FROM appeals WHERE ban_id = ? AND answered_at IS NULL";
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
    "SELECT id, name, password_hash, role, disabled, failed_logins, locked_until FROM accounts"
    " WHERE name = ?";
const char* const kAccounts =
    "SELECT id, name, password_hash, role, disabled, failed_logins, locked_until FROM accounts"
    " ORDER BY name";
const char* const kSetRole = "UPDATE accounts SET role = ? WHERE name = ?";
const char* const kSetDisabled = "UPDATE accounts SET disabled = ? WHERE name = ?";
const char* const kSetPassword = "UPDATE accounts SET password_hash = ? WHERE name = ?";
const char* const kSetLoginFailures =
    "UPDATE accounts SET failed_logins = ?, locked_until = ? WHERE name = ?";
const char* const kLoginSuccess =
    "UPDATE accounts SET failed_logins = 0, locked_until = 0 WHERE name = ?";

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
    a.failedLogins = q.intAt(5);
    a.lockedUntil = q.intAt(6);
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

ReportOutcome SqlStore::addReport(const NewReport& report, const ReportPolicy& policy) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        lockPlayer(c, report.reported);
        const Millis now = report.at;
        const Millis windowStart = now - policy.windowMillis;
        const Millis hourStart = now - kHourMillis;

        ReportFacts facts;
        facts.selfReport = report.reporter == report.reported;
        {
            Query q(c, kReportFacts);
            q.bind(1, report.reporter)
                .bind(2, windowStart)
                .bind(3, report.reported)
                .bind(4, report.reporter)
                .bind(5, hourStart)
                .bind(6, std::max<int64_t>(policy.reporterPerHour, 0))
                .bind(7, report.source)
                .bind(8, hourStart)
                .bind(9, std::max<int64_t>(policy.sourcePerHour, 0));
            if (!q.step()) {
                throw StoreError("no report figures");
            }
            facts.repeat = q.intAt(0) > 0;
            facts.reporterCountedLastHour = q.intAt(1);
            facts.sourceCountedLastHour = q.intAt(2);
        }

        ReportOutcome outcome;
        outcome.count = classifyReport(facts, policy);
        {
            Query q(c, kInsertReport);
            q.bind(1, report.reporter)
                .bind(2, report.reported)
                .bind(3, report.at)
                .bind(4, report.source)
                .bind(5, static_cast<int64_t>(outcome.count));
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
            if (earnsAutomaticBan(goodReporters, alreadyBanned, policy)) {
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
            reports.push_back(std::move(r));
        }
        return reports;
    });
}

int64_t SqlStore::decideCase(PlayerId player, Decision decision, const std::string& actor,
                             const ReportPolicy& policy, Millis now) {
    if (decision == Decision::Open) {
        return 0;
    }
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> int64_t {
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
        int64_t decided = 0;
        {
            Query q(c, kDecideReports);
            q.bind(1, static_cast<int64_t>(decision)).bind(2, player);
            while (q.step()) {
                ++decided;
            }
        }
        if (decided == 0) {
            return 0;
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
        return decided;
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

bool SqlStore::liftBan(int64_t banId, const std::string& actor, const std::string& reason,
                       Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        std::optional<Ban> before = banById(c, banId);
        if (!before) {
            return false;
        }
        lockPlayer(c, before->player);
        before = banById(c, banId);  // as it is under the lock
        if (!before || !isActive(*before, now)) {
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

int64_t SqlStore::importBans(const std::vector<Ban>& bans, const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        int64_t added = 0;
        for (const Ban& given : bans) {
            if (!isValidPlayerId(given.player)) {
                continue;
            }
            Ban row = given;
            row.id = insertBan(c, given);
            writeAudit(c, now, actor, "import", playerSubject(row.player), "", banJson(row));
            ++added;
        }
        return added;
    });
}

// ---- appeals and notes ----

std::optional<int64_t> SqlStore::addAppeal(PlayerId player, const std::string& text,
                                           const std::string& source, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> std::optional<int64_t> {
        lockPlayer(c, player);
        const std::optional<Ban> ban = activeBanOf(c, player, now);
        if (!ban) {
            return std::nullopt;
        }
        {
            Query q(c, kOpenAppealOfBan);
            q.bind(1, ban->id);
            if (q.step()) {
                return std::nullopt;
            }
        }
        Query q(c, kInsertAppeal);
        q.bind(1, player).bind(2, ban->id).bind(3, text).bind(4, source).bind(5, now);
        if (!q.step()) {
            throw StoreError("a new appeal got no id");
        }
        return q.intAt(0);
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

void SqlStore::recordLoginFailure(const std::string& name, int64_t maxFailures, Millis lockFor,
                                  Millis now) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> account = accountIn(c, name);
        if (!account) {
            return;
        }
        const int64_t failures = account->failedLogins + 1;
        const Millis lockedUntil =
            maxFailures > 0 && failures >= maxFailures ? now + lockFor : account->lockedUntil;
        Query(c, kSetLoginFailures).bind(1, failures).bind(2, lockedUntil).bind(3, name).run();
    });
}

void SqlStore::recordLoginSuccess(const std::string& name) {
    inTransaction(*pool_, Mode::Write,
                  [&](Connection& c) { Query(c, kLoginSuccess).bind(1, name).run(); });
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
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvellan-store-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw StoreError("cannot create a temporary database in " +
                         std::filesystem::temp_directory_path().string());
    }
    close(fd);
    return pattern;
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
