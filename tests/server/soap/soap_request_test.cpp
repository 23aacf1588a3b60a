/*
 * Checks both directions of the SOAP exchange between the server and the tool that calls it.
 * Request bodies from the tool's builders go through parseSoapRequest, and the server's replies go
 * back through the tool's readers, so each side is tested against the other. Handwritten envelopes
 * add the requests those builders cannot produce. A parse gives a SoapCall, a variant that holds
 * either one of the two calls or a SoapFault, and the tests tell them apart with get_if. The tests
 * share only constants and pure helpers, so they may run in any order.
 */
#include "server/soap/soap_request.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <limits>

#include "bansvc/soap.h"

namespace mv::server {
namespace {

// PlayerId is signed and this is 2^63-1, while the builders take uint64_t. Cases just past the
// limit therefore cast first and then add 1, since adding to the signed maximum would overflow.
constexpr PlayerId kMaxId = std::numeric_limits<PlayerId>::max();

// The operation is pasted in unescaped, so a test can pass broken or very deep markup. Only the
// soap prefix is bound here; the operation must declare its own namespace.
std::string envelope(std::string_view operation) {
    return std::string(
               "<?xml version=\"1.0\"?><soap:Envelope "
               "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>") +
           std::string(operation) + "</soap:Body></soap:Envelope>";
}

// Takes texts rather than numbers, so that a list can hold entries such as "abc" or "-3". They are
// not escaped.
std::string banListOf(const std::vector<std::string>& texts) {
    std::string list = "<GetBanList xmlns=\"ostrafell\"><CommunityIds>";
    for (const auto& text : texts) {
        list += "<string>" + text + "</string>";
    }
    return envelope(list + "</CommunityIds></GetBanList>");
}

// Used in failure messages and to compare two parses. Two parses that both succeed give the same
// "(no fault)", so equal reasons say nothing about the ids, which need their own check.
std::string reasonOf(const SoapCall& call) {
    const auto* fault = std::get_if<SoapFault>(&call);
    return fault == nullptr ? std::string("(no fault)") : fault->reason;
}

TEST(SoapRequest, ReadsTheToolsOwnAddInfraction) {
    // The middle pair lies above 2^53, where a trip through a double would lose the last digit;
    // the last pair holds the largest id accepted.
    const std::pair<uint64_t, uint64_t> pairs[] = {
        {1, 2}, {76561198000000001ULL, 76561198000000002ULL}, {uint64_t(kMaxId), 7}};
    // An empty, quoted empty or absent SOAPAction is accepted: the operation is then known from
    // the body alone.
    const std::optional<std::string_view> actions[] = {
        kAddInfractionAction, "\"ostrafell/AddInfraction\"", "", "\"\"", std::nullopt};
    for (const auto& [reporter, reported] : pairs) {
        for (const auto& action : actions) {
            const SoapCall call =
                parseSoapRequest(buildAddInfractionBody(reporter, reported), action);
            const auto* report = std::get_if<AddInfractionCall>(&call);
            // An assertion that stops the test, because the next lines dereference the pointer.
            ASSERT_NE(report, nullptr) << reasonOf(call) << " action " << action.value_or("none");
            EXPECT_EQ(uint64_t(report->reporter), reporter);
            EXPECT_EQ(uint64_t(report->reported), reported);
        }
    }
}

TEST(SoapRequest, ReadsTheToolsOwnGetBanList) {
    // An empty list is a valid query with no ids, not a fault. The hundred equal ids show that
    // duplicates are kept.
    const std::vector<uint64_t> lists[] = {
        {}, {5}, {76561198000000001ULL, 3, uint64_t(kMaxId)}, std::vector<uint64_t>(100, 42)};
    for (const auto& ids : lists) {
        const SoapCall call =
            parseSoapRequest(buildGetBanListBody(ids), "\"ostrafell/GetBanList\"");
        const auto* query = std::get_if<GetBanListCall>(&call);
        ASSERT_NE(query, nullptr) << reasonOf(call) << " for " << ids.size() << " ids";
        EXPECT_EQ(std::vector<uint64_t>(query->ids.begin(), query->ids.end()), ids);
    }
}

// The tool's own GetBanList bodies are read without a document tree; the
// ids must be those the full parse reads (it reads the same body with a
// trailing newline, which the quick path does not match), and a body a
// byte off the tool's shape must not be taken.
TEST(SoapRequest, TheToolsBanListsTakeTheQuickPathAndReadAsTheFullParse) {
    std::vector<uint64_t> eighteen;
    for (uint64_t id = 76561198000000001ULL; eighteen.size() < 18; id += 7) {
        eighteen.push_back(id);
    }
    const std::string five = buildGetBanListBody({5});
    // Changes the first match in a copy of the one-id body. When the text is not found it returns
    // an empty string, which the loop below rejects, so a change in the builder's output cannot
    // leave a case testing an unaltered body.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string body = five;
        const size_t at = body.find(from);
        return at == std::string::npos ? std::string() : body.replace(at, from.size(), to);
    };
    // A false quick does not mean that the request is refused, only that readToolsBanList must
    // leave it to the full parse, which may still read it.
    struct Case {
        const char* what;
        std::string body;
        bool quick;
    };
    // Ids above 2^63-1 do not push a body off the quick path: of 2^63, 9 and 2^64-1 only the 9 is
    // kept. The number of ids does: 100 are taken, 101 are not.
    const Case cases[] = {
        {"one id", five, true},
        {"eighteen ids", buildGetBanListBody(eighteen), true},
        {"the largest id", buildGetBanListBody({uint64_t(kMaxId)}), true},
        {"ids past the largest, left out",
         buildGetBanListBody({uint64_t(kMaxId) + 1, 9, std::numeric_limits<uint64_t>::max()}),
         true},
        {"a hundred ids", buildGetBanListBody(std::vector<uint64_t>(100, 42)), true},
        {"a hundred and one ids", buildGetBanListBody(std::vector<uint64_t>(101, 42)), false},
        {"blank after an id", replaced(">5<", ">5 <"), false},
        {"an id as a character reference", replaced(">5<", ">&#53;<"), false},
        {"a negative id", replaced(">5<", ">-5<"), false},
        {"an empty id", replaced(">5<", "><"), false},
        {"another namespace", replaced("\"ostrafell\"", "\"elsewhere\""), false},
        {"text after the envelope", five + "x", false},
        {"cut short", five.substr(0, five.size() - 3), false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.body.empty()) << c.what;
        // Called directly as well, since the result of parseSoapRequest does not show which path
        // produced it.
        const auto quick = readToolsBanList(c.body);
        EXPECT_EQ(quick.has_value(), c.quick) << c.what;
        const SoapCall full = parseSoapRequest(c.body + "\n", std::nullopt);
        const SoapCall call = parseSoapRequest(c.body, "\"ostrafell/GetBanList\"");
        EXPECT_EQ(reasonOf(call), reasonOf(full)) << c.what;
        const auto* fullIds = std::get_if<GetBanListCall>(&full);
        const auto* callIds = std::get_if<GetBanListCall>(&call);
        // Both must be calls or neither, which is what lets callIds be dereferenced below after a
        // test of fullIds alone.
        ASSERT_EQ(fullIds != nullptr, callIds != nullptr) << c.what;
        if (fullIds != nullptr) {
            EXPECT_EQ(callIds->ids, fullIds->ids) << c.what;
        }
        if (quick.has_value() && fullIds != nullptr) {
            EXPECT_EQ(quick->ids, fullIds->ids) << c.what;
        }
        // The quick path checks SOAPAction as the full parse does.
        EXPECT_EQ(reasonOf(parseSoapRequest(c.body, "\"ostrafell/AddInfraction\"")),
                  reasonOf(parseSoapRequest(c.body + "\n", "\"ostrafell/AddInfraction\"")))
            << c.what;
    }
    // The loop only compares the two readers with each other, and would pass if both dropped the
    // same id. This pins the count itself.
    EXPECT_EQ(readToolsBanList(buildGetBanListBody(eighteen))->ids.size(), 18u);
}

TEST(SoapRequest, PrefixedOperationsAreMatchedByLocalName) {
    // The children carry the prefix too, and the blank and newline around 12 must be trimmed.
    const std::string body = envelope(
        "<tns:AddInfraction xmlns:tns=\"ostrafell\"><tns:ReporterCommunityId>11"
        "</tns:ReporterCommunityId><tns:ReportedCommunityId> 12\n</tns:ReportedCommunityId>"
        "</tns:AddInfraction>");
    const SoapCall call = parseSoapRequest(body, std::nullopt);
    const auto* report = std::get_if<AddInfractionCall>(&call);
    ASSERT_NE(report, nullptr) << reasonOf(call);
    EXPECT_EQ(report->reporter, 11);
    EXPECT_EQ(report->reported, 12);

    // The namespace may also be declared on the envelope.
    const std::string onEnvelope =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:b=\"ostrafell\">"
        "<s:Header/><s:Body><b:GetBanList><b:CommunityIds><b:string>9</b:string>"
        "</b:CommunityIds></b:GetBanList></s:Body></s:Envelope>";
    // Here the action comes without quotes, and the empty Header before the Body has to be passed
    // over.
    const SoapCall query = parseSoapRequest(onEnvelope, "ostrafell/GetBanList");
    ASSERT_TRUE(std::holds_alternative<GetBanListCall>(query)) << reasonOf(query);
    EXPECT_EQ(std::get<GetBanListCall>(query).ids, std::vector<PlayerId>{9});
}

TEST(SoapRequest, RefusesWithAClientFault) {
    const std::string add = buildAddInfractionBody(1, 2);
    std::string deep;
    // These levels come on top of Envelope, Body, GetBanList and CommunityIds, so the limit is
    // exceeded by four. The x tags are never closed; expecting "deeply" and not "not well-formed"
    // means that depth is judged before the document is parsed.
    for (int i = 0; i < kMaxXmlDepth; ++i) {
        deep += "<x>";
    }
    const std::string deepBody = envelope("<GetBanList xmlns=\"ostrafell\"><CommunityIds>" + deep +
                                          "</CommunityIds></GetBanList>");
    // One entry over the limit, all the same valid id: entries are counted, not distinct players.
    std::vector<std::string> tooMany(kMaxBanListIds + 1, "5");
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string_view> action;
        const char* reason;  // a part of the faultstring
    };
    // Where a body has several defects, the reason shows which check comes first: the oversized
    // one is nothing but blanks, yet must be called too large. A bad id in AddInfraction refuses
    // the whole request, unlike in a batch.
    const Case cases[] = {
        {"empty", "", std::nullopt, "no body"},
        {"not XML", "hello", std::nullopt, "not well-formed"},
        {"cut", add.substr(0, add.size() / 2), std::nullopt, "not well-formed"},
        {"unclosed tag", "<a b=\"x", std::nullopt, "not well-formed"},
        {"wrong root", "<Envelop><Body/></Envelop>", std::nullopt, "not a SOAP envelope"},
        {"no body", "<soap:Envelope xmlns:soap=\"x\"/>", std::nullopt, "no operation"},
        {"unknown operation", envelope("<Drop xmlns=\"ostrafell\"/>"), std::nullopt,
         "Unknown operation"},
        {"no namespace",
         envelope("<AddInfraction><ReporterCommunityId>1</ReporterCommunityId>"
                  "<ReportedCommunityId>2</ReportedCommunityId></AddInfraction>"),
         std::nullopt, "namespace"},
        {"other namespace",
         envelope("<AddInfraction xmlns=\"urn:other\"><ReporterCommunityId>1"
                  "</ReporterCommunityId><ReportedCommunityId>2</ReportedCommunityId>"
                  "</AddInfraction>"),
         std::nullopt, "namespace"},
        {"action of the other operation", add, "\"ostrafell/GetBanList\"", "SOAPAction"},
        {"action of another service", add, "urn:x/AddInfraction", "SOAPAction"},
        {"missing reporter",
         envelope("<AddInfraction xmlns=\"ostrafell\"><ReportedCommunityId>2"
                  "</ReportedCommunityId></AddInfraction>"),
         std::nullopt, "ReporterCommunityId"},
        {"empty reported",
         envelope("<AddInfraction xmlns=\"ostrafell\"><ReporterCommunityId>1"
                  "</ReporterCommunityId><ReportedCommunityId/></AddInfraction>"),
         std::nullopt, "ReportedCommunityId"},
        {"reporter 0", buildAddInfractionBody(0, 2), std::nullopt, "ReporterCommunityId"},
        {"reported over 2^63-1", buildAddInfractionBody(1, uint64_t(kMaxId) + 1), std::nullopt,
         "ReportedCommunityId"},
        {"reported 2^64-1", buildAddInfractionBody(1, std::numeric_limits<uint64_t>::max()),
         std::nullopt, "ReportedCommunityId"},
        {"no CommunityIds", envelope("<GetBanList xmlns=\"ostrafell\"/>"), std::nullopt,
         "CommunityIds"},
        {"too many ids", banListOf(tooMany), std::nullopt, "Too many"},
        {"deep", deepBody, std::nullopt, "deeply"},
        {"a DTD", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + add, std::nullopt, "not well-formed"},
        {"too large", std::string(kMaxSoapBodyBytes + 1, ' '), std::nullopt, "too large"},
    };
    for (const Case& c : cases) {
        const SoapCall call = parseSoapRequest(c.body, c.action);
        const auto* fault = std::get_if<SoapFault>(&call);
        ASSERT_NE(fault, nullptr) << c.what;
        EXPECT_EQ(fault->code, SoapFault::Code::Client) << c.what;
        // Only a fragment is compared, so the rest of the wording may change freely.
        EXPECT_NE(fault->reason.find(c.reason), std::string::npos)
            << c.what << ": " << fault->reason;
    }
}

