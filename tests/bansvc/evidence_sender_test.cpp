// The evidence sender: what each answer does to the console and to the
// bodies that follow, the bound on bodies waiting, and the real post
// against a loopback server (the request it sends, the status it reads).
#include "bansvc/evidence_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bansvc/ban_service.h"
#include "game/capture_console.h"
#include "tests/bansvc/fixture_ban_server.h"

namespace mv {
namespace {

// Bounds each wait, so that a sender that never finishes fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience{10};

// A post that answers the statuses in turn (the last one again after
// them) and records the bodies.
class ScriptedPost {
public:
    // The list must hold at least one status, since each call answers with one of them.
    explicit ScriptedPost(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
    int operator()(const std::string& body) {
        std::lock_guard<std::mutex> hold(mutex_);
        bodies_.push_back(body);
        // The body is already counted, so the first call takes index 0. With {201, 404} the third
        // call gives min(3, 2) - 1 = 1, the 404 again.
        return statuses_[std::min(bodies_.size(), statuses_.size()) - 1];
    }
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> hold(mutex_);
        // A copy made under the lock, so the caller can look through it while posts may still
        // arrive.
        return bodies_;
    }

private:
    std::vector<int> statuses_;
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// A 404 or 405 means the server has no such endpoint: one line is printed and the later bodies are
// not posted. Other failures, no answer (0) included, are said once while posting goes on. 409 and
// 429 pass without a word.
TEST(EvidenceSender, EachAnswerSaysOnceAndAMissingEndpointEndsTheRun) {
    struct Case {
        const char* what;
        std::vector<int> statuses;
        size_t posted;  // of four bodies, sent one after the other
        size_t missingLines;
        size_t failedLines;
    };
    const Case cases[] = {
        {"taken", {201}, 4, 0, 0},
        {"refused one by one", {409, 429, 200}, 4, 0, 0},
        {"no such path", {404}, 1, 1, 0},
        {"no such method", {405}, 1, 1, 0},
        {"taken, then gone", {201, 404}, 2, 1, 0},
        {"server errors", {500, 503, 400}, 4, 0, 1},
        {"no answer", {0}, 4, 0, 1},
        {"no answer, then no such path", {0, 404}, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureConsole console;
        ScriptedPost script(c.statuses);
        // Wrapped by reference, so that the calls are recorded in the very object the test reads
        // afterwards.
        EvidenceSender sender([&script](const std::string& body) { return script(body); });
        for (int i = 0; i < 4; ++i) {
            sender.submit("{\"n\":" + std::to_string(i) + "}");
            // Waiting after each body makes its answer known before the next is submitted. Sent in
            // a burst, bodies could be dropped at the waiting limit and the number posted would
            // vary.
            ASSERT_TRUE(sender.waitIdle(kPatience));
        }
        const auto bodies = script.bodies();
        ASSERT_EQ(bodies.size(), c.posted);
        EXPECT_EQ(bodies.front(), "{\"n\":0}");
        EXPECT_EQ(console.count(kNoEvidenceLine), c.missingLines);
        EXPECT_EQ(console.count(kEvidenceFailedLine), c.failedLines);
        // Compares the total length with that of the expected lines, so a line of any other
        // wording makes it fail.
        EXPECT_EQ(console.text().size(),
                  c.missingLines * std::string(kNoEvidenceLine).size() +
                      c.failedLines * std::string(kEvidenceFailedLine).size())
            << "nothing else is said";
    }
}

// The post is held until open is set, while 20 bodies are submitted. What it captures is declared
// before the sender and so outlives it.
TEST(EvidenceSender, AtMostAFewBodiesWaitBehindASlowPost) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    size_t posts = 0;
    EvidenceSender sender([&](const std::string&) {
        std::unique_lock<std::mutex> hold(mutex);
        ++posts;
        // Waiting gives up the mutex, so the test can take it to set open. Once open is true,
        // later posts pass straight through.
        released.wait_for(hold, kPatience, [&] { return open; });
        return 201;
    });
    for (int i = 0; i < 20; ++i) {
        sender.submit("{}");  // never waits on the post under way
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
    }
    released.notify_all();
    ASSERT_TRUE(sender.waitIdle(kPatience));
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_GE(posts, 1U);
    // The one extra is the body already being posted, which no longer counts as waiting. The rest
    // of the 20 are dropped.
    EXPECT_LE(posts, kMaxPendingEvidence + 1);
}

TEST(BanServicePostEvidence, SendsJsonToTheEvidencePathAndReadsTheStatus) {
    struct Case {
        const char* what;
        std::string reply;
        int status;
    };
    // A status counts only when it stands in a complete HTTP status line. The reason phrase may be
    // absent, but a line without its end gives 0, the same as no answer.
    const Case cases[] = {
        {"created", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n", 404},
        {"bare status", "HTTP/1.0 405\r\n\r\n", 405},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n", 0},
        {"no line end", "HTTP/1.1 200 OK", 0},
    };
    GameState state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so that its list of requests holds this case's post alone.
        FixtureBanServer server;
        server.set(c.reply);
        BanService service(state, {}, server.host());
        EXPECT_EQ(service.postEvidence("{\"a\":1}"), c.status);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_TRUE(requests[0].starts_with("POST /evidence HTTP/1.1\r\n")) << requests[0];
        EXPECT_NE(requests[0].find("Host: " + server.host() + "\r\n"), std::string::npos);
        EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
        // The body must follow the blank line directly and be the last thing sent.
        EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"a\":1}")) << requests[0];
    }
}

TEST(BanServicePostEvidence, NobodyListeningIsNoAnswer) {
    GameState state;
    uint16_t port = 0;
    {
        // Borrows a port the system has just handed out and closes it again at the end of the
        // scope, which leaves a number where nobody is expected to listen.
        FixtureBanServer gone;
        port = gone.port();
    }
    BanServiceLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(500);
    limits.timeLimit = std::chrono::milliseconds(2000);
    BanService service(state, limits, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(service.postEvidence("{}"), 0);
}

}  // namespace
}  // namespace mv
