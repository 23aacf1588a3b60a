/*
 * Accepts match evidence by POST and has the store attach it to a report from the same network.
 * handle() runs the cheap checks first, in order: method, size, the network's hourly rate, then
 * the parse. Only a body that passes them all becomes deferred work, where the store's verdict is
 * turned into a status code.
 */
#include "server/soap/match_evidence.h"

#include <utility>

#include "common/time_units.h"

namespace mv::server {
namespace {

Response text(int status, std::string body) {
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = std::move(body) + "\n";
    return response;
}

}  // namespace

// Two separate limits apply: limiter_ counts requests per network and hour in memory, while the
// daily byte budget is handed to the store with each attachment.
MatchEvidenceEndpoint::MatchEvidenceEndpoint(Store& store, const ReportPolicy& policy)
    : store_(store),
      bytesPerNetworkDay_(policy.evidenceBytesPerNetworkDay),
      limiter_(policy.storedPerNetworkHour, kHourMillis, kMaxEvidenceNetworks) {}

Response MatchEvidenceEndpoint::handle(const Request& request) {
    if (request.method != "POST") {
        Response response = text(405, "Send evidence with POST.");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    if (request.body.size() > kMaxEvidenceBytes) {
        return text(413, "The body is too large.");
    }
    const std::string network = networkOf(request.peer);
    // Taken before the body is parsed, so malformed evidence uses up the allowance as well;
    // oversized bodies have already been turned away and do not.
    if (const auto verdict = limiter_.take(network, request.now); !verdict.allowed) {
        Response response = text(429, "Too much evidence from this network.");
        // Rounded up to whole seconds, so a client does not come back too early: 1500 ms gives 2,
        // not 1.
        response.headers.emplace_back("Retry-After",
                                      std::to_string((verdict.retryAfterMillis + 999) / 1000));
        return response;
    }
    auto read = readMatchEvidence(request.body);
    if (auto* why = std::get_if<std::string>(&read)) {
        return text(400, std::move(*why));
    }
    // The evidence is moved into the lambda, and the network and arrival time are copied, so the
    // work does not need the request. The endpoint itself must outlive it.
    return defer(
        [this, evidence = std::move(std::get<NewEvidence>(read)), network, now = request.now] {
            try {
                switch (store_.attachEvidence(evidence, network, now, bytesPerNetworkDay_)) {
                    case EvidenceVerdict::Attached:
                        return text(201, "Evidence kept with the report.");
                    case EvidenceVerdict::NoReport:
                        return text(409, "No recent report from this network matches.");
                    case EvidenceVerdict::AlreadyAttached:
                        return text(409, "The report already has its evidence.");
                    case EvidenceVerdict::OverBudget: {
                        Response response =
                            text(429, "This network's evidence for today is used up.");
                        // The remainder is the time since the day began, so this is between 1 ms
                        // and a full day and the header is never 0. With 1200 ms left it says 2.
                        const Millis untilTomorrow = kDayMillis - (now % kDayMillis);
                        response.headers.emplace_back("Retry-After",
                                                      std::to_string((untilTomorrow + 999) / 1000));
                        return response;
                    }
                }
            } catch (const StoreError&) {
            }
            // Reached when the store throws: the empty catch falls through to this answer.
            return text(503, "The ban service cannot reach its database.");
        },
        WorkKind::Evidence);
}

}  // namespace mv::server
