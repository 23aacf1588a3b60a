/*
 * Sends hand-built HTTP requests to the ban service endpoint and checks the SOAP replies, with a
 * strict mock in place of the store. A request is built by post() or field by field, goes through
 * served(), which settles what handle() returns, and the body is then read back with the reply
 * readers or faultCode(). A store call without an expectation fails the test, so expectations have
 * to be in place before the step that may reach the store. Several tests lean on that order to
 * show when a call happens, not just that it does.
 */
#include "server/soap/ban_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "bansvc/soap.h"
#include "soap/mock_store.h"

namespace mv::server {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;

// Each request from post() carries this time and the store expectations match it exactly, so a
// timestamp taken from the real clock would fail them.
constexpr Millis kNow = 1'700'000'000'000;

// The action goes out inside double quotes, as SOAP 1.1 writes the header, so an empty action is
// sent as two quote characters and not as an empty value.
Request post(std::string body, std::string action) {
    Request request;
    request.method = "POST";
    request.target = request.path = kBanServicePath;
    request.headers = {{"host", "127.0.0.1:8080"},
                       {"content-type", "text/xml; charset=utf-8"},
                       {"soapaction", "\"" + action + "\""}};
    request.body = std::move(body);
    request.peer = "192.0.2.7";
    request.now = kNow;
    return request;
}

// The answer as the HTTP layer sends it, deferred work run here.
Response served(BanServiceEndpoint& endpoint, const Request& request) {
    return settle(endpoint.handle(request));
}

// Gives the text of the first faultcode element. The two texts in parentheses can't be mistaken
// for a real code, so a failed comparison shows whether the body was broken or just held no fault.
// A faultcode element without text gives an empty string.
std::string faultCode(const std::string& body) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.c_str()) != tinyxml2::XML_SUCCESS) {
        return "(not XML)";
    }
    const auto codes = findElements(doc.RootElement(), "faultcode");
    return codes.empty() ? "(no fault)" : std::string(firstChildText(codes[0]).value_or(""));
}

class BanServiceTest : public ::testing::Test {
protected:
    StrictMock<MockStore> store;
    // 3 and 7 are matched again in the addReport expectation, which shows that the endpoint hands
    // its own policy on to the store. Store and policy are declared before the endpoint because it
    // is constructed from them.
    ReportPolicy policy = [] {
        ReportPolicy p;
        p.autoBanReporters = 3;
        p.reporterPerHour = 7;
        return p;
    }();
    // The last argument is the host and port the WSDL names when the request's Host header can't
    // be used.
    BanServiceEndpoint endpoint{store, policy, "203.0.113.1:80"};
};

TEST_F(BanServiceTest, AddInfractionStoresTheReportAndAnswersTheVerdict) {
    // Both turns add their own expectation for the same call. gmock tries the newest first, so the
    // second request meets the second outcome and not the used-up first one.
    for (const bool banned : {false, true}) {
        EXPECT_CALL(
            store,
            addReport(AllOf(Field(&NewReport::reporter, 11), Field(&NewReport::reported, 12),
                            Field(&NewReport::at, kNow), Field(&NewReport::source, "192.0.2.7")),
                      AllOf(Field(&ReportPolicy::autoBanReporters, 3),
                            Field(&ReportPolicy::reporterPerHour, 7))))
            .WillOnce(Return(ReportOutcome{1, ReportCount::Counted, banned, banned}));
        const Response response =
            served(endpoint, post(buildAddInfractionBody(11, 12), kAddInfractionAction));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.contentType, "text/xml; charset=utf-8");
        EXPECT_EQ(readAddInfractionReply(response.body), banned);
    }
}

