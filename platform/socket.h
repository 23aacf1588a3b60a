// Blocking IPv4 TCP sockets with time-outs: the one socket type of the tool,
// used by the listeners, the web server, the peer protocol and the HTTP
// clients. As thin as the operating system's own calls; every wait has a
// time-out so that no thread hangs on a silent peer.
//
// Threads: a Socket is owned by one thread at a time. The one exception is
// shutdown(), which another thread may call to stop a server: on Linux it
// wakes a thread waiting in accept() or recv() on the same socket; on
// Windows a waiting accept() is not woken, so a stoppable loop waits in
// slices.
//
// Results are signed 32-bit codes: 0 for success, the operating system's
// error code passed through (errno on Linux, WSAGetLastError on Windows), or
// one of the negative codes below, which never clash with a system code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mv {

// IPv4 addresses here are numbers with the first octet most significant
// (127.0.0.1 is 0x7F000001); ports are in host byte order.
constexpr uint32_t kAnyAddress = 0;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

struct SocketAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

constexpr int32_t kSocketTimedOut = -1;      // the wait ended before anything happened
constexpr int32_t kSocketNotOpen = -2;       // the Socket holds no handle
constexpr int32_t kSocketHostNotFound = -3;  // a host name has no IPv4 address

// Waits without limit.
constexpr std::chrono::milliseconds kNoTimeout{-1};

// The system's code for "address already in use" (EADDRINUSE, WSAEADDRINUSE).
int32_t addressInUseCode();

// Starts the process's network stack where the system needs that (Windows
// Sockets 2.2); 0 where nothing needs starting (Linux). Call once, before the
// first socket is made.
int32_t startSockets();

// Resolves a host name or dotted address to its first IPv4 address.
// Blocks for as long as the system's resolver takes.
int32_t resolveIpv4(const std::string& host, uint32_t& address);
// Every IPv4 address of a host name, in the resolver's order, duplicates
// dropped; kSocketHostNotFound when there is none.
int32_t resolveIpv4All(const std::string& host, std::vector<uint32_t>& addresses);

// A resolver of every IPv4 address of a host (resolveIpv4All for real).
using HostResolver = int32_t (*)(const std::string& host, std::vector<uint32_t>& addresses);

// `resolve` bounded in time: the system's resolver may wait for slow name
// servers far longer than any exchange of the tool may take. The lookup
// runs on a thread of its own; when it has not ended within `limit` the
// answer is kSocketTimedOut and the late lookup ends by itself, its result
// dropped.
int32_t resolveIpv4Within(const std::string& host, std::vector<uint32_t>& addresses,
                          std::chrono::milliseconds limit, HostResolver resolve = resolveIpv4All);

class Socket {
public:
    // The largest backlog the system accepts for listen().
    static int maxBacklog();

    Socket() = default;
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Makes a new IPv4 TCP socket into `out` (closing what `out` held).
    static int32_t openTcp(Socket& out);

    bool isOpen() const { return handle_ != kNoHandle; }

    // Binds to the local address and port (port 0 picks a free one). The
    // binding is exclusive for listeners: it fails with addressInUseCode()
    // while any other socket listens on the port, but a port held only by
    // closed connections of an earlier run (TIME_WAIT) can be bound again at
    // once, so the tool restarts without waiting minutes.
    int32_t bind(uint32_t address, uint16_t port);
    int32_t listen(int backlog);
    // Waits up to `timeout` for a connection and moves it into `out`; the
    // peer's address goes to `peer` when not null.
    int32_t accept(Socket& out, SocketAddress* peer, std::chrono::milliseconds timeout);
    int32_t connect(const SocketAddress& to, std::chrono::milliseconds timeout);

    // Sends all `size` bytes, waiting at most `timeout` in all; `sent` says
    // how many went out, also on failure. Never raises SIGPIPE.
    int32_t send(const void* data, size_t size, size_t& sent, std::chrono::milliseconds timeout);
    // Sends one byte as TCP urgent (out-of-band) data. The tool never does;
    // the tests use it to play a hostile peer.
    int32_t sendUrgent(uint8_t byte);
    // One read of at most `capacity` bytes, waiting at most `timeout` for the
    // first. 0 with `received` 0 means the peer closed its sending side.
    // Only ordinary data counts: an urgent byte from the peer neither ends
    // the wait nor makes the read block past `timeout`.
    int32_t recv(void* buffer, size_t capacity, size_t& received,
                 std::chrono::milliseconds timeout);

    int32_t shutdownSend();
    // Both directions (see the note on threads at the top).
    int32_t shutdown();
    void close();

    // The bound address and port (after bind, e.g. to learn a picked port).
    int32_t localAddress(SocketAddress& out) const;

private:
    // Wide enough for a Windows SOCKET, whose invalid value is all ones.
    using Handle = intptr_t;
    static constexpr Handle kNoHandle = -1;
    explicit Socket(Handle handle) : handle_(handle) {}

    Handle handle_ = kNoHandle;
};

}  // namespace mv
