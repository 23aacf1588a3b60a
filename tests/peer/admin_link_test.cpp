#include "peer/admin_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/host_pass.h"
#include "peer_bytes.h"
#include "peer_sockets.h"
#include "tests/firewall/recording_engine.h"

namespace mv {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kHostAddress = 0xC0000201;  // 192.0.2.1
constexpr CommunityId kLocal = 501;
constexpr CommunityId kHostId = 500;

// A host's tool that answers each request with scripted bytes and keeps
// what it was sent.
class ScriptedHost {
public:
    using Script = std::function<std::string(const std::string& request)>;

    explicit ScriptedHost(Script script) : script_(std::move(script)) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~ScriptedHost() {
        thread_.request_stop();
        thread_.join();
    }

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(lock_);
        return requests_;
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            Socket connection;
            if (listener_.accept(connection, nullptr, milliseconds(50)) != 0) {
                continue;
            }
            std::string request(8, '\0');
            if (readFully(connection, request.data(), 8,
                          std::chrono::steady_clock::now() + kPatience) != 0) {
                continue;
            }
            const auto length = static_cast<int16_t>(fromLe(request, 6, 2));
            if (length > 0) {
                std::string payload(static_cast<size_t>(length), '\0');
                readFully(connection, payload.data(), payload.size(),
                          std::chrono::steady_clock::now() + kPatience);
                request += payload;
            }
            {
                std::lock_guard lock(lock_);
                requests_.push_back(request);
            }
            sendAll(connection, script_(request));
            connection.shutdownSend();
            readToEnd(connection);
        }
    }

    Script script_;
    uint16_t port_ = 0;
    Socket listener_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::jthread thread_;
};

// Every port refuses, except those given a scripted host.
class ScriptedConnector final : public HostConnector {
public:
    int32_t connect(uint32_t address, uint16_t port, Socket& out) override {
        ScriptedHost* host = nullptr;
        {
            std::lock_guard lock(lock_);
            attempts_.emplace_back(address, port);
            const auto it = hosts_.find(port);
            host = it != hosts_.end() ? it->second : nullptr;
        }
        if (host == nullptr) {
            out.close();
            return 111;  // refused (a dropped packet's time-out looks the same here)
        }
        out = connectLoopback(host->port());
        return 0;
    }
    // Only `port` leads to `host` from now on.
    void hostOn(uint16_t port, ScriptedHost& host) {
        std::lock_guard lock(lock_);
        hosts_.clear();
        hosts_[port] = &host;
    }
    // Every port leads where `hosts` says, the others refuse.
    void serve(const std::map<uint16_t, ScriptedHost*>& hosts) {
        std::lock_guard lock(lock_);
        hosts_ = hosts;
    }
    std::vector<uint16_t> ports() {
        std::lock_guard lock(lock_);
        std::vector<uint16_t> out;
        for (const auto& a : attempts_) {
            out.push_back(a.second);
        }
        return out;
    }
    std::vector<std::pair<uint32_t, uint16_t>> attempts() {
        std::lock_guard lock(lock_);
        return attempts_;
    }
    void forget() {
        std::lock_guard lock(lock_);
        attempts_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::pair<uint32_t, uint16_t>> attempts_;
    std::map<uint16_t, ScriptedHost*> hosts_;
};

// A host that answers pings, registrations with `registerReply`, polls with
// `pollReply` and votes with `voteReply`.
struct Replies {
    std::string registerReply = rawHeader(4, 4) + le(0xBEEF, 4);
    std::string pollReply = rawHeader(2, 4) + le(1, 2) + le(0, 2) + le(1, 4);
    std::string voteReply = textBytes("Votekick successful");
};

std::string reply(const Replies& r, const std::string& request) {
    switch (fromLe(request, 4, 2)) {
        case 1:
            return fromLe(request, 8, 2) == 0 ? rawHeader(2, 0) : r.pollReply;
        case 4:
            return r.registerReply;
        case 5:
            return r.voteReply;
        default:
            return "";
    }
}

class AdminLinkTest : public ::testing::Test {
protected:
    AdminLinkTest() {
        state_.localId = kLocal;
        state_.hostId = kHostId;
        state_.hostAddress = addressFromNumber(kHostAddress);
        state_.hostAdminPort = kAdminPortFirst;
        state_.gameFound = true;
    }

