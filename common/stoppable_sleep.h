// Sleeping that a stop request ends at once: the pauses of the worker
// threads between passes, sweeps and accept retries. Thread-safe.
#pragma once

#include <chrono>
#include <stop_token>

namespace mv {

// Sleeps until `deadline` or until stop is requested, whichever comes
// first. True when the deadline came without a stop request.
bool sleepUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline);
// The same for a duration from now.
bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace mv
