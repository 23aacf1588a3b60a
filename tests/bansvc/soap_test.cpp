/*
 * Pins down the SOAP text the ban client sends and how it reads what comes back, without any
 * network. The request side compares generated bodies and headers with documents written out by
 * hand, byte for byte. The reply side is checked in layers: number and bool conversion, element
 * search in a tinyxml2 tree, interpretation of a whole body, and the incremental reader that takes
 * the body out of an HTTP stream. A change in one layer can shift the results of those above it,
 * for example an id that does not convert reaches the ban list as 0.
 */
#include "bansvc/soap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

// Written from the printer's rules, not from its output: declaration with a
// space before "?>", four spaces per depth, "\n" line ends, text-only
// elements on one line, the default namespace last on the envelope.
constexpr const char* kAddInfractionGolden =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"ostrafell\">\n"
    "    <soap:Body>\n"
    "        <AddInfraction>\n"
    "            <ReporterCommunityId>76561198000000001</ReporterCommunityId>\n"
    "            <ReportedCommunityId>18446744073709551615</ReportedCommunityId>\n"
    "        </AddInfraction>\n"
    "    </soap:Body>\n"
    "</soap:Envelope>\n";

// Three namespaces on the envelope; the default one on the operation.
constexpr const char* kGetBanListGolden =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "    <soap:Body>\n"
    "        <GetBanList xmlns=\"ostrafell\">\n"
    "            <CommunityIds>\n"
    "                <string>76561198000000003</string>\n"
    "                <string>1</string>\n"
    "            </CommunityIds>\n"
    "        </GetBanList>\n"
    "    </soap:Body>\n"
    "</soap:Envelope>\n";

TEST(SoapRequest, AddInfractionBodyIsTheGoldenDocument) {
    // The second id is the largest 64-bit value and must be printed unsigned; as a signed number
    // it would come out as -1.
    EXPECT_EQ(buildAddInfractionBody(76561198000000001ULL, 18446744073709551615ULL),
              kAddInfractionGolden);
}

TEST(SoapRequest, GetBanListWritesOneStringPerNonZeroIdInOrder) {
    // The zeros at positions 0 and 2 leave no empty element behind, and the remaining ids keep
    // their order although the second is smaller.
    EXPECT_EQ(buildGetBanListBody({0, 76561198000000003ULL, 0, 1}), kGetBanListGolden);
}

TEST(SoapRequest, WholeRequestBytes) {
    const std::string body = kGetBanListGolden;
    const std::string expected =
        "POST /banservices/GetBanList.asmx HTTP/1.1\r\n"
        "Host: bans.example.org:8080\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "Content-Length: 462\r\n"  // the golden body's bytes, eleven line feeds included
        "SOAPAction: \"ostrafell/GetBanList\"\r\n"
        "\r\n" +
        body;
    // The host text goes into the header as given, port included, and the body follows the blank
    // line unchanged.
    EXPECT_EQ(buildSoapRequest("bans.example.org:8080", kGetBanListAction, body), expected);
}

// Leading spaces, tabs and line feeds are skipped, then the lower-case word must follow. Other
// spellings such as "True" and "1" read as false, so false also stands for text that was not
// understood.
TEST(SoapValues, parseBool) {
    const struct {
        const char* text;
        bool value;
    } cases[] = {{"true", true},   {"  \ttrue", true}, {"false", false}, {"True", false},
                 {"TRUE", false},  {"1", false},       {"", false},      {"tru", false},
                 {"\ntrue", true}, {"yes", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseBool(c.text), c.value) << '"' << c.text << '"';
    }
}

