#include "server/store/sql_text.h"

namespace mv::server {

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

const char* const kInsertAudit =
    "INSERT INTO audit (at, actor, action, subject, before_json, after_json)"
    " VALUES (?, ?, ?, ?, ?, ?)";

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

// The active ban list through bans_listed, from its start or from a
// position either way (newer ones come oldest first, nearest the position).
const char* const kListedBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) ORDER BY placed_at DESC, id DESC LIMIT ?";

const char* const kListedBansOlder =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) AND (placed_at, id) < (?, ?)"
    " ORDER BY placed_at DESC, id DESC LIMIT ?";

const char* const kListedBansNewer =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) AND (placed_at, id) > (?, ?)"
    " ORDER BY placed_at, id LIMIT ?";

// One range of ids through bans_player, lowest first (a player has one
// active ban at most).
const char* const kListedBansOfPlayers =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?) AND player BETWEEN ? AND ?"
    " ORDER BY player LIMIT ?";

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

// Reports stored from one network in the last hour: the whole minutes
// after its start from network_minutes, the rest of the minute it starts
// in from the reports themselves, counted only up to what the cap still
// needs.
const char* const kNetworkStoredMinutes =
    "SELECT COALESCE(SUM(reports), 0) FROM network_minutes WHERE network = ? AND minute > ?";
const char* const kNetworkStoredEdge =
    "SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE network = ? AND at > ? AND at < ?"
    " LIMIT ?) AS stored";

const char* const kCountStoredMinute =
    "INSERT INTO network_minutes (network, minute, reports) VALUES (?, ?, ?)"
    " ON CONFLICT (network, minute) DO UPDATE"
    " SET reports = network_minutes.reports + excluded.reports";

const char* const kPurgeNetworkMinutes = "DELETE FROM network_minutes WHERE minute < ?";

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

// Widens a row already there (column: 1 when it was).
const char* const kWidenSighting =
    "UPDATE sightings SET first_at = CASE WHEN ? < first_at THEN ? ELSE first_at END,"
    " last_at = CASE WHEN ? > last_at THEN ? ELSE last_at END"
    " WHERE network = ? AND player = ? AND hour = ? RETURNING 1";

const char* const kSightingsInHour =
    "SELECT COUNT(*) FROM sightings WHERE network = ? AND hour = ?";

const char* const kReportFloods =
    "SELECT network, hour, reports FROM report_overflow WHERE hour >= ?"
    " ORDER BY hour DESC, reports DESC, network LIMIT ?";

const char* const kPurgeSightings =
    "DELETE FROM sightings WHERE (network, player, hour) IN (SELECT network, player, hour"
    " FROM sightings WHERE last_at <= ? LIMIT ?) RETURNING 1";

const char* const kPurgeUncounted =
    "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE counts_as <> 0 AND at <= ?"
    " LIMIT ?) RETURNING 1";

const char* const kPurgeFloods = "DELETE FROM report_overflow WHERE hour <= ? RETURNING 1";

const char* const kStanding = "SELECT standing FROM standings WHERE reporter = ?";

const char* const kUpsertStanding =
    "INSERT INTO standings (reporter, standing) VALUES (?, ?) ON CONFLICT (reporter)"
    " DO UPDATE SET standing = excluded.standing";

const char* const kUndecidedReporters =
    "SELECT DISTINCT reporter FROM reports WHERE reported = ? AND decision = 0"
    " AND counts_as = 0";

const char* const kDecideReports =
    "UPDATE reports SET decision = ? WHERE reported = ? AND decision = 0 RETURNING id, at";

// The cases a reporter's standing weighs in, through reports_weighing: his
// counted reports that were not denied.
const char* const kWeighedBy =
    "SELECT DISTINCT reported FROM reports WHERE reporter = ? AND counts_as = 0"
    " AND decision <> 2";

const char* const kReportsAgainst =
    "SELECT id, reporter, reported, at, source, counts_as, decision, network FROM reports"
    " WHERE reported = ? ORDER BY at DESC, id DESC LIMIT ?";

// The report a tool's evidence belongs to: of the network's reports by that
// reporter against that player since a time, the newest without evidence
// first, then the newest with it (column 1 is 1 when it has evidence).
const char* const kEvidenceReport =
    "SELECT r.id, CASE WHEN e.report_id IS NULL THEN 0 ELSE 1 END FROM reports r"
    " LEFT JOIN report_evidence e ON e.report_id = r.id"
    " WHERE r.reported = ? AND r.network = ? AND r.reporter = ? AND r.at > ?"
    " ORDER BY CASE WHEN e.report_id IS NULL THEN 0 ELSE 1 END, r.at DESC, r.id DESC LIMIT 1";

