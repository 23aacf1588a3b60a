/*
 * Supplies a monotonic clock for measuring intervals and, separately, wall time since the epoch.
 */
#include "common/clock.h"

#include <chrono>

namespace mv {
namespace {

class SteadyClock final : public Clock {
public:
    // The origin is taken when systemClock() is first called, so readings count from then.
    SteadyClock() : origin_(std::chrono::steady_clock::now()) {}
    int64_t nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - origin_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace

const Clock& systemClock() {
    // Initialised once even when several threads make the first call together.
    static const SteadyClock* clock =
        new SteadyClock();  // never destroyed: used by detached threads
    return *clock;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace mv
