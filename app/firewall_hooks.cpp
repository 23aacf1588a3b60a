/*
 * Binds three monitor hooks to the process-wide firewall. Each looks it up afresh on every call,
 * so a hook that runs after takeFirewall finds null and does nothing.
 */
#include "app/firewall_hooks.h"

#include "firewall/firewall.h"

namespace mv {

MonitorHooks firewallHooks() {
    MonitorHooks hooks;
    hooks.unblockAll = [] {
        if (Firewall* fw = firewall()) {
            fw->UnblockAll();
        }
    };
    hooks.setLocalAddress = [](uint32_t address) {
        if (Firewall* fw = firewall()) {
            fw->SetLocalAddress(address);
        }
    };
    hooks.unblockExpired = [] {
        if (Firewall* fw = firewall()) {
            fw->UnblockIf(BlockExpired);
        }
    };
    return hooks;
}

}  // namespace mv
