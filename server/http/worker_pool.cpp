#include "server/http/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/thread_priority.h"

namespace mv::server {

WorkerPool::WorkerPool(int workers, size_t queueLimit) : queue_(queueLimit) {
    const MutexLock lock(joinMutex_);
    for (int i = 0; i < std::max(1, workers); ++i) {
        threads_.emplace_back([this] { work(); });
    }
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
        std::optional<QueuedJob> job;
        {
            const MutexLock lock(mutex_);
            while (!stopping_ && !(job = queue_.pop())) {
                wake_.wait(mutex_);
            }
            if (stopping_) {
                return;
            }
        }
        job->run();
    }
}

}  // namespace mv::server
