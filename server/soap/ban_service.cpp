/*
 * Answers the ban service's HTTP requests and counts what became of the reports. A GET yields the
 * service description; a POST is parsed into one of two calls or a fault. Ban-list queries are
 * answered on the calling thread after their ids are noted with the evidence recorder, while a
 * report becomes deferred work that flushes that evidence, stores the report and updates the
 * metrics. Store failures in either call end as the same server fault.
 */
#include "server/soap/ban_service.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "common/text.h"
#include "protocol/ban_service_protocol.h"
#include "server/soap/soap_request.h"

namespace mv::server {
namespace {

constexpr const char* kXmlType = "text/xml; charset=utf-8";
// SOAP 1.1 sends faults with 500 whatever their code.
constexpr int kFaultStatus = 500;

Response xml(int status, std::string body) {
    Response response;
    response.status = status;
    response.contentType = kXmlType;
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = std::move(body);
    return response;
}

Response fault(SoapFault::Code code, std::string reason) {
    return xml(kFaultStatus, faultReply(SoapFault{code, std::move(reason)}));
}

Response storeFailed() {
    return fault(SoapFault::Code::Server, "The ban service cannot reach its database.");
}

}  // namespace

// A reportId of 0 means that no row was stored, and then outcome.count is not looked at. An
// automatic ban is counted separately, whichever branch was taken.
void ReportMetrics::taken(const ReportOutcome& outcome) {
    if (outcome.reportId == 0) {
        notStored_.add();
    } else {
        // The clamp keeps a count beyond the array inside it: with 8 slots, anything from 7 up
        // lands in slot 7.
        stored_[std::min(static_cast<size_t>(outcome.count), kReasons - 1)].add();
    }
    if (outcome.bannedNow) {
        automaticBans_.add();
    }
}

// Writes every slot, zeros included, so each outcome has a series from the first scrape. The
// labels come from casting the index back to ReportCount, the reverse of the cast in taken().
void ReportMetrics::write(Exposition& out) const {
    out.family("morvellan_reports_total", "counter",
               "Reports taken by the ban service: stored ones by whether they count and why "
               "not (outcome), and those a network's storage cap kept out (not stored).");
    for (size_t i = 0; i < kReasons; ++i) {
        const auto count = static_cast<ReportCount>(i);
        out.sample("morvellan_reports_total",
                   {{"counted", count == ReportCount::Counted ? "yes" : "no"},
                    {"outcome", reportCountName(count)}},
                   stored_[i].value());
    }
    out.sample("morvellan_reports_total", {{"counted", "no"}, {"outcome", "not stored"}},
               notStored_.value());
    out.family("morvellan_automatic_bans_total", "counter", "Automatic bans that reports placed.");
    out.sample("morvellan_automatic_bans_total", {}, automaticBans_.value());
}

BanServiceEndpoint::BanServiceEndpoint(Store& store, ReportPolicy policy, std::string fallbackHost,
                                       EvidenceRecorder* evidence)
    : store_(store), policy_(policy), fallbackHost_(std::move(fallbackHost)), evidence_(evidence) {}

Response BanServiceEndpoint::handle(const Request& request) {
    if (request.method == "GET" || request.method == "HEAD") {
        if (!equalsIgnoreCase(request.query, "wsdl")) {
            return fault(SoapFault::Code::Client, "Send operations with POST; GET serves ?WSDL.");
        }
        // The Host header is copied into the document as the address clients will call, so it is
        // used only when plainHostHeader accepts it.
        const auto host = request.header("host");
        const std::string address = "http://" +
                                    std::string(host.has_value() && plainHostHeader(*host)
                                                    ? *host
                                                    : std::string_view(fallbackHost_)) +
                                    kBanServicePath;
        return xml(200, wsdlDocument(address));
    }
    if (request.method != "POST") {
        Response response = fault(SoapFault::Code::Client, "Only POST and GET are served here.");
        // fault() has set 500; the SOAP body stays, but plain HTTP clients need the 405 and the
        // Allow header.
        response.status = 405;
        response.headers.emplace_back("Allow", "GET, HEAD, POST");
        return response;
    }
    const SoapCall call = parseSoapRequest(request.body, request.header("soapaction"));
    if (const auto* refused = std::get_if<SoapFault>(&call)) {
        return xml(kFaultStatus, faultReply(*refused));
    }
    if (const auto* report = std::get_if<AddInfractionCall>(&call)) {
        // A report is a write that may wait on other writers: a worker's.
        return defer(
            [this,
             added = NewReport{report->reporter, report->reported, request.now, request.peer}] {
                try {
                    if (evidence_ != nullptr) {
                        // Must come before addReport, which judges the report by the sightings in
                        // the database. If the flush throws, the report is not stored and the
                        // caller gets the fault.
                        evidence_->flush();
                    }
                    const ReportOutcome outcome = store_.addReport(added, policy_);
                    metrics_.taken(outcome);
                    return xml(200, addInfractionReply(outcome.banned));
                } catch (const StoreError&) {
                    return storeFailed();
                }
            },
            WorkKind::Report);
    }
    // The fault and AddInfractionCall have returned above, so the query is the alternative left;
    // std::get would throw on a different one.
    const auto& query = std::get<GetBanListCall>(call);
    if (evidence_ != nullptr) {
        // This touches memory only, so it adds no database write to the query, and the ids are
        // noted even if the lookup below fails.
        evidence_->note(request.peer, query.ids, request.now);
    }
    try {
        return xml(200, banListReply(store_.banAnswers(query.ids, request.now)));
    } catch (const StoreError&) {
        return storeFailed();
    }
}

}  // namespace mv::server
