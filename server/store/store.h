// The community server's one source of truth. Every fact the server knows
// (reports, cases, bans, appeals, notes, moderator accounts, sessions and the
// audit log) lives behind this interface, so that several copies of the
// server can share one database and no copy keeps state of its own.
//
// One implementation, SqlStore (server/store/sql_store.*), runs one SQL
// text over a SQLite or a PostgreSQL connection; one table of contract
// tests runs against both.
//
// Times are milliseconds since the Unix epoch (`Millis`), always handed in
// by the caller so that tests decide what "now" is. Player ids are the
// game's community ids, 1..2^63-1 (`isValidPlayerId`).
//
// Threads: every method may be called from any thread at once; each call is
// one transaction. Methods throw `StoreError` when the database fails (a
// lost connection, a full disk); a missing row is an empty optional or
// false, never an exception.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_units.h"
#include "server/policy/policy.h"

namespace mv::server {

using Millis = int64_t;
using PlayerId = int64_t;

constexpr bool isValidPlayerId(PlayerId id) {
    return id > 0;
}

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- reports and cases ----

struct NewReport {
    PlayerId reporter = 0;
    PlayerId reported = 0;
    Millis at = 0;
    std::string source;  // the reporting address, as text
};

struct Report {
    int64_t id = 0;
    PlayerId reporter = 0;
    PlayerId reported = 0;
    Millis at = 0;
    std::string source;
    std::string network;  // networkOf(source); empty for reports of older versions
    ReportCount count = ReportCount::Counted;  // why it counts or not
    Decision decision = Decision::Open;        // what a moderator made of it
};

// What one AddInfraction did.
struct ReportOutcome {
    // 0 when the report was not stored: its network was past its hourly
    // storage cap, and only the network's counter moved.
    int64_t reportId = 0;
    ReportCount count = ReportCount::Counted;
    bool bannedNow = false;  // an automatic ban was placed by this report
    bool banned = false;     // the player has an active ban after it
};

// What one decision on a case did.
struct CaseDecision {
    int64_t decided = 0;     // reports decided; 0: nothing happened
    int64_t liftedBans = 0;  // automatic bans a denial lifted
};

// All reports against one player form his case.
struct CaseSummary {
    PlayerId player = 0;
    int64_t reports = 0;            // every stored report
    int64_t distinctReporters = 0;  // distinct reporters of counted reports
    int64_t openReporters = 0;      // of those, with undecided reports
    int64_t weight = 0;             // the case's weight (see caseWeight)
    Millis firstReport = 0;
    Millis lastReport = 0;
    bool banned = false;  // an active ban right now
};

// A hosting tool's GetBanList listed `player`; `network` is networkOf the
// tool's address.
struct Sighting {
    std::string network;
    PlayerId player = 0;
    Millis at = 0;
};

// Reports of one network in one hour that were past its storage cap.
struct ReportFlood {
    std::string network;
    Millis hour = 0;  // the hour's start
    int64_t reports = 0;
};

// ---- match evidence ----

// What the reporter's tool saw of the match, attached to his report. Every
// text is already checked and cleaned (see server/store/evidence_json.h);
// `json` is the server's own serialisation of these fields.
struct EvidencePlayer {
    std::string name;
    PlayerId id = 0;
};

struct NewEvidence {
    PlayerId reporter = 0;
    PlayerId reported = 0;
    std::string reporterName;
    std::string reportedName;
    std::vector<EvidencePlayer> players;
    std::vector<std::string> chat;
    std::vector<std::string> kills;
    Millis sentAt = 0;  // the tool's clock, as it says
    std::string json;
};

// A report's evidence looks for the report this far back.
constexpr Millis kEvidenceMatchMillis = 10 * 60 * 1000;

enum class EvidenceVerdict {
    Attached,
    NoReport,         // no stored report of the network matches
    AlreadyAttached,  // every matching report has its evidence
    OverBudget,       // the network's bytes for the day are used up
};

// Names one network can give one player in evidence; more are not kept,
// so a network cannot bury a player's names under its own.
constexpr int64_t kMaxNamesPerNetworkPlayer = 4;

struct ReportEvidence {
    int64_t reportId = 0;
    PlayerId reporter = 0;
    Millis at = 0;     // when it arrived
    std::string json;  // as NewEvidence::json
};

// A name a player id was seen under in some evidence, and when last.
// oneNetwork: only one network's evidence gave it, and no counted report's
// did; it is what that network claims, nothing more.
struct SeenName {
    std::string name;
    Millis lastAt = 0;
    bool oneNetwork = false;
};

// ---- bans ----

struct Ban {
    int64_t id = 0;
    PlayerId player = 0;
    std::string reason;
    std::string placedBy;  // account name, or "automatic"
    Millis placedAt = 0;
    std::optional<Millis> expiresAt;  // none: permanent
    std::string liftedBy;             // empty while not lifted
    std::optional<Millis> liftedAt;
    std::string liftReason;
    std::string importedBy;  // the account that imported it; empty for one placed here
    std::string changedBy;   // the last moderator who changed its reason or expiry
    std::optional<Millis> changedAt;
};

constexpr bool isActive(const Ban& ban, Millis now) {
    return !ban.liftedAt.has_value() && (!ban.expiresAt.has_value() || *ban.expiresAt > now);
}

struct NewBan {
    PlayerId player = 0;
    std::string reason;
    std::optional<Millis> expiresAt;
};

// A moderator's change of an active ban: its reason and a new expiry.
struct BanChange {
    std::string reason;
    std::optional<Millis> expiresAt;  // none: permanent
};

// Why an import row cannot go in: it would give its player a second active
// ban. `index` (and `otherIndex` for a clash inside the file) count the
// rows as given, from 0; `existingBan` is the ban it meets, 0 for a clash
// inside the file.
struct ImportConflict {
    size_t index = 0;
    PlayerId player = 0;
    int64_t existingBan = 0;
    size_t otherIndex = 0;
};

struct ImportOutcome {
    int64_t added = 0;
    int64_t present = 0;                    // rows that were already here
    std::vector<ImportConflict> conflicts;  // not empty: nothing was imported
};

// A place in the list of active bans, which runs newest first: by placedAt,
// then by id, both descending.
struct BanPosition {
    Millis placedAt = 0;
    int64_t id = 0;
};

// One page of the active ban list, read from a position rather than past
// an offset, so that a page deep in the list costs what the first does.
struct BanListQuery {
    std::string playerPrefix;  // decimal digits, may be empty: ids starting with it
    // None: the newest bans. Otherwise the `limit` bans just older than it,
    // or with `newer` the `limit` bans just newer than it.
    std::optional<BanPosition> from;
    bool newer = false;
    int64_t limit = 0;
};

// A search by prefix looks at no more than this many matching bans, those
// of the lowest ids: a short prefix matches a tenth of every id, and a page
// must not cost what the whole list does.
constexpr int64_t kMaxPrefixMatches = 500;

struct BanListPage {
    std::vector<Ban> bans;  // newest first, whichever way it was read
    bool capped = false;    // the prefix matched more than kMaxPrefixMatches bans
};

// The ids whose decimal form starts with `prefix`, as closed ranges in
// ascending order, one per length of id: "12" is 12, 120..129, 1200..1299
// and so on up to 19 digits, within 1..2^63-1. Empty for a prefix that is
// not digits, starts with 0 or is longer than any id.
std::vector<std::pair<PlayerId, PlayerId>> playerIdRanges(std::string_view prefix);

// What GetBanList and the JSON API answer about one player.
struct BanAnswer {
    PlayerId player = 0;
    bool banned = false;
    int64_t score = 0;  // the case's weight; 0 without reports
    // When the active ban ends; none for a permanent one or none at all.
    std::optional<Millis> expiresAt;
};

// ---- appeals and notes ----

struct Appeal {
    int64_t id = 0;
    PlayerId player = 0;
    int64_t banId = 0;
    std::string text;
    std::string source;
    std::string network;  // networkOf the client; the source itself for older appeals
    Millis at = 0;
    std::string answeredBy;  // empty while open
    std::optional<Millis> answeredAt;
    std::string answer;
    bool liftedBan = false;  // the answer lifted the ban
};

// How many open appeals on bans in force may wait at once. Nothing counts
// per ban: the banned player cannot be told from a stranger, so no number
// of strangers' appeals may keep his out. What an attacker holds is bounded
// by what he cannot multiply cheaply instead: his network (a /24, a /48)
// and the whole. Once `total` is reached, a network holding at least two
// more than the newcomer's gives way: its newest open appeal is deleted for
// the new one, so that it keeps its oldest and every network its share.
struct AppealLimits {
    int64_t perSourceAndBan = 1;
    int64_t perNetworkAndBan = 3;
    int64_t perSource = 3;    // per address (an IPv6 client by its /64)
    int64_t perNetwork = 10;  // per network, over every ban in force
    int64_t total = 5000;
};

enum class AppealVerdict {
    Filed,
    NotBanned,        // the player has no active ban
    OpenFromSource,   // this address already has an open appeal on the ban
    OpenFromNetwork,  // this network has perNetworkAndBan open appeals on the ban
    SourceFull,       // this address has perSource open appeals
    NetworkFull,      // this network has perNetwork open appeals
    AllFull,          // total reached, and no network holds enough more to give way
};

struct AppealOutcome {
    AppealVerdict verdict = AppealVerdict::NotBanned;
    int64_t id = 0;  // the new appeal's, when filed
    // The appeal deleted to make room for it (see AppealLimits), or 0.
    int64_t displaced = 0;
};

// The open appeals on one ban, for the moderators: many appeals from few
// networks look like one party.
struct AppealFigures {
    int64_t appeals = 0;
    int64_t networks = 0;
};

struct Note {
    int64_t id = 0;
    PlayerId player = 0;
    std::string author;
    std::string text;
    Millis at = 0;
};

// ---- accounts and sessions ----

enum class Role { Moderator, Administrator };

struct Account {
    int64_t id = 0;
    std::string name;
    std::string passwordHash;  // an argon2id string; never shown
    Role role = Role::Moderator;
    bool disabled = false;
    bool twoFactor = false;  // a second factor is in force for its log-ins
};

// An account's log-in locks in force: the addresses it is closed to, and
// when the last of those locks ends.
struct AccountLock {
    std::string account;
    int64_t addresses = 0;
    Millis until = 0;
};

struct Session {
    int64_t accountId = 0;
    std::string accountName;
    Role role = Role::Moderator;
    std::string csrfToken;
    Millis expiresAt = 0;
    std::string timeZone = "UTC";  // the account's, a name of the zone database
    bool twoFactor = false;        // the account has a second factor in force
};

// An account's code secret, sealed (see server/panel/second_factor.h),
// from its enrolment on.
struct SecondFactor {
    std::string sealedSecret;
    bool enabled = false;  // false: the enrolment waits for its first code
    int64_t lastStep = 0;  // the newest code step taken
};

// How wrong codes at a log-in's second step pause the account's codes.
// They count per account, from whatever address they come, since an
// attacker who knows the password has as many addresses as he likes, and
// the count is the database's, shared by every copy of the server and
// kept across restarts. While a pause is in force no code is checked at
// all, right or wrong, so the pause bounds the guesses, not just the
// wrong ones counted. A right code leaves the count as it is (the owner's
// log-in must not buy an attacker fresh free guesses); time alone brings
// it down, one wrong code forgotten every `forgetEvery`.
//
// The odds this gives, with a 6-digit code taken within one step either
// side (3 codes of 10^6 right per guess, 3e-6): counted from a fresh
// count, 10 guesses fit in an hour (5 free, then after pauses of 1, 2, 4,
// 8 and 16 minutes), 15 in a day (the pauses reaching 512 minutes), and
// in a year at most 17 + 365 / 2 = 200, since each guess adds one to the
// count, the count falls by one every two days, and the count never
// stays above 17 (at 16 the pause is the longest, two days, in which one
// wrong code is forgotten). So: 3.0e-5 within an hour, 4.5e-5 within a
// day, 6.0e-4 within a year (1 - (1 - 3e-6)^N for N guesses).
struct CodePauseRule {
    int64_t freeCodes = 5;                 // wrong codes in a row before the first pause
    Millis firstPause = kMinuteMillis;     // after the freeCodes-th; each one more doubles it
    Millis longestPause = 2 * kDayMillis;  // where the doubling stops
    Millis forgetEvery = 2 * kDayMillis;   // one wrong code forgotten this often
};

// The pause that the `failures`-th wrong code in a row starts: none below
// rule.freeCodes, then rule.firstPause, doubling with each further one, up
// to rule.longestPause.
Millis codePauseAfter(const CodePauseRule& rule, int64_t failures);

// What one try at an account's second step may do (see takeCodeTry).
struct CodeTry {
    bool taken = false;      // false: paused, the code must not be checked
    Millis pausedUntil = 0;  // when not taken, when codes are checked again
};

// The options table's names.
constexpr const char* kRequireTwoFactorOption = "require-two-factor";

// ---- audit ----

// One change, with the affected row before and after as JSON text ("" where
// there was none). Written in the transaction of the change; never altered.
struct AuditEntry {
    int64_t id = 0;
    Millis at = 0;
    std::string actor;
    std::string action;   // "ban", "unban", "confirm", "deny", "note", ...
    std::string subject;  // "player:<id>", "account:<name>", ...
    std::string before;
    std::string after;
};

// ---- what the panel searches and what administrators set ----

enum class BanState { Any, Active, Lifted, Expired };

// A search of every ban, newest (highest id) first; each field left at its
// default matches everything.
struct BanSearch {
    std::optional<PlayerId> player;
    std::string reason;                  // a part of the reason, in any case
    std::string moderator;               // the account that placed, changed or lifted it
    std::optional<Millis> placedFrom;    // placed at or after
    std::optional<Millis> placedBefore;  // placed before
    BanState state = BanState::Any;      // at the `now` of the search
    int64_t beforeId = 0;                // 0: from the newest
    int64_t limit = 0;
};

// A search of the audit log, newest first; defaults match everything.
struct AuditQuery {
    std::string actor;
    std::string action;
    std::optional<PlayerId> player;  // entries whose subject is the player
    std::optional<Millis> from;      // at or after
    std::optional<Millis> before;    // before
    int64_t beforeId = 0;            // 0: from the newest
    int64_t limit = 0;
};

// What the ban forms offer, as administrators set it. "Other" (a reason of
// the moderator's own words) is always offered besides these.
struct BanChoices {
    std::vector<std::string> reasons;      // in the order they were added
    std::vector<int64_t> durationMinutes;  // ascending; 0 is permanent, listed last
};

// What happened on one day (UTC), for the statistics page.
struct DayStatistics {
    Millis day = 0;  // its start
    int64_t reportsCounted = 0;
    int64_t reportsNotCounted = 0;  // stored but not counted, and not stored at all
    int64_t automaticBans = 0;
    int64_t moderatorBans = 0;  // placed here by a moderator, not imported
    int64_t appealsFiled = 0;
    int64_t appealsLifted = 0;  // answered with the ban lifted, that day
    int64_t appealsKept = 0;    // answered with the ban kept, that day
};

struct Statistics {
    std::vector<DayStatistics> days;  // every day from `since` to now, oldest first
    // When each open case's oldest undecided report came in, oldest first.
    std::vector<Millis> openCasesSince;
};

// ---- what committed changes tell the community's notifications ----

// A bit each, so that a webhook's choice of events is one number.
enum class EventKind : int64_t {
    CaseWeight = 1,    // a case's weight rose
    AutomaticBan = 2,  // the reports placed a ban
    NewAppeal = 4,
    ModeratorBan = 8,  // a moderator placed a ban
    // A right password, then wrong codes enough for a pause (once a pause)
    SecondFactorFailing = 16,
};
constexpr int64_t kAllEvents = 31;

struct StoreEvent {
    EventKind kind = EventKind::ModeratorBan;
    PlayerId player = 0;
    int64_t banId = 0;     // the ban placed, or the ban appealed
    int64_t appealId = 0;  // NewAppeal
    std::string actor;     // the moderator, or "automatic"
    std::string reason;    // the ban's
    std::optional<Millis> expiresAt;
    int64_t weightBefore = 0;  // CaseWeight
    int64_t weightAfter = 0;
    std::string account;       // SecondFactorFailing: whose codes
    int64_t codeFailures = 0;  // ... how many wrong in a row
    Millis pausedUntil = 0;    // ... and the pause they started
    Millis at = 0;
};

// Called with each event once the transaction that made it has committed,
// on the thread that committed it; never for one rolled back.
using EventListener = std::function<void(const StoreEvent&)>;

// A webhook an administrator set: where to POST which events. Its address
// often holds the chat service's token, so the panel shows it masked.
struct Webhook {
    int64_t id = 0;
    std::string url;
    int64_t events = kAllEvents;  // EventKind bits
    int64_t minWeight = 0;        // CaseWeight: only crossing this weight
    std::string createdBy;
    Millis createdAt = 0;
    int64_t failures = 0;  // deliveries given up since the last success
    std::string lastError;
    std::optional<Millis> lastFailureAt;
    std::optional<Millis> lastSuccessAt;
};

// A webhook's address as the panel and the audit log show it: the scheme
// and host, then "/…" and the last four characters of a longer rest (path,
// query or fragment), never the token a chat service's path or query
// holds, nor the "user:password@" before the host (shown as "…@").
std::string maskedWebhookUrl(const std::string& url);

// What an operator watches of the store, all kept in memory.
struct StoreStatistics {
    uint64_t failures = 0;      // calls the database failed
    uint64_t poolWaits = 0;     // calls that found every connection in use
    uint64_t poolTimeouts = 0;  // ... and got none in time
    int64_t bannedPlayers = 0;  // in the ban index (expired bans not yet swept included)
    int64_t scoredPlayers = 0;  // players with a case weight, in the ban index
    int64_t indexReloads = 0;   // full loads of the ban index, the first included
};

// What waits for the moderators.
struct OpenWork {
    int64_t cases = 0;    // cases with undecided reports
    int64_t appeals = 0;  // appeals not answered
};

class Store {
public:
    virtual ~Store() = default;

