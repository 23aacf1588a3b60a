/*
 * Drives votekickAction with a scripted Sender in place of the real call and compares the returned
 * text, the request flag in GameState, the ids sent and the console line. While hostEnabled is
 * unset the action returns early and leaves the other three untouched. Once it is set, a failed
 * send still raises the flag and prints the line.
 */
#include "app/votekick_action.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../game/capture_console.h"

namespace mv {
namespace {

struct Sender {
    int32_t result = 0;
    std::string answer;  // copied into the buffer when not empty
    std::vector<CommunityId> targets;

    // The returned function holds a pointer to this object, so the Sender must outlive the action
    // that calls it.
    VotekickSender fn() {
        return [this](CommunityId target, char* text) {
            targets.push_back(target);
            std::strcpy(text, answer.c_str());
            return result;
        };
    }
};

TEST(VotekickActionTest, NothingHappensWhileTheHostsToolIsUnknown) {
    CaptureConsole console;
    GameState state;
    Sender sender;
    EXPECT_EQ(votekickAction("/votekick?5", state, sender.fn()), kNotMorvellanEnabled);
    EXPECT_FALSE(state.votekickRequested.load());
    EXPECT_TRUE(sender.targets.empty());
    EXPECT_EQ(console.text(), "");
}

TEST(VotekickActionTest, OutcomesTable) {
    // The id ends at the first non-digit, so "7&x=1" sends 7, and "-1" wraps to
    // 18446744073709551615. The non-zero result 59 selects kVotekickFailed.
    struct Case {
        std::string target;
        int32_t result;
        std::string answer;
        std::string message;
        CommunityId sent;
        std::string line;
    } cases[] = {
        {"/votekick?5", 0, "Votekick successful", "Votekick successful", 5,
         "Requesting a votekick on 5..\n"},
        {"/votekick?7&x=1", 0, "", "", 7, "Requesting a votekick on 7..\n"},
        {"/votekick?-1", 59, "", kVotekickFailed, UINT64_MAX,
         "Requesting a votekick on 18446744073709551615..\n"},
    };
    for (const Case& c : cases) {
        CaptureConsole console;
        GameState state;
        state.hostEnabled = true;
        Sender sender{c.result, c.answer, {}};
        EXPECT_EQ(votekickAction(c.target, state, sender.fn()), c.message) << c.target;
        EXPECT_TRUE(state.votekickRequested.load()) << c.target;
        EXPECT_EQ(sender.targets, std::vector<CommunityId>{c.sent}) << c.target;
        EXPECT_EQ(console.text(), c.line) << c.target;
    }
}

}  // namespace
}  // namespace mv
