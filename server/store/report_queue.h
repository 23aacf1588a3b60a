// Group commit for reports. Each report alone cost a commit (an fsync on
// PostgreSQL, a WAL sync point and the writers' turn on SQLite) and a
// refresh of the ban index; under a burst, the reports that wait meanwhile
// are written together instead, up to maxBatch in one transaction.
//
// There is no writer thread: the caller at the head of the queue is the
// writer. It takes the reports queued behind it (its own first) off the
// queue, hands them to the BatchWriter, and gives every caller of the
// batch its own result; meanwhile the next caller waiting is the head.
// At most maxWriters batches are written at once: one where the database
// takes one writer at a time (SQLite), a few where transactions on
// different players run side by side (PostgreSQL), so that batching never
// makes writes wait that the database would have run together. A queue
// with no caller in submit() is empty, so the store's end has nothing to
// drain.
// Every caller whose report was taken is woken with a result: the writer
// catches whatever the BatchWriter throws and gives it to the whole batch.
// A caller that finds the queue full waits at most waitMillis for room and
// then gets a StoreError.
//
// Threads: submit() from any thread, many at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <variant>
#include <vector>

#include "common/thread_annotations.h"
#include "server/policy/policy.h"
#include "server/store/store.h"

namespace mv::server {

struct QueuedReport {
    NewReport report;
    ReportPolicy policy;
};

// One report's result: its outcome, or what failed it.
using ReportResult = std::variant<ReportOutcome, std::exception_ptr>;

// Writes a batch and returns one result per report, in the batch's order.
using BatchWriter = std::function<std::vector<ReportResult>(const std::vector<QueuedReport>&)>;

constexpr size_t kMaxReportBatch = 64;
constexpr size_t kMaxQueuedReports = 1024;

class ReportQueue {
public:
    ReportQueue(BatchWriter write, size_t maxBatch, size_t maxQueued, int64_t waitMillis,
                int maxWriters = 1);
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    // The report's outcome, or the exception that failed it.
    ReportOutcome submit(const NewReport& report, const ReportPolicy& policy) EXCLUDES(mutex_);

    // Batches written so far, the reports in them, and the reports queued
    // now and not taken into a batch yet; for tests.
    int64_t batches() const EXCLUDES(mutex_);
    int64_t written() const EXCLUDES(mutex_);
    size_t waiting() const EXCLUDES(mutex_);

private:
    struct Waiter {
        QueuedReport item;
        bool done = false;
        ReportResult result;
    };

    const BatchWriter write_;
    const size_t maxBatch_;
    const size_t maxQueued_;
    const int64_t waitMillis_;
    const int maxWriters_;

    mutable Mutex mutex_;
    // Woken when a batch is done (its callers and the next head) and when
    // room frees up.
    std::condition_variable_any changed_;
    // The waiters not taken into a batch yet; they live on their callers'
    // stacks, and a writer holds those of its batch until their results
    // are in.
    std::deque<Waiter*> queue_ GUARDED_BY(mutex_);
    int writers_ GUARDED_BY(mutex_) = 0;
    int64_t batches_ GUARDED_BY(mutex_) = 0;
    int64_t written_ GUARDED_BY(mutex_) = 0;
};

}  // namespace mv::server