TEST_F(BanServiceTest, ReportsWaitForAWorkerWhileBanListsAreAnsweredAtOnce) {
    // A StrictMock: the report's store call may happen only when its work
    // runs, after the request it came from is gone.
    Response report;
    {
        // The request dies at the end of this block, so the deferred work has to own what it
        // needs. The matchers below still expect reporter 11 and the peer's address after that.
        const Request request = post(buildAddInfractionBody(11, 12), kAddInfractionAction);
        report = endpoint.handle(request);
    }
    ASSERT_TRUE(report.isDeferred());
    EXPECT_CALL(store, addReport(AllOf(Field(&NewReport::reporter, 11),
                                       Field(&NewReport::source, "192.0.2.7")),
                                 _))
        .WillOnce(Return(ReportOutcome{1, ReportCount::Counted, true, true}));
    EXPECT_TRUE(readAddInfractionReply(settle(std::move(report)).body));

    EXPECT_CALL(store, banAnswers(ElementsAre(5), kNow)).WillOnce(Return(std::vector<BanAnswer>{}));
    // This response is never settled, so the banAnswers expectation can only be met inside
    // handle() itself.
    EXPECT_FALSE(endpoint.handle(post(buildGetBanListBody({5}), kGetBanListAction)).isDeferred());
}

TEST_F(BanServiceTest, TheVerdictIsWhetherThePlayerIsBannedNotWhetherThisReportBannedHim) {
    // The two flags differ on purpose: this report banned nobody, yet the player is banned. The
    // reply must follow the last flag; following the third would answer false here.
    EXPECT_CALL(store, addReport(_, _))
        .WillOnce(Return(ReportOutcome{2, ReportCount::Repeat, false, true}));
    const Response response =
        served(endpoint, post(buildAddInfractionBody(11, 12), kAddInfractionAction));
    EXPECT_EQ(readAddInfractionReply(response.body), true);
}

TEST_F(BanServiceTest, GetBanListAsksTheStoreOnceForTheBatch) {
    // The matcher wants the three ids in one call and in request order, so one call per player
    // would fail. Player 7 has a score of 1 without being banned, which shows that score and ban
    // are carried separately.
    EXPECT_CALL(store, banAnswers(ElementsAre(5, 6, 7), kNow))
        .WillOnce(
            Return(std::vector<BanAnswer>{{5, true, 3, {}}, {6, false, 0, {}}, {7, false, 1, {}}}));
    const Response response =
        served(endpoint, post(buildGetBanListBody({5, 6, 7}), kGetBanListAction));
    EXPECT_EQ(response.status, 200);
    const auto read = readBanListReply(response.body);
    // Stops the test here on a short reply, since the lines below index up to read[2].
    ASSERT_EQ(read.size(), 3U);
    EXPECT_EQ(read[0].communityId, 5U);
    EXPECT_TRUE(read[0].isBanned);
    EXPECT_EQ(read[0].banScore, 3U);
    EXPECT_FALSE(read[1].isBanned);
    EXPECT_EQ(read[2].banScore, 1U);
}

TEST_F(BanServiceTest, RostersAreNotedAndWrittenBeforeTheNextReportIsJudged) {
    // start() is never called, so no writer thread exists and the noted roster waits in memory
    // until a request makes the endpoint write it.
    EvidenceRecorder evidence(
        store, policy, [](const std::string&) {}, [] { return kNow; });
    BanServiceEndpoint withEvidence{store, policy, "203.0.113.1:80", &evidence};
    // There is no expectation for recordSightings yet, so a ban list request that wrote its roster
    // straight away would fail on the strict mock.
    EXPECT_CALL(store, banAnswers(_, kNow)).WillOnce(Return(std::vector<BanAnswer>{}));
    served(withEvidence, post(buildGetBanListBody({5, 6}), kGetBanListAction));
    {
        ::testing::InSequence order;
        // The sequence demands this write before addReport. The reporter 5 and the reported 6 are
        // the very players of the roster, so the store knows of both sightings when it judges the
        // report.
        EXPECT_CALL(store,
                    recordSightings(
                        ElementsAre(AllOf(Field(&Sighting::network, "192.0.2.0/24"),
                                          Field(&Sighting::player, 5), Field(&Sighting::at, kNow)),
                                    Field(&Sighting::player, 6)),
                        kMaxPlayersPerNetworkHour));
        EXPECT_CALL(store, addReport(_, _))
            .WillOnce(Return(ReportOutcome{1, ReportCount::Counted, false, false}));
    }
    served(withEvidence, post(buildAddInfractionBody(5, 6), kAddInfractionAction));
}