    // Reports: stores the report, decides whether it counts, recomputes the
    // case and places an automatic ban when the policy says so, all in one
    // transaction; concurrent reports on one player are serialised.
    virtual ReportOutcome addReport(const NewReport& report, const ReportPolicy& policy) = 0;

    // Records what hosting tools listed; a player listed again in the same
    // hour by the same network widens that hour's row. Ids that are not
    // valid are left out, and so are new players of a network that has
    // rows for maxPlayersPerNetworkHour players in that hour already.
    virtual void recordSightings(const std::vector<Sighting>& sightings,
                                 int64_t maxPlayersPerNetworkHour) = 0;
    // Drops what no rule reads any more: sightings older than the longer of
    // policy's shared-match window and an hour (so that a window switched on
    // again finds the last hour's matches), uncounted reports older than the
    // longer of policy.uncountedKeepMillis and an hour (with their
    // evidence), the evidence of uncounted reports older than
    // policy.uncountedEvidenceKeepMillis, match parts no evidence uses any
    // more, flood counters of hours before that and evidence byte counts
    // of days before yesterday. Returns the number of rows removed.
    virtual int64_t purge(const ReportPolicy& policy, Millis now) = 0;
    // Networks whose reports went past the storage cap since `since`,
    // newest hour first.
    virtual std::vector<ReportFlood> reportFloods(Millis since, int64_t limit) = 0;

