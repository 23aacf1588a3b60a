// One copy of the tool at a time. A second copy would delete the first
// one's firewall table at start-up (it takes the table for a stale one) and
// then fail on the admin port; the lock is taken before the firewall is
// touched, so a second copy leaves without touching any rule.
#pragma once

#include <string_view>

namespace mv {

// Takes the lock called `name` for the rest of the process's life. False
// only when another process holds it; when the system cannot tell (out of
// resources, say) the caller goes on as the only copy.
// Linux: an abstract Unix socket name, so one copy per network namespace
// (each namespace is a machine of its own to the firewall). Windows: a
// named mutex in the global namespace, one copy per machine.
bool takeInstanceLock(std::string_view name);

}  // namespace mv
