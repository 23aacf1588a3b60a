/*
 * Reads SOAP requests into typed calls and prints the replies, faults and service description. A
 * request first tries an exact match against the layout the tool's own printer gives; if that
 * fails, a flat scan bounds the nesting before tinyxml2 builds a tree, from which the operation
 * and its ids are taken. Refusals are returned as SoapFault values, so the caller handles one
 * variant. Replies are joined as plain strings between a shared opening and closing, and text that
 * may hold markup is escaped before it goes in.
 */
#include "server/soap/soap_request.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/host_port.h"
#include "common/player_id.h"
#include "common/text.h"
#include "protocol/ban_service_protocol.h"
#include "protocol/soap_xml.h"

namespace mv::server {
namespace {

using tinyxml2::XMLElement;

// Closes exactly the two elements that envelopeOpen() leaves open; change the two together.
constexpr std::string_view kEnvelopeClose = "</soap:Body></soap:Envelope>";

// Every reply's start, up to and with <soap:Body>.
const std::string& envelopeOpen() {
    // Built on first use, once even when several threads arrive together, and only read
    // afterwards.
    static const std::string open =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"") +
        kSoapEnvelopeNamespace + "\" xmlns:xsi=\"" + kSchemaInstanceNamespace + "\" xmlns:xsd=\"" +
        kSchemaNamespace + "\"><soap:Body>";
    return open;
}

// Opens the reply element `name` in the service's namespace.
void openReply(std::string& out, const char* name) {
    // The default namespace declared here also covers the unprefixed elements written inside, so
    // those need no declaration. closeElement() ends it by the bare name.
    out += '<';
    out += name;
    out += " xmlns=\"";
    out += kServiceNamespace;
    out += "\">";
}

// Names go out unescaped, so this and closeElement() are for constant element names, not for text
// from a request.
void openElement(std::string& out, const char* name) {
    out += '<';
    out += name;
    out += '>';
}

void closeElement(std::string& out, const char* name) {
    out += "</";
    out += name;
    out += '>';
}

// `at` must not be past the end, or substr throws. Near the end substr gives a shorter piece,
// which simply compares unequal.
bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "soap:Body" gives "Body" and "Body" gives itself, so a client may choose any prefix. The view
// points into the name passed in and lives no longer than the document that owns it.
std::string_view localName(const char* name) {
    std::string_view whole(name);
    const size_t colon = whole.find(':');
    return colon == std::string_view::npos ? whole : whole.substr(colon + 1);
}

// The other half of localName(): "soap" for "soap:Body", and empty for a name without a colon,
// which namespaceOf() takes as the default namespace.
std::string_view prefixOf(const char* name) {
    std::string_view whole(name);
    const size_t colon = whole.find(':');
    return colon == std::string_view::npos ? std::string_view() : whole.substr(0, colon);
}

// Looks at direct children only and returns the first match; later ones of the same name are
// ignored. The namespace is not compared, so a caller that cares must ask namespaceOf().
const XMLElement* childByLocalName(const XMLElement* parent, std::string_view name) {
    for (const XMLElement* child = parent->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (localName(child->Name()) == name) {
            return child;
        }
    }
    return nullptr;
}

// The namespace URI the element's prefix (or the default namespace) is bound
// to by the nearest declaration on it or an ancestor.
std::optional<std::string_view> namespaceOf(const XMLElement* element) {
    const std::string_view prefix = prefixOf(element->Name());
    // For "m:GetBanList" the declaration sought is "xmlns:m"; for a bare "GetBanList" it is
    // "xmlns".
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (const tinyxml2::XMLNode* at = element; at != nullptr; at = at->Parent()) {
        const XMLElement* scope = at->ToElement();
        // Above the root element stands the document node, which is no element and has no
        // attributes, so the walk ends there.
        if (scope == nullptr) {
            break;
        }
        if (const char* value = scope->Attribute(attribute.c_str())) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

SoapFault clientFault(std::string reason) {
    return SoapFault{SoapFault::Code::Client, std::move(reason)};
}

// A missing element, one without text and one whose text is no id all give nullopt; the caller
// turns that into a fault naming the field.
std::optional<PlayerId> idChild(const XMLElement* operation, std::string_view name) {
    const XMLElement* element = childByLocalName(operation, name);
    if (element == nullptr) {
        return std::nullopt;
    }
    const auto text = firstChildText(element);
    return text.has_value() ? parsePlayerId(*text) : std::nullopt;
}

// The action named by a SOAPAction header, quotes and blanks aside.
std::string_view unquoteAction(std::string_view action) {
    while (!action.empty() && isXmlSpace(action.front())) {
        action.remove_prefix(1);
    }
    while (!action.empty() && isXmlSpace(action.back())) {
        action.remove_suffix(1);
    }
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // one pair is removed, and blanks inside it stay.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
        action = action.substr(1, action.size() - 2);
    }
    return action;
}

// The tool's GetBanList as its printer lays it out: what comes before the
// first id, between two ids and after the last. Printed here once, with
// the same envelope and printer the tool uses, so that a change of either
// shows in the tests (the tool's own bodies must take the quick path).
struct BanListShape {
    std::string head;
    std::string between;
    std::string tail;
};

const BanListShape& toolsBanListShape() {
    // Printed once and kept, so a request costs only comparisons against the three pieces.
    static const BanListShape shape = [] {
        tinyxml2::XMLDocument doc;
        doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"utf-8\" "));
        XMLElement* envelope = doc.NewElement("soap:Envelope");
        envelope->SetAttribute("xmlns:xsi", kSchemaInstanceNamespace);
        envelope->SetAttribute("xmlns:xsd", kSchemaNamespace);
        envelope->SetAttribute("xmlns:soap", kSoapEnvelopeNamespace);
        doc.InsertEndChild(envelope);
        XMLElement* operation =
            envelope->InsertNewChildElement("soap:Body")->InsertNewChildElement(kGetBanListElement);
        operation->SetAttribute("xmlns", kServiceNamespace);
        XMLElement* list = operation->InsertNewChildElement(kCommunityIdsElement);
        // The two one-digit ids only mark where to cut; two are needed so that the text between
        // neighbours, line breaks and indentation included, can be seen.
        list->InsertNewChildElement(kIdItemElement)->SetText("1");
        list->InsertNewChildElement(kIdItemElement)->SetText("2");
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        const std::string whole(printer.CStr());
        const std::string open = std::string("<") + kIdItemElement + ">";
        // Each position is that of the digit itself, just after its opening tag. With first at 10
        // and second at 30, the head is characters 0 to 9, the text between is the 19 characters
        // from 11 to 29, and the tail starts at 31.
        const size_t first = whole.find(open + "1<") + open.size();
        const size_t second = whole.find(open + "2<") + open.size();
        return BanListShape{whole.substr(0, first), whole.substr(first + 1, second - first - 1),
                            whole.substr(second + 1)};
    }();
    return shape;
}

}  // namespace

