/*
 * Runs the SQL behind the console's accounts: creating and changing them, counting and locking
 * failed log-ins, sessions and setup tokens, plus the ping and the running figures. Each database
 * call hands a lambda to inTransaction or singleStatement, binds its values to a named SQL text
 * and turns the rows into plain values before the lambda ends. Changes to an account read its row
 * before and after, so that the audit entry shows both states. The log-in calls share one set of
 * failure rows: recordLoginFailure counts and locks, loginLockedUntil and loginLocks read,
 * recordLoginSuccess and unlockAccount clear.
 */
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
namespace {

// Runs `update` on the named account and logs the row before and after.
template <class Update>
bool changeAccount(ConnectionPool& pool, const std::string& name, const std::string& actor,
                   const std::string& action, Millis now, Update&& update) {
    // The look-up, the update and the audit entry share one write transaction, so the log's
    // "before" is the row that the update really changed. An unknown name gives false and writes
    // no entry.
    return inTransaction(pool, Mode::Write, [&](Connection& c) {
        const std::optional<Account> before = accountIn(c, name);
        if (!before) {
            return false;
        }
        // The update must use the connection it is given; a call that took another from the pool
        // would fall outside this transaction.
        update(c);
        const std::optional<Account> after = accountIn(c, name);
        writeAudit(c, now, actor, action, "account:" + name, accountJson(*before),
                   after ? accountJson(*after) : "");
        return true;
    });
}

}  // namespace

void SqlStore::ping() {
    singleStatement(*pool_, [](Connection& c) { Query(c, kPing).run(); });
}

OpenWork SqlStore::openWork() {
    return singleStatement(*pool_, [](Connection& c) {
        OpenWork open;
        Query q(c, kOpenWork);
        // Both figures come from one statement. Without a row, the answer keeps OpenWork's initial
        // values.
        if (q.step()) {
            open.cases = q.intAt(0);
            open.appeals = q.intAt(1);
        }
        return open;
    });
}

// Sends no SQL: the figures come from the pool, its health record and the ban index. Both player
// counts are taken from a single counts() call.
StoreStatistics SqlStore::statistics() const {
    StoreStatistics figures;
    figures.failures = pool_->health().failures();
    figures.poolWaits = pool_->waits();
    figures.poolTimeouts = pool_->timeouts();
    const IndexCounts counts = keeper_->counts();
    figures.bannedPlayers = counts.bannedPlayers;
    figures.scoredPlayers = counts.scoredPlayers;
    figures.indexReloads = keeper_->reloads();
    return figures;
}

int64_t SqlStore::accountCount() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kAccountCount);
        return countOf(q);
    });
}

std::optional<int64_t> SqlStore::createAccount(const std::string& name,
                                               const std::string& passwordHash, Role role,
                                               const std::string& actor, Millis now) {
    // The insert itself decides whether the name is free, so no earlier look-up can go stale
    // between two requests creating the same name. A taken name returns nothing and leaves no
    // audit entry.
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
        // The row is read back so that the log shows what was stored; the empty "before" marks a
        // new account.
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
    // The one flag picks both the audit action and the stored value: true logs "account-disable"
    // and stores 1, false logs "account-enable" and stores 0.
    return changeAccount(
        *pool_, name, actor, disabled ? "account-disable" : "account-enable", now,
        [&](Connection& c) {
            Query(c, kSetDisabled).bind(1, int64_t{disabled ? 1 : 0}).bind(2, name).run();
        });
}

bool SqlStore::setPasswordHash(const std::string& name, const std::string& passwordHash,
                               const std::string& actor, Millis now) {
    // Runs the password statement alone. Ending other sessions and dropping an enrolment are extra
    // steps that changePassword takes.
    return changeAccount(*pool_, name, actor, "account-password", now, [&](Connection& c) {
        Query(c, kSetPassword).bind(1, passwordHash).bind(2, name).run();
    });
}

