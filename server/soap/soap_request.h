// The ban service's SOAP 1.1 documents on the server side, as pure functions
// over bytes: reading a request body into one of the two operations (or the
// reason it is refused), and printing the replies, faults and the WSDL. No
// sockets and no store here, so tests and the fuzz target drive them with
// plain strings.
//
// Elements are matched by their local name, so `tns:AddInfraction` and the
// tool's own `<AddInfraction xmlns="ostrafell">` both work. The operation
// element's namespace is checked (resolved through the xmlns declarations
// on it and its ancestors) and must be "ostrafell"; the envelope and body
// are matched by local name only, and the operation's children inherit.
//
// Every byte is hostile: the body's size and its element nesting are
// checked by a pre-scan before tinyxml2 (which recurses per level) sees it.
//
// Threads: every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/store/store.h"

namespace mv::server {

// A request body larger than this is refused before parsing; the HTTP
// layer's own MaxRequestBytes usually stops it earlier.
constexpr size_t kMaxSoapBodyBytes = 1024 * 1024;
// The deepest element nesting a request may have. The tool's documents are
// five levels deep (Envelope, Body, GetBanList, CommunityIds, string).
constexpr int kMaxXmlDepth = 32;
// Ids in one GetBanList; more is a fault, not a partial answer.
constexpr size_t kMaxBanListIds = 100;

struct AddInfractionCall {
    PlayerId reporter = 0;
    PlayerId reported = 0;
};

struct GetBanListCall {
    // The valid ids in document order; invalid ones are left out so that one
    // odd id cannot break the batch.
    std::vector<PlayerId> ids;
};

struct SoapFault {
    enum class Code { Client, Server };
    Code code = Code::Client;
    std::string reason;  // the faultstring: fixed text, never request bytes
};

using SoapCall = std::variant<AddInfractionCall, GetBanListCall, SoapFault>;

// The deepest element nesting in `body`, by a scan that never recurses;
// none when the scan meets a construct no SOAP request needs (a DTD) or
// that it cannot follow (an unterminated comment, CDATA or tag). Counts
// conservatively: it may overstate the depth of a broken document, never
// understate that of one tinyxml2 would accept.
std::optional<int> xmlNestingDepth(std::string_view body);

// A strict player id: optional XML white space, then 1 to 19 decimal
// digits, then optional white space, with a value in 1..2^63-1.
std::optional<PlayerId> parsePlayerId(std::string_view text);

// The GetBanList of a body printed exactly as the tool prints one (its
// envelope, its printer's layout, ids of decimal digits), read by matching
// the bytes against that shape instead of building a document tree; none
// for any other body, which the full parse then reads. What it returns for
// a body is what the full parse returns for it (for more than
// kMaxBanListIds ids it returns none: the full parse refuses them).
std::optional<GetBanListCall> readToolsBanList(std::string_view body);

// Reads a request. `soapAction` is the SOAPAction header's value when one
// was sent; when it is present and not empty (quotes aside) it must name the
// body's operation.
SoapCall parseSoapRequest(std::string_view body, std::optional<std::string_view> soapAction);

// The replies (complete documents).
std::string addInfractionReply(bool banned);
std::string banListReply(const std::vector<BanAnswer>& answers);
std::string faultReply(const SoapFault& fault);

// The WSDL describing both operations, with `serviceAddress` (for example
// "http://bans.example.org/banservices/GetBanList.asmx") as the port's
// location. The address is escaped.
std::string wsdlDocument(std::string_view serviceAddress);

// True for a Host header of the shape host[:port] with a host of letters,
// digits, '.' and '-' and a decimal port: the only kind echoed into the
// WSDL.
bool plainHostHeader(std::string_view host);

}  // namespace mv::server
