#include "net/listener.h"

#include <atomic>

#include "common/no_destructor.h"
#include "platform/console.h"

namespace mv {
namespace {

// The network stack is started once for the whole process, by whichever
// listener opens first; the HTTP clients of the tool rely on it.
std::atomic<bool> socketsStarted{false};

}  // namespace

int32_t Listener::open(uint32_t requestedPort, uint32_t localAddress) {
    if (!socketsStarted.load()) {
        const int32_t rc = startSockets();
        if (rc != 0) {
            report("Problem initializing WinSock: %i\n", rc);
            socket.close();
            return rc;
        }
        socketsStarted.store(true);
    }
    port = static_cast<uint16_t>(requestedPort);

    int32_t rc = Socket::openTcp(socket);
    if (rc != 0) {
        report("Problem opening socket: %i\n", rc);
        return rc;
    }
    rc = socket.bind(localAddress, port);
    if (rc != 0) {
        report("Problem binding socket ( port %i ): %i\n", static_cast<int>(port), rc);
        socket.close();
        return rc;
    }
    if (port == 0) {
        // The system picked the port: learn which, so it can be announced.
        SocketAddress bound;
        if (socket.localAddress(bound) == 0) {
            port = bound.port;
        }
    }
    rc = socket.listen(Socket::maxBacklog());
    if (rc != 0) {
        report("Problem listening on socket: %i\n", rc);
        socket.close();
        return rc;
    }
    report("Initialized server ( port %i )..\n", static_cast<int>(port));
    return 0;
}

Listener& adminListener() {
    static NoDestructor<Listener> instance;
    return *instance;
}

Listener& httpListener() {
    static NoDestructor<Listener> instance;
    return *instance;
}

}  // namespace mv
