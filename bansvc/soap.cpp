// Request documents are built with tinyxml2 and printed with its default
// printer: four spaces per depth, one item per line, a text-only element on
// one line. The ban service was written against exactly these bytes, so the
// golden tests compare them whole.
#include "bansvc/soap.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/format.h"
#include "common/text.h"

namespace mv {
namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// The declaration, the envelope with its namespaces and the body; returns
// the body element for the operation to fill.
XMLElement* startEnvelope(XMLDocument& doc, bool defaultNamespaceOnEnvelope) {
    // The text is printed as given between "<?" and "?>", so its trailing space is part of the
    // output. The declaration has to be inserted before the envelope to come first in the
    // document.
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"utf-8\" "));
    // Attributes are printed in the order they are set, so reordering these calls changes the
    // bytes sent.
    XMLElement* envelope = doc.NewElement("soap:Envelope");
    envelope->SetAttribute("xmlns:xsi", kSchemaInstanceNamespace);
    envelope->SetAttribute("xmlns:xsd", kSchemaNamespace);
    envelope->SetAttribute("xmlns:soap", kSoapEnvelopeNamespace);
    // The two operations differ here: AddInfraction has the service namespace on the envelope,
    // while GetBanList sets it on its own operation element.
    if (defaultNamespaceOnEnvelope) {
        envelope->SetAttribute("xmlns", kServiceNamespace);
    }
    doc.InsertEndChild(envelope);
    return envelope->InsertNewChildElement("soap:Body");
}

std::string print(const XMLDocument& doc) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize counts the closing NUL.
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

std::string decimal(uint64_t value) {
    return strformat("%llu", static_cast<unsigned long long>(value));
}

std::string_view skipSpace(std::string_view text) {
    // The cast matters: passing a negative char to isspace is undefined behaviour, and bytes from
    // 0x80 up may be negative.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The first child element of `parent` named exactly `name`.
const XMLElement* childNamed(const XMLElement* parent, const char* name) {
    return parent->FirstChildElement(name);
}

// The first child element of the document: the root the path is evaluated
// on. Null for an empty or unparsable body.
const XMLElement* parseRoot(XMLDocument& doc, std::string_view body) {
    // The returned element belongs to doc, so callers keep the document alive for as long as they
    // use anything found below it.
    if (body.empty() || doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        return nullptr;
    }
    return doc.FirstChildElement();
}

}  // namespace

std::string buildAddInfractionBody(uint64_t reporter, uint64_t reported) {
    XMLDocument doc;
    XMLElement* operation = startEnvelope(doc, true)->InsertNewChildElement(kAddInfractionElement);
    operation->InsertNewChildElement(kReporterIdElement)->SetText(decimal(reporter).c_str());
    operation->InsertNewChildElement(kReportedIdElement)->SetText(decimal(reported).c_str());
    return print(doc);
}

std::string buildGetBanListBody(const std::vector<uint64_t>& ids) {
    XMLDocument doc;
    XMLElement* operation = startEnvelope(doc, false)->InsertNewChildElement(kGetBanListElement);
    operation->SetAttribute("xmlns", kServiceNamespace);
    XMLElement* list = operation->InsertNewChildElement(kCommunityIdsElement);
    for (uint64_t id : ids) {
        // When every id is 0, or there are none, the list element is still written, without
        // children.
        if (id != 0) {
            list->InsertNewChildElement(kIdItemElement)->SetText(decimal(id).c_str());
        }
    }
    return print(doc);
}

std::string buildSoapRequest(std::string_view hostHeader, std::string_view soapAction,
                             std::string_view body) {
    std::string request;
    // The 256 is only a starting size for the header lines; the string grows if they need more.
    request.reserve(256 + body.size());
    request.append("POST ").append(kBanServicePath).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(hostHeader).append("\r\n");
    request.append("Content-Type: text/xml; charset=utf-8\r\n");
    // Counts bytes, not characters, and the body is appended unchanged below. If the two differed,
    // the server would wait for more bytes or cut the body short.
    request.append("Content-Length: ").append(decimal(body.size())).append("\r\n");
    request.append("SOAPAction: \"").append(soapAction).append("\"\r\n");
    request.append("\r\n");
    request.append(body);
    return request;
}

std::string buildEvidenceRequest(std::string_view hostHeader, std::string_view json) {
    std::string request;
    request.reserve(256 + json.size());
    request.append("POST ").append(kEvidencePath).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(hostHeader).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(decimal(json.size())).append("\r\n");
    // HTTP/1.1 keeps connections open by default, so this asks the server to close once it has
    // replied. buildSoapRequest() sends no such line, so the end of its reply has to be read from
    // the reply itself.
    request.append("Connection: close\r\n");
    request.append("\r\n");
    request.append(json);
    return request;
}

std::string buildGetRequest(std::string_view hostHeader, std::string_view target) {
    std::string request;
    request.reserve(128 + target.size());
    request.append("GET ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(hostHeader).append("\r\n");
    request.append("Accept: application/json\r\n");
    request.append("Connection: close\r\n");
    // The empty line ends the header block; without it the server would go on waiting for headers.
    request.append("\r\n");
    return request;
}

std::optional<int> httpStatusOf(std::string_view reply) {
    // A status line still without its CRLF gives none, so a caller holding part of a reply can ask
    // again when more has arrived.
    const size_t end = reply.find("\r\n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = reply.substr(0, end);
    // "HTTP/1.1 200" at least: the version, a space, three digits, then the
    // end or a space.
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' ')) {
        return std::nullopt;
    }
    // The checks above fix the layout: the version digit is at index 7, a space at 8 and the
    // status at 9 to 11. For "HTTP/1.1 404 Not Found" the value goes 4, 40, 404.
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return std::nullopt;
        }
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

