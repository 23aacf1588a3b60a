// A per-address request budget over fixed windows, kept in this process.
// Copies of the server behind one database each keep their own table, so a
// client spread over N copies gets up to N budgets: the limit protects each
// copy, it is not a global quota.
//
// The table is bounded: when it is full, windows that are over are dropped,
// then the oldest window goes, so a flood of new addresses costs memory up
// to the bound and no more.
//
// Threads: safe from any thread (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"

namespace mv::server {

class RateLimiter {
public:
    // `limit` requests per `windowMillis` per key; a limit of 0 or less lets
    // everything through.
    RateLimiter(int64_t limit, int64_t windowMillis, size_t maxKeys);

    struct Verdict {
        bool allowed = true;
        int64_t retryAfterMillis = 0;  // when refused: until the window ends
    };
    // Counts one request by `key` at `now` (ms).
    Verdict take(const std::string& key, int64_t now);

    size_t keysForTest() const;

private:
    struct Window {
        int64_t start = 0;
        int64_t used = 0;
    };
    void makeRoom(int64_t now) REQUIRES(mutex_);

    const int64_t limit_;
    const int64_t windowMillis_;
    const size_t maxKeys_;
    mutable Mutex mutex_;
    std::unordered_map<std::string, Window> windows_ GUARDED_BY(mutex_);
};

}  // namespace mv::server
