#include "server/store/wal_checkpointer.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "platform/thread_priority.h"

namespace mv::server {

WalCheckpointer::WalCheckpointer(ConnectionPool::Opener open, int64_t everyMillis)
    : open_(std::move(open)), everyMillis_(everyMillis) {
    thread_ = std::thread([this] {
        // Copying the log back is the database's housekeeping: it yields to
        // the threads that answer.
        (void)lowerThisThreadPriority();
        run();
    });
}

WalCheckpointer::~WalCheckpointer() {
    {
        const MutexLock lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int64_t WalCheckpointer::rounds() const {
    const MutexLock lock(mutex_);
    return rounds_;
}

void WalCheckpointer::run() {
    std::unique_ptr<Connection> c;
    for (;;) {
        {
            const MutexLock lock(mutex_);
            if (wake_.wait_for(mutex_, std::chrono::milliseconds(everyMillis_),
                               [this]() REQUIRES(mutex_) { return stop_; })) {
                return;
            }
        }
        try {
            if (!c) {
                c = open_();
            }
            // Busy when a writer past the backstop is at it already; the
            // next round goes on from there.
            c->exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const std::exception&) {
            c.reset();  // opened again next round
        }
        const MutexLock lock(mutex_);
        ++rounds_;
    }
}

}  // namespace mv::server
