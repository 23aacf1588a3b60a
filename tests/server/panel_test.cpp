// The moderators' panel driven through handle() over a real SQLite store:
// log-in and lock-out, sessions, CSRF and Origin refusals, roles, escaping,
// the case, ban, appeal and account flows, and ban import/export.
#include "server/panel/panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/player_id.h"
#include "server/panel/ban_transfer.h"
#include "server/policy/policy.h"
#include "server/public/public_site.h"
#include "server/settings.h"
#include "server/site/cookies.h"
#include "server/site/page.h"
#include "server/site/password.h"
#include "server/site/web_form.h"
#include "server/store/evidence_json.h"
#include "server/store/store.h"
#include "web_client.h"

namespace mv::server {
namespace {

using testing::Client;
using testing::fieldValue;
using testing::headerOf;
using testing::headersOf;

constexpr const char* kPassword = "correct horse battery";
// This moment is 2027-01-15 08:00:00 UTC. The date filters and time zone tests below spell out
// days and hours that follow from it, so changing it means changing them too.
constexpr Millis kStart = 1'800'000'000'000;

// One hash for every test account: each argon2id hash costs real time.
const std::string& knownHash() {
    static const std::string hash = hashPassword(kPassword, "192.0.2.0/24").value();
    return hash;
}

// Each test gets its own store, panel and settings. The clients' clocks are set by hand, so
// expiry, locks and rate limits are reached by moving `now` and not by waiting. Accounts, bans and
// reports can be put straight into the store, while the panel is exercised through requests.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store has to be open before applySettings() runs, because the Panel is built on a
        // reference to it.
        store = openStore("sqlite::memory:", 2);
        applySettings();
    }

    // The panel takes its settings when it is made: a test that changes
    // them makes it again.
    void applySettings() { panel = std::make_unique<Panel>(*store, panelSettings(settings)); }

    Client browser() { return browserAt("127.0.0.1"); }

    Client browserAt(const std::string& address) {
        // The handler looks up `panel` at each request, so a client made before applySettings()
        // goes on with the new Panel. Its session goes on too, since sessions are kept in the
        // store.
        Client client([this](const Request& req) { return panel->handle(req); }, address);
        client.now = kStart;
        return client;
    }

    // The assertion ends only this helper, not the calling test. Names must be new within a test,
    // since creating the same account twice fails here.
    void makeAccount(const std::string& name, Role role) {
        ASSERT_TRUE(store->createAccount(name, knownHash(), role, "test", kStart - 1000));
    }

    Response logIn(Client& client, const std::string& name, const std::string& password) {
        // The post needs the CSRF token of a freshly fetched form. The answer is returned with its
        // redirect unfollowed, so tests can look at its status, Location and cookies.
        const Response form = client.get("/login");
        return client.post(
            "/login",
            {{"csrf", fieldValue(form.body, "csrf")}, {"name", name}, {"password", password}});
    }

    // A browser logged in as `name` and the CSRF token of its session.
    std::pair<Client, std::string> session(const std::string& name, Role role) {
        // The account is created here, so use session() once per name and logIn() for further
        // browsers on the same account.
        makeAccount(name, role);
        Client client = browser();
        const Response login = logIn(client, name, kPassword);
        EXPECT_EQ(login.status, 303);
        const Response page = client.get("/");
        EXPECT_EQ(page.status, 200);
        // The client is returned by value together with its cookies, and the token comes from the
        // queue page, which only a logged-in browser gets with status 200.
        return {client, fieldValue(page.body, "csrf")};
    }

    void report(PlayerId reporter, PlayerId reported) {
        store->addReport(NewReport{reporter, reported, kStart - 5000,
                                   "10.0.0." + std::to_string(reporter % 250)},
                         settings.policy);
    }

    // Counts at most 10000 entries, which is enough for comparing the log before and after
    // requests that must leave no trace.
    size_t auditSize() { return store->audit(10000, 0).size(); }

    // The accounts table's row of `name`.
    static std::string rowOf(const std::string& html, const std::string& name) {
        // The row is cut from its name cell to the next closing tag, so cells before the name are
        // left out. The name must be given as it stands in the HTML; an absent one yields an empty
        // string.
        const size_t start = html.find("<td class=\"name\" data-label=\"Name\">" + name + "</td>");
        if (start == std::string::npos) {
            return {};
        }
        return html.substr(start, html.find("</tr>", start) - start);
    }

    // The network defaults to the source, so an appeal given without one stands for a network of
    // its own. Tests that count networks pass both.
    void appeal(PlayerId player, const std::string& text, const std::string& source,
                const std::string& network = "") {
        ASSERT_EQ(store
                      ->addAppeal(player, text, source, network.empty() ? source : network,
                                  AppealLimits{}, kStart)
                      .verdict,
                  AppealVerdict::Filed);
    }

    // Made-up reporters from one network, without a hosting tool's roster:
    // these pages are tested here, the evidence rules in the store's tests.
    ServerSettings settings = [] {
        ServerSettings s;
        s.policy.sharedMatchMillis = 0;
        s.policy.oneReporterPerNetwork = false;
        return s;
    }();
    std::unique_ptr<Store> store;
    // Declared after the store, so it goes first when the fixture is destroyed.
    std::unique_ptr<Panel> panel;
};

// ---- log-in ----

TEST_F(PanelTest, LogInAnswersTheSameForEveryFailure) {
    makeAccount("alice", Role::Moderator);
    makeAccount("dora", Role::Moderator);
    ASSERT_TRUE(store->setDisabled("dora", true, "test", kStart));
    makeAccount("lena", Role::Moderator);
    for (int i = 0; i < settings.maxLoginFailures; ++i) {
        store->recordLoginFailure("lena", "127.0.0.1", settings.maxLoginFailures,
                                  settings.lockMillis, kStart);
    }
    struct Case {
        const char* what;
        const char* name;
        const char* password;
        bool succeeds;
    };
    // Except for the first row, each row fails for a different reason, yet the loop expects the
    // same status and wording from them. The seven attempts come from one address at one moment,
    // so the table has to stay within kLoginsPerMinute.
    const Case cases[] = {
        {"right name and password", "alice", kPassword, true},
        {"wrong password", "alice", "not the password", false},
        {"unknown name", "nobody", kPassword, false},
        {"disabled account", "dora", kPassword, false},
        {"locked account, right password", "lena", kPassword, false},
        {"empty name", "", kPassword, false},
        {"name in other case", "ALICE", kPassword, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client = browser();
        const Response answer = logIn(client, c.name, c.password);
        if (c.succeeds) {
            EXPECT_EQ(answer.status, 303);
            EXPECT_EQ(headerOf(answer, "Location"), "/");
            EXPECT_TRUE(client.cookies.contains(kSessionCookie));
            EXPECT_EQ(client.get("/").status, 200);
        } else {
            EXPECT_EQ(answer.status, 401);
            EXPECT_NE(answer.body.find(kLoginFailed), std::string::npos);
            EXPECT_FALSE(client.cookies.contains(kSessionCookie));
            // A failed log-in leaves no usable session, so the queue redirects instead of opening.
            EXPECT_EQ(client.get("/").status, 303);
        }
    }
}

TEST_F(PanelTest, RepeatedFailuresLockTheAccountForThatAddressOnly) {
    makeAccount("alice", Role::Moderator);
    Client guesser = browser();
    for (int i = 0; i < settings.maxLoginFailures; ++i) {
        // The last of these guesses sets the lock, at kStart, so it runs until kStart +
        // lockMillis. The wrong passwords differ from each other, and each one counts.
        EXPECT_EQ(logIn(guesser, "alice", "guess number " + std::to_string(i)).status, 401);
    }
    // The right password no longer opens it from there, and says nothing
    // different; from her own address it does.
    const Response locked = logIn(guesser, "alice", kPassword);
    EXPECT_EQ(locked.status, 401);
    EXPECT_NE(locked.body.find(kLoginFailed), std::string::npos);
    Client owner = browserAt("192.0.2.44");
    EXPECT_EQ(logIn(owner, "alice", kPassword).status, 303);

    // One millisecond before the lock ends. The attempt made here with the right password is
    // refused, and it must not prolong the lock, since the next steps expect it to be over one
    // millisecond later.
    guesser.now += settings.lockMillis - 1;
    EXPECT_EQ(logIn(guesser, "alice", kPassword).status, 401);
    // Once the lock is over, one more wrong guess does not lock it again:
    // the lock started a fresh count.
    guesser.now += 1;
    EXPECT_EQ(logIn(guesser, "alice", "one more guess").status, 401);
    EXPECT_EQ(logIn(guesser, "alice", kPassword).status, 303);
}

TEST_F(PanelTest, AdministratorSeesAndLiftsALock) {
    auto [admin, csrf] = session("root", Role::Administrator);
    makeAccount("alice", Role::Moderator);
    // Locks are counted per address, so each address has to reach the limit by itself before the
    // row speaks of two.
    for (const char* address : {"203.0.113.1", "203.0.113.2"}) {
        Client guesser = browserAt(address);
        for (int i = 0; i < settings.maxLoginFailures; ++i) {
            logIn(guesser, "alice", "wrong");
        }
    }
    const Response page = admin.get("/accounts");
    const std::string row = rowOf(page.body, "alice");
    // Both addresses were locked at kStart, so they share one end time, kStart + lockMillis.
    EXPECT_NE(
        row.find("locked out for 2 addresses until " + formatTime(kStart + settings.lockMillis)),
        std::string::npos)
        << row;
    EXPECT_NE(row.find("action=\"/accounts/unlock\""), std::string::npos);
    EXPECT_EQ(rowOf(page.body, "root").find("/accounts/unlock"), std::string::npos)
        << "no button where there is no lock";

    const Response unlocked = admin.post("/accounts/unlock", {{"csrf", csrf}, {"name", "alice"}});
    EXPECT_EQ(unlocked.status, 303);
    EXPECT_EQ(headerOf(unlocked, "Location"), "/accounts?msg=unlocked");
    EXPECT_EQ(store->audit(1, 0).at(0).action, "account-unlock");
    EXPECT_EQ(rowOf(admin.get("/accounts").body, "alice").find("locked"), std::string::npos);
    // Back at one of the two locked addresses with the clock still at kStart: only the unlocking
    // can have let her in.
    Client guesser = browserAt("203.0.113.1");
    EXPECT_EQ(logIn(guesser, "alice", kPassword).status, 303);
    EXPECT_EQ(admin.post("/accounts/unlock", {{"csrf", csrf}, {"name", "nobody"}}).status, 404);
}

TEST_F(PanelTest, FailuresShortOfTheLimitDoNotLock) {
    makeAccount("alice", Role::Moderator);
    Client client = browser();
    // Stops one short of the limit: with a limit of 5, `i` runs from 0 to 3 and four wrong guesses
    // are made. The right password must then still work.
    for (int i = 0; i + 1 < settings.maxLoginFailures; ++i) {
        EXPECT_EQ(logIn(client, "alice", "wrong").status, 401);
    }
    EXPECT_EQ(logIn(client, "alice", kPassword).status, 303);
}

TEST_F(PanelTest, LogInAttemptsAreLimitedPerAddress) {
    makeAccount("alice", Role::Moderator);
    Client client = browser();
    // The guesses name an account that does not exist, so the refusal of alice below comes from
    // the address having used up its attempts and not from a lock on her account.
    for (int i = 0; i < kLoginsPerMinute; ++i) {
        EXPECT_EQ(logIn(client, "nobody", "guess").status, 401);
    }
    // Even the right password gets 429 here, and no session cookie is set.
    const Response refused = logIn(client, "alice", kPassword);
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(headerOf(refused, "Retry-After").empty());
    EXPECT_FALSE(client.cookies.contains(kSessionCookie));
    // Another address has its own allowance at the very same moment.
    Client other([this](const Request& req) { return panel->handle(req); }, "127.0.0.2");
    other.now = kStart;
    EXPECT_EQ(logIn(other, "alice", kPassword).status, 303);
    // A full minute later the first address may try again.
    client.now += 60 * 1000;
    EXPECT_EQ(logIn(client, "alice", kPassword).status, 303);
}

TEST_F(PanelTest, LogInWithoutItsFormTokenIsRefused) {
    makeAccount("alice", Role::Moderator);
    Client client = browser();
    // The form is fetched and then its token ignored, so the name and password are right and the
    // made-up token is the only thing wrong. It has 64 characters, so its length does not give it
    // away.
    client.get("/login");
    const Response answer = client.post(
        "/login", {{"csrf", std::string(64, 'a')}, {"name", "alice"}, {"password", kPassword}});
    EXPECT_EQ(answer.status, 403);
    EXPECT_FALSE(client.cookies.contains(kSessionCookie));
}

// ---- sessions ----

TEST_F(PanelTest, SessionCookieIsHttpOnlyStrictAndNewAtEachLogIn) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure cookies" : "plain cookies");
        // The panel reads its settings when it is built, so the flag takes effect only through
        // applySettings().
        settings.secureCookies = secure;
        applySettings();
        // Both rounds share one store, so each needs an account name of its own.
        const std::string name = secure ? "sam" : "pat";
        makeAccount(name, Role::Moderator);
        Client client = browser();
        const Response first = logIn(client, name, kPassword);
        std::string cookie;
        // An answer may set several cookies, each in its own header, so the session's is picked
        // out by its name and the equals sign.
        for (const std::string& set : headersOf(first, "Set-Cookie")) {
            if (set.starts_with(std::string(kSessionCookie) + "=")) {
                cookie = set;
            }
        }
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
        EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
        // The attribute must be there exactly when secure cookies are switched on; over plain HTTP
        // a browser would not send such a cookie back.
        EXPECT_EQ(cookie.find("Secure") != std::string::npos, secure) << cookie;
        const std::string firstToken = client.cookies[kSessionCookie];
        EXPECT_EQ(firstToken.size(), 64u);
        // Logging in again while the first session's cookie is still held must give a new token,
        // and the check below puts the old one back to see that it opens nothing.
        logIn(client, name, kPassword);
        EXPECT_NE(client.cookies[kSessionCookie], firstToken);
        // The session before the log-in is over.
        client.cookies[kSessionCookie] = firstToken;
        EXPECT_EQ(client.get("/").status, 303);
    }
}

