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

#include "peer_bytes.h"
#include "peer_sockets.h"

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

// Every port refuses, except the host's, which leads to the scripted host.
class ScriptedConnector final : public HostConnector {
public:
    int32_t connect(uint32_t address, uint16_t port, Socket& out) override {
        {
            std::lock_guard lock(lock_);
            attempts_.emplace_back(address, port);
        }
        if (host_ == nullptr || port != hostPort_) {
            out.close();
            return 111;  // refused
        }
        out = connectLoopback(host_->port());
        return 0;
    }
    void hostOn(uint16_t port, ScriptedHost& host) {
        hostPort_ = port;
        host_ = &host;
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

private:
    std::mutex lock_;
    std::vector<std::pair<uint32_t, uint16_t>> attempts_;
    uint16_t hostPort_ = 0;
    ScriptedHost* host_ = nullptr;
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
        state_.hostAdminPort = kHostPortFirst;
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
    EXPECT_EQ(link_.finderTurn(), kPingPeriod);
    EXPECT_TRUE(state_.hostEnabled.load());
    EXPECT_TRUE(state_.registered.load());
    EXPECT_EQ(state_.registrationKey.load(), 0xBEEFu);
    EXPECT_EQ(connector_.ports(), (std::vector<uint16_t>{3061, 3062, 3063, 3064, 3064}));
    EXPECT_EQ(host().requests(), (std::vector<std::string>{queryBytes(0), registerBytes(kLocal)}));

    // Pings go on every turn; registration again only after 5 s.
    EXPECT_EQ(link_.finderTurn(), kPingPeriod);
    EXPECT_EQ(host().requests().size(), 3u);
    clock_.advanceMs(5001);
    EXPECT_EQ(link_.finderTurn(), kPingPeriod);
    EXPECT_EQ(host().requests().size(), 5u);
    EXPECT_EQ(host().requests().back(), registerBytes(kLocal));
}

TEST_F(AdminLinkTest, FinderWrapsAfterTheLastPortAndPauses) {
    state_.hostAdminPort = kHostPortLast;
    EXPECT_EQ(link_.finderTurn(), kSweepPause);
    EXPECT_EQ(state_.hostAdminPort.load(), kHostPortFirst);
    EXPECT_EQ(link_.finderTurn(), milliseconds(0));
    EXPECT_EQ(connector_.ports(), (std::vector<uint16_t>{3072, 3061}));
}

TEST_F(AdminLinkTest, ARefusalWhileEnabledGoesBackToTheFirstPort) {
    state_.hostAdminPort = 3066;
    link_.finderTurn();  // sees the host address: starts with hostEnabled clear
    state_.hostAdminPort = 3066;
    state_.hostEnabled = true;
    EXPECT_EQ(link_.finderTurn(), kPingPeriod);
    EXPECT_EQ(state_.hostAdminPort.load(), kHostPortFirst);
    EXPECT_TRUE(state_.hostEnabled.load());
}

TEST_F(AdminLinkTest, SomethingThatIsNotTheToolIsTriedAgainAfterAPause) {
    replies_ = Replies{};
    ScriptedHost other([](const std::string&) { return std::string("HTTP/1.1 400\r\n"); });
    connector_.hostOn(3061, other);
    EXPECT_EQ(link_.finderTurn(), kRetryPause);
    EXPECT_EQ(state_.hostAdminPort.load(), kHostPortFirst);
    EXPECT_FALSE(state_.hostEnabled.load());
}

TEST_F(AdminLinkTest, NoHostAddressNoConnection) {
    state_.hostAddress = Ipv4{};
    EXPECT_EQ(link_.finderTurn(), kLinkIdleCheck);
    char text[kVotekickTextBytes] = "untouched";
    EXPECT_EQ(link_.requestVotekick(7, text), kVotekickUnreachable);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(connector_.attempts().empty());
}

TEST_F(AdminLinkTest, TheHostsOwnCopyConnectsToLoopbackAndDoesNotPoll) {
    state_.hostId = kLocal;
    state_.hostEnabled = true;
    state_.votekickRequested = true;
    EXPECT_EQ(link_.pollerTurn(), kLinkIdleCheck);
    EXPECT_TRUE(connector_.attempts().empty());
    link_.finderTurn();
    ASSERT_EQ(connector_.attempts().size(), 1u);
    EXPECT_EQ(connector_.attempts()[0].first, kLoopbackAddress);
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
            state_.voteSlots[i].votesReceived = 9;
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
    EXPECT_EQ(state_.votesNeeded.load(), 2u);
    MutexLock lock(state_.voteLock);
    EXPECT_EQ(state_.voteSlots[0].votesReceived, 2u);
    EXPECT_EQ(state_.voteSlots[1].votesReceived, 3u);
    EXPECT_EQ(state_.voteSlots[2].votesReceived, 9u);  // after the empty record
    EXPECT_EQ(state_.voteSlots[3].votesReceived, 2u);  // every slot with the id
}

TEST_F(AdminLinkTest, PollWaitsForItsPeriodUnlessAVoteWasRequested) {
    connector_.hostOn(3061, host());
    state_.hostEnabled = true;
    clock_.advanceMs(4000);
    EXPECT_EQ(link_.pollerTurn(), milliseconds(6000));
    EXPECT_TRUE(connector_.attempts().empty());
    state_.votekickRequested = true;
    EXPECT_EQ(link_.pollerTurn(), milliseconds(10'000));
    EXPECT_EQ(host().requests(), std::vector<std::string>{queryBytes(1)});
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
    EXPECT_EQ(host().requests().size(), 2u);
    poller.request_stop();
}

}  // namespace
}  // namespace mv