bool SqlStore::changePassword(const std::string& name, const std::string& passwordHash,
                              const std::string& actor, const std::string& keepSession,
                              Millis now) {
    // Written out instead of using changeAccount, because the audit entry also carries what
    // happened to the sessions and the enrolment, which is known only after those statements have
    // run.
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
            // Each returned row is one ended session, so stepping to the end gives the count:
            // three rows are logged as sessionsEnded 3.
            while (q.step()) {
                ++ended;
            }
        }
        bool enrolmentDropped = false;
        {
            Query q(c, kDropEnrolment);
            q.bind(1, before->id);
            // A returned row means that there was an enrolment to drop. The log gets the
            // enrolmentDropped key only in that case.
            enrolmentDropped = q.step();
            q.run();
        }
        const std::optional<Account> after = accountIn(c, name);
        // The fallback is an empty object, not an empty string, since parse throws on empty input
        // and the keys below need an object.
        nlohmann::json logged = nlohmann::json::parse(after ? accountJson(*after) : "{}");
        logged["sessionsEnded"] = ended;
        if (enrolmentDropped) {
            logged["enrolmentDropped"] = true;
        }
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
        // Failures up to this time are too old to add to. With now 1,000,000 and lockFor 900,000
        // it is 100,000. A negative lockFor counts as 0, as it would otherwise put the limit in
        // the future.
        const Millis idleSince = now - std::max<Millis>(lockFor, 0);
        // Binds the account but no source, so the clean-up is not limited to the address that has
        // just failed.
        Query(c, kForgetIdleLoginFailures)
            .bind(1, account->id)
            .bind(2, idleSince)
            .bind(3, now)
            .run();
        // Has to run before kLockLogin, which compares the stored count with maxFailures: with a
        // limit of 5, the fifth failure must already be counted to set the lock.
        Query(c, kCountLoginFailure)
            .bind(1, account->id)
            .bind(2, source)
            .bind(3, now)
            .bind(4, idleSince)
            .run();
        // A limit of 0 or less turns locking off, though the failure is still counted.
        if (maxFailures <= 0) {
            return;
        }
        Query q(c, kLockLogin);
        q.bind(1, now + lockFor).bind(2, account->id).bind(3, source).bind(4, maxFailures);
        // A row comes back only when this failure set the lock, and it holds the time the lock
        // ends. Other failures write no audit entry.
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
        // The source is the first parameter and the name the second, the reverse of
        // kLoginLockedUntil.
        Query(c, kClearLoginFailures).bind(1, source).bind(2, name).run();
    });
}

Millis SqlStore::loginLockedUntil(const std::string& name, const std::string& source, Millis now) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kLoginLockedUntil);
        q.bind(1, name).bind(2, source).bind(3, now);
        // No row means no lock at this time, given as 0.
        return q.step() ? q.intAt(0) : Millis{0};
    });
}

std::vector<AccountLock> SqlStore::loginLocks(Millis now) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kLoginLocks);
        q.bind(1, now);
        std::vector<AccountLock> locks;
        while (q.step()) {
            // Filled by position, so the columns of kLoginLocks must keep the order of
            // AccountLock's fields.
            locks.push_back({q.textAt(0), q.intAt(1), q.intAt(2)});
        }
        return locks;
    });
}

bool SqlStore::unlockAccount(const std::string& name, const std::string& actor, Millis now) {
    // False means only that the name is unknown; an account with nothing to unlock still gives
    // true.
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
        {
            Query q(c, kHoldCodeFailures);
            q.bind(1, account->id);
            // A row with a count of 0 is left out, so it alone does not cause an audit entry. The
            // secondStep key tells this entry from the password failures, which carry a source.
            if (q.step() && q.intAt(0) > 0) {
                before.push_back(
                    {{"secondStep", true}, {"failures", q.intAt(0)}, {"pausedUntil", q.intAt(2)}});
            }
        }
        if (before.empty()) {
            return true;  // nothing to end
        }
        // Both clearing statements run whichever kind of failure was found. The details were
        // collected above because they are gone after this.
        Query(c, kUnlockAccount).bind(1, account->id).run();
        Query(c, kClearCodeFailures).bind(1, account->id).run();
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
        // Filled by position from seven columns, so a change to kSession's column order must be
        // matched here. The role is stored as a code and the last column as a number, where
        // anything but 0 is true.
        return Session{q.intAt(0), q.textAt(1), roleOf(q.intAt(2)), q.textAt(3),
                       q.intAt(4), q.textAt(5), q.intAt(6) != 0};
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
        // One statement both checks the token and uses it up, and a returned row means success. A
        // separate look-up first would leave a gap in which two requests could pass with one
        // token.
        Query q(c, kConsumeSetupToken);
        q.bind(1, tokenHash).bind(2, now);
        return q.step();
    });
}

}  // namespace mv::server
