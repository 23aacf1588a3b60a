// The ban service the tool's reports and ban-list queries call: the SOAP
// endpoint at kBanServicePath over the store. POST carries the two
// operations; GET with the query "WSDL" answers the service description.
//
// Threads: handle() may run on any number of threads at once; the store
// serialises what must be. GetBanList is answered inline; AddInfraction is
// deferred work (a write), which may run on any thread while the endpoint
// lives.
#pragma once

#include <array>
#include <string>

#include "server/http/message.h"
#include "server/metrics/metrics.h"
#include "server/policy/policy.h"
#include "server/soap/evidence_recorder.h"
#include "server/store/store.h"

namespace mv::server {

// The reports the service took: stored ones by whether and why they count,
// those a network's storage cap kept out, and the automatic bans placed.
class ReportMetrics {
public:
    void taken(const ReportOutcome& outcome);
    void write(Exposition& out) const;

private:
    static constexpr size_t kReasons = 8;  // ReportCount's values
    std::array<Counter, kReasons> stored_;
    Counter notStored_;
    Counter automaticBans_;
};

class BanServiceEndpoint {
public:
    // `fallbackHost` (host:port) is the address the WSDL names when the
    // request's Host header is unusable. A failing database is answered
    // with a server fault; the store itself tells the console about it.
    // `evidence`, when given, notes every GetBanList's ids and is flushed
    // before each report is judged. Reports are judged by `policy`.
    BanServiceEndpoint(Store& store, ReportPolicy policy, std::string fallbackHost,
                       EvidenceRecorder* evidence = nullptr);

    Response handle(const Request& request);

    const ReportMetrics& metrics() const { return metrics_; }

private:
    Store& store_;
    const ReportPolicy policy_;
    std::string fallbackHost_;
    EvidenceRecorder* evidence_;
    ReportMetrics metrics_;
};

}  // namespace mv::server
