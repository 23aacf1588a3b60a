/*
 * Runs chooseGameProcess over a table of candidate games, each a process id with its owner's user
 * id, and checks which one is picked and which are reported as skipped. An ordinary user gets only
 * their own games; root may take any, with a preference for the user who called sudo. Where
 * several qualify, the lowest process id wins.
 */
#include "platform/linux/game_process_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace mv {
namespace {

constexpr uint32_t kRoot = 0;
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;

TEST(GameProcessChoice, TakesOnlyAGameTheToolMayRead) {
    struct Case {
        const char* name;
        std::vector<GameCandidate> games;
        uint32_t self;
        std::optional<uint32_t> sudo;
        // 0 stands for no choice, as in the rows with no game or only another user's.
        uint32_t chosen;
        // Compared in order: candidates 200 and 100 must be reported as 100, 200. Games that were
        // allowed but not picked are left out, so root's rows expect an empty list.
        std::vector<uint32_t> skipped;
    };
    // In the sudo row for root, 100 is the lowest id overall, yet 250 is chosen because it is the
    // lower of Alice's two games. When Alice has none, the choice falls back to 100.
    const Case cases[] = {
        {"no game", {}, kAlice, std::nullopt, 0, {}},
        {"a user's own game", {{300, kAlice}}, kAlice, std::nullopt, 300, {}},
        {"another user's game is left alone", {{300, kBob}}, kAlice, std::nullopt, 0, {300}},
        {"a root game is left alone by a user", {{300, kRoot}}, kAlice, std::nullopt, 0, {300}},
        {"the user's own beside another's, whichever is lower",
         {{200, kBob}, {300, kAlice}, {100, kBob}},
         kAlice,
         std::nullopt,
         300,
         {100, 200}},
        {"the lowest of the user's own",
         {{500, kAlice}, {400, kAlice}},
         kAlice,
         std::nullopt,
         400,
         {}},
        {"sudo is not believed from an ordinary user",
         {{100, kBob}, {300, kAlice}},
         kAlice,
         kBob,
         300,
         {100}},
        {"root takes any: the lowest", {{300, kAlice}, {200, kBob}}, kRoot, std::nullopt, 200, {}},
        {"root through sudo prefers that user's game",
         {{100, kRoot}, {200, kBob}, {300, kAlice}, {250, kAlice}},
         kRoot,
         kAlice,
         250,
         {}},
        {"root through sudo, that user has none: the lowest",
         {{300, kBob}, {100, kRoot}},
         kRoot,
         kAlice,
         100,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GameChoice choice = chooseGameProcess(c.games, c.self, c.sudo);
        EXPECT_EQ(choice.processId, c.chosen);
        EXPECT_EQ(choice.skipped, c.skipped);
    }
}

}  // namespace
}  // namespace mv
