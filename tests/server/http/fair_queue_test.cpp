// The work queues' sharing by kind and by party, without threads.
#include "server/http/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace mv::server {
namespace {

// Jobs named by a label; running or refusing one writes it down.
class Recorder {
public:
    // The label is copied into both callbacks, but the recorder is held by pointer, so it must
    // stay in place until the last callback has been called. Whoever pops a job calls its run;
    // whoever gets it back as displaced calls its refuse.
    QueuedJob job(const std::string& label) {
        return QueuedJob{[this, label] { ran.push_back(label); },
                         [this, label] { refused.push_back(label); }};
    }
    // Pops and runs every waiting job.
    void drain(FairQueue& queue) {
        // Jobs run here on the test's own thread, so ran holds the exact order in which pop()
        // chose them. An empty optional ends the loop.
        while (auto next = queue.pop()) {
            next->run();
        }
    }
    std::vector<std::string> ran;
    std::vector<std::string> refused;
};

TEST(FairQueue, AShareIsAQuarterButAHandfulAtLeastAndNeverMoreThanAll) {
    // The rows fit min(limit, max(8, limit / 4)): 64 / 4 = 16 stands, 16 / 4 = 4 is raised to 8,
    // and with a limit of 4 the 8 is cut back to 4.
    const struct {
        size_t limit;
        size_t share;
    } cases[] = {{1, 1}, {4, 4}, {8, 8}, {16, 8}, {32, 8}, {64, 16}, {256, 64}};
    for (const auto& c : cases) {
        EXPECT_EQ(FairQueue::shareOf(c.limit), c.share) << c.limit;
    }
}

// One push after a set-up: who is admitted, and whose job is put out.
TEST(FairQueue, AFullQueueRefusesOnlyTheNetworkThatHoldsTheMost) {
    // Jobs one party has waiting before the push under test. They are labelled by party and index
    // from 0, so "a7" is the eighth and newest of a's.
    struct Fill {
        WorkKind kind;
        std::string party;
        int jobs;
    };
    const struct {
        const char* what;
        // The limit counts per kind and the share per party within a kind. No row's set-up goes
        // past either, so a full row adds up to exactly 16, as 7 + 5 + 4 does.
        std::vector<Fill> before;  // limit 16, share 8
        WorkKind kind;
        std::string party;
        bool admitted;
        std::string displaced;  // label of the job put out, "" for none
    } cases[] = {
        {"room left", {{WorkKind::Report, "a", 3}}, WorkKind::Report, "a", true, ""},
        {"a party at its share", {{WorkKind::Report, "a", 8}}, WorkKind::Report, "a", false, ""},
        {"another party beside one at its share",
         {{WorkKind::Report, "a", 8}},
         WorkKind::Report,
         "b",
         true,
         ""},
        {"full: a newcomer takes the newest of the one holding the most",
         {{WorkKind::Report, "a", 8}, {WorkKind::Report, "b", 8}},
         WorkKind::Report,
         "c",
         true,
         "a7"},
        {"full: the biggest gives way, not the first",
         {{WorkKind::Report, "a", 4}, {WorkKind::Report, "b", 8}, {WorkKind::Report, "c", 4}},
         WorkKind::Report,
         "d",
         true,
         "b7"},
        {"full: one of a smaller share gets in too",
         {{WorkKind::Report, "a", 8}, {WorkKind::Report, "b", 6}, {WorkKind::Report, "c", 2}},
         WorkKind::Report,
         "c",
         true,
         "a7"},
        {"full: one below its share but holding the most is refused",
         {{WorkKind::Report, "a", 7}, {WorkKind::Report, "b", 5}, {WorkKind::Report, "c", 4}},
         WorkKind::Report,
         "a",
         false,
         ""},
        {"full and tied: the newcomer holds the most",
         {{WorkKind::Report, "a", 4},
          {WorkKind::Report, "b", 4},
          {WorkKind::Report, "c", 4},
          {WorkKind::Report, "d", 4}},
         WorkKind::Report,
         "d",
         false,
         ""},
        {"a full kind does not refuse another kind",
         {{WorkKind::Report, "a", 8}, {WorkKind::Report, "b", 8}},
         WorkKind::Page,
         "a",
         true,
         ""},
        {"a party at its share in one kind has its share in another",
         {{WorkKind::LogIn, "a", 8}},
         WorkKind::Page,
         "a",
         true,
         ""},
    };
    // A full queue compares what the newcomer's party holds with the biggest holder. With 8, 6 and
    // 2 waiting, c's 2 is below a's 8, so a7 makes room; with four parties at 4 each, d already
    // ties for the most and is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FairQueue queue(16);
        Recorder record;
        for (const auto& fill : c.before) {
            for (int i = 0; i < fill.jobs; ++i) {
                const auto admission =
                    queue.push(fill.kind, fill.party, record.job(fill.party + std::to_string(i)));
                // The set-up has to go in whole and put nobody out, or the push below would meet a
                // different queue from the one the row describes.
                ASSERT_TRUE(admission.admitted);
                ASSERT_FALSE(admission.displaced.has_value());
            }
        }
        auto admission = queue.push(c.kind, c.party, record.job("newcomer"));
        EXPECT_EQ(admission.admitted, c.admitted);
        // push() only hands the displaced job back; telling it so is the caller's duty. The check
        // below would see the label twice if push() called refuse as well.
        if (admission.displaced.has_value()) {
            admission.displaced->refuse();
        }
        EXPECT_EQ(record.refused, c.displaced.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.displaced});
        // Nothing admitted is lost, nothing refused or put out runs.
        record.drain(queue);
        size_t filled = 0;
        for (const auto& fill : c.before) {
            filled += static_cast<size_t>(fill.jobs);
        }
        // A newcomer turned away is not in record.refused, since its refuse is not called. With 16
        // filled, one admitted and one put out, 16 + 1 - 1 = 16 run; for a party at its share, 8 +
        // 0 - 0 = 8.
        EXPECT_EQ(record.ran.size(), filled + (c.admitted ? 1 : 0) - record.refused.size());
        for (const auto& label : record.refused) {
            EXPECT_EQ(std::count(record.ran.begin(), record.ran.end(), label), 0) << label;
        }
        EXPECT_EQ(std::count(record.ran.begin(), record.ran.end(), "newcomer"), c.admitted ? 1 : 0);
    }
}

