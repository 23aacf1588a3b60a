/*
 * Checks the parsing of console commands and the text of the player list. The list tests fill a
 * table of 18 slots, leave most of them empty, and compare the whole output, so a stray row or a
 * changed separator fails them.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

TEST(ParseCommand, WholeLineExactCase) {
    EXPECT_EQ(parseCommand("plist"), Command::PlayerList);
    EXPECT_EQ(parseCommand("exit"), Command::Exit);
    // A line counts only when it equals a command in full: other case, a space at either end, a
    // trailing carriage return or a missing letter gives None.
    for (const char* line : {"", "PLIST", " plist", "exit ", "plist\r", "exi"}) {
        EXPECT_EQ(parseCommand(line), Command::None) << line;
    }
}

TEST(FormatPlayerList, SignedIdsGapsAndRawNames) {
    std::vector<PlayerSlot> rows(18);
    rows[0].setCommunityId(76561197960287930ull);
    rows[0].setName("^1Alpha");
    rows[4].setCommunityId(0xFFFFFFFFFFFFFFFEull);  // prints as -2
    rows[4].setName("<b>");
    rows[17].setCommunityId(5);
    rows[17].setName("");
    EXPECT_EQ(formatPlayerList(rows),
              "##\tCommunity ID      Name\n"
              "0\t76561197960287930 ^1Alpha\n"
              "4\t-2 <b>\n"
              "17\t5 \n");
    EXPECT_EQ(formatPlayerList(std::vector<PlayerSlot>(18)), "##\tCommunity ID      Name\n");
}

// A name is another player's text: it must not drive the user's terminal.
TEST(FormatPlayerList, NamesCannotSendTerminalControls) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // The literals are split because a hex escape takes in every hex digit after it: \x07 directly
    // before Bob would swallow the B. A control character encoded as two bytes, such as \xc2\x9d,
    // becomes one question mark, as the lone byte \x9b does.
    const std::vector<Case> table = {
        {"\x1b]0;owned\x07"
         "Bob",
         "?]0;owned?Bob"},
        {"\x1b[2J\x1b[H", "?[2J?[H"},
        {"a\x9b"
         "2Jb\xc2\x9d"
         "0;t\xc2\x9c",
         "a?2Jb?0;t?"},
        {"back\rspace\x7f", "back?space?"},
    };
    for (const Case& c : table) {
        std::vector<PlayerSlot> rows(18);
        rows[3].setCommunityId(7);
        rows[3].setName(c.name);
        EXPECT_EQ(formatPlayerList(rows), "##\tCommunity ID      Name\n3\t7 " + c.shown + "\n")
            << c.shown;
    }
}

}  // namespace
}  // namespace mv
