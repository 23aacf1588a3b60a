// Keeps the evidence that the report rules read: which players each hosting
// tool's GetBanList listed (Sighting rows, by the tool's network), written
// to the store in batches off the request path; and drops, every few
// minutes, what no rule reads any more (Store::purge).
//
// GetBanList only notes its ids in memory. A player noted by one network is
// not noted again for kRenoteMillis (a hosting tool asks about once a
// minute), and one network records at most kMaxPlayersPerNetworkHour
// distinct players an hour (the store holds it to that too, whatever the
// memory forgot), so a flood of made-up rosters from one network costs a
// bounded number of rows. A report calls flush() first, so that a roster
// sent just before it is in the database when the report is judged.
//
// What is remembered for the dedup is bounded (policy.trackedSightings)
// and shared among the networks: when it is full, the network remembering
// the most forgets one of its players to make room, and a new sighting is
// never dropped for want of room. Forgetting costs only a second write of
// a row the next time that network lists the player, so made-up rosters
// from any number of networks cannot keep a real match's roster (a host's
// few players) out of the database.
//
// Threads: note() and flush() from any thread; start() and stop() from the
// owner. The writer thread waits on a condition variable, never spins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "server/store/store.h"

namespace mv::server {

constexpr int64_t kRenoteMillis = 55 * 1000;
constexpr size_t kMaxPlayersPerNetworkHour = 200;
constexpr int64_t kSightingFlushMillis = 1000;
constexpr int64_t kPurgeEveryMillis = 10 * 60 * 1000;

class EvidenceRecorder {
public:
    // `now` gives ms since the epoch (the purge's clock); `log` one console
    // line. Neither runs under the recorder's locks.
    EvidenceRecorder(Store& store, const ReportPolicy& policy,
                     std::function<void(const std::string&)> log, std::function<Millis()> now);
    ~EvidenceRecorder();
    EvidenceRecorder(const EvidenceRecorder&) = delete;
    EvidenceRecorder& operator=(const EvidenceRecorder&) = delete;

    // Notes that a hosting tool at `address` listed `ids` at `at`.
    void note(const std::string& address, const std::vector<PlayerId>& ids, Millis at);
    // Writes what is noted so far, on the calling thread; waits for a write
    // already under way. Throws StoreError when the database fails (what
    // was pending is dropped: the next roster brings it again).
    void flush();

    // The writer thread: flushes every kSightingFlushMillis and purges
    // every kPurgeEveryMillis. stop() flushes once more and joins.
    void start();
    void stop();

    size_t pendingForTest() const;
    // Players remembered for `network` (as networkOf gives it) this hour.
    size_t trackedForTest(const std::string& network) const;

private:
    struct NetworkHour {
        Millis hour = 0;
        std::unordered_map<PlayerId, Millis> lastNoted;
    };
    void run();
    // Forgets one remembered player: of the network remembering the most,
    // or of `network` itself when none remembers more.
    void makeRoomFor(const std::string& network) REQUIRES(mutex_);
    // Keeps sizes_ in step with a network's count before and after.
    void resized(const std::string& network, size_t before, size_t after) REQUIRES(mutex_);

    Store& store_;
    const ReportPolicy& policy_;
    std::function<void(const std::string&)> log_;
    std::function<Millis()> now_;

    mutable Mutex mutex_;
    std::unordered_map<std::string, NetworkHour> networks_ GUARDED_BY(mutex_);
    // (players remembered, network) of every network in networks_, so
    // that the one remembering the most is the last.
    std::set<std::pair<size_t, std::string>> sizes_ GUARDED_BY(mutex_);
    size_t tracked_ GUARDED_BY(mutex_) = 0;
    Millis sweptHour_ GUARDED_BY(mutex_) = 0;
    bool fullLogged_ GUARDED_BY(mutex_) = false;
    std::vector<Sighting> pending_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable_any wake_;  // waits on mutex_

    Mutex flushMutex_;  // one write at a time, so flush() waits for it
    std::thread thread_;
};

}  // namespace mv::server
