// The public ban pages, the appeal form and the JSON read API driven through
// handle() over a real SQLite store, and the per-address rate table.
#include "server/public/public_site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/panel/panel.h"
#include "server/settings.h"
#include "server/site/cookies.h"
#include "server/site/page.h"
#include "server/site/rate_limiter.h"
#include "server/store/store.h"
#include "soap/mock_store.h"
#include "web_client.h"

namespace mv::server {
namespace {

using testing::Client;
using testing::fieldValue;
using testing::headerOf;

constexpr Millis kStart = 1'800'000'000'000;
// The spacing of doubles at this size is 1024, so a script that read this id as a number would get
// 9000000000000000000. That is why the API must send ids as strings.
constexpr PlayerId kBig = 9'000'000'000'000'000'123;  // past JavaScript's safe integers

// Gives each test a fresh in-memory store with a site over it. Members are destroyed in reverse
// order, so site, which was built on *store, goes before the store it uses; keep store declared
// first. A test that changes a rate in settings builds site again afterwards, because the limits
// are handed over when the site is constructed.
class PublicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // High enough that tests about other things do not run into the API limit; the tests of
        // the limit itself set a small one.
        settings.apiPerMinute = 1000;
        store = openStore("sqlite::memory:", 2);
        site = std::make_unique<PublicSite>(*store, publicSettings(settings));
    }

    Client visitor(const std::string& address = "198.51.100.7") {
        Client client([this](const Request& req) { return site->handle(req); }, address);
        client.now = kStart;
        client.host = "bans.example.org";
        return client;
    }

    // Loads the ban page first because the post needs two things from that visit: the form cookie,
    // which the client keeps, and the matching csrf field in the page. The page must therefore
    // still show the form, so a second appeal on the same ban has to be posted by hand with the
    // cookie's token.
    Response sendAppeal(Client& client, PlayerId player, const std::string& text) {
        const Response page = client.get("/ban/" + std::to_string(player));
        return client.post("/appeal", {{"csrf", fieldValue(page.body, "csrf")},
                                       {"player", std::to_string(player)},
                                       {"text", text}});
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
    std::unique_ptr<PublicSite> site;
};

// ---- JSON API ----

TEST_F(PublicTest, ApiAnswersEachIdWithItsBanAndScore) {
    store->placeBan(NewBan{kBig, "Cheating", std::nullopt}, "mod", kStart - 10);
    store->placeBan(NewBan{5, "Griefing", kStart + 3600000}, "mod", kStart - 10);
    // A ban that was placed and then lifted must look the same to API readers as no ban at all:
    // banned is false and expires is null.
    const int64_t lifted = store->placeBan(NewBan{6, "Griefing", std::nullopt}, "mod", kStart - 10);
    store->liftBan(lifted, "mod", "sorry", kStart - 5);
    store->addReport(NewReport{11, 7, kStart - 100, "10.0.0.1"}, settings.policy);

    Client client = visitor();
    const Response answer = client.get("/api/v1/bans?ids=" + std::to_string(kBig) + ",5,6,7,8,5");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    const auto list = nlohmann::json::parse(answer.body);
    // An assertion that stops the test, since the loop below uses the same index into list and
    // expected.
    ASSERT_EQ(list.size(), 5u);  // the repeated 5 is answered once
    struct Expect {
        std::string id;
        bool banned;
        nlohmann::json expires;
        bool scored;
    };
    // The answers follow the order of the ids asked for. A null expires has two meanings, told
    // apart by banned: a permanent ban for the first id, no ban for 6, 7 and 8. Player 7 has a
    // score from one report but no ban, so the two values are independent.
    const Expect expected[] = {
        {std::to_string(kBig), true, nullptr, false},
        {"5", true, kStart + 3600000, false},
        {"6", false, nullptr, false},
        {"7", false, nullptr, true},
        {"8", false, nullptr, false},
    };
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_TRUE(list[i]["id"].is_string());
        EXPECT_EQ(list[i]["id"], expected[i].id);
        EXPECT_EQ(list[i]["banned"], expected[i].banned);
        EXPECT_EQ(list[i]["expires"], expected[i].expires);
        EXPECT_EQ(list[i]["score"].get<int64_t>() > 0, expected[i].scored);
    }
    EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Origin"), "*");
}

