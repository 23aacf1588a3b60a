// The match page from views: what each row offers and says, how names are
// drawn, and that nothing a player chose for his name becomes markup.
#include "web/match_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace mv {
namespace {

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";
constexpr CommunityId kMe = 76561198000000001ULL;
constexpr CommunityId kHost = 76561198000000002ULL;
constexpr CommunityId kOther = 76561198000000003ULL;
constexpr CommunityId kGone = 76561198000000004ULL;
// 2027-01-04 16:57:03 UTC
constexpr int64_t kNow = 1799081823000;

// The <li> of a player on the page ("p<id>" present, "l<id>" left).
std::string rowOf(const std::string& page, const std::string& anchor) {
    const size_t start = page.find("<li id=\"" + anchor + "\"");
    if (start == std::string::npos) {
        return {};
    }
    return page.substr(start, page.find("</li>", start) - start);
}

bool hasLink(const std::string& row, const std::string& action, CommunityId id) {
    return row.find("href=\"/" + action + "?" + std::to_string(id) +
                    "&amp;token=" + std::string(kToken) + "&amp;from=match\"") != std::string::npos;
}

MatchView match(bool hostEnabled, bool hosting) {
    MatchView view;
    view.nowMs = kNow;
    view.hostName = "^1Hosty";
    view.hostEnabled = hostEnabled;
    view.hosting = hosting;
    view.votesNeeded = 2;
    view.present = {{kMe, "Me", true, hosting, {}, 0, {}},
                    {kHost, "^1Hosty", false, !hosting, {}, 2, {}},
                    {kOther, "Other", false, false, {}, 1, {}}};
    return view;
}

TEST(MatchPage, LinksFollowWhoTheRowIs) {
    const struct {
        const char* what;
        bool hostEnabled;
        bool hosting;
        CommunityId row;
        bool report;
        bool kick;
    } cases[] = {
        {"own row, host's tool found", true, false, kMe, false, false},
        {"host's row: no kick", true, false, kHost, true, false},
        {"another player", true, false, kOther, true, true},
        {"no kick while the host's tool is not found", false, false, kOther, true, false},
        {"own row while hosting", true, true, kMe, false, false},
        {"another player while hosting", true, true, kOther, true, true},
    };
    for (const auto& c : cases) {
        const std::string page = buildMatchPage(match(c.hostEnabled, c.hosting), kToken);
        const std::string row = rowOf(page, "p" + std::to_string(c.row));
        ASSERT_FALSE(row.empty()) << c.what;
        EXPECT_EQ(hasLink(row, "report", c.row), c.report) << c.what << "\n" << row;
        EXPECT_EQ(hasLink(row, "votekick", c.row), c.kick) << c.what << "\n" << row;
        if (c.row == kMe) {
            EXPECT_EQ(row.find("href="), std::string::npos) << "no link at all on one's own row";
        }
    }
}

TEST(MatchPage, FactsOfARow) {
    MatchView view = match(true, true);
    view.present[2].standing = {true, true, kNow + 86'400'000, 7};
    view.present[2].blockedUntilMs = kNow + 299'000;
    view.present[1].standing = {true, false, std::nullopt, 1};
    const struct {
        CommunityId row;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } cases[] = {
        {kOther,
         {"banned until 2027-01-05 16:57:03 UTC", "7 reports standing", "votes 1/2",
          "blocked until 2027-01-04 17:02:02 UTC"},
         {"not banned"}},
        {kMe, {"host: cannot be kicked", "you", "standing unknown", "votes 0/2"}, {"blocked"}},
        {kHost, {"not banned", "1 report standing", "votes 2/2"}, {"blocked", "cannot be kicked"}},
    };
    const std::string page = buildMatchPage(view, kToken);
    for (const auto& c : cases) {
        const std::string row = rowOf(page, "p" + std::to_string(c.row));
        for (const std::string& text : c.says) {
            EXPECT_NE(row.find(text), std::string::npos) << text << " in\n" << row;
        }
        for (const std::string& text : c.never) {
            EXPECT_EQ(row.find(text), std::string::npos) << text << " in\n" << row;
        }
    }

    // A client shows no block (blocks are the host's), and without the
    // standing setting no standing at all.
    view.hosting = false;
    view.showStanding = false;
    const std::string client = rowOf(buildMatchPage(view, kToken), "p" + std::to_string(kOther));
    EXPECT_EQ(client.find("blocked"), std::string::npos) << client;
    EXPECT_EQ(client.find("banned"), std::string::npos) << client;
    EXPECT_EQ(client.find("standing"), std::string::npos) << client;
}

TEST(MatchPage, NamesAreColouredAndNeverMarkup) {
    const struct {
        const char* name;
        const char* drawn;
    } cases[] = {
        {"Plain", "Plain"},
        {"^1Red^7White", "<span class=\"c1\">Red</span><span class=\"c7\">White</span>"},
        {"a^2", "a<span class=\"c2\"></span>"},
        {"^^11", "^<span class=\"c1\">1</span>"},
        {"^x and ^", "^x and ^"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"^3\"><img src=x>", "<span class=\"c3\">&quot;&gt;&lt;img src=x&gt;</span>"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colouredName(c.name), c.drawn) << c.name;
        MatchView view;
        view.present = {{kOther, c.name, false, false, {}, 0, {}}};
        view.departed = {{kGone, kNow, {c.name}, {}}};
        const std::string page = buildMatchPage(view, kToken);
        EXPECT_EQ(page.find("<script"), std::string::npos) << c.name;
        EXPECT_EQ(page.find("<img"), std::string::npos) << c.name;
        EXPECT_NE(rowOf(page, "p" + std::to_string(kOther)).find(c.drawn), std::string::npos)
            << c.name;
    }
}

TEST(MatchPage, PlayersWhoLeftKeepAReportLinkNewestFirst) {
    MatchView view;
    view.nowMs = kNow;
    for (int i = 0; i < 60; ++i) {
        view.departed.push_back({kGone + static_cast<CommunityId>(i),
                                 kNow - i * 1000,
                                 {"Old" + std::to_string(i), "^2New" + std::to_string(i)},
                                 {}});
    }
    const std::string page = buildMatchPage(view, kToken);
    const std::string first = rowOf(page, "l" + std::to_string(kGone));
    EXPECT_TRUE(hasLink(first, "report", kGone)) << first;
    EXPECT_FALSE(hasLink(first, "votekick", kGone)) << "he is not there to be kicked";
    EXPECT_NE(first.find("left <time>2027-01-04 16:57:03 UTC</time>"), std::string::npos) << first;
    // The newest name first, then the others he was seen under.
    EXPECT_NE(
        first.find("<span class=\"c2\">New0</span> <span class=\"id\">also seen as</span> Old0"),
        std::string::npos)
        << first;
    EXPECT_LT(page.find("l" + std::to_string(kGone)), page.find("l" + std::to_string(kGone + 1)));
    EXPECT_FALSE(rowOf(page, "l" + std::to_string(kGone + kMatchPageDeparted - 1)).empty());
    EXPECT_TRUE(rowOf(page, "l" + std::to_string(kGone + kMatchPageDeparted)).empty())
        << "at most " << kMatchPageDeparted;
}

TEST(MatchPage, LinesCarryTheirTimeAndThePageReloadsItself) {
    MatchView view;
    view.nowMs = kNow;
    view.chat = {{kNow - 61'000, "Bob: hi &lt;all&gt;"}};
    view.kills = {{kNow, "Bob <b>killed</b> Carol"}};
    const std::string page = buildMatchPage(view, kToken);
    EXPECT_NE(page.find("<li><time>16:56:02</time> Bob: hi &lt;all&gt;</li>"), std::string::npos);
    EXPECT_NE(page.find("<li><time>16:57:03</time> Bob <b>killed</b> Carol</li>"),
              std::string::npos);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10; url=/match\">"),
              std::string::npos);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
    EXPECT_NE(page.find("@media (prefers-color-scheme: dark)"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("No Host"), std::string::npos);
}

TEST(MatchPage, ViewOfTheGameState) {
    GameState state;
    std::vector<PlayerSlot> rows(4);
    rows[0].setName("Me");
    rows[0].setCommunityId(kMe);
    rows[2].setName("^1Hosty");
    rows[2].setCommunityId(kHost);
    rows[2].setAddress(Ipv4{{10, 0, 0, 2}});
    state.storePlayers(rows);
    state.localId = kMe;
    state.hostId = kHost;
    state.hostAddress.store(Ipv4{{10, 0, 0, 2}});
    const MatchView view = matchViewOf(state, kNow);
    ASSERT_EQ(view.present.size(), 2U);
    EXPECT_TRUE(view.present[0].isLocal);
    EXPECT_FALSE(view.present[0].isHost);
    EXPECT_TRUE(view.present[1].isHost);
    EXPECT_EQ(view.hostName, "^1Hosty");
    EXPECT_FALSE(view.hosting);
}

}  // namespace
}  // namespace mv