    // Attaches the evidence to the newest report that `network` stored
    // from evidence.reporter against evidence.reported after
    // now - kEvidenceMatchMillis and that has none yet; one per report.
    // The match part (players, chat, kills) is stored once for every
    // report whose evidence has the same; what the attachment adds (its
    // own part, and the match part when new) counts against the network's
    // bytesPerNetworkDay for the UTC day, and past it the verdict is
    // OverBudget. Nothing is written unless the verdict is Attached. A
    // player gets at most kMaxNamesPerNetworkPlayer names from one network;
    // further ones are left out.
    virtual EvidenceVerdict attachEvidence(const NewEvidence& evidence, const std::string& network,
                                           Millis now, int64_t bytesPerNetworkDay) = 0;
    // The evidence of reports against the player, newest first.
    virtual std::vector<ReportEvidence> evidenceAgainst(PlayerId player, int64_t limit) = 0;
    // The distinct names the id was seen under in any evidence: first
    // those that a counted, not denied report's evidence or two networks
    // gave, then those of one network only (oneNetwork); each the most
    // recently seen first.
    virtual std::vector<SeenName> namesSeen(PlayerId player, int64_t limit) = 0;

    // One query for the whole batch; ids that are not valid are left out.
    virtual std::vector<BanAnswer> banAnswers(const std::vector<PlayerId>& players, Millis now) = 0;

