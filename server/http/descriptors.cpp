/*
 * Fits the connection caps to the process's open-file limit. planDescriptors() only calculates;
 * fitDescriptorLimit() reads the limit, raises the soft one if the plan asks for it, and plans
 * again if that is refused.
 */
#include "server/http/descriptors.h"

#include "platform/process_limits.h"

namespace mv::server {

// Tries the full cap within the soft limit, then within the hard one, and last shares out what the
// hard limit leaves. With 2 listeners, a cap of 1000 and 100 fixed descriptors, 2100 are needed; a
// hard limit of 1500 gives (1500 - 100) / 2 = 700 each.
std::optional<DescriptorPlan> planDescriptors(uint64_t soft, uint64_t hard, int listeners,
                                              int64_t maxConnections, int64_t databaseConnections) {
    const uint64_t fixed = static_cast<uint64_t>(
        databaseConnections * kDescriptorsPerDatabaseConnection + kSpareDescriptors);
    const uint64_t needed =
        static_cast<uint64_t>(listeners) * static_cast<uint64_t>(maxConnections) + fixed;
    if (needed <= soft) {
        return DescriptorPlan{soft, maxConnections};
    }
    if (needed <= hard) {
        return DescriptorPlan{needed, maxConnections};
    }
    // The first test must come first: the unsigned subtraction would wrap if the hard limit were
    // below the fixed part.
    if (hard <= fixed || (hard - fixed) / static_cast<uint64_t>(listeners) < 1) {
        return std::nullopt;
    }
    return DescriptorPlan{hard,
                          static_cast<int64_t>((hard - fixed) / static_cast<uint64_t>(listeners))};
}

// Returns the cap per listener, or none when not even one connection fits. `line` is written only
// when the cap is reduced or nothing fits.
std::optional<int64_t> fitDescriptorLimit(int listeners, int64_t maxConnections,
                                          int64_t databaseConnections, std::string& line) {
    const auto limit = openFileLimit();
    if (!limit) {
        return maxConnections;  // nothing known to plan with; the caps stand
    }
    const uint64_t soft = limit->soft;
    uint64_t hard = limit->hard;
    auto plan = planDescriptors(soft, hard, listeners, maxConnections, databaseConnections);
    if (plan && plan->softLimit > soft) {
        if (!setOpenFileLimit(OpenFileLimit{plan->softLimit, limit->hard})) {
            // Refused after all: plan within what there is.
            hard = soft;
            plan = planDescriptors(soft, hard, listeners, maxConnections, databaseConnections);
        }
    }
    if (!plan) {
        line = "Open files are limited to " + std::to_string(hard) +
               ", too few for one connection per listener and " +
               std::to_string(databaseConnections) +
               " database connections; raise the limit (ulimit -n, or LimitNOFILE= of the "
               "service).";
        return std::nullopt;
    }
    if (plan->maxConnections < maxConnections) {
        line = "Open files are limited to " + std::to_string(hard) + ": MaxConnections is " +
               std::to_string(plan->maxConnections) + " per listener instead of " +
               std::to_string(maxConnections) +
               " (raise the hard limit, ulimit -Hn or LimitNOFILE= of the service, to serve "
               "more).";
    }
    return plan->maxConnections;
}

}  // namespace mv::server
