/*
 * Drives the Firewall against a fake engine and compares the engine calls in order, the console
 * text and the final block list with what a table row wants. A row is a script of steps: the
 * parameterised test builds a new firewall for it, runs the steps under a fake clock and compares
 * at the end. Steps can also change the engine's filters behind the firewall's back, to show how a
 * sweep repairs the difference. Two further tests run several threads against one firewall and
 * check how the process-wide pointer is handed over.
 */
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
#include "tests/game/capture_console.h"

namespace mv {
namespace {

// Records every engine call as a line ("add 7 10.0.0.1", "delete 1",
// "list") and fails the calls it is told to. Filter ids count up from 1, and
// a key that already has a filter answers kFilterAlreadyExists, as the real
// engines do. `changed` stands for the engine's cheap change test; the
// "outside" helpers change the filters as another program would.
struct FakeEngineState {
    // The rows compare this whole, so an engine call too many fails a row just as a missing one
    // does.
    std::vector<std::string> calls;
    // One filter for each player, so a second add for the same player collides even when the
    // address differs.
    std::map<uint64_t, HeldFilter> filters;  // by CommunityId
    uint64_t nextFilterId = 1;
    // Set by the outside helpers and cleared by listFilters. The firewall's own adds and deletions
    // leave it alone, which is why repeated sweeps with no outside change list the filters only
    // once.
    bool changed = false;
    int32_t openResult = 0;
    int32_t addResult = 0;
    int32_t findResult = 0;
    // While this is not zero, deletions fail and the filter stays in the map.
    int32_t deleteResult = 0;
    // Detects two engine calls running at once (the firewall's lock is
    // supposed to make that impossible).
    std::atomic<int> inside{0};
    // Stays true once an overlap was seen, so it can be read after the threads have ended.
    std::atomic<bool> overlapped{false};

