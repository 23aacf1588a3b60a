/*
 * Exercises the host-side admin server over in-memory game state: pings, polls, key registration,
 * votekicks and the loop that accepts connections. The first fixture fills five vote slots, then
 * either calls the server directly or pushes raw request bytes through a connected socket pair, so
 * most tests run on one thread with a clock moved by hand. Keys land in the shared slots at
 * registration, and a vote must present its voter's key from the matching address, so tests
 * register players before voting. The second fixture puts the accept loop on its own thread behind
 * a real loopback listener and has to stop it in a fixed order.
 */
#include "peer/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "../game/capture_console.h"
#include "peer_bytes.h"
#include "peer_sockets.h"

namespace mv {
namespace {

using std::chrono::milliseconds;

constexpr CommunityId kHost = 100;
constexpr CommunityId kAnn = 101;
constexpr CommunityId kBob = 102;
constexpr CommunityId kCat = 103;
constexpr CommunityId kDan = 104;
constexpr CommunityId kNobody = 999;

uint32_t addressOf(CommunityId id) {
    return 0xC0000200u + static_cast<uint32_t>(id - 99);  // 192.0.2.1 for the host...
}

class AdminServerTest : public ::testing::Test {
protected:
    AdminServerTest() {
        AdminServerOptions options;
        options.readTimeout = milliseconds(300);  // incomplete requests end fast
        // Blocking is replaced by recording: the callback only appends the address and id, which
        // tests read back through blocks(). Keys come from a counter, so they are predictable,
        // distinct and non-zero.
        server_ = std::make_unique<AdminServer>(
            state_, clock_,
            [this](uint32_t address, CommunityId id) {
                std::lock_guard lock(blocksLock_);
                blocks_.emplace_back(address, id);
            },
            [this] { return nextKey_++; }, options);
        // Equal local and host ids make this machine the host, the condition under which the
        // accept loop serves connections.
        state_.localId = kHost;
        state_.hostId = kHost;
        MutexLock lock(state_.voteLock);
        // Ids go into slots 0 to 4 in order, so a filled slot's index is its id minus 100. Slots 5
        // to 17 keep id 0 and count as empty.
        state_.resizeTables(18);
        const CommunityId ids[] = {kHost, kAnn, kBob, kCat, kDan};
        for (size_t i = 0; i < std::size(ids); ++i) {
            state_.voteSlots[i].communityId = ids[i];
            state_.voteSlots[i].address = addressFromNumber(addressOf(ids[i]));
        }
    }

    // The address a player's tool connects from (the host's own: loopback).
    static uint32_t from(CommunityId id) { return id == kHost ? kLoopbackAddress : addressOf(id); }

    // Sends `request` as a peer at `peer` and returns everything answered.
    std::string exchange(const std::string& request, uint32_t peer = kLoopbackAddress) {
        // Everything happens on one thread: the request is written in full before the server reads
        // it, so it has to fit in the socket's buffer. The server's end must be closed before
        // readToEnd, which otherwise would have no end of stream to find. A request that is cut
        // short costs the 300 ms read timeout.
        SocketPair pair = connectedPair();
        sendAll(pair.client, request);
        server_->serveAdminConnection(pair.server, peer);
        pair.server.close();
        return readToEnd(pair.client);
    }

    uint32_t registerPlayer(CommunityId id) {
        // Registers from the address the slot expects. A refusal marks the test as failed but lets
        // it run on with key 0.
        const std::optional<uint32_t> key = server_->registerPlayer(id, from(id));
        EXPECT_TRUE(key.has_value()) << id;
        return key.value_or(0);
    }

    std::string vote(CommunityId voter, CommunityId target) {
        // A voter who is in no slot or has not registered votes with key 0, which the server
        // refuses. The lock covers only the lookup and is released before the server is called.
        uint32_t key = 0;
        {
            MutexLock lock(state_.voteLock);
            for (const VoteSlot& s : state_.voteSlots) {
                if (s.communityId == voter) {
                    key = s.key;
                }
            }
        }
        return server_->votekick(VotekickRequest{key, voter, target}, from(voter));
    }

    std::vector<std::pair<uint32_t, CommunityId>> blocks() {
        // Returns a copy taken under the lock, so callers can compare it without holding
        // blocksLock_.
        std::lock_guard lock(blocksLock_);
        return blocks_;
    }

