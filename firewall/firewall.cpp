// The block lifecycle: a block is added by a vote, a ban or a report, kept
// while its reason lasts (the monitor asks again every pass, and the
// same-address short-cut keeps those calls free), and lifted by the expiry
// sweep after five timer minutes, when the game ends, when hosting passes to
// someone else, and at exit. A player seen at a new address gets his old
// filter replaced, so he never holds two.
#include "firewall/firewall.h"

#include <algorithm>
#include <atomic>

namespace mv {

bool BlockExpired(const BlockEntry& entry, const Clock& clock) {
    return entry.timer.elapsedMinutes(clock) >= Firewall::kBlockMinutes;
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
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const BlockEntry& e) { return e.communityId == communityId; });
    if (it != blocks_.end()) {
        if (it->address == address) {
            return kInvalidOrAlreadyBlocked;
        }
        unblockLocked(communityId);
    }
    uint64_t filterId = 0;
    int32_t result = engine_->addBlock(address, communityId, filterId);
    if (result == kFilterAlreadyExists) {
        // The engine kept this player's filter (a block whose deletion
        // failed): adopt it so it can be deleted later. Without its id the
        // entry could never be lifted, so nothing is stored and the lookup's
        // code says why; the next pass tries again.
        const int32_t found = engine_->findByKey(communityId, filterId);
        if (found != 0) {
            return found;
        }
    } else if (result != 0) {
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
