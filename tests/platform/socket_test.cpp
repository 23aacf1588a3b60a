#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPatience{30'000};

// Starts the network stack where the system needs that (once is enough;
// more calls are harmless).
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(startSockets(), 0); }
};

Socket listenOnLoopback(uint16_t& port) {
    Socket listener;
    EXPECT_EQ(Socket::openTcp(listener), 0);
    EXPECT_EQ(listener.bind(kLoopbackAddress, 0), 0);
    EXPECT_EQ(listener.listen(Socket::maxBacklog()), 0);
    SocketAddress bound;
    EXPECT_EQ(listener.localAddress(bound), 0);
    port = bound.port;
    return listener;
}

Socket connectTo(uint16_t port) {
    Socket client;
    EXPECT_EQ(Socket::openTcp(client), 0);
    EXPECT_EQ(client.connect(SocketAddress{kLoopbackAddress, port}, kPatience), 0);
    return client;
}

TEST_F(SocketTest, AcceptGivesThePeerAndBytesFlowBothWays) {
    uint16_t port = 0;
    Socket listener = listenOnLoopback(port);
    Socket client = connectTo(port);
    Socket server;
    SocketAddress peer;
    ASSERT_EQ(listener.accept(server, &peer, kPatience), 0);
    SocketAddress clientEnd;
    ASSERT_EQ(client.localAddress(clientEnd), 0);
    EXPECT_EQ(peer.address, kLoopbackAddress);
    EXPECT_EQ(peer.port, clientEnd.port);

    size_t sent = 0;
    ASSERT_EQ(client.send("ping", 4, sent, kPatience), 0);
    EXPECT_EQ(sent, 4u);
    char buffer[16];
    size_t received = 0;
    ASSERT_EQ(server.recv(buffer, sizeof buffer, received, kPatience), 0);
    EXPECT_EQ(std::string(buffer, received), "ping");

    ASSERT_EQ(server.shutdownSend(), 0);
    ASSERT_EQ(client.recv(buffer, sizeof buffer, received, kPatience), 0);
    EXPECT_EQ(received, 0u) << "the peer's shutdown reads as the end";
}

TEST_F(SocketTest, WaitsEndWithTheirTimeOut) {
    uint16_t port = 0;
    Socket listener = listenOnLoopback(port);
    Socket spare;
    EXPECT_EQ(listener.accept(spare, nullptr, milliseconds(20)), kSocketTimedOut);
    EXPECT_FALSE(spare.isOpen());

    Socket client = connectTo(port);
    Socket server;
    ASSERT_EQ(listener.accept(server, nullptr, kPatience), 0);
    char buffer[4];
    size_t received = 99;
    EXPECT_EQ(server.recv(buffer, sizeof buffer, received, milliseconds(20)), kSocketTimedOut);
    EXPECT_EQ(received, 0u);
}

// A peer that sends only an urgent (out-of-band) byte must not pin a read:
// the read still ends by its deadline, and ordinary data after it is read
// as usual. Run on a thread so that a read that hangs fails the test
// instead of the whole binary.
TEST_F(SocketTest, UrgentByteDoesNotHoldAReadPastItsDeadline) {
    uint16_t port = 0;
    Socket listener = listenOnLoopback(port);
    Socket client = connectTo(port);
    Socket server;
    ASSERT_EQ(listener.accept(server, nullptr, kPatience), 0);
    struct Read {
        int32_t rc = -1;
        std::string bytes;
    };
    const auto readWithin = [&server](milliseconds deadline) {
        auto read = std::async(std::launch::async, [&server, deadline] {
            Read out;
            char buffer[16];
            size_t received = 0;
            out.rc = server.recv(buffer, sizeof buffer, received, deadline);
            out.bytes.assign(buffer, received);
            return out;
        });
        if (read.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not end by its deadline";
            server.shutdown();  // frees the stuck read
        }
        return read.get();
    };

    ASSERT_EQ(client.sendUrgent('!'), 0);
    for (int i = 0; i < 3; ++i) {
        const Read urgent = readWithin(milliseconds(200));
        EXPECT_EQ(urgent.rc, kSocketTimedOut) << i;
        EXPECT_EQ(urgent.bytes, "") << i;
    }
    size_t sent = 0;
    ASSERT_EQ(client.send("ok", 2, sent, kPatience), 0);
    const Read normal = readWithin(kPatience);
    EXPECT_EQ(normal.rc, 0);
    EXPECT_EQ(normal.bytes, "ok");
}

TEST_F(SocketTest, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    uint16_t port = 0;
    Socket listener = listenOnLoopback(port);
    Socket client = connectTo(port);
    Socket server;
    ASSERT_EQ(listener.accept(server, nullptr, kPatience), 0);
    server.close();
    const std::string block(64 * 1024, 'x');
    int32_t rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i) {
        size_t sent = 0;
        rc = client.send(block.data(), block.size(), sent, kPatience);
    }
    EXPECT_NE(rc, 0);  // EPIPE or ECONNRESET, and no SIGPIPE
}