    GameState state_;
    FakeClock clock_{1'000'000};
    uint32_t nextKey_ = 1000;
    std::mutex blocksLock_;
    std::vector<std::pair<uint32_t, CommunityId>> blocks_;
    // Declared last so that it is destroyed first: the server refers to state_ and clock_, and its
    // callbacks use nextKey_, blocksLock_ and blocks_.
    std::unique_ptr<AdminServer> server_;
};

TEST_F(AdminServerTest, RequestsThatGetNoAnswer) {
    const std::string unanswered[] = {
        rawHeader(1, 4, "XOLK") + le(0, 4),  // bad magic
        rawHeader(0, 4) + le(0, 4),          // type 0
        rawHeader(6, 4) + le(0, 4),          // type 6
        rawHeader(1, 513) + le(0, 4),        // length over the limit
        queryBytes(2),                       // unknown query kind
        registerBytes(kHost, 24) + std::string(16, '\0'),
        registerBytes(kHost, -1),
        votekickBytes(0, kAnn, kBob, 8),
        rawHeader(2, 0),  // QueryReply
        textBytes("hello"),
        "ZOLK",           // half a header, then nothing until the deadline
        rawHeader(1, 4),  // a header without its payload
    };
    // Each request gets a fresh socket pair, so one rejected request cannot affect the next. The
    // size in the message tells which entry failed.
    for (const std::string& request : unanswered) {
        EXPECT_EQ(exchange(request), "") << "request of " << request.size() << " bytes";
    }
}

TEST_F(AdminServerTest, PingIsAnsweredAlsoWithANegativeLength) {
    EXPECT_EQ(exchange(queryBytes(0)), rawHeader(2, 0));
    // 512 is the largest length accepted, as 513 goes unanswered in the test above. 0xFFFF is -1
    // when read as a signed 16-bit number.
    EXPECT_EQ(exchange(queryBytes(0, 512)), rawHeader(2, 0));
    EXPECT_EQ(exchange(queryBytes(0, 0xFFFF)), rawHeader(2, 0));
}

TEST_F(AdminServerTest, PollReplyListsEverySlot) {
    state_.votesNeeded = 2;
    {
        MutexLock lock(state_.voteLock);
        // 259 is 0x103, so the reply should carry 3 for this slot.
        state_.voteSlots[3].votesReceived = 259;  // only the low 8 bits travel
    }
    const std::string reply = exchange(queryBytes(1));
    // 8 bytes of header, 2 of kind, 2 of slot count, 4 of votes needed, then 18 records of 16
    // bytes: 16 + 288 = 304. The header's own length field still says 4.
    ASSERT_EQ(reply.size(), 304u);
    EXPECT_EQ(reply.substr(0, 12), rawHeader(2, 4) + le(1, 2) + le(18, 2));
    EXPECT_EQ(fromLe(reply, 12, 4), 2u);
    for (size_t slot = 0; slot < 18; ++slot) {
        const std::string record = reply.substr(16 + slot * 16, 16);
        // The five filled slots give 100 to 104; the empty ones are sent too, with id 0.
        const CommunityId expected = slot < 5 ? kHost + slot : 0;
        EXPECT_EQ(fromLe(record, 0, 8), expected) << slot;
        EXPECT_EQ(static_cast<int>(record[8]), slot == 3 ? 3 : 0) << slot;
        EXPECT_EQ(record.substr(9), std::string(7, '\0')) << slot;
    }
}

TEST_F(AdminServerTest, RegistrationTrustsOnlyTheAddressTheGameShows) {
    struct Case {
        CommunityId claimed;
        uint32_t peer;
        bool keyed;
    } cases[] = {
        {kAnn, addressOf(kBob), false},
        {kAnn, kLoopbackAddress, false},
        {kAnn, addressOf(kAnn), true},
        {kHost, addressOf(kHost), false},  // the host's own copy comes over loopback
        {kHost, kLoopbackAddress, true},
        {kNobody, kLoopbackAddress, false},
        {0, 0, false},  // an empty slot gets no key
    };
    for (const Case& c : cases) {
        const std::string reply = exchange(registerBytes(c.claimed), c.peer);
        if (c.keyed) {
            // An 8-byte header plus a 4-byte key. This one is fatal because the lines below index
            // into the reply.
            ASSERT_EQ(reply.size(), 12u) << c.claimed;
            EXPECT_EQ(reply.substr(0, 8), rawHeader(4, 4)) << c.claimed;
            EXPECT_NE(fromLe(reply, 8, 4), 0u) << c.claimed;
        } else {
            EXPECT_EQ(reply, textBytes(kInvalidRegistration)) << c.claimed;
        }
    }
}

TEST_F(AdminServerTest, KeysAreNeverZeroDifferBetweenSlotsAndAreKept) {
    // The source repeats itself and draws 0: neither may reach a slot.
    std::vector<uint32_t> draws = {0, 7, 7, 0, 7, 9};
    // Ann's registration draws 0 and then takes 7. Bob's draws 7, 0 and 7 again before it can take
    // 9. That uses up all six values, and at() would throw on a seventh draw.
    size_t next = 0;
    AdminServer server(state_, clock_, nullptr, [&] { return draws.at(next++); });
    EXPECT_EQ(server.registerPlayer(kAnn, addressOf(kAnn)), 7u);
    EXPECT_EQ(server.registerPlayer(kBob, addressOf(kBob)), 9u);
    EXPECT_EQ(server.registerPlayer(kAnn, addressOf(kAnn)), 7u);  // no new draw
    EXPECT_EQ(next, draws.size());
}

TEST(RegistrationKeyTest, SystemKeysAreNonZeroAndVary) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        const uint32_t key = newRegistrationKey();
        EXPECT_NE(key, 0u);
        seen.insert(key);
    }
    // At least 61 distinct keys are required, so up to three repeats would still pass.
    EXPECT_GT(seen.size(), 60u);  // 64 draws of 32 bits: a repeat is a broken source
}

