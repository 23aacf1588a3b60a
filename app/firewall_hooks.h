// The process-wide firewall as the game monitor reaches it: the monitor's
// firewall hooks, bound to firewall(). The game folder never names the
// firewall; the application hands it these, beside its other hooks.
#pragma once

#include "game/game_monitor.h"

namespace mv {

// MonitorHooks with unblockAll, setLocalAddress and unblockExpired calling
// the process-wide firewall (each does nothing while there is none); the
// other hooks unset.
MonitorHooks firewallHooks();

}  // namespace mv