// The quick path for a body in exactly the tool's layout. An empty result is no refusal: it means
// only that the body looks different, and parseSoapRequest() then reads it in full and words any
// fault. Nothing here needs to explain what did not match, and a doubtful case can be left to the
// full parse.
std::optional<GetBanListCall> readToolsBanList(std::string_view body) {
    const BanListShape& shape = toolsBanListShape();
    if (!body.starts_with(shape.head)) {
        return std::nullopt;
    }
    body.remove_prefix(shape.head.size());
    GetBanListCall call;
    // Each turn reads one id and then either the tail or the text between two ids. A list longer
    // than the limit runs out of turns and ends in nullopt, so the full parse gives the fault for
    // it.
    for (size_t asked = 1; asked <= kMaxBanListIds; ++asked) {
        size_t digits = 0;
        while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') {
            ++digits;
        }
        // An empty item, a sign or a leading blank stops here. The full parse can still accept
        // blanks, because it trims them.
        if (digits == 0) {
            return std::nullopt;
        }
        // An id out of range is left out, as the full parse leaves it out.
        if (const auto id = parsePlayerId(body.substr(0, digits))) {
            call.ids.push_back(*id);
        }
        body.remove_prefix(digits);
        // The entire rest must equal the tail, so a body with even one byte after the envelope is
        // not taken here.
        if (body == shape.tail) {
            return call;
        }
        if (!body.starts_with(shape.between)) {
            return std::nullopt;
        }
        body.remove_prefix(shape.between.size());
    }
    return std::nullopt;
}

