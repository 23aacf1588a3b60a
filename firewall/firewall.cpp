// The block lifecycle: a block is added by a vote, a ban or a report, kept
// while its reason lasts (the monitor asks again every pass, and the
// same-address short-cut keeps those calls free), and lifted by the expiry
// sweep after five timer minutes, when the game ends, when hosting passes to
// someone else, and at exit. A player seen at a new address gets his old
// filter replaced, so he never holds two.
//
// The engine can drift from the list: a deletion that failed leaves a filter
// behind, and another program can flush the whole firewall. A leftover
// filter found when blocking is replaced, never adopted (it may hold an old
// address, and its lifetime in the kernel ran from its own start). The sweep
// asks the engine first whether anything can have changed (one cheap kernel
// query on Linux, a change notification on Windows) and only then lists the
// filters and puts the list's blocks back, so a flushed firewall blocks
// again within one monitor pass without a full listing on every pass.
//
// Refusals come before anything else: the machine's own addresses, multicast
// and broadcast would cut the machine (and this tool's page) off, and the
// local player's own address would cut the player off his own match.
#include "firewall/firewall.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/console.h"

namespace mv {

bool BlockExpired(const BlockEntry& entry, const Clock& clock) {
    return entry.timer.elapsedMinutes(clock) >= Firewall::kBlockMinutes;
}

const char* neverBlockedReason(uint32_t address, uint32_t localAddress) {
    const uint32_t first = address >> 24;
    if (first == 127) {
        return "a loopback address";
    }
    if (first == 0) {
        return "an address of this machine (0.0.0.0/8)";
    }
    if (address == 0xFFFFFFFFu) {
        return "the broadcast address";
    }
    if ((first & 0xF0) == 0xE0) {
        return "a multicast address";
    }
    if (localAddress != 0 && address == localAddress) {
        return "the local player's own address";
    }
    return nullptr;
}

Firewall::Firewall(std::unique_ptr<FirewallEngine> engine, const Clock& clock)
    : engine_(std::move(engine)), clock_(clock) {}

Firewall::~Firewall() {
    Shutdown();
}

int32_t Firewall::Initialize() {
    MutexLock hold(mutex_);
    if (open_) {
        return kAlreadyInitialized;
    }
    const int32_t result = engine_->open();
    open_ = result == 0;
    return result;
}

int32_t Firewall::Block(uint32_t address, uint64_t communityId) {
    MutexLock hold(mutex_);
    if (!open_) {
        return kEngineNotOpen;
    }
    if (address == 0 || communityId == 0) {
        return kInvalidOrAlreadyBlocked;
    }
    if (const char* reason = neverBlockedReason(address, localAddress_)) {
        reportRefusal(address, communityId, reason);
        return kNeverBlocked;
    }
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const BlockEntry& e) { return e.communityId == communityId; });
    if (it != blocks_.end()) {
        if (it->address == address) {
            return kInvalidOrAlreadyBlocked;
        }
        unblockLocked(communityId);
    }
    uint64_t filterId = 0;
    const int32_t result = addReplacingLeftover(address, communityId, filterId);
    if (result != 0 && result != kFilterAlreadyExists) {
        return result;
    }
    BlockEntry entry;
    entry.communityId = communityId;
    entry.filterId = filterId;
    entry.address = address;
    entry.timer.restart(clock_);
    blocks_.push_back(entry);
    return result;
}

// Adds a fresh filter. One left in the engine under this player's key (its
// deletion failed once) may hold another address and the rest of an old
// lifetime, so it is deleted and the filter added anew: kFilterAlreadyExists
// when that happened and worked, 0 when there was none, else the code of the
// step that failed.
int32_t Firewall::addReplacingLeftover(uint32_t address, uint64_t communityId, uint64_t& filterId) {
    const int32_t result =
        engine_->addBlock(address, communityId, std::chrono::milliseconds(0), filterId);
    if (result != kFilterAlreadyExists) {
        return result;
    }
    uint64_t leftover = 0;
    if (const int32_t found = engine_->findByKey(communityId, leftover); found != 0) {
        return found;
    }
    if (const int32_t deleted = engine_->deleteById(leftover); deleted != 0) {
        return deleted;
    }
    const int32_t again =
        engine_->addBlock(address, communityId, std::chrono::milliseconds(0), filterId);
    return again == 0 ? kFilterAlreadyExists : again;
}

