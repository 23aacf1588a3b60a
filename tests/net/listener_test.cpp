#include "net/listener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/format.h"
#include "platform/console.h"

namespace mv {
namespace {

class MemoryConsole final : public Console {
public:
    void write(std::string_view text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        text_.append(text);
    }
    void setTitle(std::string_view) override {}
    bool readLine(std::string&, size_t, bool&) override { return false; }
    void waitForKey() override {}
    std::string take() {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConsole(&console_);
        ASSERT_EQ(startSockets(), 0);
    }
    void TearDown() override { setConsole(nullptr); }
    MemoryConsole console_;
};

uint16_t freePort() {
    Socket probe;
    EXPECT_EQ(Socket::openTcp(probe), 0);
    EXPECT_EQ(probe.bind(kLoopbackAddress, 0), 0);
    SocketAddress bound;
    EXPECT_EQ(probe.localAddress(bound), 0);
    return bound.port;
}

TEST_F(ListenerTest, OpensAndSaysSo) {
    Listener listener;
    const uint16_t port = freePort();
    ASSERT_EQ(listener.open(port, kLoopbackAddress), 0);
    EXPECT_EQ(listener.port, port);
    EXPECT_TRUE(listener.socket.isOpen());
    EXPECT_EQ(console_.take(), strformat("Initialized server ( port %i )..\n", port));
}

// A setting above 65535 is used by its low 16 bits.
TEST_F(ListenerTest, PortIsTheLow16Bits) {
    Listener listener;
    const uint16_t port = freePort();
    ASSERT_EQ(listener.open(65536u + port, kLoopbackAddress), 0);
    EXPECT_EQ(listener.port, port);
    SocketAddress bound;
    ASSERT_EQ(listener.socket.localAddress(bound), 0);
    EXPECT_EQ(bound.port, port);
    EXPECT_EQ(console_.take(), strformat("Initialized server ( port %i )..\n", port));
}

// The port already taken: the binding line with the port and the system's
// code, which the call returns. (The code for a port taken by another
// program is checked against the real system in tests/system/test_web.py.)
TEST_F(ListenerTest, PortTaken) {
    Listener other;
    const uint16_t port = freePort();
    ASSERT_EQ(other.open(port, kAnyAddress), 0);
    console_.take();
    Listener mine;
    const int32_t rc = mine.open(port, kAnyAddress);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(mine.socket.isOpen());
    EXPECT_EQ(console_.take(), strformat("Problem binding socket ( port %i ): %i\n", port, rc));
}

}  // namespace
}  // namespace mv
