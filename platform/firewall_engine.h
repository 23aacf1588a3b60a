// Adds, finds and deletes the operating system's block filters: WFP on
// Windows, an nftables table of the tool's own on Linux. One filter drops
// all inbound IPv4 traffic from one address and is keyed by the blocked
// player's CommunityId, so a player has at most one filter in the engine.
// Implementations are not thread-safe; Firewall serialises every call.
#pragma once

#include <cstdint>
#include <memory>

namespace mv {

// FWP_E_ALREADY_EXISTS: a filter with this player's key is already in place.
constexpr int32_t kFilterAlreadyExists = static_cast<int32_t>(0x80320009u);

class FirewallEngine {
public:
    virtual ~FirewallEngine() = default;

    // Opens the engine. 0 on success, else the system's code.
    virtual int32_t open() = 0;
    // Adds a filter that drops inbound IPv4 traffic from `address` (first
    // octet most significant), keyed by `communityId`. 0 and the new
    // filter's id; kFilterAlreadyExists when a filter with this key exists
    // (filterId untouched); or another code.
    virtual int32_t addBlock(uint32_t address, uint64_t communityId, uint64_t& filterId) = 0;
    // Finds the filter keyed by `communityId`: 0 and its id, or a code.
    virtual int32_t findByKey(uint64_t communityId, uint64_t& filterId) = 0;
    // Deletes the filter with this id. 0 or the system's code.
    virtual int32_t deleteById(uint64_t filterId) = 0;
    // Releases the engine.
    virtual void close() = 0;
    // Removes every filter of this tool from inside a fatal-signal handler:
    // async-signal-safe, no locks, no allocation. Does nothing by default.
    virtual void emergencyClear() noexcept {}
};

// The engine of this platform (nftables on Linux, WFP on Windows).
std::unique_ptr<FirewallEngine> makeSystemFirewallEngine();

}  // namespace mv
