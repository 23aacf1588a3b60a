// Two-factor log-in through the panel's handle() over a real SQLite store:
// enrolment confirmed by a code, the two-step log-in, codes taken once,
// wrong codes locked out like wrong passwords and pausing the account from
// every address, recovery codes, switching off, the administrators' reset
// and requirement.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "server/panel/panel.h"
#include "server/panel/second_factor.h"
#include "server/site/password.h"
#include "server/store/store.h"
#include "web_client.h"

namespace mv::server {
namespace {

using testing::Client;
using testing::fieldValue;
using testing::headerOf;

// The fixture's accounts share this password, because knownHash() hashes this one value and
// signedIn() gives that hash to each account it creates.
constexpr const char* kPassword = "correct horse battery";
// In seconds this is 1,800,000,000, which 30 divides exactly, so each browser's clock starts on
// the first second of a 30-second code step. Adding 60'000 then moves exactly two steps on, and
// adding 30'000 moves one.
constexpr Millis kStart = 1'800'000'000'000;

// The hash is computed on the first call and kept in a static, so later tests in the same process
// reuse it instead of paying for another hash.
const std::string& knownHash() {
    static const std::string hash = hashPassword(kPassword, "192.0.2.0/24").value();
    return hash;
}

// GoogleTest builds a new fixture object for each test, so no account, lock, pause or spent code
// carries over from one test to the next. Time moves only when a test changes a client's `now`.
class TwoFactorPanel : public ::testing::Test {
protected:
    void SetUp() override {
        store = openStore("sqlite::memory:", 2);
        // The key has to be in the settings before the Panel is built from them on the next line.
        // pendingSecret() opens the stored secrets with the same field, so changing it after
        // SetUp() would leave the two with different keys.
        settings.secondFactorKey = std::string(kSecondFactorKeyBytes, 'k');
        panel = std::make_unique<Panel>(*store, settings);
    }

    // The handler captures the fixture and looks up `panel` at each request, so a client must not
    // outlive its test. Each client carries its own clock, and moving one browser forward leaves
    // the others where they were.
    Client browserAt(const std::string& address) {
        Client client([this](const Request& req) { return panel->handle(req); }, address);
        client.now = kStart;
        return client;
    }

    // Fetches the form first because the post must carry the CSRF token printed in it. The answer
    // returned is that of the post itself, with its redirect not followed, so tests can read its
    // status and Location.
    Response logIn(Client& client, const std::string& name, const std::string& password) {
        const Response form = client.get("/login");
        return client.post(
            "/login",
            {{"csrf", fieldValue(form.body, "csrf")}, {"name", name}, {"password", password}});
    }

    // Needs a client whose password step has already succeeded through logIn(), since the code
    // page belongs to that pending log-in. It fetches the page for its token in the same way.
    Response sendCode(Client& client, const std::string& code) {
        const Response form = client.get("/login/code");
        return client.post("/login/code",
                           {{"csrf", fieldValue(form.body, "csrf")}, {"code", code}});
    }

    // A browser logged in with its password alone, and its session's CSRF
    // token.
    std::pair<Client, std::string> signedIn(const std::string& name, Role role,
                                            const std::string& address = "127.0.0.1") {
        // The account is created only if the name is new, so a second call with the same name
        // opens another session on the same account.
        if (!store->accountByName(name)) {
            EXPECT_TRUE(store->createAccount(name, knownHash(), role, "test", kStart - 1000));
        }
        Client client = browserAt(address);
        // A 303 also answers a right password when a code is still to come, so this check does not
        // prove a full session. Call signedIn() before the account enrols.
        EXPECT_EQ(logIn(client, name, kPassword).status, 303);
        // The token is read from the enrolment page because that page stays open to an account
        // held back for lack of a second factor. The queue at "/" would only redirect such an
        // account, as the requirement test shows.
        return {client, fieldValue(client.get("/two-factor").body, "csrf")};
    }

