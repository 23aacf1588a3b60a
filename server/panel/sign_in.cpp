/*
 * Runs the way into the panel: first set-up, log-in by password, a second step by code for
 * accounts that have one, and log-out. Both log-in posts pass signInPost, which checks the form
 * token, takes from the rate limit and queues the real check. A right password either starts a
 * session or leaves a pending log-in, known by a cookie, which checkCode turns into a session. The
 * browser holds the random tokens, while the store is given their SHA-256. Both steps share one
 * failure count per account and address.
 */
#include "server/panel/panel.h"

#include <functional>
#include <optional>
#include <string>

#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/policy/policy.h"
#include "server/site/cookies.h"
#include "server/site/page.h"
#include "server/site/password.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr size_t kTokenBytes = 32;

}  // namespace

// Serves both the link and its form. Once an account exists the page is closed to GET and POST
// alike, whatever the token. Here only the token's shape is checked; whether the store accepts it
// shows when a post spends it.
Response Panel::setupPage(const Request& req) {
    const bool post = req.method == "POST";
    Response response;
    const FormFields fields = FormFields::parse(post ? req.body : req.query);
    const std::string token = fields.text("token");
    if (store_.accountCount() > 0) {
        return messagePage(404, "Already set up",
                           "The first administrator exists; further accounts are made on the "
                           "Accounts page.");
    }
    if (!looksLikeToken(token)) {
        return messagePage(404, "Not found", "The set-up link is not complete.");
    }
    mustache::data data;
    data.set("title", "Set up");
    data.set("minPassword", std::to_string(kMinPasswordChars));
    data.set("token", token);
    std::string problem;
    if (post) {
        if (!formTokenMatches(req, fields)) {
            return messagePage(403, "Refused",
                               "The form's token is missing or stale. Open the link again.");
        }
        const std::string name = fields.text("name");
        const std::string password = fields.text("password");
        problem = nameProblem(name);
        if (problem.empty()) {
            problem = passwordProblem(password);
        }
        if (problem.empty()) {
            // Hashing comes before the token is spent because it can fail on a busy server, and
            // the link must then still work for another try.
            const auto hash = hashPassword(password, networkOf(req.peer));
            if (!hash) {
                return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
            }
            // The token is spent only by a request that can succeed, so a
            // typo in the password does not burn the link.
            if (!store_.consumeSetupToken(sha256Hex(token), req.now)) {
                return messagePage(403, "Link not valid",
                                   "The set-up link is used or expired. Start the server again "
                                   "for a new one.");
            }
            if (!store_.createAccount(name, *hash, Role::Administrator, "setup", req.now)) {
                return messagePage(409, "Name taken", "That name is taken.");
            }
            return seeOther("/login?msg=ready");
        }
        data.set("error", problem);
    }
    // formToken may add headers, so response is just a carrier for them until the page is rendered
    // and can take them over.
    data.set("csrf", formToken(req, response, settings_.secureCookies));
    Response page =
        htmlResponse(problem.empty() ? 200 : 400,
                     renderPage(panel_templates::kNavSignedOut, panel_templates::kSetup, data));
    page.headers.insert(page.headers.end(), response.headers.begin(), response.headers.end());
    return page;
}

std::optional<Response> Panel::attemptRefused(const std::string& client, Millis now) {
    const auto verdict = loginLimiter_.take(client, now);
    if (verdict.allowed) {
        return std::nullopt;
    }
    return retryAfter(messagePage(429, "Too many attempts",
                                  "Too many log-in attempts from your address. Wait a minute."),
                      verdict.retryAfterMillis);
}

// The step is signIn or checkCode. The form token is checked before the rate limit, so a stale
// form costs no attempt. The queued work holds copies of the request and the address, since it may
// run after this call has returned.
Response Panel::signInPost(const Request& req, SignInStep step) {
    const FormFields form = FormFields::parse(req.body);
    if (!formTokenMatches(req, form)) {
        return messagePage(403, "Refused",
                           "The form's token is missing or stale. Reload the page and try "
                           "again.");
    }
    // A password and a code are attempts alike: one rate for both.
    const std::string client = addressKey(req.peer);
    if (auto refusal = attemptRefused(client, req.now)) {
        return std::move(*refusal);
    }
    // The account's lookup and the hash wait for a worker; the limit
    // above was taken here, so a refused attempt never queues.
    return later([this, req, client, step] { return (this->*step)(req, client); }, WorkKind::LogIn);
}

