#include "server/http/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/thread_priority.h"

namespace mv::server {

WorkerPool::WorkerPool(int workers, size_t queueLimit)
    : runningLimit_(runningLimit(workers)), queue_(queueLimit) {
    const MutexLock lock(joinMutex_);
    for (int i = 0; i < std::max(1, workers); ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

int WorkerPool::runningLimit(int workers) {
    return std::max(1, workers - 1);
}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::submit(WorkKind kind, const std::string& party, QueuedJob job) {
    FairQueue::Admission admission;
    {
        const MutexLock lock(mutex_);
        if (stopping_) {
            return false;
        }
        admission = queue_.push(kind, party, std::move(job));
    }
    if (!admission.admitted) {
        return false;
    }
    // One is enough: a worker sleeps only when nothing it may take waits,
    // so at most this job became takeable.
    wake_.notify_one();
    // Told and destroyed outside the lock: its captures may end objects
    // whose destructors submit or take other locks.
    if (admission.displaced.has_value() && admission.displaced->refuse) {
        admission.displaced->refuse();
    }
    return true;
}

bool WorkerPool::submit(std::function<void()> job) {
    return submit(WorkKind::Page, std::string(), QueuedJob{std::move(job), {}});
}

void WorkerPool::stop() {
    std::vector<QueuedJob> dropped;
    {
        const MutexLock lock(mutex_);
        stopping_ = true;
        dropped = queue_.takeAll();
    }
    wake_.notify_all();
    // Destroyed outside the lock, as above.
    dropped.clear();
    const MutexLock lock(joinMutex_);
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void WorkerPool::work() {
    // Failing leaves the worker as urgent as the I/O threads: slower for
    // them under load, never wrong.
    (void)lowerThisThreadPriority();
    for (;;) {
        std::optional<FairQueue::Taken> taken;
        {
            const MutexLock lock(mutex_);
            for (;;) {
                if (stopping_) {
                    return;
                }
                std::array<bool, kWorkKinds> full{};
                for (size_t kind = 0; kind < kWorkKinds; ++kind) {
                    full[kind] = running_[kind] >= runningLimit_;
                }
                if ((taken = queue_.pop(full))) {
                    break;
                }
                wake_.wait(mutex_);
            }
            ++running_[static_cast<size_t>(taken->kind)];
        }
        taken->job.run();
        taken->job = {};  // its captures end outside the lock
        // No other worker needs waking for the room left: at most one job
        // of this kind became takeable, and this worker goes on to take one.
        const MutexLock lock(mutex_);
        --running_[static_cast<size_t>(taken->kind)];
    }
}

}  // namespace mv::server
