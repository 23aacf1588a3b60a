// The Store over SQL: one text for SQLite and PostgreSQL, with the few
// statements where the two differ named apart (the batch lookup, the
// per-player lock).
//
// Files: the calls by subject in sql_store_reports.cpp, sql_store_bans.cpp,
// sql_store_appeals.cpp, sql_store_accounts.cpp, sql_store_evidence.cpp and
// sql_store_second_factor.cpp; the SQL texts in
// sql_text.cpp; how a call runs (transaction, writers' turn, health) in
// transaction.h; the row readers and shared steps in rows.cpp; the audit
// log's JSON in audit_json.cpp.
//
// Transactions: on SQLite every change starts with BEGIN IMMEDIATE, so
// writers queue on the database's own lock (busy time-out
// kBusyTimeoutMillis). On PostgreSQL (READ COMMITTED) a change to a
// player's reports, bans or appeals first takes pg_advisory_xact_lock on
// the player's id, so concurrent reports on one player are serialised and
// place at most one automatic ban. Reports that arrive together share one
// transaction (report_queue.h), each in a savepoint of its own: a batch
// holds its players' locks until its commit.
//
// What the numbers mean:
// - "inside the window" and "in the last hour" are reports whose time is
//   strictly after now - window (now - 1 h); `now` for a report is its `at`.
// - A case's weight is the sum of reporterWeight(standing) over the
//   distinct reporters with at least one counted report against the player
//   that a moderator did not deny. It is stored in the `cases` row, which
//   is recomputed whenever a report is added or a decision moves a
//   standing, and is the BanAnswer score.
// - An automatic ban counts the distinct reporters of good standing with a
//   counted, not denied report inside the window; its reason is
//   "automatic", placed by "automatic", for policy.autoBanMillis.
// - Standings move once per reporter and decision, for reporters of
//   counted reports only (a self-report or a repeat earns nothing).
// - Evidence (see policy.h): the shared-match test joins two sightings rows
//   of one network other than the reporter's whose [first_at, last_at]
//   overlap inside the window; the known network of a reporter id is its
//   reporter_networks row; "one reporter per network" looks for a counted,
//   undenied report by another reporter of the network against the player.
// - Storage: a network past policy.storedPerNetworkHour reports in the last
//   hour raises report_overflow for the hour and stores nothing else. On
//   PostgreSQL, reports of one network against different players may pass
//   the cap together by at most the pool's size. The count reads
//   network_minutes (stored reports per network and minute) and, for the
//   minute the hour starts in, the reports themselves.
// - Log-in failures count per account and client address. The failure
//   that reaches maxFailures locks the account for that address and starts
//   a fresh count; a failure a whole lockFor after the one before starts
//   one too, and a success clears it. Failures while locked change nothing.
// - A second factor's code step is taken by one conditional UPDATE
//   (last_step < step), so of two requests with one code only one wins.
// - An import takes the whole of the lock whose shared side every change
//   under a player's lock holds (PostgreSQL), so no ban is placed while it
//   checks for active ones.
//
// Threads: any thread; each call takes a pooled connection for one
// transaction, and tells the pool's DatabaseHealth whether it failed (so a
// failing database is said on the console, see failure_log.h).
#pragma once

#include <memory>
#include <string>

#include "server/store/index_keeper.h"
#include "server/store/pool.h"
#include "server/store/report_queue.h"
#include "server/store/store.h"
#include "server/store/wal_checkpointer.h"

namespace mv::server {

class SqlStore final : public Store {
public:
    // Migrates the schema on one of the pool's connections and loads the
    // ban index. `removeOnClose` names a temporary SQLite file (and its
    // -wal/-shm) to delete when the store goes; empty for a real database.
    // `openFollower` opens the index follower's own connection (none: the
    // index learns only of this store's writes); `openCheckpointer` the
    // SQLite log's checkpointer's (none: the writers checkpoint, see
    // wal_checkpointer.h).
    SqlStore(std::unique_ptr<ConnectionPool> pool, std::string removeOnClose,
             ConnectionPool::Opener openFollower = {}, IndexOptions indexOptions = {},
             ConnectionPool::Opener openCheckpointer = {});
    ~SqlStore() override;