    ScriptedHost& host() {
        if (!host_) {
            host_ = std::make_unique<ScriptedHost>(
                [this](const std::string& request) { return reply(replies_, request); });
        }
        return *host_;
    }

    GameState state_;
    FakeClock clock_;
    Replies replies_;
    std::unique_ptr<ScriptedHost> host_;
    ScriptedConnector connector_;
    AdminLink link_{state_, connector_, clock_, kPatience};
};

TEST_F(AdminLinkTest, FinderWalksToTheHostsPortThenPingsAndRegisters) {
    connector_.hostOn(3064, host());
    const milliseconds zero{0};
    EXPECT_EQ(link_.finderTurn(), zero);
    EXPECT_EQ(link_.finderTurn(), zero);
    EXPECT_EQ(link_.finderTurn(), zero);
    EXPECT_FALSE(state_.hostEnabled.load());
    // Found and holding a key: the finder rests until it is woken.
    EXPECT_EQ(link_.finderTurn(), kUntilChanged);
    EXPECT_TRUE(state_.hostEnabled.load());
    EXPECT_TRUE(state_.registered.load());
    EXPECT_EQ(state_.registrationKey.load(), 0xBEEFu);
    EXPECT_EQ(connector_.ports(), (std::vector<uint16_t>{3061, 3062, 3063, 3064, 3064}));
    EXPECT_EQ(host().requests(), (std::vector<std::string>{queryBytes(0), registerBytes(kLocal)}));

    // Woken (a change, a failed poll), it pings; registration again only
    // after 5 s.
    EXPECT_EQ(link_.finderTurn(), kUntilChanged);
    EXPECT_EQ(host().requests().size(), 3u);
    clock_.advanceMs(5001);
    EXPECT_EQ(link_.finderTurn(), kUntilChanged);
    EXPECT_EQ(host().requests().size(), 5u);
    EXPECT_EQ(host().requests().back(), registerBytes(kLocal));
}

// The sweep heals: no failure pins a port, a foreign program is passed by,
// a found host that stops answering is looked for from the port after his,
// and only a whole round without him clears hostEnabled.
TEST_F(AdminLinkTest, FinderSweepsTable) {
    ScriptedHost tool([this](const std::string& request) { return reply(replies_, request); });
    ScriptedHost foreign([](const std::string&) { return std::string("HTTP/1.1 400\r\n\r\n"); });
    ScriptedHost* const T = &tool;
    ScriptedHost* const F = &foreign;
    std::vector<uint16_t> round;  // 3065..3072, 3061..3063
    for (uint16_t p = 3065; p <= kAdminPortLast; ++p) {
        round.push_back(p);
    }
    for (uint16_t p = kAdminPortFirst; p < 3064; ++p) {
        round.push_back(p);
    }
    auto join = [](std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::map<uint16_t, ScriptedHost*> before;  // until the host is found (none: not found)
        std::map<uint16_t, ScriptedHost*> after;   // then
        std::vector<uint16_t> ports;               // tried after the change, in order
        size_t laterFrom;                          // from this turn on (0: never)...
        std::map<uint16_t, ScriptedHost*> later;   // ...the ports lead here
        bool enabledAfter;
        milliseconds lastDelay;
        uint16_t portAfter;
    } cases[] = {
        {"a foreign program on 3062 does not hide the tool on 3064",
         {},
         {{3062, F}, {3064, T}},
         {3061, 3062, 3063, 3064},
         0,
         {},
         true,
         kUntilChanged,
         3064},
        {"a foreign program alone: one round, then hostEnabled stays clear and the finder pauses",
         {},
         {{3062, F}},
         {3061, 3062, 3063, 3064, 3065, 3066, 3067, 3068, 3069, 3070, 3071, 3072},
         0,
         {},
         false,
         kSweepPause,
         3061},
        {"a found host that stops answering is looked for after his port, wrapping",
         {{3064, T}},
         {{3062, T}},
         {3064, 3065, 3066, 3067, 3068, 3069, 3070, 3071, 3072, 3061, 3062},
         0,
         {},
         true,
         kUntilChanged,
         3062},
        {"a host back on his port is found at the end of the round",
         {{3064, T}},
         {},
         join(join({3064}, round), {3064}),
         2,
         {{3064, T}},
         true,
         kUntilChanged,
         3064},
        {"a whole round without the host clears hostEnabled and pauses",
         {{3064, T}},
         {},
         join(join({3064}, round), {3064}),
         0,
         {},
         false,
         kSweepPause,
         3065},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GameState state;
        state.localId = kLocal;
        state.hostId = kHostId;
        state.hostAddress = addressFromNumber(kHostAddress);
        state.hostAdminPort = kAdminPortFirst;
        state.gameFound = true;
        state.registered = true;  // registration exchanges are another test's
        state.registrationKey = 77;
        AdminLink link(state, connector_, clock_, kPatience);
        connector_.serve(c.before);
        for (int turn = 0; !c.before.empty() && !state.hostEnabled.load() && turn < 20; ++turn) {
            link.finderTurn();
        }
        ASSERT_EQ(state.hostEnabled.load(), !c.before.empty());
        const bool losesHost = !c.before.empty();
        connector_.serve(c.after);
        connector_.forget();
        std::vector<milliseconds> delays;
        for (size_t turn = 0; turn < c.ports.size(); ++turn) {
            if (c.laterFrom != 0 && turn == c.laterFrom) {
                connector_.serve(c.later);
            }
            delays.push_back(link.finderTurn());
            if (turn + 1 < c.ports.size()) {
                EXPECT_EQ(delays.back(), milliseconds(0)) << "turn " << turn;
                if (losesHost) {
                    EXPECT_TRUE(state.hostEnabled.load()) << "turn " << turn;
                }
            }
        }
        EXPECT_EQ(connector_.ports(), c.ports);
        EXPECT_EQ(delays.back(), c.lastDelay);
        EXPECT_EQ(state.hostEnabled.load(), c.enabledAfter);
        EXPECT_EQ(state.hostAdminPort.load(), c.portAfter);
    }
}

// Each loop has its own wake-up: a timed-out wait of the finder (on the
// same signal) does not take the wake-up that a votekick left for the
// poller.
TEST_F(AdminLinkTest, TheFindersWaitDoesNotTakeThePollersWakeUp) {
    std::stop_source stop;
    const uint64_t seen = state_.signal.sequence();
    link_.wakePoller();
    state_.signal.waitChange(stop.get_token(), seen, std::chrono::steady_clock::now());
    EXPECT_TRUE(state_.signal.waitChangeOrPoll(stop.get_token(), seen,
                                               std::chrono::steady_clock::now() + kPatience));
    // Taken once, it is gone.
    EXPECT_FALSE(
        state_.signal.waitChangeOrPoll(stop.get_token(), seen, std::chrono::steady_clock::now()));
}

TEST_F(AdminLinkTest, NoHostAddressNoConnection) {
    state_.hostAddress = Ipv4{};
    EXPECT_EQ(link_.finderTurn(), kUntilChanged);
    char text[kVotekickTextBytes] = "untouched";
    EXPECT_EQ(link_.requestVotekick(7, text), kVotekickUnreachable);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(connector_.attempts().empty());
}

TEST_F(AdminLinkTest, TheHostsOwnCopyConnectsToLoopbackAndDoesNotPoll) {
    state_.hostId = kLocal;
    state_.hostEnabled = true;
    state_.votekickRequested = true;
    EXPECT_EQ(link_.pollerTurn(), kUntilChanged);
    EXPECT_TRUE(connector_.attempts().empty());
    link_.finderTurn();
    ASSERT_EQ(connector_.attempts().size(), 1u);
    EXPECT_EQ(connector_.attempts()[0].first, kLoopbackAddress);
}

// The host's own copy talks to its own admin server until it holds a key,
// then sleeps until the state changes; a client keeps pinging.
// The finder talks to the host's tool on a timer only until it holds a key;
// then a client's poller watches the host, and the host's own copy has
// nothing to watch.
TEST_F(AdminLinkTest, TheFinderRestsOnceItHoldsAKey) {
    connector_.hostOn(3061, host());
    struct Case {
        const char* what;
        CommunityId hostId;
        std::string registerReply;
        milliseconds delay;
        bool registeredAfter;
    } cases[] = {
        {"a client with a key rests", kHostId, rawHeader(4, 4) + le(0xBEEF, 4), kUntilChanged,
         true},
        {"the host's own copy with a key rests", kLocal, rawHeader(4, 4) + le(0xBEEF, 4),
         kUntilChanged, true},
        {"a client refused a key pings again in 2 s", kHostId,
         textBytes("Invalid id provided when registering"), kPingPeriod, false},
    };
    for (const Case& c : cases) {
        state_.hostId = c.hostId;
        state_.registered = false;
        state_.registrationKey = 0;
        replies_.registerReply = c.registerReply;
        EXPECT_EQ(link_.finderTurn(), c.delay) << c.what;
        EXPECT_EQ(state_.registered.load(), c.registeredAfter) << c.what;
    }
}

// A client's poller is the one that talks to a found host on a timer: a
// poll registers again (a host's tool that restarted hands out a new key),
// and a poll that fails wakes the resting finder and is tried again only
// after kRetryPause, however often the poller is woken meanwhile.
TEST_F(AdminLinkTest, ThePollerWatchesTheHost) {
    connector_.hostOn(3061, host());
    state_.hostEnabled = true;
    state_.registered = true;
    state_.registrationKey = 0xBEEF;
    replies_.registerReply = rawHeader(4, 4) + le(0xF00D, 4);
    clock_.advanceMs(10'000);
    EXPECT_EQ(link_.pollerTurn(), milliseconds(10'000));
    EXPECT_EQ(host().requests(), (std::vector<std::string>{queryBytes(1), registerBytes(kLocal)}));
    EXPECT_EQ(state_.registrationKey.load(), 0xF00Du);

    connector_.hostOn(3099, host());  // the host's port stops answering
    connector_.forget();
    clock_.advanceMs(10'000);
    const uint64_t before = state_.signal.sequence();
    EXPECT_EQ(link_.pollerTurn(), kRetryPause);
    EXPECT_GT(state_.signal.sequence(), before);  // the finder is woken
    clock_.advanceMs(400);
    EXPECT_EQ(link_.pollerTurn(), milliseconds(600));
    EXPECT_EQ(connector_.attempts().size(), 1u);
    clock_.advanceMs(600);
    EXPECT_EQ(link_.pollerTurn(), kRetryPause);
    EXPECT_EQ(connector_.attempts().size(), 2u);

    connector_.hostOn(3061, host());  // back
    clock_.advanceMs(1000);
    EXPECT_EQ(link_.pollerTurn(), milliseconds(10'000));
    EXPECT_EQ(host().requests().size(), 4u);
}

TEST_F(AdminLinkTest, RegistrationRepliesTable) {
    connector_.hostOn(3061, host());
    struct Case {
        const char* what;
        std::string reply;
        uint32_t keyAfter;
        bool registeredAfter;
    } cases[] = {
        {"refusal keeps the key", textBytes("Invalid id provided when registering"), 77, true},
        {"a key replaces it", rawHeader(4, 4) + le(0x1234, 4), 0x1234, true},
        {"an unexpected type clears it", rawHeader(2, 0), 0, false},
        {"a bad header changes nothing", rawHeader(4, 4, "ZOLQ") + le(5, 4), 77, true},
        {"a key that never comes changes nothing", rawHeader(4, 4), 77, true},
    };
    for (const Case& c : cases) {
        state_.registrationKey = 77;
        state_.registered = true;
        replies_.registerReply = c.reply;
        link_.registerWithHost();
        EXPECT_EQ(state_.registrationKey.load(), c.keyAfter) << c.what;
        EXPECT_EQ(state_.registered.load(), c.registeredAfter) << c.what;
    }
}

TEST_F(AdminLinkTest, PollStopsAtTheFirstEmptyRecord) {
    connector_.hostOn(3061, host());
    {
        MutexLock lock(state_.voteLock);
        state_.resizeTables(18);
        const CommunityId ids[] = {201, 202, 203, 201};
        for (size_t i = 0; i < 4; ++i) {
            state_.voteSlots[i].communityId = ids[i];
            state_.voteSlots[i].hostVotes = 9;
            state_.voteSlots[i].votesReceived = 1;
        }
    }
    auto record = [](CommunityId id, int votes) {
        return le(id, 8) + std::string(1, static_cast<char>(votes)) + std::string(7, '\0');
    };
    replies_.pollReply = rawHeader(2, 4) + le(1, 2) + le(4, 2) + le(2, 4) + record(201, 2) +
                         record(202, 3) + record(0, 0) + record(203, 5);
    state_.hostEnabled = true;
    state_.votekickRequested = true;
    EXPECT_EQ(link_.pollerTurn(), milliseconds(10'000));
    EXPECT_FALSE(state_.votekickRequested.load());
    EXPECT_EQ(state_.hostVotesNeeded.load(), 2u);
    MutexLock lock(state_.voteLock);
    EXPECT_EQ(state_.voteSlots[0].hostVotes, 2u);
    EXPECT_EQ(state_.voteSlots[1].hostVotes, 3u);
    EXPECT_EQ(state_.voteSlots[2].hostVotes, 9u);  // after the empty record
    EXPECT_EQ(state_.voteSlots[3].hostVotes, 2u);  // every slot with the id
    // The host's counts are for the page: the counts this tool enforces
    // are not touched.
    EXPECT_EQ(state_.votesNeeded.load(), 0u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state_.voteSlots[i].votesReceived, 1u) << i;
    }
}

// What a poll reply says never reaches the counts that are enforced, and a
// reply that arrives after the host changed is dropped.
TEST_F(AdminLinkTest, PollRepliesAreShownNeverEnforced) {
    connector_.hostOn(3061, host());
    auto record = [](CommunityId id, int votes) {
        return le(id, 8) + std::string(1, static_cast<char>(votes)) + std::string(7, '\0');
    };
    // "1 needed, 200 votes against 201".
    replies_.pollReply = rawHeader(2, 4) + le(1, 2) + le(1, 2) + le(1, 4) + record(201, 200);
    struct Case {
        const char* what;
        bool hostChangesDuringThePoll;
        uint32_t shownVotes;
        uint32_t shownNeeded;
    } cases[] = {
        {"a reply is shown", false, 200, 1},
        {"a reply from before a host change is dropped", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            MutexLock lock(state_.voteLock);
            state_.voteSlots[0] = VoteSlot{};
            state_.voteSlots[0].communityId = 201;
        }
        state_.hostVotesNeeded = 0;
        state_.hostEnabled = true;
        state_.votekickRequested = true;
        ScriptedHost changing([&](const std::string& request) {
            if (c.hostChangesDuringThePoll) {
                state_.forgetHostCounts();
            }
            return reply(replies_, request);
        });
        connector_.hostOn(3061, changing);
        link_.pollerTurn();
        EXPECT_EQ(state_.hostVotesNeeded.load(), c.shownNeeded);
        EXPECT_EQ(state_.votesNeeded.load(), 0u);
        MutexLock lock(state_.voteLock);
        EXPECT_EQ(state_.voteSlots[0].hostVotes, c.shownVotes);
        EXPECT_EQ(state_.voteSlots[0].votesReceived, 0u);
    }
}

// The ban cache as the host pass sees it: nothing is ever asked.
class SilentBanCache final : public BanCache {
public:
    SilentBanCache(BanService& service, const Clock& clock) : BanCache(service, clock) {}
    void getBanList(std::span<CommunityId>, size_t) override {}
};

// Counts that a host's tool sent to this client, and counts of an earlier
// hosting period of ours, block nobody once the local player hosts.
TEST_F(AdminLinkTest, OnlyVotesCountedInTheCurrentHostingPeriodAreEnforced) {
    constexpr CommunityId kTarget = 201;
    auto record = [](CommunityId id, int votes) {
        return le(id, 8) + std::string(1, static_cast<char>(votes)) + std::string(7, '\0');
    };
    struct Case {
        const char* what;
        uint32_t polledNeeded;  // what the old host's poll reply says
        int polledVotes;
        uint32_t countedBefore;  // votes an earlier hosting period of ours counted
    } cases[] = {
        {"a hostile host: 1 needed, 200 votes against the target", 1, 200, 0},
        {"an honest host: 2 of 3 needed votes", 3, 2, 0},
        {"votes of an earlier hosting period of ours", 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GameState state;
        state.localId = kLocal;
        state.hostId = kHostId;
        state.hostAddress = addressFromNumber(kHostAddress);
        state.gameFound = true;
        state.hostEnabled = true;
        state.votekickRequested = true;
        std::vector<PlayerSlot> players(GameState::kInitialMaxClients);
        players[0].setCommunityId(kLocal);
        players[0].setAddress(addressFromNumber(kHostAddress + 1));
        players[1].setCommunityId(kTarget);
        players[1].setAddress(addressFromNumber(kHostAddress + 2));
        state.renewTables(players);
        if (c.countedBefore != 0) {
            state.hostId = kLocal;  // we hosted once and counted votes
            state.noteChanges();
            {
                MutexLock lock(state.voteLock);
                state.voteSlots[1].votesReceived = c.countedBefore;
            }
            state.hostId = kHostId;
            state.noteChanges();
        }
        Replies hostile;
        hostile.pollReply = rawHeader(2, 4) + le(1, 2) + le(1, 2) + le(c.polledNeeded, 4) +
                            record(kTarget, c.polledVotes);
        ScriptedHost remote([&](const std::string& request) { return reply(hostile, request); });
        connector_.hostOn(3061, remote);
        AdminLink link(state, connector_, clock_, kPatience);
        link.pollerTurn();

        // The host leaves; the game makes the local player the host, and
        // the new admin server's first connection needs one vote.
        state.hostId = kLocal;
        state.noteChanges();
        state.votesNeeded = 1;
        std::vector<std::string> blocks;
        Firewall fw(std::make_unique<RecordingEngine>(blocks), clock_);
        ASSERT_EQ(fw.Initialize(), 0);
        BanService client(state);
        SilentBanCache service(client, clock_);
        runHostPass(state, service, &fw);
        EXPECT_EQ(blocks, std::vector<std::string>{});
        fw.UnblockAll();
    }
}

TEST_F(AdminLinkTest, PollWaitsForItsPeriodUnlessAVoteWasRequested) {
    connector_.hostOn(3061, host());
    state_.hostEnabled = true;
    clock_.advanceMs(4000);
    EXPECT_EQ(link_.pollerTurn(), milliseconds(6000));
    EXPECT_TRUE(connector_.attempts().empty());
    state_.votekickRequested = true;
    EXPECT_EQ(link_.pollerTurn(), milliseconds(10'000));
    EXPECT_EQ(host().requests(), (std::vector<std::string>{queryBytes(1), registerBytes(kLocal)}));
    // A host that cannot be reached is tried again after a pause, not at once.
    connector_.hostOn(3099, host());
    clock_.advanceMs(10'000);
    EXPECT_EQ(link_.pollerTurn(), kRetryPause);
}

TEST_F(AdminLinkTest, VotekickAnswers) {
    connector_.hostOn(3061, host());
    state_.registrationKey = 0xCAFE;
    const std::string longText(512, 'x');
    struct Case {
        const char* what;
        std::string reply;
        std::string textAfter;
    } cases[] = {
        {"a text", textBytes("You already voted to kick that player"),
         "You already voted to kick that player"},
        {"512 bytes are cut to 511", textBytes(longText), longText.substr(0, 511)},
        {"a QueryReply leaves the buffer", rawHeader(2, 0), "before"},
        {"nothing leaves the buffer", "", "before"},
    };
    for (const Case& c : cases) {
        replies_.voteReply = c.reply;
        char text[kVotekickTextBytes];
        std::strcpy(text, "before");
        EXPECT_EQ(link_.requestVotekick(123, text), 0) << c.what;
        EXPECT_EQ(std::string(text), c.textAfter) << c.what;
    }
    EXPECT_EQ(host().requests().front(), votekickBytes(0xCAFE, kLocal, 123));
    connector_.hostOn(3099, host());
    EXPECT_EQ(link_.requestVotekick(123, nullptr), kVotekickUnreachable);
}

TEST_F(AdminLinkTest, AVotekickWakesThePoller) {
    connector_.hostOn(3061, host());
    state_.hostEnabled = true;
    std::jthread poller([this](std::stop_token stop) { link_.runVotePoller(stop); });
    link_.requestVotekick(123, nullptr);
    // The poller polls at once instead of after its 10 s.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (host().requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GE(host().requests().size(), 2u);
    EXPECT_EQ(host().requests()[1], queryBytes(1));
    poller.request_stop();
}

}  // namespace
}  // namespace mv