TEST_F(PanelTest, ExpiredSessionIsRefused) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // The last millisecond of the session still works. The next step adds two, which lands one
    // millisecond past the full length, so the request made in between has not extended the
    // session.
    client.now += settings.sessionMillis - 1;
    EXPECT_EQ(client.get("/").status, 200);
    client.now += 2;
    const Response page = client.get("/");
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(headerOf(page, "Location"), "/login");
    // A page request without a session is redirected to the log-in, while a post is refused with
    // 403 and stores nothing.
    EXPECT_EQ(client.post("/player/5/note", {{"csrf", csrf}, {"text", "late"}}).status, 403);
    EXPECT_TRUE(store->notesOf(5).empty());
}

TEST_F(PanelTest, LogOutEndsTheSessionForGood) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // Kept before logging out, so it can be put back afterwards whatever the answer does to the
    // client's cookie.
    const std::string token = client.cookies[kSessionCookie];
    EXPECT_EQ(client.post("/logout", {{"csrf", csrf}}).status, 303);
    // The old cookie, replayed, opens nothing.
    client.cookies[kSessionCookie] = token;
    EXPECT_EQ(client.get("/").status, 303);
}

// ---- CSRF, Origin ----

TEST_F(PanelTest, PostsWithoutTheSessionTokenAreRefusedAndChangeNothing) {
    auto [client, csrf] = session("root", Role::Administrator);
    // The reports, the ban and the appeal give the forms below something real to act on. Without
    // them a post could fail for lack of a target, and its refusal would say nothing about the
    // token.
    report(11, 42);
    report(12, 42);
    const int64_t banId = store->placeBan(NewBan{43, "Cheating", std::nullopt}, "root", kStart);
    appeal(43, "please", "10.1.1.1");
    const int64_t appealId = store->openAppeals(10).at(0).id;
    const std::string appealPath = "/appeals/" + std::to_string(appealId) + "/answer";
    // As long as a real token but not the one this session was given.
    const std::string otherSession(64, '0');

    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Each row is filled in so that the missing or wrong token is what stands in its way. A new
    // form that changes something belongs in this table, along with a check below that its change
    // did not happen.
    const std::vector<Case> cases = {
        {"/player/42/confirm", {{"duration", "7d"}, {"preset", "Cheating"}}},
        {"/player/42/deny", {}},
        {"/player/44/ban", {{"duration", "permanent"}, {"preset", "Griefing"}}},
        {"/player/43/unban", {{"ban", std::to_string(banId)}, {"reason", "sorry"}}},
        {"/player/43/change",
         {{"ban", std::to_string(banId)}, {"preset", "keep"}, {"duration", "30d"}}},
        {"/player/42/note", {{"text", "hello"}}},
        {appealPath, {{"answer", "no"}, {"lift", "1"}}},
        {"/accounts/create",
         {{"name", "eve"}, {"password", "long enough pw"}, {"role", "administrator"}}},
        {"/accounts/role", {{"name", "root"}, {"role", "moderator"}}},
        {"/accounts/password", {{"name", "root"}, {"password", "another long one"}}},
        {"/accounts/unlock", {{"name", "root"}}},
        {"/import",
         {{"data", "[{\"player\":\"9\",\"reason\":\"x\",\"placedBy\":\"y\",\"placedAt\":1}]"}}},
        {"/logout", {}},
    };
    // Taken after the preparations, since placing the ban and creating the account leave entries
    // of their own.
    const size_t auditBefore = auditSize();
    for (const Case& c : cases) {
        // Three bad tokens per form: none, one from elsewhere, and the right one short of its last
        // character. The last would pass a comparison that stopped at the shorter length.
        for (const std::string& token : {std::string(), otherSession, csrf.substr(0, 63)}) {
            SCOPED_TRACE(c.path + " with token \"" + token + "\"");
            auto fields = c.fields;
            // An empty token means the field is left out altogether, not sent with an empty value.
            if (!token.empty()) {
                fields.emplace_back("csrf", token);
            }
            EXPECT_EQ(client.post(c.path, fields).status, 403);
        }
    }
    // An unchanged count shows that none of the refused posts left a record; the checks that
    // follow look at the data of the individual forms.
    EXPECT_EQ(auditSize(), auditBefore);
    EXPECT_EQ(store->reportsAgainst(42, 10).at(0).decision, Decision::Open);
    EXPECT_FALSE(store->activeBan(44, kStart));
    EXPECT_TRUE(store->activeBan(43, kStart));
    // The refused change asked for 30 days, so a permanent ban without an expiry shows that it did
    // not get through.
    EXPECT_EQ(store->ban(banId)->expiresAt, std::nullopt);
    EXPECT_TRUE(store->notesOf(42).empty());
    EXPECT_EQ(store->openAppeals(10).size(), 1u);
    EXPECT_FALSE(store->accountByName("eve"));
    EXPECT_EQ(store->accountByName("root")->role, Role::Administrator);
    EXPECT_EQ(store->allBans().size(), 1u);
    // The session survived the refused log-out, and the same forms with the
    // token go through.
    EXPECT_EQ(client.get("/").status, 200);
    EXPECT_EQ(client.post("/player/42/note", {{"csrf", csrf}, {"text", "hello"}}).status, 303);
    EXPECT_EQ(store->notesOf(42).size(), 1u);
}