TEST_F(SocketTest, ConnectToAPortWithoutListenerIsRefused) {
    uint16_t port = 0;
    { Socket gone = listenOnLoopback(port); }
    Socket client;
    ASSERT_EQ(Socket::openTcp(client), 0);
    EXPECT_NE(client.connect(SocketAddress{kLoopbackAddress, port}, kPatience), 0);
}

TEST_F(SocketTest, MovedFromHoldsNothingAndClosedOperationsFail) {
    Socket a;
    ASSERT_EQ(Socket::openTcp(a), 0);
    Socket b = std::move(a);
    EXPECT_FALSE(a.isOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(b.isOpen());
    b.close();
    size_t n = 0;
    EXPECT_EQ(b.send("x", 1, n, kPatience), kSocketNotOpen);
    EXPECT_EQ(b.bind(kLoopbackAddress, 0), kSocketNotOpen);
}

// One listener per port: a second bind fails with "address in use", but a
// port whose earlier connections linger in TIME_WAIT can be bound at once.
TEST_F(SocketTest, BindIsExclusiveYetAllowsARestart) {
    uint16_t port = 0;
    Socket first = listenOnLoopback(port);
    Socket second;
    ASSERT_EQ(Socket::openTcp(second), 0);
    // The exact code is the system's (Linux: address in use; Windows may say
    // access denied between two exclusive sockets).
    EXPECT_NE(second.bind(kLoopbackAddress, port), 0);
    Socket wildcard;
    ASSERT_EQ(Socket::openTcp(wildcard), 0);
    EXPECT_NE(wildcard.bind(kAnyAddress, port), 0);

    {
        Socket client = connectTo(port);
        Socket server;
        ASSERT_EQ(first.accept(server, nullptr, kPatience), 0);
        server.close();  // the server closes first: its side goes to TIME_WAIT
        char buffer[4];
        size_t received = 0;
        client.recv(buffer, sizeof buffer, received, kPatience);
    }
    first.close();
    Socket again;
    ASSERT_EQ(Socket::openTcp(again), 0);
    EXPECT_EQ(again.bind(kLoopbackAddress, port), 0);
    EXPECT_EQ(again.listen(Socket::maxBacklog()), 0);
}

TEST_F(SocketTest, ResolveIpv4DottedAndLocalNames) {
    uint32_t address = 0;
    ASSERT_EQ(resolveIpv4("127.0.0.1", address), 0);
    EXPECT_EQ(address, kLoopbackAddress);
    ASSERT_EQ(resolveIpv4("10.1.2.3", address), 0);
    EXPECT_EQ(address, 0x0A010203u);
    ASSERT_EQ(resolveIpv4("localhost", address), 0);
    EXPECT_EQ(address >> 24, 127u);
}

// Resolvers for resolveIpv4Within: plain functions, as the real one is.
int32_t resolvesTwo(const std::string&, std::vector<uint32_t>& out) {
    out = {0x0A000001, 0x0A000002};
    return 0;
}
int32_t resolvesNothing(const std::string&, std::vector<uint32_t>& out) {
    out.clear();
    return kSocketHostNotFound;
}

// A resolver that hangs like a silent name server until the test lets it go.
struct SlowResolver {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline bool finished = false;
    static int32_t resolve(const std::string&, std::vector<uint32_t>& out) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [] { return released; });
        out = {0x0A000009};
        finished = true;
        changed.notify_all();
        return 0;
    }
};

TEST(ResolveWithin, GivesTheResolversAnswerWhenItComesInTime) {
    struct Case {
        HostResolver resolve;
        int32_t result;
        std::vector<uint32_t> addresses;
    };
    for (const Case& c : {Case{resolvesTwo, 0, {0x0A000001, 0x0A000002}},
                          Case{resolvesNothing, kSocketHostNotFound, {}}}) {
        std::vector<uint32_t> addresses{0x7F000001};  // stale content is cleared
        EXPECT_EQ(resolveIpv4Within("host", addresses, kPatience, c.resolve), c.result);
        EXPECT_EQ(addresses, c.addresses);
    }
}

TEST(ResolveWithin, GivesUpOnAHangingResolverAndDropsItsLateAnswer) {
    std::vector<uint32_t> addresses;
    EXPECT_EQ(
        resolveIpv4Within("silent.example", addresses, milliseconds(20), SlowResolver::resolve),
        kSocketTimedOut);
    EXPECT_TRUE(addresses.empty());
    std::unique_lock<std::mutex> hold(SlowResolver::lock);
    SlowResolver::released = true;
    SlowResolver::changed.notify_all();
    ASSERT_TRUE(
        SlowResolver::changed.wait_for(hold, kPatience, [] { return SlowResolver::finished; }));
    EXPECT_TRUE(addresses.empty());  // the late answer went nowhere
}

}  // namespace
}  // namespace mv
