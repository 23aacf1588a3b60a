// The in-memory ban index alone: its answers for ends and scores, and its
// hash tables against a std::unordered_map under a long random sequence.
#include "server/store/ban_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace mv::server {
namespace {

constexpr Millis kT0 = 1'700'000'000'000;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(BanIndex, AnswersByEndAndScore) {
    struct Case {
        const char* what;
        BanIndex::BanEnd bans;
        int64_t score;
        Millis now;
        bool banned;
    };
    const Case cases[] = {
        {"no ban, no score", {}, 0, kT0, false},
        {"score only", {}, 7, kT0, false},
        {"negative score", {}, -3, kT0, false},
        {"permanent", {true, std::nullopt}, 0, kT0, true},
        {"permanent, at the end of time", {true, std::nullopt}, 0, kMax, true},
        {"permanent beside a timed one", {true, kT0 - 5}, 2, kT0, true},
        {"ends after now", {false, kT0 + 1}, 0, kT0, true},
        {"ends at now", {false, kT0}, 0, kT0, false},
        {"ended before now", {false, kT0 - 1}, 4, kT0, false},
        {"ends at the largest time", {false, kMax}, 0, kMax - 1, true},
        {"ends at the smallest time", {false, kMin}, 0, kMin, false},
        {"ends before a negative now", {false, -10}, 0, -11, true},
    };
    for (const Case& c : cases) {
        BanIndex index;
        const PlayerId player = 42;
        index.set(player, c.bans, c.score);
        const BanAnswer answer = index.answer(player, c.now);
        EXPECT_EQ(answer.player, player) << c.what;
        EXPECT_EQ(answer.banned, c.banned) << c.what;
        EXPECT_EQ(answer.score, c.score) << c.what;
        // The end of the active ban; none when permanent or not banned.
        const std::optional<Millis> expires =
            c.banned && !c.bans.permanent ? c.bans.latest : std::nullopt;
        EXPECT_EQ(answer.expiresAt, expires) << c.what;
        // Setting him to nothing forgets him in both tables.
        index.set(player, {}, 0);
        EXPECT_FALSE(index.answer(player, c.now).banned) << c.what;
        EXPECT_EQ(index.answer(player, c.now).score, 0) << c.what;
        EXPECT_EQ(index.bannedPlayers() + index.scoredPlayers(), 0u) << c.what;
    }
}

TEST(BanIndex, KeepsOrderDuplicatesAndLeavesOutInvalidIds) {
    BanIndex index;
    index.set(5, {true, std::nullopt}, 0);
    index.set(6, {false, kT0 - 1}, 2);
    index.set(7, {}, 1);
    index.set(0, {true, std::nullopt}, 9);   // not a player: ignored
    index.set(-4, {true, std::nullopt}, 9);  // nor this
    const std::vector<BanAnswer> answers = index.answers({5, 0, 6, -3, 7, 8, kMax, 5}, kT0);
    const std::vector<BanAnswer> expected = {{5, true, 0, {}},     {6, false, 2, {}},
                                             {7, false, 1, {}},    {8, false, 0, {}},
                                             {kMax, false, 0, {}}, {5, true, 0, {}}};
    ASSERT_EQ(answers.size(), expected.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].player, expected[i].player) << i;
        EXPECT_EQ(answers[i].banned, expected[i].banned) << i;
        EXPECT_EQ(answers[i].score, expected[i].score) << i;
    }
    EXPECT_EQ(index.bannedPlayers(), 2u);
    EXPECT_EQ(index.scoredPlayers(), 2u);
}

// Puts and erases over a small key range (so that runs collide, wrap
// round the table's end and are cut by deletions), checked against a map
// after every step and in full at intervals.
TEST(FlatTable, MatchesAMapUnderRandomPutsAndErases) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 random(seed);
        FlatTable table;
        std::unordered_map<int64_t, int64_t> model;
        // Runs of near ids, far ids, and the extremes of the key space.
        std::vector<int64_t> keys;
        for (int64_t k = 1; k <= 600; ++k) {
            keys.push_back(k);
        }
        for (int i = 0; i < 200; ++i) {
            keys.push_back(static_cast<int64_t>(random() >> 1) | 1);
        }
        keys.push_back(kMax);
        keys.push_back(kMin);
        keys.push_back(-1);
        for (int step = 0; step < 40000; ++step) {
            const int64_t key = keys[random() % keys.size()];
            // Mostly puts at first, mostly erases later: the table grows
            // and then empties while large.
            const bool put = random() % 100 < (step < 20000 ? 70u : 30u);
            if (put) {
                const auto value = static_cast<int64_t>(random());
                table.put(key, value);
                model[key] = value;
            } else {
                table.erase(key);
                model.erase(key);
            }
            ASSERT_EQ(table.size(), model.size()) << "seed " << seed << " step " << step;
            const auto found = table.find(key);
            ASSERT_EQ(found.has_value(), model.contains(key))
                << "seed " << seed << " step " << step;
            if (step % 997 == 0) {
                for (const int64_t k : keys) {
                    const auto it = model.find(k);
                    const auto got = table.find(k);
                    ASSERT_EQ(got.has_value(), it != model.end()) << k << " at step " << step;
                    if (got) {
                        ASSERT_EQ(*got, it->second) << k << " at step " << step;
                    }
                }
            }
        }
    }
}