TEST_F(PanelTest, PostFromAnotherOriginIsRefusedEvenWithTheToken) {
    auto [client, csrf] = session("alice", Role::Moderator);
    struct Case {
        const char* origin;
        int status;
    };
    // The origin must match the panel's host and port and use http or https. So port 8081 and the
    // ftp scheme are refused although the host is right, and "null" is refused as well.
    const Case cases[] = {
        {"http://evil.example", 403},   {"null", 403},
        {"http://127.0.0.1:8081", 403}, {"ftp://127.0.0.1:8080", 403},
        {"http://127.0.0.1:8080", 303}, {"https://127.0.0.1:8080", 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        client.origin = c.origin;
        // Accepted posts add a note and the table goes on using the same player, so each row
        // compares with the count just before it.
        const size_t notes = store->notesOf(7).size();
        EXPECT_EQ(client.post("/player/7/note", {{"csrf", csrf}, {"text", "n"}}).status, c.status);
        EXPECT_EQ(store->notesOf(7).size(), notes + (c.status == 303 ? 1 : 0));
    }
}

// ---- roles ----

TEST_F(PanelTest, ModeratorsCannotManageAccountsOrImport) {
    auto [client, csrf] = session("mod", Role::Moderator);
    EXPECT_EQ(client.get("/accounts").status, 403);
    EXPECT_EQ(client.get("/import").status, 403);
    // The session and its token are valid, so the 403 comes from the role.
    EXPECT_EQ(client
                  .post("/accounts/create", {{"csrf", csrf},
                                             {"name", "eve"},
                                             {"password", "long enough pw"},
                                             {"role", "administrator"}})
                  .status,
              403);
    EXPECT_EQ(
        client.post("/accounts/role", {{"csrf", csrf}, {"name", "mod"}, {"role", "administrator"}})
            .status,
        403);
    EXPECT_EQ(client
                  .post("/import", {{"csrf", csrf},
                                    {"data",
                                     "[{\"player\":\"9\",\"reason\":\"x\","
                                     "\"placedBy\":\"y\",\"placedAt\":1}]"}})
                  .status,
              403);
    // A refusal that came after the change would still answer 403, so the store is checked as
    // well: no new account, the same role and no imported ban.
    EXPECT_FALSE(store->accountByName("eve"));
    EXPECT_EQ(store->accountByName("mod")->role, Role::Moderator);
    EXPECT_TRUE(store->allBans().empty());
    // The navigation does not offer what they cannot use.
    EXPECT_EQ(client.get("/").body.find("href=\"/accounts\""), std::string::npos);
}

TEST_F(PanelTest, AdministratorManagesAccounts) {
    auto [client, csrf] = session("root", Role::Administrator);
    EXPECT_EQ(client.get("/accounts").status, 200);
    // A password that is too short is refused with 400, and no half-made account may be left
    // behind.
    EXPECT_EQ(
        client
            .post("/accounts/create",
                  {{"csrf", csrf}, {"name", "mia"}, {"password", "short"}, {"role", "moderator"}})
            .status,
        400);
    EXPECT_FALSE(store->accountByName("mia"));
    EXPECT_EQ(client
                  .post("/accounts/create", {{"csrf", csrf},
                                             {"name", "mia"},
                                             {"password", "mia's long password"},
                                             {"role", "moderator"}})
                  .status,
              303);
    EXPECT_EQ(store->accountByName("mia")->role, Role::Moderator);
    Client mia = browser();
    EXPECT_EQ(logIn(mia, "mia", "mia's long password").status, 303);

    EXPECT_EQ(
        client.post("/accounts/role", {{"csrf", csrf}, {"name", "mia"}, {"role", "administrator"}})
            .status,
        303);
    EXPECT_EQ(store->accountByName("mia")->role, Role::Administrator);
    EXPECT_EQ(mia.get("/accounts").status, 200);  // the role is read at each request

    EXPECT_EQ(client.post("/accounts/disable", {{"csrf", csrf}, {"name", "mia"}}).status, 303);
    EXPECT_TRUE(store->accountByName("mia")->disabled);
    // Disabling takes effect at her next request, although her cookie has not expired.
    EXPECT_EQ(mia.get("/").status, 303);  // her session ends with her account

    // An administrator cannot lock himself out.
    EXPECT_EQ(client.post("/accounts/disable", {{"csrf", csrf}, {"name", "root"}}).status, 409);
    EXPECT_EQ(
        client.post("/accounts/role", {{"csrf", csrf}, {"name", "root"}, {"role", "moderator"}})
            .status,
        409);
    EXPECT_EQ(store->accountByName("root")->role, Role::Administrator);
    EXPECT_FALSE(store->accountByName("root")->disabled);
}

TEST_F(PanelTest, RoleListShowsEachAccountsCurrentRole) {
    auto [client, csrf] = session("root", Role::Administrator);
    makeAccount("mia", Role::Moderator);
    makeAccount("zed", Role::Administrator);
    const std::string page = client.get("/accounts").body;
    struct Case {
        const char* name;
        std::string role;
        std::string other;
    };
    // Both roles appear among the rows, and the administrator's own row is included, so a list
    // that preselected one fixed role would fail in at least one of them.
    const Case cases[] = {{"root", "administrator", "moderator"},
                          {"mia", "moderator", "administrator"},
                          {"zed", "administrator", "moderator"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string row = rowOf(page, c.name);
        EXPECT_NE(row.find("value=\"" + c.role + "\" selected"), std::string::npos) << row;
        // The other role must not be marked as well. With two options marked, a browser would show
        // the last one, and saving the form could change the role unasked.
        EXPECT_EQ(row.find("value=\"" + c.other + "\" selected"), std::string::npos) << row;
    }
}

TEST_F(PanelTest, SettingAPasswordEndsTheAccountsOtherSessions) {
    auto [root, csrf] = session("root", Role::Administrator);
    // A second session of the same administrator, from another address. It must outlive the change
    // to mia's password but end with the change to his own.
    Client rootElsewhere = browserAt("192.0.2.5");
    ASSERT_EQ(logIn(rootElsewhere, "root", kPassword).status, 303);
    auto [mia, miaCsrf] = session("mia", Role::Moderator);

    const Response forMia =
        root.post("/accounts/password",
                  {{"csrf", csrf}, {"name", "mia"}, {"password", "mia's new password"}});
    EXPECT_EQ(headerOf(forMia, "Location"), "/accounts?msg=password");
    EXPECT_EQ(mia.get("/").status, 303) << "mia is logged out";
    EXPECT_EQ(rootElsewhere.get("/").status, 200) << "another account's session stays";

    const Response own =
        root.post("/accounts/password",
                  {{"csrf", csrf}, {"name", "root"}, {"password", "root's new password"}});
    // Changing one's own password leads to a different message, which tells him that his other
    // sessions are over.
    EXPECT_EQ(headerOf(own, "Location"), "/accounts?msg=ownpassword");
    // The page opens with the cookie he already had, so the session that made the change goes on.
    EXPECT_NE(root.get("/accounts?msg=ownpassword").body.find("your other sessions have ended"),
              std::string::npos)
        << "the one making the change stays";
    EXPECT_EQ(rootElsewhere.get("/").status, 303);
    Client again = browser();
    EXPECT_EQ(logIn(again, "root", "root's new password").status, 303);
}

// ---- escaping ----

TEST_F(PanelTest, TextFromInputIsShownEscapedOnEveryPage) {
    // Holds the five characters that matter in HTML text and attributes: both angle brackets, both
    // kinds of quote and the ampersand.
    const std::string hostile = "<script>alert(1)</script>\"'&";
    auto [client, csrf] = session("root", Role::Administrator);
    // Written straight to the store, so the text reaches the pages whatever the panel's own forms
    // would accept. It stands in for a name, a note, a reason, an appeal and a report's address.
    ASSERT_TRUE(store->createAccount(hostile, knownHash(), Role::Moderator, "root", kStart));
    store->addNote(50, hostile, hostile, kStart);
    store->placeBan(NewBan{50, hostile, std::nullopt}, hostile, kStart);
    appeal(50, hostile, hostile);
    store->addReport(NewReport{51, 50, kStart - 1, hostile}, settings.policy);

    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;";
    for (const std::string page : {"/accounts", "/player/50", "/appeals", "/audit"}) {
        SCOPED_TRACE(page);
        const Response answer = client.get(page);
        EXPECT_EQ(answer.status, 200);
        // These pages carry no script element of their own, so even the start of such a tag must
        // have come from the stored text.
        EXPECT_EQ(answer.body.find("<script"), std::string::npos);
        // At least one escaped copy has to be on the page; otherwise a page that left the text out
        // would pass too.
        EXPECT_NE(answer.body.find(escaped), std::string::npos);
    }
}

TEST_F(PanelTest, PagesForbidInlineScriptAndFraming) {
    auto [client, csrf] = session("alice", Role::Moderator);
    for (const std::string page : {"/", "/login", "/player/1", "/appeals", "/audit"}) {
        SCOPED_TRACE(page);
        const Response answer = client.get(page);
        const std::string policy = headerOf(answer, "Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
        // Without this word in the policy, browsers ignore style attributes, so the next check
        // makes sure that pages do not rely on any.
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(answer.body.find("style=\""), std::string::npos);
    }
}

// ---- flows ----

TEST_F(PanelTest, QueueListsCasesHeaviestFirstWithPaging) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // Player 200 is reported first but only once, and player 300 twice, so the expected order
    // follows the weight of the case and not the order of arrival.
    report(11, 200);
    report(11, 300);
    report(12, 300);
    const Response page = client.get("/");
    const size_t heavy = page.body.find("/player/300");
    const size_t light = page.body.find("/player/200");
    ASSERT_NE(heavy, std::string::npos);
    ASSERT_NE(light, std::string::npos);
    EXPECT_LT(heavy, light);
    EXPECT_EQ(page.body.find("?page=2"), std::string::npos);

    // Adds as many cases as fit on a page to the two already there, which leaves two for page 2.
    // Each has a reporter of its own, for example 6000 for player 1000.
    for (PlayerId player = 1000; player < 1000 + kCasesPerPage; ++player) {
        report(player + 5000, player);
    }
    EXPECT_NE(client.get("/").body.find("?page=2"), std::string::npos);
    const Response second = client.get("/?page=2");
    EXPECT_NE(second.body.find("/player/"), std::string::npos);
    EXPECT_NE(second.body.find("?page=1"), std::string::npos);
}

TEST_F(PanelTest, ConfirmedCaseBecomesABanThenIsLifted) {
    auto [client, csrf] = session("alice", Role::Moderator);
    report(11, 42);
    report(12, 42);
    EXPECT_NE(client.get("/player/42").body.find("id=\"confirm\""), std::string::npos);

    // The preset and the free text are joined into "Cheating: wallhack", and the seven days run
    // from the moment of the request, kStart.
    const Response confirmed = client.post(
        "/player/42/confirm",
        {{"csrf", csrf}, {"preset", "Cheating"}, {"reason", "wallhack"}, {"duration", "7d"}});
    EXPECT_EQ(confirmed.status, 303);
    EXPECT_EQ(headerOf(confirmed, "Location"), "/player/42?msg=confirmed");
    for (const Report& r : store->reportsAgainst(42, 10)) {
        EXPECT_EQ(r.decision, Decision::Confirmed);
    }
    const auto ban = store->activeBan(42, kStart);
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->reason, "Cheating: wallhack");
    EXPECT_EQ(ban->placedBy, "alice");
    EXPECT_EQ(ban->expiresAt, kStart + 7 * 24 * 3600 * 1000LL);
    // A confirmed report raises its reporter's standing above zero; the test of a denied case
    // shows the opposite.
    EXPECT_GT(store->standingOf(11), 0);

    const Response page = client.get("/player/42?msg=confirmed");
    EXPECT_NE(page.body.find("The reports are confirmed."), std::string::npos);
    EXPECT_NE(page.body.find("id=\"unban\""), std::string::npos);
    // With the reports decided there is nothing left to confirm, and the page offers the form for
    // lifting the ban instead.
    EXPECT_EQ(page.body.find("id=\"confirm\""), std::string::npos);

    // Lifting a ban needs a reason. Without one the request is refused and the ban stays in force.
    EXPECT_EQ(client
                  .post("/player/42/unban",
                        {{"csrf", csrf}, {"ban", std::to_string(ban->id)}, {"reason", ""}})
                  .status,
              400);
    EXPECT_TRUE(store->activeBan(42, kStart));
    EXPECT_EQ(
        client
            .post("/player/42/unban",
                  {{"csrf", csrf}, {"ban", std::to_string(ban->id)}, {"reason", "false positive"}})
            .status,
        303);
    EXPECT_FALSE(store->activeBan(42, kStart));
    EXPECT_EQ(store->ban(ban->id)->liftReason, "false positive");
    EXPECT_EQ(store->ban(ban->id)->liftedBy, "alice");
    // Lifting twice, or through another player's page, changes nothing.
    EXPECT_EQ(client
                  .post("/player/42/unban",
                        {{"csrf", csrf}, {"ban", std::to_string(ban->id)}, {"reason", "again"}})
                  .status,
              409);
}

TEST_F(PanelTest, ChangeFormExtendsShortensAndRewordsAnActiveBan) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // The helper reads the policy from `settings`, while the panel has its own copy, so both the
    // change and applySettings() are needed before the reports come in.
    settings.policy.autoBanReporters = 2;
    applySettings();
    report(11, 42);
    report(12, 42);
    // The second report reaches the limit of two reporters, so the ban exists without a moderator
    // having acted.
    const auto automatic = store->activeBan(42, kStart);
    ASSERT_TRUE(automatic);
    EXPECT_NE(client.get("/player/42").body.find("id=\"change\""), std::string::npos);
    constexpr Millis kDayMillis = 24 * 3600 * 1000LL;
    // The stored reason and expiry are the state after the row's request, whether it succeeded or
    // not.
    struct Case {
        const char* preset;
        const char* reason;
        const char* duration;
        int status;
        std::string storedReason;  // after it
        std::optional<Millis> expires;
    };
    // The rows build on each other and cannot be reordered. "keep" leaves that half of the ban
    // alone: the first changes only the expiry, the second only the reason. Durations count from
    // the request, so the third shortens 30 days to kStart plus one day, and the fourth clears the
    // expiry. The five refused rows must leave the fourth's result in place.
    const Case cases[] = {
        {"keep", "", "30d", 303, "automatic", kStart + 30 * kDayMillis},
        {"Cheating", "wallhack", "keep", 303, "Cheating: wallhack", kStart + 30 * kDayMillis},
        {"keep", "", "1d", 303, "Cheating: wallhack", kStart + kDayMillis},
        {"Other", "spawn camping", "permanent", 303, "spawn camping", std::nullopt},
        {"keep", "", "keep", 400, "spawn camping", std::nullopt},
        {"keep", "", "2d", 400, "spawn camping", std::nullopt},
        {"Made up", "", "keep", 400, "spawn camping", std::nullopt},
        {"Other", "", "1d", 400, "spawn camping", std::nullopt},
        {"keep", "details without a reason", "1d", 400, "spawn camping", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + "/" + c.reason + "/" + c.duration);
        const Response answer =
            client.post("/player/42/change", {{"csrf", csrf},
                                              {"ban", std::to_string(automatic->id)},
                                              {"preset", c.preset},
                                              {"reason", c.reason},
                                              {"duration", c.duration}});
        EXPECT_EQ(answer.status, c.status);
        const auto ban = store->ban(automatic->id);
        EXPECT_EQ(ban->reason, c.storedReason);
        EXPECT_EQ(ban->expiresAt, c.expires);
        if (c.status == 303) {
            EXPECT_EQ(headerOf(answer, "Location"), "/player/42?msg=banchanged");
            // Only the name of the one who changed it is added; the page below still says that the
            // ban was placed automatically.
            EXPECT_EQ(ban->changedBy, "alice");
        }
    }
    const std::string page = client.get("/player/42?msg=banchanged").body;
    EXPECT_NE(page.find("The ban is changed."), std::string::npos);
    EXPECT_NE(page.find("automatic; changed by alice"), std::string::npos);

    // Through another player's page, or once lifted, nothing changes.
    const std::vector<std::pair<std::string, std::string>> longer = {
        {"csrf", csrf},
        {"ban", std::to_string(automatic->id)},
        {"preset", "keep"},
        {"duration", "30d"}};
    // The ban's id is right but the path names another player, so the request is refused as a
    // conflict.
    EXPECT_EQ(client.post("/player/43/change", longer).status, 409);
    ASSERT_TRUE(store->liftBan(automatic->id, "alice", "served", kStart));
    EXPECT_EQ(client.post("/player/42/change", longer).status, 409);
    // The ban was permanent when it was lifted, and a refused change must not give it an expiry.
    EXPECT_EQ(store->ban(automatic->id)->expiresAt, std::nullopt);
}

