// The parts of Socket that need no operating-system call of their own.
#include "platform/socket.h"

namespace mv {

int32_t resolveIpv4(const std::string& host, uint32_t& address) {
    std::vector<uint32_t> addresses;
    const int32_t rc = resolveIpv4All(host, addresses);
    if (rc == 0) {
        address = addresses.front();
    }
    return rc;
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) {
    other.handle_ = kNoHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

}  // namespace mv