TEST_F(PublicTest, ApiRefusesBadInputWithAJsonError) {
    std::string hundred;
    std::string hundredOne;
    for (int i = 1; i <= 101; ++i) {
        (i <= 100 ? hundred : hundredOne) += (i == 1 ? "" : ",") + std::to_string(i);
    }
    hundredOne = hundred + "," + hundredOne;
    struct Case {
        std::string target;
        int status;
    };
    // An id is accepted only as plain digits from 1 up to 9223372036854775807, the largest signed
    // 64-bit value; one more must be refused rather than wrap round. %201 decodes to a space and a
    // 1, and %zz is not a valid escape. One bad entry refuses the whole list, as in 1,,2.
    const std::vector<Case> cases = {
        {"/api/v1/bans", 400},
        {"/api/v1/bans?ids=", 400},
        {"/api/v1/bans?ids=abc", 400},
        {"/api/v1/bans?ids=0", 400},
        {"/api/v1/bans?ids=-1", 400},
        {"/api/v1/bans?ids=1,,2", 400},
        {"/api/v1/bans?ids=1,", 400},
        {"/api/v1/bans?ids=+1", 400},
        {"/api/v1/bans?ids=%201", 400},
        {"/api/v1/bans?ids=1.5", 400},
        {"/api/v1/bans?ids=9223372036854775808", 400},
        {"/api/v1/bans?ids=99999999999999999999999", 400},
        {"/api/v1/bans?ids=" + hundredOne, 400},
        {"/api/v1/bans?ids=%zz", 400},
        {"/api/v1/nothing", 404},
        {"/api/v1/bans?ids=9223372036854775807", 200},
        {"/api/v1/bans?ids=" + hundred, 200},
    };
    Client client = visitor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Response answer = client.get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.contentType, "application/json");
        // The false turns off exceptions, so a body that is not JSON gives a discarded value and a
        // failed check for this target instead of ending the test with a throw.
        const auto body = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded());
        if (c.status == 200) {
            EXPECT_TRUE(body.is_array());
        } else {
            EXPECT_TRUE(body["error"].is_string());
        }
    }
    // The path and ids are valid here, so the method alone causes the 405.
    EXPECT_EQ(client.send("POST", "/api/v1/bans?ids=1", "").status, 405);
}

TEST_F(PublicTest, ApiIsRateLimitedPerAddress) {
    settings.apiPerMinute = 3;
    site = std::make_unique<PublicSite>(*store, publicSettings(settings));
    Client first = visitor("198.51.100.1");
    Client second = visitor("198.51.100.2");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first.get("/api/v1/bans?ids=1").status, 200);
    }
    // The three allowed requests were made at kStart and the window lasts 60 seconds, so 20
    // seconds in there are 40 left, which is what Retry-After must say in seconds.
    first.now += 20000;
    const Response refused = first.get("/api/v1/bans?ids=1");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(headerOf(refused, "Retry-After"), "40");
    EXPECT_TRUE(nlohmann::json::parse(refused.body)["error"].is_string());
    // Bad requests count too, so they cannot be used to probe for free.
    EXPECT_EQ(first.get("/api/v1/bans?ids=x").status, 429);
    EXPECT_EQ(second.get("/api/v1/bans?ids=1").status, 200);
    // Now exactly 60 seconds after the first request. The window's end belongs to the next window,
    // and the refused requests in between did not push it back.
    first.now += 40000;
    EXPECT_EQ(first.get("/api/v1/bans?ids=1").status, 200);
}

TEST(RateLimiter, CountsPerKeyAndWindow) {
    // Two takes per key in 1000 milliseconds, with room for 100 keys. The third take of "a" comes
    // at 300, so it has 1000 - 300 = 700 to wait, while "b" has its own count.
    RateLimiter limiter(2, 1000, 100);
    EXPECT_TRUE(limiter.take("a", 0).allowed);
    EXPECT_TRUE(limiter.take("a", 10).allowed);
    const auto refused = limiter.take("a", 300);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterMillis, 700);
    EXPECT_TRUE(limiter.take("b", 300).allowed);
    EXPECT_TRUE(limiter.take("a", 1000).allowed);
    // A limit of 0 means no limit, not that everything is refused.
    RateLimiter open(0, 1000, 100);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(open.take("a", 0).allowed);
    }
}

