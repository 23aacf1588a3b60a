// libFuzzer target: a SOAP request body as the community server receives
// it. The first byte picks the SOAPAction header (none, empty, either
// operation, or a foreign one); the rest is the body. Whatever the bytes,
// reading must end in a call or a fault without a crash, leak or read past
// a buffer, and must keep its promises: ids in range, never more than the
// batch limit, a fault reason that is one of the fixed texts (no request
// bytes), and replies built from the call that the tool reads back to the
// same values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bansvc/soap.h"
#include "protocol/ban_service_protocol.h"
#include "server/soap/soap_request.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // A quoted SOAPAction, as the tool sends it.
    static const std::string kQuotedAddInfraction =
        std::string("\"") + mv::kAddInfractionAction + "\"";
    std::optional<std::string_view> action;
    switch (data[0] % 5) {
        case 0:
            break;
        case 1:
            action = "";
            break;
        case 2:
            action = kQuotedAddInfraction;
            break;
        case 3:
            action = mv::kGetBanListAction;
            break;
        default:
            action = "urn:other/GetBanList";
    }
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)mv::server::xmlNestingDepth(body);
    (void)mv::server::parsePlayerId(body);
    (void)mv::server::plainHostHeader(body);

    const mv::server::SoapCall call = mv::server::parseSoapRequest(body, action);
    if (const auto* report = std::get_if<mv::server::AddInfractionCall>(&call)) {
        check(mv::server::isValidPlayerId(report->reporter));
        check(mv::server::isValidPlayerId(report->reported));
        check(mv::readAddInfractionReply(mv::server::addInfractionReply(true)) == true);
    } else if (const auto* query = std::get_if<mv::server::GetBanListCall>(&call)) {
        check(query->ids.size() <= mv::server::kMaxBanListIds);
        std::vector<mv::server::BanAnswer> answers;
        for (const auto id : query->ids) {
            check(mv::server::isValidPlayerId(id));
            answers.push_back({id, id % 2 == 0, id % 7, {}});
        }
        const auto read = mv::readBanListReply(mv::server::banListReply(answers));
        check(read.size() == answers.size());
        for (size_t i = 0; i < read.size(); ++i) {
            check(read[i].communityId == static_cast<uint64_t>(answers[i].player));
            check(read[i].isBanned == answers[i].banned);
        }
    } else {
        const auto& fault = std::get<mv::server::SoapFault>(call);
        // Fixed texts only: none holds a '<' or a byte of the request.
        check(!fault.reason.empty() && fault.reason.size() < 80);
        check(fault.reason.find('<') == std::string::npos);
        check(!mv::readAddInfractionReply(mv::server::faultReply(fault)).has_value());
    }
    return 0;
}
