#include "app/workers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/game/recorded_memory.h"

namespace mv {
namespace {

// A system that cannot make any more threads, and one that makes them on
// request: the bodies are kept, not run.
void failingStarter(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no more threads");
}

struct KeptBodies {
    std::vector<std::function<void()>> bodies;
    ThreadStarter starter() {
        return [this](std::function<void()> body) { bodies.push_back(std::move(body)); };
    }
};

// A worker the system cannot start, the game monitor included, is skipped:
// start-up goes on to the console loop instead of ending the program.
TEST(Workers, ThreadThatCannotBeMadeDoesNotEndTheProgram) {
    RecordedMemory memory;
    std::stop_source stop;
    struct Case {
        const char* what;
        std::function<bool(const ThreadStarter&)> start;
    };
    const std::vector<Case> table = {
        {"a worker", [](const ThreadStarter& s) { return startWorker(s, [] {}); }},
        {"the game monitor",
         [&](const ThreadStarter& s) {
             return startGameMonitor(s, memory, MonitorHooks{}, stop.get_token());
         }},
    };
    for (const Case& c : table) {
        bool started = true;
        EXPECT_NO_THROW(started = c.start(failingStarter)) << c.what;
        EXPECT_FALSE(started) << c.what;

        KeptBodies kept;
        EXPECT_TRUE(c.start(kept.starter())) << c.what;
        EXPECT_EQ(kept.bodies.size(), 1U) << c.what;
    }
}

}  // namespace
}  // namespace mv
