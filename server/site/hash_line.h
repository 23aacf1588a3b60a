// The few slots in which password hashes run, and the line that waits for
// them, shared fairly among networks: each network waits in a line of its
// own and a freed slot goes to the lines in turn, so a network that sends
// a thousand guesses waits as long for each as the owner does for his one
// log-in. A network's line is bounded, and so is the whole: a newcomer is
// refused at once when its network's line is full, or when every place is
// taken and its network's line is the longest (else the longest line's
// newest gives its place up). Nobody waits longer than `longestWait`.
//
// Threads: any, many at once; acquire() blocks the caller while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"

namespace mv::server {

struct HashLineLimits {
    int slots = 2;
    size_t waitingPerNetwork = 4;
    size_t waitingInAll = 64;
    std::chrono::milliseconds longestWait{30000};
};

class HashLine {
public:
    explicit HashLine(HashLineLimits limits);
    HashLine(const HashLine&) = delete;
    HashLine& operator=(const HashLine&) = delete;

    // True once a slot is the caller's: give it back with release(). False
    // when refused (see above), given up to a newcomer, or out of time.
    bool acquire(const std::string& network) EXCLUDES(mutex_);
    void release() EXCLUDES(mutex_);
    // How many wait now.
    size_t waiting() EXCLUDES(mutex_);

private:
    struct Waiter {
        bool granted = false;
        bool putOut = false;
    };
    void leave(const std::string& network, Waiter* waiter) REQUIRES(mutex_);

    const HashLineLimits limits_;
    Mutex mutex_;
    std::condition_variable_any wake_;
    int free_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::deque<Waiter*>> lines_ GUARDED_BY(mutex_);
    std::deque<std::string> turn_ GUARDED_BY(mutex_);  // networks waiting, the next first
    size_t waiting_ GUARDED_BY(mutex_) = 0;
};

// A slot held for one scope.
class HashSlot {
public:
    HashSlot(HashLine& line, const std::string& network)
        : line_(line), held_(line.acquire(network)) {}
    ~HashSlot() {
        if (held_) {
            line_.release();
        }
    }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
    bool held() const { return held_; }

private:
    HashLine& line_;
    const bool held_;
};

}  // namespace mv::server
