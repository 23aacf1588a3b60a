// Keeps a BanIndex equal to the database, so that the ban-list path reads
// memory only.
//
// - At start the whole index is read in one snapshot (REPEATABLE READ on
//   PostgreSQL): the unlifted bans, the nonzero case weights, and where
//   index_changes stood.
// - Every write of this copy that can move a ban or a weight goes through
//   inIndexedWrite: the players it touched are written to index_changes in
//   its own transaction and, after the commit, read back from the database
//   in one query under refreshMutex_. Refreshes are serialised, and each
//   reads after its own commit, so the last one to run for a player
//   installs his latest state.
// - A follower thread with a connection of its own reads index_changes for
//   rows after the last it saw, every pollMillis, and refreshes their
//   players: that is how a copy learns what other copies sharing the
//   PostgreSQL database changed. A sequence value is taken before its
//   transaction commits, so rows can appear out of order: a missing value
//   is a gap, watched for gapMillis before it is taken for a rollback. A
//   full reload heals whatever may have been missed: when a gap expires,
//   when a poll fails, when more than behindRows rows wait, or when a
//   refresh after a commit failed. Rows older than keepMillis are pruned.
// - With each prune the follower sweeps out bans that ended more than
//   endedKeepMillis ago and were never lifted: nothing writes again for
//   them, so without it they would stay for good. The sweep takes the
//   index lock for a bounded slice of the table at a time, so answers
//   wait microseconds, not a whole pass.
//   On SQLite the same thread runs; it only catches up on what this
//   process already refreshed, and mends a failed refresh.
//
// Threads: answers() from any thread, many at once; everything else from
// any thread too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/thread_annotations.h"
#include "server/store/ban_index.h"
#include "server/store/database.h"
#include "server/store/pool.h"
#include "server/store/store.h"
#include "server/store/transaction.h"

namespace mv::server {

struct IndexOptions {
    int64_t pollMillis = 200;
    int64_t gapMillis = 60000;
    int64_t behindRows = 200000;
    int64_t keepMillis = 3600000;
    int64_t pruneEveryMillis = 60000;
    // An ended ban stays this long past its end: answers asked for a `now`
    // somewhat behind this server's clock still find it ended, not absent
    // (the two answer alike; the margin only keeps that true for them).
    int64_t endedKeepMillis = 600000;
};

struct IndexCounts {
    int64_t bannedPlayers = 0;
    int64_t scoredPlayers = 0;
};

// The players a write changed, in bans or in case weight.
using TouchedPlayers = std::set<PlayerId>;

class IndexKeeper {
public:
    // Loads the index through `pool`; the follower opens its connection
    // with `openFollower` (none: no follower).
    IndexKeeper(ConnectionPool& pool, ConnectionPool::Opener openFollower, IndexOptions options);
    ~IndexKeeper();
    IndexKeeper(const IndexKeeper&) = delete;
    IndexKeeper& operator=(const IndexKeeper&) = delete;

    std::vector<BanAnswer> answers(const std::vector<PlayerId>& players, Millis now) const
        EXCLUDES(indexMutex_);

    // Inside the writing transaction.
    static void noteChanges(Connection& c, const TouchedPlayers& players);
    // After the commit. A failure leaves a full reload to the follower: the
    // write itself has succeeded.
    void refresh(const TouchedPlayers& players) EXCLUDES(refreshMutex_, indexMutex_);

    // Full reloads so far (the initial load included); for tests.
    int64_t reloads() const;
    size_t memoryBytes() const EXCLUDES(indexMutex_);
    IndexCounts counts() const EXCLUDES(indexMutex_);
    // One sweep of the bans that ended more than endedKeepMillis before
    // `now`; the follower runs it with each prune.
    void sweepEnded(Millis now) EXCLUDES(indexMutex_);

private:
    using Clock = std::chrono::steady_clock;

    void load(Connection& c) REQUIRES(refreshMutex_) EXCLUDES(indexMutex_);
    void refreshOn(Connection& c, const std::vector<PlayerId>& players) REQUIRES(refreshMutex_)
        EXCLUDES(indexMutex_);
    void follow() EXCLUDES(stopMutex_, refreshMutex_);
    // One poll; false when a full reload is due.
    bool poll(Connection& c) REQUIRES(refreshMutex_) EXCLUDES(indexMutex_);
    void prune(Connection& c);
    bool stopping() EXCLUDES(stopMutex_);

    ConnectionPool& pool_;
    const ConnectionPool::Opener openFollower_;
    const IndexOptions options_;

    mutable SharedMutex indexMutex_;
    BanIndex index_ GUARDED_BY(indexMutex_);

    // Taken around every read of the database that ends in the index, so
    // that a newer state is never overwritten by an older one.
    Mutex refreshMutex_;
    // Where index_changes stands: every row up to floor_ is reflected or
    // given up on; seen_ are the rows after it that are, gaps_ the values
    // after it not seen yet, with when they were first missed.
    int64_t floor_ GUARDED_BY(refreshMutex_) = 0;
    std::set<int64_t> seen_ GUARDED_BY(refreshMutex_);
    std::map<int64_t, Clock::time_point> gaps_ GUARDED_BY(refreshMutex_);
    std::atomic<int64_t> reloads_{0};
    std::atomic<bool> reloadWanted_{false};

    Mutex stopMutex_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(stopMutex_) = false;
    std::thread follower_;
};

// Runs a write in one transaction, notes the players it touched in
// index_changes before the commit and refreshes them after it. `body`
// takes the connection and the TouchedPlayers it fills.
template <class Body>
auto inIndexedWrite(ConnectionPool& pool, IndexKeeper& keeper, Body&& body) {
    TouchedPlayers touched;
    auto result = inTransaction(pool, Mode::Write, [&](Connection& c) {
        auto outcome = body(c, touched);
        IndexKeeper::noteChanges(c, touched);
        return outcome;
    });
    keeper.refresh(touched);
    return result;
}

}  // namespace mv::server
