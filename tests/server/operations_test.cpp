/*
 * Tests the health check, the metrics page and the rule for who may read it, against a mocked
 * store and a clock the test sets. The fixture builds Operations over the mock, the counters and a
 * function that reads now_, so a test moves time by assigning now_ and then asks for a page. The
 * mock is strict: a store call with no expectation fails the test, which is how "kept, not read
 * again" is proved. Expectations therefore have to be set before the page is asked for, and set
 * again after each clearing. The access rules are also tested directly, with requests made by
 * scrape().
 */
#include "server/operations/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/operations/metrics_access.h"
#include "soap/mock_store.h"

namespace mv::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;
using ::testing::Throw;

const std::string kToken = "scrape-token-0123456789";

// Takes the whole Authorization value, scheme included, so a test can send a wrong scheme or none.
// Empty text leaves the header out altogether rather than sending an empty one.
Request scrape(const std::string& peer, bool forwarded = false, const std::string& auth = "") {
    Request request;
    request.method = "GET";
    request.path = "/metrics";
    request.peer = peer;
    request.forwarded = forwarded;
    if (!auth.empty()) {
        request.headers.emplace_back("authorization", auth);
    }
    return request;
}

class OperationsTest : public ::testing::Test {
protected:
    // Takes a pointer to member so that both pages go through the same request. It comes from
    // loopback and is not forwarded, which is what lets it past the metrics page's access check
    // without a token.
    Response ask(Response (Operations::*page)(const Request&)) {
        return settle((operations_.*page)(scrape("127.0.0.1")));
    }

    ::testing::StrictMock<MockStore> store_;
    HttpMetrics http_;
    ReportMetrics reports_;
    int64_t now_ = 1000;
    // Declared last because members are built in declaration order and this one is given the
    // others. The lambda reads now_ at each call, so a later assignment is seen.
    Operations operations_{store_, http_, reports_, kToken, [this] { return now_; }};
};

TEST_F(OperationsTest, TheHealthCheckAsksTheDatabaseAtMostOnceASecond) {
    struct Step {
        int64_t at;
        bool asks;     // the database is asked
        bool answers;  // ... and answers
        int status;
    };
    // An answer holds for less than a second: the one from 1000 still serves 1500, and 2000 asks
    // again. A failure is kept the same way, so 2999 gets 503 without a call, and 3000 asks and
    // recovers.
    const Step steps[] = {
        {1000, true, true, 200},   {1500, false, false, 200}, {2000, true, false, 503},
        {2999, false, false, 503}, {3000, true, true, 200},
    };
    for (const Step& step : steps) {
        now_ = step.at;
        // Steps that should not ask set no expectation, so a ping there fails on the strict mock.
        // Clearing at the end of each step pins a missing ping on the step that should have made
        // it.
        if (step.asks) {
            if (step.answers) {
                EXPECT_CALL(store_, ping()).WillOnce(Return());
            } else {
                // The store reports failure by throwing; the page has to turn that into a 503 and
                // not let the exception out.
                EXPECT_CALL(store_, ping()).WillOnce(Throw(StoreError("down")));
            }
        }
        const Response response = ask(&Operations::health);
        EXPECT_EQ(response.status, step.status) << step.at;
        ::testing::Mock::VerifyAndClearExpectations(&store_);
    }
}

TEST_F(OperationsTest, TheOpenWorkIsReadEveryTenSecondsAndLeftOutWhileTheDatabaseFails) {
    StoreStatistics figures;
    figures.failures = 3;
    figures.bannedPlayers = 2;
    // How often these figures are read is not under test, so any number of calls will do; the open
    // work below is held to exactly one.
    EXPECT_CALL(store_, statistics()).WillRepeatedly(Return(figures));

    ReportOutcome automatic;
    automatic.reportId = 1;
    automatic.bannedNow = true;
    reports_.taken(automatic);
    ReportOutcome kept;  // over its network's cap: not stored
    reports_.taken(kept);

    EXPECT_CALL(store_, openWork()).WillOnce(Return(OpenWork{4, 1}));
    const std::string first = ask(&Operations::metrics).body;
    // The line break is part of the expected text, so that 4 cannot match the start of 42.
    EXPECT_THAT(first, HasSubstr("morvellan_open_cases 4\n"));
    EXPECT_THAT(first, HasSubstr("morvellan_open_appeals 1\n"));
    EXPECT_THAT(first, HasSubstr("morvellan_database_up 1\n"));
    EXPECT_THAT(first, HasSubstr("morvellan_database_errors_total 3\n"));
    EXPECT_THAT(first, HasSubstr("morvellan_ban_index_players{kind=\"banned\"} 2\n"));
    EXPECT_THAT(first, HasSubstr("morvellan_automatic_bans_total 1\n"));
    EXPECT_THAT(first,
                HasSubstr("morvellan_reports_total{counted=\"yes\",outcome=\"counted\"} 1\n"));
    EXPECT_THAT(first,
                HasSubstr("morvellan_reports_total{counted=\"no\",outcome=\"not stored\"} 1\n"));
    ::testing::Mock::VerifyAndClearExpectations(&store_);

    // The clearing above dropped this expectation too, and the next page still reads the figures.
    EXPECT_CALL(store_, statistics()).WillRepeatedly(Return(figures));
    // The last millisecond in which the reading is kept: no openWork() call is expected here, and
    // one more millisecond makes it due.
    now_ += kOpenWorkEveryMillis - 1;
    EXPECT_THAT(ask(&Operations::metrics).body, HasSubstr("morvellan_open_cases 4\n"))
        << "kept, not read again";
    now_ += 1;
    EXPECT_CALL(store_, openWork()).WillOnce(Throw(StoreError("down")));
    const std::string failing = ask(&Operations::metrics).body;
    EXPECT_THAT(failing, HasSubstr("morvellan_database_up 0\n"));
    // The 4 read earlier must not be shown while the database fails, since a scraper would take it
    // for a current figure.
    EXPECT_THAT(failing, Not(HasSubstr("morvellan_open_cases")));
}

