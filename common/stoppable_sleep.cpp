/*
 * Waits on a local condition variable that nothing notifies, so the deadline or the stop token
 * ends the sleep.
 */
#include "common/stoppable_sleep.h"

#include <condition_variable>
#include <mutex>

namespace mv {

bool sleepUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    // The false predicate sends spurious wake-ups back to waiting.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
    return sleepUntil(stop, std::chrono::steady_clock::now() + duration);
}

}  // namespace mv
