// The names of the ban service's SOAP protocol, which the tool's client
// (bansvc/) and the community server (server/soap/) both speak: the path,
// the namespaces, the SOAPAction values and the element names, and the caps
// on a match evidence body. Written once here so that the two sides cannot
// drift apart. Header-only; constants only.
#pragma once

#include <cstddef>

namespace mv {

// The path of the service on its host.
constexpr const char* kBanServicePath = "/banservices/GetBanList.asmx";
// Where the tool posts, as JSON, what it saw of the match after a report;
// on the ban service's host and port. Not part of the SOAP service: a
// server without it answers 404 and the tool goes on without.
constexpr const char* kEvidencePath = "/evidence";
// What the server takes in one evidence body at most; it refuses a body
// past any of these whole, so the tool keeps within them (the game's record
// leaves room for a 173-byte name). Characters are code points.
constexpr size_t kMaxEvidenceBytes = 64 * 1024;
constexpr size_t kMaxEvidencePlayers = 64;
constexpr size_t kMaxEvidenceLines = 50;  // of each log
constexpr size_t kMaxEvidenceNameChars = 64;
constexpr size_t kMaxEvidenceLineChars = 256;

// The service's own namespace, on its operations and replies; a SOAPAction
// is this namespace, "/" and the operation's name.
#define MORVELLAN_SERVICE_NAMESPACE "ostrafell"
constexpr const char* kServiceNamespace = MORVELLAN_SERVICE_NAMESPACE;
constexpr const char* kAddInfractionAction = MORVELLAN_SERVICE_NAMESPACE "/AddInfraction";
constexpr const char* kGetBanListAction = MORVELLAN_SERVICE_NAMESPACE "/GetBanList";

// The namespaces of the SOAP 1.1 envelope and of XML Schema, bound to the
// prefixes "soap", "xsi" and "xsd" on every envelope.
constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
// The service description's (WSDL 1.1 and its SOAP binding).
constexpr const char* kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
// The SOAP binding's transport: SOAP over HTTP.
constexpr const char* kSoapHttpTransport = "http://schemas.xmlsoap.org/soap/http";

// Reporting a player: the operation, its two ids, its reply and verdict.
constexpr const char* kAddInfractionElement = "AddInfraction";
constexpr const char* kReporterIdElement = "ReporterCommunityId";
constexpr const char* kReportedIdElement = "ReportedCommunityId";
constexpr const char* kAddInfractionResponseElement = "AddInfractionResponse";
constexpr const char* kAddInfractionResultElement = "AddInfractionResult";

// Asking about players: the operation, its list and each id in it, the
// reply, its list, and each answer's fields.
constexpr const char* kGetBanListElement = "GetBanList";
constexpr const char* kCommunityIdsElement = "CommunityIds";
constexpr const char* kIdItemElement = "string";
constexpr const char* kGetBanListResponseElement = "GetBanListResponse";
constexpr const char* kGetBanListResultElement = "GetBanListResult";
constexpr const char* kBanStatusElement = "BanStatus";
constexpr const char* kCommunityIdElement = "CommunityId";
constexpr const char* kIsBannedElement = "IsBanned";
constexpr const char* kBanScoreElement = "BanScore";

}  // namespace mv