Response Panel::loginPage(const Request& req) {
    if (req.method == "POST") {
        return signInPost(req, &Panel::signIn);
    }
    Response extra;
    mustache::data data;
    data.set("title", "Log in");
    setNotice(data, FormFields::parse(req.query));
    data.set("csrf", formToken(req, extra, settings_.secureCookies));
    Response page = htmlResponse(
        200, renderPage(panel_templates::kNavSignedOut, panel_templates::kLogin, data));
    page.headers.insert(page.headers.end(), extra.headers.begin(), extra.headers.end());
    return page;
}

Response Panel::signIn(const Request& req, const std::string& client) {
    const FormFields form = FormFields::parse(req.body);
    Response extra;
    mustache::data data;
    data.set("title", "Log in");
    const std::string name = form.text("name");
    const std::string password = form.text("password");
    std::optional<Account> account;
    // A UTF-8 character takes up to 4 bytes, so this byte limit turns away no name that fits in
    // characters. Longer input skips the store and goes on as an unknown account.
    if (!name.empty() && name.size() <= kMaxAccountNameChars * 4 &&
        password.size() <= kMaxPasswordBytes) {
        account = store_.accountByName(name);
    }
    // Locks are per address: failures from elsewhere never close the
    // account to this client.
    const bool usable = account && !account->disabled &&
                        store_.loginLockedUntil(account->name, client, req.now) == 0;
    // Unknown, disabled and locked accounts are checked too, without their stored hash, and end in
    // the same error text as a wrong password, so the answer does not tell them apart. usable is
    // tested again below, so the result here cannot let them in.
    const PasswordCheck check = checkPassword(
        password, usable ? account->passwordHash : std::string(), networkOf(req.peer));
    if (check == PasswordCheck::Busy) {
        return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
    }
    if (usable && check == PasswordCheck::Match) {
        // The plain password is at hand and known to be right here. If no new hash can be made
        // now, the old one stays and the log-in goes on.
        if (needsRehash(account->passwordHash)) {
            if (const auto fresh = hashPassword(password, networkOf(req.peer))) {
                store_.setPasswordHash(account->name, *fresh, account->name, req.now);
            }
        }
        if (!account->twoFactor) {
            return startSession(req, *account, client);
        }
        // The failure count is not cleared yet: a guessed password must
        // not buy fresh guesses at the code.
        if (const auto previous = cookieValue(req, kPendingLoginCookie)) {
            // A pending log-in left from an earlier try in this browser ends, so the new one
            // replaces it.
            store_.deletePendingLogin(sha256Hex(*previous), req.now);
        }
        const std::string token = randomHex(kTokenBytes);
        // The client's address is stored along, and codePage and checkCode pass it again for the
        // lookup. Row and cookie get the same lifetime, one in milliseconds and the other in
        // seconds.
        store_.createPendingLogin(sha256Hex(token), account->id, client,
                                  req.now + kPendingLoginMillis);
        Response response = seeOther("/login/code");
        response.headers.emplace_back(
            "Set-Cookie", cookieHeader(kPendingLoginCookie, token, kPendingLoginMillis / 1000,
                                       settings_.secureCookies));
        return response;
    }
    // Only a real attempt against an open account counts toward the
    // lock; failures while locked do not stretch it.
    if (usable) {
        store_.recordLoginFailure(account->name, client, settings_.maxLoginFailures,
                                  settings_.lockMillis, req.now);
    }
    data.set("error", kLoginFailed);
    if (isCleanText(name, kMaxAccountNameChars, false)) {
        data.set("name", name);
    }
    data.set("csrf", formToken(req, extra, settings_.secureCookies));
    Response page = htmlResponse(
        401, renderPage(panel_templates::kNavSignedOut, panel_templates::kLogin, data));
    page.headers.insert(page.headers.end(), extra.headers.begin(), extra.headers.end());
    return page;
}

// Reached from signIn when the account has no second factor, and from checkCode after a right
// code. The failure count is cleared here because that must wait for the last step.
Response Panel::startSession(const Request& req, const Account& account,
                             const std::string& client) {
    store_.recordLoginSuccess(account.name, client);
    // A session the browser held before ends here: the new one never
    // shares an id with anything planted earlier.
    if (const auto previous = cookieValue(req, kSessionCookie)) {
        store_.deleteSession(sha256Hex(*previous));
    }
    // Log-ins are rare enough to carry the clean-up of sessions nobody
    // will use again.
    store_.deleteExpiredSessions(req.now);
    const std::string token = randomHex(kTokenBytes);
    // The second random value is drawn independently of the token, so neither can be worked out
    // from the other.
    store_.createSession(sha256Hex(token), account.id, randomHex(kTokenBytes),
                         req.now + settings_.sessionMillis);
    Response response = seeOther("/");
    response.headers.emplace_back("Set-Cookie", sessionCookie(token, settings_.sessionMillis / 1000,
                                                              settings_.secureCookies));
    return response;
}

