// The range of TCP ports on which a host's tool answers its peers (the
// admin port): the setting must lie in it, and a peer sweeps it to find the
// host. Shared by the settings, the game's default and the peer link.
#pragma once

#include <cstdint>

namespace mv {

constexpr uint16_t kAdminPortFirst = 3061;
constexpr uint16_t kAdminPortLast = 3072;

// True for 3061..3072; the test is on the unsigned difference, so 0 and
// negative settings (which read as huge numbers) are out of range too.
constexpr bool adminPortInRange(uint32_t port) {
    return port - uint32_t{kAdminPortFirst} <= uint32_t{kAdminPortLast} - kAdminPortFirst;
}

}  // namespace mv
