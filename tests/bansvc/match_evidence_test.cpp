// What the tool captures of the match for a report, and the JSON text it
// writes (its reading on the server is tested with the server's reader).
#include "bansvc/match_evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

constexpr CommunityId kMe = 76561198000000001ULL;
constexpr CommunityId kCheater = 76561198000000002ULL;

PlayerSlot slot(const std::string& name, CommunityId id) {
    PlayerSlot row;
    row.setName(name);
    row.setCommunityId(id);
    return row;
}

TEST(MatchEvidence, CapturesNamesAsShownPlayersAndPlainLogLines) {
    GameState state;
    // The free row between the two players is passed over, so the cheater, third in the table, is
    // at index 1 of the captured players.
    state.storePlayers({slot("^1Me", kMe), slot("", 0), slot("Ch^3eater<x>", kCheater)});
    state.chatLog.append("Me: you &lt;3 walls");
    // Tags have to go before entities are decoded: decoded first, the line would read "Ch<eater
    // <b>killed" and the stretch from the first bracket could be taken for a tag.
    state.killLog.append("Ch&lt;eater <b>killed</b> Me");
    const MatchEvidence seen = captureMatch(state, kMe, kCheater, 1234);
    EXPECT_EQ(seen.reporterName, "Me");
    EXPECT_EQ(seen.reportedName, "Cheater<x>");
    ASSERT_EQ(seen.players.size(), 2U) << "empty rows are nobody";
    EXPECT_EQ(seen.players[1], (std::pair<std::string, CommunityId>{"Cheater<x>", kCheater}));
    EXPECT_EQ(seen.chat, std::vector<std::string>{"Me: you <3 walls"});
    EXPECT_EQ(seen.kills, std::vector<std::string>{"Ch<eater killed Me"});
    EXPECT_EQ(seen.at, 1234);

    // The reported player may have left before the click.
    EXPECT_EQ(captureMatch(state, kMe, 5, 0).reportedName, "");
}

TEST(MatchEvidence, NamesAreCutToTheServersCapAndIdsItCannotTakeLeftOut) {
    // The game's record leaves a name 173 bytes; a character is counted as
    // evidenceJson writes it, a stray byte as one.
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    // 57 euro signs are 171 bytes. After ten c's the record's 173 bytes hold 54 of them whole (10
    // + 162 = 172) and one byte of the next, so the captured name must end after 64 characters
    // without that stray byte.
    for (size_t i = 0; i < 57; ++i) {
        euros += euro;
    }
    const struct {
        const char* what;
        std::string name;
        std::string captured;
    } cases[] = {
        {"at the cap", std::string(kMaxEvidenceNameChars, 'a'),
         std::string(kMaxEvidenceNameChars, 'a')},
        {"as long as the record holds", std::string(173, 'a'),
         std::string(kMaxEvidenceNameChars, 'a')},
        {"colour codes go first", "^1" + std::string(kMaxEvidenceNameChars, 'b') + "^2",
         std::string(kMaxEvidenceNameChars, 'b')},
        {"never inside a character", std::string(10, 'c') + euros,
         std::string(10, 'c') + euros.substr(0, 54 * euro.size())},
        {"stray bytes", std::string(100, '\xFF'), std::string(kMaxEvidenceNameChars, '\xFF')},
    };
    for (const auto& c : cases) {
        GameState state;
        state.storePlayers({slot("Me", kMe), slot(c.name, kCheater)});
        const MatchEvidence seen = captureMatch(state, kMe, kCheater, 0);
        EXPECT_EQ(seen.reportedName, c.captured) << c.what;
        ASSERT_EQ(seen.players.size(), 2U) << c.what;
        EXPECT_EQ(seen.players[1].first, c.captured) << c.what;
    }

    GameState state;
    // An id with the top bit set does not fit a signed 64-bit number. 2^63 and the all-ones id are
    // dropped, 2^63 - 1 stays, so five rows give three players and the later ones move up.
    state.storePlayers({slot("Me", kMe), slot("Top", 1ULL << 63U), slot("All", ~0ULL),
                        slot("Last", (1ULL << 63U) - 1), slot("Cheater", kCheater)});
    const MatchEvidence seen = captureMatch(state, kMe, kCheater, 0);
    ASSERT_EQ(seen.players.size(), 3U);
    EXPECT_EQ(seen.players[1].first, "Last");
    EXPECT_EQ(seen.players[2].first, "Cheater");
}