TEST_F(AdminServerTest, VotesNeededFollowsTheRegisteredSlots) {
    // Indexed by the number of registered slots: half of them rounded up, but at least 1. Five
    // registered give 3, and none gives 1.
    const uint32_t expected[] = {1, 1, 1, 2, 2, 3, 3};
    for (uint32_t registered = 0; registered <= 6; ++registered) {
        {
            MutexLock lock(state_.voteLock);
            for (uint32_t i = 0; i < 18; ++i) {
                // A slot counts as registered by its non-zero key alone: with six registered, slot
                // 5 is counted although its id is 0.
                state_.voteSlots[i].key = i < registered ? 50 + i : 0;
            }
        }
        server_->recomputeVotesNeeded();
        EXPECT_EQ(state_.votesNeeded.load(), expected[registered]) << registered;
    }
}

TEST_F(AdminServerTest, VotekickRefusalsInOrder) {
    const uint32_t annKey = registerPlayer(kAnn);
    registerPlayer(kBob);
    // Several rows break more than one rule, and the answer shows which check comes first: voting
    // for oneself, then unknown ids, then the key. The first row has an unknown id and key 0 as
    // well, yet is refused for the self-vote. The last two rows show that a correct key counts
    // only from its owner's address.
    struct Case {
        const char* what;
        VotekickRequest request;
        uint32_t peer;
        std::string answer;
    } cases[] = {
        {"self, in no slot", {0, kNobody, kNobody}, addressOf(kAnn), kCannotVoteSelf},
        {"self", {annKey, kAnn, kAnn}, addressOf(kAnn), kCannotVoteSelf},
        {"target in no slot", {annKey, kAnn, kNobody}, addressOf(kAnn), kInvalidId},
        {"target 0", {annKey, kAnn, 0}, addressOf(kAnn), kInvalidId},
        {"voter in no slot", {annKey, kNobody, kBob}, addressOf(kAnn), kInvalidId},
        {"wrong key", {annKey + 1, kAnn, kBob}, addressOf(kAnn), kInvalidKey},
        {"never registered", {0, kCat, kBob}, addressOf(kCat), kInvalidKey},
        {"key from elsewhere", {annKey, kAnn, kBob}, addressOf(kCat), kInvalidKey},
        {"key over loopback", {annKey, kAnn, kBob}, kLoopbackAddress, kInvalidKey},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_->votekick(c.request, c.peer), c.answer) << c.what;
    }
    // None of the refusals may leave a trace in Ann's slot: no recorded vote and no started
    // cool-down.
    MutexLock lock(state_.voteLock);
    EXPECT_TRUE(state_.voteSlots[1].votedAgainst.empty());
    EXPECT_FALSE(state_.voteSlots[1].voteTimer.running());
}

