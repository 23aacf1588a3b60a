#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket.h"

namespace mv {
namespace {

// On Linux shutting a listener down wakes a thread that waits in accept()
// without a time-out, so a server stops at once.
TEST(LinuxSocket, ShutdownWakesAThreadWaitingInAccept) {
    Socket listener;
    ASSERT_EQ(Socket::openTcp(listener), 0);
    ASSERT_EQ(listener.bind(kLoopbackAddress, 0), 0);
    ASSERT_EQ(listener.listen(Socket::maxBacklog()), 0);
    int32_t result = 0;
    std::thread waiter([&] {
        Socket none;
        result = listener.accept(none, nullptr, kNoTimeout);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by now
    listener.shutdown();
    waiter.join();
    EXPECT_NE(result, 0);
}

// Two listeners on one port: the second bind gets EADDRINUSE itself.
TEST(LinuxSocket, AddressInUseIsTheSystemsCode) {
    Socket first;
    ASSERT_EQ(Socket::openTcp(first), 0);
    ASSERT_EQ(first.bind(kLoopbackAddress, 0), 0);
    ASSERT_EQ(first.listen(Socket::maxBacklog()), 0);
    SocketAddress bound;
    ASSERT_EQ(first.localAddress(bound), 0);
    Socket second;
    ASSERT_EQ(Socket::openTcp(second), 0);
    EXPECT_EQ(second.bind(kAnyAddress, bound.port), addressInUseCode());
    EXPECT_EQ(addressInUseCode(), 98);
}

}  // namespace
}  // namespace mv
