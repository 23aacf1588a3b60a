/*
 * Checks the HTML that the page builders make from a GameState. Most tests fill a fresh state with
 * the same small match, change one thing, build the page and look for exact pieces of it; one test
 * compares whole pages with golden files byte for byte. The token is passed in as a fixed value,
 * so the pages come out the same on each run. Texts from players and other tools must show as
 * text, neither as markup nor as placeholders.
 */
#include "web/status_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mv {
namespace {

// The goldens carry this token in their action links.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Reads a golden file in binary mode, so its line endings reach the comparison unchanged on each
// platform. The path starts at the source directory, which frees the test from its working
// directory. EXPECT is used because ASSERT cannot return from a function with a value; a missing
// file gives an empty string and the page comparison then fails too.
std::string expected(const std::string& name) {
    std::ifstream in(std::string(MORVELLAN_SOURCE_DIR) + "/tests/web/testdata/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

PlayerSlot player(const char* name, Ipv4 address, CommunityId id) {
    PlayerSlot row;
    row.setName(name);
    row.setAddress(address);
    row.setCommunityId(id);
    return row;
}

// A match of three players in slots 0, 4 and 17; the host plays in slot 0.
// Eight chat lines were put in, so the ring has wrapped; two kills.
void fillMatch(GameState& state, bool hostEnabled) {
    // Slots without a player stay default rows, so the page has to skip the gaps between 0, 4 and
    // 17.
    std::vector<PlayerSlot> rows(GameState::kInitialMaxClients);
    rows[0] = player("^2<Host>", Ipv4{{10, 0, 0, 1}}, 76561197960287930ull);
    rows[4] = player("Tom & Jerry<b>", Ipv4{{10, 0, 0, 5}}, 76561197960287934ull);
    // The largest 64-bit id: a signed conversion on the way to the page would show it as -1.
    rows[17] = player("^1Last", Ipv4{{10, 0, 0, 18}}, 18446744073709551615ull);
    state.storePlayers(rows);
    {
        // The vote slots are written under voteLock; the inner block lets the lock go before the
        // rest is filled.
        MutexLock hold(state.voteLock);
        state.voteSlots[4].votesReceived = 2;
        state.voteSlots[17].votesReceived = 1;
    }
    state.votesNeeded = 3;
    // The local player hosts: the page shows his own admin server's counts.
    state.localId = 76561197960287930ull;
    state.hostId = 76561197960287930ull;
    state.presentCount = 3;
    state.hostAddress = Ipv4{{10, 0, 0, 1}};
    state.hostEnabled = hostEnabled;
    for (int i = 0; i < 8; ++i) {
        state.chatLog.append("chat " + std::to_string(i));
    }
    state.killLog.append("kill 0");
    state.killLog.append("kill 1");
}

// The host's page shows the votes its own admin server counted; a client's
// page shows the counts of the host's last poll reply, never its own.
TEST(StatusPage, VoteCountsComeFromTheHostingTool) {
    struct Case {
        const char* what;
        CommunityId localId;
        const char* shown;
    } cases[] = {
        {"on the host, its own counts", 76561197960287930ull, "( 2/3 )"},
        {"on a client, the host's counts", 76561197960287934ull, "( 7/4 )"},
        {"before the local player is known, the host's counts", 0, "( 7/4 )"},
    };
    for (const Case& c : cases) {
        // A new state for each case, so no votes or chat lines carry over from the one before.
        GameState state;
        fillMatch(state, true);
        // Must follow fillMatch, which makes the local player the host. An id other than hostId, 0
        // included, selects the host's counts.
        state.localId = c.localId;
        {
            MutexLock hold(state.voteLock);
            // Both numbers differ from the own counts, 7 against 2 and 4 against 3, so a page that
            // mixed the two sources would match neither expected text.
            state.voteSlots[4].hostVotes = 7;
        }
        state.hostVotesNeeded = 4;
        const std::string page = buildStatusPage(state, kToken);
        EXPECT_NE(page.find("<a href=\"/votekick?76561197960287934&token=" + std::string(kToken) +
                            "\">kick</a> " + std::string(c.shown)),
                  std::string::npos)
            << c.what;
    }
}

TEST(StatusPage, MatchesTheExpectedPages) {
    {
        GameState state;
        fillMatch(state, true);
        EXPECT_EQ(buildStatusPage(state, kToken), expected("status_host_enabled.html"));
    }
    {
        GameState state;
        fillMatch(state, false);
        EXPECT_EQ(buildStatusPage(state, kToken), expected("status_host_disabled.html"));
    }
    {
        // A state nobody has filled must still give a whole page.
        GameState state;
        EXPECT_EQ(buildStatusPage(state, kToken), expected("status_empty.html"));
    }
    EXPECT_EQ(buildNoticePage("Game is not running"), expected("notice.html"));
    EXPECT_EQ(buildResultPage("Votekick successful"), expected("result.html"));
}

bool contains(const std::string& page, const std::string& part) {
    return page.find(part) != std::string::npos;
}

// Counts overlapping matches as well, since the search moves on by one character: "aa" is found
// twice in "aaa".
size_t count(const std::string& page, const std::string& part) {
    size_t n = 0;
    for (size_t p = page.find(part); p != std::string::npos; p = page.find(part, p + 1)) {
        ++n;
    }
    return n;
}

TEST(StatusPage, EdgeCases) {
    // One change to the filled match, with the pieces the page must then hold and those it must
    // not. The change is a plain function pointer, so the lambdas in the table cannot capture
    // anything; they work through the state they are given.
    struct EdgeCase {
        const char* what;
        void (*change)(GameState&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<EdgeCase> table = {
        {"no host address",
         [](GameState& s) { s.hostAddress = Ipv4{}; },
         {"\t\t\t\tNo Host\n"},
         {"&lt;Host&gt; | Morvellan"}},
        {"host address that no slot shows",
         [](GameState& s) {
             s.hostAddress = Ipv4{{9, 9, 9, 9}};
         },
         {"\t\t\t\tNo Host\n"},
         {}},
        {"no players present",
         [](GameState& s) { s.presentCount = 0; },
         {"Chat</span>", "Kills</span>"},
         {"Players</span>", "<table>"}},
        {"a log emptied but still counted shows an empty box",
         [](GameState& s) { s.killLog.clear(false); },
         {"\t\t\t<div id=\"box\">\n\t\t\t</div>\n\t\t\t<span id=\"title\">Kills</span>\n"},
         {"kill 0"}},
        {"two chat lines fill entries 0 and 1 only",
         [](GameState& s) {
             // The eight lines from fillMatch have to go first; otherwise the old entries would
             // still show around the two new ones.
             s.chatLog.clear(true);
             s.chatLog.append("first");
             s.chatLog.append("second");
         },
         {"\t\t\t<div id=\"box\">\n\t\t\t\tfirst<br />\n\t\t\t\tsecond<br />\n\t\t\t</div>\n"},
         {"chat 7"}},
        // Inserted texts are never searched for placeholders again.
        {"names and lines that read like placeholders show as themselves",
         [](GameState& s) {
             // The player table is changed as a whole: copy it, rename two rows, store it back.
             // Changing the copy alone would leave the page as it was.
             std::vector<PlayerSlot> rows = s.copyPlayers();
             rows[0].setName("%CLIENTS%%NAME%");
             rows[4].setName("%ID%%VOTES%");
             s.storePlayers(rows);
             s.chatLog.append("%KILLLOG%%CHAT%");
         },
         {"\t\t\t\t%CLIENTS%%NAME% | Morvellan Enabled\n", "<td>%CLIENTS%%NAME%</td>",
          "<td>%ID%%VOTES%</td>",
          "/report?76561197960287934&token=0123456789abcdef0123456789abcdef\"", "( 2/3 )",
          "\t\t\t\t%KILLLOG%%CHAT%<br />\n", "\t\t\t\tkill 1<br />\n"},
         {}},
    };
    for (const EdgeCase& c : table) {
        GameState state;
        fillMatch(state, true);
        c.change(state);
        const std::string page = buildStatusPage(state, kToken);
        for (const std::string& part : c.present) {
            EXPECT_TRUE(contains(page, part)) << c.what << ": " << part;
        }
        for (const std::string& part : c.absent) {
            EXPECT_FALSE(contains(page, part)) << c.what << ": " << part;
        }
        // The kill box belongs on each of these pages once, also with no players or with
        // "%KILLLOG%" in a chat line. The count after it catches placeholders left unfilled: a
        // leftover one would add two percent signs that the right side does not account for.
        EXPECT_EQ(count(page, "<span id=\"title\">Kills</span>"), 1u) << c.what;
        // Each inserted two-placeholder text holds four percent signs.
        EXPECT_EQ(count(page, "%"), count(page, "100%") + count(page, "%CLIENTS%%NAME%") * 4 +
                                        count(page, "%ID%%VOTES%") * 4 +
                                        count(page, "%KILLLOG%%CHAT%") * 4)
            << c.what << ": only the inserted texts hold placeholders";
    }
}

TEST(StatusPage, SiteBaseGoesIntoEveryLink) {
    GameState state;
    fillMatch(state, true);
    const std::string page = buildStatusPage(state, kToken, "https://example.test");
    // One profile link for each of the three players.
    EXPECT_EQ(count(page, "https://example.test/profiles/"), 3u);
    EXPECT_TRUE(contains(page, "<a href=\"https://example.test/groups/Morvellan\""));
    EXPECT_FALSE(contains(page, "steamcommunity"));
}

// A result message can come from another player's tool: it shows as text.
TEST(ResultPage, MessagesAreTextNotMarkup) {
    const std::string page = buildResultPage("<script>alert(\"x\")</script> & more");
    EXPECT_TRUE(contains(
        page, "\t\t\t\t&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more<br />\n"));
    EXPECT_FALSE(contains(page, "<script>"));
    // An empty message still leaves its line break, so the link back keeps its place.
    const std::string empty = buildResultPage("");
    EXPECT_TRUE(contains(empty, "<center>\n\t\t\t\t<br />\n\t\t\t\t\t<a href=\"/\">go back</a>"));
}

// Every report and kick link carries the run's token after the id; the
// token appears nowhere else, so the rest of the page keeps its bytes
// whatever the token is.
TEST(StatusPage, ActionLinksCarryTheTokenAndNothingElseDoes) {
    for (bool hostEnabled : {true, false}) {
        GameState state;
        fillMatch(state, hostEnabled);
        const std::string other = "fedcba9876543210fedcba9876543210";
        const std::string page = buildStatusPage(state, kToken);
        // Three players with two action links each make 6; with the host disabled one link each
        // remains, which makes 3.
        const size_t links = hostEnabled ? 6U : 3U;
        EXPECT_EQ(count(page, "&token=" + std::string(kToken) + "\""), links) << hostEnabled;
        // The line above counts tokens that end a link, this one counts them anywhere. Equal
        // numbers mean that none stands outside a link.
        EXPECT_EQ(count(page, std::string(kToken)), links) << hostEnabled;
        std::string swapped = buildStatusPage(state, other);
        // Puts the first token back in place of the second and expects the very same page. The
        // search may resume at the same position because the text put there does not contain the
        // token being looked for, so the loop ends.
        for (size_t at = swapped.find(other); at != std::string::npos;
             at = swapped.find(other, at)) {
            swapped.replace(at, other.size(), kToken);
        }
        EXPECT_EQ(swapped, page) << hostEnabled;
    }
}

}  // namespace
}  // namespace mv