    void flushFromOutside() {
        filters.clear();
        changed = true;
    }
    void dropFromOutside(uint64_t communityId) {
        filters.erase(communityId);
        changed = true;
    }
    // Only the address changes and the filter id stays, so the firewall can notice this only by
    // comparing addresses. The player must already have a filter, or the index operator would
    // create an entry.
    void moveFromOutside(uint64_t communityId, uint32_t address) {
        filters[communityId].address = address;
        changed = true;
    }
};

// The most significant byte comes first: 0x0A000001 gives 10.0.0.1.
std::string dotted(uint32_t a) {
    return strformat("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Keeps nothing of its own: all data sits in a FakeEngineState that the test owns. The firewall
// owns the engine and may destroy it during a test, and the recorded calls are still there to
// compare. The state must therefore outlive the firewall.
class FakeEngine final : public FirewallEngine {
public:
    explicit FakeEngine(FakeEngineState& state) : s_(state) {}

    int32_t open() override {
        Enter e(s_);
        s_.calls.push_back("open");
        return s_.openResult;
    }
    int32_t addBlock(uint32_t address, uint64_t communityId, std::chrono::milliseconds elapsed,
                     uint64_t& filterId) override {
        Enter e(s_);
        std::string call = strformat("add %llu %s", static_cast<unsigned long long>(communityId),
                                     dotted(address).c_str());
        if (elapsed.count() != 0) {
            call += strformat(" begun %lldms ago", static_cast<long long>(elapsed.count()));
        }
        // Recorded before the outcome is decided, so that refused adds show up in the rows too.
        s_.calls.push_back(call);
        if (s_.addResult != 0) {
            return s_.addResult;
        }
        if (s_.filters.count(communityId) != 0) {
            return kFilterAlreadyExists;
        }
        // Only a successful add uses up an id. In the row with a failed repair the first block has
        // filter 1, the refused add takes none and the later repair gets 2.
        filterId = s_.nextFilterId++;
        s_.filters[communityId] = {communityId, filterId, address};
        return 0;
    }
    int32_t findByKey(uint64_t communityId, uint64_t& filterId) override {
        Enter e(s_);
        s_.calls.push_back(strformat("find %llu", static_cast<unsigned long long>(communityId)));
        if (s_.findResult != 0) {
            return s_.findResult;
        }
        auto it = s_.filters.find(communityId);
        if (it == s_.filters.end()) {
            return 2;
        }
        filterId = it->second.filterId;
        return 0;
    }
    int32_t deleteById(uint64_t filterId) override {
        Enter e(s_);
        s_.calls.push_back(strformat("delete %llu", static_cast<unsigned long long>(filterId)));
        if (s_.deleteResult != 0) {
            return s_.deleteResult;
        }
        // The map is keyed by player, so a filter id has to be searched for. The return straight
        // after the erase matters, since the erased iterator may not be advanced.
        for (auto it = s_.filters.begin(); it != s_.filters.end(); ++it) {
            if (it->second.filterId == filterId) {
                s_.filters.erase(it);
                return 0;
            }
        }
        return 2;
    }
    // Leaves no line in the calls, so the rows do not depend on how often the firewall asks.
    bool mayHaveChanged() override {
        Enter e(s_);
        return s_.changed;
    }
    int32_t listFilters(std::vector<HeldFilter>& filters) override {
        Enter e(s_);
        s_.calls.push_back("list");
        // The caller now sees the present filters, so the flag drops; the next change from outside
        // raises it again and makes the following sweep list once more.
        s_.changed = false;
        filters.clear();
        for (const auto& [id, held] : s_.filters) {
            filters.push_back(held);
        }
        return 0;
    }
    void close() override {
        Enter e(s_);
        s_.calls.push_back("close");
    }

private:
    // Made first in each engine method. fetch_add returns the count before the addition, so a call
    // that enters while another is still inside reads 1 or more and marks the overlap. The
    // destructor lowers the count on each way out, early returns included.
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
constexpr uint32_t kAddrC = 0x0A000009;  // 10.0.0.9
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
    Destroy,
    SetLocal,      // the local player's address in `address`
    FlushOutside,  // another program empties the firewall
    DropOutside,   // another program deletes player `id`'s filter
    MoveOutside,   // another program points player `id`'s filter at `address`
    FailAdds,      // from now on the engine refuses adds with `want`
};

// One action of a script. The ops share the fields, so what address and want mean depends on op.
struct Step {
    Op op;
    uint32_t address = 0;  // Block; AdvanceMs: the milliseconds
    uint64_t id = 0;       // Block, Unblock, UnblockEntry; UnblockEntry's filter id in `address`
    // FailAdds keeps the engine's error code here, and 0 lets adds succeed again.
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
// The outcome of a sweep is judged by the engine calls and the entries left, so no result is
// wanted.
Step sweep() {
    return {Op::Sweep};
}
Step unblockAll() {
    return {Op::UnblockAll};
}
Step setLocal(uint32_t address) {
    return {Op::SetLocal, address};
}
Step flushOutside() {
    return {Op::FlushOutside};
}
Step dropOutside(uint64_t id) {
    return {Op::DropOutside, 0, id};
}
Step moveOutside(uint64_t id, uint32_t address) {
    return {Op::MoveOutside, address, id};
}

// The part of a block entry that the rows compare. An entry's timer is tested indirectly, by
// whether a sweep removes it and by the age given when it is put back.
struct WantEntry {
    uint64_t communityId;
    uint64_t filterId;
    uint32_t address;
};

struct Case {
    const char* name;
    // Runs before the firewall is built, so a row can start with filters already in the engine or
    // with calls set to fail.
    void (*setup)(FakeEngineState&);  // may be null
    std::vector<Step> steps;
    std::vector<std::string> wantCalls;  // the engine calls after setup, in order
    // Compared by position. A player who is unblocked and blocked again moves to the end: in the
    // row where the local address changes, player 7 comes after player 8.
    std::vector<WantEntry> wantEntries;  // the block list at the end
    std::string wantConsole = "";        // every console line printed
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
// A filter for player 7 is in the engine already (its deletion failed once),
// at an older address.
void leftover7(FakeEngineState& s) {
    // The next id is 43, so "delete 42" in a row means the leftover and "delete 43" its
    // replacement.
    s.filters[7] = {7, 42, kAddrC};
    s.nextFilterId = 43;
}
void leftover7UndeletableFilter(FakeEngineState& s) {
    leftover7(s);
    s.deleteResult = 5;
}
// The add reports an existing filter but the lookup then fails, so there is no id to delete and
// the block is given up.
void leftover7Unfindable(FakeEngineState& s) {
    leftover7(s);
    s.findResult = 2;
}

// 5.0 timer minutes = ms x 0.001 x 0.01667 >= 5.0, first reached at
// 299'941 ms; 299'940 ms reads 4.9999998. 4.99 timer minutes is 299'340 ms.
constexpr uint32_t kJustUnderFive = 299'940;
constexpr uint32_t kFourPointNineNine = 299'340;

// In these rows 101 means the firewall is not open, 102 a zero address or id or a repeat of the
// same block, and 103 an address that is never blocked. Failures of the engine come back with the
// engine's own code. Note that Block returns kFilterAlreadyExists even when the leftover was
// replaced and the new block is in force, so a result other than 0 does not by itself mean that
// nothing was stored.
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
     {"open", "add 7 10.0.0.1", "delete 1", "list"},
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
    // The leftover holds another address and the rest of an old lifetime:
    // it is replaced, so the engine holds exactly the new block.
    {"AlreadyExistsReplacesTheLeftoverFilter",
     leftover7,
     {init(), block(kAddrA, 7, kFilterAlreadyExists), unblock(7, 0)},
     {"open", "add 7 10.0.0.1", "find 7", "delete 42", "add 7 10.0.0.1", "delete 43"},
     {}},
    {"AlreadyExistsKeepsTheNewAddress",
     leftover7,
     {init(), block(kAddrA, 7, kFilterAlreadyExists)},
     {"open", "add 7 10.0.0.1", "find 7", "delete 42", "add 7 10.0.0.1"},
     {{7, 43, kAddrA}}},
    {"AlreadyExistsButUndeletableStoresNothing",
     leftover7UndeletableFilter,
     {init(), block(kAddrA, 7, 5)},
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
     {"open", "add 7 10.0.0.1", "list"},
     {{7, 1, kAddrA}}},
    {"SweepJustUnderFiveKeeps",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(kJustUnderFive), sweep()},
     {"open", "add 7 10.0.0.1", "list"},
     {{7, 1, kAddrA}}},
    {"SweepAtFiveRemovesOnlyExpired",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(1000), block(kAddrB, 8, 0), advance(kJustUnderFive),
      sweep()},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1", "list"},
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

    // The engine drifts from the list.
    {"UnchangedEngineIsListedOnlyOnce",
     nullptr,
     {init(), block(kAddrA, 7, 0), sweep(), sweep(), sweep()},
     {"open", "add 7 10.0.0.1", "list"},
     {{7, 1, kAddrA}}},
    {"FlushedBlocksArePutBackWithTheRestOfTheirLifetime",
     nullptr,
     {init(), block(kAddrA, 7, 0), advance(1000), block(kAddrB, 8, 0), sweep(), advance(60'000),
      flushOutside(), sweep()},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "list", "list",
      "add 7 10.0.0.1 begun 61000ms ago", "add 8 10.0.0.2 begun 60000ms ago"},
     {{7, 3, kAddrA}, {8, 4, kAddrB}},
     "Firewall blocks were removed from outside; 2 put back..\n"},
    // Until the sweep puts it back, a repeat is still short-cut; the sweep
    // comes at the latest one monitor pass later.
    {"FlushThenRepeatedBlockIsPutBackByTheSweep",
     nullptr,
     {init(), block(kAddrA, 7, 0), sweep(), flushOutside(), block(kAddrA, 7, 102), sweep()},
     {"open", "add 7 10.0.0.1", "list", "list", "add 7 10.0.0.1"},
     {{7, 2, kAddrA}},
     "Firewall blocks were removed from outside; 1 put back..\n"},
    {"OneVanishedRuleIsPutBackAlone",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), sweep(), dropOutside(8), sweep(), sweep()},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "list", "list", "add 8 10.0.0.2"},
     {{7, 1, kAddrA}, {8, 3, kAddrB}},
     "Firewall blocks were removed from outside; 1 put back..\n"},
    {"AFilterPointedElsewhereIsReplaced",
     nullptr,
     {init(), block(kAddrA, 7, 0), sweep(), moveOutside(7, kAddrC), sweep()},
     {"open", "add 7 10.0.0.1", "list", "list", "delete 1", "add 7 10.0.0.1"},
     {{7, 2, kAddrA}},
     "Firewall blocks were removed from outside; 1 put back..\n"},
    {"AFilterTheListDoesNotKnowIsDeleted",
     leftover7,
     {init(), sweep()},
     {"open", "list", "delete 42"},
     {}},
    {"AFailedRepairIsTriedAgainOnTheNextSweep",
     nullptr,
     {init(),
      block(kAddrA, 7, 0),
      sweep(),
      flushOutside(),
      {Op::FailAdds, 0, 0, 5},
      sweep(),
      {Op::FailAdds, 0, 0, 0},
      sweep(),
      sweep()},
     {"open", "add 7 10.0.0.1", "list", "list", "add 7 10.0.0.1", "list", "add 7 10.0.0.1"},
     {{7, 2, kAddrA}},
     "Firewall blocks were removed from outside; 1 put back..\n"},

