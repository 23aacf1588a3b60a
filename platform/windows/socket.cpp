// Windows Sockets 2. Every wait goes through select() with the caller's
// time-out (WSAPoll misses failed connects on older systems); the socket
// itself stays blocking. Listeners bind with SO_EXCLUSIVEADDRUSE, so no
// other program can bind the port beside ours.
#include "platform/windows/win.h"
// win.h keeps <winsock.h> out; Winsock 2 comes after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/socket.h"

namespace mv {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in toSockaddr(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

SOCKET sockOf(intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

// Waits until the socket is readable (or writable); 0 when ready,
// kSocketTimedOut, or the Winsock code. A read wait looks at readability
// only: Winsock reports a peer's urgent (out-of-band) byte in the except
// set, and the blocking recv after it would wait for ordinary data with no
// deadline, so any peer could pin a connection with one byte. A write wait
// keeps the except set, where a failed connect is reported.
int32_t waitFor(SOCKET s, bool write, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed;
    FD_ZERO(&failed);
    if (write) {
        FD_SET(s, &failed);
    }
    timeval tv{};
    timeval* limit = nullptr;
    // A negative time-out leaves the limit null, and select() then waits without end; zero only
    // polls. 1500 ms splits into 1 second and 500000 microseconds.
    if (timeout.count() >= 0) {
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        limit = &tv;
    }
    // Winsock ignores the first argument, which exists for Berkeley compatibility.
    const int n =
        select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &failed : nullptr, limit);
    if (n == SOCKET_ERROR) {
        return WSAGetLastError();
    }
    // A socket in the failed set counts as ready too, so connect() still has to ask for the
    // outcome.
    return n == 0 ? kSocketTimedOut : 0;
}

}  // namespace

int32_t addressInUseCode() {
    return WSAEADDRINUSE;
}

// WSAStartup returns its error directly, as WSAGetLastError can't be relied on before Winsock is
// loaded. It must succeed before the socket and resolver calls below.
int32_t startSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

// Gives distinct addresses in host byte order, in the order the resolver listed them. Every
// resolver failure becomes kSocketHostNotFound, with the vector left empty.
int32_t resolveIpv4All(const std::string& host, std::vector<uint32_t>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from repeating an address for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return kSocketHostNotFound;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in sa{};
        // Copied out rather than read through a cast pointer, which avoids aliasing and alignment
        // trouble.
        std::memcpy(&sa, entry->ai_addr, sizeof sa);
        const uint32_t address = ntohl(sa.sin_addr.s_addr);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    freeaddrinfo(found);
    return addresses.empty() ? kSocketHostNotFound : 0;
}

int Socket::maxBacklog() {
    return SOMAXCONN;
}

// Whatever `out` held is closed first, so after a failure it is not open.
int32_t Socket::openTcp(Socket& out) {
    out.close();
    // Child processes don't inherit the handle; an inherited copy would keep the connection or
    // port alive after close().
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return WSAGetLastError();
    }
    out.handle_ = static_cast<Handle>(s);
    return 0;
}

int32_t Socket::bind(uint32_t address, uint16_t port) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const BOOL on = TRUE;
    // The option has to be set before the bind, or it has no effect on it.
    if (setsockopt(sockOf(handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return WSAGetLastError();
    }
    const sockaddr_in sa = toSockaddr(address, port);
    if (::bind(sockOf(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return WSAGetLastError();
    }
    return 0;
}

int32_t Socket::listen(int backlog) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    return ::listen(sockOf(handle_), backlog) == 0 ? 0 : WSAGetLastError();
}

// `out` keeps its old socket on a time-out or error and is replaced only once a connection has
// been accepted. `peer` may be null.
int32_t Socket::accept(Socket& out, SocketAddress* peer, std::chrono::milliseconds timeout) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const int32_t waited = waitFor(sockOf(handle_), false, timeout);
    if (waited != 0) {
        return waited;
    }
    sockaddr_in sa{};
    int length = sizeof sa;
    const SOCKET s = ::accept(sockOf(handle_), reinterpret_cast<sockaddr*>(&sa), &length);
    if (s == INVALID_SOCKET) {
        return WSAGetLastError();
    }
    out.close();
    out.handle_ = static_cast<Handle>(s);
    if (peer != nullptr) {
        peer->address = ntohl(sa.sin_addr.s_addr);
        peer->port = ntohs(sa.sin_port);
    }
    return 0;
}

// Makes the socket non-blocking for the attempt, since a blocking connect would follow the
// system's time-out instead of the caller's. The socket stays open after a failure or time-out;
// closing it is left to the caller.
int32_t Socket::connect(const SocketAddress& to, std::chrono::milliseconds timeout) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const SOCKET s = sockOf(handle_);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        return WSAGetLastError();
    }
    const sockaddr_in sa = toSockaddr(to.address, to.port);
    int32_t result = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        result = WSAGetLastError();
        // This code means the attempt is under way; any other is final and is returned without
        // waiting.
        if (result == WSAEWOULDBLOCK) {
            // Writable once connected; in the failed set when refused.
            result = waitFor(s, true, timeout);
            if (result == 0) {
                int error = 0;
                int length = sizeof error;
                // SO_ERROR tells the two ready cases apart: 0 when connected, otherwise the
                // reason, such as WSAECONNREFUSED.
                result = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                    &length) == 0
                             ? error
                             : WSAGetLastError();
            }
        }
    }
    u_long blocking = 0;
    // Blocking mode is restored whatever the outcome. A failure here is reported only if the
    // connect succeeded, so it can't hide the earlier cause.
    if (ioctlsocket(s, FIONBIO, &blocking) != 0 && result == 0) {
        result = WSAGetLastError();
    }
    return result;
}