TEST_F(PanelTest, DenyLiftsTheAutomaticBanItsReportsPlacedAndSaysSo) {
    auto [client, csrf] = session("alice", Role::Moderator);
    settings.policy.autoBanReporters = 2;
    applySettings();
    report(11, 42);
    report(12, 42);
    ASSERT_EQ(store->activeBan(42, kStart)->placedBy, "automatic");
    // Player 43 has an open report too, but his ban was placed by a moderator. Denying the reports
    // must leave that one in force.
    report(11, 43);
    store->placeBan(NewBan{43, "Cheating", std::nullopt}, "alice", kStart);
    struct Case {
        PlayerId player;
        std::string location;
        std::string notice;
        bool bannedAfter;
    };
    // The redirect's message has to match what happened: the first row tells the moderator that a
    // ban was lifted along with the reports, the second only that they were denied.
    const Case cases[] = {
        {42, "/player/42?msg=deniedlifted",
         "The reports are denied, and the automatic ban they placed is lifted.", false},
        {43, "/player/43?msg=denied", "The reports are denied.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.player);
        const Response answer =
            client.post("/player/" + std::to_string(c.player) + "/deny", {{"csrf", csrf}});
        EXPECT_EQ(answer.status, 303);
        EXPECT_EQ(headerOf(answer, "Location"), c.location);
        EXPECT_NE(client.get(c.location).body.find(c.notice), std::string::npos);
        EXPECT_EQ(store->activeBan(c.player, kStart).has_value(), c.bannedAfter);
    }
    // The lifted ban records why, so its history shows that it ended because the reports were
    // denied.
    EXPECT_EQ(store->bansOf(42).at(0).liftReason, "reports denied");
}

TEST_F(PanelTest, UnbanSaysWhenAnotherBanStillHolds) {
    auto [client, csrf] = session("alice", Role::Moderator);
    constexpr Millis kDayMillis = 24 * 3600 * 1000LL;
    const int64_t newer = store->placeBan(NewBan{60, "Cheating", std::nullopt}, "alice", kStart);
    // An older duplicate, as imports left them before they matched rows:
    // imported at a moment when it looked over already.
    Ban older;
    older.player = 60;
    older.reason = "Griefing";
    older.placedBy = "bob";
    older.placedAt = kStart - kDayMillis;
    older.expiresAt = kStart + kDayMillis;
    // At two days after kStart the older ban, which expires one day after it, already looks
    // finished, so the import does not see a second active ban. Once the clock is back at kStart,
    // both bans are active.
    ASSERT_EQ(store->importBans({older}, "root", kStart + 2 * kDayMillis).added, 1);
    // Of two active bans the store names the newer, and that is the one the player's page offers
    // to lift first.
    ASSERT_EQ(store->activeBan(60, kStart)->id, newer);

    struct Step {
        std::string location;
        std::string notice;
    };
    // Lifting the first ban must not claim that the player is free, because the older one still
    // holds. Only the second lifting ends his last active ban.
    const Step steps[] = {
        {"/player/60?msg=stillbanned", "still banned by another active ban"},
        {"/player/60?msg=unbanned", "The ban is lifted."},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.location);
        // The form is fetched again each round because the id in it changes: first the newer ban,
        // then the older one.
        const std::string form = client.get("/player/60").body;
        const Response answer =
            client.post("/player/60/unban",
                        {{"csrf", csrf}, {"ban", fieldValue(form, "ban")}, {"reason", "served"}});
        EXPECT_EQ(headerOf(answer, "Location"), step.location);
        EXPECT_NE(client.get(step.location).body.find(step.notice), std::string::npos);
    }
    EXPECT_FALSE(store->activeBan(60, kStart));
}

TEST_F(PanelTest, BanFormChecksReasonAndDuration) {
    auto [client, csrf] = session("alice", Role::Moderator);
    struct Case {
        const char* preset;
        const char* reason;
        const char* duration;
        int status;
        const char* storedReason;
        std::optional<Millis> expires;
    };
    // A preset by itself becomes the reason, while "Other" needs a text and stores that text
    // alone. Unknown reasons and durations not on offer are refused, as is "none", which the
    // confirm form accepts. Refused rows have a null reason, which the loop reads as no ban at
    // all.
    const Case cases[] = {
        {"Griefing", "", "1d", 303, "Griefing", kStart + 24 * 3600 * 1000LL},
        {"Other", "spawn camping", "30d", 303, "spawn camping", kStart + 30 * 24 * 3600 * 1000LL},
        {"Impersonation", "", "permanent", 303, "Impersonation", std::nullopt},
        {"Other", "", "1d", 400, nullptr, std::nullopt},
        {"Made up", "", "1d", 400, nullptr, std::nullopt},
        {"Cheating", "", "2d", 400, nullptr, std::nullopt},
        {"Cheating", "", "none", 400, nullptr, std::nullopt},
        {"Cheating", "a\x01b", "1d", 400, nullptr, std::nullopt},
    };
    PlayerId player = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + "/" + c.reason + "/" + c.duration);
        // Raised before use, so the first row bans player 601. Each row has its own player, since
        // a ban left by an earlier one would turn the answer into 409.
        ++player;
        const Response answer = client.post(
            "/player/" + std::to_string(player) + "/ban",
            {{"csrf", csrf}, {"preset", c.preset}, {"reason", c.reason}, {"duration", c.duration}});
        EXPECT_EQ(answer.status, c.status);
        const auto ban = store->activeBan(player, kStart);
        // Stops the test if a refused form still placed a ban, or an accepted one did not.
        ASSERT_EQ(ban.has_value(), c.storedReason != nullptr);
        if (ban) {
            EXPECT_EQ(ban->reason, c.storedReason);
            EXPECT_EQ(ban->expiresAt, c.expires);
        }
    }
    // A second ban on a banned player is refused.
    EXPECT_EQ(client
                  .post("/player/601/ban",
                        {{"csrf", csrf}, {"preset", "Cheating"}, {"duration", "permanent"}})
                  .status,
              409);
    EXPECT_EQ(store->bansOf(601).size(), 1u);
}

