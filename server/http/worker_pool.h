// The threads that run what the I/O threads must not wait for: database
// calls, page queries and password hashes. A fixed number of workers take
// jobs from bounded queues, one per kind of work and shared fairly among
// the parties (networks) that sent them (fair_queue.h): workers take the
// kinds in turn, and in each kind the parties in turn. A job that finds no
// room is refused at once, so a flood of slow requests costs a quick
// refusal instead of memory and an ever longer wait for everyone queued;
// and since room is counted per kind and per party, the flood is refused
// instead of the others.
//
// No kind may have more than all workers but one running at once, so one
// worker is always left for the other kinds: a kind whose jobs wait on
// something scarce (a log-in waits seconds for a password-hash slot) would
// otherwise take every worker during a flood of it, and a report or a page
// arriving then would wait for one of those jobs to end, however fair its
// own queue. The pool cannot tell which kinds' jobs will wait, nor a kind
// alone from one about to be joined by another, so the rule holds for every
// kind and all the time: a kind alone runs on all workers but one, and a
// job of another kind starts at once on the one left. With a single worker
// there is nothing to keep back and that worker takes any kind.
//
// A limit per kind fitted to what its jobs wait on (log-ins: the hash
// slots) would leave more workers to the others on a large machine, but
// then the pool would have to be told, and kept in step, for each kind;
// one worker kept back already means no kind can shut the others out.
//
// Workers run at a lower priority than the rest of the process (see
// platform/thread_priority.h): when the processor is short, answering the
// network goes first.
//
// Threads: submit() from any thread, jobs included; stop() from any thread
// but a worker.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "server/http/fair_queue.h"

namespace mv::server {

class WorkerPool {
public:
    // Starts `workers` threads and holds at most `queueLimit` jobs of each
    // kind waiting for one; each is at least 1. Of one kind at most
    // runningLimit(workers) run at once.
    WorkerPool(int workers, size_t queueLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` of `kind` for `party`. False, with the job left unrun,
    // when there is no room for it (fair_queue.h) or the pool has stopped.
    // When it took another party's room, that job's `refuse` is called
    // here, on this thread, before this returns, and the job is dropped
    // unrun. A job and its refuse must not throw.
    bool submit(WorkKind kind, const std::string& party, QueuedJob job);
    // A page's job for no party in particular.
    bool submit(std::function<void()> job);

    // All workers but one, and at least one.
    static int runningLimit(int workers);

    // Refuses further jobs, drops the queued ones unrun (destroying them
    // here), lets running ones finish and joins the workers. Idempotent.
    void stop();

private:
    void work();

    const int runningLimit_;
    Mutex mutex_;
    std::condition_variable_any wake_;
    FairQueue queue_ GUARDED_BY(mutex_);
    std::array<int, kWorkKinds> running_ GUARDED_BY(mutex_){};
    bool stopping_ GUARDED_BY(mutex_) = false;
    Mutex joinMutex_;
    std::vector<std::thread> threads_ GUARDED_BY(joinMutex_);
};

}  // namespace mv::server