    // The secret the enrolment page of `name` offers, read back from the
    // database with the panel's key.
    std::string pendingSecret(const std::string& name) {
        // The account must exist, and the enrolment page must have been fetched beforehand: that
        // view is what stores the sealed secret, even though the factor is not yet switched on.
        const auto factor = store->secondFactor(store->accountByName(name)->id);
        EXPECT_TRUE(factor);
        return SecretSealer(settings.secondFactorKey).open(factor->sealedSecret).value_or("");
    }

    // Enrols `name` with a code of the current step; returns the secret
    // and the recovery codes shown.
    std::pair<std::string, std::vector<std::string>> enrol(Client& client, const std::string& csrf,
                                                           const std::string& name) {
        // This view replaces any earlier pending secret, so the secret has to be read after it.
        // Reading it first would give a code for a secret that no longer counts.
        const Response page = client.get("/two-factor");
        EXPECT_EQ(page.status, 200);
        const std::string secret = pendingSecret(name);
        // The client's clock is in milliseconds and totpCode() takes seconds, hence the division.
        // Confirming spends this step's code, which is why callers move the clock on before they
        // use another code from the same secret.
        const Response done = client.post(
            "/two-factor/enable", {{"csrf", csrf}, {"code", totpCode(secret, client.now / 1000)}});
        EXPECT_EQ(done.status, 200) << done.body;
        std::vector<std::string> codes;
        // The recovery codes are collected from the list items of the confirming answer; the
        // capture group takes the text between the tags.
        const std::regex code("<li><code>([^<]+)</code></li>");
        for (auto it = std::sregex_iterator(done.body.begin(), done.body.end(), code);
             it != std::sregex_iterator(); ++it) {
            codes.push_back((*it)[1]);
        }
        return {secret, codes};
    }

    // Reads the newest audit entry only, so call it straight after the action under test. at(0)
    // throws if the log is empty.
    std::string lastAction() { return store->audit(1, 0).at(0).action; }

    PanelSettings settings;
    std::unique_ptr<Store> store;
    // Declared after the store it is built on, so it is destroyed before that store.
    std::unique_ptr<Panel> panel;
};

TEST_F(TwoFactorPanel, EnrolmentShowsQrSecretAndAddressAndNeedsARightCode) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const Response page = client.get("/two-factor");
    ASSERT_EQ(page.status, 200);
    const std::string secret = pendingSecret("alice");
    EXPECT_NE(page.body.find("<svg"), std::string::npos);
    EXPECT_NE(page.body.find("<path fill=\"#000\" d=\"M"), std::string::npos);
    // The page also shows the secret for typing by hand, in groups separated by spaces. Looking
    // for the first four characters followed by a space tells this form from the unbroken one in
    // the address.
    EXPECT_NE(page.body.find(base32(secret).substr(0, 4) + " "), std::string::npos);
    EXPECT_NE(page.body.find("otpauth://totp/Morvellan:alice?secret=" + base32(secret)),
              std::string::npos);
    // Each view draws a new secret, so one that somebody else saw on this
    // page is never the one its owner scans; its codes enrol nothing.
    const Response reload = client.get("/two-factor");
    const std::string fresh = pendingSecret("alice");
    EXPECT_NE(fresh, secret);
    EXPECT_NE(reload.body.find("secret=" + base32(fresh)), std::string::npos);
    EXPECT_EQ(reload.body.find(base32(secret)), std::string::npos);
    const Response stale = client.post(
        "/two-factor/enable", {{"csrf", csrf}, {"code", totpCode(secret, client.now / 1000)}});
    EXPECT_EQ(stale.status, 400);