// Finds the deepest element nesting without recursion or allocation, so the limit can be applied
// before the parser, which recurses into nested elements, sees the body. For <a><b/></a> the depth
// goes 1, 2, 1, 0 and the result is 2. Nullopt means a construct that never ends, a '<' inside a
// tag or a DTD. It is no full check: names and matching end tags are left to the parser.
std::optional<int> xmlNestingDepth(std::string_view body) {
    int depth = 0;
    int deepest = 0;
    size_t at = 0;
    // Gives the position just after the end marker, or npos when it is missing; the test at the
    // end of the loop turns npos into a refusal.
    const auto skipPast = [&](size_t start, std::string_view end) {
        const size_t found = body.find(end, start);
        return found == std::string_view::npos ? std::string_view::npos : found + end.size();
    };
    while (at < body.size()) {
        if (body[at] != '<') {
            ++at;
            continue;
        }
        size_t next = 0;
        // Comments and CDATA must be tested before the plain "<!", which begins them too and is
        // refused. Their content is jumped over whole, so a '<' in it does not count as an
        // element.
        if (startsWith(body, at, "<!--")) {
            next = skipPast(at + 4, "-->");
        } else if (startsWith(body, at, "<![CDATA[")) {
            next = skipPast(at + 9, "]]>");
        } else if (startsWith(body, at, "<?")) {
            next = skipPast(at + 2, "?>");
        } else if (startsWith(body, at, "<!")) {
            return std::nullopt;  // a DTD: no request needs one
        } else if (startsWith(body, at, "</")) {
            // Held at zero, since stray end tags would otherwise hide later nesting: after two of
            // them, <b><c> would bring the depth only from -2 to 0 and the result would miss two
            // levels.
            depth = std::max(depth - 1, 0);
            next = skipPast(at + 2, ">");
        } else {
            // An element's start tag: to its '>', minding quoted values.
            deepest = std::max(deepest, ++depth);
            // Holds the quote character that opened the current value, or 0 outside one. In <a
            // b="1>2"> the first '>' is therefore passed over and the second ends the tag, and an
            // apostrophe within double quotes closes nothing.
            char quote = 0;
            char lastUnquoted = 0;
            size_t end = at + 1;
            for (; end < body.size(); ++end) {
                const char c = body[end];
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    }
                    continue;
                }
                if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (c == '<') {
                    return std::nullopt;
                } else if (!isXmlSpace(c)) {
                    lastUnquoted = c;
                }
            }
            // The body ended inside the tag or inside a quoted value.
            if (end == body.size()) {
                return std::nullopt;
            }
            // A self-closing element has no end tag to lower the depth later, so it is lowered
            // here, after deepest has counted it. The slash in <a b="/"> is quoted and does not
            // reach lastUnquoted, so that element stays open.
            if (lastUnquoted == '/') {
                --depth;
            }
            next = end + 1;
        }
        if (next == std::string_view::npos) {
            return std::nullopt;
        }
        at = next;
    }
    // Elements still open do not matter here; the parser reports them.
    return deepest;
}

// Adds trimming to the common parser, since the text of an XML element may carry line breaks and
// indentation around the number.
std::optional<PlayerId> parsePlayerId(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    // The qualification is needed: the bare name would find this function and call itself without
    // end.
    return mv::parsePlayerId(text);
}

