#include "game/game_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mv {
namespace {

TEST(Addresses, SameAddressAndNumber) {
    EXPECT_EQ(sameAddress(Ipv4{{10, 0, 0, 1}}, Ipv4{{10, 0, 0, 2}}), 4);
    EXPECT_EQ(sameAddress(Ipv4{{9, 0, 0, 1}}, Ipv4{{10, 0, 0, 1}}), 1);
    EXPECT_EQ(sameAddress(Ipv4{}, Ipv4{}), 0);
    const uint32_t n = addressToNumber(Ipv4{{192, 168, 1, 20}});
    EXPECT_EQ(n >> 24, 192u);
    EXPECT_EQ(n & 0xFF, 20u);
    EXPECT_EQ(n, 0xC0A80114u);
    EXPECT_EQ(addressFromNumber(n), (Ipv4{{192, 168, 1, 20}}));
}

TEST(PlayerSlot, FieldsAtTheirOffsets) {
    PlayerSlot row;
    row.setName("^1Neo");
    row.setAddress(Ipv4{{1, 2, 3, 4}});
    row.setPort(28960);
    row.setCommunityId(76561197960287930ull);
    EXPECT_EQ(row.name(), "^1Neo");
    EXPECT_EQ(row.raw[174], 1);
    EXPECT_EQ(row.raw[177], 4);
    EXPECT_EQ(row.raw[178], 28960 & 0xFF);
    EXPECT_EQ(row.raw[220], 76561197960287930ull & 0xFF);
    EXPECT_EQ(row.communityId(), 76561197960287930ull);
}

// Bytes from the game may hold no NUL at all: the name stops at the row.
TEST(PlayerSlot, NameWithoutNulIsBoundedByTheRow) {
    PlayerSlot row;
    row.raw.fill('A');
    EXPECT_EQ(row.name().size(), PlayerSlot::kSize);
}

TEST(CountVotesAgainst, CountsRowsOnceAndSkipsEmptyRows) {
    GameState state;
    MutexLock hold(state.voteLock);
    state.voteSlots[0].communityId = 11;
    state.voteSlots[0].votedAgainst = {99, 99};
    state.voteSlots[1].communityId = 12;
    state.voteSlots[1].votedAgainst = {5, 99};
    state.voteSlots[2].communityId = 0;  // empty row, its list does not count
    state.voteSlots[2].votedAgainst = {99};
    EXPECT_EQ(state.countVotesAgainst(99), 2u);
    EXPECT_EQ(state.countVotesAgainst(5), 1u);
    EXPECT_EQ(state.countVotesAgainst(7), 0u);
}

TEST(GameState, ResizeKeepsLowRowsAndEmptiesNewOnes) {
    GameState state;
    EXPECT_EQ(state.maxClients.load(), 18u);
    {
        MutexLock hold(state.voteLock);
        state.voteSlots[3].communityId = 33;
        state.resizeTables(12);
    }
    EXPECT_EQ(state.copyPlayers().size(), 12u);
    MutexLock hold(state.voteLock);
    state.resizeTables(18);
    EXPECT_EQ(state.voteSlots.size(), 18u);
    EXPECT_EQ(state.voteSlots[3].communityId, 33u);
    EXPECT_EQ(state.voteSlots[15].communityId, 0u);
    EXPECT_EQ(state.maxClients.load(), 18u);
}

TEST(GameState, EmptyTablesZeroesEveryRow) {
    GameState state;
    std::vector<PlayerSlot> rows(18);
    rows[4].setCommunityId(44);
    state.storePlayers(rows);
    {
        MutexLock hold(state.voteLock);
        state.voteSlots[4].key = 7;
        state.voteSlots[4].votedAgainst = {1};
    }
    state.emptyTables();
    EXPECT_EQ(state.copyPlayers()[4].communityId(), 0u);
    MutexLock hold(state.voteLock);
    EXPECT_EQ(state.voteSlots[4].key, 0u);
    EXPECT_TRUE(state.voteSlots[4].votedAgainst.empty());
}

// Seven lines: the count is 7, entry 0 holds line 6, and reading from entry
// 1 gives lines 1..6 oldest first.
TEST(LogRing, WrapsAndReadsOldestFirst) {
    LogRing ring;
    for (int i = 0; i < 7; ++i) {
        ring.append("line" + std::to_string(i));
    }
    LogRing::Snapshot s = ring.snapshot();
    EXPECT_EQ(s.count, 7u);
    EXPECT_EQ(s.entries[0], "line6");
    EXPECT_EQ(s.inOrder(),
              (std::vector<std::string>{"line1", "line2", "line3", "line4", "line5", "line6"}));
    ring.clear(false);
    EXPECT_EQ(ring.count(), 7u);
    EXPECT_TRUE(ring.snapshot().inOrder().empty());
    ring.clear(true);
    EXPECT_EQ(ring.count(), 0u);

    ring.append(std::string(400, 'x'));
    EXPECT_EQ(ring.snapshot().entries[0].size(), LogRing::kMaxChars);
}

// The page must see every entry before or after an update, never torn;
// run under ThreadSanitizer this also proves the ring's locking.
TEST(LogRing, ReadersSeeWholeEntries) {
    LogRing ring;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            ring.append(std::string(100, static_cast<char>('a' + i % 26)));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        for (const std::string& line : ring.snapshot().inOrder()) {
            ASSERT_EQ(line, std::string(line.size(), line[0]));
        }
    }
    writer.join();
}

