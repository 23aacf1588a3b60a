#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"

namespace mv {
namespace {

// Records every engine call as a line ("add 7 10.0.0.1", "delete 1") and
// fails the calls it is told to. Filter ids count up from 1, and a key that
// already has a filter answers kFilterAlreadyExists, as the real engines do.
struct FakeEngineState {
    std::vector<std::string> calls;
    std::map<uint64_t, uint64_t> filterByKey;
    uint64_t nextFilterId = 1;
    int32_t openResult = 0;
    int32_t addResult = 0;
    int32_t findResult = 0;
    int32_t deleteResult = 0;
    // Detects two engine calls running at once (the firewall's lock is
    // supposed to make that impossible).
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

std::string dotted(uint32_t a) {
    return strformat("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

class FakeEngine final : public FirewallEngine {
public:
    explicit FakeEngine(FakeEngineState& state) : s_(state) {}

    int32_t open() override {
        Enter e(s_);
        s_.calls.push_back("open");
        return s_.openResult;
    }
    int32_t addBlock(uint32_t address, uint64_t communityId, uint64_t& filterId) override {
        Enter e(s_);
        s_.calls.push_back(strformat("add %llu %s", static_cast<unsigned long long>(communityId),
                                     dotted(address).c_str()));
        if (s_.addResult != 0) {
            return s_.addResult;
        }
        if (s_.filterByKey.count(communityId) != 0) {
            return kFilterAlreadyExists;
        }
        filterId = s_.nextFilterId++;
        s_.filterByKey[communityId] = filterId;
        return 0;
    }
    int32_t findByKey(uint64_t communityId, uint64_t& filterId) override {
        Enter e(s_);
        s_.calls.push_back(strformat("find %llu", static_cast<unsigned long long>(communityId)));
        if (s_.findResult != 0) {
            return s_.findResult;
        }
        auto it = s_.filterByKey.find(communityId);
        if (it == s_.filterByKey.end()) {
            return 2;
        }
        filterId = it->second;
        return 0;
    }
    int32_t deleteById(uint64_t filterId) override {
        Enter e(s_);
        s_.calls.push_back(strformat("delete %llu", static_cast<unsigned long long>(filterId)));
        if (s_.deleteResult != 0) {
            return s_.deleteResult;
        }
        for (auto it = s_.filterByKey.begin(); it != s_.filterByKey.end(); ++it) {
            if (it->second == filterId) {
                s_.filterByKey.erase(it);
                return 0;
            }
        }
        return 2;
    }
    void close() override {
        Enter e(s_);
        s_.calls.push_back("close");
    }

private:
    struct Enter {
        explicit Enter(FakeEngineState& s) : s_(s) {
            if (s_.inside.fetch_add(1) != 0) {
                s_.overlapped = true;
            }
        }
        ~Enter() { s_.inside.fetch_sub(1); }
        FakeEngineState& s_;
    };
    FakeEngineState& s_;
};

constexpr uint32_t kAddrA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kAddrB = 0x0A000002;  // 10.0.0.2
constexpr int32_t kNoResult = -12345;    // the step has no result to check

enum class Op {
    Initialize,
    Block,
    Unblock,
    UnblockEntry,
    UnblockAll,
    Sweep,
    AdvanceMs,
    Shutdown,
    Destroy
};

struct Step {
    Op op;
    uint32_t address = 0;  // Block; AdvanceMs: the milliseconds
    uint64_t id = 0;       // Block, Unblock, UnblockEntry; UnblockEntry's filter id in `address`
    int32_t want = kNoResult;
};

Step init(int32_t want = 0) {
    return {Op::Initialize, 0, 0, want};
}
Step block(uint32_t address, uint64_t id, int32_t want) {
    return {Op::Block, address, id, want};
}
Step unblock(uint64_t id, int32_t want) {
    return {Op::Unblock, 0, id, want};
}
Step advance(uint32_t ms) {
    return {Op::AdvanceMs, ms, 0, kNoResult};
}
Step sweep() {
    return {Op::Sweep};
}
Step unblockAll() {
    return {Op::UnblockAll};
}

struct WantEntry {
    uint64_t communityId;
    uint64_t filterId;
    uint32_t address;
};

struct Case {
    const char* name;
    void (*setup)(FakeEngineState&);  // may be null
    std::vector<Step> steps;
    std::vector<std::string> wantCalls;  // the engine calls after setup, in order
    std::vector<WantEntry> wantEntries;  // the block list at the end
};

void failOpen(FakeEngineState& s) {
    s.openResult = 1;
}
void failAdd(FakeEngineState& s) {
    s.addResult = 5;
}
void failDelete(FakeEngineState& s) {
    s.deleteResult = 5;
}
// A filter for player 7 is in the engine already (its deletion failed once).
void leftover7(FakeEngineState& s) {
    s.filterByKey[7] = 42;
    s.nextFilterId = 43;
}
void leftover7Unfindable(FakeEngineState& s) {
    leftover7(s);
    s.findResult = 2;
}

// 5.0 timer minutes = ms x 0.001 x 0.01667 >= 5.0, first reached at
// 299'941 ms; 299'940 ms reads 4.9999998. 4.99 timer minutes is 299'340 ms.
constexpr uint32_t kJustUnderFive = 299'940;
constexpr uint32_t kFourPointNineNine = 299'340;

const Case kCases[] = {
    {"BlockBeforeInitialize", nullptr, {block(kAddrA, 7, 101), unblock(7, 101)}, {}, {}},
    {"InitializeTwice", nullptr, {init(), init(1247)}, {"open"}, {}},
    {"InitializeFails", failOpen, {init(1), block(kAddrA, 7, 101)}, {"open"}, {}},
    {"ZeroAddressOrId", nullptr, {init(), block(0, 7, 102), block(kAddrA, 0, 102)}, {"open"}, {}},
    {"FirstBlock",
     nullptr,
     {init(), block(kAddrA, 7, 0)},
     {"open", "add 7 10.0.0.1"},
     {{7, 1, kAddrA}}},
    {"SameAddressShortCutsWithoutEngineCall",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrA, 7, 102)},
     {"open", "add 7 10.0.0.1"},
     {{7, 1, kAddrA}}},
    // The repeat at 200 s must not restart the timer: the entry still
    // lapses five timer minutes after the first block.
    {"SameAddressKeepsTimer",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(200'000), block(kAddrA, 7, 102), advance(100'000),
      sweep()},
     {"open", "add 7 10.0.0.1", "delete 1"},
     {}},
    {"NewAddressReplaces",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 7, 0)},
     {"open", "add 7 10.0.0.1", "delete 1", "add 7 10.0.0.2"},
     {{7, 2, kAddrB}}},
    {"AddFailsStoresNothing",
     failAdd,
     {init(), block(kAddrA, 7, 5)},
     {"open", "add 7 10.0.0.1"},
     {}},
    {"AlreadyExistsAdoptsExistingFilter",
     leftover7,
     {init(), block(kAddrA, 7, kFilterAlreadyExists), unblock(7, 0)},
     {"open", "add 7 10.0.0.1", "find 7", "delete 42"},
     {}},
    {"AlreadyExistsButNotFoundStoresNothing",
     leftover7Unfindable,
     {init(), block(kAddrA, 7, 2)},
     {"open", "add 7 10.0.0.1", "find 7"},
     {}},
    {"UnblockUnknownId",
     nullptr,
     {init(), block(kAddrA, 7, 0), unblock(8, 1)},
     {"open", "add 7 10.0.0.1"},
     {{7, 1, kAddrA}}},
    {"UnblockReturnsDeletionCodeAndDropsEntry",
     failDelete,
     {init(), block(kAddrA, 7, 0), unblock(7, 5)},
     {"open", "add 7 10.0.0.1", "delete 1"},
     {}},
    {"UnblockEntryRemovesThatPlayer",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), {Op::UnblockEntry, 1, 7, 0}},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1"},
     {{8, 2, kAddrB}}},
    {"SweepAtFourPointNineNineKeeps",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(kFourPointNineNine), sweep()},
     {"open", "add 7 10.0.0.1"},
     {{7, 1, kAddrA}}},
    {"SweepJustUnderFiveKeeps",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(kJustUnderFive), sweep()},
     {"open", "add 7 10.0.0.1"},
     {{7, 1, kAddrA}}},
    {"SweepAtFiveRemovesOnlyExpired",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(1000), block(kAddrB, 8, 0), advance(kJustUnderFive),
      sweep()},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1"},
     {{8, 2, kAddrB}}},
    {"SweepBeforeInitializeDoesNothing", nullptr, {advance(kJustUnderFive + 1), sweep()}, {}, {}},
    {"UnblockAllOnEmptyList", nullptr, {init(), unblockAll()}, {"open"}, {}},
    {"UnblockAllEmptiesListWhenDeletionsFail",
     failDelete,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), unblockAll()},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1", "delete 2"},
     {}},
    {"ShutdownDeletesEveryFilterBeforeClose",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), {Op::Shutdown}, block(kAddrA, 9, 101)},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1", "delete 2", "close"},
     {}},
    {"DestructionDeletesEveryFilterBeforeClose",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), {Op::Destroy}},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1", "delete 2", "close"},
     {}},
    {"DestructionOfUnopenedFirewallTouchesNothing", nullptr, {{Op::Destroy}}, {}, {}},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FirewallCases : public ::testing::TestWithParam<Case> {};