// The checks run from cheap to costly, and each protects the next: the size bounds the scan, and
// the scan bounds the depth the parser meets. The order of the later ones decides which fault a
// request with several errors gets.
SoapCall parseSoapRequest(std::string_view body, std::optional<std::string_view> soapAction) {
    if (body.empty()) {
        return clientFault("The request has no body.");
    }
    if (body.size() > kMaxSoapBodyBytes) {
        return clientFault("The request is too large.");
    }
    // The tools' own requests, nearly all of the traffic, skip the tree.
    if (auto quick = readToolsBanList(body)) {
        // The quick path must not skip the header check. With another action named, the request
        // falls through to the full parse, which answers with the mismatch fault.
        const std::string_view action =
            soapAction.has_value() ? unquoteAction(*soapAction) : std::string_view();
        if (action.empty() || action == kGetBanListAction) {
            return std::move(*quick);
        }
    }
    const auto depth = xmlNestingDepth(body);
    if (!depth.has_value()) {
        return clientFault("The request is not well-formed XML.");
    }
    if (*depth > kMaxXmlDepth) {
        return clientFault("The request nests its elements too deeply.");
    }
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        return clientFault("The request is not well-formed XML.");
    }
    const XMLElement* envelope = doc.RootElement();
    if (envelope == nullptr || localName(envelope->Name()) != "Envelope") {
        return clientFault("The request is not a SOAP envelope.");
    }
    // A missing Body and an empty one end in the same fault. Only the first element in the Body is
    // read as the operation.
    const XMLElement* soapBody = childByLocalName(envelope, "Body");
    const XMLElement* operation = soapBody != nullptr ? soapBody->FirstChildElement() : nullptr;
    if (operation == nullptr) {
        return clientFault("The SOAP body names no operation.");
    }
    const std::string_view name = localName(operation->Name());
    const bool report = name == kAddInfractionElement;
    if (!report && name != kGetBanListElement) {
        return clientFault("Unknown operation.");
    }
    // The names were compared without their prefixes, so this is where a same-named element of
    // another namespace is refused. An undeclared prefix gives nullopt, which is unequal to the
    // namespace and refused too.
    if (namespaceOf(operation) != std::string_view(kServiceNamespace)) {
        return clientFault("The operation is not in the service's namespace.");
    }
    // A missing or empty header is accepted, since the body already names the operation; only one
    // that names something else is a contradiction.
    if (soapAction.has_value()) {
        const std::string_view action = unquoteAction(*soapAction);
        const std::string_view expected = report ? kAddInfractionAction : kGetBanListAction;
        if (!action.empty() && action != expected) {
            return clientFault("The SOAPAction header does not match the operation.");
        }
    }
    if (report) {
        // A report needs both ids, so unlike an item of a ban list a bad one refuses the whole
        // request.
        const auto reporter = idChild(operation, kReporterIdElement);
        if (!reporter.has_value()) {
            return clientFault("ReporterCommunityId is missing or not a player id.");
        }
        const auto reported = idChild(operation, kReportedIdElement);
        if (!reported.has_value()) {
            return clientFault("ReportedCommunityId is missing or not a player id.");
        }
        return AddInfractionCall{*reporter, *reported};
    }
    const XMLElement* list = childByLocalName(operation, kCommunityIdsElement);
    if (list == nullptr) {
        return clientFault("CommunityIds is missing.");
    }
    // A CommunityIds element without items is valid and gives a call with no ids.
    GetBanListCall call;
    size_t asked = 0;
    for (const XMLElement* item = list->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
        // Elements of other names are passed over and do not count towards the limit.
        if (localName(item->Name()) != kIdItemElement) {
            continue;
        }
        // Counted before the id is parsed, so unusable items use up the limit as well and cannot
        // lengthen the work. Exactly kMaxBanListIds items pass; the next one refuses the request.
        if (++asked > kMaxBanListIds) {
            return clientFault("Too many CommunityIds in one request.");
        }
        const auto text = firstChildText(item);
        if (const auto id = text.has_value() ? parsePlayerId(*text) : std::nullopt) {
            // An item without a usable id is left out and the others are still answered, the same
            // result the quick path gives for an id out of range.
            call.ids.push_back(*id);
        }
    }
    return call;
}

// The elements are closed in the reverse order of their opening; nothing checks the nesting of
// these strings, so each open call needs its matching close.
std::string addInfractionReply(bool banned) {
    std::string out(envelopeOpen());
    openReply(out, kAddInfractionResponseElement);
    openElement(out, kAddInfractionResultElement);
    out += banned ? "true" : "false";
    closeElement(out, kAddInfractionResultElement);
    closeElement(out, kAddInfractionResponseElement);
    out += kEnvelopeClose;
    return out;
}

