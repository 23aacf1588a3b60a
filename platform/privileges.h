// Giving up root once the privileged work is done. A server started as root
// binds its ports below 1024 and then runs as an ordinary account, so that a
// fault in what it does with strangers' requests cannot use root's rights.
// Linux only (platform/linux).
//
// Threads: call before any other thread starts: the process's credentials
// change for every thread, but glibc's set*id broadcast is the only thing
// that keeps threads that already run in step, and nothing here relies on it.
#pragma once

#include <string>

namespace mv {

// The effective user is root.
bool runningAsRoot();

// The name of the effective user ("" when the system has none for it).
std::string effectiveUserName();

// Becomes `user` for good: its groups, its group, then its user id, real,
// effective and saved, and checks that root cannot be taken back. Returns
// "" on success, else one sentence saying what failed (an unknown account,
// a refused call). On failure the process may be half-way and must stop.
std::string becomeUser(const std::string& user);

}  // namespace mv
