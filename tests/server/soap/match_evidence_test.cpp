// POST /evidence over a mock store: what each request is answered, that
// only a body that reads as evidence reaches the store, and that what the
// store is handed is the server's own serialisation with the sender's
// network.
#include "server/soap/match_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "soap/mock_store.h"

namespace mv::server {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;

constexpr Millis kNow = 1'700'000'000'000;
// Both ids lie above 2^53: read through a double, each would round to 76561198000000000 and miss
// the Field checks below. The key junk is there to be dropped, which shows that the sender's own
// text is not what gets stored.
const std::string kBody =
    R"({"reporter":76561198000000001,"reported":76561198000000002,"reportedName":"Cheater",)"
    R"("chat":["hi"],"junk":1})";

// The fixed now lets an expectation match the time exactly; peer decides which network the request
// is counted against.
Request post(std::string body, const std::string& peer = "198.51.100.7") {
    Request request;
    request.method = "POST";
    request.target = request.path = "/evidence";
    request.body = std::move(body);
    request.peer = peer;
    request.now = kNow;
    return request;
}

// Names are compared exactly, case included, and the first match wins. The value is copied, so a
// temporary response may be passed; an absent header gives nullopt, which equals no string.
std::optional<std::string> headerOf(const Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

TEST(MatchEvidenceEndpoint, RefusesWhatIsNotEvidenceBeforeTheStore) {
    StrictMock<MockStore> store;  // any store call fails the test
    ReportPolicy policy;
    MatchEvidenceEndpoint endpoint(store, policy);
    Request get = post("");
    get.method = "GET";
    struct Case {
        const char* what;
        Request request;
        int status;
    };
    // Two rows show the order of the checks. The GET has an empty body yet gets 405, not 400; the
    // spaces are no JSON either, but at one byte over the limit they get 413.
    const Case cases[] = {
        {"GET", get, 405},
        {"too large", post(std::string(kMaxEvidenceBytes + 1, ' ')), 413},
        {"not JSON", post("<xml/>"), 400},
        {"no ids", post("{}"), 400},
    };
    for (const Case& c : cases) {
        const Response response = endpoint.handle(c.request);
        EXPECT_FALSE(response.isDeferred()) << c.what;
        EXPECT_EQ(response.status, c.status) << c.what;
    }
    EXPECT_EQ(headerOf(endpoint.handle(get), "Allow"), "POST");
}

TEST(MatchEvidenceEndpoint, AnswersWhatTheStoreDecided) {
    struct Case {
        const char* what;
        std::optional<EvidenceVerdict> verdict;  // none: the database fails
        int status;
    };
    const Case cases[] = {
        {"attached", EvidenceVerdict::Attached, 201},
        {"no report", EvidenceVerdict::NoReport, 409},
        {"already", EvidenceVerdict::AlreadyAttached, 409},
        {"database down", std::nullopt, 503},
    };
    // A new store and endpoint for each row, so no count carries over, and the mock checks at the
    // end of each turn that its call was made.
    for (const Case& c : cases) {
        StrictMock<MockStore> store;
        ReportPolicy policy;
        MatchEvidenceEndpoint endpoint(store, policy);
        // The reference is kept so that the row can choose the action below, before handle runs. A
        // single WillOnce also means exactly one call.
        auto& call = EXPECT_CALL(
            store,
            attachEvidence(
                AllOf(Field(&NewEvidence::reporter, 76561198000000001),
                      Field(&NewEvidence::reported, 76561198000000002),
                      Field(&NewEvidence::reportedName, "Cheater"),
                      Field(&NewEvidence::json, ::testing::Not(::testing::HasSubstr("junk")))),
                networkOf("198.51.100.7"), kNow, policy.evidenceBytesPerNetworkDay));
        if (c.verdict.has_value()) {
            call.WillOnce(Return(*c.verdict));
        } else {
            call.WillOnce(Throw(StoreError("down")));
        }
        // An answer that needs the store goes through settle before its status is read; the
        // refusals above are asserted not deferred and read directly.
        const Response response = settle(endpoint.handle(post(kBody)));
        EXPECT_EQ(response.status, c.status) << c.what;
    }
}

TEST(MatchEvidenceEndpoint, ANetworkSendsAtMostItsHourlyReports) {
    StrictMock<MockStore> store;
    ReportPolicy policy;
    policy.storedPerNetworkHour = 3;
    MatchEvidenceEndpoint endpoint(store, policy);
    // NoReport answers still use up the budget: three 409s, then the fourth request gets 429. A
    // fourth store call for this network would break Times(3).
    EXPECT_CALL(store, attachEvidence(_, networkOf("198.51.100.7"), _, _))
        .Times(3)
        .WillRepeatedly(Return(EvidenceVerdict::NoReport));
    EXPECT_CALL(store, attachEvidence(_, networkOf("203.0.113.9"), _, _))
        .WillOnce(Return(EvidenceVerdict::Attached));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(settle(endpoint.handle(post(kBody, "198.51.100.7"))).status, 409);
    }
    // Another address of the same network shares its budget.
    const Response refused = endpoint.handle(post(kBody, "198.51.100.8"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(headerOf(refused, "Retry-After").has_value());
    // A network that has run out leaves the others their own budget.
    EXPECT_EQ(settle(endpoint.handle(post(kBody, "203.0.113.9"))).status, 201);
}

}  // namespace
}  // namespace mv::server