    // 300 seconds ahead is ten steps away, far outside the neighbouring steps that a clock
    // difference might excuse.
    const std::string wrong = totpCode(pendingSecret("alice"), client.now / 1000 + 300);
    const Response refused = client.post("/two-factor/enable", {{"csrf", csrf}, {"code", wrong}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(store->accountByName("alice")->twoFactor);

    const auto [enrolled, codes] = enrol(client, csrf, "alice");
    EXPECT_NE(enrolled, secret);
    EXPECT_EQ(codes.size(), static_cast<size_t>(kRecoveryCodes));
    EXPECT_TRUE(store->accountByName("alice")->twoFactor);
    EXPECT_EQ(lastAction(), "account-2fa-on");
    // The 10 is written out here, so it has to change together with kRecoveryCodes.
    EXPECT_NE(
        client.get("/two-factor").body.find("Recovery codes left: <span id=\"codes-left\">10"),
        std::string::npos);
}

TEST_F(TwoFactorPanel, PasswordAloneGivesNoSessionAndEachCodeLogsInOnce) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(client, csrf, "alice").first;

    Client other = browserAt("127.0.0.1");
    other.now += 60'000;  // the enrolment's step is spent
    const Response first = logIn(other, "alice", kPassword);
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(headerOf(first, "Location"), "/login/code");
    EXPECT_FALSE(other.cookies.contains(kSessionCookie));
    EXPECT_EQ(other.get("/").status, 303);  // no session yet

    const std::string code = totpCode(secret, other.now / 1000);
    const Response second = sendCode(other, code);
    EXPECT_EQ(second.status, 303);
    EXPECT_EQ(headerOf(second, "Location"), "/");
    EXPECT_FALSE(other.cookies.contains(kPendingLoginCookie));
    EXPECT_EQ(other.get("/").status, 200);

    // The same code again, from a fresh log-in, is refused like a wrong one.
    Client replay = browserAt("127.0.0.1");
    // With both clocks equal the code is still current, so the refusal below can only come from
    // its having been used already.
    replay.now = other.now;
    EXPECT_EQ(logIn(replay, "alice", kPassword).status, 303);
    const Response again = sendCode(replay, code);
    EXPECT_EQ(again.status, 401);
    EXPECT_NE(again.body.find(kLoginFailed), std::string::npos);
    EXPECT_FALSE(replay.cookies.contains(kSessionCookie));
}

TEST_F(TwoFactorPanel, WrongCodesLockTheAddressOutLikeWrongPasswords) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(client, csrf, "alice").first;
    Client guesser = browserAt("198.51.100.7");
    guesser.now += 60'000;
    // A wrong password and wrong codes add up to one count.
    EXPECT_EQ(logIn(guesser, "alice", "not the password").status, 401);
    ASSERT_EQ(logIn(guesser, "alice", kPassword).status, 303);
    // One wrong password plus maxLoginFailures - 1 wrong codes reach the limit exactly: with a
    // limit of 5, the loop sends four. The right password in between must not clear the count, or
    // the lock would not come.
    for (int i = 1; i < settings.maxLoginFailures; ++i) {
        const Response wrong = sendCode(guesser, "000000");
        EXPECT_EQ(wrong.status, 401);
        EXPECT_NE(wrong.body.find(kLoginFailed), std::string::npos);
    }
    // Locked: the right code says the same as a wrong one, from there only.
    const Response locked = sendCode(guesser, totpCode(secret, guesser.now / 1000));
    EXPECT_EQ(locked.status, 401);
    EXPECT_NE(locked.body.find(kLoginFailed), std::string::npos);
    EXPECT_EQ(lastAction(), "account-lock");
    EXPECT_EQ(logIn(guesser, "alice", kPassword).status, 401);