// The turn passes from kind to kind, and within a kind from party to party. Page gives a1, Report
// r1 and Export e1; back at Page it is b's turn, so b1 comes before a2. Then r2 empties Report,
// and a2 and a3 are left to follow each other.
TEST(FairQueue, KindsThenPartiesAreServedInTurnEachPartysJobsInOrder) {
    FairQueue queue(64);
    Recorder record;
    for (const char* label : {"a1", "a2", "a3"}) {
        ASSERT_TRUE(queue.push(WorkKind::Page, "a", record.job(label)).admitted);
    }
    ASSERT_TRUE(queue.push(WorkKind::Page, "b", record.job("b1")).admitted);
    ASSERT_TRUE(queue.push(WorkKind::Report, "a", record.job("r1")).admitted);
    ASSERT_TRUE(queue.push(WorkKind::Report, "a", record.job("r2")).admitted);
    ASSERT_TRUE(queue.push(WorkKind::Export, "c", record.job("e1")).admitted);
    record.drain(queue);
    EXPECT_EQ(record.ran, (std::vector<std::string>{"a1", "r1", "e1", "b1", "r2", "a2", "a3"}));
    EXPECT_EQ(queue.waiting(WorkKind::Page), 0U);
    EXPECT_FALSE(queue.pop().has_value());
}

