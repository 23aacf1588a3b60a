/*
 * Lends out connections by lease: a caller takes an idle one, opens a new one while fewer than the
 * bound exist, or waits until a deadline. A lease's destructor hands its connection back and wakes
 * one waiter. Writers' turns and the event listener have mutexes of their own, so neither holds up
 * the lending.
 */
#include "server/store/pool.h"

#include <algorithm>
#include <string>

#include "server/store/store.h"

namespace mv::server {

// A size below 1 becomes 1, since with no slot every acquire() would time out. `log` is copied
// before health_ takes it by move.
ConnectionPool::ConnectionPool(Opener open, int size, int64_t waitMillis, bool oneWriter,
                               DatabaseHealth::Log log)
    : open_(std::move(open)),
      log_(log),
      size_(std::max(size, 1)),
      wait_(waitMillis),
      oneWriter_(oneWriter),
      health_(std::move(log)) {}

void ConnectionPool::say(const std::vector<Announcement>& announced) const {
    EventListener listener;
    bool anyEvent = false;
    for (const Announcement& a : announced) {
        if (log_ && !a.line.empty()) {
            log_(a.line);
        }
        anyEvent = anyEvent || a.event.has_value();
    }
    if (!anyEvent) {
        return;
    }
    {
        const MutexLock lock(listenerMutex_);
        // Copied out so that the listener runs without the lock and may itself call
        // setEventListener.
        listener = listener_;
    }
    if (!listener) {
        return;
    }
    for (const Announcement& a : announced) {
        if (a.event) {
            listener(*a.event);
        }
    }
}

void ConnectionPool::setEventListener(EventListener listener) {
    const MutexLock lock(listenerMutex_);
    listener_ = std::move(listener);
}

ConnectionPool::Lease ConnectionPool::acquire() {
    {
        const MutexLock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + wait_;
        if (idle_.empty() && opened_ >= size_) {
            waits_.fetch_add(1, std::memory_order_relaxed);
        }
        while (idle_.empty() && opened_ >= size_) {
            // A timeout counts only if there is still nothing to take: a connection given back
            // right at the deadline is used.
            if (freed_.wait_until(mutex_, deadline) == std::cv_status::timeout && idle_.empty() &&
                opened_ >= size_) {
                timeouts_.fetch_add(1, std::memory_order_relaxed);
                throw StoreError("no free database connection after " +
                                 std::to_string(wait_.count()) + " ms");
            }
        }
        if (!idle_.empty()) {
            std::unique_ptr<Connection> connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
        // The slot is claimed before the lock goes, so concurrent openers cannot pass size_: with
        // size 2 and one open, a second caller makes it 2 and a third waits.
        ++opened_;
    }
    // Opened outside the lock: connecting to a server takes a while, and
    // the others may go on with the idle connections meanwhile.
    try {
        return Lease(*this, open_());
    } catch (...) {
        {
            const MutexLock lock(mutex_);
            --opened_;
        }
        // The freed slot lets a waiter try opening a connection itself.
        freed_.notify_one();
        throw;
    }
}

bool ConnectionPool::takeWriterTurn() {
    const MutexLock lock(writerMutex_);
    // On false the turn was not taken, so endWriterTurn must not follow.
    if (!writerDone_.wait_for(writerMutex_, wait_,
                              [this]() REQUIRES(writerMutex_) { return !writing_; })) {
        return false;
    }
    writing_ = true;
    return true;
}

void ConnectionPool::endWriterTurn() {
    {
        const MutexLock lock(writerMutex_);
        writing_ = false;
    }
    writerDone_.notify_one();
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) {
    {
        const MutexLock lock(mutex_);
        // opened_ stays as it is, since it counts idle connections too.
        idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
}

}  // namespace mv::server
