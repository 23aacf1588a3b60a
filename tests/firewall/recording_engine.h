// A firewall engine for tests of the firewall's callers: every block is
// kept as "<id> <dotted address>", in the order added; deletions remove it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "firewall/firewall.h"
#include "platform/firewall/firewall_engine.h"

namespace mv {

class RecordingEngine final : public FirewallEngine {
public:
    explicit RecordingEngine(std::vector<std::string>& blocks) : blocks_(blocks) {}

    int32_t open() override { return 0; }
    int32_t addBlock(uint32_t address, uint64_t communityId, std::chrono::milliseconds,
                     uint64_t& filterId) override {
        filterId = next_++;
        held_[filterId] = {communityId, filterId, address};
        lines_[filterId] =
            strformat("%llu %u.%u.%u.%u", static_cast<unsigned long long>(communityId),
                      address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
        blocks_.push_back(lines_[filterId]);
        return 0;
    }
    int32_t findByKey(uint64_t, uint64_t&) override { return 2; }
    int32_t deleteById(uint64_t filterId) override {
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (*it == lines_[filterId]) {
                blocks_.erase(it);
                break;
            }
        }
        held_.erase(filterId);
        return 0;
    }
    // Nothing but the firewall touches these blocks.
    bool mayHaveChanged() override { return false; }
    int32_t listFilters(std::vector<HeldFilter>& filters) override {
        filters.clear();
        for (const auto& [id, held] : held_) {
            filters.push_back(held);
        }
        return 0;
    }
    void close() override {}

private:
    std::vector<std::string>& blocks_;
    std::map<uint64_t, std::string> lines_;
    std::map<uint64_t, HeldFilter> held_;
    uint64_t next_ = 1;
};

// A firewall over a RecordingEngine, installed as the process's own for the
// life of the object.
class InstalledFirewall {
public:
    InstalledFirewall() : firewall_(std::make_unique<RecordingEngine>(blocks_)) {
        firewall_.Initialize();
        setFirewall(&firewall_);
    }
    ~InstalledFirewall() { takeFirewall(); }
    InstalledFirewall(const InstalledFirewall&) = delete;
    InstalledFirewall& operator=(const InstalledFirewall&) = delete;
    Firewall& operator*() { return firewall_; }
    Firewall* operator->() { return &firewall_; }

private:
    std::vector<std::string> blocks_;
    Firewall firewall_;
};

}  // namespace mv