    // Addresses that are never blocked, whoever asks; said once.
    {"LoopbackIsNeverBlocked",
     nullptr,
     {init(), block(0x7F000001, 7, 103), block(0x7F000001, 7, 103), block(0x7FFFFFFE, 8, 103)},
     {"open"},
     {},
     "Not blocking player 7 at 127.0.0.1: a loopback address..\n"
     "Not blocking player 8 at 127.255.255.254: a loopback address..\n"},
    {"ThisNetworkMulticastAndBroadcastAreNeverBlocked",
     nullptr,
     {init(), block(0x00010203, 7, 103), block(0xE0000001, 7, 103), block(0xEFFFFFFF, 7, 103),
      block(0xFFFFFFFF, 7, 103)},
     {"open"},
     {},
     "Not blocking player 7 at 0.1.2.3: an address of this machine (0.0.0.0/8)..\n"
     "Not blocking player 7 at 224.0.0.1: a multicast address..\n"
     "Not blocking player 7 at 239.255.255.255: a multicast address..\n"
     "Not blocking player 7 at 255.255.255.255: the broadcast address..\n"},
    {"TheEdgesOfTheRefusedRangesAreBlocked",
     nullptr,
     {init(), block(0x01000000, 7, 0), block(0x7EFFFFFF, 8, 0), block(0x80000000, 9, 0),
      block(0xDFFFFFFF, 10, 0), block(0xF0000000, 11, 0), block(0xFFFFFFFE, 12, 0)},
     {"open", "add 7 1.0.0.0", "add 8 126.255.255.255", "add 9 128.0.0.0", "add 10 223.255.255.255",
      "add 11 240.0.0.0", "add 12 255.255.255.254"},
     {{7, 1, 0x01000000},
      {8, 2, 0x7EFFFFFF},
      {9, 3, 0x80000000},
      {10, 4, 0xDFFFFFFF},
      {11, 5, 0xF0000000},
      {12, 6, 0xFFFFFFFE}}},
    {"TheLocalPlayersOwnAddressIsNeverBlocked",
     nullptr,
     {init(), setLocal(kAddrA), block(kAddrA, 7, 103), block(kAddrB, 8, 0)},
     {"open", "add 8 10.0.0.2"},
     {{8, 1, kAddrB}},
     "Not blocking player 7 at 10.0.0.1: the local player's own address..\n"},
    {"ABlockOnTheNewLocalAddressIsLifted",
     nullptr,
     {init(), block(kAddrA, 7, 0), block(kAddrB, 8, 0), setLocal(kAddrA), setLocal(0),
      block(kAddrA, 7, 0)},
     {"open", "add 7 10.0.0.1", "add 8 10.0.0.2", "delete 1", "add 7 10.0.0.1"},
     {{8, 2, kAddrB}, {7, 3, kAddrA}}},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Needs no members of its own: each row builds its state, clock, console and firewall afresh
// inside the test.
class FirewallCases : public ::testing::TestWithParam<Case> {};

TEST_P(FirewallCases, Run) {
    const Case& c = GetParam();
    // Declared before the firewall, and so destroyed after it. A firewall that is still open at
    // the end of the test deletes its filters and closes the engine from its destructor, and those
    // calls write to this state.
    FakeEngineState state;
    if (c.setup != nullptr) {
        c.setup(state);
    }
    // Starting away from zero keeps a block's age different from the clock reading, so mixing up
    // the two would show in the ages and expiry times.
    FakeClock clock(5000);
    // Must exist before the first step, so that it catches each line the firewall prints.
    CaptureConsole console;
    auto fw = std::make_unique<Firewall>(std::make_unique<FakeEngine>(state), clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        // Set anew for each step, so a step without a result cannot pass on the one before it.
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
            // Only the two ids are filled in, and the filter id travels in the step's address
            // field: {Op::UnblockEntry, 1, 7, 0} removes filter 1 of player 7.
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
                // A sweep removes lapsed blocks first and then compares the engine with the list.
                // In the row that removes only the expired block, player 7 is 1000 + 299'940 =
                // 300'940 ms old, past five timer minutes, and goes; player 8 is 299'940 ms old
                // and stays.
                fw->UnblockIf(BlockExpired);
                break;
            case Op::AdvanceMs:
                clock.advanceMs(step.address);
                break;
            case Op::Shutdown:
                fw->Shutdown();
                break;
            case Op::Destroy:
                // Leaves fw null, so no later step of the row may call the firewall.
                fw.reset();
                break;
            case Op::SetLocal:
                fw->SetLocalAddress(step.address);
                break;
            case Op::FlushOutside:
                // The three outside steps act on the state directly, past the firewall and the
                // engine, so they add nothing to the recorded calls.
                state.flushFromOutside();
                break;
            case Op::DropOutside:
                state.dropFromOutside(step.id);
                break;
            case Op::MoveOutside:
                state.moveFromOutside(step.id, step.address);
                break;
            case Op::FailAdds:
                state.addResult = step.want;
                continue;  // `want` is the code, not a result
        }
        if (step.want != kNoResult) {
            EXPECT_EQ(got, step.want);
        }
    }
    // Compared while fw is still in scope, so the deletions and the close of an ordinary
    // destructor are not counted; a row that wants to see them has a Destroy or Shutdown step.
    EXPECT_EQ(state.calls, c.wantCalls);
    EXPECT_EQ(console.text(), c.wantConsole);
    std::vector<BlockEntry> entries;
    // A destroyed firewall has no list to ask, so such a row must want no entries.
    if (fw) {
        entries = fw->Entries();
    }
    // ASSERT and not EXPECT, because the loop below indexes wantEntries by the size of entries.
    ASSERT_EQ(entries.size(), c.wantEntries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].communityId, c.wantEntries[i].communityId) << "entry " << i;
        EXPECT_EQ(entries[i].filterId, c.wantEntries[i].filterId) << "entry " << i;
        EXPECT_EQ(entries[i].address, c.wantEntries[i].address) << "entry " << i;
    }
}

