#include "game/game_data.h"

#include <gtest/gtest.h>

#include "app/firewall_hooks.h"
#include "firewall/firewall.h"
#include "tests/firewall/recording_engine.h"
#include "tests/game/capture_console.h"
#include "tests/game/game_image.h"

namespace mv {
namespace {

const Ipv4 kAlice{{10, 0, 0, 1}};
const Ipv4 kBob{{10, 0, 0, 2}};
const Ipv4 kCarol{{10, 0, 0, 3}};

class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        image.localId(111);
        image.server(18, "Server");
        ASSERT_TRUE(locateGameData(game, state));
    }
    bool refresh() { return refreshGameState(game, state, firewallHooks().unblockAll); }
    uint32_t votesReceived(size_t row) {
        MutexLock hold(state.voteLock);
        return state.voteSlots[row].votesReceived;
    }

    CaptureConsole out;
    GameImage image;
    GameState state;
    GameProcess game{image.memory};
};

TEST_F(Refresh, LocatesEveryBlockThroughItsSignature) {
    EXPECT_EQ(game.addresses.localId, GameImage::kLocalId);
    EXPECT_EQ(game.addresses.chat, GameImage::kChat);
    EXPECT_EQ(game.addresses.playerTable, GameImage::kPlayerTable);
    EXPECT_EQ(game.addresses.serverInfo, GameImage::kServerInfo);
    EXPECT_EQ(game.addresses.hostEndpoint, GameImage::kHostEndpoint);
    image.join(2, 222, kBob, 28960, "Bob");
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.localId.load(), 111u);
    EXPECT_EQ(state.copyPlayers()[2].name(), "Bob");
    EXPECT_EQ(state.presentCount.load(), 1u);
}

TEST(LocateGameData, NamesTheFirstMissingSignature) {
    const char* messages[] = {"Problem finding steam id..\n", "Problem finding chat info..\n",
                              "Problem finding connection info..\n",
                              "Problem finding server info..\n",
                              "Problem finding server address info..\n"};
    for (size_t missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(messages[missing]);
        CaptureConsole out;
        GameImage image;
        image.breakSignature(missing);
        if (missing < 4) {
            image.breakSignature(4);  // a later gap is never reported
        }
        GameState state;
        GameProcess game(image.memory);
        EXPECT_FALSE(locateGameData(game, state));
        EXPECT_EQ(out.text(), messages[missing]);
    }
}

TEST(LocateGameData, EmptiesBothTables) {
    CaptureConsole out;
    GameImage image;
    GameState state;
    std::vector<PlayerSlot> rows(18);
    rows[1].setCommunityId(5);
    state.storePlayers(rows);
    {
        MutexLock hold(state.voteLock);
        state.voteSlots[1].communityId = 5;
        state.voteSlots[1].key = 9;
    }
    GameProcess game(image.memory);
    ASSERT_TRUE(locateGameData(game, state));
    EXPECT_EQ(state.copyPlayers()[1].communityId(), 0u);
    MutexLock hold(state.voteLock);
    EXPECT_EQ(state.voteSlots[1].key, 0u);
}

TEST_F(Refresh, MaxClientsFollowsTheServerOnlyWithAName) {
    struct Step {
        uint32_t max;
        const char* name;
        uint32_t expectedRows;
    };
    const Step steps[] = {
        {12, "", 18},        // no server name: ignored
        {12, "Server", 12},  // taken over, printed once
        {12, "Server", 12},  // unchanged: not printed again
        {0, "Server", 12},   // zero rows: ignored
        {65, "Server", 12},  // above the limit: ignored
        {64, "Server", 64},  // the limit itself is taken
        {18, "Server", 18},
    };
    for (const Step& step : steps) {
        image.server(step.max, step.name);
        ASSERT_TRUE(refresh());
        EXPECT_EQ(state.maxClients.load(), step.expectedRows);
        EXPECT_EQ(state.copyPlayers().size(), step.expectedRows);
        EXPECT_EQ(game.players.size(), step.expectedRows);
    }
    EXPECT_EQ(out.count("Max Clients set to: 12\n"), 1u);
    EXPECT_EQ(out.count("Max Clients set to: 64\n"), 1u);
    EXPECT_EQ(out.count("Max Clients set to: 18\n"), 1u);
    EXPECT_EQ(out.count("Max Clients set to"), 3u);
}