    int schemaVersion() const { return schemaVersion_; }
    const IndexKeeper& banIndex() const { return *keeper_; }

    // Through the report queue: reports that arrive while another batch is
    // being written go into the database together (see report_queue.h).
    ReportOutcome addReport(const NewReport& report, const ReportPolicy& policy) override;
    // One report in a transaction of its own, as a batch of one is written.
    ReportOutcome addReportAlone(const NewReport& report, const ReportPolicy& policy);
    // The queue's writer: the reports in one transaction, each in a
    // savepoint of its own, one result each in order.
    std::vector<ReportResult> addReports(const std::vector<QueuedReport>& batch);
    const ReportQueue& reportQueue() const { return *reports_; }
    void recordSightings(const std::vector<Sighting>& sightings,
                         int64_t maxPlayersPerNetworkHour) override;
    int64_t purge(const ReportPolicy& policy, Millis now) override;
    std::vector<ReportFlood> reportFloods(Millis since, int64_t limit) override;
    EvidenceVerdict attachEvidence(const NewEvidence& evidence, const std::string& network,
                                   Millis now, int64_t bytesPerNetworkDay) override;
    std::vector<ReportEvidence> evidenceAgainst(PlayerId player, int64_t limit) override;
    std::vector<SeenName> namesSeen(PlayerId player, int64_t limit) override;
    std::vector<BanAnswer> banAnswers(const std::vector<PlayerId>& players, Millis now) override;
    std::vector<CaseSummary> caseQueue(int64_t limit, int64_t offset, Millis now) override;
    std::optional<CaseSummary> caseOf(PlayerId player, Millis now) override;
    std::vector<Report> reportsAgainst(PlayerId player, int64_t limit) override;
    CaseDecision decideCase(PlayerId player, Decision decision, const std::string& actor,
                            const ReportPolicy& policy, Millis now) override;
    int64_t standingOf(PlayerId reporter) override;

    int64_t placeBan(const NewBan& ban, const std::string& actor, Millis now) override;
    bool liftBan(int64_t banId, const std::string& actor, const std::string& reason,
                 Millis now) override;
    std::optional<Ban> ban(int64_t banId) override;
    std::optional<Ban> activeBan(PlayerId player, Millis now) override;
    std::vector<Ban> bansOf(PlayerId player) override;
    BanListPage activeBans(const BanListQuery& query, Millis now) override;
    bool changeBan(int64_t banId, const BanChange& change, const std::string& actor,
                   Millis now) override;
    std::vector<Ban> allBans() override;
    ImportOutcome importBans(const std::vector<Ban>& bans, const std::string& actor,
                             Millis now) override;

    AppealOutcome addAppeal(PlayerId player, const std::string& text, const std::string& source,
                            const std::string& network, const AppealLimits& limits,
                            Millis now) override;
    std::vector<Appeal> openAppeals(int64_t limit) override;
    AppealFigures openAppealFigures(int64_t banId) override;
    std::vector<Appeal> appealsOf(PlayerId player) override;
    bool answerAppeal(int64_t appealId, const std::string& actor, const std::string& answer,
                      bool liftBan, Millis now) override;

    int64_t addNote(PlayerId player, const std::string& author, const std::string& text,
                    Millis now) override;
    std::vector<Note> notesOf(PlayerId player) override;

    int64_t accountCount() override;
    std::optional<int64_t> createAccount(const std::string& name, const std::string& passwordHash,
                                         Role role, const std::string& actor, Millis now) override;
    std::optional<Account> accountByName(const std::string& name) override;
    std::vector<Account> accounts() override;
    bool setRole(const std::string& name, Role role, const std::string& actor, Millis now) override;
    bool setDisabled(const std::string& name, bool disabled, const std::string& actor,
                     Millis now) override;
    bool setPasswordHash(const std::string& name, const std::string& passwordHash,
                         const std::string& actor, Millis now) override;
    bool changePassword(const std::string& name, const std::string& passwordHash,
                        const std::string& actor, const std::string& keepSession,
                        Millis now) override;
    void recordLoginFailure(const std::string& name, const std::string& source, int64_t maxFailures,
                            Millis lockFor, Millis now) override;
    void recordLoginSuccess(const std::string& name, const std::string& source) override;
    Millis loginLockedUntil(const std::string& name, const std::string& source,
                            Millis now) override;
    std::vector<AccountLock> loginLocks(Millis now) override;
    bool unlockAccount(const std::string& name, const std::string& actor, Millis now) override;

