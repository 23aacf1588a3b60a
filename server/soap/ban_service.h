// The ban service the tool's reports and ban-list queries call: the SOAP
// endpoint at kBanServicePath over the store. POST carries the two
// operations; GET with the query "WSDL" answers the service description.
//
// Threads: handle() may run on any number of threads at once; the store
// serialises what must be.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "server/http/message.h"
#include "server/settings.h"
#include "server/soap/evidence_recorder.h"
#include "server/store/store.h"

namespace mv::server {

class BanServiceEndpoint {
public:
    // `log` takes one console line; `fallbackHost` (host:port) is the
    // address the WSDL names when the request's Host header is unusable.
    // `evidence`, when given, notes every GetBanList's ids and is flushed
    // before each report is judged.
    BanServiceEndpoint(Store& store, const ServerSettings& settings, std::string fallbackHost,
                       std::function<void(const std::string&)> log,
                       EvidenceRecorder* evidence = nullptr);

    Response handle(const Request& request);

private:
    enum class Operation { AddInfraction = 0, GetBanList = 1, Count = 2 };

    Response storeFailed(Operation operation, const Request& request);

    Store& store_;
    const ServerSettings& settings_;
    std::string fallbackHost_;
    std::function<void(const std::string&)> log_;
    EvidenceRecorder* evidence_;
    // A failing database is reported once per operation, not per request.
    std::array<std::atomic<bool>, static_cast<size_t>(Operation::Count)> logged_{};
};

}  // namespace mv::server
