// Connected loopback TCP pairs for the fuzz targets that drive code working
// on a mv::Socket. One listener on 127.0.0.1 (port picked by the system) is
// made on first use and kept for the life of the process; every pair is a
// fresh connection to it. Closed connections linger in TIME_WAIT on the
// connecting side; the system reuses such ports for new loopback
// connections, so a long run does not run out of them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/socket.h"

namespace mv::fuzz {

// Long enough for a sanitizer build under load; the target's own time-out
// (libFuzzer -timeout) catches a real hang first.
constexpr std::chrono::milliseconds kLoopbackPatience{5000};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

struct LoopbackPair {
    Socket client;  // the connecting end
    Socket server;  // the accepted end
};

inline Socket& loopbackListener(uint16_t& port) {
    static Socket listener;
    static uint16_t bound = 0;
    if (!listener.isOpen()) {
        SocketAddress address;
        if (startSockets() != 0 || Socket::openTcp(listener) != 0 ||
            listener.bind(kLoopbackAddress, 0) != 0 || listener.listen(Socket::maxBacklog()) != 0 ||
            listener.localAddress(address) != 0) {
            fail("no loopback listener");
        }
        bound = address.port;
    }
    port = bound;
    return listener;
}

// A fresh connected pair; aborts when the system cannot make one (that is
// the harness failing, not the code under test).
inline LoopbackPair loopbackPair() {
    uint16_t port = 0;
    Socket& listener = loopbackListener(port);
    LoopbackPair pair;
    if (Socket::openTcp(pair.client) != 0 ||
        pair.client.connect(SocketAddress{kLoopbackAddress, port}, kLoopbackPatience) != 0 ||
        listener.accept(pair.server, nullptr, kLoopbackPatience) != 0) {
        fail("no loopback connection");
    }
    return pair;
}

inline void sendAllOrFail(Socket& socket, const void* data, size_t size) {
    size_t sent = 0;
    if (size > 0 && socket.send(data, size, sent, kLoopbackPatience) != 0) {
        fail("loopback send failed");
    }
}

// Everything the other end sends until it closes its sending side.
inline std::string readToEnd(Socket& socket) {
    std::string out;
    char buffer[2048];
    for (;;) {
        size_t got = 0;
        const int32_t result = socket.recv(buffer, sizeof buffer, got, kLoopbackPatience);
        if (result == kSocketTimedOut) {
            fail("the other end neither answered nor closed");
        }
        if (result != 0 || got == 0) {
            return out;
        }
        out.append(buffer, got);
    }
}

}  // namespace mv::fuzz
