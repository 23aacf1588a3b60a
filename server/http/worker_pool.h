// The threads that run what the I/O threads must not wait for: database
// calls, page queries and password hashes. A fixed number of workers take
// jobs from one bounded queue in the order they came; a job that finds the
// queue full is refused at once, so a flood of slow requests costs a quick
// refusal instead of memory and an ever longer wait for everyone queued.
//
// Workers run at a lower priority than the rest of the process (see
// platform/thread_priority.h): when the processor is short, answering the
// network goes first.
//
// Threads: submit() from any thread, jobs included; stop() from any thread
// but a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace mv::server {

class WorkerPool {
public:
    // Starts `workers` threads and holds at most `queueLimit` jobs waiting
    // for one; each is at least 1.
    WorkerPool(int workers, size_t queueLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` for a worker. False, with `job` left unrun, when the
    // queue is full or the pool has stopped. A job must not throw.
    bool submit(std::function<void()> job);

    // Refuses further jobs, drops the queued ones unrun (destroying them
    // here), lets running ones finish and joins the workers. Idempotent.
    void stop();

private:
    void work();

    const size_t queueLimit_;
    Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    Mutex joinMutex_;
    std::vector<std::thread> threads_ GUARDED_BY(joinMutex_);
};

}  // namespace mv::server
