// Who left, under which names, with which match; the timed logs' bound.
#include "game/match_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/game_state.h"

namespace mv {
namespace {

constexpr CommunityId kMe = 1001;
constexpr CommunityId kBob = 1002;
constexpr CommunityId kCarol = 1003;

std::vector<PlayerSlot> table(std::initializer_list<std::pair<const char*, CommunityId>> players) {
    std::vector<PlayerSlot> rows(6);
    size_t i = 0;
    for (const auto& [name, id] : players) {
        rows[i].setName(name);
        rows[i].setCommunityId(id);
        i += 2;  // empty rows between, as in a real table
    }
    return rows;
}

TEST(MatchHistory, FindsWhoLeftWithTheNamesAndTheMatch) {
    MatchHistory history;
    LogRing chat;
    LogRing kills;
    chat.append("Bob: bye");
    kills.append("Bob <b>killed</b> Carol");
    history.notePlayers(table({{"Me", kMe}, {"Bob", kBob}, {"Carol", kCarol}}), kMe, 100, chat,
                        kills);
    history.notePlayers(table({{"Me", kMe}, {"^1Bobby", kBob}, {"Carol", kCarol}}), kMe, 200, chat,
                        kills);
    EXPECT_TRUE(history.departed().empty());
    EXPECT_EQ(history.namesSeen(kBob), (std::vector<std::string>{"Bob", "^1Bobby"}));

    history.notePlayers(table({{"Me", kMe}, {"Carol", kCarol}}), kMe, 300, chat, kills);
    const std::vector<DepartedPlayer> gone = history.departed();
    ASSERT_EQ(gone.size(), 1U);
    EXPECT_EQ(gone[0].id, kBob);
    EXPECT_EQ(gone[0].leftAtMs, 300);
    EXPECT_EQ(gone[0].names, (std::vector<std::string>{"Bob", "^1Bobby"}));
    EXPECT_EQ(gone[0].players, (std::vector<std::pair<std::string, CommunityId>>{
                                   {"Me", kMe}, {"^1Bobby", kBob}, {"Carol", kCarol}}));
    EXPECT_EQ(gone[0].chat, std::vector<std::string>{"Bob: bye"});
    EXPECT_EQ(gone[0].kills, std::vector<std::string>{"Bob <b>killed</b> Carol"});

    // The local player never counts as gone; Carol does, newest first.
    history.notePlayers(table({}), kMe, 400, chat, kills);
    ASSERT_EQ(history.departed().size(), 2U);
    EXPECT_EQ(history.departed()[0].id, kCarol);

    // Back again: off the list.
    history.notePlayers(table({{"Bob", kBob}}), kMe, 500, chat, kills);
    ASSERT_EQ(history.departed().size(), 1U);
    DepartedPlayer found;
    EXPECT_FALSE(history.findDeparted(kBob, found));
    EXPECT_TRUE(history.findDeparted(kCarol, found));
}

TEST(MatchHistory, TheGameGoingIsNoDeparture) {
    MatchHistory history;
    LogRing chat;
    LogRing kills;
    history.notePlayers(table({{"Me", kMe}, {"Bob", kBob}}), kMe, 100, chat, kills);
    history.forgetPresent();
    history.notePlayers(table({{"Me", kMe}}), kMe, 200, chat, kills);
    EXPECT_TRUE(history.departed().empty());
}

TEST(MatchHistory, BoundsOfWhatIsKept) {
    MatchHistory history;
    LogRing chat;
    LogRing kills;
    for (int i = 0; i < 70; ++i) {
        history.noteChat("line " + std::to_string(i), i);
    }
    const std::vector<TimedLine> lines = history.chat();
    ASSERT_EQ(lines.size(), MatchHistory::kMaxTimedLines);
    EXPECT_EQ(lines.front(), (TimedLine{20, "line 20"}));
    EXPECT_EQ(lines.back(), (TimedLine{69, "line 69"}));

    std::vector<PlayerSlot> one(1);
    one[0].setCommunityId(kBob);
    for (int name = 0; name < 6; ++name) {
        one[0].setName("name" + std::to_string(name));
        history.notePlayers(one, kMe, 0, chat, kills);
    }
    EXPECT_EQ(history.namesSeen(kBob),
              (std::vector<std::string>{"name2", "name3", "name4", "name5"}));

    const uint64_t before = history.departedVersion();
    for (CommunityId id = 1; id <= MatchHistory::kMaxDeparted + 5; ++id) {
        one[0].setCommunityId(id + 5000);
        history.notePlayers(one, kMe, static_cast<int64_t>(id), chat, kills);
    }
    EXPECT_EQ(history.departed().size(), MatchHistory::kMaxDeparted);
    EXPECT_NE(history.departedVersion(), before);
}

}  // namespace
}  // namespace mv
