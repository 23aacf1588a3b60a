// A recorded game for tests and benchmarks: regions of bytes at game
// addresses standing in for the game's memory, with pages that cannot be
// read, and a switch that makes the game disappear. Thread-safe, so a test
// can change the game while a monitor thread reads it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/le.h"
#include "platform/process_memory.h"

namespace mv {

// One mutex guards the regions, the unreadable pages, the switches and the counters. It is not
// recursive, so a method that holds it must not call another that locks: fillRandom and writeLe
// prepare their bytes first and leave the locking to write.
class RecordedMemory final : public ProcessMemory {
public:
    // Adds a zeroed region; regions never overlap.
    void map(GameAddress start, size_t size) {
        std::lock_guard<std::mutex> hold(mutex_);
        regions_.push_back({start, std::vector<uint8_t>(size)});
    }
    // Fills [start, start + size) with pseudo-random bytes, like machine code.
    void fillRandom(GameAddress start, size_t size, uint64_t seed) {
        std::vector<uint8_t> bytes(size);
        // The low bit keeps the state non-zero, since xorshift started at zero yields only zeros.
        // Seeds 6 and 7 therefore give the same bytes.
        uint64_t x = seed | 1;
        for (uint8_t& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        write(start, bytes.data(), size);
    }
    void write(GameAddress address, const void* bytes, size_t size) {
        std::lock_guard<std::mutex> hold(mutex_);
        // The whole range must lie inside one mapped region, because locate returns null
        // otherwise. Unreadable pages and attachment do not matter here, so a test can plant bytes
        // that read will refuse.
        std::memcpy(locate(address, size), bytes, size);
    }
    template <typename T>
    void writeLe(GameAddress address, T value) {
        uint8_t bytes[sizeof(T)];
        storeLe<T>(bytes, value);
        write(address, bytes, sizeof(T));
    }
    void setUnreadable(GameAddress page, bool unreadable = true) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (unreadable) {
            // Rounds down to the 4096-byte page start, the form read looks up: 0x450123 marks
            // 0x450000.
            unreadable_.insert(page & ~GameAddress{4095});
        } else {
            unreadable_.erase(page & ~GameAddress{4095});
        }
    }
    // The game's process: present (id 4242, or the id set here) or gone.
    void setRunning(bool running) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Leaves attached_ as it is. Reads fail while the game is gone and work again without a
        // new attach once it is back.
        running_ = running;
    }
    void setProcessId(uint32_t processId) {
        std::lock_guard<std::mutex> hold(mutex_);
        processId_ = processId;
    }
    // The system denies access to the process, as without cap_sys_ptrace.
    void setRefused(bool refused) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Takes effect at the next attach; an attachment already made keeps reading.
        refused_ = refused;
    }
    size_t reads() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return reads_;
    }
    size_t attaches() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return attaches_;
    }
    size_t finds() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return finds_;
    }

    uint32_t findGameProcess() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++finds_;
        return running_ ? processId_ : 0;
    }
    AttachResult attach(uint32_t processId) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++attaches_;
        // Overwrites the earlier state, so a failed attach also ends an attachment that was
        // working.
        attached_ = running_ && processId == processId_ && !refused_;
        if (attached_) {
            return AttachResult::Attached;
        }
        // A game that is gone gives Failed even when access is refused, as there is no process to
        // be denied.
        return running_ && refused_ ? AttachResult::Refused : AttachResult::Failed;
    }
    std::string refusalAdvice() override { return "Ask nicely"; }
    void detach() override {
        std::lock_guard<std::mutex> hold(mutex_);
        attached_ = false;
    }
    bool read(GameAddress address, void* buffer, size_t size) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // Counted before the checks, so failed reads are included.
        ++reads_;
        if (!attached_ || !running_) {
            return false;
        }
        const uint8_t* from = find(address, size);
        if (from == nullptr) {
            return false;
        }
        // The sum is made in 64 bits so that it cannot wrap near the top of the address range.
        // Eight bytes at 0x450FFE touch pages 0x450000 and 0x451000; if either is unreadable,
        // nothing is copied.
        const uint64_t end = uint64_t{address} + size;
        for (uint64_t page = address & ~uint64_t{4095}; page < end; page += 4096) {
            if (unreadable_.count(static_cast<GameAddress>(page)) != 0) {
                return false;
            }
        }
        std::memcpy(buffer, from, size);
        return true;
    }

    static constexpr uint32_t kProcessId = 4242;

private:
    struct Region {
        GameAddress start;
        std::vector<uint8_t> bytes;
    };

    // The caller holds mutex_. A range that spans two adjacent regions is not found, because one
    // region must contain all of it.
    const uint8_t* find(GameAddress address, size_t size) const {
        for (const Region& r : regions_) {
            if (address >= r.start &&
                uint64_t{address} + size <= uint64_t{r.start} + r.bytes.size()) {
                return r.bytes.data() + (address - r.start);
            }
        }
        return nullptr;
    }
    uint8_t* locate(GameAddress address, size_t size) {
        return const_cast<uint8_t*>(find(address, size));
    }

    mutable std::mutex mutex_;
    std::vector<Region> regions_;
    std::set<GameAddress> unreadable_;
    bool running_ = true;
    bool refused_ = false;
    bool attached_ = false;
    uint32_t processId_ = kProcessId;
    size_t reads_ = 0;
    size_t attaches_ = 0;
    size_t finds_ = 0;
};

}  // namespace mv
