/*
 * Reads and sets the process's soft and hard limits on open files, carrying "unlimited" as the
 * largest uint64_t in both directions so that a value read can be set again unchanged.
 */
#include "platform/process_limits.h"

#include <sys/resource.h>

#include <limits>

namespace mv {
namespace {

uint64_t fromRlim(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                  : static_cast<uint64_t>(value);
}

rlim_t toRlim(uint64_t value) {
    return value == std::numeric_limits<uint64_t>::max() ? RLIM_INFINITY
                                                         : static_cast<rlim_t>(value);
}

}  // namespace

std::optional<OpenFileLimit> openFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    return OpenFileLimit{fromRlim(limit.rlim_cur), fromRlim(limit.rlim_max)};
}

bool setOpenFileLimit(const OpenFileLimit& limit) {
    const rlimit wanted{toRlim(limit.soft), toRlim(limit.hard)};
    // Fails when soft exceeds hard, or when an unprivileged process raises hard; lowering hard is
    // therefore final for such a process.
    return setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

}  // namespace mv
