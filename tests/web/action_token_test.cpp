/*
 * Checks the random token that action links carry: how it is drawn, how it is written into a
 * query, and how a request target is searched for it. Writer and search must agree on the
 * "&token=" form, so one table row is built with actionTokenQuery itself.
 */
#include "web/action_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace mv {
namespace {

TEST(ActionToken, DrawnFreshFromTheSystemInHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string token = drawActionToken();
        // Two hex digits stand for each byte drawn.
        ASSERT_EQ(token.size(), 2 * kActionTokenBytes);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8U) << "every draw differs";
    EXPECT_EQ(actionTokenQuery("ab12"), "&token=ab12");
}

TEST(ActionToken, TargetMustCarryExactlyTheToken) {
    const std::string token = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string target;
        bool carries;
    };
    // A match needs the exact parameter name and the whole value: 31 characters, 33 characters, or
    // a last "f" turned into "e" are each refused.
    const std::vector<Case> table = {
        {"/report?5" + actionTokenQuery(token), true},
        {"/votekick?5&token=" + token, true},
        {"/votekick?5&a=1&token=" + token + "&b=2", true},
        {"/votekick?token=" + token, true},
        {"/report?5", false},
        {"/report?5&token=", false},
        {"/report?5&token=" + token.substr(0, 31), false},
        {"/report?5&token=" + token + "f", false},
        {"/report?5&token=" + token.substr(0, 31) + "e", false},
        {"/report?5&Token=" + token, false},
        {"/report?5&tokens=" + token, false},
        {"/report?5&token" + token, false},
        {"/report&token=" + token, false},  // no query at all
        {"/report?5#token=" + token, false},
    };
    for (const Case& c : table) {
        EXPECT_EQ(targetCarriesToken(c.target, token), c.carries) << c.target;
    }
    // Plain equality would let the empty value here match the empty token.
    EXPECT_FALSE(targetCarriesToken("/report?5&token=", "")) << "an empty token never matches";
    EXPECT_FALSE(targetCarriesToken("/report?5", ""));
}

}  // namespace
}  // namespace mv