TEST_F(AdminServerTest, CooldownAndRepeatedVotes) {
    for (CommunityId id : {kHost, kAnn, kBob, kCat, kDan}) {
        registerPlayer(id);
    }
    // Out of reach here, since no target gets more than one vote; that is why no block is expected
    // at the end.
    state_.votesNeeded = 3;
    EXPECT_EQ(vote(kAnn, kBob), kVotekickSuccessful);
    struct Step {
        int64_t advanceMs;
        CommunityId target;
        std::string answer;
    } steps[] = {
        {4200, kCat, "Please wait and try again in 11 seconds"},
        {10300, kCat, "Please wait and try again in 1 seconds"},  // 14.5 s
        {500, kBob, kAlreadyVoted},                               // 15.0 s
        {1000, kCat, kVotekickSuccessful},  // the refusal did not restart the cool-down
        {1000, kDan, "Please wait and try again in 14 seconds"},
    };
    // The advances add up from the first vote, and the cool-down lasts 15 s with the remainder
    // rounded up. At 4.2 s, 10.8 s are left and 11 is shown; at 14.5 s, 0.5 s shows as 1. The vote
    // for kCat at 16.0 s restarts it, so 14 s remain at 17.0 s.
    for (const Step& s : steps) {
        clock_.advanceMs(s.advanceMs);
        EXPECT_EQ(vote(kAnn, s.target), s.answer) << s.advanceMs;
    }
    EXPECT_TRUE(blocks().empty());
}

TEST_F(AdminServerTest, TheVoteThatReachesTheThresholdBlocks) {
    CaptureConsole console;
    for (CommunityId id : {kHost, kAnn, kBob, kCat}) {
        registerPlayer(id);
    }
    // Four registered slots give a threshold of 2. kDan is left unregistered: a target needs a
    // slot, not a key.
    server_->recomputeVotesNeeded();
    ASSERT_EQ(state_.votesNeeded.load(), 2u);

    EXPECT_EQ(vote(kAnn, kDan), kVotekickSuccessful);
    EXPECT_TRUE(blocks().empty());
    EXPECT_EQ(console.count("Kicking"), 0u);

    // Through the socket this time, as the host's own copy.
    uint32_t hostKey = 0;
    {
        MutexLock lock(state_.voteLock);
        hostKey = state_.voteSlots[0].key;
    }
    EXPECT_EQ(exchange(votekickBytes(hostKey, kHost, kDan), kLoopbackAddress),
              textBytes(kVotekickSuccessful));
    // The second vote reaches the threshold, and the block carries the address stored in kDan's
    // slot, not that of the voter.
    EXPECT_EQ(blocks(), (std::vector<std::pair<uint32_t, CommunityId>>{{addressOf(kDan), kDan}}));
    EXPECT_EQ(console.text(), "Kicking 104\n");

    EXPECT_EQ(vote(kBob, kDan), kVotekickSuccessful);  // past the threshold: blocked again
    EXPECT_EQ(blocks().size(), 2u);
    MutexLock lock(state_.voteLock);
    EXPECT_EQ(state_.voteSlots[4].votesReceived, 3u);
}

TEST_F(AdminServerTest, KickingPrintsTheIdUnsigned) {
    CaptureConsole console;
    {
        MutexLock lock(state_.voteLock);
        // The largest id would print as -1 if it were treated as signed. Slot 5 is the first empty
        // one, so no other player is displaced.
        state_.voteSlots[5].communityId = UINT64_MAX;
        state_.voteSlots[5].address = addressFromNumber(addressOf(kNobody));
    }
    registerPlayer(kAnn);
    state_.votesNeeded = 1;
    EXPECT_EQ(vote(kAnn, UINT64_MAX), kVotekickSuccessful);
    EXPECT_EQ(console.text(), "Kicking 18446744073709551615\n");
}