    // Cases with undecided reports, heaviest first, then most recent.
    virtual std::vector<CaseSummary> caseQueue(int64_t limit, int64_t offset, Millis now) = 0;
    virtual std::optional<CaseSummary> caseOf(PlayerId player, Millis now) = 0;
    virtual std::vector<Report> reportsAgainst(PlayerId player, int64_t limit) = 0;
    // Confirm or deny every undecided report against the player; each
    // reporter's standing moves once per decision (policy.confirmStep or
    // policy.denyStep). A denial also lifts, with the reason "reports
    // denied", the active automatic bans placed at or after the earliest
    // report it denies (those reports placed them), unless a moderator has
    // changed the ban since: then it is his.
    virtual CaseDecision decideCase(PlayerId player, Decision decision, const std::string& actor,
                                    const ReportPolicy& policy, Millis now) = 0;
    virtual int64_t standingOf(PlayerId reporter) = 0;

    // Bans. placeBan returns the new ban's id, or 0 when the player already
    // has an active ban (nothing is placed); liftBan is false when the ban
    // does not exist or is no longer active.
    virtual int64_t placeBan(const NewBan& ban, const std::string& actor, Millis now) = 0;
    virtual bool liftBan(int64_t banId, const std::string& actor, const std::string& reason,
                         Millis now) = 0;
    virtual std::optional<Ban> ban(int64_t banId) = 0;
    virtual std::optional<Ban> activeBan(PlayerId player, Millis now) = 0;
    virtual std::vector<Ban> bansOf(PlayerId player) = 0;
    // A page of active bans at `now` (see BanListQuery). With a prefix, the
    // page is drawn from the kMaxPrefixMatches matching bans of the lowest
    // ids, found through the player index.
    virtual BanListPage activeBans(const BanListQuery& query, Millis now) = 0;
    // A new reason and expiry for an active ban, audited as "ban-change"
    // with the row before and after. False when the ban is missing or no
    // longer active, or the new expiry is not after now.
    virtual bool changeBan(int64_t banId, const BanChange& change, const std::string& actor,
                           Millis now) = 0;
    virtual std::vector<Ban> allBans() = 0;  // for export, oldest first
    // Import, all or nothing. A row is already here when a ban with its id
    // has its player and placedAt, or one has its player, placedAt and
    // reason (so importing one file twice changes nothing); the others go
    // in with new ids, importedBy `actor`, and `actor` as placedBy where
    // that is empty, each audited as "import". A new row that is active at
    // `now` while its player has an active ban, here or among the new rows,
    // is a conflict: then nothing goes in and the conflicts are returned.
    // Rows with a player id that is not valid are left out.
    virtual ImportOutcome importBans(const std::vector<Ban>& bans, const std::string& actor,
                                     Millis now) = 0;

