/*
 * Drops the calling thread one step below normal within its process's priority class.
 */
#include "platform/thread_priority.h"

#include "platform/windows/win.h"

namespace mv {

bool lowerThisThreadPriority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

}  // namespace mv