std::vector<const XMLElement*> findElements(const XMLElement* root, std::string_view name) {
    std::vector<const XMLElement*> found;
    // Lets parseRoot() be passed in directly: a body that does not parse simply yields no
    // elements.
    if (root == nullptr) {
        return found;
    }
    // Pre-order walk: down to the first child, else to the next sibling,
    // else up until an ancestor below root has a next sibling.
    const XMLElement* at = root;
    while (at != nullptr) {
        if (name == at->Name()) {
            found.push_back(at);
        }
        if (const XMLElement* child = at->FirstChildElement()) {
            at = child;
            continue;
        }
        // In a tree A(B(C), D) walked from A, C has no sibling, so this climbs to B, whose sibling
        // D comes next. From D it climbs to A and stops.
        while (at != nullptr && at != root && at->NextSiblingElement() == nullptr) {
            at = at->Parent() != nullptr ? at->Parent()->ToElement() : nullptr;
        }
        // Stopping at root also keeps the walk out of root's own siblings, which lie outside the
        // tree asked for.
        at = (at == nullptr || at == root) ? nullptr : at->NextSiblingElement();
    }
    return found;
}

bool parseBool(std::string_view text) {
    text = skipSpace(text);
    // The match is case-sensitive and looks for the word alone, so "True" and "1" read as false.
    return startsWith(text, "true");
}

uint64_t parseUInt64(std::string_view text) {
    text = skipSpace(text);
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap unnoticed. With value
        // 1844674407370955161 a digit of 5 gives exactly the 64-bit maximum and passes, while a 6
        // makes the right side one smaller and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

uint32_t parseUInt32(std::string_view text) {
    const uint64_t value = parseUInt64(text);
    // A plain cast would wrap 4294967297 to 1; a value that does not fit becomes 0 instead.
    return value > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(value);
}

std::optional<bool> readAddInfractionReply(std::string_view body) {
    // Declared before the search because the elements found point into it.
    XMLDocument doc;
    const auto found = findElements(parseRoot(doc, body), kAddInfractionResultElement);
    if (found.empty()) {
        return std::nullopt;
    }
    const auto text = firstChildText(found.front());
    return text.has_value() && parseBool(*text);
}

std::vector<BanStatusValue> readBanListReply(std::string_view body) {
    std::vector<BanStatusValue> values;
    XMLDocument doc;
    for (const XMLElement* status : findElements(parseRoot(doc, body), kBanStatusElement)) {
        const auto id = firstChildText(childNamed(status, kCommunityIdElement));
        const auto banned = firstChildText(childNamed(status, kIsBannedElement));
        // Checks only that text is there. An id that is not a number passes and comes out as 0.
        if (!id.has_value() || !banned.has_value()) {
            continue;
        }
        const auto score = firstChildText(childNamed(status, kBanScoreElement));
        values.push_back(BanStatusValue{
            parseUInt64(*id), score.has_value() ? parseUInt32(*score) : 0U, parseBool(*banned)});
    }
    return values;
}

// The cap goes to both readers, since it is not known until the headers are in which of them will
// deliver the body.
SoapReply::SoapReply(size_t maxBytes)
    : maxBytes_(maxBytes), message_(maxBytes), chunks_(maxBytes) {}

ReplyStatus SoapReply::finish(ReplyStatus status) {
    status_ = status;
    return status_;
}

ReplyStatus SoapReply::feed(const char* bytes, size_t count) {
    // Keeps the first final result: bytes after a complete reply cannot spoil it, and a failed one
    // cannot recover.
    if (status_ != ReplyStatus::Incomplete) {
        return status_;
    }
    std::string_view chunkBytes(bytes, count);
    if (!chunked_) {
        switch (message_.feed(bytes, count)) {
            case HttpReadStatus::Incomplete:
                return status_;
            case HttpReadStatus::Malformed:
            case HttpReadStatus::TooLarge:
                return finish(ReplyStatus::Failed);
            case HttpReadStatus::Complete:
                break;
        }
        // Lower-cased and searched rather than compared whole, so "Chunked" and a list such as
        // "gzip, chunked" both count.
        const std::string encoding = lowerAscii(message_.header("transfer-encoding").value_or(""));
        if (encoding.find("chunked") == std::string::npos) {
            if (const auto body = message_.body()) {
                body_.assign(body->data(), body->size());
            }
            return finish(ReplyStatus::Complete);
        }
        // The header block is complete; the chunks follow it, and may have
        // begun in this very piece.
        chunked_ = true;
        // Replaces the view of the whole piece, which may still begin with header bytes; the
        // decoder would take those for chunk framing.
        chunkBytes = message_.bytesAfterHeaders();
    }
    // Chunk framing counts against the cap too.
    const size_t room = maxBytes_ - std::min(chunkedBytes_, maxBytes_);
    // With a cap of 100, 90 bytes counted and a piece of 25, room is 10: the count becomes 100 and
    // only the first 10 bytes are decoded.
    const bool overCap = chunkBytes.size() > room;
    chunkedBytes_ += std::min(chunkBytes.size(), room);
    switch (chunks_.feed(chunkBytes.substr(0, room))) {
        case ChunkedStatus::Complete:
            body_ = chunks_.data();
            return finish(ReplyStatus::Complete);
        case ChunkedStatus::Incomplete:
            // A reply whose last chunk ends within the room still completes. If it needs more, the
            // bytes past the cap have been dropped, so waiting on could not help.
            return overCap ? finish(ReplyStatus::Failed) : status_;
        case ChunkedStatus::Malformed:
        case ChunkedStatus::TooLarge:
            break;
    }
    return finish(ReplyStatus::Failed);
}

}  // namespace mv
