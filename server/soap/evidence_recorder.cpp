/*
 * Collects roster sightings in memory and moves them to the store in batches. note() filters ids
 * under mutex_ and appends the survivors to pending_; flush(), called by the writer thread or by a
 * report, takes that list whole and writes it with mutex_ released. flushMutex_ is taken before
 * mutex_, and that order must hold wherever both are needed. tracked_ equals the total size of the
 * lastNoted maps, so code that adds or removes entries must adjust it too.
 */
#include "server/soap/evidence_recorder.h"

#include <chrono>
#include <utility>

#include "platform/thread_priority.h"
#include "server/policy/policy.h"

namespace mv::server {
EvidenceRecorder::EvidenceRecorder(Store& store, const ReportPolicy& policy,
                                   std::function<void(const std::string&)> log,
                                   std::function<Millis()> now)
    : store_(store), policy_(policy), log_(std::move(log)), now_(std::move(now)) {}

EvidenceRecorder::~EvidenceRecorder() {
    stop();
}

void EvidenceRecorder::note(const std::string& address, const std::vector<PlayerId>& ids,
                            Millis at) {
    const std::string network = networkOf(address);
    const Millis hour = hourStart(at);
    bool logDrop = false;
    {
        const MutexLock lock(mutex_);
        if (hour > sweptHour_) {
            // A new hour: what earlier hours noted dedups nothing any more.
            for (auto it = networks_.begin(); it != networks_.end();) {
                if (it->second.hour < hour) {
                    tracked_ -= it->second.lastNoted.size();
                    it = networks_.erase(it);
                } else {
                    ++it;
                }
            }
            sweptHour_ = hour;
            droppedLogged_ = false;
        }
        // This creates the entry if it is new, with hour 0, so the next test gives it its real
        // hour.
        NetworkHour& seen = networks_[network];
        if (seen.hour != hour) {
            tracked_ -= seen.lastNoted.size();
            seen.lastNoted.clear();
            seen.hour = hour;
        }
        for (const PlayerId id : ids) {
            if (!isValidPlayerId(id)) {
                continue;
            }
            auto found = seen.lastNoted.find(id);
            if (found != seen.lastNoted.end()) {
                // Noted at 0, a player is skipped at 54999 ms and noted again at 55000. A time
                // earlier than the last one is noted as well, so a clock set back does not silence
                // the player.
                if (at - found->second < kRenoteMillis && at >= found->second) {
                    continue;
                }
                found->second = at;
            } else {
                if (seen.lastNoted.size() >= kMaxPlayersPerNetworkHour) {
                    continue;  // this network has listed more players than any host meets
                }
                // Only new players meet this cap; those already tracked can still be noted again.
                // The flag limits the message to one until a later hour is swept.
                if (tracked_ >= kMaxTrackedSightings) {
                    logDrop = logDrop || !droppedLogged_;
                    droppedLogged_ = true;
                    continue;
                }
                seen.lastNoted.emplace(id, at);
                ++tracked_;
            }
            pending_.push_back(Sighting{network, id, at});
        }
        // Drops an entry that gained nothing, so networks sending only invalid ids do not fill the
        // map.
        if (seen.lastNoted.empty()) {
            networks_.erase(network);
        }
    }
    if (logDrop) {
        log_(
            "Ban service: too many players listed this hour; further listings are not "
            "recorded until the hour turns.");
    }
}

void EvidenceRecorder::flush() {
    const MutexLock writing(flushMutex_);
    std::vector<Sighting> batch;
    {
        const MutexLock lock(mutex_);
        // Taking the whole list in one swap keeps the lock short, and note() can go on while the
        // database writes.
        batch.swap(pending_);
    }
    store_.recordSightings(batch);
}

void EvidenceRecorder::start() {
    const MutexLock lock(mutex_);
    // A second start() while a thread is held does nothing; assigning over a joinable std::thread
    // would terminate the process.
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
        const MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when never started or already stopped, so the destructor may call this after an
    // explicit stop().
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
        // Read before the flush, so the round that sees the stop still writes what was pending and
        // then leaves, without a purge.
        bool stopping = false;
        {
            const MutexLock lock(mutex_);
            stopping = stopping_;
        }
        try {
            flush();
            const Millis now = now_();
            if (!stopping && now - lastPurge >= kPurgeEveryMillis) {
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

}  // namespace mv::server
