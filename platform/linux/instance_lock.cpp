// The lock is a bound abstract Unix socket: the kernel keeps such names
// unique within a network namespace and frees the name when the process
// ends, however it ends, so a killed copy never leaves a stale lock behind.
#include "platform/instance_lock.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace mv {

bool takeInstanceLock(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace.
    const size_t length =
        name.size() < sizeof address.sun_path - 1 ? name.size() : sizeof address.sun_path - 1;
    std::memcpy(address.sun_path + 1, name.data(), length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        return true;  // held, by the open socket, until the process ends
    }
    const int error = errno;
    close(fd);
    return error != EADDRINUSE;
}

}  // namespace mv
