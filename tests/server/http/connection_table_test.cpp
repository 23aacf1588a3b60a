#include "server/http/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mv::server {
namespace {

constexpr const char* kProxy = "10.0.0.9";

// One listener's life, step by step: 4 slots, 2 per address, the proxy
// exempt from the latter.
TEST(ConnectionTable, CapsPerAddressAndEvictsTheOldestIdleWhenFull) {
    enum class Op { Admit, Busy, Idle, Release };
    struct Step {
        Op op;
        const char* who;      // the connection's name in this test
        const char* address;  // Admit: where it comes from
        bool ok;              // Admit: served; Busy: still here
        const char* evicted;  // Admit: who goes for it, or nullptr
    };
    const Step steps[] = {
        {Op::Admit, "a1", "192.0.2.1", true, nullptr},
        {Op::Admit, "a2", "192.0.2.1", true, nullptr},
        {Op::Admit, "a3", "192.0.2.1", false, nullptr},  // over its address's cap
        {Op::Admit, "p1", kProxy, true, nullptr},
        {Op::Admit, "p2", kProxy, true, nullptr},  // the proxy has no cap; now full
        {Op::Busy, "a1", nullptr, true, nullptr},
        // Full: the one idle longest goes, even from another address.
        {Op::Admit, "b1", "192.0.2.2", true, "a2"},
        {Op::Busy, "a2", nullptr, false, nullptr},  // evicted: not to be served
        {Op::Release, "a2", nullptr, true, nullptr},
        // a2's slot went with it, so its address may connect again.
        {Op::Admit, "a4", "192.0.2.1", true, "p1"},
        {Op::Busy, "p2", nullptr, true, nullptr},
        {Op::Busy, "b1", nullptr, true, nullptr},
        {Op::Busy, "a4", nullptr, true, nullptr},
        // Full and nobody idle: the newcomer is refused.
        {Op::Admit, "c1", "192.0.2.3", false, nullptr},
        // Idle again between keep-alive requests: the last in the queue.
        {Op::Idle, "b1", nullptr, true, nullptr},
        {Op::Idle, "a1", nullptr, true, nullptr},
        {Op::Admit, "c2", "192.0.2.3", true, "b1"},
        {Op::Release, "a4", nullptr, true, nullptr},
        {Op::Admit, "c3", "192.0.2.3", true, nullptr},  // a free slot: nobody goes
    };
    ConnectionTable table(4, 2, kProxy);
    std::map<std::string, ConnectionTable::Id> ids;
    std::map<ConnectionTable::Id, std::string> names;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.who);
        switch (step.op) {
            case Op::Admit: {
                const auto admission = table.admit(step.address);
                ASSERT_EQ(admission.admitted.has_value(), step.ok);
                if (admission.admitted) {
                    ids[step.who] = *admission.admitted;
                    names[*admission.admitted] = step.who;
                }
                ASSERT_EQ(admission.evicted.has_value(), step.evicted != nullptr);
                if (admission.evicted) {
                    EXPECT_EQ(names[*admission.evicted], step.evicted);
                }
                break;
            }
            case Op::Busy:
                EXPECT_EQ(table.busy(ids.at(step.who)), step.ok);
                break;
            case Op::Idle:
                table.idle(ids.at(step.who));
                break;
            case Op::Release:
                table.release(ids.at(step.who));
                break;
        }
        EXPECT_LE(table.open(), 4);
    }
    EXPECT_EQ(table.open(), 4);
    EXPECT_EQ(table.openFrom("192.0.2.1"), 1);  // a1
    EXPECT_EQ(table.openFrom(kProxy), 1);       // p2
    EXPECT_EQ(table.openFrom("192.0.2.3"), 2);  // c2, c3
    EXPECT_EQ(table.openFrom("192.0.2.2"), 0);
}

TEST(ConnectionTable, EveryReleaseGivesItsSlotBack) {
    ConnectionTable table(3, 3, "");
    for (int round = 0; round < 3; ++round) {
        ConnectionTable::Id ids[3];
        for (auto& id : ids) {
            const auto admission = table.admit("192.0.2.1");
            ASSERT_TRUE(admission.admitted.has_value());
            EXPECT_FALSE(admission.evicted.has_value());
            id = *admission.admitted;
            EXPECT_TRUE(table.busy(id));
        }
        EXPECT_FALSE(table.admit("192.0.2.2").admitted.has_value());
        for (auto id : ids) {
            table.release(id);
            table.release(id);  // twice is harmless
        }
        EXPECT_EQ(table.open(), 0);
        EXPECT_EQ(table.openFrom("192.0.2.1"), 0);
    }
}

}  // namespace
}  // namespace mv::server