// Hosting needs an identity: with no local id (no game yet, or a player
// not signed in) the tool never acts as the host.
TEST(GameState, LocalIsHostNeedsALocalId) {
    struct Case {
        CommunityId localId;
        CommunityId hostId;
        bool hosting;
    } cases[] = {{0, 0, false}, {0, 5, false}, {5, 0, false}, {5, 6, false}, {5, 5, true}};
    for (const Case& c : cases) {
        GameState state;
        state.localId = c.localId;
        state.hostId = c.hostId;
        EXPECT_EQ(state.localIsHost(), c.hosting) << c.localId << " " << c.hostId;
    }
}

// A hosting period starts from empty local counts; a host change empties
// what the old host reported; changes the loops wait for bump the signal.
TEST(GameState, NoteChangesAndForgetHostCounts) {
    GameState state;
    auto fill = [&state] {
        MutexLock lock(state.voteLock);
        VoteSlot& slot = state.voteSlots[2];
        slot.communityId = 9;
        slot.key = 1234;
        slot.votedAgainst = {7};
        slot.votesCast = 1;
        slot.votesReceived = 3;
        slot.hostVotes = 4;
        state.votesNeeded = 2;
        state.hostVotesNeeded = 5;
    };
    auto local = [&state] {
        MutexLock lock(state.voteLock);
        const VoteSlot& slot = state.voteSlots[2];
        return std::vector<uint32_t>{slot.key, static_cast<uint32_t>(slot.votedAgainst.size()),
                                     slot.votesCast, slot.votesReceived, state.votesNeeded.load()};
    };
    auto shown = [&state] {
        MutexLock lock(state.voteLock);
        return std::vector<uint32_t>{state.voteSlots[2].hostVotes, state.hostVotesNeeded.load()};
    };
    const std::vector<uint32_t> counted{1234, 1, 1, 3, 2};
    const std::vector<uint32_t> empty{0, 0, 0, 0, 0};

    fill();
    uint64_t seen = state.signal.sequence();
    state.noteChanges();  // nothing changed
    EXPECT_EQ(state.signal.sequence(), seen);
    state.localId = 9;
    state.hostId = 8;
    state.noteChanges();  // a client: nothing is emptied
    EXPECT_NE(state.signal.sequence(), seen);
    EXPECT_EQ(local(), counted);
    state.registered = true;
    state.registrationKey = 1234;
    state.hostId = 9;
    seen = state.signal.sequence();
    state.noteChanges();  // hosting starts
    EXPECT_NE(state.signal.sequence(), seen);
    EXPECT_EQ(local(), empty);
    EXPECT_FALSE(state.registered.load());  // our own key went too
    EXPECT_EQ(state.registrationKey.load(), 0u);
    EXPECT_EQ(shown(), (std::vector<uint32_t>{4, 5}));
    fill();
    state.noteChanges();  // still the same period: counts stay
    EXPECT_EQ(local(), counted);

    const uint64_t epoch = state.hostEpoch();
    state.forgetHostCounts();
    EXPECT_NE(state.hostEpoch(), epoch);
    EXPECT_EQ(shown(), (std::vector<uint32_t>{0, 0}));
    EXPECT_FALSE(state.storeHostCounts(epoch, 1, {{9, 200}}));
    EXPECT_EQ(shown(), (std::vector<uint32_t>{0, 0}));
    EXPECT_TRUE(state.storeHostCounts(state.hostEpoch(), 1, {{9, 200}}));
    EXPECT_EQ(shown(), (std::vector<uint32_t>{200, 1}));
}

}  // namespace
}  // namespace mv
