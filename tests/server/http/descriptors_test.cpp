#include "server/http/descriptors.h"

#include <gtest/gtest.h>

#include <limits>

namespace mv::server {
namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

TEST(Descriptors, TheLimitRisesToTheCapsOrTheCapsShrinkToTheLimit) {
    // Two listeners of 1,024 and 8 database connections need
    // 2 * 1024 + 8 * kDescriptorsPerDatabaseConnection + kSpareDescriptors.
    const uint64_t needed = 2 * 1024 + 8 * kDescriptorsPerDatabaseConnection + kSpareDescriptors;
    struct Case {
        uint64_t soft;
        uint64_t hard;
        uint64_t softLimit;      // 0: no plan
        int64_t maxConnections;  // per listener
    };
    const Case cases[] = {
        {1024, 524288, needed, 1024},          // the usual: raised to what is needed
        {1024, kNoLimit, needed, 1024},        // no hard limit
        {100000, 100000, 100000, 1024},        // already enough: never lowered
        {needed, needed, needed, 1024},        // exactly enough
        {1024, needed - 1, needed - 1, 1023},  // one short: one fewer per listener
        {1024, 1024, 1024, 468},               // (1024 - 24 - 64) / 2
        {80, 80, 0, 0},                        // not one connection fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
        const auto plan = planDescriptors(c.soft, c.hard, 2, 1024, 8);
        if (c.softLimit == 0) {
            EXPECT_FALSE(plan.has_value());
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->softLimit, c.softLimit);
        EXPECT_EQ(plan->maxConnections, c.maxConnections);
        EXPECT_LE(2 * static_cast<uint64_t>(plan->maxConnections) +
                      8 * kDescriptorsPerDatabaseConnection + kSpareDescriptors,
                  plan->softLimit);
    }
}

}  // namespace
}  // namespace mv::server
