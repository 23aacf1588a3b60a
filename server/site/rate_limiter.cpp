/*
 * Counts requests per key in fixed windows. Under the mutex, take finds the key's window or starts
 * one, calling makeRoom first when a new key meets a full table, and then counts the request or
 * refuses it.
 */
#include "server/site/rate_limiter.h"

#include <algorithm>

namespace mv::server {

RateLimiter::RateLimiter(int64_t limit, int64_t windowMillis, size_t maxKeys)
    : limit_(limit),
      windowMillis_(std::max<int64_t>(windowMillis, 1)),
      maxKeys_(std::max<size_t>(maxKeys, 1)) {}

void RateLimiter::makeRoom(int64_t now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= windowMillis_) {
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    if (windows_.size() >= maxKeys_) {
        const auto oldest = std::min_element(
            windows_.begin(), windows_.end(),
            [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
        // The table cannot be empty here, since maxKeys_ is at least 1, so oldest is a valid
        // iterator.
        windows_.erase(oldest);
    }
}

RateLimiter::Verdict RateLimiter::take(const std::string& key, int64_t now) {
    if (limit_ <= 0) {
        return {};
    }
    const MutexLock lock(mutex_);
    auto it = windows_.find(key);
    if (it == windows_.end()) {
        if (windows_.size() >= maxKeys_) {
            makeRoom(now);
        }
        it = windows_.emplace(key, Window{now, 0}).first;
    } else if (now - it->second.start >= windowMillis_ || now < it->second.start) {
        // A clock that went back before the start also restarts the window; otherwise the wait
        // could exceed windowMillis_.
        it->second = Window{now, 0};
    }
    Window& window = it->second;
    if (window.used >= limit_) {
        // Start 1000, window 60000 and now 21000 give a wait of 40000 ms. Refusals are not counted
        // and do not extend it.
        return {false, window.start + windowMillis_ - now};
    }
    ++window.used;
    return {};
}

size_t RateLimiter::keysForTest() const {
    const MutexLock lock(mutex_);
    return windows_.size();
}

}  // namespace mv::server