    // Appeals on the player's active ban from `source` (the client's
    // address key) on `network` (networkOf the client), within `limits` of
    // open appeals (see AppealLimits); making room may delete another
    // network's newest open appeal (the outcome names it).
    virtual AppealOutcome addAppeal(PlayerId player, const std::string& text,
                                    const std::string& source, const std::string& network,
                                    const AppealLimits& limits, Millis now) = 0;
    virtual std::vector<Appeal> openAppeals(int64_t limit) = 0;
    // The open appeals on one ban and the networks they came from.
    virtual AppealFigures openAppealFigures(int64_t banId) = 0;
    virtual std::vector<Appeal> appealsOf(PlayerId player) = 0;
    // Answers an open appeal; with liftBan the ban goes in the same
    // transaction. False when the appeal is missing or already answered.
    virtual bool answerAppeal(int64_t appealId, const std::string& actor, const std::string& answer,
                              bool liftBan, Millis now) = 0;

    virtual int64_t addNote(PlayerId player, const std::string& author, const std::string& text,
                            Millis now) = 0;
    virtual std::vector<Note> notesOf(PlayerId player) = 0;

    // Accounts.
    virtual int64_t accountCount() = 0;
    // Empty when the name is taken.
    virtual std::optional<int64_t> createAccount(const std::string& name,
                                                 const std::string& passwordHash, Role role,
                                                 const std::string& actor, Millis now) = 0;
    virtual std::optional<Account> accountByName(const std::string& name) = 0;
    virtual std::vector<Account> accounts() = 0;
    virtual bool setRole(const std::string& name, Role role, const std::string& actor,
                         Millis now) = 0;
    virtual bool setDisabled(const std::string& name, bool disabled, const std::string& actor,
                             Millis now) = 0;
    // The same password hashed anew (at log-in, when the hashing limits
    // have grown): the account's sessions stay.
    virtual bool setPasswordHash(const std::string& name, const std::string& passwordHash,
                                 const std::string& actor, Millis now) = 0;
    // A new password: every session of the account ends but `keepSession`
    // (a session's token hash, or "" to end them all), and so does an
    // enrolment of a second factor not yet confirmed (whoever began it may
    // have been a past holder of the password), in the same transaction.
    // False when there is no such account.
    virtual bool changePassword(const std::string& name, const std::string& passwordHash,
                                const std::string& actor, const std::string& keepSession,
                                Millis now) = 0;