// One per report, held by the key even against a concurrent writer. body
// is the report's own part; match_hash names the shared part (rows from
// before the split have the whole in body and no match_hash).
const char* const kInsertEvidence =
    "INSERT INTO report_evidence (report_id, at, body, match_hash) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (report_id) DO NOTHING RETURNING report_id";

const char* const kEvidenceMatchKnown = "SELECT 1 FROM evidence_matches WHERE hash = ?";

const char* const kInsertEvidenceMatch =
    "INSERT INTO evidence_matches (hash, body, at) VALUES (?, ?, ?)"
    " ON CONFLICT (hash) DO NOTHING";

const char* const kEvidenceBytesUsed =
    "SELECT bytes FROM evidence_budget WHERE network = ? AND day = ?";

const char* const kAddEvidenceBytes =
    "INSERT INTO evidence_budget (network, day, bytes) VALUES (?, ?, ?)"
    " ON CONFLICT (network, day) DO UPDATE SET bytes = evidence_budget.bytes + excluded.bytes";

// The distinct names one network gave the player, and whether this one is
// among them (column 1).
const char* const kNetworkNamesOf =
    "SELECT COUNT(DISTINCT name), COALESCE(MAX(CASE WHEN name = ? THEN 1 ELSE 0 END), 0)"
    " FROM evidence_names WHERE player = ? AND network = ?";

const char* const kInsertEvidenceName =
    "INSERT INTO evidence_names (report_id, player, name, at, network) VALUES (?, ?, ?, ?, ?)"
    " ON CONFLICT (report_id, player, name) DO NOTHING";

const char* const kEvidenceAgainst =
    "SELECT e.report_id, r.reporter, e.at, e.body, m.body FROM reports r"
    " JOIN report_evidence e ON e.report_id = r.id"
    " LEFT JOIN evidence_matches m ON m.hash = e.match_hash"
    " WHERE r.reported = ? ORDER BY e.at DESC, e.report_id DESC LIMIT ?";

// Column 2 is 1 for a name that a counted, undenied report's evidence or
// two networks gave; those come first.
const char* const kNamesSeen =
    "SELECT n.name, MAX(n.at), CASE WHEN MAX(CASE WHEN r.counts_as = 0 AND r.decision <> 2"
    " THEN 1 ELSE 0 END) = 1 OR COUNT(DISTINCT n.network) >= 2 THEN 1 ELSE 0 END"
    " FROM evidence_names n JOIN reports r ON r.id = n.report_id WHERE n.player = ?"
    " GROUP BY n.name ORDER BY 3 DESC, 2 DESC, n.name LIMIT ?";

const char* const kPurgeUncountedEvidence =
    "DELETE FROM report_evidence WHERE report_id IN (SELECT e.report_id FROM report_evidence e"
    " JOIN reports r ON r.id = e.report_id WHERE r.counts_as <> 0 AND e.at <= ? LIMIT ?)"
    " RETURNING 1";

const char* const kPurgeEvidenceMatches =
    "DELETE FROM evidence_matches WHERE hash IN (SELECT m.hash FROM evidence_matches m"
    " WHERE m.at <= ? AND NOT EXISTS (SELECT 1 FROM report_evidence e"
    " WHERE e.match_hash = m.hash) LIMIT ?) RETURNING 1";

const char* const kPurgeEvidenceBudget = "DELETE FROM evidence_budget WHERE day < ? RETURNING 1";

const char* const kAppealById =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban,"
    " network FROM appeals WHERE id = ?";

// Open appeals on a ban from one address and from one network.
const char* const kOpenAppealsOnBan =
    "SELECT COALESCE(SUM(CASE WHEN source = ? THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN network = ? THEN 1 ELSE 0 END), 0) FROM appeals"
    " WHERE ban_id = ? AND answered_at IS NULL";

// Open appeals on bans still in force (an appeal whose ban ended no longer
// takes a place): from one address, from one network, in all.
const char* const kOpenAppealsFromSource =
    "SELECT COUNT(*)"
    " FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.answered_at IS NULL"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)"
    " AND a.source = ?";
const char* const kOpenAppealsFromNetwork =
    "SELECT COUNT(*)"
    " FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.answered_at IS NULL"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)"
    " AND a.network = ?";
const char* const kOpenAppealsInAll =
    "SELECT COUNT(*)"
    " FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.answered_at IS NULL"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)";

// The network holding the most; of equals, the one that filed last.
const char* const kLargestAppealNetwork =
    "SELECT a.network, COUNT(*)"
    " FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.answered_at IS NULL"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)"
    " GROUP BY a.network ORDER BY COUNT(*) DESC, MAX(a.id) DESC LIMIT 1";