    Client owner = browserAt("192.0.2.44");
    // One step later, so the owner's code belongs to a different step from the one the guesser was
    // refused with.
    owner.now = guesser.now + 30'000;
    ASSERT_EQ(logIn(owner, "alice", kPassword).status, 303);
    EXPECT_EQ(sendCode(owner, totpCode(secret, owner.now / 1000)).status, 303);
}

TEST_F(TwoFactorPanel, WrongCodesFromManyNetworksPauseTheAccountEverywhere) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(client, csrf, "alice").first;
    const Millis now = kStart + 60'000;  // the enrolment's step is spent
    std::string wrong = "000000";
    // A fixed code could happen to be the right one for the step before, at or after `now`. On a
    // match the last digit is raised, for example from 000000 to 000001.
    for (const int64_t offset : {-30, 0, 30}) {
        while (wrong == totpCode(secret, now / 1000 + offset)) {
            wrong[5] = static_cast<char>(wrong[5] + 1);
        }
    }
    // One wrong code from each of five /64s of one /48: every address far
    // from its own lock.
    for (int n = 0; n < settings.codePause.freeCodes; ++n) {
        // The fourth group differs per round, giving a separate /64 each time, while the first
        // three keep them all in one /48.
        Client guesser = browserAt("2001:db8:4800:" + std::to_string(n) + "::1");
        guesser.now = now;
        ASSERT_EQ(logIn(guesser, "alice", kPassword).status, 303);
        EXPECT_EQ(sendCode(guesser, wrong).status, 401);
    }
    // A fresh /64 with the password and the right code: refused in the
    // pause, in the words of any failed log-in.
    Client fresh = browserAt("2001:db8:4800:ffff::1");
    // The last millisecond of the pause, counted from the wrong codes at `now`. The password step
    // still answers 303 here; the pause shows only once a code is sent.
    fresh.now = now + settings.codePause.firstPause - 1;
    ASSERT_EQ(logIn(fresh, "alice", kPassword).status, 303);
    const Response paused = sendCode(fresh, totpCode(secret, fresh.now / 1000));
    EXPECT_EQ(paused.status, 401);
    EXPECT_NE(paused.body.find(kLoginFailed), std::string::npos);
    // Not checked, so not spent: the same code once the pause is over.
    fresh.now = now + settings.codePause.firstPause;
    // Subtracting the one millisecond gives back the second used for the refused attempt, and so
    // the identical code. If the pause is a whole number of steps, that code belongs to the step
    // just ended and must still be accepted.
    EXPECT_EQ(sendCode(fresh, totpCode(secret, (fresh.now - 1) / 1000)).status, 303);
}

TEST_F(TwoFactorPanel, PendingLogInHoldsOnlyForItsAddressAndAFewMinutes) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(client, csrf, "alice").first;
    Client first = browserAt("127.0.0.1");
    first.now += 60'000;
    ASSERT_EQ(logIn(first, "alice", kPassword).status, 303);

    Client thief = browserAt("203.0.113.9");
    thief.now = first.now;
    // The cookies are copied whole, so the address is the only thing that differs from the browser
    // that gave the password.
    thief.cookies = first.cookies;
    const Response moved = thief.get("/login/code");
    EXPECT_EQ(headerOf(moved, "Location"), "/login?msg=again");

    // The token is taken while the pending log-in still holds, so the late post fails for its age
    // and not for a missing token.
    const std::string codeCsrf = fieldValue(first.get("/login/code").body, "csrf");
    // Exactly the full period, which already counts as over. The code sent next is computed for
    // the new time, so it is not the cause of the refusal.
    first.now += kPendingLoginMillis;
    const Response late = first.post(
        "/login/code", {{"csrf", codeCsrf}, {"code", totpCode(secret, first.now / 1000)}});
    EXPECT_EQ(late.status, 303);
    EXPECT_EQ(headerOf(late, "Location"), "/login?msg=again");
    EXPECT_FALSE(first.cookies.contains(kSessionCookie));
}