    // Log-in failures count per account and client address, so that
    // failures from one address never close the account to another. A
    // failed log-in from `source` counts one and, at `maxFailures`, locks
    // the account for that address until now + lockFor (audited as
    // "account-lock"); a lock starts a fresh count, and so does a failure
    // a whole lockFor after the one before. Nothing for an unknown name.
    virtual void recordLoginFailure(const std::string& name, const std::string& source,
                                    int64_t maxFailures, Millis lockFor, Millis now) = 0;
    // Clears the count of that account and address.
    virtual void recordLoginSuccess(const std::string& name, const std::string& source) = 0;
    // When the account's lock for `source` ends; 0 when there is none.
    virtual Millis loginLockedUntil(const std::string& name, const std::string& source,
                                    Millis now) = 0;
    // The accounts with locks in force at `now`, by name.
    virtual std::vector<AccountLock> loginLocks(Millis now) = 0;
    // Ends every lock and count of the account, the second step's pause
    // and count among them, audited as "account-unlock". False when there
    // is no such account.
    virtual bool unlockAccount(const std::string& name, const std::string& actor, Millis now) = 0;

    // Sessions are stored by the SHA-256 of their token (hex), never the
    // token itself.
    virtual void createSession(const std::string& tokenHash, int64_t accountId,
                               const std::string& csrfToken, Millis expiresAt) = 0;
    // Only for an unexpired session of an enabled account.
    virtual std::optional<Session> session(const std::string& tokenHash, Millis now) = 0;
    virtual void deleteSession(const std::string& tokenHash) = 0;
    virtual void deleteExpiredSessions(Millis now) = 0;