// One bad entry must not cost the caller the other answers. The valid ids keep their order, " 7 "
// is trimmed, and the 9 behind many zeros is dropped because it has more digits than the largest
// id.
TEST(SoapRequest, OddIdsAreLeftOutOfABatch) {
    const SoapCall call =
        parseSoapRequest(banListOf({"5", "abc", "0", "-3", "9223372036854775808", "", " 7 ", "1e3",
                                    "+8", "00000000000000000009", "9223372036854775807"}),
                         std::nullopt);
    const auto* query = std::get_if<GetBanListCall>(&call);
    ASSERT_NE(query, nullptr) << reasonOf(call);
    EXPECT_EQ(query->ids, (std::vector<PlayerId>{5, 7, kMaxId}));
}

TEST(SoapRequest, PlayerIds) {
    // Valid ids run from 1 to 2^63-1. Blanks are allowed around the digits but not between them,
    // and signs are refused. 2^64-1 still fits an unsigned 64-bit integer, while the twenty nines
    // do not, so overflow must be detected and not wrap.
    const std::pair<std::string_view, std::optional<PlayerId>> cases[] = {
        {"1", 1},
        {"\t42\r\n", 42},
        {"0009", 9},
        {"9223372036854775807", kMaxId},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parsePlayerId(text), expected) << "'" << text << "'";
    }
}

