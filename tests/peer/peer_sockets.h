// Loopback sockets for the peer protocol's tests: a connected pair, and
// reading a connection to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/socket.h"

namespace mv {

constexpr std::chrono::milliseconds kPatience{30'000};

inline Socket listenOnLoopback(uint16_t& port) {
    Socket listener;
    EXPECT_EQ(startSockets(), 0);
    EXPECT_EQ(Socket::openTcp(listener), 0);
    EXPECT_EQ(listener.bind(kLoopbackAddress, 0), 0);
    EXPECT_EQ(listener.listen(Socket::maxBacklog()), 0);
    SocketAddress bound;
    EXPECT_EQ(listener.localAddress(bound), 0);
    port = bound.port;
    return listener;
}

inline Socket connectLoopback(uint16_t port) {
    Socket client;
    EXPECT_EQ(Socket::openTcp(client), 0);
    EXPECT_EQ(client.connect(SocketAddress{kLoopbackAddress, port}, kPatience), 0);
    return client;
}

struct SocketPair {
    Socket client;
    Socket server;
};

inline SocketPair connectedPair() {
    uint16_t port = 0;
    Socket listener = listenOnLoopback(port);
    SocketPair pair;
    pair.client = connectLoopback(port);
    EXPECT_EQ(listener.accept(pair.server, nullptr, kPatience), 0);
    return pair;
}

inline void sendAll(Socket& socket, const std::string& bytes) {
    size_t sent = 0;
    ASSERT_EQ(socket.send(bytes.data(), bytes.size(), sent, kPatience), 0);
}

// Everything the peer sends until it closes (or the patience runs out).
inline std::string readToEnd(Socket& socket) {
    std::string out;
    char buffer[1024];
    for (;;) {
        size_t got = 0;
        if (socket.recv(buffer, sizeof buffer, got, kPatience) != 0 || got == 0) {
            return out;
        }
        out.append(buffer, got);
    }
}

}  // namespace mv