    // A second factor for log-ins. Every change is one transaction.
    virtual std::optional<SecondFactor> secondFactor(int64_t accountId) = 0;
    // Starts an enrolment with a new sealed secret, replacing one not yet
    // confirmed. False, and nothing changes, when one is in force.
    virtual bool beginSecondFactor(int64_t accountId, const std::string& sealedSecret) = 0;
    // Puts the begun enrolment in force with `step` taken and the hashes
    // as the account's recovery codes (any earlier ones go), audited as
    // "account-2fa-on". False when none is begun or one is in force.
    virtual bool enableSecondFactor(const std::string& name, int64_t step,
                                    const std::vector<std::string>& recoveryHashes,
                                    const std::string& actor, Millis now) = 0;
    // Takes a code's step for an account whose second factor is in force:
    // true, and it becomes the newest, only when it is later than every
    // step taken before, so a code is never taken twice.
    virtual bool takeTotpStep(int64_t accountId, int64_t step) = 0;
    // True exactly once per recovery code (by hash) of an account whose
    // second factor is in force.
    virtual bool takeRecoveryCode(int64_t accountId, const std::string& codeHash, Millis now) = 0;
    virtual int64_t recoveryCodesLeft(int64_t accountId) = 0;
    // Ends the account's second factor, begun or in force, and its
    // recovery codes, audited as `action` ("account-2fa-off" by the owner,
    // "account-2fa-reset" by an administrator). False when there was none.
    virtual bool removeSecondFactor(const std::string& name, const std::string& action,
                                    const std::string& actor, Millis now) = 0;

    // A try at the account's second step (see CodePauseRule), taken before
    // its code is checked, so that codes sent at the same moment from many
    // addresses are never checked beyond the count: while a pause is in
    // force nothing changes and the try is not taken; otherwise it counts
    // as a wrong code (with the pause a wrong one starts) until
    // codeWasRight takes it back.
    virtual CodeTry takeCodeTry(int64_t accountId, const CodePauseRule& rule, Millis now) = 0;
    // The try's code was right: it no longer counts, and its pause ends.
    virtual void codeWasRight(int64_t accountId) = 0;
    // The try's code was wrong. When the pause in force was not said yet,
    // it is said now, once per pause however many wrong codes come: the
    // console line "second factor failing for <account>" and the event
    // SecondFactorFailing.
    virtual void codeWasWrong(int64_t accountId, Millis now) = 0;
    // The accounts whose second step is paused at `now`, by name, with the
    // pause's end.
    virtual std::vector<std::pair<std::string, Millis>> codePauses(Millis now) = 0;
    // The names of the accounts whose enrolment is begun but not confirmed.
    virtual std::vector<std::string> pendingEnrolments() = 0;