std::string banListReply(const std::vector<BanAnswer>& answers) {
    std::string out(envelopeOpen());
    // An estimate that saves reallocations, not a limit: three answers reserve 160 + 3 * 120 = 520
    // bytes beyond the opening, and a longer reply still grows.
    out.reserve(out.size() + 160 + answers.size() * 120);
    openReply(out, kGetBanListResponseElement);
    openElement(out, kGetBanListResultElement);
    for (const BanAnswer& answer : answers) {
        // The tool reads the score as 32 bits unsigned.
        const int64_t score =
            std::clamp<int64_t>(answer.score, 0, std::numeric_limits<uint32_t>::max());
        openElement(out, kBanStatusElement);
        openElement(out, kCommunityIdElement);
        // Ids and scores are written as digits and the flag as a fixed word, so nothing in this
        // loop needs escaping.
        out += std::to_string(answer.player);
        closeElement(out, kCommunityIdElement);
        openElement(out, kIsBannedElement);
        out += answer.banned ? "true" : "false";
        closeElement(out, kIsBannedElement);
        openElement(out, kBanScoreElement);
        // The score is already clamped: -5 goes out as 0 and 5000000000 as 4294967295, where a
        // plain cut to 32 bits would have turned the latter into 705032704.
        out += std::to_string(score);
        closeElement(out, kBanScoreElement);
        closeElement(out, kBanStatusElement);
    }
    closeElement(out, kGetBanListResultElement);
    closeElement(out, kGetBanListResponseElement);
    out += kEnvelopeClose;
    return out;
}

std::string faultReply(const SoapFault& fault) {
    std::string out(envelopeOpen());
    out += "<soap:Fault><faultcode>";
    // The prefix inside the code is part of its value and relies on the "soap" declaration made by
    // envelopeOpen(); renaming that prefix means changing it here too.
    out += fault.code == SoapFault::Code::Client ? "soap:Client" : "soap:Server";
    out += "</faultcode><faultstring>";
    // The reason is free text, and a '<' or '&' in it would otherwise break the reply.
    out += escapeXml(fault.reason);
    out += "</faultstring></soap:Fault>";
    out += kEnvelopeClose;
    return out;
}

