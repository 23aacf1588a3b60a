// POSIX sockets. Every wait goes through poll() with the caller's time-out,
// the socket itself stays blocking. Sockets are close-on-exec so a program
// the tool starts never inherits a listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace mv {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the host-order numbers of the interface into network order: 0x7F000001 is stored as the
// bytes 7F 00 00 01.
sockaddr_in toSockaddr(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Milliseconds left until `deadline`, for poll(); -1 waits for ever.
int pollTimeout(bool limited, Clock::time_point deadline) {
    if (!limited) {
        return -1;
    }
    // The cast drops the fraction: with 2.7 ms left it gives 2, and the added 1 makes poll() wait
    // 3. A deadline already passed gives 0, a poll that only looks.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Round up so a wait never ends a little before its deadline.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits for `events`; 0 when ready, kSocketTimedOut, or errno.
int32_t waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    const bool limited = timeout.count() >= 0;
    // The deadline is fixed once, so a wait interrupted by signals resumes with the time left and
    // does not start over. Without a limit the value is a placeholder that pollTimeout ignores.
    const Clock::time_point deadline =
        Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, pollTimeout(limited, deadline));
        if (n > 0) {
            return 0;  // readiness, or an error/hang-up the next call reports
        }
        if (n == 0) {
            // poll() returning 0 is not enough to give up: the clock decides, and any time still
            // left is waited out in another round.
            if (!limited || Clock::now() >= deadline) {
                return kSocketTimedOut;
            }
            continue;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// handle_ is pointer-sized to suit Windows; a Linux descriptor is an int, so narrowing loses
// nothing.
int fdOf(intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

int32_t addressInUseCode() {
    return EADDRINUSE;
}

int32_t startSockets() {
    return 0;
}

int32_t resolveIpv4All(const std::string& host, std::vector<uint32_t>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo() from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Every resolver failure, a temporary one included, becomes the same code, because
    // getaddrinfo() errors are not errno values.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return kSocketHostNotFound;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in sa{};
        // Copying the bytes out avoids reading a sockaddr through a pointer to another type.
        std::memcpy(&sa, entry->ai_addr, sizeof sa);
        const uint32_t address = ntohl(sa.sin_addr.s_addr);
        // A linear search drops duplicates while keeping the resolver's order, on which
        // resolveIpv4 depends when it takes the first entry.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    return addresses.empty() ? kSocketHostNotFound : 0;
}

int Socket::maxBacklog() {
    return SOMAXCONN;
}

int32_t Socket::openTcp(Socket& out) {
    // Closing comes first, so a failed socket() leaves `out` empty and not holding its old
    // connection.
    out.close();
    // Setting close-on-exec in the creating call leaves no moment in which another thread could
    // start a program that inherits the descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return errno;
    }
    out.handle_ = fd;
    return 0;
}

int32_t Socket::bind(uint32_t address, uint16_t port) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    // On Linux SO_REUSEADDR only lets a port be bound while connections of
    // an earlier socket linger in TIME_WAIT; it never lets a second socket
    // bind a port that another one listens on, so the port stays ours alone.
    const int on = 1;
    // The option has to be set before bind(), which is where the kernel consults it.
    if (::setsockopt(fdOf(handle_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return errno;
    }
    const sockaddr_in sa = toSockaddr(address, port);
    if (::bind(fdOf(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return errno;
    }
    return 0;
}

int32_t Socket::listen(int backlog) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    return ::listen(fdOf(handle_), backlog) == 0 ? 0 : errno;
}

int32_t Socket::accept(Socket& out, SocketAddress* peer, std::chrono::milliseconds timeout) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    // Without a limit the blocking accept itself waits; with one, poll first.
    if (timeout.count() >= 0) {
        // A time-out or error here returns before `out` and `peer` are touched.
        const int32_t waited = waitFor(fdOf(handle_), POLLIN, timeout);
        if (waited != 0) {
            return waited;
        }
    }
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    int fd = -1;
    do {
        fd = ::accept4(fdOf(handle_), reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    // What `out` held is closed only once a new connection exists, so a failed accept leaves it as
    // it was.
    out.close();
    out.handle_ = fd;
    if (peer != nullptr) {
        peer->address = ntohl(sa.sin_addr.s_addr);
        peer->port = ntohs(sa.sin_port);
    }
    return 0;
}

int32_t Socket::connect(const SocketAddress& to, std::chrono::milliseconds timeout) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const int fd = fdOf(handle_);
    // The original flags are kept for restoring at the end. Non-blocking mode is needed because a
    // blocking connect() would wait by the kernel's own limit and not by `timeout`.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    const sockaddr_in sa = toSockaddr(to.address, to.port);
    int32_t result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        result = errno;
        // After EINTR the attempt goes on in the kernel, so it is awaited just like EINPROGRESS; a
        // second connect() would report EALREADY instead of the outcome.
        if (result == EINPROGRESS || result == EINTR) {
            result = waitFor(fd, POLLOUT, timeout);
            if (result == 0) {
                // POLLOUT says only that the attempt has ended. SO_ERROR tells how: 0 for
                // connected, or a code such as ECONNREFUSED.
                int error = 0;
                socklen_t length = sizeof error;
                result =
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
            }
        }
    }
    // Blocking mode is restored on failure too, and an earlier error takes precedence over one
    // from this call. The descriptor stays open after a failed or timed-out attempt; closing it is
    // left to the owner.
    if (::fcntl(fd, F_SETFL, flags) != 0 && result == 0) {
        result = errno;
    }
    return result;
}

int32_t Socket::send(const void* data, size_t size, size_t& sent,
                     std::chrono::milliseconds timeout) {
    sent = 0;
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const bool limited = timeout.count() >= 0;
    // One deadline covers all partial sends: with a `timeout` of 1000 ms, a first wait of 400 ms
    // leaves 600 ms for the rest.
    const Clock::time_point deadline =
        Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    const auto* bytes = static_cast<const char*>(data);
    while (sent < size) {
        const auto left =
            limited ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    : kNoTimeout;
        // `limited` must be tested too, because kNoTimeout is itself negative and would otherwise
        // count as expired.
        if (limited && left.count() < 0) {
            return kSocketTimedOut;
        }
        // MSG_DONTWAIT makes a full buffer return EAGAIN although the socket is blocking, so the
        // deadline stays in force. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a
        // signal that could end the process.
        const ssize_t n =
            ::send(fdOf(handle_), bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // The kernel may take only part of the block; the next round continues behind it, and
            // `sent` stays correct if that round fails.
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        // The send buffer is full: wait for room.
        const int32_t waited = waitFor(fdOf(handle_), POLLOUT, left);
        if (waited != 0) {
            return waited;
        }
    }
    return 0;
}

int32_t Socket::sendUrgent(uint8_t byte) {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    const char c = static_cast<char>(byte);
    return ::send(fdOf(handle_), &c, 1, MSG_OOB | MSG_NOSIGNAL) == 1 ? 0 : errno;
}

int32_t Socket::recv(void* buffer, size_t capacity, size_t& received,
                     std::chrono::milliseconds timeout) {
    received = 0;
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    // Bytes that are already there are taken at once; only then wait.
    for (bool waited = false;; waited = true) {
        ssize_t n = 0;
        do {
            n = ::recv(fdOf(handle_), buffer, capacity, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            // Zero bytes is a success here, not an error: it is how the end of the peer's stream
            // reaches the caller.
            received = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        if (waited) {
            // Readiness without data (rare): the caller's deadline decides.
            return kSocketTimedOut;
        }
        // POLLIN without POLLPRI keeps a lone urgent byte from ending the wait. Once ready, the
        // loop makes one more read attempt.
        const int32_t rc = waitFor(fdOf(handle_), POLLIN, timeout);
        if (rc != 0) {
            return rc;
        }
    }
}

int32_t Socket::shutdownSend() {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    // The peer sees end of stream after the data already queued, while recv() on this socket keeps
    // working.
    return ::shutdown(fdOf(handle_), SHUT_WR) == 0 ? 0 : errno;
}

int32_t Socket::shutdown() {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    // The descriptor stays open and handle_ is not changed, which is what lets another thread call
    // this while the owner is waiting; close() is still needed to release it.
    return ::shutdown(fdOf(handle_), SHUT_RDWR) == 0 ? 0 : errno;
}

void Socket::close() {
    if (handle_ != kNoHandle) {
        ::close(fdOf(handle_));
        // Forgetting the number makes a repeated close() harmless, as with the destructor after an
        // explicit close. The kernel may soon reuse that number for an unrelated descriptor.
        handle_ = kNoHandle;
    }
}

int32_t Socket::localAddress(SocketAddress& out) const {
    if (!isOpen()) {
        return kSocketNotOpen;
    }
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fdOf(handle_), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        return errno;
    }
    // Written only on success, and converted back to host order to match what bind() and connect()
    // take.
    out.address = ntohl(sa.sin_addr.s_addr);
    out.port = ntohs(sa.sin_port);
    return 0;
}

}  // namespace mv