TEST_F(PanelTest, DeniedCaseLowersTheReportersAndPlacesNoBan) {
    auto [client, csrf] = session("alice", Role::Moderator);
    report(11, 42);
    report(12, 42);
    EXPECT_EQ(client.post("/player/42/deny", {{"csrf", csrf}}).status, 303);
    for (const Report& r : store->reportsAgainst(42, 10)) {
        EXPECT_EQ(r.decision, Decision::Denied);
    }
    // Each report counts towards its reporter's standing once it is decided, and a denial pushes
    // it below zero.
    EXPECT_LT(store->standingOf(11), 0);
    EXPECT_FALSE(store->activeBan(42, kStart));
    // Nothing left to decide.
    EXPECT_EQ(client.post("/player/42/deny", {{"csrf", csrf}}).status, 409);
    // With no open report left, confirming is refused in the same way as denying again, even
    // without asking for a ban.
    EXPECT_EQ(client.post("/player/42/confirm", {{"csrf", csrf}, {"duration", "none"}}).status,
              409);
}

TEST_F(PanelTest, ConfirmWithoutBanOnlyDecides) {
    auto [client, csrf] = session("alice", Role::Moderator);
    report(11, 42);
    // The duration "none" decides the reports without a ban, so no reason is needed either.
    EXPECT_EQ(client.post("/player/42/confirm", {{"csrf", csrf}, {"duration", "none"}}).status,
              303);
    EXPECT_EQ(store->reportsAgainst(42, 10).at(0).decision, Decision::Confirmed);
    EXPECT_FALSE(store->activeBan(42, kStart));
}

TEST_F(PanelTest, NotesAreAddedAndBounded) {
    auto [client, csrf] = session("alice", Role::Moderator);
    EXPECT_EQ(
        client.post("/player/9/note", {{"csrf", csrf}, {"text", "line one\nline two"}}).status,
        303);
    // One character over the limit, which is refused outright and not cut to fit.
    EXPECT_EQ(
        client
            .post("/player/9/note", {{"csrf", csrf}, {"text", std::string(kMaxNoteChars + 1, 'x')}})
            .status,
        400);
    EXPECT_EQ(client.post("/player/9/note", {{"csrf", csrf}, {"text", ""}}).status, 400);
    // Exactly one note is expected: the two refused ones left nothing, and the accepted one kept
    // its line break.
    const auto notes = store->notesOf(9);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "line one\nline two");
    EXPECT_EQ(notes[0].author, "alice");
}

TEST_F(PanelTest, EvidenceShowsEachReportersMatchAndTheNamesSeenEscaped) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // Two reporters' tools saw the player under two names, one of them
    // markup; the names seen are listed once each, separated, not closed by
    // a separator.
    const struct {
        PlayerId reporter;
        const char* name;
        Millis at;
    } seen[] = {{61, "Cheater", kStart - 4000}, {62, "<b>Ch3ater</b>", kStart - 3000}};
    for (const auto& s : seen) {
        // The report is filed before the evidence, which names the same reporter and the same
        // player.
        report(s.reporter, 60);
        NewEvidence e;
        e.reporter = s.reporter;
        e.reported = 60;
        e.reporterName = "Witness";
        e.reportedName = s.name;
        e.players = {{"Witness", s.reporter}, {s.name, 60}};
        // The markup in the chat line checks that the quoted chat is escaped as well, not only the
        // names.
        e.chat = {std::string(s.name) + ": <script>x</script>"};
        e.sentAt = s.at;
        // Serialised last, from the fields set above. A field changed after this line would not
        // appear in the JSON.
        e.json = evidenceJson(e);
        ASSERT_EQ(store->attachEvidence(e, networkOf("10.0.0." + std::to_string(s.reporter)), s.at,
                                        ReportPolicy{}.evidenceBytesPerNetworkDay),
                  EvidenceVerdict::Attached);
    }
    const std::string page = client.get("/player/60").body;
    // The later sighting, at kStart - 3000, comes first and is followed by the separator; the
    // earlier name closes the paragraph without one.
    EXPECT_NE(page.find(">&lt;b&gt;Ch3ater&lt;/b&gt;</span>; <span"), std::string::npos) << page;
    EXPECT_NE(page.find(">Cheater</span></p>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>Ch3ater"), std::string::npos);
    EXPECT_NE(page.find("as Witness reported Cheater"), std::string::npos);
}

TEST_F(PanelTest, PublicAppealIsAnsweredInThePanel) {
    auto [client, csrf] = session("alice", Role::Moderator);
    const int64_t banId =
        store->placeBan(NewBan{77, "Abusive chat", std::nullopt}, "alice", kStart);
    // The public site and the panel share one store, which is how an appeal filed on one appears
    // in the other.
    PublicSite site(*store, publicSettings(settings));
    Client visitor([&site](const Request& req) { return site.handle(req); }, "203.0.113.9");
    visitor.now = kStart;
    // The visitor needs the ban page first, since the appeal's CSRF token is printed there.
    const Response page = visitor.get("/ban/77");
    EXPECT_EQ(visitor
                  .post("/appeal", {{"csrf", fieldValue(page.body, "csrf")},
                                    {"player", "77"},
                                    {"text", "I was muted by mistake"}})
                  .status,
              303);

    const Response appeals = client.get("/appeals");
    EXPECT_NE(appeals.body.find("I was muted by mistake"), std::string::npos);
    EXPECT_NE(appeals.body.find("Abusive chat"), std::string::npos);
    const int64_t appealId = store->openAppeals(10).at(0).id;
    const std::string path = "/appeals/" + std::to_string(appealId) + "/answer";
    // An answer without a text is refused as a whole: although lifting was asked for, the ban must
    // still be active afterwards.
    EXPECT_EQ(client.post(path, {{"csrf", csrf}, {"answer", ""}, {"lift", "1"}}).status, 400);
    EXPECT_TRUE(store->activeBan(77, kStart));
    EXPECT_EQ(
        client.post(path, {{"csrf", csrf}, {"answer", "Sorry, lifted."}, {"lift", "1"}}).status,
        303);
    EXPECT_FALSE(store->activeBan(77, kStart));
    EXPECT_TRUE(store->openAppeals(10).empty());
    EXPECT_EQ(store->ban(banId)->liftedBy, "alice");
    // An appeal can be answered once, so a second answer is refused as a conflict and cannot
    // overwrite the first.
    EXPECT_EQ(client.post(path, {{"csrf", csrf}, {"answer", "again"}}).status, 409);
    // His page says the appeal was answered and lifted the ban; what was
    // written either way stays in the panel.
    const std::string publicPage = visitor.get("/ban/77").body;
    EXPECT_NE(publicPage.find("the ban was lifted"), std::string::npos);
    EXPECT_EQ(publicPage.find("Sorry, lifted."), std::string::npos);
    EXPECT_EQ(publicPage.find("I was muted by mistake"), std::string::npos);
}

TEST_F(PanelTest, AnswerWithoutLiftKeepsTheBan) {
    auto [client, csrf] = session("alice", Role::Moderator);
    store->placeBan(NewBan{78, "Griefing", std::nullopt}, "alice", kStart);
    appeal(78, "please", "203.0.113.9");
    const int64_t appealId = store->openAppeals(10).at(0).id;
    // The lift field is left out, as a browser does with a box that is not ticked, and that must
    // count as a no.
    EXPECT_EQ(client
                  .post("/appeals/" + std::to_string(appealId) + "/answer",
                        {{"csrf", csrf}, {"answer", "No."}})
                  .status,
              303);
    EXPECT_TRUE(store->activeBan(78, kStart));
    EXPECT_FALSE(store->appealsOf(78).at(0).liftedBan);
}

TEST_F(PanelTest, TheAppealsListSaysPerBanHowManyNetworksItsAppealsCameFrom) {
    auto [client, csrf] = session("alice", Role::Moderator);
    store->placeBan(NewBan{79, "Cheating", std::nullopt}, "alice", kStart);
    store->placeBan(NewBan{80, "Cheating", std::nullopt}, "alice", kStart);
    // The first two come from different addresses of one /24 and the third from an IPv6 /48, which
    // makes three appeals but two networks.
    appeal(79, "not me", "198.51.100.1", "198.51.100.0/24");
    appeal(79, "ban him", "198.51.100.2", "198.51.100.0/24");
    appeal(79, "ban him too", "2001:db8:5:1::/64", "2001:db8:5::/48");
    // Belongs to the other ban, so it must not add to the first one's totals.
    appeal(80, "please", "203.0.113.9", "203.0.113.0/24");
    const std::string page = client.get("/appeals").body;
    // Finds an appeal by its text, goes back to the paragraph opening before it and returns that
    // paragraph, where the counts stand. Searching the whole page instead could pick up the counts
    // of another appeal.
    const auto shown = [&page](const std::string& text) {
        const size_t at = page.find("<pre>" + text + "</pre>");
        EXPECT_NE(at, std::string::npos) << text;
        const size_t from = page.rfind("<p>", at);
        return page.substr(from, page.find("</p>", from) - from);
    };
    // Each appeal against the ban shows the totals for the ban as a whole, not a running number.
    for (const char* text : {"not me", "ban him", "ban him too"}) {
        EXPECT_NE(shown(text).find(">3 appeals from 2 networks<"), std::string::npos) << text;
    }
    EXPECT_NE(shown("ban him too").find("(2001:db8:5::/48)"), std::string::npos);
    EXPECT_NE(shown("please").find(">1 appeal from 1 network<"), std::string::npos);
}

TEST_F(PanelTest, AuditShowsEveryChangeNewestFirstWithPaging) {
    auto [client, csrf] = session("alice", Role::Moderator);
    // The note comes first and the ban second, so newest first means that player 6 stands above
    // player 5.
    client.post("/player/5/note", {{"csrf", csrf}, {"text", "first"}});
    client.post("/player/6/ban", {{"csrf", csrf}, {"preset", "Cheating"}, {"duration", "1d"}});
    const Response page = client.get("/audit");
    EXPECT_EQ(page.status, 200);
    const size_t ban = page.body.find(">player 6<");
    const size_t note = page.body.find(">player 5<");
    ASSERT_NE(ban, std::string::npos);
    ASSERT_NE(note, std::string::npos);
    EXPECT_LT(ban, note);
    // Read as changes, not rows of JSON.
    EXPECT_NE(page.body.find("<li>reason: Cheating</li>"), std::string::npos);
    EXPECT_NE(page.body.find("<li>text: first</li>"), std::string::npos);
    // This is how an opening brace and quote look once escaped; finding them would mean that raw
    // JSON had reached the page.
    EXPECT_EQ(page.body.find("{&quot;"), std::string::npos);
    // A page's worth of newer entries pushes the note about player 5 off the first page.
    for (int i = 0; i < kAuditPerPage; ++i) {
        store->addNote(7, "alice", "n" + std::to_string(i), kStart);
    }
    const Response first = client.get("/audit?actor=alice");
    // Takes the link to older entries from the page itself, so the test follows what a moderator
    // would click instead of building the address by hand.
    const size_t link = first.body.find("/audit?actor=alice");
    ASSERT_NE(link, std::string::npos);
    const size_t end = first.body.find('"', link);
    std::string older = first.body.substr(link, end - link);
    // In HTML the separators are written as entities, which a browser turns back before it follows
    // the link. Each one, five characters long, is replaced by a plain ampersand.
    for (size_t at = older.find("&amp;"); at != std::string::npos; at = older.find("&amp;")) {
        older.replace(at, 5, "&");
    }
    // The next page is addressed by an entry to start before and not by a page number, so entries
    // added in the meantime do not shift it.
    ASSERT_NE(older.find("&before="), std::string::npos) << older;
    const Response second = client.get(older);
    EXPECT_NE(second.body.find(">player 5<"), std::string::npos);
    EXPECT_EQ(first.body.find(">player 5<"), std::string::npos);
}