TEST_F(Refresh, GrowingTheTableGivesEmptyVoteRows) {
    image.server(12, "Server");
    image.join(3, 333, kCarol, 1, "Carol");
    ASSERT_TRUE(refresh());
    {
        MutexLock hold(state.voteLock);
        ASSERT_EQ(state.voteSlots.size(), 12u);
        state.voteSlots[3].key = 77;
    }
    // A player already sits in row 15 of the game's table.
    image.join(15, 555, kBob, 2, "Late");
    image.server(18, "Server");
    ASSERT_TRUE(refresh());
    MutexLock hold(state.voteLock);
    ASSERT_EQ(state.voteSlots.size(), 18u);
    EXPECT_EQ(state.voteSlots[3].key, 77u);  // low rows keep their contents
    for (size_t i = 12; i < 18; ++i) {
        EXPECT_EQ(state.voteSlots[i].key, 0u);
        EXPECT_TRUE(state.voteSlots[i].votedAgainst.empty());
    }
    EXPECT_EQ(state.voteSlots[15].communityId, 555u);
}

TEST_F(Refresh, VoteRowsFollowTheirOccupants) {
    image.join(0, 100, kAlice, 1, "Alice");
    image.join(1, 200, kBob, 2, "Bob");
    image.join(2, 300, kCarol, 3, "Carol");
    ASSERT_TRUE(refresh());
    {
        MutexLock hold(state.voteLock);
        state.voteSlots[0].votedAgainst = {300};  // Alice and Bob vote against Carol
        state.voteSlots[0].votesCast = 1;
        state.voteSlots[0].key = 11;
        state.voteSlots[0].voteTimer.restart();
        state.voteSlots[1].votedAgainst = {300};
        state.voteSlots[2].votesReceived = 2;
    }
    // Carol leaves row 2 and rejoins in row 5: the votes against her hold.
    image.leave(2);
    image.join(5, 300, kCarol, 3, "Carol");
    // Alice is replaced in row 0 by Dave: her key, list and timer go.
    image.join(0, 400, kAlice, 1, "Dave");
    ASSERT_TRUE(refresh());
    MutexLock hold(state.voteLock);
    EXPECT_EQ(state.voteSlots[2].communityId, 0u);
    EXPECT_EQ(state.voteSlots[2].votesReceived, 0u);
    EXPECT_EQ(state.voteSlots[0].communityId, 400u);
    EXPECT_EQ(state.voteSlots[0].key, 0u);
    EXPECT_TRUE(state.voteSlots[0].votedAgainst.empty());
    EXPECT_EQ(state.voteSlots[0].votesCast, 0u);
    EXPECT_EQ(state.voteSlots[0].voteTimer.state(), Stopwatch::State::Idle);
    // Row 0 was emptied before row 5 was counted: only Bob's vote is left.
    EXPECT_EQ(state.voteSlots[5].communityId, 300u);
    EXPECT_EQ(state.voteSlots[5].votesReceived, 1u);
    EXPECT_EQ(state.voteSlots[1].votedAgainst, std::vector<CommunityId>{300});
    EXPECT_EQ(state.presentCount.load(), 3u);
}

TEST_F(Refresh, HostChangesResetTheLinkAndNameTheHost) {
    image.join(0, 111, kAlice, 28960, "^1Me");
    image.join(1, 222, kBob, 28960, "Bob");
    image.host(kBob, 28960);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 222u);
    EXPECT_EQ(state.hostAddress.load(), kBob);
    EXPECT_EQ(state.hostAdminPort.load(), 3061);
    EXPECT_EQ(out.count("Server set to: Bob\n"), 1u);

    // The link's progress is dropped on every host change.
    state.hostAdminPort.store(3065);
    state.hostEnabled.store(true);
    state.registered.store(true);
    state.registrationKey.store(42);
    state.hostVotesNeeded.store(1);
    {
        MutexLock lock(state.voteLock);
        state.voteSlots[0].hostVotes = 200;  // what the old host's tool said
    }

    // Same address, other port, other row: no change, no new line.
    image.host(kBob, 1);
    image.join(1, 999, kBob, 1, "Other");
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 222u);
    EXPECT_EQ(state.hostAdminPort.load(), 3065);
    EXPECT_EQ(out.count("Server set to"), 1u);

    // 0.0.0.0: no host, no row is looked for.
    image.host(Ipv4{}, 0);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 0u);
    EXPECT_EQ(state.hostAddress.load(), Ipv4{});
    EXPECT_EQ(state.hostAdminPort.load(), 3061);
    EXPECT_FALSE(state.hostEnabled.load());
    EXPECT_FALSE(state.registered.load());
    EXPECT_EQ(state.registrationKey.load(), 0u);
    // The page no longer shows the old host's counts.
    EXPECT_EQ(state.hostVotesNeeded.load(), 0u);
    {
        MutexLock lock(state.voteLock);
        EXPECT_EQ(state.voteSlots[0].hostVotes, 0u);
    }
    EXPECT_EQ(out.count("Server set to"), 1u);

    // An address no row has at that port: the host stays unknown.
    image.host(kCarol, 5);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 0u);
    EXPECT_EQ(out.count("Server set to"), 1u);
}

