// The standing board's schedule, driven round by round on a fake clock
// with a fake service: who is asked about when, and what is said.
#include "bansvc/standing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../game/capture_console.h"

namespace mv {
namespace {

constexpr CommunityId kA = 76561198000000011ULL;
constexpr CommunityId kB = 76561198000000012ULL;

// Bans kA, until 99, and clears the other ids it is asked about. The function from fetch() keeps a
// pointer to this object, so the service has to outlive the board; the tests declare it first.
struct FakeService {
    StandingOutcome outcome = StandingOutcome::Answered;
    std::vector<std::vector<CommunityId>> asked;
    StandingBoard::Fetch fetch() {
        // Answers are filled in whatever the outcome, so a failing round also shows that the board
        // drops what came with it.
        return [this](std::span<const CommunityId> ids, std::vector<StandingAnswer>& answers) {
            asked.emplace_back(ids.begin(), ids.end());
            for (const CommunityId id : ids) {
                answers.push_back(
                    {id, id == kA, 3, id == kA ? std::optional<int64_t>(99) : std::nullopt});
            }
            answers.push_back({1, true, 1, std::nullopt});  // about nobody asked
            return outcome;
        };
    }
};

// One step of a schedule: move the clock, maybe read the page, run a
// round; then how many requests there have been.
struct Step {
    int64_t advanceMs;
    std::vector<CommunityId> read;  // empty: no page read
    size_t requestsAfter;
};

TEST(StandingBoard, AsksOnlyWhileThePageIsReadAndAtMostOnceAMinute) {
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"never read: never asked", {{0, {}, 0}, {600'000, {}, 0}}},
        {"a read asks at once", {{0, {kA, kB}, 1}}},
        {"reads within the minute ask nothing more",
         {{0, {kA, kB}, 1}, {10'000, {kA, kB}, 1}, {49'000, {kA, kB}, 1}}},
        {"after the minute, while read, again",
         {{0, {kA}, 1}, {30'000, {kA}, 1}, {30'000, {}, 2}, {60'000, {}, 3}}},
        {"the last read two minutes ago: no more",
         {{0, {kA}, 1}, {60'000, {}, 2}, {60'000, {}, 2}, {600'000, {}, 2}}},
        {"a newly shown player is asked at once",
         {{0, {kA}, 1}, {5'000, {kA, kB}, 2}, {5'000, {kA, kB}, 2}}},
    };
    // Time since the last read decides whether a due request is made. In the fourth row the last
    // read is at 30 s, so the rounds at 60 s and 120 s both ask, the second 90 s after it. In the
    // fifth the only read is at 0 s: the round at 60 s asks, the one at 120 s does not.
    for (const auto& c : cases) {
        FakeClock clock(1'000'000);
        FakeService service;
        StandingBoard board(clock, service.fetch());
        size_t i = 0;
        for (const Step& step : c.steps) {
            clock.advanceMs(step.advanceMs);
            if (!step.read.empty()) {
                board.pageRead(step.read);
            }
            board.runDue();
            EXPECT_EQ(service.asked.size(), step.requestsAfter) << c.what << ", step " << i;
            ++i;
        }
    }
}

TEST(StandingBoard, KeepsAnswersAboutThePlayersAsked) {
    FakeClock clock;
    FakeService service;
    StandingBoard board(clock, service.fetch());
    // Id 0 stands for an empty row and must not reach the service.
    board.pageRead(std::vector<CommunityId>{kA, kB, 0});
    board.runDue();
    ASSERT_EQ(service.asked.size(), 1U);
    EXPECT_EQ(service.asked[0], (std::vector<CommunityId>{kA, kB}));
    ASSERT_TRUE(board.standing(kA).has_value());
    EXPECT_TRUE(board.standing(kA)->banned);
    EXPECT_EQ(board.standing(kA)->expiresMs, 99);
    EXPECT_FALSE(board.standing(kB)->banned);
    EXPECT_FALSE(board.standing(1).has_value()) << "an answer about nobody asked is dropped";
}

TEST(StandingBoard, TheHostsOwnAnswersStandInForTheApi) {
    FakeClock clock;
    FakeService service;
    StandingBoard board(clock, service.fetch());
    board.noteBanList(kA, true, 5);
    board.pageRead(std::vector<CommunityId>{kA});
    board.runDue();
    EXPECT_TRUE(service.asked.empty());
    EXPECT_EQ(board.standing(kA)->score, 5U);
    // While the host's answers keep coming, the minute never runs out.
    for (int i = 0; i < 5; ++i) {
        // Five steps of 30 s make 150 s, more than two refresh intervals, yet each note renews the
        // answer before its minute is up.
        clock.advanceMs(30'000);
        board.noteBanList(kA, true, 5);
        board.pageRead(std::vector<CommunityId>{kA});
        board.runDue();
    }
    EXPECT_TRUE(service.asked.empty());
}

TEST(StandingBoard, FailuresAreSaidOnceAndAMissingApiCostsOneRequest) {
    const struct {
        StandingOutcome outcome;
        size_t requestsAfterThreeMinutes;
        const char* line;
    } cases[] = {
        {StandingOutcome::Failed, 4, kStandingFailedLine},
        {StandingOutcome::NoApi, 1, kNoStandingApiLine},
    };
    for (const auto& c : cases) {
        // Declared first so that it is installed before the board can write and taken down after
        // the board is gone.
        CaptureConsole console;
        FakeClock clock;
        FakeService service;
        service.outcome = c.outcome;
        StandingBoard board(clock, service.fetch());
        // The page is read every second, so interest does not lapse. Rounds run from 0 to 180 s: a
        // failing service is asked at 0, 60, 120 and 180 s, four times, and a missing API only at
        // 0 s.
        for (int second = 0; second <= 180; ++second) {
            board.pageRead(std::vector<CommunityId>{kA, kB});
            board.runDue();
            clock.advanceMs(1000);
        }
        EXPECT_EQ(service.asked.size(), c.requestsAfterThreeMinutes) << c.line;
        EXPECT_EQ(console.count(c.line), 1U) << console.text();
        EXPECT_FALSE(board.standing(kA).has_value());
    }
}

TEST(StandingBoard, AFailureIsSaidAgainOnlyAfterASuccess) {
    CaptureConsole console;
    FakeClock clock;
    FakeService service;
    StandingBoard board(clock, service.fetch());
    for (const StandingOutcome outcome : {StandingOutcome::Failed, StandingOutcome::Failed,
                                          StandingOutcome::Answered, StandingOutcome::Failed}) {
        service.outcome = outcome;
        board.pageRead(std::vector<CommunityId>{kA});
        board.runDue();
        // A whole interval passes, so all four rounds ask. The line comes with the first and the
        // last: the second failure follows a failure, and the answer in between makes the fourth
        // round's failure news again.
        clock.advanceMs(kStandingRefreshMs);
    }
    EXPECT_EQ(service.asked.size(), 4U);
    EXPECT_EQ(console.count(kStandingFailedLine), 2U) << console.text();
}

TEST(StandingBoard, ManyPlayersGoInRequestsOfTheServersSize) {
    FakeClock clock;
    FakeService service;
    StandingBoard board(clock, service.fetch());
    std::vector<CommunityId> ids;
    for (CommunityId i = 0; i < kStandingIdsPerRequest + 14; ++i) {
        ids.push_back(kA + i);
    }
    board.pageRead(ids);
    // The return value is when the next round is wanted. With ids left over it is the present
    // moment, so the caller must run again at once to send the other 14.
    const std::optional<int64_t> next = board.runDue();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, clock.nowMs()) << "the rest at once";
    board.runDue();
    ASSERT_EQ(service.asked.size(), 2U);
    EXPECT_EQ(service.asked[0].size(), kStandingIdsPerRequest);
    EXPECT_EQ(service.asked[1].size(), 14U);
    // Both batches went out at the same clock time, so nobody is due before one full interval from
    // now.
    EXPECT_EQ(board.runDue(), clock.nowMs() + kStandingRefreshMs) << "then the next minute";
}

}  // namespace
}  // namespace mv
