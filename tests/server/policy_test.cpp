/*
 * Checks the report rules as plain functions: facts and a ReportPolicy go in, a verdict comes out,
 * and no store or clock takes part. Tables of cases pin how one report is classified, how an
 * address is reduced to its network, when reports earn an automatic ban, and how a reporter's
 * standing moves and becomes a weight. Each test builds its own policy, so the tests share no
 * state. Several rows are worked out from the default policy, so a changed default needs changed
 * rows.
 */
#include "server/policy/policy.h"

#include <gtest/gtest.h>

namespace mv::server {
namespace {

TEST(ReportPolicy, ClassifiesInOrderOfWhatTheModeratorShouldSee) {
    const ReportPolicy policy;  // 10 per reporter, 30 per address an hour
    struct Case {
        const char* what;
        ReportFacts facts;
        ReportCount expected;
    };
    // Together the rows fix one order of precedence: self report, unknown network, repeat, network
    // already counted, no shared match, reporter rate, address rate. Rows with four values leave
    // the later facts at their defaults, which must describe acceptable evidence or "plain" would
    // not be counted. The rates are counts reached before this report, so 9 passes and 10 is
    // refused.
    const Case cases[] = {
        {"plain", {false, false, 0, 0}, ReportCount::Counted},
        {"self beats every rate", {true, true, 50, 50}, ReportCount::SelfReport},
        {"repeat beats the rates", {false, true, 50, 50}, ReportCount::Repeat},
        {"reporter one under", {false, false, 9, 29}, ReportCount::Counted},
        {"reporter at the rate", {false, false, 10, 0}, ReportCount::ReporterRate},
        {"address at the rate", {false, false, 0, 30}, ReportCount::SourceRate},
        {"both over: the reporter's", {false, false, 11, 31}, ReportCount::ReporterRate},
        // fields: self, repeat, reporter rate, address rate, known network,
        // network already counted, shared match
        {"id of another network",
         {false, true, 50, 50, false, true, false},
         ReportCount::UnknownNetwork},
        {"self beats an unknown network",
         {true, false, 0, 0, false, false, false},
         ReportCount::SelfReport},
        {"repeat beats the network", {false, true, 0, 0, true, true, false}, ReportCount::Repeat},
        {"network already counted",
         {false, false, 0, 0, true, true, false},
         ReportCount::NetworkCounted},
        {"no shared match", {false, false, 0, 0, true, false, false}, ReportCount::NoSharedMatch},
        {"no shared match beats the rates",
         {false, false, 10, 30, true, false, false},
         ReportCount::NoSharedMatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyReport(c.facts, policy), c.expected) << c.what;
    }
}

TEST(ReportPolicy, EvidenceRulesCanBeSwitchedOff) {
    ReportPolicy policy;
    policy.oneReporterPerNetwork = false;
    policy.sharedMatchMillis = 0;
    // These facts break both evidence rules, so they count only if both switches work: with just
    // the first one off, the missing shared match would still refuse them.
    const ReportFacts facts{false, false, 0, 0, true, true, false};
    EXPECT_EQ(classifyReport(facts, policy), ReportCount::Counted);
    EXPECT_EQ(classifyReport({false, false, 0, 0, false, false, true}, policy),
              ReportCount::UnknownNetwork)
        << "another network's use of an id is never counted";
}

TEST(ReportPolicy, NetworksAreSlash24AndSlash48) {
    // An IPv4 address written in IPv6 form falls into the same /24 as its plain form. Text that is
    // no address comes back unchanged, so it still serves as a key.
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.77", "203.0.113.0/24"},
        {"203.0.113.0", "203.0.113.0/24"},
        {"127.1.0.1", "127.1.0.0/24"},
        {"255.255.255.255", "255.255.255.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.0/24"},
        {"2001:db8:1:2:3::9", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
        {"::1", "::/48"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& [address, network] : cases) {
        EXPECT_EQ(networkOf(address), network) << address;
    }
}

TEST(ReportPolicy, AClearedPlayerIsNotBannedAutomatically) {
    const ReportPolicy policy;
    EXPECT_TRUE(earnsAutomaticBan(5, false, policy, false));
    EXPECT_FALSE(earnsAutomaticBan(50, false, policy, true));
}

TEST(ReportPolicy, AutomaticBanNeedsEnoughReportersOfGoodStanding) {
    ReportPolicy policy;
    policy.autoBanReporters = 3;
    EXPECT_FALSE(earnsAutomaticBan(2, false, policy));
    EXPECT_TRUE(earnsAutomaticBan(3, false, policy));
    EXPECT_FALSE(earnsAutomaticBan(3, true, policy)) << "one active ban is enough";
    policy.autoBanReporters = 0;
    EXPECT_FALSE(earnsAutomaticBan(100, false, policy)) << "0 turns automatic bans off";
}

TEST(ReportPolicy, StandingAndWeight) {
    const ReportPolicy policy;  // +1 per confirmation, -2 per denial, [-10, 10]
    struct Case {
        int64_t standing;
        bool confirmed;
        int64_t after;
        int64_t weightAfter;
    };
    // Standing is clamped after the step: -9 denied gives -11, held at -10. Weight is 0 below
    // zero, 1 at zero, and no more than 4 even at 10.
    const Case cases[] = {
        {0, true, 1, 2},  {0, false, -2, 0}, {1, false, -1, 0},   {-2, true, -1, 0},
        {-1, true, 0, 1}, {10, true, 10, 4}, {-9, false, -10, 0}, {3, true, 4, 4},
    };
    for (const Case& c : cases) {
        const int64_t after = standingAfter(c.standing, c.confirmed, policy);
        EXPECT_EQ(after, c.after) << c.standing << (c.confirmed ? " confirmed" : " denied");
        EXPECT_EQ(reporterWeight(after), c.weightAfter) << after;
    }
    EXPECT_TRUE(inGoodStanding(0));
    EXPECT_FALSE(inGoodStanding(-1));
}

}  // namespace
}  // namespace mv::server