const char* const kNewestOpenAppealOfNetwork =
    "SELECT a.id"
    " FROM appeals a JOIN bans b ON b.id = a.ban_id WHERE a.answered_at IS NULL"
    " AND b.lifted_at IS NULL AND (b.expires_at IS NULL OR b.expires_at > ?)"
    " AND a.network = ? ORDER BY a.at DESC, a.id DESC LIMIT 1";

const char* const kDeleteAppeal = "DELETE FROM appeals WHERE id = ?";

const char* const kInsertAppeal =
    "INSERT INTO appeals (player, ban_id, body, source, network, at) VALUES (?, ?, ?, ?, ?, ?)"
    " RETURNING id";

const char* const kOpenAppeals =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban,"
    " network FROM appeals WHERE answered_at IS NULL ORDER BY at, id LIMIT ?";

const char* const kOpenAppealFigures =
    "SELECT COUNT(*), COUNT(DISTINCT network) FROM appeals"
    " WHERE ban_id = ? AND answered_at IS NULL";

const char* const kAppealsOf =
    "SELECT id, player, ban_id, body, source, at, answered_by, answered_at, answer, lifted_ban,"
    " network FROM appeals WHERE player = ? ORDER BY at DESC, id DESC";

const char* const kAnswerAppeal =
    "UPDATE appeals SET answered_by = ?, answered_at = ?, answer = ?, lifted_ban = ?"
    " WHERE id = ?";

const char* const kInsertNote =
    "INSERT INTO notes (player, author, body, at) VALUES (?, ?, ?, ?) RETURNING id";

const char* const kNotesOf =
    "SELECT id, player, author, body, at FROM notes WHERE player = ? ORDER BY at DESC, id DESC";

const char* const kAccountCount = "SELECT COUNT(*) FROM accounts";

const char* const kPing = "SELECT 1";

// The appeals through their partial index; the cases are read whole (a
// million in a fraction of a second), which is why the metrics page keeps
// the figures a while.
const char* const kOpenWork =
    "SELECT (SELECT COUNT(*) FROM cases WHERE open_reporters > 0),"
    " (SELECT COUNT(*) FROM appeals WHERE answered_at IS NULL)";

const char* const kInsertAccount =
    "INSERT INTO accounts (name, password_hash, role) VALUES (?, ?, ?)"
    " ON CONFLICT (name) DO NOTHING RETURNING id";

// An account reads with whether its second factor is in force.
const char* const kAccountByName =
    "SELECT a.id, a.name, a.password_hash, a.role, a.disabled, COALESCE(t.enabled, 0)"
    " FROM accounts a LEFT JOIN account_totp t ON t.account_id = a.id WHERE a.name = ?";

const char* const kAccounts =
    "SELECT a.id, a.name, a.password_hash, a.role, a.disabled, COALESCE(t.enabled, 0)"
    " FROM accounts a LEFT JOIN account_totp t ON t.account_id = a.id ORDER BY a.name";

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

const char* const kInsertSession =
    "INSERT INTO sessions (token_hash, account_id, csrf_token, expires_at) VALUES (?, ?, ?, ?)";

const char* const kSession =
    "SELECT s.account_id, a.name, a.role, s.csrf_token, s.expires_at, a.time_zone,"
    " COALESCE(t.enabled, 0) FROM sessions s JOIN accounts a ON a.id = s.account_id"
    " LEFT JOIN account_totp t ON t.account_id = a.id"
    " WHERE s.token_hash = ? AND s.expires_at > ? AND a.disabled = 0";

const char* const kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";

const char* const kDeleteExpiredSessions = "DELETE FROM sessions WHERE expires_at <= ?";

const char* const kInsertSetupToken =
    "INSERT INTO setup_tokens (token_hash, expires_at) VALUES (?, ?)"
    " ON CONFLICT (token_hash) DO NOTHING";

const char* const kConsumeSetupToken =
    "UPDATE setup_tokens SET used = 1 WHERE token_hash = ? AND used = 0 AND expires_at > ?"
    " RETURNING token_hash";

const char* const kSecondFactor =
    "SELECT sealed_secret, enabled, last_step FROM account_totp WHERE account_id = ?";

// A new enrolment replaces one that was never confirmed, never one in
// force.
const char* const kBeginSecondFactor =
    "INSERT INTO account_totp (account_id, sealed_secret, enabled, last_step) VALUES (?, ?, 0, 0)"
    " ON CONFLICT (account_id) DO UPDATE SET sealed_secret = excluded.sealed_secret,"
    " last_step = 0 WHERE account_totp.enabled = 0 RETURNING account_id";