TEST(MetricsAccess, OnlyAClientOfItsOwnOnThisMachineOrTheTokenReadsThem) {
    struct Case {
        const char* what;
        Request request;
        bool allowed;
    };
    // Loopback counts only when the request was not forwarded; behind a proxy the token is the one
    // way in. The token has to match whole, so one character more or just a prefix is refused. An
    // unset token, tested after the loop, is empty text and must not match the empty token in
    // "Bearer ".
    const Case cases[] = {
        {"loopback", scrape("127.0.0.1"), true},
        {"another loopback address", scrape("127.45.6.7"), true},
        {"IPv6 loopback", scrape("::1"), true},
        {"mapped loopback", scrape("::ffff:127.0.0.1"), true},
        {"a stranger", scrape("198.51.100.7"), false},
        {"IPv6 stranger", scrape("2001:db8::1"), false},
        {"not ::1", scrape("::2"), false},
        {"forwarded for a stranger", scrape("198.51.100.7", true), false},
        {"forwarded, naming loopback", scrape("127.0.0.1", true), false},
        {"a stranger with the token", scrape("198.51.100.7", false, "Bearer " + kToken), true},
        {"forwarded with the token", scrape("198.51.100.7", true, "Bearer " + kToken), true},
        {"the scheme in any case", scrape("198.51.100.7", true, "bearer " + kToken), true},
        {"a wrong token", scrape("198.51.100.7", true, "Bearer " + kToken + "x"), false},
        {"a prefix of it", scrape("198.51.100.7", true, "Bearer scrape-token"), false},
        {"no token after the scheme", scrape("198.51.100.7", true, "Bearer "), false},
        {"another scheme", scrape("198.51.100.7", true, "Basic " + kToken), false},
        {"the bare token", scrape("198.51.100.7", true, kToken), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mayReadMetrics(c.request, kToken), c.allowed) << c.what;
    }
    // Without a token set, nothing but the machine's own clients.
    EXPECT_FALSE(mayReadMetrics(scrape("198.51.100.7", false, "Bearer "), ""));
    EXPECT_FALSE(mayReadMetrics(scrape("198.51.100.7", false, "Bearer " + kToken), ""));
    EXPECT_TRUE(mayReadMetrics(scrape("127.0.0.1"), ""));
}

TEST(MetricsAccess, BearerTokenText) {
    // Sixteen characters meet the minimum exactly, and the fifteen below fall one short. The later
    // refusals are long enough, so it is their characters that fail: '=' may only end a token, and
    // not make up all of it.
    EXPECT_TRUE(isBearerToken("abcdefghijklmnop", 16));
    EXPECT_TRUE(isBearerToken("AZaz09-._~+/abcd==", 16));
    EXPECT_FALSE(isBearerToken("abcdefghijklmno", 16)) << "too short";
    EXPECT_FALSE(isBearerToken(std::string(kMaxBearerTokenChars + 1, 'a'), 16));
    EXPECT_FALSE(isBearerToken("abcdefgh ijklmnop", 16)) << "a space";
    EXPECT_FALSE(isBearerToken("abcdefgh=ijklmnop", 16)) << "'=' inside";
    EXPECT_FALSE(isBearerToken("================", 16));
    EXPECT_FALSE(isBearerToken("abcdefghijklmnop\n", 16));
}

TEST_F(OperationsTest, ARefusedScrapeGetsWhatAMissingPageGets) {
    // Refused before the figures are read: the strict mock fails on any call.
    const Response refused = settle(operations_.metrics(scrape("198.51.100.7", true)));
    // 404 rather than 401 or 403, either of which would tell the caller that there is a page here.
    EXPECT_EQ(refused.status, 404);
    EXPECT_THAT(refused.body, Not(HasSubstr("morvellan")));
}

}  // namespace
}  // namespace mv::server
