// The history file: what goes in comes back, whatever the names hold; a
// broken line costs that line; the file is the owner's alone.
#include "app/history_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mv {
namespace {

// Builds an entry whose text probes the format: the chat holds a '|' and an empty line, the kill
// line holds markup. The id doubles as the number paired with the player's name, so two entries
// with different ids differ in more than one field.
DepartedPlayer someone(CommunityId id, std::string name) {
    DepartedPlayer p;
    p.id = id;
    p.leftAtMs = 1799081823000;
    p.names = {"old", std::move(name)};
    // The name was moved into names just above, so it is read back from there. Setting players
    // first would find names empty.
    p.players = {{"Me", 1}, {p.names.back(), id}};
    p.chat = {"Me: hi | there", ""};
    p.kills = {"Me <b>killed</b> x"};
    return p;
}

TEST(HistoryFile, RoundTripsAnyName) {
    // Most of these hold a character the format itself uses: a raw tab would split a field, a
    // newline would split the entry, '|', '=' and '%' separate or escape. The empty name must come
    // back as a name, not vanish.
    const std::vector<std::string> names = {"plain", "tab\there", "new\nline",    "bar|and=eq",
                                            "100%",  "^1col",     "\x7f\x01\xff", ""};
    std::vector<DepartedPlayer> all;
    CommunityId id = 10;
    for (const std::string& name : names) {
        all.push_back(someone(id++, name));
    }
    const std::string text = encodeHistory(all);
    // Eight entries must give eight newlines. If the one inside "new\nline" were written raw,
    // there would be nine.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(all.size()))
        << "one line a player";
    EXPECT_EQ(decodeHistory(text), all);
}

TEST(HistoryFile, BrokenLinesAreSkipped) {
    const std::string good = encodeHistory({someone(7, "Bob")});
    // Where the good line is appended, a count of 1 shows that reading goes on past the broken
    // one. In the third case the x spoils only the first copy's id, so the second copy is the one
    // counted.
    const struct {
        const char* what;
        std::string text;
        size_t read;
    } cases[] = {
        {"good", good, 1},
        {"too few fields", "7\t1\tBob\n" + good, 1},
        {"id not a number", "x" + good + good, 1},
        {"id 0", "0\t1\tBob\t\t\t\n", 0},
        {"bad escape", "7\t1\tB%zz\t\t\t\n", 0},
        {"escape cut short", "7\t1\tB%4\t\t\t\n", 0},
        {"too many names", "7\t1\ta|b|c|d|e\t\t\t\n", 0},
        {"pair without '='", "7\t1\tBob\t5\t\t\n", 0},
        {"no newline at the end", good.substr(0, good.size() - 1), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeHistory(c.text).size(), c.read) << c.what;
    }
}

TEST(HistoryFile, WrittenWholeAndReadBackAcrossRuns) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("morvellan-history-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "history.txt").string();
    ASSERT_TRUE(writeHistoryFile(path, {someone(7, "Bob"), someone(8, "Carol")}));
    // The temporary name must be gone once the write has succeeded, leaving only the finished
    // file.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    MatchHistory next;
    ASSERT_TRUE(loadHistoryFile(path, next));
    const std::vector<DepartedPlayer> read = next.departed();
    ASSERT_EQ(read.size(), 2U);
    // Bob was written first and Carol last, so the last entry of the file comes back as the
    // newest.
    EXPECT_EQ(read[0].id, 8U) << "newest first";
    EXPECT_EQ(read[1].names.back(), "Bob");

    MatchHistory none;
    // A missing file counts as a successful load of an empty history, as on a first run.
    EXPECT_TRUE(loadHistoryFile((dir / "missing").string(), none));
    EXPECT_TRUE(none.departed().empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mv
