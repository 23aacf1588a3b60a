// Runs against the real Windows Filtering Platform, as administrator.
// Wine has no filtering engine: there the test says so and skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/firewall/firewall_engine.h"

namespace mv {
namespace {

TEST(WfpEngine, AddFindDeleteOneKeyedFilter) {
    std::unique_ptr<FirewallEngine> engine = makeSystemFirewallEngine();
    const int32_t opened = engine->open();
    if (opened != 0) {
        GTEST_SKIP() << "no usable Windows Filtering Platform here (open gave " << opened
                     << "; Wine has none, Windows needs administrator rights)";
    }
    const uint64_t id = 0x0110000100ABCDEFull;
    const uint32_t address = 0xCB00714Du;  // 203.0.113.77, a documentation address
    uint64_t filterId = 0;
    const int32_t added = engine->addBlock(address, id, std::chrono::milliseconds(0), filterId);
    if (added != 0 && added != kFilterAlreadyExists) {
        engine->close();
        GTEST_SKIP() << "the filtering engine refused a filter (" << added
                     << "); not a real WFP here";
    }
    uint64_t again = 0;
    EXPECT_EQ(engine->addBlock(address, id, std::chrono::milliseconds(0), again),
              kFilterAlreadyExists);
    uint64_t found = 0;
    EXPECT_EQ(engine->findByKey(id, found), 0);
    if (added == 0) {
        EXPECT_EQ(found, filterId);
    }
    // The listing names the filter as the tool's own, with its address.
    std::vector<HeldFilter> held;
    EXPECT_EQ(engine->listFilters(held), 0);
    EXPECT_NE(std::find(held.begin(), held.end(), HeldFilter{id, found, address}), held.end());
    EXPECT_EQ(engine->deleteById(found), 0);
    EXPECT_NE(engine->findByKey(id, found), 0);
    EXPECT_EQ(engine->listFilters(held), 0);
    for (const HeldFilter& h : held) {
        EXPECT_NE(h.communityId, id);
    }
    engine->close();
}

}  // namespace
}  // namespace mv
