/*
 * Lets the threads that submit reports do the writing themselves, by passing pointers to waiters
 * on their own stacks through one deque. A call first waits for room, then until it has a result
 * or heads the queue with a writer's place free; in that case it takes a batch and writes it with
 * the mutex released, so others can queue meanwhile. All these waits share one condition variable,
 * so taking a batch and finishing one both wake everybody, and each thread rechecks its own
 * condition.
 */
#include "server/store/report_queue.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace mv::server {

// The minimum of 1 keeps submit() working: with a batch size of 0 the head would take nothing and
// return an empty outcome, and with 0 places or 0 writers no call could get through.
ReportQueue::ReportQueue(BatchWriter write, size_t maxBatch, size_t maxQueued, int64_t waitMillis,
                         int maxWriters)
    : write_(std::move(write)),
      maxBatch_(std::max<size_t>(maxBatch, 1)),
      maxQueued_(std::max<size_t>(maxQueued, 1)),
      waitMillis_(waitMillis),
      maxWriters_(std::max(maxWriters, 1)) {}

ReportOutcome ReportQueue::submit(const NewReport& report, const ReportPolicy& policy) {
    Waiter self{{report, policy}, false, {}};
    std::vector<Waiter*> batch;
    {
        const MutexLock lock(mutex_);
        // Room is checked before any waiting, so a wait of 0 still succeeds when there is some.
        // Throwing here is harmless to the queue, as `self` is not in it yet.
        if (!changed_.wait_for(mutex_, std::chrono::milliseconds(waitMillis_),
                               [this]() REQUIRES(mutex_) { return queue_.size() < maxQueued_; })) {
            throw StoreError("more than " + std::to_string(maxQueued_) +
                             " reports waiting for the database");
        }
        queue_.push_back(&self);
        // No time limit here: a taken report always gets its result, and
        // the writer's own waits (the pool, the database) are bounded.
        changed_.wait(mutex_, [this, &self]() REQUIRES(mutex_) {
            return self.done ||
                   (!queue_.empty() && queue_.front() == &self && writers_ < maxWriters_);
        });
        if (!self.done) {
            // The head is `self`, so the batch includes it. With 100 queued and a maximum of 64,
            // 64 are taken and the first of the other 36 becomes the head.
            const size_t n = std::min(queue_.size(), maxBatch_);
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            ++writers_;
        }
    }
    if (!batch.empty()) {
        // The next head, and whoever waits for room.
        changed_.notify_all();
        std::vector<QueuedReport> items;
        items.reserve(batch.size());
        for (const Waiter* w : batch) {
            items.push_back(w->item);
        }
        std::vector<ReportResult> results;
        try {
            results = write_(items);
            // Results are matched to waiters by index below, so a differing count fails the whole
            // batch.
            if (results.size() != items.size()) {
                throw StoreError("a batch of reports came back with " +
                                 std::to_string(results.size()) + " results for " +
                                 std::to_string(items.size()));
            }
        } catch (...) {
            results.assign(items.size(), std::current_exception());
        }
        {
            const MutexLock lock(mutex_);
            for (size_t i = 0; i < batch.size(); ++i) {
                // Once `done` is set and the mutex released, a caller may return and its Waiter is
                // gone, so the batch's pointers must not be followed after this block.
                batch[i]->result = std::move(results[i]);
                batch[i]->done = true;
            }
            --writers_;
            ++batches_;
            written_ += static_cast<int64_t>(batch.size());
        }
        // The batch's callers, and a head waiting for a writer's place.
        changed_.notify_all();
    }
    // Once done, only this thread touches `self`.
    if (const auto* failed = std::get_if<std::exception_ptr>(&self.result)) {
        std::rethrow_exception(*failed);
    }
    return std::get<ReportOutcome>(self.result);
}

int64_t ReportQueue::batches() const {
    const MutexLock lock(mutex_);
    return batches_;
}

int64_t ReportQueue::written() const {
    const MutexLock lock(mutex_);
    return written_;
}

size_t ReportQueue::waiting() const {
    const MutexLock lock(mutex_);
    return queue_.size();
}

}  // namespace mv::server