// Reading skips leading blanks and stops at the first non-digit, so "42abc" gives 42. A value that
// does not fit gives 0 rather than the maximum or a wrapped number: 4294967296 is one too many for
// 32 bits and yields 0 there, but converts in 64 bits. A minus sign also gives 0. The caller
// cannot tell these cases from a real 0.
TEST(SoapValues, ParseUnsigned) {
    const struct {
        const char* text;
        uint64_t u64;
        uint32_t u32;
    } cases[] = {
        {"76561198000000001", 76561198000000001ULL, 0},
        {" 42", 42, 42},
        {"42abc", 42, 42},
        {"4294967295", 4294967295ULL, 4294967295U},
        {"4294967296", 4294967296ULL, 0},
        {"18446744073709551615", 18446744073709551615ULL, 0},
        {"18446744073709551616", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-1", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUInt64(c.text), c.u64) << c.text;
        EXPECT_EQ(parseUInt32(c.text), c.u32) << c.text;
    }
}

TEST(SoapFind, DescendantsInDocumentOrderPrefixIncluded) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<a><x id='1'><x id='2'/></x><b><x id='3'/><s:x id='no'/></b>"
                        "<x id='4'><c><x id='5'/></c></x></a>"),
              tinyxml2::XML_SUCCESS);
    std::vector<std::string> ids;
    // The search goes on inside an element that already matched, which is why 2 comes directly
    // after 1 and 5 after 4. Names are compared whole: "s:x" is not found as "x", and has to be
    // asked for with its prefix.
    for (const auto* e : findElements(doc.FirstChildElement(), "x")) {
        ids.emplace_back(e->Attribute("id"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(findElements(doc.FirstChildElement(), "a").size(), 1U) << "the root counts";
    EXPECT_EQ(findElements(doc.FirstChildElement(), "s:x").size(), 1U);
    // A document without a root element hands over a null pointer, which gives an empty result.
    EXPECT_TRUE(findElements(nullptr, "x").empty());
}

TEST(SoapFind, DeepNestingDoesNotRecurse) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "<d>";
    }
    text += "<BanStatus/>";
    for (int i = 0; i < 400; ++i) {
        text += "</d>";
    }
    tinyxml2::XMLDocument doc;
    // tinyxml2 can refuse deep nesting, depending on its depth limit. In that case there is no
    // tree to search and the counts are skipped.
    if (doc.Parse(text.c_str()) == tinyxml2::XML_SUCCESS) {
        EXPECT_EQ(findElements(doc.FirstChildElement(), "BanStatus").size(), 1U);
        // All 400 nested elements match, so this also covers a result that grows with the depth.
        EXPECT_EQ(findElements(doc.FirstChildElement(), "d").size(), 400U);
    }
}

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           inner + "</soap:Body></soap:Envelope>";
}