// The namespace macro must be a string literal, because it is joined to the raw strings beside it
// at compile time; the other constants are added at run time. Operation and element names are
// spelled out in the text, so renaming a constant the parser or the replies use does not change
// them here.
std::string wsdlDocument(std::string_view serviceAddress) {
    std::string out = std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:wsdl=")") +
                      kWsdlNamespace + R"(" xmlns:soap=")" + kWsdlSoapNamespace + R"(" xmlns:s=")" +
                      kSchemaNamespace +
                      R"(" xmlns:tns=")" MORVELLAN_SERVICE_NAMESPACE
                      R"(" targetNamespace=")" MORVELLAN_SERVICE_NAMESPACE R"(">
  <wsdl:types>
    <s:schema elementFormDefault="qualified" targetNamespace=")" MORVELLAN_SERVICE_NAMESPACE R"(">
      <s:element name="AddInfraction">
        <s:complexType>
          <s:sequence>
            <s:element minOccurs="1" maxOccurs="1" name="ReporterCommunityId" type="s:unsignedLong"/>
            <s:element minOccurs="1" maxOccurs="1" name="ReportedCommunityId" type="s:unsignedLong"/>
          </s:sequence>
        </s:complexType>
      </s:element>
      <s:element name="AddInfractionResponse">
        <s:complexType>
          <s:sequence>
            <s:element minOccurs="1" maxOccurs="1" name="AddInfractionResult" type="s:boolean"/>
          </s:sequence>
        </s:complexType>
      </s:element>
      <s:element name="GetBanList">
        <s:complexType>
          <s:sequence>
            <s:element minOccurs="0" maxOccurs="1" name="CommunityIds" type="tns:ArrayOfString"/>
          </s:sequence>
        </s:complexType>
      </s:element>
      <s:complexType name="ArrayOfString">
        <s:sequence>
          <s:element minOccurs="0" maxOccurs="100" name="string" nillable="true" type="s:string"/>
        </s:sequence>
      </s:complexType>
      <s:element name="GetBanListResponse">
        <s:complexType>
          <s:sequence>
            <s:element minOccurs="0" maxOccurs="1" name="GetBanListResult" type="tns:ArrayOfBanStatus"/>
          </s:sequence>
        </s:complexType>
      </s:element>
      <s:complexType name="ArrayOfBanStatus">
        <s:sequence>
          <s:element minOccurs="0" maxOccurs="unbounded" name="BanStatus" type="tns:BanStatus"/>
        </s:sequence>
      </s:complexType>
      <s:complexType name="BanStatus">
        <s:sequence>
          <s:element minOccurs="1" maxOccurs="1" name="CommunityId" type="s:unsignedLong"/>
          <s:element minOccurs="1" maxOccurs="1" name="IsBanned" type="s:boolean"/>
          <s:element minOccurs="1" maxOccurs="1" name="BanScore" type="s:unsignedInt"/>
        </s:sequence>
      </s:complexType>
    </s:schema>
  </wsdl:types>
  <wsdl:message name="AddInfractionSoapIn"><wsdl:part name="parameters" element="tns:AddInfraction"/></wsdl:message>
  <wsdl:message name="AddInfractionSoapOut"><wsdl:part name="parameters" element="tns:AddInfractionResponse"/></wsdl:message>
  <wsdl:message name="GetBanListSoapIn"><wsdl:part name="parameters" element="tns:GetBanList"/></wsdl:message>
  <wsdl:message name="GetBanListSoapOut"><wsdl:part name="parameters" element="tns:GetBanListResponse"/></wsdl:message>
  <wsdl:portType name="BanServiceSoap">
    <wsdl:operation name="AddInfraction">
      <wsdl:input message="tns:AddInfractionSoapIn"/>
      <wsdl:output message="tns:AddInfractionSoapOut"/>
    </wsdl:operation>
    <wsdl:operation name="GetBanList">
      <wsdl:input message="tns:GetBanListSoapIn"/>
      <wsdl:output message="tns:GetBanListSoapOut"/>
    </wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="BanServiceSoap" type="tns:BanServiceSoap">
    <soap:binding transport=")" +
                      kSoapHttpTransport +
                      R"("/>
    <wsdl:operation name="AddInfraction">
      <soap:operation soapAction=")" MORVELLAN_SERVICE_NAMESPACE
                      R"(/AddInfraction" style="document"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input>
      <wsdl:output><soap:body use="literal"/></wsdl:output>
    </wsdl:operation>
    <wsdl:operation name="GetBanList">
      <soap:operation soapAction=")" MORVELLAN_SERVICE_NAMESPACE R"(/GetBanList" style="document"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input>
      <wsdl:output><soap:body use="literal"/></wsdl:output>
    </wsdl:operation>
  </wsdl:binding>
  <wsdl:service name="BanService">
    <wsdl:port name="BanServiceSoap" binding="tns:BanServiceSoap">
      <soap:address location=")";
    // The address stands inside a quoted attribute, so a quote or '&' in it must be escaped to
    // keep the document well-formed.
    out += escapeXml(serviceAddress);
    out += R"("/>
    </wsdl:port>
  </wsdl:service>
</wsdl:definitions>
)";
    return out;
}

// Decides whether a Host value may be repeated in the service description. The port is left to
// splitHostPort(); the name may hold only ASCII letters, digits, dots and hyphens, so "bans_1" and
// an IPv6 address with its colons are refused and the caller uses its fallback.
bool plainHostHeader(std::string_view host) {
    constexpr size_t kMaxHostName = 253;
    const auto parts = splitHostPort(host);
    if (!parts.has_value() || parts->host.size() > kMaxHostName) {
        return false;
    }
    // Explicit ranges instead of isalnum keep the answer independent of the locale, and bytes
    // above 127 fail them whether char is signed or not.
    return std::all_of(parts->host.begin(), parts->host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

}  // namespace mv::server
