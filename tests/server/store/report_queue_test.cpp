// The report queue without a database: a writer that records its batches
// and can be held, so that which callers share a batch is decided by the
// test, not by timing.
#include "server/store/report_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mv::server {
namespace {

constexpr PlayerId kFailing = 666;

// Gives each report the outcome "id = reporter", fails kFailing's alone,
// and throws for a whole batch holding a report against kFailing. The
// first batch waits until release().
class HeldWriter {
public:
    std::vector<ReportResult> operator()(const std::vector<QueuedReport>& batch) {
        {
            std::unique_lock lock(mutex_);
            batches_.push_back({});
            for (const QueuedReport& q : batch) {
                batches_.back().push_back(q.report.reporter);
            }
            entered_.notify_all();
            released_.wait(lock, [this] { return open_; });
        }
        std::vector<ReportResult> results;
        for (const QueuedReport& q : batch) {
            if (q.report.reported == kFailing) {
                throw StoreError("the database went away");
            }
            if (q.report.reporter == kFailing) {
                results.emplace_back(std::make_exception_ptr(StoreError("refused")));
                continue;
            }
            ReportOutcome outcome;
            outcome.reportId = q.report.reporter;
            outcome.banned = q.policy.autoBanReporters == 1;
            results.emplace_back(outcome);
        }
        return results;
    }

    // Whether `n` batches have reached the writer within a generous bound.
    bool waitForBatches(size_t n) {
        std::unique_lock lock(mutex_);
        return entered_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return batches_.size() >= n; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::vector<std::vector<PlayerId>> batches() {
        const std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable entered_;
    std::condition_variable released_;
    bool open_ = false;
    std::vector<std::vector<PlayerId>> batches_;
};

// Waits, bounded, until `n` reports are queued.
bool waitingFor(const ReportQueue& queue, size_t n) {
    for (int i = 0; i < 5000; ++i) {
        if (queue.waiting() == n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct Call {
    PlayerId reporter;
    PlayerId reported;
    bool fails;
};

// Submits `calls` while the writer holds the head's batch (the first
// call), then lets it go; returns, per call, the id it got or -1 for an
// error, and checks each caller got its own policy's answer back.
std::vector<int64_t> heldRound(const std::vector<Call>& calls, size_t maxBatch, HeldWriter& writer,
                               ReportQueue& queue) {
    std::vector<int64_t> ids(calls.size(), 0);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < calls.size(); ++i) {
        callers.emplace_back([&, i] {
            ReportPolicy policy;
            policy.autoBanReporters = static_cast<int64_t>(i % 2);  // told apart per caller
            try {
                const ReportOutcome o =
                    queue.submit({calls[i].reporter, calls[i].reported, 0, ""}, policy);
                EXPECT_EQ(o.banned, i % 2 == 1) << "caller " << i << " got another's policy";
                ids[i] = o.reportId;
            } catch (const StoreError&) {
                ids[i] = -1;
            }
        });
        if (i == 0) {
            // The head is writing: the rest queue behind it.
            EXPECT_TRUE(writer.waitForBatches(1));
        }
    }
    EXPECT_TRUE(waitingFor(queue, calls.size() - 1));  // all but the head's
    writer.release();
    for (auto& c : callers) {
        c.join();
    }
    EXPECT_EQ(queue.waiting(), 0u);
    const auto batches = writer.batches();
    EXPECT_EQ(batches.size(), 1 + (calls.size() - 1 + maxBatch - 1) / maxBatch)
        << "the callers behind the head were not written together";
    EXPECT_EQ(batches.front(), std::vector<PlayerId>{calls.front().reporter});
    return ids;
}

TEST(ReportQueue, CallersThatWaitShareABatchAndEachGetsItsOwnResult) {
    const struct {
        const char* what;
        std::vector<Call> calls;
        size_t maxBatch;
    } cases[] = {
        {"three behind the head, one batch",
         {{1, 10, false}, {2, 11, false}, {3, 12, false}, {4, 13, false}},
         3},
        {"one fails alone inside its batch",
         {{1, 10, false}, {2, 11, false}, {kFailing, 12, true}, {4, 13, false}},
         3},
        {"past the batch's size: two batches behind the head",
         {{1, 10, false}, {2, 11, false}, {3, 12, false}, {4, 13, false}, {5, 14, false}},
         2},
        {"a batch that fails whole fails each of its callers",
         {{1, 10, false}, {2, kFailing, true}, {3, 12, true}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldWriter writer;
        ReportQueue queue([&](const auto& batch) { return writer(batch); }, c.maxBatch, 100, 10000);
        const std::vector<int64_t> ids = heldRound(c.calls, c.maxBatch, writer, queue);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(ids[i], c.calls[i].fails ? -1 : c.calls[i].reporter) << "caller " << i;
        }
        EXPECT_EQ(queue.written(), static_cast<int64_t>(c.calls.size()));
    }
}

TEST(ReportQueue, ACallerFindingTheQueueFullGivesUpAfterItsWait) {
    HeldWriter writer;
    // Room for one waiting besides the batch being written.
    ReportQueue queue([&](const auto& batch) { return writer(batch); }, 64, 1, 50);
    std::thread head([&] { queue.submit({1, 10, 0, ""}, {}); });
    ASSERT_TRUE(writer.waitForBatches(1));
    std::thread second([&] { queue.submit({2, 11, 0, ""}, {}); });
    ASSERT_TRUE(waitingFor(queue, 1));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_THROW(queue.submit({3, 12, 0, ""}, {}), StoreError);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(50))
        << "refused before its wait";
    writer.release();
    head.join();
    second.join();
    EXPECT_EQ(queue.written(), 2);
}

// With two writers allowed, a second batch is written while the first is
// held; with one, it waits for the first.
TEST(ReportQueue, WritesAsManyBatchesAtOnceAsItsWritersAllow) {
    for (const int writers : {1, 2}) {
        SCOPED_TRACE(writers);
        HeldWriter writer;
        ReportQueue queue([&](const auto& batch) { return writer(batch); }, 64, 100, 10000,
                          writers);
        std::thread first([&] { queue.submit({1, 10, 0, ""}, {}); });
        EXPECT_TRUE(writer.waitForBatches(1));
        std::thread second([&] { queue.submit({2, 11, 0, ""}, {}); });
        if (writers == 2) {
            EXPECT_TRUE(writer.waitForBatches(2)) << "the second batch waited for the first";
        } else {
            EXPECT_TRUE(waitingFor(queue, 1));
            EXPECT_EQ(writer.batches().size(), 1u) << "two batches at once with one writer";
        }
        writer.release();
        first.join();
        second.join();
        EXPECT_EQ(writer.batches().size(), 2u);
    }
}

// Many callers at once, the writer never held: nobody is lost or answered
// twice (run under the tsan preset as well).
TEST(ReportQueue, ConcurrentCallersAllGetTheirOwnOutcome) {
    HeldWriter writer;
    writer.release();
    ReportQueue queue([&](const auto& batch) { return writer(batch); }, 8, 16, 10000);
    constexpr int kThreads = 12;
    constexpr int kEach = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const PlayerId reporter = 1000 + t * kEach + k;
                if (queue.submit({reporter, 1, 0, ""}, {}).reportId != reporter) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(queue.written(), kThreads * kEach);
    size_t total = 0;
    for (const auto& b : writer.batches()) {
        total += b.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace mv::server
