#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mv {
namespace {

constexpr int kBackgroundNice = 10;

}  // namespace

bool lowerThisThreadPriority() {
    // On Linux a thread id names that one thread to setpriority(), unlike
    // POSIX, where the whole process would change.
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, thread, kBackgroundNice) == 0;
}

}  // namespace mv
