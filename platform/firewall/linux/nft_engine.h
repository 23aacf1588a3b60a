// The Linux firewall engine: block filters in an nftables table of the
// tool's own. Not thread-safe (Firewall serialises every call), except
// emergencyClear(), which may run in a fatal-signal handler at any time.
#pragma once

#include <chrono>
#include <memory>

#include "platform/firewall/firewall_engine.h"

namespace mv {

// The table that holds every filter of the tool ("inet morvellan"); it is
// removed at open() (a stale one left by a killed run), at close() and by
// emergencyClear().
constexpr const char* kNftTableName = "morvellan";
// How long the kernel keeps a block by itself, so that no block outlives a
// killed tool by more than this. The tool's own expiry sweep lifts blocks
// at five timer minutes (about 299.94 s), just before.
constexpr std::chrono::seconds kKernelBlockLifetime{300};

// An nftables engine whose blocks lapse in the kernel after `lifetime`
// (whole seconds, at least one). Tools and tests may shorten it; the tool
// uses kKernelBlockLifetime through makeSystemFirewallEngine().
std::unique_ptr<FirewallEngine> makeNftEngine(std::chrono::seconds lifetime);

}  // namespace mv