// Erasing by value in small slices, over runs that wrap round the table's
// end, leaves exactly the keys whose values lie outside the range, each
// still found; a sparse table then shrinks and keeps them.
TEST(FlatTable, ErasesValuesInARangeSliceBySlice) {
    for (const size_t slice : {size_t{1}, size_t{7}, size_t{4096}}) {
        std::mt19937_64 random(slice);
        FlatTable table;
        std::unordered_map<int64_t, int64_t> model;
        for (int i = 0; i < 3000; ++i) {
            // Near keys collide into long runs; values spread over [0, 100).
            const int64_t key = i % 2 == 0 ? i + 1 : static_cast<int64_t>(random() >> 1) | 1;
            const auto value = static_cast<int64_t>(random() % 100);
            table.put(key, value);
            model[key] = value;
        }
        const size_t before = table.memoryBytes();
        size_t next = 0;
        int calls = 0;
        do {
            next = table.eraseValuesIn(next, slice, 5, 99);
            ++calls;
        } while (next != 0 && calls < 1'000'000);
        ASSERT_EQ(next, 0u) << "slice " << slice;
        std::erase_if(model, [](const auto& kv) { return kv.second >= 5; });
        ASSERT_EQ(table.size(), model.size()) << "slice " << slice;
        for (const auto& [key, value] : model) {
            ASSERT_EQ(table.find(key), value) << key << ", slice " << slice;
        }
        table.shrinkIfSparse();
        EXPECT_LT(table.memoryBytes(), before) << "slice " << slice;
        EXPECT_EQ(table.size(), model.size()) << "slice " << slice;
        for (const auto& [key, value] : model) {
            ASSERT_EQ(table.find(key), value) << key << ", slice " << slice;
        }
    }
}

TEST(FlatTable, ZeroIsNeverAKey) {
    FlatTable table;
    table.put(0, 5);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.find(0).has_value());
    table.put(16, 1);
    table.erase(0);
    EXPECT_EQ(table.find(16), 1);
}

// A sweep drops the ended bans only: a player swept answers as he did
// before, and the table gives back its memory when most were ended.
TEST(BanIndex, SweepDropsEndedBansAndKeepsTheRest) {
    BanIndex index;
    index.set(1, {true, std::nullopt}, 0);   // permanent
    index.set(2, {false, kT0 + 1}, 0);       // ends after the sweep's time
    index.set(3, {false, kT0}, 5);           // ends at it
    index.set(4, {true, kT0 - 10}, 0);       // permanent beside an ended one
    for (PlayerId p = 100; p < 1100; ++p) {  // ended long ago
        index.set(p, {false, kT0 - p}, 0);
    }
    const std::vector<PlayerId> asked = {1, 2, 3, 4, 100, 1099, 5000};
    const std::vector<BanAnswer> before = index.answers(asked, kT0);
    const size_t bytes = index.memoryBytes();
    size_t next = 0;
    do {
        next = index.sweepEnded(next, 64, kT0);
    } while (next != 0);
    EXPECT_EQ(index.bannedPlayers(), 3u);  // 1, 2 and 4
    EXPECT_LT(index.memoryBytes(), bytes);
    EXPECT_EQ(index.scoredPlayers(), 1u);  // a score is not a ban
    const std::vector<BanAnswer> after = index.answers(asked, kT0);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].banned, before[i].banned) << asked[i];
        EXPECT_EQ(after[i].score, before[i].score) << asked[i];
        EXPECT_EQ(after[i].expiresAt, before[i].expiresAt) << asked[i];
    }
    EXPECT_EQ(index.answer(2, kT0).expiresAt, kT0 + 1);
}

// One million scored players and a hundred thousand bans fit the budget
// the server is sized for.
TEST(BanIndex, FullSizeFitsInSixtyFourMebibytes) {
    BanIndex index;
    for (PlayerId p = 1; p <= 1'000'000; ++p) {
        index.set(p, p % 10 == 0 ? BanIndex::BanEnd{true, std::nullopt} : BanIndex::BanEnd{},
                  static_cast<int64_t>(p % 7) + 1);
    }
    EXPECT_EQ(index.scoredPlayers(), 1'000'000u);
    EXPECT_EQ(index.bannedPlayers(), 100'000u);
    EXPECT_LE(index.memoryBytes(), size_t{64} << 20);
    EXPECT_TRUE(index.answer(999'990, kT0).banned);
    EXPECT_EQ(index.answer(999'990, kT0).score, 999'990 % 7 + 1);
}

}  // namespace
}  // namespace mv::server
