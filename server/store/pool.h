// A bounded pool of connections to one database. Connections are opened on
// demand up to the bound; a caller that finds all of them in use waits, at
// most `waitMillis`, and then gets a StoreError.
//
// Threads: any thread; a lease belongs to the thread that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "common/thread_annotations.h"
#include "server/store/database.h"
#include "server/store/failure_log.h"

namespace mv::server {

// How long a call waits for a free connection before it fails.
constexpr int64_t kPoolWaitMillis = 10000;

class ConnectionPool {
public:
    using Opener = std::function<std::unique_ptr<Connection>()>;

    // `oneWriter`: the database takes one writing transaction at a time
    // (SQLite); see writers(). `log` takes the lines of health().
    ConnectionPool(Opener open, int size, int64_t waitMillis = kPoolWaitMillis,
                   bool oneWriter = false, DatabaseHealth::Log log = {});

    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (connection_) {
                pool_->giveBack(std::move(connection_));
            }
        }
        Connection& operator*() { return *connection_; }
        Connection* operator->() { return connection_.get(); }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Connection> connection_;
    };

    Lease acquire();
    int size() const { return size_; }

    // SQLite lets one transaction write at a time, and a writer that finds
    // another at work sleeps in SQLite's busy handler in steps of several
    // milliseconds: under a burst of reports most of the time went to those
    // sleeps. With `oneWriter`, writers of this process queue here instead,
    // before they take a connection, and pass the turn on at once.
    bool oneWriter() const { return oneWriter_; }
    // Takes the writers' turn, waiting at most waitMillis; false when it
    // did not come. (A mutex and a condition variable rather than a
    // timed_mutex: ThreadSanitizer does not follow the latter's timed lock.)
    bool takeWriterTurn();
    void endWriterTurn();

    // Where the store reports the outcome of each of its calls on this
    // database, so that a failing database is told on the console.
    DatabaseHealth& health() { return health_; }

    // Says each line on the console and hands each event to the listener
    // (see Connection::announce).
    void say(const std::vector<Announcement>& announced) const;
    void setEventListener(EventListener listener);

    // Calls that found every connection in use and waited, and those of
    // them that got none in time.
    uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
    uint64_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

private:
    void giveBack(std::unique_ptr<Connection> connection);

    const Opener open_;
    const DatabaseHealth::Log log_;
    const int size_;
    const std::chrono::milliseconds wait_;
    // The condition variables wait on the mutexes themselves.
    Mutex mutex_;
    std::condition_variable_any freed_;
    std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mutex_);
    int opened_ GUARDED_BY(mutex_) = 0;  // idle, in use, or being opened
    const bool oneWriter_;
    Mutex writerMutex_;
    std::condition_variable_any writerDone_;
    bool writing_ GUARDED_BY(writerMutex_) = false;
    DatabaseHealth health_;
    mutable Mutex listenerMutex_;
    EventListener listener_ GUARDED_BY(listenerMutex_);
    std::atomic<uint64_t> waits_{0};
    std::atomic<uint64_t> timeouts_{0};
};

}  // namespace mv::server