void Firewall::reportRefusal(uint32_t address, uint64_t communityId, const char* reason) {
    const std::pair<uint64_t, uint32_t> key{communityId, address};
    if (std::find(refused_.begin(), refused_.end(), key) != refused_.end()) {
        return;
    }
    if (refused_.size() >= kRefusalsRemembered) {
        refused_.clear();
    }
    refused_.push_back(key);
    report("Not blocking player %llu at %u.%u.%u.%u: %s..\n",
           static_cast<unsigned long long>(communityId), address >> 24, (address >> 16) & 0xFF,
           (address >> 8) & 0xFF, address & 0xFF, reason);
}

void Firewall::SetLocalAddress(uint32_t address) {
    MutexLock hold(mutex_);
    if (address == localAddress_) {
        return;
    }
    localAddress_ = address;
    if (!open_ || address == 0) {
        return;
    }
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (it->address == address) {
            engine_->deleteById(it->filterId);
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
}

void Firewall::reconcileLocked() {
    if (!recheck_ && !engine_->mayHaveChanged()) {
        return;
    }
    std::vector<HeldFilter> held;
    if (engine_->listFilters(held) != 0) {
        recheck_ = true;
        return;
    }
    recheck_ = false;
    unsigned restored = 0;
    for (BlockEntry& entry : blocks_) {
        auto it = std::find_if(held.begin(), held.end(), [&](const HeldFilter& h) {
            return h.communityId == entry.communityId;
        });
        if (it != held.end() && it->filterId == entry.filterId && it->address == entry.address) {
            held.erase(it);
            continue;
        }
        if (it != held.end()) {
            // Changed behind the tool's back (another address, or only its
            // rule left): replaced whole.
            engine_->deleteById(it->filterId);
            held.erase(it);
        }
        const auto elapsed =
            std::chrono::milliseconds(std::llround(entry.timer.elapsedSeconds(clock_) * 1000.0));
        uint64_t filterId = 0;
        if (engine_->addBlock(entry.address, entry.communityId, elapsed, filterId) == 0) {
            entry.filterId = filterId;
            ++restored;
        } else {
            recheck_ = true;
        }
    }
    // What is left belongs to no block of the list.
    for (const HeldFilter& stray : held) {
        if (engine_->deleteById(stray.filterId) != 0) {
            recheck_ = true;
        }
    }
    if (restored != 0) {
        report("Firewall blocks were removed from outside; %u put back..\n", restored);
    }
}

int32_t Firewall::unblockLocked(uint64_t communityId) {
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const BlockEntry& e) { return e.communityId == communityId; });
    if (it == blocks_.end()) {
        return kNoSuchEntry;
    }
    const uint64_t filterId = it->filterId;
    blocks_.erase(it);
    return engine_->deleteById(filterId);
}

int32_t Firewall::Unblock(uint64_t communityId) {
    MutexLock hold(mutex_);
    if (!open_) {
        return kEngineNotOpen;
    }
    return unblockLocked(communityId);
}

int32_t Firewall::UnblockEntry(BlockEntry entry) {
    MutexLock hold(mutex_);
    if (!open_) {
        return kEngineNotOpen;
    }
    blocks_.remove_if([&](const BlockEntry& e) { return e.communityId == entry.communityId; });
    return engine_->deleteById(entry.filterId);
}

void Firewall::UnblockIf(BlockPredicate predicate) {
    MutexLock hold(mutex_);
    if (!open_) {
        return;
    }
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (predicate(*it, clock_)) {
            engine_->deleteById(it->filterId);
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
    reconcileLocked();
}

void Firewall::unblockAllLocked() {
    if (!open_) {
        return;
    }
    for (const BlockEntry& entry : blocks_) {
        engine_->deleteById(entry.filterId);
    }
    blocks_.clear();
}

void Firewall::UnblockAll() {
    MutexLock hold(mutex_);
    unblockAllLocked();
}

void Firewall::Shutdown() {
    MutexLock hold(mutex_);
    if (!open_) {
        return;
    }
    unblockAllLocked();
    engine_->close();
    open_ = false;
}

void Firewall::EmergencyClear() noexcept {
    engine_->emergencyClear();
}

std::vector<BlockEntry> Firewall::Entries() const {
    MutexLock hold(mutex_);
    return {blocks_.begin(), blocks_.end()};
}

namespace {
std::atomic<Firewall*> processFirewall{nullptr};
}

Firewall* firewall() {
    return processFirewall.load(std::memory_order_acquire);
}
void setFirewall(Firewall* instance) {
    processFirewall.store(instance, std::memory_order_release);
}
Firewall* takeFirewall() {
    return processFirewall.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace mv