TEST_F(TwoFactorPanel, RecoveryCodeLogsInOnceAndSwitchingOffNeedsACode) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const auto [secret, codes] = enrol(client, csrf, "alice");
    ASSERT_FALSE(codes.empty());
    // The first round spends codes[0] and gets 303; the second sends the same code and gets 401.
    // The count afterwards is down by one, so the refused round took nothing.
    for (const bool works : {true, false}) {
        Client next = browserAt("127.0.0.1");
        ASSERT_EQ(logIn(next, "alice", kPassword).status, 303);
        EXPECT_EQ(sendCode(next, codes[0]).status, works ? 303 : 401);
    }
    EXPECT_EQ(store->recoveryCodesLeft(store->accountByName("alice")->id), kRecoveryCodes - 1);

    client.now += 60'000;
    EXPECT_EQ(client.post("/two-factor/disable", {{"csrf", csrf}, {"code", "123456"}}).status, 400);
    EXPECT_TRUE(store->accountByName("alice")->twoFactor);
    const Response off = client.post(
        "/two-factor/disable", {{"csrf", csrf}, {"code", totpCode(secret, client.now / 1000)}});
    EXPECT_EQ(headerOf(off, "Location"), "/two-factor?msg=twofactoroff");
    EXPECT_FALSE(store->accountByName("alice")->twoFactor);
    EXPECT_EQ(lastAction(), "account-2fa-off");
    Client plain = browserAt("127.0.0.1");
    EXPECT_EQ(headerOf(logIn(plain, "alice", kPassword), "Location"), "/");
}