const char* const kEnableSecondFactor =
    "UPDATE account_totp SET enabled = 1, last_step = ?"
    " WHERE account_id = ? AND enabled = 0 AND last_step < ? RETURNING account_id";

// One statement, so that two requests with one code cannot both win.
const char* const kTakeTotpStep =
    "UPDATE account_totp SET last_step = ?"
    " WHERE account_id = ? AND enabled = 1 AND last_step < ? RETURNING account_id";

const char* const kDeleteSecondFactor = "DELETE FROM account_totp WHERE account_id = ?";

const char* const kDropEnrolment =
    "DELETE FROM account_totp WHERE account_id = ? AND enabled = 0 RETURNING account_id";

const char* const kPendingEnrolments =
    "SELECT a.name FROM account_totp t JOIN accounts a ON a.id = t.account_id"
    " WHERE t.enabled = 0 ORDER BY a.name";

// The count's row is made first, then held: the UPDATE that changes
// nothing takes PostgreSQL's row lock until the commit, so two copies of
// the server counting at once read one after the other (SQLite's
// BEGIN IMMEDIATE already lets one writer in at a time).
const char* const kStartCodeFailures =
    "INSERT INTO code_failures (account_id, failures, forgiven_at, paused_until, said_until)"
    " VALUES (?, 0, ?, 0, 0) ON CONFLICT (account_id) DO NOTHING";

const char* const kHoldCodeFailures =
    "UPDATE code_failures SET failures = failures WHERE account_id = ?"
    " RETURNING failures, forgiven_at, paused_until";

const char* const kSetCodeFailures =
    "UPDATE code_failures SET failures = ?, forgiven_at = ?, paused_until = ? WHERE account_id = ?";

const char* const kTakeBackCodeTry =
    "UPDATE code_failures SET failures = CASE WHEN failures > 0 THEN failures - 1 ELSE 0 END,"
    " paused_until = 0 WHERE account_id = ?";

// Once per pause: the pause's end is kept as said.
const char* const kSayCodePause =
    "UPDATE code_failures SET said_until = paused_until"
    " WHERE account_id = ? AND paused_until > ? AND said_until < paused_until"
    " RETURNING failures, paused_until";

const char* const kAccountNameById = "SELECT name FROM accounts WHERE id = ?";

const char* const kCodePauses =
    "SELECT a.name, c.paused_until FROM code_failures c JOIN accounts a ON a.id = c.account_id"
    " WHERE c.paused_until > ? ORDER BY a.name";

const char* const kClearCodeFailures = "DELETE FROM code_failures WHERE account_id = ?";

const char* const kDeleteRecoveryCodes = "DELETE FROM recovery_codes WHERE account_id = ?";

const char* const kInsertRecoveryCode =
    "INSERT INTO recovery_codes (account_id, code_hash) VALUES (?, ?)"
    " ON CONFLICT (account_id, code_hash) DO NOTHING";

const char* const kTakeRecoveryCode =
    "UPDATE recovery_codes SET used_at = ?"
    " WHERE account_id = ? AND code_hash = ? AND used_at IS NULL"
    " AND account_id IN (SELECT account_id FROM account_totp WHERE enabled = 1)"
    " RETURNING account_id";

const char* const kRecoveryCodesLeft =
    "SELECT COUNT(*) FROM recovery_codes WHERE account_id = ? AND used_at IS NULL";

const char* const kInsertPendingLogin =
    "INSERT INTO pending_logins (token_hash, account_id, source, expires_at) VALUES (?, ?, ?, ?)";

const char* const kPendingLogin =
    "SELECT a.id, a.name, a.password_hash, a.role, a.disabled, COALESCE(t.enabled, 0)"
    " FROM pending_logins p JOIN accounts a ON a.id = p.account_id"
    " LEFT JOIN account_totp t ON t.account_id = a.id"
    " WHERE p.token_hash = ? AND p.source = ? AND p.expires_at > ? AND a.disabled = 0";

const char* const kDeletePendingLogin =
    "DELETE FROM pending_logins WHERE token_hash = ? OR expires_at <= ?";

const char* const kOption = "SELECT value FROM options WHERE name = ?";

const char* const kSetOption =
    "INSERT INTO options (name, value) VALUES (?, ?)"
    " ON CONFLICT (name) DO UPDATE SET value = excluded.value";