// Sixteen networks keep the queue full while workers take a job now and
// then; a seventeenth network's jobs, one at a time, always get in and
// come out after at most one job of each of the others.
TEST(FairQueue, AFloodFromManyNetworksNeverShutsOutOneMore) {
    // A round pushes 16 * 8 = 128 flood jobs at 64 places, so the queue is full again however few
    // were popped in the round before.
    constexpr size_t kLimit = 64;
    FairQueue queue(kLimit);
    Recorder record;
    int floodRefused = 0;
    int sent = 0;
    for (int round = 0; round < 50; ++round) {
        for (int n = 0; n < 16; ++n) {
            for (int i = 0; i < 8; ++i) {
                const std::string party = "flood" + std::to_string(n);
                // The running number in sent keeps the labels apart across rounds, because
                // unpopped jobs stay in the queue from one round to the next.
                auto admission = queue.push(WorkKind::Report, party,
                                            record.job(party + "." + std::to_string(sent++)));
                floodRefused += admission.admitted ? 0 : 1;
                if (admission.displaced.has_value()) {
                    admission.displaced->refuse();
                }
            }
        }
        ASSERT_EQ(queue.waiting(WorkKind::Report), kLimit);
        // The queue is full, so this job can enter only by putting out another. No earlier honest
        // job is waiting, as each round pops until its own has run.
        auto honest = queue.push(WorkKind::Report, "honest", record.job("honest"));
        ASSERT_TRUE(honest.admitted) << round;
        ASSERT_TRUE(honest.displaced.has_value());
        honest.displaced->refuse();
        int before = 0;
        // Clearing ran keeps the loop from stopping at the last round's "honest". The loop then
        // tests for empty first, since back() on an empty vector is undefined.
        record.ran.clear();
        while (record.ran.empty() || record.ran.back() != "honest") {
            auto next = queue.pop();
            ASSERT_TRUE(next.has_value());
            next->run();
            ++before;
        }
        // The count includes the honest job itself: one from each of the 16 flooding networks,
        // plus 1.
        EXPECT_LE(before, 17) << round;
    }
    // Shows that the flood really was more than the queue would take; without refusals the rounds
    // would prove little.
    EXPECT_GT(floodRefused, 0);
    EXPECT_EQ(std::count(record.refused.begin(), record.refused.end(), "honest"), 0);
}

// With a limit of 1, b's push takes the place of a's only job. If a kept its turn with no job
// behind it, pop() would come to a party that has nothing to give. The last push checks that a can
// start afresh.
TEST(FairQueue, APartyWhoseOnlyJobIsPutOutLosesItsTurnToo) {
    FairQueue queue(1);
    Recorder record;
    ASSERT_TRUE(queue.push(WorkKind::Page, "a", record.job("a")).admitted);
    auto admission = queue.push(WorkKind::Page, "b", record.job("b"));
    ASSERT_TRUE(admission.admitted);
    ASSERT_TRUE(admission.displaced.has_value());
    admission.displaced->refuse();
    record.drain(queue);
    EXPECT_EQ(record.ran, std::vector<std::string>{"b"});
    EXPECT_EQ(record.refused, std::vector<std::string>{"a"});
    EXPECT_TRUE(queue.push(WorkKind::Page, "a", record.job("a again")).admitted);
}

TEST(FairQueue, ASkippedKindIsPassedOverAndWaitsForTheNextTaker) {
    FairQueue queue(8);
    Recorder record;
    ASSERT_TRUE(queue.push(WorkKind::LogIn, "a", record.job("login")).admitted);
    ASSERT_TRUE(queue.push(WorkKind::Report, "b", record.job("report")).admitted);
    // The braces set every flag to false, so only the kind marked next is skipped. The array is
    // indexed by the enum's value.
    std::array<bool, kWorkKinds> skip{};
    skip[static_cast<size_t>(WorkKind::LogIn)] = true;
    // Given a skip array, pop() returns the kind along with the job, where the plain pop() returns
    // the job alone.
    auto first = queue.pop(skip);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, WorkKind::Report);
    first->job.run();
    // Only the skipped kind waits now: nothing for this taker.
    EXPECT_FALSE(queue.pop(skip).has_value());
    // Being skipped costs the job nothing: it is still counted as waiting, and the next pop
    // without that flag gets it.
    EXPECT_EQ(queue.waiting(WorkKind::LogIn), 1U);
    auto second = queue.pop(std::array<bool, kWorkKinds>{});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->kind, WorkKind::LogIn);
    second->job.run();
    EXPECT_EQ(record.ran, (std::vector<std::string>{"report", "login"}));
}

TEST(FairQueue, TakeAllEmptiesEveryKind) {
    FairQueue queue(8);
    Recorder record;
    ASSERT_TRUE(queue.push(WorkKind::Page, "a", record.job("p")).admitted);
    ASSERT_TRUE(queue.push(WorkKind::LogIn, "b", record.job("l")).admitted);
    // The jobs come back to the caller, and here they are dropped without run or refuse being
    // called. The queue stays usable afterwards, as the last push shows.
    EXPECT_EQ(queue.takeAll().size(), 2U);
    EXPECT_FALSE(queue.pop().has_value());
    EXPECT_EQ(queue.waiting(WorkKind::LogIn), 0U);
    EXPECT_TRUE(queue.push(WorkKind::Page, "a", record.job("again")).admitted);
}

}  // namespace
}  // namespace mv::server
