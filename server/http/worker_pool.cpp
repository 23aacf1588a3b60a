#include "server/http/worker_pool.h"

#include <algorithm>
#include <utility>

#include "platform/thread_priority.h"

namespace mv::server {

WorkerPool::WorkerPool(int workers, size_t queueLimit)
    : queueLimit_(std::max<size_t>(1, queueLimit)) {
    const MutexLock lock(joinMutex_);
    for (int i = 0; i < std::max(1, workers); ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::submit(std::function<void()> job) {
    {
        const MutexLock lock(mutex_);
        if (stopping_ || queue_.size() >= queueLimit_) {
            return false;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        const MutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // Destroyed outside the lock: a job's captures may end objects whose
    // destructors submit or take other locks.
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
        std::function<void()> job;
        {
            const MutexLock lock(mutex_);
            while (!stopping_ && queue_.empty()) {
                wake_.wait(mutex_);
            }
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace mv::server
