/*
 * Checks the health and metrics pages of Operations against a mocked store and a clock that the
 * test moves by hand. What matters is how often the database is asked: both pages keep a result
 * for a while and must answer from it in between. The store is a StrictMock, so a call without an
 * expectation fails the test, and that is how "not asked again" is proved.
 */
#include "server/operations/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "soap/mock_store.h"

namespace mv::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;
using ::testing::Throw;

class OperationsTest : public ::testing::Test {
protected:
    // Calls one page with an empty Request and passes the result through settle(), so the tests
    // look at the settled answer.
    Response ask(Response (Operations::*page)(const Request&)) {
        return settle((operations_.*page)(Request{}));
    }

    ::testing::StrictMock<MockStore> store_;
    HttpMetrics http_;
    ReportMetrics reports_;
    // The lambda given to operations_ reads this at each call, so assigning it moves the clock. It
    // is declared before operations_ because members are made in order of declaration.
    int64_t now_ = 1000;
    Operations operations_{store_, http_, reports_, [this] { return now_; }};
};

TEST_F(OperationsTest, TheHealthCheckAsksTheDatabaseAtMostOnceASecond) {
    struct Step {
        int64_t at;
        bool asks;     // the database is asked
        bool answers;  // ... and answers
        int status;
    };
    // A result holds for under 1000 ms: 1500 repeats the answer of 1000, while 2000 asks again. A
    // failure is kept the same way, so 2999 still says 503 without a new ping, and 3000 recovers.
    const Step steps[] = {
        {1000, true, true, 200},   {1500, false, false, 200}, {2000, true, false, 503},
        {2999, false, false, 503}, {3000, true, true, 200},
    };
    for (const Step& step : steps) {
        now_ = step.at;
        if (step.asks) {
            if (step.answers) {
                EXPECT_CALL(store_, ping()).WillOnce(Return());
            } else {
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
    EXPECT_CALL(store_, statistics()).WillRepeatedly(Return(figures));

    ReportOutcome automatic;
    automatic.reportId = 1;
    automatic.bannedNow = true;
    reports_.taken(automatic);
    ReportOutcome kept;  // over its network's cap: not stored
    reports_.taken(kept);

    EXPECT_CALL(store_, openWork()).WillOnce(Return(OpenWork{4, 1}));
    const std::string first = ask(&Operations::metrics).body;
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

    // The expectations were cleared above, so this one is set again. openWork() gets none here,
    // and a call to it one millisecond before the interval ends would fail.
    EXPECT_CALL(store_, statistics()).WillRepeatedly(Return(figures));
    now_ += kOpenWorkEveryMillis - 1;
    EXPECT_THAT(ask(&Operations::metrics).body, HasSubstr("morvellan_open_cases 4\n"))
        << "kept, not read again";
    now_ += 1;
    EXPECT_CALL(store_, openWork()).WillOnce(Throw(StoreError("down")));
    const std::string failing = ask(&Operations::metrics).body;
    EXPECT_THAT(failing, HasSubstr("morvellan_database_up 0\n"));
    // The figure must vanish from the page, not stay at the old 4.
    EXPECT_THAT(failing, Not(HasSubstr("morvellan_open_cases")));
}

}  // namespace
}  // namespace mv::server