TEST(SoapRequest, NestingDepthIsNeverUnderstated) {
    // The result is the deepest level reached, so an unclosed "<a>" still counts 1. No value means
    // that the text cannot be measured: a DOCTYPE, or a comment, CDATA section, quote or tag left
    // open. If the "/>" inside quotes were taken as a close, the three nested a tags would measure
    // 1 instead of 3.
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"", 0},
        {"text only", 0},
        {"<a/>", 1},
        {"<a><b/><c></c></a>", 2},
        {"<a><b><c/></b></a>", 3},
        {"<?xml version=\"1.0\"?><a>x &lt; y</a>", 1},
        // A "/>" inside a value closes nothing.
        {"<a x=\"/>\"><b y='/>'><c/></b></a>", 3},
        {"<a x=\"/>\"><a x=\"/>\"><a x=\"/>\">", 3},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<a / >", 1},
        {"<!DOCTYPE a><a/>", std::nullopt},
        {"<a><!-- never closed", std::nullopt},
        {"<a><![CDATA[ never closed", std::nullopt},
        {"<a x=\"never closed>", std::nullopt},
        {"<a <b>", std::nullopt},
        {"<a>", 1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(xmlNestingDepth(text), expected) << text;
    }
}

TEST(SoapReply, TheToolReadsTheReplies) {
    for (bool banned : {false, true}) {
        EXPECT_EQ(readAddInfractionReply(addInfractionReply(banned)), banned);
    }
    // 4294967295 is 2^32-1, the largest score that passes unchanged.
    const std::vector<BanAnswer> answers = {
        {76561198000000001, true, 12, {}}, {2, false, 0, {}}, {kMaxId, true, 4294967295LL, {}}};
    const auto read = readBanListReply(banListReply(answers));
    // The answers are matched by position, so the sizes must agree before indexing.
    ASSERT_EQ(read.size(), answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(read[i].communityId, uint64_t(answers[i].player));
        EXPECT_EQ(read[i].isBanned, answers[i].banned);
        EXPECT_EQ(read[i].banScore, uint64_t(answers[i].score));
    }
    EXPECT_TRUE(readBanListReply(banListReply({})).empty());
}

