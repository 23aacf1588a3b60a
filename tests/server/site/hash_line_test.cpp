// The password hashes' slots and the per-network line that waits for them,
// with threads that wait in it for real.
#include "server/site/hash_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/eventually.h"

namespace mv::server {
namespace {

using namespace std::chrono_literals;

using mv::test::eventually;

// Waiters on their own threads, each noting whether and in which order it
// got a slot; one that gets it gives it back when told to.
class Waiters {
public:
    explicit Waiters(HashLine& line) : line_(line) {}
    ~Waiters() {
        releaseAll();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    // Starts a waiter and returns once the line holds one more.
    void add(const std::string& name, const std::string& network) {
        const size_t before = line_.waiting();
        threads_.emplace_back([this, name, network] {
            const bool got = line_.acquire(network);
            {
                const std::lock_guard lock(mutex_);
                (got ? granted_ : refused_).push_back(name);
            }
            if (got) {
                while (!released_.load()) {
                    std::this_thread::sleep_for(1ms);
                }
                line_.release();
            }
        });
        ASSERT_TRUE(eventually([&] { return line_.waiting() == before + 1; })) << name;
    }
    std::vector<std::string> granted() {
        const std::lock_guard lock(mutex_);
        return granted_;
    }
    std::vector<std::string> refused() {
        const std::lock_guard lock(mutex_);
        return refused_;
    }
    void releaseAll() { released_ = true; }

private:
    HashLine& line_;
    std::mutex mutex_;
    std::vector<std::string> granted_;
    std::vector<std::string> refused_;
    std::atomic<bool> released_{false};
    std::vector<std::thread> threads_;
};

HashLineLimits oneSlot(size_t perNetwork, size_t inAll, std::chrono::milliseconds wait = 1h) {
    return HashLineLimits{
        .slots = 1, .waitingPerNetwork = perNetwork, .waitingInAll = inAll, .longestWait = wait};
}

TEST(HashLine, FreeSlotsAreTakenAtOnceAndComeBack) {
    HashLine line(HashLineLimits{.slots = 2, .waitingPerNetwork = 0, .waitingInAll = 0});
    EXPECT_TRUE(line.acquire("a"));
    EXPECT_TRUE(line.acquire("a"));
    // No place to wait in: refused instead of waiting.
    EXPECT_FALSE(line.acquire("b"));
    line.release();
    EXPECT_TRUE(line.acquire("b"));
    line.release();
    line.release();
}

TEST(HashLine, AFreedSlotGoesToTheNetworksInTurn) {
    HashLine line(oneSlot(4, 16));
    ASSERT_TRUE(line.acquire("held"));
    Waiters waiters(line);
    waiters.add("flood1", "flood");
    waiters.add("flood2", "flood");
    waiters.add("flood3", "flood");
    waiters.add("owner", "owner");
    // Each freed slot passes to the next waiter: the flood's first, then
    // the owner ahead of the flood's second and third.
    line.release();
    ASSERT_TRUE(eventually([&] { return waiters.granted().size() == 1; }));
    waiters.releaseAll();
    ASSERT_TRUE(eventually([&] { return waiters.granted().size() == 4; }));
    EXPECT_EQ(waiters.granted(), (std::vector<std::string>{"flood1", "owner", "flood2", "flood3"}));
    EXPECT_TRUE(waiters.refused().empty());
}

TEST(HashLine, AFullLineRefusesTheNetworkHoldingTheMostAndMakesRoomForOthers) {
    // Three places per network, four in all, one slot held throughout.
    HashLine line(oneSlot(3, 4));
    ASSERT_TRUE(line.acquire("held"));
    Waiters waiters(line);
    waiters.add("a1", "a");
    waiters.add("a2", "a");
    waiters.add("a3", "a");
    // Its own line is full: refused at once (the wait would be an hour).
    EXPECT_FALSE(line.acquire("a"));
    waiters.add("b1", "b");
    // Every place taken: a newcomer of another network takes the place
    // of the longest line's newest, who is told no.
    const size_t full = line.waiting();
    ASSERT_EQ(full, 4U);
    std::thread newcomer([&] {
        if (line.acquire("c")) {
            line.release();
        }
    });
    ASSERT_TRUE(eventually([&] { return waiters.refused().size() == 1; }));
    EXPECT_EQ(waiters.refused(), std::vector<std::string>{"a3"});
    EXPECT_EQ(line.waiting(), 4U);
    // a holds the most now: its newcomer is refused at once.
    EXPECT_FALSE(line.acquire("a"));
    EXPECT_EQ(waiters.refused().size(), 1U);
    line.release();
    waiters.releaseAll();
    newcomer.join();
    ASSERT_TRUE(eventually([&] { return waiters.granted().size() == 3; }));
    EXPECT_EQ(line.waiting(), 0U);
}

TEST(HashLine, AWaiterGivesUpAfterTheLongestWaitAndLeavesTheLine) {
    HashLine line(oneSlot(4, 16, 20ms));
    ASSERT_TRUE(line.acquire("held"));
    EXPECT_FALSE(line.acquire("late"));
    EXPECT_EQ(line.waiting(), 0U);
    line.release();
    EXPECT_TRUE(line.acquire("late"));
    line.release();
}

}  // namespace
}  // namespace mv::server
