// Firewall: the list of blocked players and their filters in the system's
// firewall engine. One lock is held over every whole operation, engine calls
// included, so list and engine changes never interleave. Called from the
// monitor, web and admin threads, and from the exit, close and crash paths.
//
// The list is the truth: the engine is made to hold exactly the list's
// blocks (address and lifetime), even when a filter was left over by a
// failed deletion or removed by some other program. Some addresses are never
// blocked, whoever asks: the machine's own (loopback, 0.0.0.0/8), multicast,
// broadcast and the local player's own address in the match.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/stopwatch.h"
#include "common/thread_annotations.h"
#include "platform/firewall/firewall_engine.h"

namespace mv {

struct BlockEntry {
    uint64_t communityId = 0;
    uint64_t filterId = 0;
    uint32_t address = 0;  // first octet most significant
    Stopwatch timer;       // started when the entry is stored
};

// A predicate over an entry (read-only), read against the firewall's clock.
using BlockPredicate = bool (*)(const BlockEntry& entry, const Clock& clock);

// True once the entry's timer reads 5.0 timer minutes (about 299.94 s).
bool BlockExpired(const BlockEntry& entry, const Clock& clock);

// Why `address` (first octet most significant) must never be blocked, as a
// few words for the console ("a loopback address"), or null when it may be.
// `localAddress` is the local player's own address (0: unknown).
const char* neverBlockedReason(uint32_t address, uint32_t localAddress);

class Firewall {
public:
    static constexpr int32_t kEngineNotOpen = 101;
    static constexpr int32_t kInvalidOrAlreadyBlocked = 102;
    static constexpr int32_t kNoSuchEntry = 1;
    static constexpr int32_t kAlreadyInitialized = 1247;
    static constexpr int32_t kNeverBlocked = 103;
    static constexpr double kBlockMinutes = 5.0;
    // How many refused (player, address) pairs are remembered so that the
    // refusal is said once, not on every monitor pass; more than the
    // players of any match.
    static constexpr size_t kRefusalsRemembered = 128;

    explicit Firewall(std::unique_ptr<FirewallEngine> engine, const Clock& clock = systemClock());
    // Lifts every block before the engine is released.
    ~Firewall();
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // Opens the engine: 0, the engine's code, or 1247 when already open.
    int32_t Initialize() EXCLUDES(mutex_);
    // Blocks `address` for `communityId`. 0 (or kFilterAlreadyExists when the
    // engine already held a filter of this player: it is deleted and a fresh
    // one added, so the engine holds this address and a full lifetime); 101
    // engine not open; 102 zero address or id, or this player is already
    // blocked at this address (no engine call, timer not restarted); 103 an
    // address that is never blocked (said once on the console per player
    // and address); else the engine's code, nothing stored. A block of a
    // known player at a new address replaces the old one.
    int32_t Block(uint32_t address, uint64_t communityId) EXCLUDES(mutex_);
    // The local player's own address in the match (0: unknown), which is
    // never blocked; a block already on it is lifted.
    void SetLocalAddress(uint32_t address) EXCLUDES(mutex_);
    // Removes this player's first entry and its filter: the deletion's code,
    // 1 when there is none, 101 while the engine is not open.
    int32_t Unblock(uint64_t communityId) EXCLUDES(mutex_);
    // Removes every entry of the entry's player and deletes the given
    // entry's filter: the deletion's code, or 101.
    int32_t UnblockEntry(BlockEntry entry) EXCLUDES(mutex_);
    // Lifts, oldest first, every block the predicate picks. Then, when the
    // engine may have changed since the last look (a cheap test), compares
    // it with the list: a block that vanished or changed is put back with
    // the rest of its lifetime, a filter the list does not know is deleted.
    void UnblockIf(BlockPredicate predicate) EXCLUDES(mutex_);
    // Lifts every block; the list ends empty even when deletions fail.
    void UnblockAll() EXCLUDES(mutex_);
    // Lifts every block and releases the engine; afterwards the firewall
    // acts as one never opened (every operation 101 or nothing).
    void Shutdown() EXCLUDES(mutex_);
    // For the crash path: removes every filter without locking or
    // allocating (async-signal-safe).
    void EmergencyClear() noexcept;

    std::vector<BlockEntry> Entries() const EXCLUDES(mutex_);

private:
    int32_t unblockLocked(uint64_t communityId) REQUIRES(mutex_);
    void unblockAllLocked() REQUIRES(mutex_);
    int32_t addReplacingLeftover(uint32_t address, uint64_t communityId, uint64_t& filterId)
        REQUIRES(mutex_);
    void reconcileLocked() REQUIRES(mutex_);
    void reportRefusal(uint32_t address, uint64_t communityId, const char* reason) REQUIRES(mutex_);

    mutable Mutex mutex_;
    const std::unique_ptr<FirewallEngine> engine_;
    const Clock& clock_;
    bool open_ GUARDED_BY(mutex_) = false;
    std::list<BlockEntry> blocks_ GUARDED_BY(mutex_);
    uint32_t localAddress_ GUARDED_BY(mutex_) = 0;
    // The engine must be compared with the list on the next sweep even if
    // it says nothing changed (the last comparison or repair failed).
    bool recheck_ GUARDED_BY(mutex_) = true;
    std::vector<std::pair<uint64_t, uint32_t>> refused_ GUARDED_BY(mutex_);
};

// The process-wide firewall; null once the exit or close path has shut it
// down. The object itself is never freed, so a worker that loaded the
// pointer just before shutdown gets 101 instead of a dangling object.
Firewall* firewall();
// Installs the process-wide firewall (start-up).
void setFirewall(Firewall* instance);
// Takes the process-wide firewall away and returns it (exit and close).
Firewall* takeFirewall();

}  // namespace mv