TEST(MatchEvidence, JsonEscapesWhatJsonCannotHoldAsIs) {
    const struct {
        const char* what;
        std::string name;
        std::string written;
    } cases[] = {
        {"plain", "abc", "\"abc\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"controls", std::string("a\x01\x1F\x7F", 4), "\"a\\u0001\\u001f\\u007f\""},
        {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a stray byte", "a\xFFz", "\"a\\ufffdz\""},
        {"a cut sequence", "a\xE2\x82", "\"a\\ufffd\\ufffd\""},
        {"an overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"a surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        MatchEvidence evidence;
        evidence.reporter = kMe;
        evidence.reported = kCheater;
        evidence.reportedName = c.name;
        const std::string json = evidenceJson(evidence);
        // The key before and the comma after pin the whole value, so text left over at either end
        // fails the row.
        EXPECT_NE(json.find("\"reportedName\":" + c.written + ","), std::string::npos)
            << c.what << ": " << json;
    }
    // The whole object is compared, which fixes the key order, ids as bare numbers, and that unset
    // names and lists are still written, as "" and [].
    MatchEvidence full;
    full.reporter = kMe;
    full.reported = kCheater;
    full.players = {{"a", 7}};
    full.chat = {"x", "y"};
    full.at = 99;
    EXPECT_EQ(
        evidenceJson(full),
        "{\"reporter\":76561198000000001,\"reported\":76561198000000002,\"reporterName\":\"\","
        "\"reportedName\":\"\",\"players\":[{\"name\":\"a\",\"id\":7}],\"chat\":[\"x\",\"y\"],"
        "\"kills\":[],\"at\":99}");
}

}  // namespace
}  // namespace mv

namespace mv {
namespace {

// A report after the player left names him and the match he was in, not
// the match as it is now.
TEST(MatchEvidence, APlayerWhoLeftIsReportedWithTheMatchHeLeft) {
    constexpr CommunityId kGone = 76561198000000002ULL;
    constexpr CommunityId kNew = 76561198000000003ULL;
    GameState state;
    std::vector<PlayerSlot> rows(3);
    rows[0].setName("^1Me");
    rows[0].setCommunityId(kMe);
    rows[1].setName("^2Bob<x>");
    rows[1].setCommunityId(kGone);
    state.storePlayers(rows);
    state.chatLog.append("Bob: wallhack &lt;3");
    state.history.notePlayers(state.copyPlayers(), kMe, 10, state.chatLog, state.killLog);
    rows[1] = PlayerSlot{};
    rows[2].setName("Newcomer");
    rows[2].setCommunityId(kNew);
    state.storePlayers(rows);
    // Bob is missing from this second note, which is how the history can tell that he left; his
    // evidence is the match as it stood with him in it.
    state.history.notePlayers(state.copyPlayers(), kMe, 20, state.chatLog, state.killLog);
    // Written after Bob was noted as gone: his evidence must lack this line, while the newcomer's
    // has it as the second of two.
    state.chatLog.append("Newcomer: hello");

    // Bob is no longer in the table, so his evidence comes from the history, but its time is that
    // of the report, 30, and not 10 or 20 when the players were noted.
    const MatchEvidence gone = captureReport(state, kMe, kGone, 30);
    EXPECT_EQ(gone.reportedName, "Bob<x>");
    EXPECT_EQ(gone.reporterName, "Me");
    EXPECT_EQ(gone.players,
              (std::vector<std::pair<std::string, CommunityId>>{{"Me", kMe}, {"Bob<x>", kGone}}));
    EXPECT_EQ(gone.chat, std::vector<std::string>{"Bob: wallhack <3"});
    EXPECT_EQ(gone.at, 30);

    const MatchEvidence present = captureReport(state, kMe, kNew, 40);
    EXPECT_EQ(present.reportedName, "Newcomer");
    EXPECT_EQ(present.chat.size(), 2U) << "a present player: the match as it is now";

    EXPECT_EQ(captureReport(state, kMe, 5, 0).reportedName, "") << "nobody the tool saw";
}

}  // namespace
}  // namespace mv
