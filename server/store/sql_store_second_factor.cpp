/*
 * Keeps the second factor of accounts in SQL, from enrolment to the pending log-in that waits for
 * a code, and named options besides. An enrolment starts unconfirmed and is put in force by a
 * first time step; after that, steps and recovery codes are spent by conditional UPDATEs whose
 * returned row means success. Guessing is slowed by a stored count: takeCodeTry comes before a
 * code is checked and books the try as a failure, then codeWasRight takes it back or codeWasWrong
 * reports the pause. Enabling, removing and setting an option write their audit row in the same
 * transaction as the change.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/store/audit_json.h"
#include "server/store/rows.h"
#include "server/store/sql_store.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {

// Also returns an enrolment that is not confirmed yet, so callers must look at the enabled flag
// before they rely on it.
std::optional<SecondFactor> SqlStore::secondFactor(int64_t accountId) {
    return singleStatement(*pool_, [&](Connection& c) -> std::optional<SecondFactor> {
        Query q(c, kSecondFactor);
        q.bind(1, accountId);
        if (!q.step()) {
            return std::nullopt;
        }
        return SecondFactor{q.textAt(0), q.intAt(1) != 0, q.intAt(2)};
    });
}

// False means a factor is already in force and was left alone. Replacing an unconfirmed enrolment
// also sets its last step back to 0, since steps used with the old secret say nothing about the
// new one.
bool SqlStore::beginSecondFactor(int64_t accountId, const std::string& sealedSecret) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kBeginSecondFactor);
        q.bind(1, accountId).bind(2, sealedSecret);
        return q.step();
    });
}

bool SqlStore::enableSecondFactor(const std::string& name, int64_t step,
                                  const std::vector<std::string>& recoveryHashes,
                                  const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> before = accountIn(c, name);
        if (!before) {
            return false;
        }
        {
            Query q(c, kEnableSecondFactor);
            // The step is bound twice, as the new last step and as the bound the old one must lie
            // below. The code that confirms the enrolment is thereby spent, and takeTotpStep
            // refuses it afterwards.
            q.bind(1, step).bind(2, before->id).bind(3, step);
            if (!q.step()) {
                return false;
            }
        }
        // Runs after the enabling succeeded, so a refused call leaves the existing codes as they
        // were. Codes of an earlier enrolment must not outlive it.
        Query(c, kDeleteRecoveryCodes).bind(1, before->id).run();
        for (const std::string& hash : recoveryHashes) {
            Query(c, kInsertRecoveryCode).bind(1, before->id).bind(2, hash).run();
        }
        const std::optional<Account> after = accountIn(c, name);
        // The account's JSON is parsed again to add how many codes were handed over; the hashes
        // themselves stay out of the audit.
        nlohmann::json logged = nlohmann::json::parse(after ? accountJson(*after) : "{}");
        logged["recoveryCodes"] = recoveryHashes.size();
        writeAudit(c, now, actor, "account-2fa-on", "account:" + name, accountJson(*before),
                   logged.dump());
        return true;
    });
}

// Steps must rise strictly: once 100 is taken, 100 and 99 are refused and 101 passes. An
// unconfirmed factor takes none.
bool SqlStore::takeTotpStep(int64_t accountId, int64_t step) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kTakeTotpStep);
        q.bind(1, step).bind(2, accountId).bind(3, step);
        return q.step();
    });
}

// Marks the code used instead of deleting it, and the UPDATE asks for an unused one, so a second
// use gets false. It also asks for a factor in force.
bool SqlStore::takeRecoveryCode(int64_t accountId, const std::string& codeHash, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kTakeRecoveryCode);
        q.bind(1, now).bind(2, accountId).bind(3, codeHash);
        return q.step();
    });
}

int64_t SqlStore::recoveryCodesLeft(int64_t accountId) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kRecoveryCodesLeft);
        q.bind(1, accountId);
        return countOf(q);
    });
}

// Removes an unconfirmed enrolment as well as a factor in force. The caller names the audit
// action.
bool SqlStore::removeSecondFactor(const std::string& name, const std::string& action,
                                  const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        const std::optional<Account> before = accountIn(c, name);
        if (!before) {
            return false;
        }
        {
            // The DELETE below returns no row, so this read is what tells whether there is
            // anything to remove and to audit.
            Query q(c, kSecondFactor);
            q.bind(1, before->id);
            if (!q.step()) {
                return false;
            }
        }
        Query(c, kDeleteSecondFactor).bind(1, before->id).run();
        Query(c, kDeleteRecoveryCodes).bind(1, before->id).run();
        const std::optional<Account> after = accountIn(c, name);
        writeAudit(c, now, actor, action, "account:" + name, accountJson(*before),
                   after ? accountJson(*after) : "");
        return true;
    });
}

// The pause doubles with each failure from freeCodes on. With freeCodes 5, firstPause 30 and
// longestPause 300, 4 failures give 0, 5 give 30, 6 give 60, and 9 would give 480 but are cut to
// 300.
Millis codePauseAfter(const CodePauseRule& rule, int64_t failures) {
    if (failures < rule.freeCodes || rule.firstPause <= 0) {
        return 0;
    }
    Millis pause = rule.firstPause;
    // Stopping at longestPause keeps a large failure count from doubling the pause without end.
    for (int64_t n = rule.freeCodes; n < failures && pause < rule.longestPause; ++n) {
        pause *= 2;
    }
    return std::min(pause, rule.longestPause);
}

// Counting before the check means that requests sent at once cannot all be tried against the same
// old count. A refused try carries the time the pause ends.
CodeTry SqlStore::takeCodeTry(int64_t accountId, const CodePauseRule& rule, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) -> CodeTry {
        Query(c, kStartCodeFailures).bind(1, accountId).bind(2, now).run();
        int64_t failures = 0;
        Millis forgivenAt = now;
        {
            Query q(c, kHoldCodeFailures);
            q.bind(1, accountId);
            if (!q.step()) {
                return CodeTry{};  // no such account
            }
            // A try during a pause is turned away before the count is touched, so it does not
            // lengthen the pause.
            if (q.intAt(2) > now) {
                return CodeTry{false, q.intAt(2)};
            }
            failures = q.intAt(0);
            forgivenAt = q.intAt(1);
        }
        // Forgetting runs on its own beat from the first wrong code on, so
        // that neither guesses nor the owner's log-ins move it.
        if (rule.forgetEvery > 0 && failures > 0 && now > forgivenAt) {
            // Whole beats only, with the remainder carried over: 25 minutes at a beat of 10
            // forgive 2 failures and move forgivenAt by 20, leaving 5 towards the next.
            const int64_t forgotten = (now - forgivenAt) / rule.forgetEvery;
            failures = std::max<int64_t>(failures - forgotten, 0);
            forgivenAt += forgotten * rule.forgetEvery;
        }
        // With nothing left to forgive the beat restarts here, or idle time would be credited
        // against failures still to come.
        if (failures == 0) {
            forgivenAt = now;
        }
        ++failures;
        const Millis pause = codePauseAfter(rule, failures);
        // The pause stored here holds back the next try, not this one, which is let through below.
        // Zero stands for no pause.
        Query(c, kSetCodeFailures)
            .bind(1, failures)
            .bind(2, forgivenAt)
            .bind(3, pause > 0 ? now + pause : 0)
            .bind(4, accountId)
            .run();
        return CodeTry{true, 0};
    });
}

// Takes back the one failure takeCodeTry booked and ends the pause it may have set. Earlier
// failures stay counted, so call it once for each granted try.
void SqlStore::codeWasRight(int64_t accountId) {
    inTransaction(*pool_, Mode::Write,
                  [&](Connection& c) { Query(c, kTakeBackCodeTry).bind(1, accountId).run(); });
}

// Adds no failure, as takeCodeTry has already counted it; it announces the pause that count led
// to.
void SqlStore::codeWasWrong(int64_t accountId, Millis now) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        StoreEvent event;
        {
            Query q(c, kSayCodePause);
            q.bind(1, accountId).bind(2, now);
            // No row means that no pause is running, as within the free codes, or that this one
            // was already announced.
            if (!q.step()) {
                return;
            }
            event.codeFailures = q.intAt(0);
            event.pausedUntil = q.intAt(1);
        }
        Query q(c, kAccountNameById);
        q.bind(1, accountId);
        if (!q.step()) {
            return;
        }
        event.kind = EventKind::SecondFactorFailing;
        event.account = q.textAt(0);
        event.actor = "log-in";
        event.at = now;
        c.announce("second factor failing for " + event.account, event);
    });
}

std::vector<std::pair<std::string, Millis>> SqlStore::codePauses(Millis now) {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kCodePauses);
        q.bind(1, now);
        std::vector<std::pair<std::string, Millis>> paused;
        while (q.step()) {
            paused.emplace_back(q.textAt(0), q.intAt(1));
        }
        return paused;
    });
}

std::vector<std::string> SqlStore::pendingEnrolments() {
    return singleStatement(*pool_, [&](Connection& c) {
        Query q(c, kPendingEnrolments);
        std::vector<std::string> names;
        while (q.step()) {
            names.push_back(q.textAt(0));
        }
        return names;
    });
}

void SqlStore::createPendingLogin(const std::string& tokenHash, int64_t accountId,
                                  const std::string& source, Millis expiresAt) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query(c, kInsertPendingLogin)
            .bind(1, tokenHash)
            .bind(2, accountId)
            .bind(3, source)
            .bind(4, expiresAt)
            .run();
    });
}

// Matches only from the source that began the log-in, before its expiry and while the account is
// not disabled. Reading does not use the token up; deletePendingLogin does.
std::optional<Account> SqlStore::pendingLogin(const std::string& tokenHash,
                                              const std::string& source, Millis now) {
    return singleStatement(*pool_, [&](Connection& c) -> std::optional<Account> {
        Query q(c, kPendingLogin);
        q.bind(1, tokenHash).bind(2, source).bind(3, now);
        return q.step() ? std::optional<Account>(readAccount(q)) : std::nullopt;
    });
}

// Also sweeps out every pending log-in that has expired by now, whichever account it belongs to.
void SqlStore::deletePendingLogin(const std::string& tokenHash, Millis now) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query(c, kDeletePendingLogin).bind(1, tokenHash).bind(2, now).run();
    });
}

// An option that was never set gives nullopt, which differs from one set to an empty string.
std::optional<std::string> SqlStore::option(const std::string& name) {
    return singleStatement(*pool_, [&](Connection& c) -> std::optional<std::string> {
        Query q(c, kOption);
        q.bind(1, name);
        return q.step() ? std::optional<std::string>(q.textAt(0)) : std::nullopt;
    });
}

void SqlStore::setOption(const std::string& name, const std::string& value,
                         const std::string& actor, Millis now) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        // Read before the write, which overwrites it. An unset option is audited as an empty text,
        // a stored empty value as JSON.
        std::optional<std::string> before;
        {
            Query q(c, kOption);
            q.bind(1, name);
            if (q.step()) {
                before = q.textAt(0);
            }
        }
        Query(c, kSetOption).bind(1, name).bind(2, value).run();
        writeAudit(c, now, actor, "option", "option:" + name,
                   before ? nlohmann::json{{"value", *before}}.dump() : "",
                   nlohmann::json{{"value", value}}.dump());
    });
}

}  // namespace mv::server