// ---- bans, settings, time zones, statistics ----

TEST_F(PanelTest, BansAreSearchedAndEachHasItsHistory) {
    auto clientSession = session("alice", Role::Moderator);
    Client& client = clientSession.first;
    const int64_t cheat = store->placeBan({11, "Cheating: aimbot", std::nullopt}, "alice", kStart);
    const int64_t grief = store->placeBan({12, "Griefing", kStart + kDayMillis}, "bob", kStart);
    // One ban ends up lifted and the other changed by a third moderator, so the filters below have
    // states, reasons and names that tell the two apart.
    ASSERT_TRUE(store->liftBan(grief, "alice", "mistake", kStart + 1000));
    ASSERT_TRUE(store->changeBan(cheat, {"Cheating: wallhack", kStart + 7 * kDayMillis}, "carol",
                                 kStart + 2000));
    // Returns the ids linked from the result page, in the order shown, so the comparisons check
    // the sorting as well as the filter.
    const auto listed = [&](const std::string& query) {
        const Response page = client.get("/bans" + query);
        EXPECT_EQ(page.status, 200) << query;
        std::vector<std::string> ids;
        for (size_t at = page.body.find("href=\"/ban/"); at != std::string::npos;
             at = page.body.find("href=\"/ban/", at + 1)) {
            // Skips past the fixed part of the link; the id is what stands between there and the
            // closing quote.
            const size_t start = at + std::string("href=\"/ban/").size();
            ids.push_back(page.body.substr(start, page.body.find('"', start) - start));
        }
        return ids;
    };
    using Ids = std::vector<std::string>;
    const std::string c = std::to_string(cheat);
    const std::string g = std::to_string(grief);
    // Both bans were placed at the same moment, and the one placed second comes first.
    EXPECT_EQ(listed(""), (Ids{g, c}));
    EXPECT_EQ(listed("?state=lifted"), (Ids{g}));
    // The search ignores case and looks at the present reason: "WALL" finds "wallhack", which came
    // in with the change.
    EXPECT_EQ(listed("?state=active&reason=WALL"), (Ids{c}));
    // Carol did not place this ban but changed it, and that is enough for the filter to find it.
    EXPECT_EQ(listed("?moderator=carol"), (Ids{c}));
    EXPECT_EQ(listed("?player=12"), (Ids{g}));
    EXPECT_EQ(listed("?from=2027-01-16"), (Ids{})) << "placed 2027-01-15 UTC";
    EXPECT_EQ(listed("?to=2027-01-14"), (Ids{}));
    // Both ends of the range belong to it, so a range of one day finds what was placed on that
    // day.
    EXPECT_EQ(listed("?from=2027-01-15&to=2027-01-15"), (Ids{g, c}));
    // Impossible values are refused and not ignored, which would show an unfiltered list. That
    // includes a date such as 30 February, which has the right form but does not exist.
    for (const char* bad : {"?player=0", "?player=x", "?from=2027-02-30", "?state=gone"}) {
        EXPECT_EQ(client.get(std::string("/bans") + bad).status, 400) << bad;
    }

    const Response page = client.get("/ban/" + c);
    ASSERT_EQ(page.status, 200);
    const size_t placed = page.body.find("<li>reason: Cheating: aimbot</li>");
    const size_t changed =
        page.body.find("<li>reason: Cheating: aimbot \u2192 Cheating: wallhack</li>");
    ASSERT_NE(placed, std::string::npos);
    ASSERT_NE(changed, std::string::npos);
    EXPECT_LT(changed, placed) << "newest first";
    // This is the reason the other ban was lifted for, so finding it here would mean that the
    // histories were mixed up.
    EXPECT_EQ(page.body.find("mistake"), std::string::npos) << "another ban's history";
    const Response lifted = client.get("/ban/" + g);
    // A field that was empty before is shown as a pair of quotes, so the arrow has something on
    // its left.
    EXPECT_NE(lifted.body.find("<li>liftReason: &quot;&quot; \u2192 mistake</li>"),
              std::string::npos)
        << lifted.body;
    EXPECT_EQ(client.get("/ban/999").status, 404);
    EXPECT_EQ(client.get("/ban/x").status, 404);
}

TEST_F(PanelTest, AdministratorsSetTheReasonsAndDurationsTheBanFormsOffer) {
    auto adminSession = session("root", Role::Administrator);
    Client& admin = adminSession.first;
    const std::string& adminCsrf = adminSession.second;
    auto moderatorSession = session("alice", Role::Moderator);
    Client& moderator = moderatorSession.first;
    const std::string& csrf = moderatorSession.second;
    // A moderator may neither see the settings nor change them, and his post carries a valid
    // token, so it is his role that is refused.
    EXPECT_EQ(moderator.get("/settings").status, 403);
    EXPECT_EQ(moderator.post("/settings/reason-add", {{"csrf", csrf}, {"reason", "X"}}).status,
              403);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Adds the administrator's token to a copy of the fields and returns only the status.
    const auto post = [&](const std::string& action, const Fields& fields) {
        Fields all = fields;
        all.emplace_back("csrf", adminCsrf);
        return admin.post("/settings/" + action, all).status;
    };
    EXPECT_EQ(post("reason-add", {{"reason", "Exploits"}}), 303);
    // A repeated reason is a conflict, 409, while one that is not allowed is a bad request, 400.
    // "Other" is among the latter because the ban forms use that word for a reason typed in by
    // hand.
    EXPECT_EQ(post("reason-add", {{"reason", "Exploits"}}), 409);
    EXPECT_EQ(post("reason-add", {{"reason", "Other"}}), 400);
    EXPECT_EQ(post("reason-add", {{"reason", " padded"}}), 400);
    EXPECT_EQ(post("reason-remove", {{"reason", "Griefing"}}), 303);
    EXPECT_EQ(post("duration-add", {{"count", "3"}, {"unit", "hours"}}), 303);
    EXPECT_EQ(post("duration-add", {{"count", "3"}, {"unit", "weeks"}}), 400);
    EXPECT_EQ(post("duration-add", {{"count", "0"}, {"unit", "days"}}), 400);
    // Durations are kept in minutes: 43200 is 30 times 24 times 60, the 30 days that must be gone
    // from the form below.
    EXPECT_EQ(post("duration-remove", {{"minutes", "43200"}}), 303);

    // Looked at through the moderator's session, which was open before the changes, so they have
    // to apply without a new log-in.
    const Response form = moderator.get("/player/30");
    EXPECT_NE(form.body.find("<option>Exploits</option>"), std::string::npos);
    EXPECT_EQ(form.body.find("<option>Griefing</option>"), std::string::npos);
    EXPECT_NE(form.body.find("<option value=\"3h\">3 hours</option>"), std::string::npos);
    EXPECT_EQ(form.body.find("30 days"), std::string::npos);

    // The new reason and duration must be accepted when the form is sent, not just offered in it.
    EXPECT_EQ(
        moderator
            .post("/player/30/ban", {{"csrf", csrf}, {"preset", "Exploits"}, {"duration", "3h"}})
            .status,
        303);
    const auto ban = store->activeBan(30, kStart);
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->reason, "Exploits");
    EXPECT_EQ(ban->expiresAt, kStart + 3 * kHourMillis);
    // A form opened before the change could still send the removed reason, so what was offered
    // then does not count; the present list decides.
    EXPECT_EQ(
        moderator
            .post("/player/31/ban", {{"csrf", csrf}, {"preset", "Griefing"}, {"duration", "3h"}})
            .status,
        400)
        << "a reason no longer offered";
    EXPECT_EQ(
        moderator
            .post("/player/31/ban", {{"csrf", csrf}, {"preset", "Exploits"}, {"duration", "30d"}})
            .status,
        400)
        << "a duration no longer offered";

    // The last duration stays: a ban form needs one.
    for (const int64_t minutes : store->banChoices().durationMinutes) {
        // Tries to remove each remaining duration in turn. The last attempt has to be refused,
        // which leaves exactly one.
        post("duration-remove", {{"minutes", std::to_string(minutes)}});
    }
    EXPECT_EQ(store->banChoices().durationMinutes.size(), 1U);
    // Four additions of a reason were tried and one succeeded, so one entry shows that the refused
    // ones are not logged as changes.
    EXPECT_EQ(store->searchAudit({"root", "reason-add", std::nullopt, {}, {}, 0, 10}).size(), 1U);
}

TEST_F(PanelTest, EachModeratorSeesTimesInHisOwnZone) {
    auto clientSession = session("alice", Role::Moderator);
    Client& client = clientSession.first;
    const std::string& csrf = clientSession.second;
    store->addNote(40, "bob", "seen", kStart);  // 2027-01-15 08:00 UTC
    EXPECT_NE(client.get("/player/40").body.find("2027-01-15 08:00 UTC"), std::string::npos);
    const Response me = client.get("/me");
    EXPECT_NE(me.body.find("<option selected>UTC</option>"), std::string::npos);
    EXPECT_NE(me.body.find("<option>Asia/Tokyo</option>"), std::string::npos);
    EXPECT_EQ(client.post("/me/zone", {{"csrf", csrf}, {"zone", "Asia/Tokyo"}}).status, 303);
    // The note's 08:00 UTC is 17:00 in Tokyo, nine hours ahead. The stored time is unchanged; only
    // its display follows the moderator's choice.
    EXPECT_NE(client.get("/player/40").body.find("2027-01-15 17:00 JST"), std::string::npos);
    // The zone must be a known name, so a file path, an invented city and an empty value are each
    // refused.
    for (const char* bad : {"../../../etc/passwd", "Asia/Nowhere", ""}) {
        EXPECT_EQ(client.post("/me/zone", {{"csrf", csrf}, {"zone", bad}}).status, 400) << bad;
    }
    // The store knows a session by the hash of its cookie, so the token is hashed before the
    // look-up. The zone is still the accepted one, untouched by the refused attempts.
    EXPECT_EQ(store->session(sha256Hex(client.cookies.at(kSessionCookie)), kStart)->timeZone,
              "Asia/Tokyo");
    // Dates in a search are days of that zone: 2027-01-15 in Tokyo ends at
    // 15:00 UTC, so a note at 16:00 UTC is on the 16th there.
    store->addNote(40, "bob", "later", kStart + 8 * kHourMillis);
    // Read as a UTC day, this limit would let in the note of 16:00 UTC. In Tokyo that note was
    // written at 01:00 on the 16th, so it must be left out.
    const Response audit = client.get("/audit?player=40&to=2027-01-15");
    EXPECT_NE(audit.body.find("text: seen"), std::string::npos);
    EXPECT_EQ(audit.body.find("text: later"), std::string::npos);
}

