/*
 * Exercises the ban service client and the cache in front of it against a loopback server that
 * replays canned replies. A BanService turns one call into one SOAP exchange, while a BanCache
 * decides from its stored records, the clock and its pause after failures whether a list request
 * goes out at all. Tests steer time through FakeClock, so freshness and pauses are checked to the
 * millisecond without waiting. Most checks count the requests the server has recorded so far,
 * which makes the order of the steps inside a test significant. The shared GameState must name a
 * found game and a local player before an infraction can be sent.
 */
#include "bansvc/ban_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bansvc/ban_cache.h"
#include "bansvc/soap.h"
#include "game/capture_console.h"
#include "tests/bansvc/fixture_ban_server.h"

namespace mv {
namespace {

using Behaviour = FixtureBanServer::Behaviour;
using std::chrono::milliseconds;

// All three ids have 17 digits. The fixed Content-Length in the wire test depends on that for
// kLocal and kBob.
constexpr CommunityId kLocal = 76561198000000001ULL;
constexpr CommunityId kBob = 76561198000000002ULL;
constexpr CommunityId kCarol = 76561198000000003ULL;

// Normal exchanges get all the time a slow build needs; the cases that are
// meant to run into the limit get a short one.
BanServiceLimits patientLimits() {
    BanServiceLimits limits;
    limits.connectTimeout = milliseconds(30'000);
    limits.timeLimit = milliseconds(60'000);
    return limits;
}

// Used for the silent and the trickling server. At one byte every 20 ms, about 40 bytes arrive
// within 800 ms, so the reply cannot finish even though data keeps coming. Only a limit on the
// whole exchange ends that case; a limit on each single read would not.
BanServiceLimits shortLimits() {
    BanServiceLimits limits;
    limits.connectTimeout = milliseconds(500);
    limits.timeLimit = milliseconds(800);
    return limits;
}

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           inner + "</soap:Body></soap:Envelope>";
}

std::string result(const std::string& word) {
    return envelope("<AddInfractionResponse xmlns=\"ostrafell\"><AddInfractionResult>" + word +
                    "</AddInfractionResult></AddInfractionResponse>");
}

// Splits the body into chunks of at most 7 bytes, each led by its size in hex, and ends with the
// zero chunk. A body of 16 bytes becomes chunks of 7, 7 and 2. Tags are therefore cut at arbitrary
// places, and the client has to join the chunks before it can parse the XML.
std::string chunked(const std::string& body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 7) {
        const std::string part = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each row carries the score 3, which the list tests expect to find again in the stored record.
std::string banList(const std::vector<std::pair<CommunityId, bool>>& statuses) {
    std::string inner = "<GetBanListResponse xmlns=\"ostrafell\"><GetBanListResult>";
    for (const auto& [id, banned] : statuses) {
        inner += "<BanStatus><CommunityId>" + std::to_string(id) + "</CommunityId><IsBanned>" +
                 (banned ? "true" : "false") + "</IsBanned><BanScore>3</BanScore></BanStatus>";
    }
    return FixtureBanServer::ok(envelope(inner + "</GetBanListResult></GetBanListResponse>"));
}

class BanServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startSockets(), 0);
        // addInfraction refuses to send without both values, so the fixture sets them and the test
        // of the refusals clears them one at a time.
        state.gameFound = true;
        state.localId = kLocal;
    }

