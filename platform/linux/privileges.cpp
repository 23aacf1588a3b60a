/*
 * Looks up the account behind the effective user id and can switch the process to a named one. An
 * empty string means success from becomeUser, but no account found from effectiveUserName.
 */
#include "platform/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mv {
namespace {

// Reads errno, so it must run straight after the failed call.
std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno) + ".";
}

}  // namespace

bool runningAsRoot() {
    return geteuid() == 0;
}

std::string effectiveUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry can return 0 with found null, hence both tests.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "";
    }
    return entry.pw_name;
}

std::string becomeUser(const std::string& user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) {
        return "There is no account named " + user + " to run as.";
    }
    // Groups first: once the user id is no longer root, neither call is
    // allowed any more.
    if (initgroups(entry.pw_name, entry.pw_gid) != 0) {
        return failed("Cannot take the groups of " + user);
    }
    if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0) {
        return failed("Cannot take the group of " + user);
    }
    // The saved id is set too; left at 0, it would let the process become root again.
    if (setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) != 0) {
        return failed("Cannot become " + user);
    }
    // Regaining root must fail here; an account with uid 0 is exempt because both calls would
    // succeed.
    if (entry.pw_uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        return "Became " + user + " but could take root back; stopping.";
    }
    return "";
}

}  // namespace mv
