/*
 * Stores clock ticks and works out elapsed time only when asked, so one watch must be given the
 * same clock throughout.
 */
#include "common/stopwatch.h"

namespace mv {

void Stopwatch::restart(const Clock& clock) {
    startTick_ = clock.nowMs();
    state_ = State::Running;
}

void Stopwatch::stop(const Clock& clock) {
    if (state_ != State::Running) {
        return;
    }
    stopTick_ = clock.nowMs();
    state_ = State::Stopped;
}

double Stopwatch::elapsedSeconds(const Clock& clock) const {
    switch (state_) {
        case State::Running:
            // Ticks are milliseconds: a start at 1000 read at 2500 gives 1.5.
            return static_cast<double>(clock.nowMs() - startTick_) * 0.001;
        case State::Stopped:
            return static_cast<double>(stopTick_ - startTick_) * 0.001;
        case State::Idle:
            break;
    }
    return 0.0;
}

}  // namespace mv