// -5 becomes 0, and 2^32 becomes 2^32-1 rather than wrapping to 0.
TEST(SoapReply, ScoresOutsideTheToolsRangeAreClamped) {
    const auto read =
        readBanListReply(banListReply({{1, false, -5, {}}, {2, true, 4294967296LL, {}}}));
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[0].banScore, 0U);
    EXPECT_EQ(read[1].banScore, 4294967295U);
}

TEST(SoapReply, FaultsAreWellFormedAndAnswerNothing) {
    for (const auto code : {SoapFault::Code::Client, SoapFault::Code::Server}) {
        // The reason holds markup characters. Unescaped, the "<b>" would open an element that is
        // never closed and the parse would fail; escaped, the text must come back exactly.
        const std::string body = faultReply({code, "a <b> & \"c\""});
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(body.c_str()), tinyxml2::XML_SUCCESS) << body;
        const auto codes = findElements(doc.RootElement(), "faultcode");
        const auto strings = findElements(doc.RootElement(), "faultstring");
        ASSERT_EQ(codes.size(), 1U);
        ASSERT_EQ(strings.size(), 1U);
        EXPECT_EQ(firstChildText(codes[0]),
                  code == SoapFault::Code::Client ? "soap:Client" : "soap:Server");
        EXPECT_EQ(firstChildText(strings[0]), "a <b> & \"c\"");
        // No value, rather than false: a fault must not read as "not banned".
        EXPECT_EQ(readAddInfractionReply(body), std::nullopt);
        EXPECT_TRUE(readBanListReply(body).empty());
    }
}