TEST_P(FirewallCases, Run) {
    const Case& c = GetParam();
    FakeEngineState state;
    if (c.setup != nullptr) {
        c.setup(state);
    }
    FakeClock clock(5000);
    auto fw = std::make_unique<Firewall>(std::make_unique<FakeEngine>(state), clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        int32_t got = kNoResult;
        switch (step.op) {
            case Op::Initialize:
                got = fw->Initialize();
                break;
            case Op::Block:
                got = fw->Block(step.address, step.id);
                break;
            case Op::Unblock:
                got = fw->Unblock(step.id);
                break;
            case Op::UnblockEntry: {
                BlockEntry entry;
                entry.communityId = step.id;
                entry.filterId = step.address;
                got = fw->UnblockEntry(entry);
                break;
            }
            case Op::UnblockAll:
                fw->UnblockAll();
                break;
            case Op::Sweep:
                fw->UnblockIf(BlockExpired);
                break;
            case Op::AdvanceMs:
                clock.advanceMs(step.address);
                break;
            case Op::Shutdown:
                fw->Shutdown();
                break;
            case Op::Destroy:
                fw.reset();
                break;
        }
        if (step.want != kNoResult) {
            EXPECT_EQ(got, step.want);
        }
    }
    EXPECT_EQ(state.calls, c.wantCalls);
    std::vector<BlockEntry> entries;
    if (fw) {
        entries = fw->Entries();
    }
    ASSERT_EQ(entries.size(), c.wantEntries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].communityId, c.wantEntries[i].communityId) << "entry " << i;
        EXPECT_EQ(entries[i].filterId, c.wantEntries[i].filterId) << "entry " << i;
        EXPECT_EQ(entries[i].address, c.wantEntries[i].address) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Firewall, FirewallCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