// Each filter is written "(? = '' OR column = ?)": one statement, so that
// it is prepared once, whichever filters a moderator fills in.
const char* const kSearchAudit =
    "SELECT id, at, actor, action, subject, before_json, after_json FROM audit WHERE id < ?"
    " AND (? = '' OR actor = ?) AND (? = '' OR action = ?) AND (? = '' OR subject = ?)"
    " AND at >= ? AND at < ? ORDER BY id DESC LIMIT ?";

const char* const kSearchBans =
    "SELECT id, player, reason, placed_by, placed_at, expires_at, lifted_by, lifted_at,"
    " lift_reason, imported_by, changed_by, changed_at FROM bans WHERE id < ?"
    " AND (? = 0 OR player = ?)"
    " AND (? = '' OR LOWER(reason) LIKE LOWER(?) ESCAPE '\\')"
    " AND (? = '' OR placed_by = ? OR changed_by = ? OR lifted_by = ?)"
    " AND placed_at >= ? AND placed_at < ?"
    " AND (? = 0"
    "  OR (? = 1 AND lifted_at IS NULL AND (expires_at IS NULL OR expires_at > ?))"
    "  OR (? = 2 AND lifted_at IS NOT NULL)"
    "  OR (? = 3 AND lifted_at IS NULL AND expires_at <= ?))"
    " ORDER BY id DESC LIMIT ?";

const char* const kBanReasons = "SELECT name FROM ban_reasons ORDER BY position, name";
const char* const kBanDurations =
    "SELECT minutes FROM ban_durations ORDER BY CASE WHEN minutes = 0 THEN 1 ELSE 0 END, minutes";
const char* const kInsertBanReason =
    "INSERT INTO ban_reasons (name, position)"
    " SELECT ?, COALESCE(MAX(position), 0) + 1 FROM ban_reasons WHERE true"
    " ON CONFLICT (name) DO NOTHING RETURNING name";
const char* const kDeleteBanReason = "DELETE FROM ban_reasons WHERE name = ? RETURNING name";
const char* const kInsertBanDuration =
    "INSERT INTO ban_durations (minutes) VALUES (?) ON CONFLICT (minutes) DO NOTHING"
    " RETURNING minutes";
const char* const kDeleteBanDuration =
    "DELETE FROM ban_durations WHERE minutes = ? RETURNING minutes";
const char* const kSetTimeZone =
    "UPDATE accounts SET time_zone = ? WHERE name = ? RETURNING time_zone";
const char* const kTimeZoneOf = "SELECT time_zone FROM accounts WHERE name = ?";

// Days are whole UTC days: at - at % 86400000 for times after 1970.
const char* const kReportsPerDay =
    "SELECT at - at % 86400000, CASE WHEN counts_as = 0 THEN 1 ELSE 0 END, COUNT(*)"
    " FROM reports WHERE at >= ? GROUP BY 1, 2";
const char* const kOverflowPerDay =
    "SELECT hour - hour % 86400000, SUM(reports) FROM report_overflow WHERE hour >= ?"
    " GROUP BY 1";
const char* const kBansPerDay =
    "SELECT placed_at - placed_at % 86400000,"
    " CASE WHEN placed_by = 'automatic' THEN 1 ELSE 0 END, COUNT(*)"
    " FROM bans WHERE placed_at >= ? AND imported_by = '' GROUP BY 1, 2";
const char* const kAppealsFiledPerDay =
    "SELECT at - at % 86400000, COUNT(*) FROM appeals WHERE at >= ? GROUP BY 1";
const char* const kAppealsAnsweredPerDay =
    "SELECT answered_at - answered_at % 86400000, lifted_ban, COUNT(*) FROM appeals"
    " WHERE answered_at >= ? GROUP BY 1, 2";
const char* const kCaseWeight = "SELECT weight FROM cases WHERE player = ?";
const char* const kWebhooks =
    "SELECT id, url, events, min_weight, created_by, created_at, failures, last_error,"
    " last_failure_at, last_success_at FROM webhooks ORDER BY id";
const char* const kInsertWebhook =
    "INSERT INTO webhooks (url, events, min_weight, created_by, created_at)"
    " VALUES (?, ?, ?, ?, ?) RETURNING id";
const char* const kDeleteWebhook = "DELETE FROM webhooks WHERE id = ? RETURNING url";
const char* const kWebhookDelivered =
    "UPDATE webhooks SET failures = 0, last_success_at = ? WHERE id = ?";
const char* const kWebhookFailed =
    "UPDATE webhooks SET failures = failures + 1, last_error = ?, last_failure_at = ?"
    " WHERE id = ?";
// Through reports_open: only undecided reports are read.
const char* const kOpenCasesSince =
    "SELECT MIN(at) FROM reports WHERE decision = 0 GROUP BY reported ORDER BY 1 LIMIT ?";

}  // namespace mv::server
