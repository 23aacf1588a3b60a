// The parts of Socket that need no operating-system call of their own.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/socket.h"

namespace mv {

int32_t resolveIpv4Within(const std::string& host, std::vector<uint32_t>& addresses,
                          std::chrono::milliseconds limit, HostResolver resolve) {
    addresses.clear();
    // Shared with the lookup thread, which may outlive this call.
    struct Lookup {
        // Guards the three results below; `done` is signalled once they are set.
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int32_t result = kSocketHostNotFound;
        std::vector<uint32_t> found;
    };
    // Both threads hold a reference, so the state lives until the later one lets go.
    const auto lookup = std::make_shared<Lookup>();
    try {
        // `host` is captured by copy because the caller's string may be gone when a late lookup
        // still reads it.
        std::thread([lookup, host, resolve] {
            std::vector<uint32_t> found;
            // The resolver runs without the lock. A timed-out wait_for must retake the lock before
            // returning, so holding it here would stretch the wait to the full lookup.
            const int32_t result = resolve(host, found);
            const std::lock_guard<std::mutex> hold(lookup->lock);
            lookup->result = result;
            lookup->found = std::move(found);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // `limit` does not apply on this path.
        return resolve(host, addresses);  // no thread to spare: wait for the resolver
    }
    std::unique_lock<std::mutex> hold(lookup->lock);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wake-ups.
    if (!lookup->done.wait_for(hold, limit, [&lookup] { return lookup->finished; })) {
        return kSocketTimedOut;
    }
    addresses = std::move(lookup->found);
    return lookup->result;
}

int32_t resolveIpv4(const std::string& host, uint32_t& address) {
    std::vector<uint32_t> addresses;
    const int32_t rc = resolveIpv4All(host, addresses);
    if (rc == 0) {
        // A result of 0 guarantees at least one entry, so front() is valid; on failure `address`
        // keeps its value.
        address = addresses.front();
    }
    return rc;
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) {
    // Emptying the source keeps its destructor from closing the descriptor that now belongs here.
    other.handle_ = kNoHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // On self-assignment close() would destroy the very handle about to be kept.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

}  // namespace mv
