#include "server/http/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mv::server {
namespace {

using std::chrono::milliseconds;

constexpr const char* kProxy = "10.0.0.9";
const SteadyTime kStart{std::chrono::hours(1)};

enum class Op { Admit, Busy, Idle, Release, Begin, Received, Done };
struct Step {
    Op op;
    const char* who;                // the connection's name in this test
    const char* address = nullptr;  // Admit: where it comes from
    bool ok = true;                 // Admit: served; Busy: still here
    const char* evicted = nullptr;  // Admit: who goes for it, or nullptr
    int64_t ms = 0;                 // Admit, Idle, Begin: when, from the start
    int64_t bytes = 0;              // Begin, Received: of the request so far
};

// Plays `steps` on `table`, checking each admission's outcome and that
// an evicted connection hears of it through its meter.
void play(ConnectionTable& table, int64_t capacity, const std::vector<Step>& steps) {
    std::map<std::string, ConnectionTable::Id> ids;
    std::map<ConnectionTable::Id, std::string> names;
    std::map<std::string, std::shared_ptr<RequestMeter>> meters;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.who);
        switch (step.op) {
            case Op::Admit: {
                auto admission = table.admit(step.address, kStart + milliseconds(step.ms));
                ASSERT_EQ(admission.admitted.has_value(), step.ok);
                if (admission.admitted) {
                    ids[step.who] = *admission.admitted;
                    names[*admission.admitted] = step.who;
                    ASSERT_NE(admission.meter, nullptr);
                    meters[step.who] = admission.meter;
                }
                ASSERT_EQ(admission.evicted.has_value(), step.evicted != nullptr);
                if (admission.evicted) {
                    const std::string& victim = names[*admission.evicted];
                    EXPECT_EQ(victim, step.evicted);
                    EXPECT_TRUE(meters.at(victim)->evicted());
                }
                break;
            }
            case Op::Busy:
                EXPECT_EQ(table.busy(ids.at(step.who)), step.ok);
                break;
            case Op::Idle:
                table.idle(ids.at(step.who), kStart + milliseconds(step.ms));
                break;
            case Op::Release:
                table.release(ids.at(step.who));
                break;
            case Op::Begin:
                meters.at(step.who)->begin(kStart + milliseconds(step.ms), step.bytes);
                break;
            case Op::Received:
                meters.at(step.who)->received(step.bytes);
                break;
            case Op::Done:
                meters.at(step.who)->done();
                break;
        }
        EXPECT_LE(table.open(), capacity);
    }
}

