// Sends match evidence after reports, on a thread of its own, so that the
// report's page never waits for it and a slow or missing endpoint costs a
// report nothing. At most kMaxPendingEvidence bodies wait; more are
// dropped (a player clicking "report" down a whole list sends the first
// few).
//
// A server without the endpoint is told apart by its answer: after a 404
// or 405 nothing more is sent this run. Any other failure (no answer, a
// server error) drops that one body. Each is said once per run on the
// console, in a line of its own. A 409 (no stored report takes it, or it already has its
// evidence) and a 429 mean the server takes evidence and refused this one:
// nothing is said.
//
// Threads: submit() from any thread; the sender's own thread posts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace mv {

constexpr size_t kMaxPendingEvidence = 4;
constexpr const char* kNoEvidenceLine =
    "The ban service does not take match evidence; reports go without it.\n";
// A failure that may pass (no answer, a server error): said once a run,
// and each later body is tried as before.
constexpr const char* kEvidenceFailedLine =
    "Match evidence could not be sent to the ban service; reports go on without it.\n";

class EvidenceSender {
public:
    // `post` sends one body and gives the HTTP status, 0 for no answer; it
    // must end by itself (BanService::postEvidence is bounded).
    using Post = std::function<int(const std::string& body)>;

    explicit EvidenceSender(Post post);
    // Waits for a post under way, drops the rest.
    ~EvidenceSender();
    EvidenceSender(const EvidenceSender&) = delete;
    EvidenceSender& operator=(const EvidenceSender&) = delete;

    // Queues the body; never waits on the network.
    void submit(std::string body) EXCLUDES(mutex_);

    // Whether nothing waits and no post is under way, waiting at most
    // `patience` for it.
    bool waitIdle(std::chrono::milliseconds patience) EXCLUDES(mutex_);

private:
    void run(const std::stop_token& stop) EXCLUDES(mutex_);
    // Handles one answer; true when the endpoint is missing.
    bool note(int status) REQUIRES(mutex_);

    Post post_;
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> pending_ GUARDED_BY(mutex_);
    bool posting_ GUARDED_BY(mutex_) = false;
    bool endpointMissing_ GUARDED_BY(mutex_) = false;
    bool failureTold_ GUARDED_BY(mutex_) = false;
    std::jthread thread_;  // last: it starts once the rest is built
};

// The process-wide sender over banService(): made on first use, never
// destroyed.
EvidenceSender& evidenceSender();

}  // namespace mv