TEST_F(TwoFactorPanel, WrongCodesToSwitchOffCountAndLockLikeWrongLogIns) {
    auto [client, csrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(client, csrf, "alice").first;
    client.now += 60'000;  // the enrolment's step is spent, a fresh minute of attempts
    const std::string right = totpCode(secret, client.now / 1000);
    // If 000000 happens to be valid around this time, 111111 is sent instead.
    const std::string wrong = totpStep(secret, "000000", client.now / 1000) ? "111111" : "000000";
    // Each attempt is a log-in attempt: the wrong ones lock the address, after
    // which the right code is refused too, and past the log-in rate the
    // answer is 429.
    for (int attempt = 1; attempt <= kLoginsPerMinute + 1; ++attempt) {
        // Attempts up to maxLoginFailures send the wrong code. Later ones send the right code and
        // still get 400 because of the lock, until attempt kLoginsPerMinute + 1 gets 429. The
        // clock stands still, so they all fall in one minute.
        const bool locked = attempt > settings.maxLoginFailures;
        const Response answer =
            client.post("/two-factor/disable", {{"csrf", csrf}, {"code", locked ? right : wrong}});
        EXPECT_EQ(answer.status, attempt > kLoginsPerMinute ? 429 : 400) << attempt;
    }
    EXPECT_TRUE(store->accountByName("alice")->twoFactor);
    // The lock is the log-in's own: the password is refused from there too.
    Client again = browserAt("127.0.0.1");
    // A minute later the rate limit no longer answers 429, so the 401 shows the lock itself, which
    // outlasts that minute.
    again.now = client.now + 60'000;
    EXPECT_EQ(logIn(again, "alice", kPassword).status, 401);
}

TEST_F(TwoFactorPanel, AdministratorResetsAnotherAccountButNotHisOwn) {
    auto [alice, aliceCsrf] = signedIn("alice", Role::Moderator);
    enrol(alice, aliceCsrf, "alice");
    auto [admin, csrf] = signedIn("root", Role::Administrator);
    EXPECT_NE(admin.get("/accounts").body.find("two-factor</span>"), std::string::npos);
    const Response reset =
        admin.post("/accounts/reset-two-factor", {{"csrf", csrf}, {"name", "alice"}});
    EXPECT_EQ(headerOf(reset, "Location"), "/accounts?msg=twofactorreset");
    EXPECT_FALSE(store->accountByName("alice")->twoFactor);
    const AuditEntry entry = store->audit(1, 0).at(0);
    EXPECT_EQ(entry.action, "account-2fa-reset");
    EXPECT_EQ(entry.actor, "root");
    // Alice has no second factor left after the first reset, so repeating it finds nothing to
    // reset and answers 404. Naming oneself is a conflict instead, 409.
    EXPECT_EQ(admin.post("/accounts/reset-two-factor", {{"csrf", csrf}, {"name", "alice"}}).status,
              404);
    EXPECT_EQ(admin.post("/accounts/reset-two-factor", {{"csrf", csrf}, {"name", "root"}}).status,
              409);
    EXPECT_EQ(
        alice.post("/accounts/reset-two-factor", {{"csrf", aliceCsrf}, {"name", "root"}}).status,
        403);
}

TEST_F(TwoFactorPanel, RequirementSendsAnAccountWithoutOneToEnrolment) {
    auto [admin, csrf] = signedIn("root", Role::Administrator);
    // The administrator has not enrolled either, so his own change sends him to the enrolment page
    // instead of back to the accounts.
    EXPECT_EQ(
        headerOf(admin.post("/accounts/require-two-factor", {{"csrf", csrf}, {"required", "1"}}),
                 "Location"),
        "/two-factor?msg=required");
    EXPECT_EQ(store->option(kRequireTwoFactorOption), "1");
    EXPECT_EQ(lastAction(), "option");

    auto [mod, modCsrf] = signedIn("mod", Role::Moderator);
    for (const char* page : {"/", "/appeals", "/audit", "/player/5"}) {
        EXPECT_EQ(headerOf(mod.get(page), "Location"), "/two-factor") << page;
    }
    // The session and its token are good; the post is refused because the account has yet to
    // enrol.
    EXPECT_EQ(mod.post("/player/5/note", {{"csrf", modCsrf}, {"text", "x"}}).status, 403);
    EXPECT_NE(mod.get("/two-factor").body.find("id=\"forced\""), std::string::npos);
    const std::string secret = enrol(mod, modCsrf, "mod").first;
    EXPECT_EQ(mod.get("/").status, 200);
    // While required, it cannot be switched off.
    mod.now += 60'000;
    EXPECT_EQ(mod.post("/two-factor/disable",
                       {{"csrf", modCsrf}, {"code", totpCode(secret, mod.now / 1000)}})
                  .status,
              409);
    // The administrator himself is held too until he enrols.
    EXPECT_EQ(headerOf(admin.get("/accounts"), "Location"), "/two-factor");
}

TEST_F(TwoFactorPanel, AuditFilterFindsEachTwoFactorAction) {
    auto [alice, aliceCsrf] = signedIn("alice", Role::Moderator);
    const std::string secret = enrol(alice, aliceCsrf, "alice").first;
    alice.now += 60'000;
    ASSERT_EQ(alice
                  .post("/two-factor/disable",
                        {{"csrf", aliceCsrf}, {"code", totpCode(secret, alice.now / 1000)}})
                  .status,
              303);
    // Enrolling again in the same step as the switching off works because the page view draws a
    // new secret, whose code has not been used. It also gives the administrator something to
    // reset.
    enrol(alice, aliceCsrf, "alice");
    auto [admin, csrf] = signedIn("root", Role::Administrator);
    ASSERT_EQ(admin.post("/accounts/reset-two-factor", {{"csrf", csrf}, {"name", "alice"}}).status,
              303);
    // Setting the option to 0 is still recorded as an "option" entry, and it leaves the
    // administrator, who has no second factor, free to open the audit pages below.
    ASSERT_EQ(
        admin.post("/accounts/require-two-factor", {{"csrf", csrf}, {"required", "0"}}).status,
        303);
    for (const char* action :
         {"account-2fa-on", "account-2fa-off", "account-2fa-reset", "option"}) {
        const Response page = admin.get(std::string("/audit?action=") + action);
        EXPECT_EQ(page.status, 200) << action;
        // Matching the whole table cell keeps the action's name elsewhere on the page from
        // counting as a result.
        EXPECT_NE(page.body.find(std::string("data-label=\"What\">") + action + "</td>"),
                  std::string::npos)
            << action;
    }
}

}  // namespace
}  // namespace mv::server
