// The ban service's SOAP documents, as pure functions over text: building
// the two request bodies and the whole request bytes, finding elements in a
// parsed reply ("//Name"), reading the values of a reply, and reading a
// whole HTTP reply (chunked or not) out of received bytes. No sockets here,
// so tests and the fuzz target drive them with plain strings.
//
// Threads: every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "net/http_message.h"
#include "protocol/ban_service_protocol.h"
#include "protocol/soap_xml.h"

namespace mv {

// The request bodies, printed by tinyxml2's default printer. Ids of 0 in
// `ids` are not written.
std::string buildAddInfractionBody(uint64_t reporter, uint64_t reported);

// The whole HTTP request that posts match evidence (JSON) to kEvidencePath.
std::string buildEvidenceRequest(std::string_view hostHeader, std::string_view json);
// The whole HTTP request that GETs `target` (JSON asked for).
std::string buildGetRequest(std::string_view hostHeader, std::string_view target);
// The status of a reply that starts with a whole status line
// ("HTTP/1.x NNN ..."), or none.
std::optional<int> httpStatusOf(std::string_view reply);
std::string buildGetBanListBody(const std::vector<uint64_t>& ids);

// The whole request: request line, Host, Content-Type, Content-Length,
// SOAPAction, an empty line and the body.
std::string buildSoapRequest(std::string_view hostHeader, std::string_view soapAction,
                             std::string_view body);

// Every element named exactly `name` (prefix included, no namespace
// processing) in the tree below and including `root`, in document order.
// Empty when root is null. Walks without recursion, so any depth that the
// parser accepted is safe.
std::vector<const tinyxml2::XMLElement*> findElements(const tinyxml2::XMLElement* root,
                                                      std::string_view name);

// "true" or "false" after leading white space (the word may be followed by
// anything); every other text is false.
bool parseBool(std::string_view text);
// An unsigned decimal number after leading white space, digits up to the
// first other character; 0 when there are no digits or the value does not
// fit.
uint64_t parseUInt64(std::string_view text);
uint32_t parseUInt32(std::string_view text);

// One answer of the ban service about one player.
struct BanStatusValue {
    uint64_t communityId = 0;
    uint32_t banScore = 0;
    bool isBanned = false;
};

// The verdict of an AddInfraction reply body: none when the body holds no
// AddInfractionResult element (not XML, a SOAP fault...); otherwise the
// first such element's text read with parseBool. An element without text is
// a false verdict.
std::optional<bool> readAddInfractionReply(std::string_view body);

// The BanStatus elements of a GetBanList reply body, in document order. An
// element without a CommunityId or IsBanned child holding text is skipped: it
// cannot say about whom it speaks, or whether he is banned. A missing
// BanScore reads as 0; nothing decides on it.
std::vector<BanStatusValue> readBanListReply(std::string_view body);

// Reading one HTTP reply from the bytes received so far.
enum class ReplyStatus : uint8_t {
    Incomplete = 0,  // more bytes are needed
    Complete = 1,
    Failed = 2,  // malformed, or larger than the cap
};

// An HTTP reply being received: the header block and content-length body
// through HttpMessage, then, for "Transfer-Encoding: chunked", the chunks
// decoded from the bytes that follow the header block. A reply with neither
// a content length nor chunks completes with its header block and has no
// body. Never holds more than `maxBytes` of the reply (headers and body).
class SoapReply {
public:
    explicit SoapReply(size_t maxBytes);
    SoapReply(const SoapReply&) = delete;
    SoapReply& operator=(const SoapReply&) = delete;

    // Takes the next received bytes; once the result is anything but
    // Incomplete it never changes again and later bytes are dropped.
    ReplyStatus feed(const char* bytes, size_t count);
    ReplyStatus status() const { return status_; }
    // The body once Complete (empty when the reply carries none).
    const std::string& body() const { return body_; }

private:
    ReplyStatus finish(ReplyStatus status);

    size_t maxBytes_;
    HttpMessage message_;
    bool chunked_ = false;
    // The chunks, decoded as they arrive; chunkedBytes_ counts their
    // framing and data against the cap.
    ChunkedDecoder chunks_;
    size_t chunkedBytes_ = 0;
    ReplyStatus status_ = ReplyStatus::Incomplete;
    std::string body_;
};

}  // namespace mv