TEST_F(Refresh, EveryMatchingHostRowIsNamedAndTheLastKept) {
    image.join(2, 201, kBob, 28960, "First");
    image.join(4, 0, kBob, 28960, "");  // an empty row at the same endpoint
    image.join(6, 203, kBob, 28960, "Third");
    image.join(7, 204, kBob, 1, "OtherPort");
    image.host(kBob, 28960);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(out.count("Server set to: First\n"), 1u);
    EXPECT_EQ(out.count("Server set to: \n"), 1u);
    EXPECT_EQ(out.count("Server set to: Third\n"), 1u);
    EXPECT_EQ(out.count("Server set to"), 3u);
    EXPECT_EQ(state.hostId.load(), 203u);
}

TEST_F(Refresh, HostMovingAwayFromTheLocalPlayerLiftsEveryBlock) {
    InstalledFirewall fw;
    image.join(0, 111, kAlice, 28960, "Me");
    image.join(1, 222, kBob, 28960, "Bob");
    image.host(kAlice, 28960);
    ASSERT_TRUE(refresh());
    ASSERT_EQ(state.hostId.load(), 111u);  // the local player hosts
    ASSERT_EQ(fw->Block(0x0A000003, 333), 0);

    // The host moves to Bob: the local player's blocks go.
    image.host(kBob, 28960);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 222u);
    EXPECT_TRUE(fw->Entries().empty());

    // A move between two other players lifts nothing.
    ASSERT_EQ(fw->Block(0x0A000003, 333), 0);
    image.join(2, 333, kCarol, 28960, "Carol");
    image.host(kCarol, 28960);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(state.hostId.load(), 333u);
    EXPECT_EQ(fw->Entries().size(), 1u);
}

// Whatever the host endpoint moves to, once the local player no longer
// hosts, none of his blocks stays; while he still hosts, they all stay.
TEST_F(Refresh, BlocksGoWhenTheLocalPlayerStopsHostingWhereverTheHostGoes) {
    struct Case {
        const char* what;
        Ipv4 address;
        uint16_t port;
        bool blocksStay;
    };
    const Case cases[] = {
        {"to another player", kBob, 28960, false},
        {"to nobody (0.0.0.0)", Ipv4{}, 0, false},
        {"to an address no row holds", kCarol, 28960, false},
        {"to another player's address at a port no row holds", kBob, 1, false},
        {"to the local player's own row at another port", kAlice, 28961, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledFirewall fw;
        image.join(0, 111, kAlice, 28960, "Me");
        image.join(1, 222, kBob, 28960, "Bob");
        image.join(2, 111, kAlice, 28961, "MeAgain");
        image.host(kAlice, 28960);
        ASSERT_TRUE(refresh());
        ASSERT_EQ(state.hostId.load(), 111u);
        ASSERT_EQ(fw->Block(0x0A000004, 444), 0);
        ASSERT_EQ(fw->Block(0x0A000005, 555), 0);

        if (c.address == kAlice) {
            // The same address is no host change; go through another first.
            image.host(Ipv4{{10, 0, 0, 9}}, 7);
            image.join(3, 111, Ipv4{{10, 0, 0, 9}}, 7, "MeElsewhere");
            ASSERT_TRUE(refresh());
            ASSERT_EQ(state.hostId.load(), 111u);
        }
        image.host(c.address, c.port);
        ASSERT_TRUE(refresh());
        EXPECT_EQ(fw->Entries().size(), c.blocksStay ? 2u : 0u);
        image.leave(3);
        image.host(Ipv4{}, 0);
        ASSERT_TRUE(refresh());
    }
}

TEST_F(Refresh, FailsWhenTheGameCannotBeRead) {
    ASSERT_TRUE(refresh());
    image.memory.setUnreadable(kKillFeedAddress);
    EXPECT_FALSE(refresh());
    image.memory.setUnreadable(kKillFeedAddress, false);
    image.memory.setRunning(false);
    EXPECT_FALSE(refresh());
}

}  // namespace
}  // namespace mv