// Votes against the host count and show, but his own tool never blocks him,
// whatever the count.
TEST_F(AdminServerTest, TheHostIsNeverBlockedForVotes) {
    CaptureConsole console;
    for (CommunityId voter : {kHost, kAnn, kBob, kCat}) {
        registerPlayer(voter);
    }
    state_.votesNeeded = 1;
    // Three votes against a threshold of 1, so each of them would block any other target.
    for (CommunityId voter : {kAnn, kBob, kCat}) {
        EXPECT_EQ(vote(voter, kHost), kVotekickSuccessful) << voter;
    }
    EXPECT_TRUE(blocks().empty());
    EXPECT_EQ(console.count("Kicking"), 0u);
    {
        MutexLock lock(state_.voteLock);
        EXPECT_EQ(state_.voteSlots[0].votesReceived, 3u);
    }
    // Anybody else is blocked at the threshold as before.
    EXPECT_EQ(vote(kHost, kAnn), kVotekickSuccessful);
    EXPECT_EQ(blocks(), (std::vector<std::pair<uint32_t, CommunityId>>{{addressOf(kAnn), kAnn}}));
}

// The accept loop on a thread of its own, on a loopback listener.
class AcceptLoopTest : public AdminServerTest {
protected:
    void start(AdminServerOptions options) {
        // Shutting the listener down does not wake accept everywhere.
        options.acceptSlice = milliseconds(200);
        // Replaces the server built by the base fixture. The block callback is null and the key
        // constant because the tests here neither vote nor register.
        server_ = std::make_unique<AdminServer>(
            state_, clock_, nullptr, [] { return 5u; }, options);
        // The listener must be open before the thread starts, as the loop returns at once without
        // one.
        listener_.socket = listenOnLoopback(listener_.port);
        thread_ = std::jthread(
            [this](std::stop_token stop) { server_->adminAcceptLoop(listener_, stop); });
    }
    ~AcceptLoopTest() override {
        // The loop uses both server_ and listener_, so it is stopped and joined before either goes
        // away. A test that never called start() has no thread to join.
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        server_.reset();  // waits for the connection threads
    }

    Listener listener_;
    std::jthread thread_;
};

TEST_F(AcceptLoopTest, QueuedConnectionsWaitUntilTheLocalPlayerHosts) {
    // Set before the thread starts, so the loop never sees this machine as host until the test
    // changes it.
    state_.hostId = kAnn;
    start(AdminServerOptions{});
    Socket client = connectLoopback(listener_.port);
    sendAll(client, queryBytes(0));
    char byte = 0;
    size_t got = 0;
    // Connecting and sending succeed because the system queues the connection on the listener;
    // only the answer is held back.
    EXPECT_EQ(client.recv(&byte, 1, got, milliseconds(300)), kSocketTimedOut);
    state_.hostId = kHost;
    state_.noteChanges();  // as the monitor does after its refresh
    EXPECT_EQ(readToEnd(client), rawHeader(2, 0));
}

TEST_F(AcceptLoopTest, MissingListenerEndsAtOnce) {
    Listener closed;
    // Runs on the test's own thread, so a loop that waited here would hang the test. The result 1
    // reports the missing listener.
    EXPECT_EQ(server_->adminAcceptLoop(closed), 1);
}

TEST_F(AcceptLoopTest, IdlePeersAreDroppedAndDoNotStarveARealOne) {
    AdminServerOptions options;
    options.maxConnections = 4;
    options.readTimeout = milliseconds(60'000);  // only the bound frees places
    start(options);
    // Keeps the client ends open, so any connection that ends was ended by the server.
    std::vector<Socket> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(connectLoopback(listener_.port));
        sendAll(idle.back(), "ZO");  // half a header, then silence
    }
    Socket player = connectLoopback(listener_.port);
    sendAll(player, queryBytes(0));
    EXPECT_EQ(readToEnd(player), rawHeader(2, 0));
    // The limit checked is twice the configured maximum, 8 here, still far below the 41
    // connections made.
    EXPECT_LE(server_->activeConnections(), 2 * options.maxConnections);
    // The first idle peers were dropped to make room.
    EXPECT_EQ(readToEnd(idle.front()), "");
}

TEST_F(AcceptLoopTest, ASilentPeerIsDroppedAtItsDeadline) {
    AdminServerOptions options;
    options.readTimeout = milliseconds(200);
    start(options);
    Socket silent = connectLoopback(listener_.port);
    char byte = 0;
    // Starts at a non-zero value so that the 0 checked below must have been written by recv.
    // Result 0 with no bytes means an orderly close, unlike kSocketTimedOut, which would mean the
    // connection was still open.
    size_t got = 7;
    EXPECT_EQ(silent.recv(&byte, 1, got, kPatience), 0);
    EXPECT_EQ(got, 0u);  // closed by the server
}

}  // namespace
}  // namespace mv
