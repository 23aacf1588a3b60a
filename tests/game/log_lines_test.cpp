#include "game/log_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mv {
namespace {

// A kill line too long for a log entry used to be cut as a whole, which
// could leave "... <b" or an unclosed "<b>" in the page. The names give way
// instead; the markup stays whole.
TEST(KillLines, LongNamesGiveWayToTheMarkup) {
    struct Case {
        const char* what;
        std::string attacker;  // row 1; empty: the victim's own row or the world
        std::string victim;    // row 0
        uint8_t attackerRow;
        std::string expected;
    };
    const std::string suicide = " <b>committed suicide</b>";
    const std::string world = " <b>was killed by the World</b>";
    const std::string killed = " <b>killed</b> ";
    const size_t room = LogRing::kMaxChars - killed.size();
    const std::string a(200, 'a');
    const std::string v(200, 'v');
    const std::string lt = "&lt;";
    std::string manyLt;
    for (int i = 0; i < 50; ++i) {
        manyLt += lt;
    }
    const std::string shortName = "bob";
    const Case cases[] = {
        {"suicide", "", v, 0, v.substr(0, LogRing::kMaxChars - suicide.size()) + suicide},
        {"world", "", v, 255, v.substr(0, LogRing::kMaxChars - world.size()) + world},
        {"both long: half each", a, v, 1,
         a.substr(0, room - room / 2) + killed + v.substr(0, room / 2)},
        {"short attacker", shortName, v, 1,
         shortName + killed + v.substr(0, room - shortName.size())},
        {"short victim", a, shortName, 1,
         a.substr(0, room - shortName.size()) + killed + shortName},
        {"escaped name cut between entities", "", std::string(50, '<'), 0,
         manyLt.substr(0, (LogRing::kMaxChars - suicide.size()) / 4 * 4) + suicide},
        {"fits: unchanged", shortName, "eve", 1, "bob <b>killed</b> eve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PlayerSlot> rows(18);
        rows[0].setName(c.victim);
        rows[1].setName(c.attacker);
        const std::optional<std::string> line = formatKillLine(rows, 0, c.attackerRow);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.expected);
        EXPECT_LE(line->size(), LogRing::kMaxChars);
    }
}

}  // namespace
}  // namespace mv
