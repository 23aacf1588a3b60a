// POST /evidence: what a reporter's tool saw of the match (names, players
// present, chat and kill-feed lines), sent as JSON right after its report,
// kept with that report for the moderators' case page and never shown
// publicly.
//
// Every byte is hostile: the body is read by readMatchEvidence
// (server/store/evidence_json.h) and what is stored is the server's own
// serialisation of the fields it read, never the body. Evidence attaches
// only to a report the same network stored lately (Store::attachEvidence),
// one per report; a network sends at most as many bodies an hour as it
// may store reports, and stores at most policy.evidenceBytesPerNetworkDay
// bytes of them a day.
//
// Threads: handle() may run on any number of threads at once; its store
// work runs on a worker.
#pragma once

#include <cstddef>

#include "server/http/message.h"
#include "server/policy/policy.h"
#include "server/site/rate_limiter.h"
#include "server/store/evidence_json.h"
#include "server/store/store.h"

namespace mv::server {

// Networks tracked by the rate limit at most.
constexpr size_t kMaxEvidenceNetworks = 100000;

class MatchEvidenceEndpoint {
public:
    // A network sends at most policy.storedPerNetworkHour bodies an hour.
    MatchEvidenceEndpoint(Store& store, const ReportPolicy& policy);

    // 201 when attached; 400 for a body that is not evidence, 405 for a
    // method other than POST, 409 when no stored report takes it, 413 past
    // kMaxEvidenceBytes, 429 past the rate or the day's bytes, 503 when the
    // database fails.
    Response handle(const Request& request);

private:
    Store& store_;
    int64_t bytesPerNetworkDay_;
    RateLimiter limiter_;
};

}  // namespace mv::server
