// Copies SQLite's write-ahead log back into the database file off the
// writers' path. By default the commit that takes the log past 1000 pages
// does that copy itself: it writes those pages again at their places all
// over the file and waits for the file's sync, while it still holds the
// writers' turn. Under a burst of reports that was most of a commit's
// cost. The pool's connections leave the copy to this thread instead
// (kWalBackstopPages is where they would still do it themselves, should
// it fall far behind): a PASSIVE checkpoint on a connection of its own,
// every everyMillis, never blocks a writer or a reader.
//
// Threads: one thread of its own; the constructor and destructor from the
// owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "common/thread_annotations.h"
#include "server/store/pool.h"

namespace mv::server {

// The pages the log may hold before a committing writer copies it back
// itself (SQLite's wal_autocheckpoint for the pool's connections).
constexpr int64_t kWalBackstopPages = 16000;
constexpr int64_t kWalCheckpointMillis = 100;

class WalCheckpointer {
public:
    WalCheckpointer(ConnectionPool::Opener open, int64_t everyMillis);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Checkpoints run so far, whether or not they found pages to copy; for
    // tests.
    int64_t rounds() const EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);

    const ConnectionPool::Opener open_;
    const int64_t everyMillis_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
    int64_t rounds_ GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

}  // namespace mv::server
