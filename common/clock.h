// Millisecond clocks. Every timing in the tool (vote cool-down, block
// lifetime, ban-answer freshness, pacing) reads one of these, so tests can
// hand in a FakeClock and step time by hand. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace mv {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the clock's origin; never goes backwards. Advances
    // with wall time (a monotonic clock), not with processor time.
    virtual int64_t nowMs() const = 0;
};

// The process clock: counts from process start, monotonic.
const Clock& systemClock();

// Wall-clock time: milliseconds since 1970-01-01 UTC (the system clock, which
// may step). For times that are stored or shown, not for measuring.
int64_t nowMillis();

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
public:
    explicit FakeClock(int64_t startMs = 0) : now_(startMs) {}
    int64_t nowMs() const override { return now_.load(); }
    void advanceMs(int64_t ms) { now_.fetch_add(ms); }
    void setMs(int64_t ms) { now_.store(ms); }

private:
    std::atomic<int64_t> now_;
};

}  // namespace mv
