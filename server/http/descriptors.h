// How many file descriptors the server's caps need, and the process's
// limit raised to that. Every connection of both listeners is one, each
// database connection up to three (SQLite's file, -wal and -shm), and a few
// more serve the rest; with the common soft limit of 1,024 the default caps
// would run out of descriptors before they are reached, and a listener out
// of descriptors serves nobody.
//
// Threads: fitDescriptorLimit() at start-up, before the server's threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mv::server {

constexpr int64_t kDescriptorsPerDatabaseConnection = 3;
// Standard streams, listeners, the event loop's own, the settings and
// version files, and connections evicted but not yet closed.
constexpr int64_t kSpareDescriptors = 64;

struct DescriptorPlan {
    uint64_t softLimit = 0;      // never below the current soft limit
    int64_t maxConnections = 0;  // per listener: as asked, or fewer to fit
};

// Pure: the plan for the current `soft` and `hard` limits (no limit is
// UINT64_MAX). The soft limit rises as far as the caps need and the hard
// limit allows; when the hard limit holds too few, maxConnections shrinks
// to fit. Empty when not even one connection per listener fits.
std::optional<DescriptorPlan> planDescriptors(uint64_t soft, uint64_t hard, int listeners,
                                              int64_t maxConnections, int64_t databaseConnections);

// Applies the plan to this process (RLIMIT_NOFILE) and returns the
// connections per listener to serve. `line` gets one console line when
// that is fewer than asked, or the reason the server cannot start when the
// result is empty; otherwise it is left alone.
std::optional<int64_t> fitDescriptorLimit(int listeners, int64_t maxConnections,
                                          int64_t databaseConnections, std::string& line);

}  // namespace mv::server
