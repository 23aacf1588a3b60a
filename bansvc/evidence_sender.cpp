/*
 * Hands queued bodies one at a time to a posting callback on a background thread. Callers push
 * under mutex_; the thread takes the front body, posts it without the lock and gives the status to
 * note(), which decides whether the queue closes for good. One condition variable serves new work,
 * waits for idleness and the stop. The process-wide instance posts through banService().
 */
#include "bansvc/evidence_sender.h"

#include <utility>

#include "bansvc/ban_service.h"
#include "common/no_destructor.h"
#include "platform/console.h"

namespace mv {

EvidenceSender::EvidenceSender(Post post)
    : post_(std::move(post)), thread_([this](const std::stop_token& stop) { run(stop); }) {}

EvidenceSender::~EvidenceSender() {
    thread_.request_stop();
    thread_.join();
}

void EvidenceSender::submit(std::string body) {
    {
        MutexLock lock(mutex_);
        // The body being posted has already left pending_, so with a limit of 4 up to five can be
        // held at once.
        if (endpointMissing_ || pending_.size() >= kMaxPendingEvidence) {
            return;
        }
        pending_.push_back(std::move(body));
    }
    changed_.notify_all();
}

bool EvidenceSender::waitIdle(std::chrono::milliseconds patience) {
    MutexLock lock(mutex_);
    return changed_.wait_for(mutex_, patience,
                             [this]() REQUIRES(mutex_) { return pending_.empty() && !posting_; });
}

bool EvidenceSender::note(int status) {
    if (status >= 200 && status < 300) {
        return false;
    }
    // The server has the endpoint and turned this one body down.
    if (status == 409 || status == 429) {
        return false;
    }
    if (status == 404 || status == 405) {
        report("%s", kNoEvidenceLine);  // once: no body is sent after it
        return true;
    }
    if (!failureTold_) {
        failureTold_ = true;
        report("%s", kEvidenceFailedLine);
    }
    return false;
}

void EvidenceSender::run(const std::stop_token& stop) {
    for (;;) {
        std::string body;
        {
            MutexLock lock(mutex_);
            changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return !pending_.empty(); });
            // The wait also ends on a stop request, and the stop wins over bodies still queued.
            if (stop.stop_requested()) {
                pending_.clear();
                break;
            }
            body = std::move(pending_.front());
            pending_.pop_front();
            // Set in the same locked step as the pop; otherwise waitIdle() could see an empty
            // queue and no post while this body is still to be sent.
            posting_ = true;
        }
        const int status = post_(body);
        {
            MutexLock lock(mutex_);
            posting_ = false;
            if (note(status)) {
                endpointMissing_ = true;
                pending_.clear();
            }
        }
        changed_.notify_all();
    }
    changed_.notify_all();
}

EvidenceSender& evidenceSender() {
    static NoDestructor<EvidenceSender> instance(
        [](const std::string& body) { return banService().postEvidence(body); });
    return *instance;
}

}  // namespace mv
