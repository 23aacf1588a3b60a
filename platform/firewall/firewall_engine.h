// Adds, finds, lists and deletes the operating system's block filters: WFP
// on Windows, an nftables table of the tool's own on Linux. One filter drops
// all inbound IPv4 traffic from one address and is keyed by the blocked
// player's CommunityId, so a player has at most one filter in the engine.
// Other programs (or the user) can delete filters behind the tool's back;
// the engine offers a cheap "may have changed" test and a listing, so that
// the firewall can see that and put its blocks back.
// Implementations are not thread-safe; Firewall serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace mv {

// FWP_E_ALREADY_EXISTS: a filter with this player's key is already in place.
constexpr int32_t kFilterAlreadyExists = static_cast<int32_t>(0x80320009u);

// One filter of this tool as the engine holds it.
struct HeldFilter {
    uint64_t communityId = 0;
    uint64_t filterId = 0;
    uint32_t address = 0;  // first octet most significant
    friend bool operator==(const HeldFilter&, const HeldFilter&) = default;
};

class FirewallEngine {
public:
    virtual ~FirewallEngine() = default;

    // Opens the engine. 0 on success, else the system's code.
    virtual int32_t open() = 0;
    // Adds a filter that drops inbound IPv4 traffic from `address` (first
    // octet most significant), keyed by `communityId`. `elapsed` is how long
    // ago the tool's block began (zero for a new one): an engine that lifts
    // blocks by itself counts its own time-out from then, so a block put
    // back after it vanished ends when the tool's does. 0 and the new
    // filter's id; kFilterAlreadyExists when a filter with this key exists
    // (filterId untouched); or another code.
    virtual int32_t addBlock(uint32_t address, uint64_t communityId,
                             std::chrono::milliseconds elapsed, uint64_t& filterId) = 0;
    // Finds the filter keyed by `communityId`: 0 and its id, or a code.
    virtual int32_t findByKey(uint64_t communityId, uint64_t& filterId) = 0;
    // Deletes the filter with this id. 0 or the system's code.
    virtual int32_t deleteById(uint64_t filterId) = 0;
    // A cheap test, fit for every monitor pass: false only when nothing can
    // have changed this tool's filters since the last listFilters() began.
    // True when unsure.
    virtual bool mayHaveChanged() = 0;
    // Every filter of this tool that the engine now holds: 0, or a code
    // (the list is then unspecified).
    virtual int32_t listFilters(std::vector<HeldFilter>& filters) = 0;
    // Releases the engine.
    virtual void close() = 0;
    // Removes every filter of this tool from inside a fatal-signal handler:
    // async-signal-safe, no locks, no allocation. Does nothing by default.
    virtual void emergencyClear() noexcept {}
};

// The engine of this platform (nftables on Linux, WFP on Windows).
std::unique_ptr<FirewallEngine> makeSystemFirewallEngine();

}  // namespace mv