TEST(SoapReply, WsdlNamesTheServiceAddress) {
    // The ampersand and the quote would break the location attribute if written raw; Attribute()
    // returns the decoded text, so it must equal the input.
    const std::string address = "http://bans.example.org:8080/banservices/GetBanList.asmx?a=1&b=\"";
    const std::string wsdl = wsdlDocument(address);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(wsdl.c_str()), tinyxml2::XML_SUCCESS);
    const auto ports = findElements(doc.RootElement(), "soap:address");
    ASSERT_EQ(ports.size(), 1U);
    EXPECT_STREQ(ports[0]->Attribute("location"), address.c_str());
    std::vector<std::string> actions;
    for (const auto* operation : findElements(doc.RootElement(), "soap:operation")) {
        actions.emplace_back(operation->Attribute("soapAction"));
    }
    // Compares the order as well: AddInfraction comes before GetBanList in the document.
    EXPECT_EQ(actions, (std::vector<std::string>{kAddInfractionAction, kGetBanListAction}));
}

TEST(SoapReply, OnlyPlainHostHeadersAreEchoed) {
    // A port is optional but, once a colon is there, must be a number from 1 to 65535. Bracketed
    // IPv6 hosts are refused too, as are characters that would end the host part of a URL or break
    // out of an attribute.
    const std::pair<std::string_view, bool> cases[] = {
        {"bans.example.org", true},
        {"127.0.0.1:8080", true},
        {"a-b.c:1", true},
        {"", false},
        {":80", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80:81", false},
        {"host:8o", false},
        {"evil\"/><x", false},
        {"a b", false},
        {"[::1]:80", false},
        {"user@host", false},
        {"host/path", false},
    };
    for (const auto& [host, plain] : cases) {
        EXPECT_EQ(plainHostHeader(host), plain) << host;
    }
}

}  // namespace
}  // namespace mv::server