    GameState state;
    FakeClock clock{1'000'000};
    CaptureConsole console;
    FixtureBanServer server;
};

TEST_F(BanServiceTest, AddInfractionAgainstCannedReplies) {
    const std::string soapFault = envelope(
        "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Server was unable to process "
        "request.</faultstring></soap:Fault>");
    // An exchange succeeds when a result element can be read, whatever its word: "banned" returns
    // true with a false verdict. It fails when no result can be read. Without a content length the
    // reply counts as finished at the end of the headers, so its body is empty and the call fails
    // although "true" follows on the wire. The 90-byte cut keeps the 79-byte head and 11 bytes of
    // the body, and the chunked cut at 120 bytes ends inside a chunk.
    const struct {
        const char* name;
        std::string reply;
        Behaviour behaviour;
        bool shortLimit;
        bool returns;
        // Compared only when the call is expected to succeed. In a failing row it merely picks the
        // starting value, which must survive the call.
        bool verdict;
    } cases[] = {
        {"true", FixtureBanServer::ok(result("true")), Behaviour::Answer, false, true, true},
        {"false", FixtureBanServer::ok(result("false")), Behaviour::Answer, false, true, false},
        {"other word", FixtureBanServer::ok(result("banned")), Behaviour::Answer, false, true,
         false},
        {"two results",
         FixtureBanServer::ok(envelope("<AddInfractionResult>true</AddInfractionResult>"
                                       "<AddInfractionResult>false</AddInfractionResult>")),
         Behaviour::Answer, false, true, true},
        {"no text", FixtureBanServer::ok(envelope("<AddInfractionResult></AddInfractionResult>")),
         Behaviour::Answer, false, true, false},
        {"soap fault",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
             std::to_string(soapFault.size()) + "\r\n\r\n" + soapFault,
         Behaviour::Answer, false, false, false},
        {"no content length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + result("true"),
         Behaviour::Answer, false, false, false},
        {"chunked", chunked(result("true")), Behaviour::Answer, false, true, true},
        {"closed mid-reply", FixtureBanServer::ok(result("true")).substr(0, 90),
         Behaviour::CloseEarly, false, false, false},
        {"chunked closed mid-reply", chunked(result("true")).substr(0, 120), Behaviour::CloseEarly,
         false, false, false},
        {"never answers", FixtureBanServer::ok(result("true")), Behaviour::Silent, true, false,
         false},
        {"trickles past the time limit", FixtureBanServer::ok(result("true")), Behaviour::Trickle,
         true, false, false},
        {"huge reply",
         "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(4194304, ' '),
         Behaviour::Answer, false, false, false},
        {"huge chunked reply", chunked(std::string(1 << 20, ' ')), Behaviour::Answer, false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(c.reply, c.behaviour);
        // A new service per row keeps one row's limits and connection state out of the next.
        BanService service(state, c.shortLimit ? shortLimits() : patientLimits(), server.host());
        bool verdict = !c.verdict;  // must be overwritten on success only
        const bool before = verdict;
        EXPECT_EQ(service.addInfraction(kBob, &verdict), c.returns);
        EXPECT_EQ(verdict, c.returns ? c.verdict : before);
    }
    // One recorded request per row, failing rows included, shows that a bad reply does not trigger
    // a second attempt.
    EXPECT_EQ(server.requests().size(), std::size(cases));
    EXPECT_EQ(console.text(), "") << "failures of the reply print nothing";
}

TEST_F(BanServiceTest, RequestBytesOnTheWire) {
    server.set(FixtureBanServer::ok(result("true")));
    BanService service(state, patientLimits(), server.host());
    // The verdict pointer may be null when the caller only wants to know whether the exchange
    // worked.
    ASSERT_TRUE(service.addInfraction(kBob, nullptr));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The Host header repeats the port. The length 473 holds for two 17-digit ids; an id with
    // fewer digits would shorten the body and change this header.
    const std::string head =
        "POST /banservices/GetBanList.asmx HTTP/1.1\r\n"
        "Host: 127.0.0.1:" +
        std::to_string(server.port()) +
        "\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "Content-Length: 473\r\n"
        "SOAPAction: \"ostrafell/AddInfraction\"\r\n"
        "\r\n";
    EXPECT_EQ(requests[0].substr(0, head.size()), head);
    EXPECT_EQ(requests[0].substr(head.size()), buildAddInfractionBody(kLocal, kBob));
    EXPECT_EQ(requests[0].size() - head.size(), 473U);
    EXPECT_EQ(server.probes(), 1U) << "one probe connection per exchange, nothing sent on it";
    // The address is read after the exchange, when the host text has been resolved to loopback and
    // the server's port.
    EXPECT_EQ(service.serverAddress().address, kLoopbackAddress);
    EXPECT_EQ(service.serverAddress().port, server.port());
}

// Each precondition is broken alone: first no game with a valid local id, then a game with local
// id 0. The probe count of 0 shows that the refusal comes before any connection is opened, and
// unlike an unreachable server it prints nothing.
TEST_F(BanServiceTest, AddInfractionNeedsAGameAndASignedInPlayer) {
    server.set(FixtureBanServer::ok(result("true")));
    BanService service(state, patientLimits(), server.host());
    bool verdict = false;
    state.gameFound = false;
    EXPECT_FALSE(service.addInfraction(kBob, &verdict));
    state.gameFound = true;
    state.localId = 0;
    EXPECT_FALSE(service.addInfraction(kBob, &verdict));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.probes(), 0U);
    EXPECT_EQ(console.text(), "");
}

TEST_F(BanServiceTest, UnreachableServerSaysSoForEveryReport) {
    uint16_t closedPort = 0;
    {
        // The server binds a free port and gives it up at the end of this scope, which leaves a
        // port number that nothing is expected to listen on.
        FixtureBanServer gone;
        closedPort = gone.port();
    }
    // A refused connection, a host with too many colons and port 0 all end in the same message. It
    // is printed once per call, so two reports give two lines, in contrast to the list exchange,
    // which prints only when the state changes.
    for (const std::string& host :
         {"127.0.0.1:" + std::to_string(closedPort), std::string("a:b:c"), std::string("host:0")}) {
        console.clear();
        BanService service(state, patientLimits(), host);
        EXPECT_FALSE(service.addInfraction(kBob, nullptr)) << host;
        EXPECT_FALSE(service.addInfraction(kBob, nullptr)) << host;
        EXPECT_EQ(console.text(), "Couldn't find Ban server..\nCouldn't find Ban server..\n")
            << host;
    }
}

TEST(BanServiceHost, ScrambleTwiceGivesTheTextBack) {
    const uint32_t key = 0x12345678;
    // The appended byte 0x78 equals the low byte of the key, which puts a zero byte in the
    // scrambled text. That text has to be handled by its length: 17 bytes go in and 17 come out,
    // while a C string function would stop at the zero.
    const std::string host = std::string("bans.example.org") + static_cast<char>(0x78);
    const std::string scrambled = BanService::scrambleHost(host, key);
    EXPECT_NE(scrambled, host);
    EXPECT_EQ(scrambled.size(), host.size());
    EXPECT_EQ(scrambled.back(), '\0') << "a byte equal to the key's low byte becomes 0";
    EXPECT_EQ(BanService::scrambleHost(scrambled, key), host);

    GameState state;
    // A service built without a host falls back to localhost until setHost replaces it.
    BanService service(state);
    EXPECT_EQ(service.host(), "localhost");
    service.setHost("bans.example.org:8080");
    EXPECT_EQ(service.host(), "bans.example.org:8080");
}

// --- the ban cache ------------------------------------------------------

TEST(BanCache, IsQueryDueAndStoreBanStatus) {
    GameState state;
    FakeClock clock(5'000);
    BanService service(state);
    BanCache cache(service, clock);
    EXPECT_FALSE(cache.isQueryDue(0)) << "id 0 is never due";
    EXPECT_TRUE(cache.isQueryDue(kBob)) << "no record yet";

    BanRecord record;
    record.communityId = kBob;
    record.isBanned = true;
    record.banScore = 9;
    cache.storeBanStatus(record);
    ASSERT_EQ(cache.banRecords().size(), 1U);
    EXPECT_FALSE(cache.isQueryDue(kBob));

    // One timer minute is about 59.99 s.
    clock.advanceMs(59'980);
    // The limit is inclusive: 59,980 ms after the answer the record is fresh, and 10 ms later, at
    // exactly 59,990 ms, it is due.
    EXPECT_FALSE(cache.isQueryDue(kBob)) << "fresh at 59.98 s";
    clock.advanceMs(10);
    EXPECT_TRUE(cache.isQueryDue(kBob)) << "due at 59.99 s";

    // A second answer replaces the values and restarts the timer in place.
    record.isBanned = false;
    record.banScore = 1;
    cache.storeBanStatus(record);
    // Still one record, because the store is keyed by community id and a repeated answer does not
    // append.
    ASSERT_EQ(cache.banRecords().size(), 1U);
    EXPECT_FALSE(cache.banRecords()[0].isBanned);
    EXPECT_EQ(cache.banRecords()[0].banScore, 1U);
    EXPECT_FALSE(cache.isQueryDue(kBob));

    record.communityId = kCarol;
    cache.storeBanStatus(record);
    ASSERT_EQ(cache.banRecords().size(), 2U);
    EXPECT_EQ(cache.banRecords()[1].communityId, kCarol);

    cache.setStreaming(false);
    // After two minutes Bob's record is stale, and the id in the last check has no record at all.
    // Both would be due if streaming were on.
    clock.advanceMs(120'000);
    EXPECT_FALSE(cache.isQueryDue(kBob)) << "streaming off: nothing is ever due";
    EXPECT_FALSE(cache.isQueryDue(76561198000000009ULL));
}

TEST_F(BanServiceTest, GetBanListAsksOnlyWhenEveryoneIsDue) {
    BanService service(state, patientLimits(), server.host());
    BanCache cache(service, clock);
    server.set(banList({{kLocal, false}, {kBob, true}}));

    // The zero entry is skipped and does not count towards the minimum: two ids are due, the
    // minimum is 2, so the request goes out.
    std::vector<CommunityId> ids = {kLocal, 0, kBob};
    cache.getBanList(ids, 2);
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_NE(server.requests()[0].find("<string>" + std::to_string(kBob) + "</string>"),
              std::string::npos);
    EXPECT_NE(server.requests()[0].find("SOAPAction: \"ostrafell/GetBanList\"\r\n"),
              std::string::npos);
    ASSERT_NE(cache.findBanRecord(kBob), nullptr);
    EXPECT_TRUE(cache.findBanRecord(kBob)->isBanned);
    EXPECT_EQ(cache.findBanRecord(kBob)->banScore, 3U);
    EXPECT_FALSE(cache.findBanRecord(kLocal)->isBanned);

    // Carol joins while the others are fresh: with the minimum equal to the
    // count nothing goes out, and the fresh ids are zeroed in the array.
    ids = {kLocal, kBob, kCarol};
    cache.getBanList(ids, 3);
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(ids, (std::vector<CommunityId>{0, 0, kCarol}));

    // count 0 sends nothing.
    cache.getBanList({}, 0);
    EXPECT_EQ(server.requests().size(), 1U);

    // At 59.99 s everyone is due again: one request carries all three.
    clock.advanceMs(59'990);
    // Bob's status is flipped from the first reply, which lets the later checks tell a replaced
    // record from a kept one.
    server.set(banList({{kLocal, false}, {kBob, false}, {kCarol, true}}));
    ids = {kLocal, kBob, kCarol};
    cache.getBanList(ids, 3);
    ASSERT_EQ(server.requests().size(), 2U);
    for (CommunityId id : {kLocal, kBob, kCarol}) {
        EXPECT_NE(server.requests()[1].find("<string>" + std::to_string(id) + "</string>"),
                  std::string::npos);
    }
    EXPECT_EQ(cache.banRecords().size(), 3U);
    EXPECT_FALSE(cache.findBanRecord(kBob)->isBanned);
    EXPECT_TRUE(cache.findBanRecord(kCarol)->isBanned);
    EXPECT_EQ(console.text(), "");
}

TEST_F(BanServiceTest, GetBanListWithStreamingOffSendsNothing) {
    BanService service(state, patientLimits(), server.host());
    BanCache cache(service, clock);
    // Bob has no record and would be due at once with a minimum of 1. The switch alone stops the
    // request, before even a probe connection.
    cache.setStreaming(false);
    server.set(banList({{kBob, true}}));
    std::vector<CommunityId> ids = {kBob};
    cache.getBanList(ids, 1);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.probes(), 0U);
}

// A failing service is asked again after 30 s, then 60 s, ...; a reply
// that answers nobody counts as a failure; the first success resets it.
TEST_F(BanServiceTest, FailedListExchangesBackOff) {
    BanService service(state, patientLimits(), server.host());
    BanCache cache(service, clock);
    // The transport succeeds and the XML is well formed, but there is no ban status in it, so the
    // cache has to count the exchange as a failure.
    server.set(FixtureBanServer::ok(envelope("<soap:Fault/>")));
    // Returns the total number of requests so far, not whether this call sent one. An unchanged
    // total means that the cache held the request back.
    const auto ask = [&] {
        std::vector<CommunityId> ids = {kBob};
        cache.getBanList(ids, 1);
        return server.requests().size();
    };
    EXPECT_EQ(ask(), 1U);
    EXPECT_EQ(ask(), 1U) << "not again on the next pass";
    // The pause is inclusive as well: nothing goes out after 29,999 ms, and the second request
    // follows at 30,000 ms. The pause is then 60 s, so the first 30 s step sends nothing and the
    // second one does.
    clock.advanceMs(29'999);
    EXPECT_EQ(ask(), 1U);
    clock.advanceMs(1);
    EXPECT_EQ(ask(), 2U);
    clock.advanceMs(30'000);
    EXPECT_EQ(ask(), 2U) << "the pause has doubled";
    clock.advanceMs(30'000);
    EXPECT_EQ(ask(), 3U);
    // The third failure sets the pause to 120 s and the next one to 240 s. With the cap each of
    // the five steps of 240 s sends a request, 3 + 5 = 8; a pause that doubled again to 480 s
    // would swallow some of them.
    for (int i = 0; i < 5; ++i) {
        clock.advanceMs(240'000);
        ask();
    }
    EXPECT_EQ(server.requests().size(), 8U) << "the pause stops growing at four minutes";

    server.set(banList({{kBob, false}}));
    clock.advanceMs(240'000);
    EXPECT_EQ(ask(), 9U);
    ASSERT_NE(cache.findBanRecord(kBob), nullptr);
    server.set(FixtureBanServer::ok(envelope("")));
    // 60 s is enough for Bob's record from the successful reply to become due. The request then
    // fails, and the next one follows after only 30 s, not after the 240 s reached earlier.
    clock.advanceMs(60'000);
    EXPECT_EQ(ask(), 10U);
    clock.advanceMs(30'000);
    EXPECT_EQ(ask(), 11U) << "after a success the pause starts at 30 s again";
}

// A hostile server answers with rows about ids nobody asked about: they are
// not kept, and a reply that answers none of the ids asked counts as a
// failure, so the next pass does not ask again at once.
TEST_F(BanServiceTest, AnswersAboutOthersAreDroppedAndBackOff) {
    // Builds banned rows with consecutive ids, beginning at the given one.
    const auto strangers = [](size_t count, CommunityId first) {
        std::vector<std::pair<CommunityId, bool>> rows;
        for (size_t i = 0; i < count; ++i) {
            rows.emplace_back(first + i, true);
        }
        return rows;
    };
    struct FloodCase {
        const char* what;
        std::vector<std::pair<CommunityId, bool>> rows;
        // Tells whether the reply covers an id that was asked about. It decides both how many
        // records are kept and whether the pause applies.
        bool bobAnswered;
    };
    std::vector<FloodCase> table = {
        {"only others", strangers(1500, 76561198100000000ULL), false},
        {"bob among others", strangers(1500, 76561198100000000ULL), true},
        {"an id next to bob's", {{kBob + 100, true}}, false},
    };
    // Bob's row goes into the middle, at index 700 of what are then 1501 rows, so a reader that
    // looked only at the first or last rows would miss it.
    table[1].rows.insert(table[1].rows.begin() + 700, {kBob, true});
    for (const FloodCase& c : table) {
        // Server, service and cache are new for each row, so no records, pause or request count
        // carry over. The clock is shared and simply runs on.
        FixtureBanServer hostile;
        BanService service(state, patientLimits(), hostile.host());
        BanCache cache(service, clock);
        hostile.set(banList(c.rows));
        const auto ask = [&] {
            std::vector<CommunityId> ids = {kBob, kCarol};
            cache.getBanList(ids, 1);
            return hostile.requests().size();
        };
        ASSERT_EQ(ask(), 1U) << c.what;
        // At most Bob is stored: the 1500 other rows leave no record behind.
        ASSERT_EQ(cache.banRecords().size(), c.bobAnswered ? 1U : 0U) << c.what;
        EXPECT_EQ(cache.findBanRecord(76561198100000000ULL), nullptr) << c.what;
        if (c.bobAnswered) {
            ASSERT_NE(cache.findBanRecord(kBob), nullptr) << c.what;
            EXPECT_TRUE(cache.findBanRecord(kBob)->isBanned) << c.what;
        }
        // Carol is still due. After an answer about somebody asked, she is
        // asked about on the next pass; after none, only once the pause of
        // a failure has passed.
        clock.advanceMs(100);
        EXPECT_EQ(ask(), c.bobAnswered ? 2U : 1U) << c.what;
        clock.advanceMs(kBanListFirstBackoff.count());
        // A lower bound, because the rows differ. Where Bob was answered, two requests had been
        // made before this step; in the others this is the one that follows the pause.
        EXPECT_GE(ask(), 2U) << c.what;
    }
}

// The store never holds more than kMaxBanRecords; a new answer beyond it
// takes the place of the least recently answered one, and every look-up
// still finds what is kept.
TEST(BanCache, StoreIsBoundedAndEvictsTheLeastRecentlyAnswered) {
    GameState state;
    FakeClock clock(5'000);
    BanService service(state);
    BanCache cache(service, clock);
    constexpr CommunityId kFirst = 76561198200000000ULL;
    BanRecord record;
    // The clock moves 10 ms per record so that each answer has its own time and the order of
    // eviction is unambiguous. The alternating isBanned value later shows that a look-up returns
    // the record of that very id and not a neighbour's.
    for (size_t i = 0; i < kMaxBanRecords; ++i) {
        record.communityId = kFirst + i;
        record.isBanned = (i % 2) == 0;
        cache.storeBanStatus(record);
        clock.advanceMs(10);
    }
    ASSERT_EQ(cache.banRecords().size(), kMaxBanRecords);
    // The first answer is refreshed, so the second is now the oldest.
    record.communityId = kFirst;
    record.isBanned = true;
    cache.storeBanStatus(record);
    clock.advanceMs(10);

    // This id must lie outside the range filled above, so the test depends on kMaxBanRecords being
    // at most 1000. Otherwise the store call would refresh a record instead of evicting one.
    const CommunityId newcomer = kFirst + 1000;
    record.communityId = newcomer;
    record.isBanned = true;
    cache.storeBanStatus(record);
    EXPECT_EQ(cache.banRecords().size(), kMaxBanRecords);
    EXPECT_EQ(cache.findBanRecord(kFirst + 1), nullptr) << "the least recently answered";
    ASSERT_NE(cache.findBanRecord(newcomer), nullptr);
    EXPECT_TRUE(cache.findBanRecord(newcomer)->isBanned);
    ASSERT_NE(cache.findBanRecord(kFirst), nullptr) << "refreshed, so kept";
    // Starts at 2 because index 0 was checked as refreshed and index 1 was evicted.
    for (size_t i = 2; i < kMaxBanRecords; ++i) {
        const BanRecord* kept = cache.findBanRecord(kFirst + i);
        ASSERT_NE(kept, nullptr) << i;
        EXPECT_EQ(kept->isBanned, (i % 2) == 0) << i;
    }

    // Thousands more: the bound holds and the latest are the ones kept.
    for (size_t i = 0; i < 5000; ++i) {
        record.communityId = kFirst + 10'000 + i;
        cache.storeBanStatus(record);
        clock.advanceMs(1);
    }
    EXPECT_EQ(cache.banRecords().size(), kMaxBanRecords);
    EXPECT_NE(cache.findBanRecord(kFirst + 10'000 + 4999), nullptr);
    // The newcomer was kept earlier, but 5000 later answers have pushed it out in its turn.
    EXPECT_EQ(cache.findBanRecord(newcomer), nullptr);
}

TEST_F(BanServiceTest, ListFailureLineOncePerChangeOfState) {
    uint16_t closedPort = 0;
    {
        FixtureBanServer gone;
        closedPort = gone.port();
    }
    BanService service(state, patientLimits(), "127.0.0.1:" + std::to_string(closedPort));
    BanCache cache(service, clock);
    // The 300 s step is longer than the longest pause of 240 s, so each of the four passes really
    // tries to connect. The single line is therefore due to the unchanged state and not to skipped
    // attempts.
    for (int i = 0; i < 4; ++i) {
        std::vector<CommunityId> ids = {kBob};
        cache.getBanList(ids, 1);
        clock.advanceMs(300'000);
    }
    EXPECT_EQ(console.text(), "Couldn't find Ban server..\n");

    // Back to a working server, then gone again: the line comes once more.
    service.setHost(server.host());
    server.set(banList({{kBob, false}}));
    std::vector<CommunityId> ids = {kBob};
    cache.getBanList(ids, 1);
    // The successful exchange has to be certain here, since it is what allows the message to
    // appear again.
    ASSERT_EQ(server.requests().size(), 1U);
    service.setHost("127.0.0.1:" + std::to_string(closedPort));
    // Bob was just answered, so his record must pass 59,990 ms before the cache contacts the
    // server that is gone.
    clock.advanceMs(60'000);
    ids = {kBob};
    cache.getBanList(ids, 1);
    EXPECT_EQ(console.text(), "Couldn't find Ban server..\nCouldn't find Ban server..\n");
}

}  // namespace
}  // namespace mv
