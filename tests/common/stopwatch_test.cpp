/*
 * Drives a Stopwatch with a FakeClock, so that time moves only when a test moves it, through idle,
 * running, stopped and restarted, and then around the whole-minute marks.
 */
#include "common/stopwatch.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(Stopwatch, IdleRunningStopped) {
    FakeClock clock(1000);
    Stopwatch watch;
    EXPECT_EQ(watch.state(), Stopwatch::State::Idle);
    EXPECT_EQ(watch.elapsedSeconds(clock), 0.0);

    watch.restart(clock);
    clock.advanceMs(4200);
    EXPECT_TRUE(watch.running());
    EXPECT_DOUBLE_EQ(watch.elapsedSeconds(clock), 4.2);

    watch.stop(clock);
    // Time after the stop must not count: the reading stays at 4.2 s.
    clock.advanceMs(10000);
    EXPECT_EQ(watch.state(), Stopwatch::State::Stopped);
    EXPECT_DOUBLE_EQ(watch.elapsedSeconds(clock), 4.2);

    watch.restart(clock);
    EXPECT_DOUBLE_EQ(watch.elapsedSeconds(clock), 0.0);
}

// A timer minute is seconds x 0.01667: five of them are reached at about
// 299.94 s, not at 300 s.
TEST(Stopwatch, TimerMinutesAreSlightlyShort) {
    FakeClock clock;
    Stopwatch watch;
    watch.restart(clock);
    // 299.93 s x 0.01667 is 4.99983, while 299.95 s gives 5.00017.
    clock.setMs(299'930);
    EXPECT_LT(watch.elapsedMinutes(clock), 5.0);
    clock.setMs(299'950);
    EXPECT_GE(watch.elapsedMinutes(clock), 5.0);
    // 59.99 s x 0.01667 is 1.00003, so the first minute comes early too.
    clock.setMs(59'990);
    EXPECT_GE(watch.elapsedMinutes(clock), 1.0);
}

}  // namespace
}  // namespace mv