TEST_F(PanelTest, AuditFiltersByModeratorActionPlayerAndDay) {
    auto clientSession = session("alice", Role::Moderator);
    Client& client = clientSession.first;
    store->addNote(50, "alice", "one", kStart);
    store->addNote(51, "bob", "two", kStart);
    ASSERT_GT(store->placeBan({50, "Cheating", std::nullopt}, "bob", kStart), 0);
    // Gives one digit for each entry, in the order note one, note two, ban. "011" therefore means
    // that the second note and the ban are shown and the first note is not.
    const auto shown = [&](const std::string& query) {
        const std::string body = client.get("/audit" + query).body;
        std::string out;
        for (const char* text : {"text: one", "text: two", "reason: Cheating"}) {
            out += body.find(text) != std::string::npos ? "1" : "0";
        }
        return out;
    };
    EXPECT_EQ(shown(""), "111");
    EXPECT_EQ(shown("?actor=bob"), "011");
    EXPECT_EQ(shown("?action=note"), "110");
    // Player 50 has the first note and the ban but not the second note, hence "101".
    EXPECT_EQ(shown("?player=50"), "101");
    // Filters given together must all hold, which leaves only bob's ban of player 50.
    EXPECT_EQ(shown("?actor=bob&action=ban&player=50"), "001");
    EXPECT_EQ(shown("?from=2027-01-16"), "000");
    // An unknown action is refused rather than answered with an empty list, and so is a player id
    // that cannot exist.
    EXPECT_EQ(client.get("/audit?action=drop-table").status, 400);
    EXPECT_EQ(client.get("/audit?player=-1").status, 400);
    // An entry about an account names it; only a player's links to him.
    const std::string accounts = client.get("/audit?action=account-create").body;
    EXPECT_NE(accounts.find("<td data-label=\"Subject\">account:alice</td>"), std::string::npos)
        << accounts;
    // The account entries have no player, so a link with an empty id would show that one was drawn
    // all the same.
    EXPECT_EQ(accounts.find("href=\"/player/\""), std::string::npos);
}

TEST_F(PanelTest, StatisticsDrawTheirChartsWithoutScript) {
    auto clientSession = session("alice", Role::Moderator);
    Client& client = clientSession.first;
    // This report stays undecided and so makes the one open case that the page has to count.
    report(1, 60);
    ASSERT_GT(store->placeBan({61, "Cheating", std::nullopt}, "alice", kStart), 0);
    const Response page = client.get("/statistics");
    ASSERT_EQ(page.status, 200);
    for (const char* chart : {"reports-chart", "bans-chart", "appeals-chart", "queue-chart"}) {
        // The charts are looked for as SVG inside the page, so they are drawn by the server and
        // need no script in the browser.
        EXPECT_NE(page.body.find(std::string("<svg class=\"chart\" id=\"") + chart),
                  std::string::npos)
            << chart;
    }
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_NE(page.body.find("by moderators: 1"), std::string::npos);
    EXPECT_NE(page.body.find("1 open cases"), std::string::npos);
}

TEST_F(PanelTest, EveryPageNamesTheCommunity) {
    // The name is set through a free function and not through the fixture, so it lasts beyond this
    // test until it is changed again.
    setSiteName("Night Owls");
    auto clientSession = session("alice", Role::Moderator);
    Client& client = clientSession.first;
    const Response queue = client.get("/");
    EXPECT_NE(queue.body.find("<title>Cases · Night Owls</title>"), std::string::npos);
    EXPECT_NE(queue.body.find("<strong>Night Owls</strong>"), std::string::npos);
    // An address that does not exist has a page too, and so has the log-in form, which is shown
    // without a session.
    const Response missing = client.get("/nowhere");
    EXPECT_NE(missing.body.find("<strong>Night Owls</strong>"), std::string::npos);
    EXPECT_NE(browser().get("/login").body.find("<strong>Night Owls</strong>"), std::string::npos);
    // Without this reset, later tests in the same process would still see the name given above.
    setSiteName("");
    EXPECT_EQ(siteName(), "Morvellan");
}

// ---- set-up ----

TEST_F(PanelTest, SetUpTokenMakesTheFirstAdministratorOnce) {
    const std::string token(64, 'c');
    // The store is given the token's hash, while the browser sends the token itself.
    store->createSetupToken(sha256Hex(token), kStart + 60000);
    Client client = browser();
    // The page answers alike for a wrong token. Whether the token is right is decided only when
    // the form is sent.
    EXPECT_EQ(client.get("/setup?token=" + std::string(64, 'd')).status, 200);  // form only
    const Response form = client.get("/setup?token=" + token);
    ASSERT_EQ(form.status, 200);
    const std::string csrf = fieldValue(form.body, "csrf");

    // A bad password does not spend the token.
    EXPECT_EQ(client
                  .post("/setup",
                        {{"csrf", csrf}, {"token", token}, {"name", "root"}, {"password", "short"}})
                  .status,
              400);
    EXPECT_EQ(client
                  .post("/setup", {{"csrf", csrf},
                                   {"token", std::string(64, 'd')},
                                   {"name", "root"},
                                   {"password", "the root password"}})
                  .status,
              403);
    // Neither the refused password nor the wrong token may have created an account.
    EXPECT_EQ(store->accountCount(), 0);
    EXPECT_EQ(client
                  .post("/setup", {{"csrf", csrf},
                                   {"token", token},
                                   {"name", "root"},
                                   {"password", "the root password"}})
                  .status,
              303);
    // The form has no field for a role: the account made with the token is an administrator.
    EXPECT_EQ(store->accountByName("root")->role, Role::Administrator);
    EXPECT_EQ(logIn(client, "root", "the root password").status, 303);
    Client other = browser();
    const Response again = other.post("/setup", {{"csrf", fieldValue(form.body, "csrf")},
                                                 {"token", token},
                                                 {"name", "evil"},
                                                 {"password", "the evil password"}});
    // Once the first administrator exists the page is gone, so the answer is 404 and not the 403
    // of a wrong token.
    EXPECT_EQ(again.status, 404);
    EXPECT_FALSE(store->accountByName("evil"));
}

TEST_F(PanelTest, ExpiredSetUpTokenIsRefused) {
    const std::string token(64, 'e');
    // Already expired by one millisecond at the browser's clock. The form still opens, and sending
    // it is what is refused.
    store->createSetupToken(sha256Hex(token), kStart - 1);
    Client client = browser();
    const Response form = client.get("/setup?token=" + token);
    EXPECT_EQ(client
                  .post("/setup", {{"csrf", fieldValue(form.body, "csrf")},
                                   {"token", token},
                                   {"name", "root"},
                                   {"password", "the root password"}})
                  .status,
              403);
    EXPECT_EQ(store->accountCount(), 0);
}

// ---- export and import ----

TEST_F(PanelTest, ExportThenImportKeepsEveryBan) {
    auto [client, csrf] = session("root", Role::Administrator);
    // The comma and the quotes test how a CSV cell is quoted, and the leading equals sign tests
    // the guard against formulas, which the import has to undo.
    store->placeBan(NewBan{81, "=HYPERLINK(\"x\"), with \"quotes\"", std::nullopt}, "root", kStart);
    const int64_t lifted =
        store->placeBan(NewBan{82, "Cheating\tagain", kStart + 5000}, "root", kStart);
    // A reason that starts with a minus sign and holds a comma, so the lifting fields have to
    // survive the round trip as well.
    store->liftBan(lifted, "root", "-appeal, granted", kStart + 10);
    for (const std::string format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        const Response exported = client.get("/export?format=" + format);
        ASSERT_EQ(exported.status, 200);
        EXPECT_NE(headerOf(exported, "Content-Disposition").find("bans." + format),
                  std::string::npos);
        if (format == "csv") {
            // A spreadsheet would run a cell that starts with '='.
            EXPECT_EQ(exported.body.find(",=HYPERLINK"), std::string::npos);
            // Quoting the cell is not enough, because a spreadsheet removes the quotes before it
            // looks at the first character.
            EXPECT_EQ(exported.body.find(",\"=HYPERLINK"), std::string::npos);
        }
        // A new database for each format, so the import meets no bans that were already there and
        // the round for JSON does not find those from CSV.
        auto other = openStore("sqlite::memory:", 1);
        Panel otherPanel(*other, panelSettings(settings));
        ASSERT_TRUE(other->createAccount("root", knownHash(), Role::Administrator, "t", kStart));
        Client admin([&otherPanel](const Request& req) { return otherPanel.handle(req); });
        admin.now = kStart;
        logIn(admin, "root", kPassword);
        // This panel has its own sessions, so its token has to come from one of its own pages.
        const std::string otherCsrf = fieldValue(admin.get("/import").body, "csrf");
        EXPECT_EQ(admin.post("/import", {{"csrf", otherCsrf}, {"data", exported.body}}).status,
                  303);
        // The bans are compared one by one in the order each store lists them. Ids are left out of
        // the comparison.
        const auto before = store->allBans();
        const auto after = other->allBans();
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].player, before[i].player);
            EXPECT_EQ(after[i].reason, before[i].reason);
            EXPECT_EQ(after[i].placedBy, before[i].placedBy);
            EXPECT_EQ(after[i].placedAt, before[i].placedAt);
            EXPECT_EQ(after[i].expiresAt, before[i].expiresAt);
            EXPECT_EQ(after[i].liftedBy, before[i].liftedBy);
            EXPECT_EQ(after[i].liftedAt, before[i].liftedAt);
            EXPECT_EQ(after[i].liftReason, before[i].liftReason);
        }
    }
    EXPECT_EQ(client.get("/export?format=xml").status, 400);
}