TEST_F(PublicTest, ApiLimitHoldsUnderConcurrentRequests) {
    // 4 threads send 30 requests each, 120 in all against a limit of 50, so exactly 50 pass and 70
    // are refused. If checking and counting were not one atomic step, two threads could both take
    // the last place and more than 50 would pass.
    constexpr int kThreads = 4;
    constexpr int kEach = 30;
    settings.apiPerMinute = 50;
    site = std::make_unique<PublicSite>(*store, publicSettings(settings));
    std::atomic<int> allowed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own client, so only the site is shared, but they all use one
            // address and one fixed time and so draw on the same count.
            Client client = visitor("198.51.100.99");
            for (int i = 0; i < kEach; ++i) {
                const int status = client.get("/api/v1/bans?ids=1").status;
                (status == 200 ? allowed : refused)++;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allowed.load(), 50);
    EXPECT_EQ(refused.load(), kThreads * kEach - 50);
}

TEST(RateLimiter, TableStaysWithinItsBound) {
    // One take per key in 60 seconds and at most 8 keys. The 1000 addresses below arrive within
    // one second, so no window ends in time to free an entry: the table can stay small only by
    // dropping keys that are still live.
    RateLimiter limiter(1, 60000, 8);
    for (int i = 0; i < 1000; ++i) {
        limiter.take("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), i);
        EXPECT_LE(limiter.keysForTest(), 8u);
    }
    // The newest addresses are still counted.
    EXPECT_FALSE(limiter.take("10.0.3.249", 1000).allowed);
}

// ---- pages ----

TEST_F(PublicTest, BanListSearchesByIdPrefixAndPages) {
    store->placeBan(NewBan{12345, "Cheating", std::nullopt}, "mod", kStart - 10);
    store->placeBan(NewBan{12999, "Griefing", kStart + 1000}, "mod", kStart - 10);
    store->placeBan(NewBan{22345, "Abusive chat", std::nullopt}, "mod", kStart - 10);
    // Never lifted, but its expiry is one millisecond before the visitor's time, so it must drop
    // off the list by time alone.
    store->placeBan(NewBan{32345, "Expired", kStart - 1}, "mod", kStart - 100);
    Client client = visitor();
    struct Case {
        std::string target;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // The search matches from the start of the id: q=9 finds nothing although 12999 contains a 9.
    // A query that is not digits gives the whole list with a hint, and its text must not come back
    // as markup.
    const std::vector<Case> cases = {
        {"/", {"/ban/12345", "/ban/12999", "/ban/22345"}, {"/ban/32345", "Expired"}},
        {"/bans?q=12", {"/ban/12345", "/ban/12999"}, {"/ban/22345"}},
        {"/bans?q=123", {"/ban/12345"}, {"/ban/12999", "/ban/22345"}},
        {"/bans?q=9", {"No active bans found."}, {"/ban/1"}},
        {"/bans?q=%3Cscript%3E", {"/ban/12345", "Search by the digits"}, {"<script"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Response page = client.get(c.target);
        EXPECT_EQ(page.status, 200);
        for (const auto& text : c.shown) {
            EXPECT_NE(page.body.find(text), std::string::npos) << text;
        }
        for (const auto& text : c.hidden) {
            EXPECT_EQ(page.body.find(text), std::string::npos) << text;
        }
    }
}

// The value of the first link parameter `name` ("after" or "before") on a
// page, or "" when there is none.
std::string linkPosition(const std::string& body, const std::string& name) {
    // The ampersand is matched in its escaped form, as it stands in the HTML. The parameter must
    // not be the first in the link, or it is not found, and must be the last, because the value is
    // read up to the closing quote.
    const std::string key = "&amp;" + name + "=";
    const size_t at = body.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + key.size();
    return body.substr(start, body.find('"', start) - start);
}

// The players a list page shows, in its order.
std::vector<std::string> listedPlayers(const std::string& body) {
    std::vector<std::string> players;
    const std::string key = "<a href=\"/ban/";
    // Starting again at + 1 finds the next link. A player is listed once per link, so a second
    // link to the same ban page in a row would show up as a duplicate.
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const size_t start = at + key.size();
        players.push_back(body.substr(start, body.find('"', start) - start));
    }
    return players;
}

TEST_F(PublicTest, BanListPagesFromPositionsBothWays) {
    // Two and a half pages, with bans placed at the same moment across the
    // page boundaries (the id breaks the tie), and one lifted and one
    // expired among them that no page lists.
    constexpr int64_t kActive = 2 * kBansPerPage + kBansPerPage / 2;
    std::vector<std::string> newestFirst;
    for (int64_t i = 0; i < kActive + 2; ++i) {
        // Two bans more than kActive are placed, since number 7 is expired and number 60 gets
        // lifted. The time is kStart - 1000 + i / 4, so four bans in a row share a millisecond: 48
        // to 51 all get kStart - 988, and only their ids can order them.
        const PlayerId player = 70000 + i;
        const bool expired = i == 7;
        const int64_t id = store->placeBan(
            NewBan{player, "Cheating", expired ? std::optional<Millis>(kStart - 1) : std::nullopt},
            "mod", kStart - 1000 + i / 4);
        if (i == 60) {
            store->liftBan(id, "mod", "mistake", kStart - 500);
        } else if (!expired) {
            // Bans are placed oldest first, so inserting at the front builds the expected list
            // newest first, with the higher id ahead among equal times.
            newestFirst.insert(newestFirst.begin(), std::to_string(player));
        }
    }
    // Holds only if the loop reached number 60, so a much smaller kBansPerPage would stop the test
    // here.
    ASSERT_EQ(static_cast<int64_t>(newestFirst.size()), kActive);
    Client client = visitor();

    std::vector<std::string> pages;  // each page's position for "before"
    std::vector<std::string> walked;
    std::string target = "/bans";
    // Follows the "after" links until a page has none. The bound of 10 ends the walk if a faulty
    // link keeps leading back to a page already seen.
    for (int page = 0; page < 10 && !target.empty(); ++page) {
        const Response shown = client.get(target);
        ASSERT_EQ(shown.status, 200);
        const std::vector<std::string> players = listedPlayers(shown.body);
        // Full pages until the rest is smaller: the bans not yet walked are what the last page
        // must hold, here half a page.
        EXPECT_EQ(players.size(),
                  std::min(static_cast<size_t>(kBansPerPage), newestFirst.size() - walked.size()));
        EXPECT_EQ(shown.body.find(">First<") != std::string::npos, page > 0) << target;
        EXPECT_EQ(linkPosition(shown.body, "before").empty(), page == 0) << target;
        walked.insert(walked.end(), players.begin(), players.end());
        const std::string next = linkPosition(shown.body, "after");
        target = next.empty() ? "" : "/bans?after=" + next;
        pages.push_back(linkPosition(shown.body, "before"));
    }
    EXPECT_EQ(walked, newestFirst) << "every active ban once, newest first";
    ASSERT_EQ(pages.size(), 3u);

    // Back from the last page: the one before it, then the first, whole.
    const Response middle = client.get("/bans?before=" + pages[2]);
    EXPECT_EQ(listedPlayers(middle.body),
              std::vector<std::string>(newestFirst.begin() + kBansPerPage,
                                       newestFirst.begin() + 2 * kBansPerPage));
    const Response first = client.get("/bans?before=" + linkPosition(middle.body, "before"));
    EXPECT_EQ(listedPlayers(first.body),
              std::vector<std::string>(newestFirst.begin(), newestFirst.begin() + kBansPerPage));
    EXPECT_TRUE(linkPosition(first.body, "before").empty()) << "nothing is newer";

    // A search pages the same way.
    const Response searched = client.get("/bans?q=700&after=" + pages[1]);
    for (const std::string& player : listedPlayers(searched.body)) {
        EXPECT_TRUE(player.starts_with("700")) << player;
    }
    EXPECT_NE(searched.body.find("/bans?q=700&amp;"), std::string::npos) << "links keep q";
}

TEST_F(PublicTest, OldPageLinksLeadToTheFirstPage) {
    Client client = visitor();
    const struct {
        const char* target;
        const char* location;
    } cases[] = {
        {"/bans?page=2", "/bans"},
        {"/bans?page=10000000", "/bans"},
        {"/bans?q=12&page=3", "/bans?q=12"},
        {"/bans?q=x&page=3", "/bans"},
        {"/bans?page=", "/bans"},
    };
    for (const auto& c : cases) {
        const Response moved = client.get(c.target);
        EXPECT_EQ(moved.status, 303) << c.target;
        EXPECT_EQ(headerOf(moved, "Location"), c.location) << c.target;
    }
    for (const char* target : {"/bans?after=x", "/bans?before=1.", "/bans?after=.5"}) {
        EXPECT_EQ(client.get(target).status, 200) << target << ": a bad position is the start";
    }
}

TEST_F(PublicTest, PagesAreRateLimitedPerAddressBeforeTheDatabase) {
    // A store that answers only the pages below and fails the test on any
    // other call, so a refused page is seen to ask nothing of it.
    ::testing::StrictMock<MockStore> counted;
    // The four calls are first's /bans, sameNetwork's /, otherNetwork's /bans and first's /bans in
    // the new minute. The one visit to /ban/5 accounts for the single activeBan and appealsOf
    // calls. A page added to this test needs these counts changed.
    EXPECT_CALL(counted, activeBans(::testing::_, ::testing::_))
        .Times(4)
        .WillRepeatedly(::testing::Return(BanListPage{}));
    EXPECT_CALL(counted, activeBan(::testing::_, ::testing::_))
        .Times(1)
        .WillRepeatedly(::testing::Return(std::nullopt));
    EXPECT_CALL(counted, appealsOf(::testing::_)).Times(1);
    settings.pagePerMinute = 3;
    PublicSite limited(counted, publicSettings(settings));
    const auto from = [&](const std::string& address) {
        Client client([&](const Request& req) { return limited.handle(req); }, address);
        client.now = kStart;
        return client;
    };
    // The three counted pages are split between first and sameNetwork, so the budget of 3 is used
    // up only if both addresses fall under one key. otherNetwork differs in the fourth group,
    // which is inside the 64 bits.
    Client first = from("2001:db8:1:2::10");
    Client sameNetwork = from("2001:db8:1:2:ffff::1");  // the same /64
    Client otherNetwork = from("2001:db8:1:3::10");
    EXPECT_EQ(first.get("/bans").status, 200);
    EXPECT_EQ(sameNetwork.get("/ban/5").status, 200);
    EXPECT_EQ(first.get("/style.css").status, 200) << "the style sheet is not counted";
    EXPECT_EQ(sameNetwork.get("/").status, 200);
    first.now += 15000;
    // Even /nowhere gets 429 instead of 404, so the limit is applied before the path is looked up.
    // 15 seconds of the minute have passed, which leaves 45.
    for (const char* target : {"/bans", "/bans?q=1", "/ban/5", "/nowhere"}) {
        const Response refused = first.get(target);
        EXPECT_EQ(refused.status, 429) << target;
        EXPECT_EQ(headerOf(refused, "Retry-After"), "45") << target;
    }
    EXPECT_EQ(sameNetwork.get("/bans").status, 429) << "the /64 shares one budget";
    EXPECT_EQ(otherNetwork.get("/bans").status, 200);
    first.now += 45000;
    EXPECT_EQ(first.get("/bans").status, 200) << "a new minute";
    ::testing::Mock::VerifyAndClearExpectations(&counted);
}

TEST_F(PublicTest, BanPageShowsReasonExpiryAndEscapesThem) {
    store->placeBan(NewBan{42, "<img src=x onerror=alert(1)>", std::nullopt}, "mod", kStart - 10);
    store->placeBan(NewBan{43, "Griefing", kStart + 86400000}, "mod", kStart - 10);
    Client client = visitor();
    const Response permanent = client.get("/ban/42");
    EXPECT_NE(permanent.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(permanent.body.find("<img"), std::string::npos);
    EXPECT_NE(permanent.body.find("permanent"), std::string::npos);
    // This looks for the letters anywhere in the page, so new wording with "moderator" in it would
    // fail here too.
    EXPECT_EQ(permanent.body.find("mod"), std::string::npos);  // moderators stay private
    const Response timed = client.get("/ban/43");
    EXPECT_NE(timed.body.find("2027-01-16 08:00 UTC"), std::string::npos);  // kStart + 1 day
    const Response none = client.get("/ban/44");
    EXPECT_NE(none.body.find("no active ban"), std::string::npos);
    // Without an active ban there is nothing to appeal, so the form is left out.
    EXPECT_EQ(none.body.find("id=\"appeal\""), std::string::npos);
    EXPECT_EQ(client.get("/ban/0").status, 404);
    EXPECT_EQ(client.get("/ban/12a").status, 404);
}

TEST_F(PublicTest, AStrangersAppealDoesNotTakeThePlayersPlace) {
    store->placeBan(NewBan{42, "Cheating", std::nullopt}, "mod", kStart - 10);
    Client stranger = visitor("203.0.113.66");
    Client player = visitor("198.51.100.7");
    const Response sent = sendAppeal(stranger, 42, "He deserves it <b>forever</b>");
    EXPECT_EQ(sent.status, 303);
    EXPECT_EQ(headerOf(sent, "Location"), "/ban/42?sent=1");

    // The stranger has his one open appeal on this ban; the player still
    // has his form, and his appeal goes in beside it.
    const Response strangersPage = stranger.get("/ban/42?sent=1");
    EXPECT_NE(strangersPage.body.find("Your appeal is received."), std::string::npos);
    EXPECT_EQ(strangersPage.body.find("id=\"appeal\""), std::string::npos);
    EXPECT_NE(strangersPage.body.find("open (yours)"), std::string::npos);
    // The page no longer offers a form, so the token is taken from the cookie. The answer is 409
    // and not 403: the token was accepted, and the appeal already open is what refuses this one.
    EXPECT_EQ(
        stranger
            .post("/appeal",
                  {{"csrf", stranger.cookies[kFormCookie]}, {"player", "42"}, {"text", "again"}})
            .status,
        409);
    EXPECT_NE(player.get("/ban/42").body.find("id=\"appeal\""), std::string::npos);
    EXPECT_EQ(sendAppeal(player, 42, "It was not me").status, 303);
    // The newest appeal comes first, so index 0 is the player's and index 1 the stranger's,
    // although both were sent at the same clock time.
    const auto appeals = store->appealsOf(42);
    ASSERT_EQ(appeals.size(), 2u);
    EXPECT_EQ(appeals[0].source, "198.51.100.7");
    EXPECT_EQ(appeals[1].source, "203.0.113.66");

    // What they wrote is for the moderators: the page says only that two
    // appeals are open, then that one was answered.
    ASSERT_TRUE(store->answerAppeal(appeals[1].id, "mod", "Not your business", false, kStart));
    // Both readers are checked because not even the writer gets his own text back. The search for
    // ">open" has no closing part, so it matches the player's "open (yours)" as well as the plain
    // "open" the stranger sees.
    for (Client* reader : {&player, &stranger}) {
        const std::string page = reader->get("/ban/42").body;
        for (const char* secret :
             {"He deserves it", "forever", "It was not me", "Not your business"}) {
            EXPECT_EQ(page.find(secret), std::string::npos) << secret;
        }
        EXPECT_NE(page.find(">open"), std::string::npos);
        EXPECT_NE(page.find("answered " + formatTime(kStart) + ": not lifted"), std::string::npos)
            << page;
    }
}

TEST_F(PublicTest, OpenAppealsAreBoundedPerAddress) {
    // The test relies on the site using these default limits and on kAppealsPerHour being larger
    // than perSource; otherwise the hourly rate would answer 429 before the bound could answer
    // 409.
    const AppealLimits limits;
    for (PlayerId player = 1; player <= limits.perSource + 1; ++player) {
        store->placeBan(NewBan{player, "Cheating", std::nullopt}, "mod", kStart - 10);
    }
    Client client = visitor("198.51.100.60");
    for (PlayerId player = 1; player <= limits.perSource; ++player) {
        EXPECT_EQ(sendAppeal(client, player, "please").status, 303);
    }
    const Response refused = sendAppeal(client, limits.perSource + 1, "please, my draft");
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("as many open appeals as it may have"), std::string::npos);
    EXPECT_NE(refused.body.find("please, my draft"), std::string::npos) << "the text is kept";
    EXPECT_TRUE(store->appealsOf(limits.perSource + 1).empty());
    // An answer frees a place.
    ASSERT_TRUE(store->answerAppeal(store->appealsOf(1).at(0).id, "mod", "no", false, kStart));
    // The same player's ban that was refused above now takes the appeal, although the clock has
    // not moved: the bound counts open appeals, not sent ones.
    EXPECT_EQ(sendAppeal(client, limits.perSource + 1, "please").status, 303);
}

TEST_F(PublicTest, AppealInputIsChecked) {
    store->placeBan(NewBan{42, "Cheating", std::nullopt}, "mod", kStart - 10);
    Client client = visitor();
    struct Case {
        const char* what;
        std::string text;
        int status;
    };
    // The accepted text must stay last, since its open appeal would turn later posts for the same
    // ban into 409. It shows that the limit counts characters, not bytes: half x and half a
    // two-byte letter would be 1500 bytes for a limit of 1000.
    const std::vector<Case> cases = {
        {"empty", "", 400},
        {"too long", std::string(kMaxAppealChars + 1, 'x'), 400},
        {"control character", "please\x07", 400},
        {"broken UTF-8", "please \xff", 400},
        {"longest allowed, multibyte",
         std::string(kMaxAppealChars / 2, 'x') +
             [] {
                 std::string s;
                 for (size_t i = 0; i < kMaxAppealChars / 2; ++i) {
                     s += "\xC3\xA9";
                 }
                 return s;
             }(),
         303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sendAppeal(client, 42, c.text).status, c.status);
        EXPECT_EQ(store->appealsOf(42).size(), c.status == 303 ? 1u : 0u);
    }
    // An appeal for a player without an active ban.
    EXPECT_EQ(client
                  .post("/appeal",
                        {{"csrf", client.cookies[kFormCookie]}, {"player", "99"}, {"text", "hi"}})
                  .status,
              409);
    EXPECT_TRUE(store->appealsOf(99).empty());
}

TEST_F(PublicTest, AppealWithoutItsFormTokenOrFromAnotherSiteIsRefused) {
    store->placeBan(NewBan{42, "Cheating", std::nullopt}, "mod", kStart - 10);
    Client client = visitor();
    client.get("/ban/42");
    // The token in the cookie is the one the form carries, so posting it as csrf below stands for
    // a form sent from the page.
    const std::string token = client.cookies[kFormCookie];
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(client.post("/appeal", {{"player", "42"}, {"text", "hi"}}).status, 403);
    // The right length but the wrong value, so the token has to be compared and not just measured.
    EXPECT_EQ(
        client.post("/appeal", {{"csrf", std::string(64, 'f')}, {"player", "42"}, {"text", "hi"}})
            .status,
        403);
    // The token is correct from here on, so only the foreign origin can cause the 403.
    client.origin = "https://evil.example";
    EXPECT_EQ(client.post("/appeal", {{"csrf", token}, {"player", "42"}, {"text", "hi"}}).status,
              403);
    EXPECT_TRUE(store->appealsOf(42).empty());
    // The same token works once the origin matches the host that visitor() sets, so the refused
    // posts did not use it up.
    client.origin = "https://bans.example.org";
    EXPECT_EQ(client.post("/appeal", {{"csrf", token}, {"player", "42"}, {"text", "hi"}}).status,
              303);
}

TEST_F(PublicTest, AppealsAreRateLimitedPerAddress) {
    for (PlayerId player = 1; player <= kAppealsPerHour + 1; ++player) {
        store->placeBan(NewBan{player, "Cheating", std::nullopt}, "mod", kStart - 10);
    }
    Client client = visitor("198.51.100.50");
    for (PlayerId player = 1; player <= kAppealsPerHour; ++player) {
        EXPECT_EQ(sendAppeal(client, player, "please").status, 303);
        // Answered at once, so that only the rate stops the next one.
        ASSERT_TRUE(
            store->answerAppeal(store->appealsOf(player).at(0).id, "mod", "no", false, kStart));
    }
    // The clock has stood still, so all the appeals fall within one hour. The refused one must
    // leave nothing in the store.
    const Response refused = sendAppeal(client, kAppealsPerHour + 1, "please");
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(headerOf(refused, "Retry-After").empty());
    EXPECT_TRUE(store->appealsOf(kAppealsPerHour + 1).empty());
    // The same ban accepts an appeal from another address, so the rate belongs to the sender and
    // not to the banned player.
    Client other = visitor("198.51.100.51");
    EXPECT_EQ(sendAppeal(other, kAppealsPerHour + 1, "please").status, 303);
}

TEST_F(PublicTest, StyleSheetAndUnknownPages) {
    Client client = visitor();
    const Response style = client.get("/style.css");
    EXPECT_EQ(style.status, 200);
    // Only the start is compared, which leaves room for a charset after the type.
    EXPECT_TRUE(style.contentType.starts_with("text/css"));
    EXPECT_EQ(client.get("/nothing").status, 404);
    EXPECT_EQ(client.send("DELETE", "/bans", "").status, 405);
}

}  // namespace
}  // namespace mv::server
