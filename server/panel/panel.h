// The moderators' panel: server-rendered pages over the Store, with no
// script at all. Log-in with argon2id password hashes and a lock-out after
// repeated failures, per account and client address, so that nobody can
// lock the owner of an account out from elsewhere; sessions in an HttpOnly
// SameSite=Strict cookie whose token is stored only as its SHA-256; a CSRF
// token on every form, checked in constant time, and the Origin header
// checked on every POST. Every change goes through the Store, which writes
// the audit entry with it.
//
// An account with a second factor logs in in two steps: a right password
// gives only a pending log-in (a short-lived cookie whose token's hash is
// stored, bound to the account and the client address), and the session
// starts with a right code. A wrong code is a failed log-in like a wrong
// password: the same lock-out, rate limit and refusal text, and so is one
// typed to switch the second factor off. Codes also count per account,
// whatever address they come from, and pause the account's second step
// (CodePauseRule): its password is known to whoever gets that far, and
// he may have a whole network of addresses. When the administrators require
// a second factor, an account without one reaches only its enrolment page
// and the log-out.
//
// Pages: /setup (first administrator, one-time token), /login,
// /login/code (the second step), /two-factor (enrolment), /logout,
// / (the case queue), /player/<id>, /bans (every ban, searched),
// /ban/<id> (one ban and its history), /appeals, /audit, /statistics,
// /me (the moderator's own time zone), /export, and for administrators
// /accounts, /import and /settings (the ban forms' reasons and
// durations) and /webhooks; /style.css.
//
// Threads: handle() may be called from any number of threads at once; the
// Panel keeps no state but the log-in rate table and the password-hashing
// slots, which bound how many hashes (64 MiB each) run at once in this
// process. handle() answers at once only what needs neither the database
// nor a hash (the style sheet, refusals, the log-in rate limit); the rest
// is deferred (message.h) and runs on any thread while the Panel lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/time_units.h"
#include "server/http/message.h"
#include "server/panel/second_factor.h"
#include "server/policy/policy.h"
#include "server/site/rate_limiter.h"
#include "server/store/store.h"

namespace mv::server {

constexpr size_t kMinPasswordChars = 10;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxNoteChars = 2000;
constexpr size_t kMaxAnswerChars = 2000;
constexpr int64_t kCasesPerPage = 50;
constexpr int64_t kAuditPerPage = 50;
constexpr int64_t kPanelBansPerPage = 50;
constexpr int64_t kReportsShown = 500;
constexpr int64_t kAppealsShown = 200;
constexpr int64_t kMaxPageNumber = 100000;
// Log-in attempts per client address per minute: each costs a 64 MiB hash,
// so one address cannot keep the hashing slots busy for everyone else.
constexpr int64_t kLoginsPerMinute = 20;

// A pending log-in lasts long enough to open an app and type a code.
constexpr int64_t kPendingLoginMillis = 5 * kMinuteMillis;

constexpr const char* kSessionCookie = "mvsession";
constexpr const char* kPendingLoginCookie = "mvlogin";

constexpr const char* kLoginFailed =
    "Wrong name or password, or the account is locked for a while.";

// What the panel takes from the server's settings.
struct PanelSettings {
    int64_t sessionMillis = 8 * kHourMillis;  // "SessionHours"
    int64_t maxLoginFailures = 5;             // "MaxLoginFailures"
    int64_t lockMillis = 15 * kMinuteMillis;  // "LockMinutes"
    CodePauseRule codePause;                  // "SecondFactorPauseSeconds" its first pause
    bool secureCookies = false;               // "SecureCookies"
    ReportPolicy policy;                      // applied when a case is decided
    // The key that seals the second factors' secrets (kSecondFactorKeyBytes,
    // from "SecondFactorKeyFile"); empty: a random key for this Panel only,
    // which tests use and which no secret outlives.
    std::string secondFactorKey;
};

class Panel {
public:
    Panel(Store& store, const PanelSettings& settings);
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Answers one request on the panel's listener. Never throws: a failing
    // database is a 503 page.
    Response handle(const Request& req);
    // Called after an administrator added or removed a webhook. Set before
    // the panel serves.
    void onWebhooksChanged(std::function<void()> changed) { webhooksChanged_ = std::move(changed); }

private:
    struct Context;

    // What needs no database is answered at once; the rest is deferred.
    Response route(const Request& req);
    Response signedInRoute(const Request& req);
    Response later(std::function<Response()> work, WorkKind kind = WorkKind::Page);
    Response setupPage(const Request& req);
    Response loginPage(const Request& req);
    // Takes one attempt at a password or a code from the log-in rate of
    // the client's address; the refusal when that rate is spent.
    std::optional<Response> attemptRefused(const std::string& client, Millis now);
    // A POST of the password's or the code's form: its token checked, one
    // attempt taken from the address's rate, then `step` on a worker.
    using SignInStep = Response (Panel::*)(const Request&, const std::string&);
    Response signInPost(const Request& req, SignInStep step);
    Response signIn(const Request& req, const std::string& client);
    Response startSession(const Request& req, const Account& account, const std::string& client);
    Response codePage(const Request& req);
    Response checkCode(const Request& req, const std::string& client);
    Response codeForm(const Request& req, int status, const std::string& error);
    // Checks a code of the account's second step with `isRight`, within the
    // account's pause: while one is in force the code is not checked at
    // all (false, `paused` set). A wrong code counts toward the next pause.
    bool codeAccepted(int64_t accountId, Millis now, const std::function<bool()>& isRight,
                      bool& paused);
    Response twoFactorPage(const Context& ctx, const std::string& error);
    Response twoFactorAction(const Context& ctx, const std::string& action);
    bool requiresTwoFactor();
    Response logout(const Request& req, const Context& ctx);
    Response queuePage(const Context& ctx);
    Response playerPage(const Context& ctx, PlayerId player);
    Response playerAction(const Context& ctx, PlayerId player, const std::string& action);
    Response appealsPage(const Context& ctx);
    Response answerAppeal(const Context& ctx, int64_t appealId);
    Response accountsPage(const Context& ctx);
    Response accountAction(const Context& ctx, const std::string& action);
    Response auditPage(const Context& ctx);
    Response bansPage(const Context& ctx);
    Response banPage(const Context& ctx, int64_t banId);
    Response settingsPage(const Context& ctx);
    Response settingsAction(const Context& ctx, const std::string& action);
    Response mePage(const Context& ctx);
    Response meAction(const Context& ctx, const std::string& action);
    Response statisticsPage(const Context& ctx);
    Response webhooksPage(const Context& ctx);
    Response webhookAction(const Context& ctx, const std::string& action);
    Response exportBans(const Context& ctx);
    Response importPage(const Context& ctx);
    Response importBans(const Context& ctx);

    Store& store_;
    const PanelSettings settings_;
    RateLimiter loginLimiter_;
    std::function<void()> webhooksChanged_;
    const SecretSealer sealer_;
};

}  // namespace mv::server