// Blocks from several threads at once (monitor, web and admin threads) must
// reach the engine one at a time and leave list and engine in agreement.
TEST(FirewallConcurrency, EngineCallsNeverOverlap) {
    FakeEngineState state;
    FakeClock clock;
    Firewall fw(std::make_unique<FakeEngine>(state), clock);
    ASSERT_EQ(fw.Initialize(), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&fw, t] {
            for (int r = 0; r < kRounds; ++r) {
                const uint64_t id = static_cast<uint64_t>(1 + (r % 5));
                fw.Block(kAddrA + static_cast<uint32_t>((r + t) % 3), id);
                if (r % 7 == t) {
                    fw.Unblock(id);
                }
                if (r % 50 == 0) {
                    fw.UnblockAll();
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(state.overlapped);
    // Every entry's filter is in the engine, and nothing else is.
    const std::vector<BlockEntry> entries = fw.Entries();
    ASSERT_EQ(entries.size(), state.filterByKey.size());
    for (const BlockEntry& e : entries) {
        ASSERT_EQ(state.filterByKey.count(e.communityId), 1u);
        EXPECT_EQ(state.filterByKey[e.communityId], e.filterId);
    }
}

// The process-wide pointer hands the firewall to exactly one taker, so the
// exit path and the close path never both shut it down.
TEST(FirewallGlobal, TakeLeavesNull) {
    FakeEngineState state;
    Firewall fw(std::make_unique<FakeEngine>(state));
    setFirewall(&fw);
    EXPECT_EQ(firewall(), &fw);
    EXPECT_EQ(takeFirewall(), &fw);
    EXPECT_EQ(firewall(), nullptr);
    EXPECT_EQ(takeFirewall(), nullptr);
}

}  // namespace
}  // namespace mv