// Sends everything or returns an error, with `sent` telling how many bytes were handed over before
// it. The time-out covers the whole call, not each piece.
int32_t Socket::send(const void* data, size_t size, size_t& sent,
                     std::chrono::milliseconds timeout) {
    sent = 0;
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const bool limited = timeout.count() >= 0;
    const Clock::time_point deadline =
        Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    const auto* bytes = static_cast<const char*>(data);
    while (sent < size) {
        auto left = kNoTimeout;
        if (limited) {
            // With 2000 ms allowed and 500 used, the next wait gets 1500. The cast rounds toward
            // zero, so less than a millisecond overdue still counts as 0 and allows one last poll.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) {
                return kSocketTimedOut;
            }
        }
        const int32_t waited = waitFor(sockOf(handle_), true, left);
        if (waited != 0) {
            return waited;
        }
        // Writable means room for some bytes; a modest piece never blocks long.
        const int piece = static_cast<int>(std::min<size_t>(size - sent, 16 * 1024));
        const int n = ::send(sockOf(handle_), bytes + sent, piece, 0);
        if (n == SOCKET_ERROR) {
            return WSAGetLastError();
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int32_t Socket::sendUrgent(uint8_t byte) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const char c = static_cast<char>(byte);
    return ::send(sockOf(handle_), &c, 1, MSG_OOB) == 1 ? 0 : WSAGetLastError();
}

// Makes one receive, which may return fewer bytes than `capacity`. Success with `received` at 0,
// for a non-zero capacity, means the peer has finished sending.
int32_t Socket::recv(void* buffer, size_t capacity, size_t& received,
                     std::chrono::milliseconds timeout) {
    received = 0;
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const int32_t waited = waitFor(sockOf(handle_), false, timeout);
    if (waited != 0) {
        return waited;
    }
    // The length parameter is an int, so a request above 1 GiB is cut to that.
    const int n = ::recv(sockOf(handle_), static_cast<char*>(buffer),
                         static_cast<int>(std::min<size_t>(capacity, 1 << 30)), 0);
    if (n == SOCKET_ERROR) {
        return WSAGetLastError();
    }
    received = static_cast<size_t>(n);
    return 0;
}

// The peer reads end of stream after the data already sent, while this side can go on receiving.
int32_t Socket::shutdownSend() {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    return ::shutdown(sockOf(handle_), SD_SEND) == 0 ? 0 : WSAGetLastError();
}

// Ends both directions but keeps the handle, so close() is still needed.
int32_t Socket::shutdown() {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    return ::shutdown(sockOf(handle_), SD_BOTH) == 0 ? 0 : WSAGetLastError();
}

// Can be called repeatedly, since the handle is reset after closing.
void Socket::close() {
    if (handle_ != kNoHandle) {
        closesocket(sockOf(handle_));
        handle_ = kNoHandle;
    }
}

// After a bind to port 0, this is how to learn the port the system chose.
int32_t Socket::localAddress(SocketAddress& out) const {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    sockaddr_in sa{};
    int length = sizeof sa;
    if (getsockname(sockOf(handle_), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        return WSAGetLastError();
    }
    out.address = ntohl(sa.sin_addr.s_addr);
    out.port = ntohs(sa.sin_port);
    return 0;
}

}  // namespace mv
