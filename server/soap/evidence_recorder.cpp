/*
 * Collects sightings in memory and has a background thread write them to the store. note() filters
 * repeats through networks_ and queues the rest in pending_; flush() takes the whole queue and
 * writes it, called by the writer thread's run() or by anyone who needs the rows at once.
 * networks_, sizes_ and tracked_ describe the same remembered players and must change together
 * under mutex_. flushMutex_ is taken before mutex_, never the other way round.
 */
#include "server/soap/evidence_recorder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/thread_priority.h"
#include "server/policy/policy.h"

namespace mv::server {
// The store and the policy are kept by reference and must outlive the recorder.
EvidenceRecorder::EvidenceRecorder(Store& store, const ReportPolicy& policy,
                                   std::function<void(const std::string&)> log,
                                   std::function<Millis()> now)
    : store_(store), policy_(policy), log_(std::move(log)), now_(std::move(now)) {}

// Destroying a std::thread that is still joinable ends the process, so the writer is joined first.
EvidenceRecorder::~EvidenceRecorder() {
    stop();
}

void EvidenceRecorder::note(const std::string& address, const std::vector<PlayerId>& ids,
                            Millis at) {
    const std::string network = networkOf(address);
    const Millis hour = hourStart(at);
    // At least 1, so that a zero or negative setting cannot make the limit huge when cast to
    // size_t.
    const size_t maxTracked = static_cast<size_t>(std::max<int64_t>(policy_.trackedSightings, 1));
    bool logFull = false;
    {
        const MutexLock lock(mutex_);
        if (hour > sweptHour_) {
            // A new hour: what earlier hours noted dedups nothing any more.
            for (auto it = networks_.begin(); it != networks_.end();) {
                if (it->second.hour < hour) {
                    tracked_ -= it->second.lastNoted.size();
                    // The sizes_ entry is found by count and name, so it has to go while the map
                    // element still holds both.
                    sizes_.erase({it->second.lastNoted.size(), it->first});
                    it = networks_.erase(it);
                } else {
                    ++it;
                }
            }
            sweptHour_ = hour;
            fullLogged_ = false;
        }
        NetworkHour& seen = networks_[network];
        // True for a fresh entry, whose hour is 0, and for one last used in a different hour. The
        // totals are reduced before clear() loses the count.
        if (seen.hour != hour) {
            tracked_ -= seen.lastNoted.size();
            resized(network, seen.lastNoted.size(), 0);
            seen.lastNoted.clear();
            seen.hour = hour;
        }
        for (const PlayerId id : ids) {
            if (!isValidPlayerId(id)) {
                continue;
            }
            auto found = seen.lastNoted.find(id);
            if (found != seen.lastNoted.end()) {
                // A player noted at 0 is skipped at 54999 and noted again at 55000. A time earlier
                // than the remembered one is noted too, so a clock set back does not silence him.
                if (at - found->second < kRenoteMillis && at >= found->second) {
                    continue;
                }
                found->second = at;
            } else {
                if (seen.lastNoted.size() >= kMaxPlayersPerNetworkHour) {
                    continue;  // this network has listed more players than any host meets
                }
                if (tracked_ >= maxTracked) {
                    logFull = logFull || !fullLogged_;
                    fullLogged_ = true;
                    makeRoomFor(network);
                }
                // Read after makeRoomFor, which may have taken a player from this very network.
                // `seen` is still valid: makeRoomFor never erases the entry of the network it is
                // given, and unordered_map references survive other erasures and rehashing.
                const size_t before = seen.lastNoted.size();
                seen.lastNoted.emplace(id, at);
                ++tracked_;
                resized(network, before, before + 1);
            }
            pending_.push_back(Sighting{network, id, at});
        }
        // Happens when no id was valid. Such an entry has no counterpart in sizes_, which holds no
        // zero counts.
        if (seen.lastNoted.empty()) {
            networks_.erase(network);
        }
    }
    // Logged after mutex_ is released, so a slow console does not hold up other callers;
    // fullLogged_ limits it to once until the next sweep.
    if (logFull) {
        log_(
            "Ban service: more players listed this hour than are remembered; the networks "
            "listing the most are remembered less until the hour turns.");
    }
}

void EvidenceRecorder::makeRoomFor(const std::string& network) {
    if (sizes_.empty()) {
        return;
    }
    const auto own = networks_.find(network);
    const size_t ownCount = own == networks_.end() ? 0 : own->second.lastNoted.size();
    // If the largest network remembers 5 and this one 3, the largest loses a player; at 5 and 5
    // this one gives up its own. The name is copied into `from` because resized() below erases the
    // set node that `most` refers to.
    const auto& [mostCount, most] = *sizes_.rbegin();
    // A network below the most never gives way to it; the most gives way
    // to anyone, itself included.
    const std::string from = mostCount > ownCount ? most : network;
    const auto it = networks_.find(from);
    if (it == networks_.end() || it->second.lastNoted.empty()) {
        return;
    }
    auto& lastNoted = it->second.lastNoted;
    const size_t before = lastNoted.size();
    // Which one matters little: a host lists his players again every
    // minute, and kRenoteMillis notes them again about as often.
    lastNoted.erase(lastNoted.begin());
    --tracked_;
    resized(from, before, before - 1);
    if (lastNoted.empty() && from != network) {
        networks_.erase(it);
    }
}

// Set elements cannot be changed in place, so a count going from 3 to 4 replaces {3, network} with
// {4, network}. A wrong `before` would leave a stale entry behind.
void EvidenceRecorder::resized(const std::string& network, size_t before, size_t after) {
    if (before == after) {
        return;
    }
    if (before > 0) {
        sizes_.erase({before, network});
    }
    if (after > 0) {
        sizes_.emplace(after, network);
    }
}

void EvidenceRecorder::flush() {
    // Held through the store write, so a caller whose sightings were already taken by another
    // flush returns only once that write has ended.
    const MutexLock writing(flushMutex_);
    std::vector<Sighting> batch;
    {
        const MutexLock lock(mutex_);
        // Swapping keeps mutex_ held for a moment only, and note() can go on while the database
        // works.
        batch.swap(pending_);
    }
    store_.recordSightings(batch, kMaxPlayersPerNetworkHour);
}

void EvidenceRecorder::start() {
    const MutexLock lock(mutex_);
    // A second start() does nothing while the thread exists. After stop() has joined it, start()
    // works again because stopping_ is reset.
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    thread_ = std::thread([this] {
        // Its writes wait; the ban lists answered beside it do not.
        (void)lowerThisThreadPriority();
        run();
    });
}

void EvidenceRecorder::stop() {
    {
        // Setting the flag under the mutex means the writer cannot miss the wake-up between
        // testing it and going to sleep. The join comes after the lock is released, since run()
        // needs the mutex to finish.
        const MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EvidenceRecorder::run() {
    Millis lastPurge = 0;
    for (;;) {
        {
            const MutexLock lock(mutex_);
            wake_.wait_for(mutex_, std::chrono::milliseconds(kSightingFlushMillis),
                           [this]() REQUIRES(mutex_) { return stopping_; });
        }
        bool stopping = false;
        {
            // Read before the flush, so once stopping is seen a last flush still follows and
            // writes what was noted before stop().
            const MutexLock lock(mutex_);
            stopping = stopping_;
        }
        try {
            flush();
            const Millis now = now_();
            if (!stopping && now - lastPurge >= kPurgeEveryMillis) {
                // Starts at 0, so the first round already purges. It is set before the call, so a
                // failed purge waits a full interval while flushes go on every round.
                lastPurge = now;
                store_.purge(policy_, now);
            }
        } catch (const StoreError&) {
            // The store logs its own failures; the next round tries again.
        }
        if (stopping) {
            return;
        }
    }
}

size_t EvidenceRecorder::pendingForTest() const {
    const MutexLock lock(mutex_);
    return pending_.size();
}

size_t EvidenceRecorder::trackedForTest(const std::string& network) const {
    const MutexLock lock(mutex_);
    const auto it = networks_.find(network);
    return it == networks_.end() ? 0 : it->second.lastNoted.size();
}

}  // namespace mv::server