TEST_F(BanServiceTest, RefusedRequestsNeverReachTheStore) {
    // A StrictMock fails on any call.
    const std::pair<std::string, std::string> cases[] = {
        {buildAddInfractionBody(0, 12), kAddInfractionAction},
        {buildAddInfractionBody(11, 12), kGetBanListAction},
        {"<not", kGetBanListAction},
        {std::string(100, '<'), ""},
    };
    // The cases are, in turn, reporter id 0, a report body under the ban list's action, broken
    // XML, and a run of 100 opening brackets with an empty action.
    for (const auto& [body, action] : cases) {
        const Response response = served(endpoint, post(body, action));
        // SOAP 1.1 sends faults with HTTP 500 even when the caller is to blame, so the status
        // can't tell the two kinds apart and the fault code has to.
        EXPECT_EQ(response.status, 500) << body;
        EXPECT_EQ(faultCode(response.body), "soap:Client") << body;
    }
}

TEST_F(BanServiceTest, ADatabaseFailureIsAServerFault) {
    EXPECT_CALL(store, addReport(_, _)).WillOnce(Throw(StoreError("disk full")));
    EXPECT_CALL(store, banAnswers(_, _)).WillOnce(Throw(StoreError("gone")));
    const Request requests[] = {post(buildAddInfractionBody(11, 12), kAddInfractionAction),
                                post(buildGetBanListBody({5}), kGetBanListAction)};
    // The two failures surface in different places: the report's throws while its deferred work is
    // settled, the ban list's inside handle(). Both must end as the same kind of fault instead of
    // an exception.
    for (const Request& request : requests) {
        const Response response = served(endpoint, request);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(faultCode(response.body), "soap:Server");
        // The store's words stay in the server.
        EXPECT_THAT(response.body, ::testing::Not(HasSubstr("disk")));
    }
}

TEST_F(BanServiceTest, WsdlNamesThisServerSafely) {
    struct Case {
        std::optional<std::string> host;
        std::string location;
    };
    // A plain host, with or without a port, is repeated in the location. One holding markup, or
    // none at all, gives way to the address the endpoint was constructed with.
    const Case cases[] = {
        {"bans.example.org", "http://bans.example.org/banservices/GetBanList.asmx"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/banservices/GetBanList.asmx"},
        {"x\"><script>", "http://203.0.113.1:80/banservices/GetBanList.asmx"},
        {std::nullopt, "http://203.0.113.1:80/banservices/GetBanList.asmx"},
    };
    for (const Case& c : cases) {
        for (const char* query : {"WSDL", "wsdl"}) {
            Request request;
            request.method = "GET";
            request.path = kBanServicePath;
            request.query = query;
            // With no host in the case the header is left out altogether, which is not the same as
            // sending it empty.
            if (c.host) {
                request.headers.emplace_back("host", *c.host);
            }
            const Response response = served(endpoint, request);
            EXPECT_EQ(response.status, 200);
            tinyxml2::XMLDocument doc;
            // A host copied into the attribute unescaped could break the document, so the body
            // must parse before its address is looked at.
            ASSERT_EQ(doc.Parse(response.body.c_str()), tinyxml2::XML_SUCCESS);
            const auto ports = findElements(doc.RootElement(), "soap:address");
            ASSERT_EQ(ports.size(), 1U);
            EXPECT_EQ(std::string(ports[0]->Attribute("location")), c.location);
        }
    }
}

TEST_F(BanServiceTest, OtherMethodsAreRefused) {
    struct Case {
        const char* method;
        const char* query;
        int status;
    };
    // A GET that doesn't ask for the WSDL gets a fault with 500, while other methods get 405.
    // DELETE with the WSDL query shows that the query doesn't rescue a wrong method. The fault
    // body is there with either status.
    const Case cases[] = {
        {"GET", "", 500}, {"GET", "op=GetBanList", 500}, {"PUT", "", 405}, {"DELETE", "WSDL", 405}};
    for (const Case& c : cases) {
        Request request;
        request.method = c.method;
        request.path = kBanServicePath;
        request.query = c.query;
        const Response response = served(endpoint, request);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.query;
        EXPECT_EQ(faultCode(response.body), "soap:Client");
    }
}

}  // namespace
}  // namespace mv::server
