/*
 * Runs the host pass against a game state built by hand and checks whom it blocks, which slot it
 * returns as the host's, and what it asks of the ban cache. Each run fills the vote slots and the
 * player list with the same people, puts a recording engine behind the firewall, and reads the
 * outcome from the list of strings that engine keeps. The bans come from records the test stores
 * itself, since the fake cache only notes the requests made to it.
 */
#include "app/host_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/firewall/recording_engine.h"

namespace mv {
namespace {

constexpr CommunityId kLocal = 76561198000000001ULL;
constexpr CommunityId kBob = 76561198000000002ULL;
constexpr CommunityId kCarol = 76561198000000003ULL;
constexpr CommunityId kDave = 76561198000000004ULL;

// The ban cache as the pass sees it: getBanList is recorded, never sent;
// the cache is filled by the test.
class FakeBanCache final : public BanCache {
public:
    FakeBanCache(BanService& service, const Clock& clock) : BanCache(service, clock) {}
    // The span only views the caller's memory, so the ids are copied into a vector that is still
    // valid when the test compares them after the pass.
    void getBanList(std::span<CommunityId> ids, size_t minimum) override {
        calls.push_back({std::vector<CommunityId>(ids.begin(), ids.end()), minimum});
    }
    struct Call {
        std::vector<CommunityId> ids;
        size_t minimum;
    };
    std::vector<Call> calls;
};

// One player as both tables will hold him: the slot is the index into the vote slots and into the
// player list.
struct Row {
    uint32_t slot;
    CommunityId id;
    const char* address;
    uint32_t votes;
};

Ipv4 parse(const char* dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return addressFromNumber((a << 24) | (b << 16) | (c << 8) | d);
}

// One pass: rows, hostAddress, votesNeeded, streaming and banned are what it starts from; blocks
// and hostIndex are what it must leave and return. A hostIndex of -1 means that no row was taken
// as the host's.
struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* hostAddress;
    uint32_t votesNeeded;
    bool streaming;
    std::vector<CommunityId> banned;
    std::vector<std::string> blocks;
    int32_t hostIndex;
};

// The slots 0, 4 and 9 leave gaps, so a slot number cannot be mistaken for a position among the
// players present.
const std::vector<Row> kMatch = {
    {0, kLocal, "10.0.0.1", 0}, {4, kBob, "10.0.0.2", 0}, {9, kCarol, "10.0.0.3", 0}};

// Takes the rows by value, so kMatch itself stays unchanged for the other cases and calls can be
// nested to give votes to several players.
std::vector<Row> withVotes(std::vector<Row> rows, CommunityId id, uint32_t votes) {
    for (Row& row : rows) {
        if (row.id == id) {
            row.votes = votes;
        }
    }
    return rows;
}

// An entry in the recorded list is the id in decimal, a space and the dotted address.
const std::string kBobBlock = std::to_string(kBob) + " 10.0.0.2";
const std::string kCarolBlock = std::to_string(kCarol) + " 10.0.0.3";

TEST(HostPass, Rules) {
    // Votes must exceed the need: with 2 needed, Bob's 2 leave him alone and Carol's 3 block her.
    // A need of 0 turns vote blocking off, so even 7 votes do nothing. The local player is the
    // host throughout and is spared for bans and votes alike. When slots 4 and 9 share the host's
    // address, the later one, 9, is returned.
    const Case cases[] = {
        {"no players: nothing asked, nobody blocked", {}, "10.0.0.1", 2, true, {}, {}, -1},
        {"votes equal to the need are not enough, more are",
         withVotes(withVotes(kMatch, kBob, 2), kCarol, 3),
         "10.0.0.1",
         2,
         true,
         {},
         {kCarolBlock},
         0},
        {"votesNeeded 0 blocks nobody", withVotes(kMatch, kBob, 7), "10.0.0.1", 0, true, {}, {}, 0},
        {"the host is never blocked for a ban",
         kMatch,
         "10.0.0.1",
         2,
         true,
         {kLocal, kBob},
         {kBobBlock},
         0},
        {"the host is never blocked for votes either",
         withVotes(kMatch, kLocal, 3),
         "10.0.0.1",
         2,
         true,
         {},
         {},
         0},
        {"streaming off: a cached ban blocks nobody", kMatch, "10.0.0.1", 2, false, {kBob}, {}, 0},
        {"voted out and banned: blocked once",
         withVotes(kMatch, kBob, 3),
         "10.0.0.1",
         2,
         true,
         {kBob},
         {kBobBlock},
         0},
        {"a ban of someone absent blocks nobody", kMatch, "10.0.0.1", 2, true, {kDave}, {}, 0},
        {"host row: the last non-zero row at the host's address",
         {{0, kLocal, "10.0.0.1", 0}, {4, kBob, "10.0.0.2", 0}, {9, kCarol, "10.0.0.2", 0}},
         "10.0.0.2",
         2,
         true,
         {},
         {},
         9},
        {"empty rows at 0.0.0.0 are not the host", kMatch, "0.0.0.0", 2, true, {}, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameState state;
        FakeClock clock(1000);
        BanService client(state);
        FakeBanCache service(client, clock);
        service.setStreaming(c.streaming);
        for (CommunityId id : c.banned) {
            BanRecord record;
            record.communityId = id;
            record.isBanned = true;
            service.storeBanStatus(record);
        }
        state.localId = kLocal;
        state.hostId = kLocal;
        state.hostAddress = parse(c.hostAddress);
        state.votesNeeded = c.votesNeeded;
        std::vector<PlayerSlot> players(GameState::kInitialMaxClients);
        std::vector<CommunityId> present;
        {
            // The vote slots are written under voteLock, and the block ends so that the lock is
            // released before the pass runs.
            MutexLock lock(state.voteLock);
            for (const Row& row : c.rows) {
                VoteSlot& slot = state.voteSlots[row.slot];
                slot.communityId = row.id;
                slot.address = parse(row.address);
                slot.votesReceived = row.votes;
                players[row.slot].setCommunityId(row.id);
                players[row.slot].setAddress(parse(row.address));
                // The rows of each case are listed by rising slot, so this vector is also the slot
                // order in which the ids must be asked for.
                present.push_back(row.id);
            }
        }
        state.storePlayers(players);
        std::vector<std::string> blocks;
        // The engine writes to blocks, so blocks is declared first and outlives the firewall that
        // owns the engine.
        Firewall fw(std::make_unique<RecordingEngine>(blocks), clock);
        ASSERT_EQ(fw.Initialize(), 0);

        EXPECT_EQ(runHostPass(state, service, &fw), c.hostIndex);
        EXPECT_EQ(blocks, c.blocks);
        // Fatal on failure, because the lines below index the first call. The case without players
        // expects a call too, with no ids and a minimum of 0.
        ASSERT_EQ(service.calls.size(), 1U) << "getBanList once per pass";
        EXPECT_EQ(service.calls[0].ids, present) << "ids in slot order";
        EXPECT_EQ(service.calls[0].minimum, present.size());
        fw.UnblockAll();
    }
}

// A player voted out stays blocked pass after pass; once his block is
// lifted (it lapsed), the next pass adds a fresh one.
TEST(HostPass, RenewsTheBlockAfterALapse) {
    GameState state;
    FakeClock clock(1000);
    BanService client(state);
    FakeBanCache service(client, clock);
    state.localId = kLocal;
    state.hostId = kLocal;
    // Bob's 2 votes are more than the 1 needed, so each pass finds him voted out.
    state.votesNeeded = 1;
    std::vector<PlayerSlot> players(GameState::kInitialMaxClients);
    {
        MutexLock lock(state.voteLock);
        state.voteSlots[3].communityId = kBob;
        state.voteSlots[3].address = parse("10.0.0.2");
        state.voteSlots[3].votesReceived = 2;
    }
    players[3].setCommunityId(kBob);
    players[3].setAddress(parse("10.0.0.2"));
    state.storePlayers(players);
    std::vector<std::string> blocks;
    Firewall fw(std::make_unique<RecordingEngine>(blocks), clock);
    ASSERT_EQ(fw.Initialize(), 0);
    runHostPass(state, service, &fw);
    runHostPass(state, service, &fw);
    // Two passes leave a single entry: a player who is already blocked is not added again.
    EXPECT_EQ(blocks, std::vector<std::string>{kBobBlock});
    // Lifting the block by hand stands in for the lapse; the clock is not moved.
    fw.Unblock(kBob);
    EXPECT_TRUE(blocks.empty());
    runHostPass(state, service, &fw);
    EXPECT_EQ(blocks, std::vector<std::string>{kBobBlock});
    EXPECT_EQ(runHostPass(state, service, nullptr), -1) << "no firewall: still no crash";
    fw.UnblockAll();
}

}  // namespace
}  // namespace mv
