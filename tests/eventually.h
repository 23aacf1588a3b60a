// Polling for a condition that another thread makes true, for the unit
// tests of all programs: bounded, so a broken wait fails its test instead
// of hanging the suite, and generous, so a slow machine never does.
#pragma once

#include <chrono>
#include <thread>

namespace mv::test {

// Polls `done` until it holds (true) or `patience` has passed (false).
template <typename Predicate>
bool eventually(Predicate done,
                std::chrono::milliseconds patience = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mv::test
