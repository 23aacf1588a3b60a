// Listener: one listening TCP socket, and the tool's two of them, the admin
// port of the peer protocol (every interface) and the HTTP port of the web
// interface (loopback only).
//
// Threads: open() runs on the main thread during start-up, before the
// threads that accept on the listeners start; after that the listeners are
// only read.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace mv {

struct Listener {
    uint16_t port = 0;  // host byte order
    Socket socket;

    // Opens the socket, binds it to `localAddress` (see platform/socket.h
    // for the form) and the low 16 bits of `port`, and listens with the
    // largest backlog the system allows. Prints "Initialized server ( port
    // %i ).." on success; on failure prints which step failed with the
    // system's code and returns that code (the socket is closed again).
    int32_t open(uint32_t port, uint32_t localAddress);
};

// The process-wide listeners, created empty before the entry runs and never
// released.
Listener& adminListener();
Listener& httpListener();

}  // namespace mv