TEST(SoapReplyBody, AddInfractionVerdicts) {
    const std::string fault = envelope(
        "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>no</faultstring></soap:Fault>");
    const struct {
        std::string name;
        std::string body;
        // An empty optional means that the reply held no result and the exchange failed, while
        // false is an answer. A result element without text, or with a child element in front of
        // the text, still counts as an answer and gives false. A SOAP fault, an empty body and XML
        // with a missing end tag give no verdict at all.
        std::optional<bool> verdict;
    } cases[] = {
        {"true",
         envelope("<AddInfractionResponse xmlns=\"ostrafell\"><AddInfractionResult>true"
                  "</AddInfractionResult></AddInfractionResponse>"),
         true},
        {"false", envelope("<AddInfractionResult>false</AddInfractionResult>"), false},
        {"other word", envelope("<AddInfractionResult>maybe</AddInfractionResult>"), false},
        {"two results, first counts",
         envelope("<AddInfractionResult>false</AddInfractionResult>"
                  "<AddInfractionResult>true</AddInfractionResult>"),
         false},
        {"nested first in document order",
         envelope("<r><AddInfractionResult>true</AddInfractionResult></r>"
                  "<AddInfractionResult>false</AddInfractionResult>"),
         true},
        {"no text", envelope("<AddInfractionResult/>"), false},
        {"element before text", envelope("<AddInfractionResult><b/>true</AddInfractionResult>"),
         false},
        {"soap fault", fault, std::nullopt},
        {"empty body", "", std::nullopt},
        {"not xml", "true", std::nullopt},
        {"broken xml", "<a><AddInfractionResult>true</AddInfractionResult>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAddInfractionReply(c.body), c.verdict) << c.name;
    }
}

TEST(SoapReplyBody, BanStatusesSkipThoseWithoutIdOrVerdict) {
    // Six statuses go in and four come out. The one with id 13 has no IsBanned, and another has an
    // empty CommunityId, so both are dropped. The order of the children does not matter, as id 12
    // shows.
    const std::string body = envelope(
        "<GetBanListResponse xmlns=\"ostrafell\"><GetBanListResult>"
        "<BanStatus><CommunityId>11</CommunityId><IsBanned>true</IsBanned>"
        "<BanScore>7</BanScore></BanStatus>"
        "<BanStatus><IsBanned>true</IsBanned><CommunityId>12</CommunityId></BanStatus>"
        "<BanStatus><CommunityId>13</CommunityId><BanScore>1</BanScore></BanStatus>"
        "<BanStatus><CommunityId/><IsBanned>true</IsBanned></BanStatus>"
        "<BanStatus><CommunityId>x</CommunityId><IsBanned>yes</IsBanned>"
        "<BanScore>-3</BanScore></BanStatus>"
        "<BanStatus><CommunityId>15</CommunityId><IsBanned>false</IsBanned>"
        "<IsBanned>true</IsBanned></BanStatus>"
        "</GetBanListResult></GetBanListResponse>");
    const auto values = readBanListReply(body);
    ASSERT_EQ(values.size(), 4U);
    EXPECT_EQ(values[0].communityId, 11U);
    EXPECT_TRUE(values[0].isBanned);
    EXPECT_EQ(values[0].banScore, 7U);
    EXPECT_EQ(values[1].communityId, 12U);
    EXPECT_TRUE(values[1].isBanned);
    EXPECT_EQ(values[1].banScore, 0U) << "missing score reads 0";
    // The text "x" is present, so the status is kept with id 0. Code that uses the list has to
    // expect that id.
    EXPECT_EQ(values[2].communityId, 0U) << "an id that does not convert is 0";
    EXPECT_FALSE(values[2].isBanned);
    EXPECT_EQ(values[3].communityId, 15U);
    EXPECT_FALSE(values[3].isBanned) << "the first IsBanned child counts";
    EXPECT_TRUE(readBanListReply(envelope("<x/>")).empty());
    EXPECT_TRUE(readBanListReply("").empty());
}

// Feeds the reply in pieces of every size from 1 up; the outcome must not
// depend on how the bytes arrive.
struct ReplyCase {
    const char* name;
    std::string bytes;
    ReplyStatus status;
    // Expected to be empty unless the reply completed with a body; partly received text is not
    // handed out.
    std::string body;
};

TEST(SoapReplyReader, TableInEveryPieceSize) {
    const std::string xml = "<a>true</a>";
    // Chunk sizes are hexadecimal and anything after a semicolon is ignored: 5 and 6 bytes join to
    // the 11 of the XML, and "b" is 11 in a single chunk. "zz" is no hex number and fails. A
    // header without a blank after the colon fails too. A reply that is cut short stays
    // Incomplete, since the reader cannot know that no more bytes will come.
    const ReplyCase cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/xml\r\n\r\n" + xml,
         ReplyStatus::Complete, xml},
        {"no content length completes with the headers",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml, ReplyStatus::Complete, ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<a>tr\r\n6;x=y\r\nue</a>\r\n"
         "0\r\n\r\n",
         ReplyStatus::Complete, xml},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked, chunked\r\n\r\n"
         "b\r\n<a>true</a>\r\n0\r\nX-T: 1\r\n\r\n",
         ReplyStatus::Complete, xml},
        {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         ReplyStatus::Failed, ""},
        {"malformed header", "HTTP/1.1 200 OK\r\nContent-Length:11\r\n\r\n", ReplyStatus::Failed,
         ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<a>", ReplyStatus::Incomplete,
         ""},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<a>",
         ReplyStatus::Incomplete, ""},
    };
    for (const ReplyCase& c : cases) {
        // Runs from single bytes up to the whole reply at once, so a cut falls at each position,
        // including between a carriage return and its line feed.
        for (size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            SoapReply reply(4096);
            for (size_t at = 0; at < c.bytes.size(); at += piece) {
                // Feeding goes on after the reader has finished or failed, and the outcome must
                // not change. Without a content length the reply is complete at the blank line,
                // and the 11 bytes that follow must not end up in the body.
                reply.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            }
            ASSERT_EQ(reply.status(), c.status) << c.name << ", pieces of " << piece;
            EXPECT_EQ(reply.body(), c.body) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(SoapReplyReader, CapHoldsForBothFramings) {
    const size_t cap = 1000;
    const std::string big(2000, 'x');
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big;
    // 7d0 is 2000 in hex, twice the cap, in a single chunk.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n";
    // Many small chunks: the framing alone crosses the cap.
    std::string framing = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk takes 6 bytes on the wire for 1 byte of body. 300 of them make 1800 bytes against
    // a body of only 300, so a cap on the decoded body alone would let this through.
    for (int i = 0; i < 300; ++i) {
        framing += "1\r\nx\r\n";
    }
    framing += "0\r\n\r\n";
    // The endless header block.
    std::string headers = "HTTP/1.1 200 OK\r\n";
    // 200 lines of 19 bytes make 3800 bytes with no blank line to end the headers. The cap
    // therefore has to apply before any body begins.
    for (int i = 0; i < 200; ++i) {
        headers += "X-Pad: 1234567890\r\n";
    }
    for (const std::string* bytes :
         std::vector<const std::string*>{&plain, &chunked, &framing, &headers}) {
        SoapReply reply(cap);
        for (size_t at = 0; at < bytes->size(); at += 100) {
            reply.feed(bytes->data() + at, std::min<size_t>(100, bytes->size() - at));
        }
        // The reply has to be Failed and not just Incomplete, so that the caller can stop reading
        // instead of waiting for more.
        EXPECT_EQ(reply.status(), ReplyStatus::Failed) << bytes->substr(0, 60);
    }
}

}  // namespace
}  // namespace mv
