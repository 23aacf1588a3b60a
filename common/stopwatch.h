// Stopwatch: a start tick, a stop tick and a state. Elapsed time is read in
// seconds or in "timer minutes" (seconds x 0.01667), the unit in which block
// lifetimes and ban-answer freshness are stated. Not thread-safe: each owner
// guards its own stopwatches.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace mv {

class Stopwatch {
public:
    enum class State : uint8_t { Idle = 0, Running = 1, Stopped = 2 };

    // One timer minute is 0.01667 of a second-count, a little under 60 s.
    static constexpr double kMinutesPerSecond = 0.01667;

    // Stores the present tick as the start and sets the watch running.
    void restart(const Clock& clock = systemClock());
    // Freezes the elapsed time; does nothing unless running.
    void stop(const Clock& clock = systemClock());

    // Seconds since restart while running, until stop when stopped, 0 when idle.
    double elapsedSeconds(const Clock& clock = systemClock()) const;
    double elapsedMinutes(const Clock& clock = systemClock()) const {
        return elapsedSeconds(clock) * kMinutesPerSecond;
    }

    State state() const { return state_; }
    bool running() const { return state_ == State::Running; }

private:
    int64_t stopTick_ = 0;
    int64_t startTick_ = 0;
    State state_ = State::Idle;
};

}  // namespace mv