    // A log-in whose password was right and whose code is still to come,
    // by the hash of its cookie's token, for the client address it came
    // from only.
    virtual void createPendingLogin(const std::string& tokenHash, int64_t accountId,
                                    const std::string& source, Millis expiresAt) = 0;
    // The account of an unexpired pending log-in from `source`, while the
    // account is enabled.
    virtual std::optional<Account> pendingLogin(const std::string& tokenHash,
                                                const std::string& source, Millis now) = 0;
    // Ends that one and every expired one.
    virtual void deletePendingLogin(const std::string& tokenHash, Millis now) = 0;

    // Community-wide choices made in the panel, by name; empty when never
    // set. setOption is audited as "option" with the value before and
    // after.
    virtual std::optional<std::string> option(const std::string& name) = 0;
    virtual void setOption(const std::string& name, const std::string& value,
                           const std::string& actor, Millis now) = 0;

    // One-time set-up tokens for the first administrator (hash as above).
    virtual void createSetupToken(const std::string& tokenHash, Millis expiresAt) = 0;
    // True exactly once per unexpired token.
    virtual bool consumeSetupToken(const std::string& tokenHash, Millis now) = 0;

    // The audit log, newest first, as the query filters it.
    virtual std::vector<AuditEntry> searchAudit(const AuditQuery& query) = 0;
    // The whole log, newest first; `beforeId` 0 starts at the newest.
    std::vector<AuditEntry> audit(int64_t limit, int64_t beforeId) {
        AuditQuery query;
        query.limit = limit;
        query.beforeId = beforeId;
        return searchAudit(query);
    }

    // Every ban the search matches (see BanSearch).
    virtual std::vector<Ban> searchBans(const BanSearch& search, Millis now) = 0;

    // The reasons and durations the ban forms offer. Each change is
    // audited ("reason-add", "reason-remove", "duration-add",
    // "duration-remove"); adding what is there or removing what is not
    // is false and changes nothing.
    virtual BanChoices banChoices() = 0;
    virtual bool addBanReason(const std::string& reason, const std::string& actor, Millis now) = 0;
    virtual bool removeBanReason(const std::string& reason, const std::string& actor,
                                 Millis now) = 0;
    virtual bool addBanDuration(int64_t minutes, const std::string& actor, Millis now) = 0;
    virtual bool removeBanDuration(int64_t minutes, const std::string& actor, Millis now) = 0;

    // The zone the account's times are shown in (audited as
    // "account-zone"). False when there is no such account.
    virtual bool setTimeZone(const std::string& name, const std::string& zone,
                             const std::string& actor, Millis now) = 0;

    // Per day (UTC) from the day `since` falls in up to the day `now` does.
    virtual Statistics statisticsSince(Millis since, Millis now) = 0;

    // Where the events of committed changes go (see EventListener). Set
    // before the store is shared between threads.
    virtual void setEventListener(EventListener listener) = 0;
    // Webhooks, audited as "webhook-add" and "webhook-remove" with the
    // address masked.
    virtual std::vector<Webhook> webhooks() = 0;
    virtual int64_t addWebhook(const Webhook& hook, const std::string& actor, Millis now) = 0;
    virtual bool removeWebhook(int64_t id, const std::string& actor, Millis now) = 0;
    // How a delivery ended: a success clears the failures, a failure (given
    // up after its retries) counts one with its error.
    virtual void recordWebhookDelivery(int64_t id, bool delivered, const std::string& error,
                                       Millis at) = 0;

    // Throws StoreError unless the database answers.
    virtual void ping() = 0;
    virtual StoreStatistics statistics() const = 0;
    virtual OpenWork openWork() = 0;
};

// Opens the database that `url` names, creating or migrating the schema:
// "sqlite:PATH" (or a plain path) or "postgresql://..." / "postgres://..."
// (a libpq URI). "sqlite::memory:" (or ":memory:") is a new database in a
// temporary file that goes with the store, for tests. `connections` bounds
// the pool (4 when 0 or less); a call waits at most 10 s for a free
// connection. Throws StoreError when it cannot. `log`, when given, takes
// console lines about a database that fails once it is open (see
// failure_log.h).
std::unique_ptr<Store> openStore(const std::string& url, int connections,
                                 std::function<void(const std::string&)> log = {});

}  // namespace mv::server