    void createSession(const std::string& tokenHash, int64_t accountId,
                       const std::string& csrfToken, Millis expiresAt) override;
    std::optional<Session> session(const std::string& tokenHash, Millis now) override;
    void deleteSession(const std::string& tokenHash) override;
    void deleteExpiredSessions(Millis now) override;

    std::optional<SecondFactor> secondFactor(int64_t accountId) override;
    bool beginSecondFactor(int64_t accountId, const std::string& sealedSecret) override;
    bool enableSecondFactor(const std::string& name, int64_t step,
                            const std::vector<std::string>& recoveryHashes,
                            const std::string& actor, Millis now) override;
    bool takeTotpStep(int64_t accountId, int64_t step) override;
    bool takeRecoveryCode(int64_t accountId, const std::string& codeHash, Millis now) override;
    int64_t recoveryCodesLeft(int64_t accountId) override;
    bool removeSecondFactor(const std::string& name, const std::string& action,
                            const std::string& actor, Millis now) override;
    CodeTry takeCodeTry(int64_t accountId, const CodePauseRule& rule, Millis now) override;
    void codeWasRight(int64_t accountId) override;
    void codeWasWrong(int64_t accountId, Millis now) override;
    std::vector<std::pair<std::string, Millis>> codePauses(Millis now) override;
    std::vector<std::string> pendingEnrolments() override;
    void createPendingLogin(const std::string& tokenHash, int64_t accountId,
                            const std::string& source, Millis expiresAt) override;
    std::optional<Account> pendingLogin(const std::string& tokenHash, const std::string& source,
                                        Millis now) override;
    void deletePendingLogin(const std::string& tokenHash, Millis now) override;
    std::optional<std::string> option(const std::string& name) override;
    void setOption(const std::string& name, const std::string& value, const std::string& actor,
                   Millis now) override;

    void createSetupToken(const std::string& tokenHash, Millis expiresAt) override;
    bool consumeSetupToken(const std::string& tokenHash, Millis now) override;

    void ping() override;
    StoreStatistics statistics() const override;
    OpenWork openWork() override;

    std::vector<AuditEntry> searchAudit(const AuditQuery& query) override;
    std::vector<Ban> searchBans(const BanSearch& search, Millis now) override;
    BanChoices banChoices() override;
    bool addBanReason(const std::string& reason, const std::string& actor, Millis now) override;
    bool removeBanReason(const std::string& reason, const std::string& actor, Millis now) override;
    bool addBanDuration(int64_t minutes, const std::string& actor, Millis now) override;
    bool removeBanDuration(int64_t minutes, const std::string& actor, Millis now) override;
    bool setTimeZone(const std::string& name, const std::string& zone, const std::string& actor,
                     Millis now) override;
    Statistics statisticsSince(Millis since, Millis now) override;
    void setEventListener(EventListener listener) override;
    std::vector<Webhook> webhooks() override;
    int64_t addWebhook(const Webhook& hook, const std::string& actor, Millis now) override;
    bool removeWebhook(int64_t id, const std::string& actor, Millis now) override;
    void recordWebhookDelivery(int64_t id, bool delivered, const std::string& error,
                               Millis at) override;

private:
    std::unique_ptr<ConnectionPool> pool_;
    std::string removeOnClose_;
    int schemaVersion_ = 0;
    std::unique_ptr<IndexKeeper> keeper_;  // answers banAnswers
    std::unique_ptr<ReportQueue> reports_;
    std::unique_ptr<WalCheckpointer> checkpointer_;
};

// The pool size openStore uses when asked for 0 or fewer connections.
constexpr int kDefaultConnections = 4;

// openStore with the ban index's timings chosen (tests shorten them).
std::unique_ptr<SqlStore> openSqlStore(const std::string& url, int connections,
                                       IndexOptions indexOptions,
                                       std::function<void(const std::string&)> log = {});

}  // namespace mv::server
