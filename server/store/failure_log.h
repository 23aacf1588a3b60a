// Console lines about a failing database. Every call the store makes is
// either a failure (a StoreError) or a success; told of each, this says
// when the database starts to fail, then at most once a minute while it
// goes on failing (with the number of failures since the previous line),
// and once when a call succeeds again. An outage of hours is a line a
// minute, not one per request, and not silence after the first.
//
// Threads: any thread, any number at once. succeeded() takes no lock while
// all is well, since every call of the store makes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"
#include "common/time_units.h"

namespace mv::server {

// The least time between two lines about failures.
constexpr int64_t kFailureLogIntervalMillis = kMinuteMillis;
// The most of a failure's message that a line quotes.
constexpr size_t kMaxLoggedErrorChars = 200;

class DatabaseHealth {
public:
    using Log = std::function<void(const std::string&)>;
    // Milliseconds from any fixed point, never going back.
    using Clock = std::function<int64_t()>;

    // `log` takes one console line (empty: nothing is said); it is called
    // with this object's lock held, so it must not call back here. `clock`
    // defaults to the steady clock.
    explicit DatabaseHealth(Log log, Clock clock = {});
    DatabaseHealth(const DatabaseHealth&) = delete;
    DatabaseHealth& operator=(const DatabaseHealth&) = delete;

    // A call failed with `what` (the error's message).
    void failed(std::string_view what);
    // A call succeeded.
    void succeeded();

    // Failed calls so far.
    uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

private:
    const Log log_;
    const Clock clock_;
    // Set by every failure, cleared by the next success: lets a success
    // skip the lock when nothing failed.
    std::atomic<bool> failing_{false};
    std::atomic<uint64_t> failures_{0};
    Mutex mutex_;
    // Failures since the last line about failures, or about a recovery.
    int64_t unreported_ GUARDED_BY(mutex_) = 0;
    std::optional<int64_t> lastFailureLine_ GUARDED_BY(mutex_);
    // A line said the database fails and none yet that it works again.
    bool saidFailing_ GUARDED_BY(mutex_) = false;
    int64_t failingSince_ GUARDED_BY(mutex_) = 0;
};

}  // namespace mv::server