TEST_F(PanelTest, MalformedImportChangesNothing) {
    auto [client, csrf] = session("root", Role::Administrator);
    // With one ban already there, the checks below would also notice an import that replaced or
    // removed what it found.
    store->placeBan(NewBan{90, "Cheating", std::nullopt}, "root", kStart);
    const std::string header =
        "id,player,reason,placed_by,placed_at,expires_at,lifted_by,lifted_at,lift_reason\n";
    const std::string good = "1,91,Griefing,root,100,,,,\n";
    // Each row has something wrong with it, and in several of them good lines stand around the bad
    // one, because a single error must stop the whole import. The oversized id is one more than
    // the largest signed 64-bit number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"header only", header},
        {"wrong header", "player,reason\n91,x\n"},
        {"one bad id among good rows", header + good + "2,0,Griefing,root,100,,,,\n" + good},
        {"id too large", header + "1,9223372036854775808,Griefing,root,100,,,,\n"},
        {"missing cell", header + "1,91,Griefing,root,100,,,\n"},
        {"open quote", header + good + "1,92,\"Griefing,root,100,,,,\n"},
        {"expiry before placement", header + "1,93,Griefing,root,100,50,,,\n"},
        {"good rows around one that breaks a rule",
         header + good + "1,93,Griefing,root,100,50,,,\n" + good},
        {"lifted without who", header + "1,94,Griefing,root,100,,,200,\n"},
        {"empty reason", header + "1,95,,root,100,,,,\n"},
        {"control character", header + "1,96,Grief\x01ing,root,100,,,,\n"},
        {"broken UTF-8", header + "1,97,Grief\xC3ing,root,100,,,,\n"},
        {"JSON not an array", "{\"player\":\"9\"}"},
        {"JSON broken", "[{\"player\":\"9\","},
        {"JSON numeric player",
         "[{\"player\":9,\"reason\":\"x\",\"placedBy\":\"y\",\"placedAt\":1}]"},
        {"JSON one bad item",
         "[{\"player\":\"9\",\"reason\":\"x\",\"placedBy\":\"y\",\"placedAt\":1},"
         "{\"player\":\"10\",\"reason\":\"x\",\"placedBy\":\"y\"}]"},
        {"JSON deep", std::string(5000, '[') + std::string(5000, ']')},
        {"too large", header + std::string(kMaxImportBytes, 'x')},
    };
    // Both counts are taken after the ban was placed, so any difference later comes from an
    // import.
    const auto before = store->allBans();
    const size_t auditBefore = auditSize();
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        const Response answer = client.post("/import", {{"csrf", csrf}, {"data", data}});
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find("Nothing was imported"), std::string::npos);
        // Checked for each row, so a failure names the data that let something in.
        EXPECT_EQ(store->allBans().size(), before.size());
    }
    EXPECT_EQ(auditSize(), auditBefore);
    // The same rows without the bad one go in.
    EXPECT_EQ(client.post("/import", {{"csrf", csrf}, {"data", header + good}}).status, 303);
    EXPECT_EQ(store->allBans().size(), before.size() + 1);
}

TEST_F(PanelTest, ImportListsConflictsAndCountsWhatWasThere) {
    auto [client, csrf] = session("root", Role::Administrator);
    const int64_t existing = store->placeBan(NewBan{90, "Cheating", std::nullopt}, "root", kStart);
    const std::string header =
        "id,player,reason,placed_by,placed_at,expires_at,lifted_by,lifted_at,lift_reason\n";
    // Leaves the field for who placed the ban empty, and the page must then name the importer in
    // his place. The other row names somebody, who has to be kept.
    const std::string namesNoOne = "7,91,Griefing,,100,,,,\n";
    const std::string namesSomeone = "8,92,Griefing,mallory,100,,mallory,200,appeal\n";

    const Response refused = client.post(
        "/import", {{"csrf", csrf},
                    {"data", header + namesNoOne + "9,90,Again,root,100,,,,\n" +
                                 "10,93,One,root,100,,,,\n" + "11,93,Two,root,100,,,,\n"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("line 3 (player 90): the player already has an active ban (#" +
                                std::to_string(existing) + ")"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("line 5 (player 93): a second active ban for the player, after "
                                "line 4"),
              std::string::npos)
        << refused.body;
    // The row for player 91 had no conflict, yet it was held back together with the others.
    EXPECT_EQ(store->allBans().size(), 1u) << "nothing went in";

    // The same data is sent twice. The second time both rows are recognised as present, so
    // repeating an import neither duplicates bans nor reports them as conflicts.
    for (const std::string counts :
         {"2 added, 0 already present.", "0 added, 2 already present."}) {
        SCOPED_TRACE(counts);
        const Response answer =
            client.post("/import", {{"csrf", csrf}, {"data", header + namesNoOne + namesSomeone}});
        EXPECT_EQ(answer.status, 303);
        // The counts are shown on the page the redirect leads to, so that page is fetched with the
        // Location as given.
        EXPECT_NE(client.get(headerOf(answer, "Location")).body.find(counts), std::string::npos);
    }
    // The ban that was there from the start plus the two from the first round.
    EXPECT_EQ(store->allBans().size(), 3u);
    EXPECT_NE(
        client.get("/player/91").body.find("<td data-label=\"By\">root (imported by root)</td>"),
        std::string::npos);
    EXPECT_NE(
        client.get("/player/92").body.find("<td data-label=\"By\">mallory (imported by root)</td>"),
        std::string::npos);
}

TEST_F(PanelTest, ImportReportsWhichRowsAreBad) {
    const std::string header =
        "id,player,reason,placed_by,placed_at,expires_at,lifted_by,lifted_at,lift_reason\n";
    const BanImport parsed =
        parseBanImport(header + "1,91,Griefing,root,100,,,,\n1,x,Griefing,root,100,,,,\n");
    EXPECT_TRUE(parsed.bans.size() <= 1);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_TRUE(parsed.errors[0].starts_with("line 3:")) << parsed.errors[0];
}

// ---- smaller pieces ----

TEST(PanelPasswords, CheckMatchesOnlyTheRightPassword) {
    const std::string hash = knownHash();
    EXPECT_EQ(checkPassword(kPassword, hash, "192.0.2.0/24"), PasswordCheck::Match);
    // One character short of the right password, so a comparison that accepted a prefix would be
    // caught.
    EXPECT_EQ(checkPassword("correct horse batter", hash, "192.0.2.0/24"), PasswordCheck::NoMatch);
    // A missing or unreadable hash counts as a wrong password and does not raise an error.
    EXPECT_EQ(checkPassword(kPassword, "", "192.0.2.0/24"), PasswordCheck::NoMatch);
    EXPECT_EQ(checkPassword(kPassword, "not a hash", "192.0.2.0/24"), PasswordCheck::NoMatch);
    // The encoded hash names its algorithm at the front, so this check notices a switch to another
    // one.
    EXPECT_TRUE(hash.starts_with("$argon2id$"));
}

}  // namespace
}  // namespace mv::server

namespace mv::server {
namespace {

TEST(PanelFormReading, TextChecksTable) {
    struct Case {
        const char* what;
        std::string text;
        size_t maxChars;
        bool multiline;
        bool clean;
    };
    // Limits are counted in characters and not bytes, so four bytes that form two characters fit a
    // limit of 2. For the broken sequences the limit leaves room for their bytes, so the encoding
    // is what gets them refused. The text with a NUL is built with its length, since it would
    // otherwise end there.
    const std::vector<Case> cases = {
        {"plain", "hello", 5, false, true},
        {"one over", "hello!", 5, false, false},
        {"multibyte counts as one", "\xC3\xA9\xC3\xA9", 2, false, true},
        {"four-byte", "\xF0\x9F\x98\x80", 1, false, true},
        {"tab", "a\tb", 3, false, true},
        {"newline in one line", "a\nb", 3, false, false},
        {"newline in many lines", "a\r\nb", 4, true, true},
        {"NUL", std::string("a\0b", 3), 3, true, false},
        {"DEL", "a\x7F", 3, true, false},
        {"C1 control", "a\xC2\x85", 3, true, false},
        {"cut sequence", "a\xC3", 3, false, false},
        {"stray continuation", "\x80", 3, false, false},
        {"overlong slash", "\xC0\xAF", 3, false, false},
        {"surrogate", "\xED\xA0\x80", 3, false, false},
        {"past Unicode", "\xF4\x90\x80\x80", 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isCleanText(c.text, c.maxChars, c.multiline), c.clean);
    }
}

TEST(PanelFormReading, LimitsCountIPv6ClientsByTheirNetwork) {
    struct Case {
        const char* peer;
        const char* key;
    };
    // An IPv4 address counts by itself, while an IPv6 address is cut to its first four groups. The
    // second and third rows thus share one key, and the fourth, which differs in its fourth group,
    // has another. Text that is not an address comes back as it is.
    const Case cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},  // an IPv4 client on a v6 socket
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addressKey(c.peer), c.key) << c.peer;
    }
}

TEST(PanelFormReading, FieldsCookiesAndNumbers) {
    // Of the two values for `a` the first wins, a plus sign becomes a space, %21 becomes an
    // exclamation mark, and `c` without an equals sign is present but empty.
    const FormFields form = FormFields::parse("a=1&b=x+y%21&c&d=%zz&a=2&=e&f=%4");
    EXPECT_EQ(form.get("a"), "1");
    EXPECT_EQ(form.get("b"), "x y!");
    EXPECT_EQ(form.get("c"), "");
    EXPECT_FALSE(form.get("d"));  // a broken escape drops the field
    // An escape cut off by the end of the data is dropped like a malformed one, without reading
    // past the end.
    EXPECT_FALSE(form.get("f"));
    EXPECT_FALSE(form.get("z"));

    Request req;
    // Cookies may be spread over several headers, and the space after a semicolon is optional.
    req.headers = {{"cookie", "x=1; mvsession=abc;y=2"}, {"cookie", "z=3"}};
    EXPECT_EQ(cookieValue(req, "mvsession"), "abc");
    EXPECT_EQ(cookieValue(req, "y"), "2");
    EXPECT_EQ(cookieValue(req, "z"), "3");
    // The name has to match as a whole; "session" must not be found inside "mvsession".
    EXPECT_FALSE(cookieValue(req, "session"));

    struct Number {
        const char* text;
        std::optional<int64_t> value;
    };
    // The largest signed 64-bit number is accepted and the next one refused. 18446744073709551616
    // is 2 to the 64th, which would wrap round to 0 in unchecked arithmetic. Signs, spaces and
    // exponents are refused, because only digits may appear.
    const Number numbers[] = {{"0", 0},
                              {"9223372036854775807", INT64_MAX},
                              {"9223372036854775808", std::nullopt},
                              {"18446744073709551616", std::nullopt},
                              {"", std::nullopt},
                              {"-1", std::nullopt},
                              {"+1", std::nullopt},
                              {" 1", std::nullopt},
                              {"1e3", std::nullopt}};
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(parseDecimal(n.text), n.value);
    }
    // Zero is a valid number but not a valid player, so ids start at 1.
    EXPECT_FALSE(parsePlayerId("0"));
    EXPECT_EQ(parsePlayerId("1"), 1);
}

}  // namespace
}  // namespace mv::server