// One listener's life, step by step: 4 slots, 2 per address, the proxy
// exempt from the latter. The 192.0.2.x addresses share one network and
// the proxy is one of its own, so ties between the two go by idle time.
TEST(ConnectionTable, CapsPerAddressAndEvictsTheOldestIdleWhenFull) {
    const std::vector<Step> steps = {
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
    ConnectionTable table({4, 2, kProxy});
    play(table, 4, steps);
    EXPECT_EQ(table.open(), 4);
    EXPECT_EQ(table.openFrom("192.0.2.1"), 1);  // a1
    EXPECT_EQ(table.openFrom(kProxy), 1);       // p2
    EXPECT_EQ(table.openFrom("192.0.2.3"), 2);  // c2, c3
    EXPECT_EQ(table.openFrom("192.0.2.2"), 0);
    EXPECT_EQ(table.openInNetwork("192.0.2.0/24"), 3);
    EXPECT_EQ(table.openInNetwork(kProxy), 1);
}

// Request heads with no body from two attacking networks, against a tool
// from a third. 6 slots, 3 per address, 1,000 bytes a second the least.
TEST(ConnectionTable, AFullListenerTakesSlowConnectionsFromTheNetworkHoldingMost) {
    const std::vector<Step> steps = {
        {Op::Admit, "a1", "198.51.100.1"},
        {Op::Admit, "a2", "198.51.100.1"},
        {Op::Admit, "a3", "198.51.100.2"},
        {Op::Admit, "a4", "198.51.100.2"},
        {Op::Admit, "b1", "192.0.2.1"},
        {Op::Admit, "h1", "203.0.113.1"},  // full
        // 150 bytes of head each, at once, then nothing.
        {Op::Busy, "a1"},
        {Op::Begin, "a1", nullptr, true, nullptr, 0, 150},
        {Op::Busy, "a2"},
        {Op::Begin, "a2", nullptr, true, nullptr, 0, 150},
        {Op::Busy, "a3"},
        {Op::Begin, "a3", nullptr, true, nullptr, 0, 150},
        {Op::Busy, "a4"},
        {Op::Begin, "a4", nullptr, true, nullptr, 0, 150},
        {Op::Busy, "b1"},
        {Op::Begin, "b1", nullptr, true, nullptr, 0, 150},
        // The tool's request is all in: its answer is the server's time.
        {Op::Busy, "h1"},
        {Op::Begin, "h1", nullptr, true, nullptr, 0, 500},
        {Op::Done, "h1"},
        // 150 bytes are 150 ms at the least rate: not yet slow.
        {Op::Admit, "h2", "203.0.113.2", false, nullptr, 100},
        // Later they are, and the network holding most loses its oldest.
        {Op::Admit, "h2", "203.0.113.2", true, "a1", 1000},
        // An attacker's newcomer replaces its own network's; it cannot reach
        // the tool's connections, even h2 that has not sent a byte yet.
        {Op::Admit, "a5", "198.51.100.3", true, "a2", 1000},
        {Op::Busy, "a5"},
        {Op::Begin, "a5", nullptr, true, nullptr, 1000, 150},
        // One that keeps up its rate stays: 2,000 bytes by 2 s.
        {Op::Received, "a3", nullptr, true, nullptr, 0, 2000},
        {Op::Admit, "b2", "192.0.2.2", true, "a4", 2000},
        {Op::Busy, "b2"},
        {Op::Begin, "b2", nullptr, true, nullptr, 2000, 150},
        {Op::Busy, "h2"},
        {Op::Begin, "h2", nullptr, true, nullptr, 2000, 500},
        {Op::Done, "h2"},
        // Every network holds two: tied, they are one group, and the slow
        // connection that began first goes (b1 before a5).
        {Op::Admit, "b3", "192.0.2.3", true, "b1", 2000},
        {Op::Busy, "b3"},
        {Op::Begin, "b3", nullptr, true, nullptr, 2000, 150},
        {Op::Done, "a3"},
        {Op::Done, "a5"},
        // Nothing idle or slow in a network holding as many as the
        // newcomer's: refused, until b2 falls behind.
        {Op::Admit, "b4", "192.0.2.4", false, nullptr, 2100},
        {Op::Admit, "h3", "203.0.113.3", true, "b2", 3000},
    };
    ConnectionTable table({6, 3, "", 24, 48, 1000});
    play(table, 6, steps);
    EXPECT_EQ(table.openInNetwork("203.0.113.0/24"), 3);   // h1, h2, h3
    EXPECT_EQ(table.openInNetwork("198.51.100.0/24"), 2);  // a3, a5
    EXPECT_EQ(table.openInNetwork("192.0.2.0/24"), 1);     // b3
}

// One network's three slots: an idle connection counts from when it became
// idle, a slow one from when it fell behind its rate (1,000 bytes a second).
TEST(ConnectionTable, TheConnectionLongestHeldForNothingGoesFirst) {
    const std::vector<Step> steps = {
        {Op::Admit, "x1", "198.51.100.1"},
        {Op::Busy, "x1"},
        {Op::Begin, "x1", nullptr, true, nullptr, 0, 150},
        {Op::Admit, "x2", "198.51.100.2", true, nullptr, 1000},
        {Op::Admit, "x3", "198.51.100.3", true, nullptr, 1000},
        // x1 is 850 ms behind, x2 has waited 10 ms to be read.
        {Op::Admit, "x4", "198.51.100.4", true, "x1", 1010},
        {Op::Busy, "x3"},
        {Op::Begin, "x3", nullptr, true, nullptr, 1000, 150},
        // Idle 2 s (x2), behind 1.85 s (x3), idle 1.99 s (x4).
        {Op::Admit, "x5", "198.51.100.5", true, "x2", 3000},
        {Op::Admit, "x6", "198.51.100.6", true, "x4", 3000},
        {Op::Admit, "x7", "198.51.100.7", true, "x3", 3000},
        // 2 s each for x5, x6 and x7: an idle one before a slow one, then
        // the one idle since earlier.
        {Op::Busy, "x6"},
        {Op::Begin, "x6", nullptr, true, nullptr, 3000, 0},
        {Op::Admit, "x8", "198.51.100.8", true, "x5", 5000},
        {Op::Idle, "x6", nullptr, true, nullptr, 5000},
        {Op::Admit, "x9", "198.51.100.9", true, "x7", 5000},
    };
    ConnectionTable table({3, 3, "", 24, 48, 1000});
    play(table, 3, steps);
    EXPECT_EQ(table.openInNetwork("198.51.100.0/24"), 3);  // x6, x8, x9
}

TEST(ConnectionTable, EveryReleaseGivesItsSlotBack) {
    ConnectionTable table({3, 3, ""});
    for (int round = 0; round < 3; ++round) {
        ConnectionTable::Id ids[3];
        for (auto& id : ids) {
            const auto admission = table.admit("192.0.2.1", kStart);
            ASSERT_TRUE(admission.admitted.has_value());
            EXPECT_FALSE(admission.evicted.has_value());
            id = *admission.admitted;
            EXPECT_TRUE(table.busy(id));
        }
        EXPECT_FALSE(table.admit("192.0.2.2", kStart).admitted.has_value());
        for (auto id : ids) {
            table.release(id);
            table.release(id);  // twice is harmless
        }
        EXPECT_EQ(table.open(), 0);
        EXPECT_EQ(table.openFrom("192.0.2.1"), 0);
        EXPECT_EQ(table.openInNetwork("192.0.2.0/24"), 0);
    }
}

TEST(ConnectionTable, NetworksKeepTheirPrefixOfAnAddress) {
    struct Case {
        const char* address;
        int v4Bits;
        int v6Bits;
        const char* network;
    };
    const Case cases[] = {
        {"203.0.113.77", 24, 48, "203.0.113.0/24"},
        {"203.0.113.77", 20, 48, "203.0.112.0/20"},
        {"203.0.113.77", 32, 48, "203.0.113.77/32"},
        {"203.0.113.77", 8, 48, "203.0.0.0/8"},
        {"::ffff:203.0.113.77", 24, 48, "203.0.113.0/24"},  // IPv4 on an IPv6 socket
        {"2001:db8:1:2ff::5", 24, 48, "2001:db8:1::/48"},
        {"2001:db8:1:2ff::5", 24, 56, "2001:db8:1:200::/56"},
        {"2001:db8:1:2ff::5", 24, 128, "2001:db8:1:2ff::5/128"},
        {"not an address", 24, 48, "not an address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connectionNetwork(c.address, c.v4Bits, c.v6Bits), c.network) << c.address;
    }
}

// A request is judged from its first byte, header and body alike, and only
// while it is still arriving.
TEST(ConnectionTable, AMeterIsBelowItsRateOnlyWhileARequestArrivesSlowly) {
    struct Case {
        const char* what;
        int64_t head;      // bytes at its first read
        int64_t received;  // in all by `ms` (0: no more)
        bool done;
        int64_t ms;
        bool below;
    };
    const Case cases[] = {
        {"a head still within its own bytes' time", 150, 0, false, 100, false},
        {"a head and then nothing", 150, 0, false, 200, true},
        {"a body keeping up", 150, 2100, false, 2000, false},
        {"a body falling behind", 150, 1900, false, 2000, true},
        {"all in, waiting for its answer", 150, 0, true, 60000, false},
    };
    for (const Case& c : cases) {
        RequestMeter meter;
        EXPECT_FALSE(meter.below(1000, kStart + milliseconds(c.ms))) << "before any request";
        meter.begin(kStart, c.head);
        if (c.received > 0) {
            meter.received(c.received);
        }
        if (c.done) {
            meter.done();
        }
        EXPECT_EQ(meter.below(1000, kStart + milliseconds(c.ms)), c.below) << c.what;
    }
}

}  // namespace
}  // namespace mv::server