Response Panel::codePage(const Request& req) {
    if (req.method == "POST") {
        return signInPost(req, &Panel::checkCode);
    }
    // The form is shown only while the store finds a pending log-in for this address; otherwise
    // the browser starts over at /login.
    return later([this, req] {
        const auto token = cookieValue(req, kPendingLoginCookie);
        if (!token || !looksLikeToken(*token) ||
            !store_.pendingLogin(sha256Hex(*token), addressKey(req.peer), req.now)) {
            return seeOther("/login?msg=again");
        }
        return codeForm(req, 200, "");
    });
}

Response Panel::codeForm(const Request& req, int status, const std::string& error) {
    Response extra;
    mustache::data data;
    data.set("title", "Log in");
    if (!error.empty()) {
        data.set("error", error);
    }
    data.set("csrf", formToken(req, extra, settings_.secureCookies));
    Response page = htmlResponse(
        status, renderPage(panel_templates::kNavSignedOut, panel_templates::kLoginCode, data));
    page.headers.insert(page.headers.end(), extra.headers.begin(), extra.headers.end());
    return page;
}

Response Panel::checkCode(const Request& req, const std::string& client) {
    const auto token = cookieValue(req, kPendingLoginCookie);
    std::optional<Account> account;
    if (token && looksLikeToken(*token)) {
        account = store_.pendingLogin(sha256Hex(*token), client, req.now);
    }
    if (!account) {
        return seeOther("/login?msg=again");
    }
    const std::string code = FormFields::parse(req.body).text("code");
    // This is the same lock as in the password step. While it holds, no code is checked and the
    // answer looks like that for a wrong code.
    bool usable = store_.loginLockedUntil(account->name, client, req.now) == 0;
    bool right = false;
    if (usable) {
        bool paused = false;
        right = codeAccepted(
            account->id, req.now,
            [&] {
                // The two kinds of code cannot be confused: a recovery code has ten characters and
                // a one-time code six digits, so the latter gives an empty result here and goes on
                // to the check below.
                if (const std::string recovery = normalRecoveryCode(code); !recovery.empty()) {
                    return store_.takeRecoveryCode(account->id, sha256Hex(recovery), req.now);
                }
                const auto factor = store_.secondFactor(account->id);
                if (!factor || !factor->enabled) {
                    return false;
                }
                const auto secret = sealer_.open(factor->sealedSecret);
                // req.now is in milliseconds: 1000000 becomes 1000 seconds, which lies in step 33.
                // A sealed secret that does not open gives no step, and the code counts as wrong.
                const auto step =
                    secret ? totpStep(*secret, code, req.now / 1000) : std::optional<int64_t>();
                // A matching code is right only if the store also takes its step, which is how a
                // code already used is refused.
                return step && store_.takeTotpStep(account->id, *step);
            },
            paused);
        // A code not checked is no failure of this address either.
        usable = !paused;
    }
    if (right) {
        // Ended before the session starts, so that one pending log-in does not open a second
        // session later.
        store_.deletePendingLogin(sha256Hex(*token), req.now);
        Response response = startSession(req, *account, client);
        response.headers.emplace_back(
            "Set-Cookie", cookieHeader(kPendingLoginCookie, "", 0, settings_.secureCookies));
        return response;
    }
    // A wrong code leaves the pending log-in in place, so the user can try again without typing
    // the password.
    if (usable) {
        store_.recordLoginFailure(account->name, client, settings_.maxLoginFailures,
                                  settings_.lockMillis, req.now);
    }
    return codeForm(req, 401, kLoginFailed);
}

// Tries are counted by account alone, whatever the address, beside the lock that goes by account
// and address. During a pause isRight is not called, so no recovery code or step is used up.
bool Panel::codeAccepted(int64_t accountId, Millis now, const std::function<bool()>& isRight,
                         bool& paused) {
    const CodeTry attempt = store_.takeCodeTry(accountId, settings_.codePause, now);
    paused = !attempt.taken;
    if (paused) {
        return false;
    }
    // Should the check throw, the try stays counted as a wrong code.
    if (isRight()) {
        store_.codeWasRight(accountId);
        return true;
    }
    store_.codeWasWrong(accountId, now);
    return false;
}

// Deleting the stored session is what ends it, even if the browser keeps the cookie. A request
// without the cookie gets the same redirect.
Response Panel::logout(const Request& req, const Context&) {
    if (const auto token = cookieValue(req, kSessionCookie)) {
        store_.deleteSession(sha256Hex(*token));
    }
    Response response = seeOther("/login?msg=signedout");
    response.headers.emplace_back("Set-Cookie", sessionCookie("", 0, settings_.secureCookies));
    return response;
}

}  // namespace mv::server
