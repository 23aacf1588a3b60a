#include "server/store/schema.h"

#include <string>
#include <vector>

#include "server/store/store.h"

namespace mv::server {
namespace {

// A step's DDL: the parts both databases share, written with {ID} (the
// row id column) and {INT} (a 64-bit integer), then what only one of them
// needs.
struct Migration {
    std::vector<const char*> shared;
    std::vector<const char*> sqlite;
    std::vector<const char*> postgresql;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = {
        // 1: everything the first server version keeps. reports.counts_as
        // holds a ReportCount (0: counted) and reports.decision a Decision
        // (0: open, 2: denied); roles are 0 moderator, 1 administrator.
        {{
             "CREATE TABLE reports ("
             " id {ID}, reporter {INT} NOT NULL, reported {INT} NOT NULL, at {INT} NOT NULL,"
             " source TEXT NOT NULL, counts_as {INT} NOT NULL, decision {INT} NOT NULL DEFAULT 0)",
             "CREATE INDEX reports_reported_at ON reports (reported, at)",
             // Rate and repeat checks read only counted reports, and at most as
             // many as their limit: a flood of uncounted reports costs them
             // nothing.
             "CREATE INDEX reports_reporter_at ON reports (reporter, counts_as, at)",
             "CREATE INDEX reports_source_at ON reports (source, counts_as, at)",
             "CREATE TABLE standings (reporter {INT} PRIMARY KEY, standing {INT} NOT NULL)",
             "CREATE TABLE cases ("
             " player {INT} PRIMARY KEY, reports {INT} NOT NULL, distinct_reporters {INT} NOT NULL,"
             " open_reporters {INT} NOT NULL, weight {INT} NOT NULL, first_report {INT} NOT NULL,"
             " last_report {INT} NOT NULL)",
             "CREATE INDEX cases_queue ON cases (weight, last_report)",
             "CREATE TABLE bans ("
             " id {ID}, player {INT} NOT NULL, reason TEXT NOT NULL, placed_by TEXT NOT NULL,"
             " placed_at {INT} NOT NULL, expires_at {INT}, lifted_by TEXT NOT NULL DEFAULT '',"
             " lifted_at {INT}, lift_reason TEXT NOT NULL DEFAULT '')",
             "CREATE INDEX bans_player ON bans (player, lifted_at, expires_at)",
             "CREATE TABLE appeals ("
             " id {ID}, player {INT} NOT NULL, ban_id {INT} NOT NULL REFERENCES bans (id),"
             " body TEXT NOT NULL, source TEXT NOT NULL, at {INT} NOT NULL,"
             " answered_by TEXT NOT NULL DEFAULT '', answered_at {INT},"
             " answer TEXT NOT NULL DEFAULT '', lifted_ban {INT} NOT NULL DEFAULT 0)",
             // One open appeal per ban, held by the database itself.
             "CREATE UNIQUE INDEX appeals_one_open ON appeals (ban_id) WHERE answered_at IS NULL",
             "CREATE INDEX appeals_player ON appeals (player)",
             "CREATE TABLE notes ("
             " id {ID}, player {INT} NOT NULL, author TEXT NOT NULL, body TEXT NOT NULL,"
             " at {INT} NOT NULL)",
             "CREATE INDEX notes_player ON notes (player)",
             "CREATE TABLE accounts ("
             " id {ID}, name TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,"
             " role {INT} NOT NULL, disabled {INT} NOT NULL DEFAULT 0,"
             " failed_logins {INT} NOT NULL DEFAULT 0, locked_until {INT} NOT NULL DEFAULT 0)",
             "CREATE TABLE sessions ("
             " token_hash TEXT PRIMARY KEY,"
             " account_id {INT} NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
             " csrf_token TEXT NOT NULL, expires_at {INT} NOT NULL)",
             "CREATE INDEX sessions_expiry ON sessions (expires_at)",
             "CREATE TABLE setup_tokens ("
             " token_hash TEXT PRIMARY KEY, expires_at {INT} NOT NULL,"
             " used {INT} NOT NULL DEFAULT 0)",
             "CREATE TABLE audit ("
             " id {ID}, at {INT} NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,"
             " subject TEXT NOT NULL, before_json TEXT NOT NULL, after_json TEXT NOT NULL)",
         },
         // The audit log is append-only in the database itself, whatever
         // program connects to it.
         {
             "CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit"
             " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END",
             "CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit"
             " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END",
         },
         {
             "CREATE FUNCTION audit_refuse_change() RETURNS trigger LANGUAGE plpgsql AS"
             " $$ BEGIN RAISE EXCEPTION 'the audit log is append-only'; END $$",
             "CREATE TRIGGER audit_no_change BEFORE UPDATE OR DELETE ON audit"
             " FOR EACH ROW EXECUTE FUNCTION audit_refuse_change()",
             "CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit"
             " FOR EACH STATEMENT EXECUTE FUNCTION audit_refuse_change()",
         }},
        // 2: the evidence an automatic ban needs, and bounded storage of
        // what does not count. reports.network is the reporting address's
        // network ('' for reports stored before this step).
        {{
             "ALTER TABLE reports ADD COLUMN network TEXT NOT NULL DEFAULT ''",
             // Per-network hourly storage cap and "one reporter per network
             // per case" read through these.
             "CREATE INDEX reports_network_at ON reports (network, at)",
             "CREATE INDEX reports_reported_network ON reports (reported, network, counts_as)",
             // Uncounted reports are purged by age.
             "CREATE INDEX reports_counts_at ON reports (counts_as, at)",
             // Which player a hosting tool on a network listed, per hour:
             // two players whose rows of one network overlap in time were in
             // one match there.
             "CREATE TABLE sightings ("
             " network TEXT NOT NULL, player {INT} NOT NULL, hour {INT} NOT NULL,"
             " first_at {INT} NOT NULL, last_at {INT} NOT NULL,"
             " PRIMARY KEY (network, player, hour))",
             "CREATE INDEX sightings_player ON sightings (player, last_at)",
             "CREATE INDEX sightings_age ON sightings (last_at)",
             // The one network a reporter id is known on.
             "CREATE TABLE reporter_networks ("
             " reporter {INT} PRIMARY KEY, network TEXT NOT NULL, since {INT} NOT NULL,"
             " last_at {INT} NOT NULL)",
             // Reports past a network's hourly storage cap: a count only.
             "CREATE TABLE report_overflow ("
             " network TEXT NOT NULL, hour {INT} NOT NULL, reports {INT} NOT NULL,"
             " PRIMARY KEY (network, hour))",
             // When a moderator last cleared a player (denied his case or
             // lifted his ban).
             "CREATE TABLE clearances (player {INT} PRIMARY KEY, cleared_at {INT} NOT NULL)",
         },
         {},
         {}},
        // 3: log-in failures per account and client address (the accounts
        // columns failed_logins and locked_until are no longer read); who
        // imported or last changed a ban; several open appeals per ban, so
        // a stranger's appeal cannot take the banned player's place.
        {{
             // One statement in four lines, not four statements.
             // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
             "CREATE TABLE login_failures ("
             " account_id {INT} NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
             " source TEXT NOT NULL, failures {INT} NOT NULL, last_failure {INT} NOT NULL,"
             " locked_until {INT} NOT NULL DEFAULT 0, PRIMARY KEY (account_id, source))",
             "ALTER TABLE bans ADD COLUMN imported_by TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE bans ADD COLUMN changed_by TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE bans ADD COLUMN changed_at {INT}",
             // An import matches rows by player and placement time.
             "CREATE INDEX bans_player_placed ON bans (player, placed_at)",
             "DROP INDEX appeals_one_open",
             "CREATE INDEX appeals_open_ban ON appeals (ban_id) WHERE answered_at IS NULL",
             "CREATE INDEX appeals_open_source ON appeals (source) WHERE answered_at IS NULL",
         },
         {},
         {}},
        // 4: reads that cost what they return. The public ban list walks the
        // bans not lifted in its own order from a position; a decision finds
        // the cases its reporters weigh in (counted reports not denied:
        // open or confirmed) without reading the reports that weigh nothing,
        // however many a reporter has filed.
        {{
             "CREATE INDEX bans_listed ON bans (placed_at DESC, id DESC) WHERE lifted_at IS NULL",
             "CREATE INDEX reports_weighing ON reports (reporter, reported)"
             " WHERE counts_as = 0 AND decision <> 2",
         },
         {},
         {}},
        // 5: the players whose bans or case weight a write changed, in the
        // order their changes took numbers, so that every copy of the
        // server keeps its in-memory ban index exact (see index_keeper.h).
        // `at` is the writer's clock and only ages rows out. SQLite's
        // AUTOINCREMENT never hands out a number again, even after the
        // newest rows are pruned; PostgreSQL's identity is a sequence.
        {{},
         {
             "CREATE TABLE index_changes ("
             " seq INTEGER PRIMARY KEY AUTOINCREMENT, player INTEGER NOT NULL,"
             " at INTEGER NOT NULL)",
             "CREATE INDEX index_changes_at ON index_changes (at)",
         },
         {
             "CREATE TABLE index_changes ("
             " seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, player BIGINT NOT NULL,"
             " at BIGINT NOT NULL)",
             "CREATE INDEX index_changes_at ON index_changes (at)",
         }},
        // 6: the reports each network stored, per minute, so that the hourly
        // storage cap adds up at most 61 rows instead of counting every
        // report of the last hour again for each new one. Filled from the
        // reports of the hour before the newest, which is all a cap counts.
        {{
             "CREATE TABLE network_minutes ("
             " network TEXT NOT NULL, minute {INT} NOT NULL, reports {INT} NOT NULL,"
             " PRIMARY KEY (network, minute))",
             "INSERT INTO network_minutes (network, minute, reports)"
             " SELECT network, at - ((at % 60000) + 60000) % 60000, COUNT(*) FROM reports"
             " WHERE at > (SELECT COALESCE(MAX(at), 0) FROM reports) - 3600000"
             " GROUP BY network, at - ((at % 60000) + 60000) % 60000",
         },
         {},
         {}},
        // 7: what the panel's administrators set (the ban forms' reasons and
        // durations, with the ones the code used to fix as the defaults;
        // each moderator's time zone), and the panel's searches: the audit
        // log by who, what and whom, and the open cases by age.
        {{
             "ALTER TABLE accounts ADD COLUMN time_zone TEXT NOT NULL DEFAULT 'UTC'",
             "CREATE TABLE ban_reasons (name TEXT PRIMARY KEY, position {INT} NOT NULL)",
             // One statement in two lines, not two statements.
             // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
             "INSERT INTO ban_reasons (name, position) VALUES ('Cheating', 1),"
             " ('Abusive chat', 2), ('Griefing', 3), ('Impersonation', 4)",
             // Minutes; 0 is permanent.
             "CREATE TABLE ban_durations (minutes {INT} PRIMARY KEY)",
             "INSERT INTO ban_durations (minutes) VALUES (1440), (10080), (43200), (0)",
             "CREATE INDEX audit_actor ON audit (actor, id)",
             "CREATE INDEX audit_action ON audit (action, id)",
             "CREATE INDEX audit_subject ON audit (subject, id)",
             "CREATE INDEX reports_open ON reports (reported, at) WHERE decision = 0",
             "CREATE INDEX appeals_answered ON appeals (answered_at)",
             // Where notifications go; events holds EventKind bits.
             "CREATE TABLE webhooks ("
             " id {ID}, url TEXT NOT NULL, events {INT} NOT NULL, min_weight {INT} NOT NULL,"
             " created_by TEXT NOT NULL, created_at {INT} NOT NULL,"
             " failures {INT} NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',"
             " last_failure_at {INT}, last_success_at {INT})",
         },
         {},
         {}},
        // 8: what the reporter's tool saw of the match, one row per report
        // at most and gone with it; and the names each player id was seen
        // under in it, for "seen as" on the player's page.
        {{
             "CREATE TABLE report_evidence ("
             " report_id {INT} PRIMARY KEY REFERENCES reports (id) ON DELETE CASCADE,"
             " at {INT} NOT NULL, body TEXT NOT NULL)",
             "CREATE TABLE evidence_names ("
             " report_id {INT} NOT NULL REFERENCES report_evidence (report_id) ON DELETE CASCADE,"
             " player {INT} NOT NULL, name TEXT NOT NULL, at {INT} NOT NULL,"
             " PRIMARY KEY (report_id, player, name))",
             "CREATE INDEX evidence_names_player ON evidence_names (player, at)",
         },
         {},
         {}},
        // 9: a second factor for panel log-ins. account_totp holds an
        // account's code secret sealed under the server's key file, never in
        // the clear; enabled is 0 while an enrolment waits for its first
        // code, and last_step is the newest code step taken, so no code is
        // taken twice. Recovery codes are kept as hashes, each used once. A
        // pending log-in (password right, code not yet given) is kept by the
        // hash of its cookie's token. options holds community-wide choices
        // made in the panel, by name.
        {{
             // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
             "CREATE TABLE account_totp ("
             " account_id {INT} PRIMARY KEY REFERENCES accounts (id) ON DELETE CASCADE,"
             " sealed_secret TEXT NOT NULL, enabled {INT} NOT NULL DEFAULT 0,"
             " last_step {INT} NOT NULL DEFAULT 0)",
             "CREATE TABLE recovery_codes ("
             " account_id {INT} NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
             " code_hash TEXT NOT NULL, used_at {INT}, PRIMARY KEY (account_id, code_hash))",
             "CREATE TABLE pending_logins ("
             " token_hash TEXT PRIMARY KEY,"
             " account_id {INT} NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
             " source TEXT NOT NULL, expires_at {INT} NOT NULL)",
             "CREATE INDEX pending_logins_expiry ON pending_logins (expires_at)",
             "CREATE TABLE options (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
         },
         {},
         {}},
        // 10: wrong codes at a log-in's second step, counted per account
        // whatever address they came from (see CodePauseRule): how many
        // in a row, from when the next is forgotten, the pause they began
        // and the end of the last pause already said.
        {{
             "CREATE TABLE code_failures ("
             " account_id {INT} PRIMARY KEY REFERENCES accounts (id) ON DELETE CASCADE,"
             " failures {INT} NOT NULL, forgiven_at {INT} NOT NULL,"
             " paused_until {INT} NOT NULL, said_until {INT} NOT NULL)",
         },
         {},
         {}},
        // 11: each appeal's network, since open appeals are bounded per
        // network and in all rather than per ban. An older appeal's network
        // is its own source: nothing is known of its neighbours.
        {{
             "ALTER TABLE appeals ADD COLUMN network TEXT NOT NULL DEFAULT ''",
             "UPDATE appeals SET network = source",
             "CREATE INDEX appeals_open_network ON appeals (network) WHERE answered_at IS NULL",
         },
         {},
         {}},
        // 12: match evidence stored once per match (the players, chat and
        // kills several reporters share, by the hash of their stored form),
        // each network's evidence bytes per UTC day, and which network gave
        // each name.
        {{
             "CREATE TABLE evidence_matches ("
             " hash TEXT PRIMARY KEY, body TEXT NOT NULL, at {INT} NOT NULL)",
             "ALTER TABLE report_evidence ADD COLUMN match_hash TEXT"
             " REFERENCES evidence_matches (hash)",
             "CREATE INDEX report_evidence_match ON report_evidence (match_hash)",
             "CREATE INDEX report_evidence_at ON report_evidence (at)",
             "CREATE TABLE evidence_budget ("
             " network TEXT NOT NULL, day {INT} NOT NULL, bytes {INT} NOT NULL,"
             " PRIMARY KEY (network, day))",
             "ALTER TABLE evidence_names ADD COLUMN network TEXT NOT NULL DEFAULT ''",
             "UPDATE evidence_names SET network = COALESCE((SELECT r.network FROM reports r"
             " WHERE r.id = evidence_names.report_id), '')",
             "CREATE INDEX evidence_names_network ON evidence_names (player, network)",
         },
         {},
         {}},
    };
    return steps;
}

std::string forDialect(std::string sql, Dialect dialect) {
    const auto replaceAll = [&sql](const std::string& token, const std::string& with) {
        for (size_t at = sql.find(token); at != std::string::npos;
             at = sql.find(token, at + with.size())) {
            sql.replace(at, token.size(), with);
        }
    };
    const bool pg = dialect == Dialect::PostgreSQL;
    // SQLite's INTEGER PRIMARY KEY is the 64-bit rowid itself.
    replaceAll("{ID}",
               pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY");
    replaceAll("{INT}", pg ? "BIGINT" : "INTEGER");
    return sql;
}

const char* const kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
const char* const kReadVersion = "SELECT version FROM schema_version";
const char* const kInsertVersion = "INSERT INTO schema_version (version) VALUES (?)";
const char* const kUpdateVersion = "UPDATE schema_version SET version = ?";

// A constant pair of keys (the two-key form never meets a player id's
// one-key advisory lock).
const char* const kMigrationLock = "SELECT pg_advisory_lock(1297495596, 1)";
const char* const kMigrationUnlock = "SELECT pg_advisory_unlock(1297495596, 1)";

int readVersion(Connection& c) {
    Query q(c, kReadVersion);
    return q.step() ? static_cast<int>(q.intAt(0)) : -1;
}

void rollback(Connection& c) {
    try {
        c.exec("ROLLBACK");
    } catch (const StoreError&) {
        // The first error is the one worth reporting.
    }
}

int applySteps(Connection& c) {
    const bool pg = c.dialect() == Dialect::PostgreSQL;
    const auto& steps = migrations();
    c.exec(pg ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
        c.exec(kCreateVersionTable);
        if (readVersion(c) < 0) {
            Query(c, kInsertVersion).bind(1, int64_t{0}).run();
        }
        c.exec("COMMIT");
    } catch (...) {
        rollback(c);
        throw;
    }
    for (;;) {
        c.exec(pg ? "BEGIN" : "BEGIN IMMEDIATE");
        try {
            // Read inside the transaction: another process may have moved on.
            const int version = readVersion(c);
            if (version > static_cast<int>(steps.size())) {
                throw StoreError("the database's schema (version " + std::to_string(version) +
                                 ") is newer than this server (version " +
                                 std::to_string(steps.size()) + ")");
            }
            if (version == static_cast<int>(steps.size())) {
                c.exec("COMMIT");
                return version;
            }
            const Migration& step = steps[static_cast<size_t>(version)];
            for (const char* sql : step.shared) {
                c.exec(forDialect(sql, c.dialect()).c_str());
            }
            for (const char* sql : pg ? step.postgresql : step.sqlite) {
                c.exec(sql);
            }
            Query(c, kUpdateVersion).bind(1, int64_t{version + 1}).run();
            c.exec("COMMIT");
        } catch (...) {
            rollback(c);
            throw;
        }
    }
}

}  // namespace

int latestSchemaVersion() {
    return static_cast<int>(migrations().size());
}

int migrate(Connection& c) {
    if (c.dialect() == Dialect::SQLite) {
        return applySteps(c);
    }
    c.exec(kMigrationLock);
    try {
        const int version = applySteps(c);
        c.exec(kMigrationUnlock);
        return version;
    } catch (...) {
        try {
            c.exec(kMigrationUnlock);
        } catch (const StoreError&) {
            // A lost connection drops the lock with it.
        }
        throw;
    }
}

}  // namespace mv::server