// Each row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores only, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Firewall, FirewallCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

// Blocks from several threads at once (monitor, web and admin threads) must
// reach the engine one at a time and leave list and engine in agreement.
TEST(FirewallConcurrency, EngineCallsNeverOverlap) {
    FakeEngineState state;
    FakeClock clock;
    Firewall fw(std::make_unique<FakeEngine>(state), clock);
    // Without an open engine each Block would be refused and the test would prove nothing.
    ASSERT_EQ(fw.Initialize(), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; fw may be captured by
        // reference because the threads are joined before it is destroyed.
        threads.emplace_back([&fw, t] {
            for (int r = 0; r < kRounds; ++r) {
                const uint64_t id = static_cast<uint64_t>(1 + (r % 5));
                // The result depends on which thread came first, so it is not checked; only the
                // state at the end is.
                fw.Block(kAddrA + static_cast<uint32_t>((r + t) % 3), id);
                if (r % 7 == t) {
                    fw.Unblock(id);
                }
                // True in rounds 0, 50 and so on up to 250, so each thread empties the whole list
                // six times while the others are adding to it.
                if (r % 50 == 0) {
                    fw.UnblockAll();
                }
            }
        });
    }
    for (auto& th : threads) {
        // The filters in the state have no lock of their own, so the test may read them only once
        // all the threads have ended.
        th.join();
    }
    EXPECT_FALSE(state.overlapped);
    // Every entry's filter is in the engine, and nothing else is.
    const std::vector<BlockEntry> entries = fw.Entries();
    ASSERT_EQ(entries.size(), state.filters.size());
    for (const BlockEntry& e : entries) {
        // Checked before the index operator is used below, which would insert a missing player
        // instead of failing.
        ASSERT_EQ(state.filters.count(e.communityId), 1u);
        EXPECT_EQ(state.filters[e.communityId].filterId, e.filterId);
        EXPECT_EQ(state.filters[e.communityId].address, e.address);
    }
}

// The process-wide pointer hands the firewall to exactly one taker, so the
// exit path and the close path never both shut it down.
TEST(FirewallGlobal, TakeLeavesNull) {
    FakeEngineState state;
    // Never initialized, so its destruction makes no engine calls.
    Firewall fw(std::make_unique<FakeEngine>(state));
    setFirewall(&fw);
    EXPECT_EQ(firewall(), &fw);
    // Clearing the pointer matters here as well, since fw is a local and would leave the global
    // dangling after the test.
    EXPECT_EQ(takeFirewall(), &fw);
    EXPECT_EQ(firewall(), nullptr);
    // A second taker gets null and so has nothing to shut down.
    EXPECT_EQ(takeFirewall(), nullptr);
}

}  // namespace
}  // namespace mv
