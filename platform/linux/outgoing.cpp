#include "platform/outgoing.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace mv {
namespace {

Ipv6Bytes mapped(const in_addr& address) {
    Ipv6Bytes bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &address.s_addr, 4);
    return bytes;
}

Ipv6Bytes bytesOf(const in6_addr& address) {
    Ipv6Bytes bytes{};
    std::memcpy(bytes.data(), address.s6_addr, bytes.size());
    return bytes;
}

}  // namespace

std::optional<Endpoint> readSocketAddress(const void* socketAddress, size_t length) {
    if (socketAddress == nullptr || length < sizeof(sa_family_t)) {
        return std::nullopt;
    }
    sa_family_t family = 0;
    std::memcpy(&family, socketAddress, sizeof family);
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, socketAddress, sizeof in);
        return Endpoint{mapped(in.sin_addr), ntohs(in.sin_port)};
    }
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, socketAddress, sizeof in6);
        return Endpoint{bytesOf(in6.sin6_addr), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

std::vector<Ipv6Bytes> machineAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::vector<Ipv6Bytes> addresses;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) {
            continue;
        }
        const size_t length =
            at->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (const auto endpoint = readSocketAddress(at->ifa_addr, length)) {
            if (std::find(addresses.begin(), addresses.end(), endpoint->address) ==
                addresses.end()) {
                addresses.push_back(endpoint->address);
            }
        }
    }
    freeifaddrs(list);
    return addresses;
}

int openSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace mv
