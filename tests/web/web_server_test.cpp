/*
 * Runs the real accept loop on a loopback port and talks to it over sockets as a browser would.
 * The fixture owns the state, the options, the listener and the server thread; a test adjusts
 * options and state, calls start, and then exchanges raw request bytes for a parsed reply.
 * Expected bodies come from the page builders themselves, so these tests cover routing, refusals,
 * limits and closing rather than the HTML. The actions are replaced by a log, which shows whether
 * a refused request still had an effect.
 */
#include "web/web_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace mv {
namespace {

using std::chrono::milliseconds;
// Bounds the tests' own socket calls, not the server's. It is long enough for a slow machine, yet
// a server that does not answer ends in a failure instead of a hang.
constexpr milliseconds kPatience{30'000};

// Takes the console's place during a test, so that nothing is printed and nothing waits for input;
// readLine reports failure at once.
class QuietConsole final : public Console {
public:
    void write(std::string_view) override {}
    void setTitle(std::string_view) override {}
    bool readLine(std::string&, size_t, bool&) override { return false; }
    void waitForKey() override {}
};

// What the action seams were called with.
class ActionLog {
public:
    // The callback keeps a pointer to this log, so the log must outlive the server that calls it.
    // The name is copied into the callback.
    WebAction action(std::string name) {
        return [this, name](std::string_view target) {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back(name + " " + std::string(target));
            return name + " done";
        };
    }
    // Returns a copy made under the lock, because the server calls the actions from another thread
    // than the test's.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct Reply {
    std::string bytes;
    std::string statusLine;
    std::string body;
    bool headerLengthMatches = false;
};

Reply parseReply(std::string bytes) {
    Reply reply;
    reply.bytes = std::move(bytes);
    const size_t lineEnd = reply.bytes.find("\r\n");
    const size_t headEnd = reply.bytes.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos) {
        // Without a complete head only the raw bytes are kept. The status line stays empty and
        // headerLengthMatches false, so a cut answer cannot pass for a good one.
        return reply;
    }
    reply.statusLine = reply.bytes.substr(0, lineEnd);
    reply.body = reply.bytes.substr(headEnd + 4);
    // The 2 keeps the line break of the last header, so the search for "\r\nContent-Length: N\r\n"
    // also works when that header comes last.
    const std::string head = reply.bytes.substr(0, headEnd + 2);
    reply.headerLengthMatches =
        head.find("\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n") !=
        std::string::npos;
    return reply;
}

// The run's token the fixture's server expects in action links.
const std::string kToken = "00112233445566778899aabbccddeeff";

// The target must already have a "?" part, since the token is added as a further parameter.
std::string withToken(const std::string& target) {
    return target + "&token=" + kToken;
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConsole(&console_);
        options_.actionToken = kToken;
    }
    // The order matters: the server thread is joined first, which makes loopResult_ readable
    // without a lock, and the console is taken away when that thread can no longer use it. A loop
    // that was asked to stop returns 0.
    void TearDown() override {
        if (server_.joinable()) {
            server_.request_stop();
            server_.join();
            EXPECT_EQ(loopResult_, 0);
        }
        setConsole(nullptr);
    }

    // Options are to be set before this call. Port 0 lets the system pick a free port, which
    // listener_.port then holds, so tests can run side by side. The listener is opened before the
    // thread starts, so a client can connect straight away.
    void start() {
        options_.report = actions_.action("report");
        options_.votekick = actions_.action("votekick");
        ASSERT_EQ(listener_.open(0, kLoopbackAddress), 0);
        server_ = std::jthread([this](std::stop_token stop) {
            loopResult_ = webAcceptLoop(listener_, state_, options_, stop);
        });
    }

    Socket connect() {
        Socket client;
        EXPECT_EQ(Socket::openTcp(client), 0);
        EXPECT_EQ(client.connect(SocketAddress{kLoopbackAddress, listener_.port}, kPatience), 0);
        return client;
    }

    static void sendAll(Socket& client, const std::string& bytes) {
        size_t sent = 0;
        EXPECT_EQ(client.send(bytes.data(), bytes.size(), sent, kPatience), 0);
    }

    // Everything the server sends until it closes (or resets) the connection.
    static std::string readToEnd(Socket& client) {
        std::string all;
        char buffer[4096];
        for (;;) {
            size_t received = 0;
            // Zero bytes mean an orderly close and an error such as a reset ends the reading as
            // well. A timeout also leaves the loop, but is reported as a failure first.
            const int32_t rc = client.recv(buffer, sizeof buffer, received, kPatience);
            EXPECT_NE(rc, kSocketTimedOut) << "the server kept the connection open";
            if (rc != 0 || received == 0) {
                return all;
            }
            all.append(buffer, received);
        }
    }

    // Uses one connection per request, as the server closes after its answer; that close is also
    // what ends the read.
    Reply exchange(const std::string& request) {
        Socket client = connect();
        sendAll(client, request);
        return parseReply(readToEnd(client));
    }

    // The Host header names port 3060 although the listener has another one: the server checks
    // that the name is local, not that the port is its own.
    static std::string get(const std::string& target,
                           const std::string& headers = "Host: localhost:3060\r\n") {
        return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
    }

    QuietConsole console_;
    GameState state_;
    Listener listener_;
    ActionLog actions_;
    WebServerOptions options_;
    // Starts at a value the loop does not return in these tests, so a thread that never stored its
    // result is noticed.
    int loopResult_ = -1;
    // Declared last and so destroyed first: the jthread stops and joins before the members its
    // loop uses go away.
    std::jthread server_;
};

TEST_F(WebServerTest, OneAnswerWithItsHeaderThenClose) {
    state_.gameFound = true;
    start();
    const Reply reply = exchange(get("/"));
    // Building the page after the reply gives the same bytes because nothing changes the state in
    // between.
    const std::string body = buildStatusPage(state_, kToken);
    EXPECT_EQ(reply.bytes,
              "HTTP/1.1 200 OK\r\nServer: morvellan\r\nContent-Type: text/html\r\n"
              "Accept-Ranges: bytes\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(WebServerTest, RoutesByTheTargetsFirstBytes) {
    enum Page { Status, Notice, Nothing, Report, Votekick };
    struct Route {
        bool gameFound;
        std::string request;
        Page page;
    };
    // Routes go by prefix and case, whatever the method: "/favicon.icon" counts as the icon, while
    // "/report" without "?", "/x/report?5" and "/Votekick?5" fall through to the status page. With
    // no game found, each target gets the notice, the icon and the actions included.
    const std::vector<Route> table = {
        {true, get("/"), Status},
        {true, get("/anything?else"), Status},
        {true, get("/favicon.ico"), Nothing},
        {true, get("/favicon.icon"), Nothing},
        {true, get(withToken("/report?5")), Report},
        {true, get(withToken("/votekick?7&x=1")), Votekick},
        {true, get("/report"), Status},
        {true, get("/x/report?5"), Status},
        {true, get("/Votekick?5"), Status},
        {true, "POST " + withToken("/report?9") + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         Report},
        {true, "DELETE / HTTP/1.1\r\n\r\n", Status},
        {false, get("/"), Notice},
        {false, get("/favicon.ico"), Notice},
        {false, get(withToken("/report?5")), Notice},
        {false, get(withToken("/votekick?5")), Notice},
    };
    start();
    for (const Route& route : table) {
        // The previous exchange has read up to the close, so its answer is complete before the
        // flag changes.
        state_.gameFound = route.gameFound;
        const Reply reply = exchange(route.request);
        const std::string what = route.request.substr(0, route.request.find('\r'));
        if (route.page == Nothing) {
            EXPECT_EQ(reply.bytes, "") << what;
            continue;
        }
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << what;
        EXPECT_TRUE(reply.headerLengthMatches) << what;
        switch (route.page) {
            case Status:
                EXPECT_EQ(reply.body, buildStatusPage(state_, kToken)) << what;
                break;
            case Notice:
                EXPECT_EQ(reply.body, buildNoticePage("Game is not running")) << what;
                break;
            case Report:
                EXPECT_EQ(reply.body, buildResultPage("report done")) << what;
                break;
            case Votekick:
                EXPECT_EQ(reply.body, buildResultPage("votekick done")) << what;
                break;
            // Dealt with before the switch; the case is here so that the switch names each Page
            // value.
            case Nothing:
                break;
        }
    }
    // The three routed actions ran once each, in order and with their full targets. Those sent
    // while no game was found left no trace.
    EXPECT_EQ(actions_.calls(),
              (std::vector<std::string>{"report " + withToken("/report?5"),
                                        "votekick " + withToken("/votekick?7&x=1"),
                                        "report " + withToken("/report?9")}));
}

TEST_F(WebServerTest, MalformedOrUnfinishedRequestsGetNothing) {
    state_.gameFound = true;
    start();
    // In turn: no space after the header's colon, no HTTP version in the request line, and line
    // feeds without carriage returns.
    for (const std::string& request :
         {std::string("GET / HTTP/1.1\r\nHost:localhost\r\n\r\n"), std::string("GET /\r\n\r\n"),
          std::string("GET / HTTP/1.1\nHost: localhost\n\n")}) {
        Socket client = connect();
        sendAll(client, request);
        client.shutdownSend();  // the browser gives up
        EXPECT_EQ(readToEnd(client), "") << request;
    }
}

TEST_F(WebServerTest, ForeignHostNamesAreRefused) {
    struct HostCase {
        const char* header;  // nullptr: no Host header
        bool served;
    };
    // A foreign name can resolve to the loopback address, but the browser still sends that name in
    // Host, and this tells such a request apart. Local names pass in either case with an optional
    // numeric port; an empty port, a letter in it or seven digits are refused, and so is a local
    // name that merely begins a longer one.
    const std::vector<HostCase> table = {
        {nullptr, true},
        {"localhost", true},
        {"localhost:3060", true},
        {"LocalHost:3060", true},
        {"127.0.0.1", true},
        {"127.0.0.1:1", true},
        {"[::1]", true},
        {"[::1]:3060", true},
        {"evil.example", false},
        {"evil.example:3060", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.example", false},
        {"localhost:", false},
        {"localhost:30a0", false},
        {"localhost:1234567", false},
        {"[::1", false},
        {"[::2]:3060", false},
        {"", false},
    };
    state_.gameFound = true;
    start();
    for (const HostCase& c : table) {
        const std::string name = c.header != nullptr ? c.header : "(none)";
        // The rule is tested directly first and then through the server; a request without the
        // header has no value to test directly.
        if (c.header != nullptr) {
            EXPECT_EQ(isLocalHostHeader(c.header), c.served) << name;
        }
        if (c.header != nullptr && *c.header == '\0') {
            continue;  // an empty value would swallow the request's last line
        }
        const std::string headers = c.header == nullptr ? "" : "Host: " + name + "\r\n";
        const Reply reply = exchange(get("/", headers));
        if (c.served) {
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << name;
            EXPECT_EQ(reply.body, buildStatusPage(state_, kToken)) << name;
        } else {
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden") << name;
            EXPECT_EQ(reply.body, buildResultPage(kRefusedHost)) << name;
        }
    }
}

// Parses a full request from the given headers, each of which must end in its own line break.
// Feeding has to report Complete, or the marks would be read from half a message.
bool crossSite(const std::string& headers) {
    HttpMessage message(kMaxRequestBytes);
    const std::string bytes = "GET /votekick?5 HTTP/1.1\r\n" + headers + "\r\n";
    EXPECT_EQ(message.feed(bytes.data(), bytes.size()), HttpReadStatus::Complete);
    return isCrossSiteRequest(message);
}

TEST(CrossSite, BrowserMarksDecide) {
    struct SiteCase {
        std::string headers;
        bool crossSite;
    };
    // Any one bad mark is enough: a local Origin does not make up for a foreign Referer. The site
    // is compared with Host as scheme, name and port together, so port 8080, https and
    // "localhost:3060.evil.example" all count as foreign to "localhost:3060". "same-site" is
    // refused as well, since it may be another host or port.
    const std::vector<SiteCase> table = {
        {"Host: localhost:3060\r\n", false},
        {"", false},
        {"Host: localhost:3060\r\nSec-Fetch-Site: none\r\n", false},
        {"Host: localhost:3060\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"Host: localhost:3060\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Host: localhost:3060\r\nSec-Fetch-Site: same-site\r\n", true},
        {"Host: localhost:3060\r\nReferer: http://localhost:3060/\r\n", false},
        {"Host: localhost:3060\r\nReferer: http://LOCALHOST:3060/?a\r\n", false},
        {"Host: localhost:3060\r\nReferer: http://localhost:3060\r\n", false},
        {"Host: 127.0.0.1:3060\r\nReferer: http://127.0.0.1:3060/\r\n", false},
        {"Host: localhost:3060\r\nOrigin: http://localhost:3060\r\n", false},
        {"Host: localhost:3060\r\nReferer: http://evil.example/page\r\n", true},
        {"Host: localhost:3060\r\nReferer: http://localhost:8080/\r\n", true},
        {"Host: localhost:3060\r\nReferer: https://localhost:3060/\r\n", true},
        {"Host: localhost:3060\r\nReferer: http://localhost:3060.evil.example/\r\n", true},
        {"Host: localhost:3060\r\nOrigin: null\r\n", true},
        {"Host: localhost:3060\r\nOrigin: http://evil.example\r\n", true},
        {"Host: localhost:3060\r\nOrigin: http://localhost:3060\r\nReferer: "
         "http://evil.example/\r\n",
         true},
        {"Referer: http://localhost:3060/\r\n", false},
        {"Referer: http://evil.example/\r\n", true},
        // An empty value before the mark must not hide it.
        {"Host: localhost:3060\r\nAccept-Language: \r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Accept-Language: \r\nOrigin: http://evil.example\r\n", true},
    };
    for (const SiteCase& c : table) {
        EXPECT_EQ(crossSite(c.headers), c.crossSite) << c.headers;
    }
}

TEST_F(WebServerTest, CrossSiteActionsAreRefusedAndDoNothing) {
    state_.gameFound = true;
    start();
    for (const std::string target : {"/report?5", "/votekick?5"}) {
        // These targets have no token either, yet the answer names the cross-site reason, so that
        // check comes before the token check.
        const Reply reply =
            exchange(get(target, "Host: localhost:3060\r\nSec-Fetch-Site: cross-site\r\n"));
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden") << target;
        EXPECT_EQ(reply.body, buildResultPage(kRefusedCrossSite)) << target;
    }
    // The same marks on the status page do not matter: it only shows.
    const Reply page = exchange(get("/", "Host: localhost:3060\r\nSec-Fetch-Site: cross-site\r\n"));
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    // The tool's own link still works.
    const Reply own = exchange(get(withToken("/votekick?5"),
                                   "Host: localhost:3060\r\nSec-Fetch-Site: same-origin\r\n"
                                   "Referer: http://localhost:3060/\r\n"));
    EXPECT_EQ(own.body, buildResultPage("votekick done"));
    EXPECT_EQ(actions_.calls(), std::vector<std::string>{"votekick " + withToken("/votekick?5")});
}

// A browser may send none of the marks the cross-site refusal reads; then
// only the run's token, which a page of another site cannot know, lets an
// action through.
TEST_F(WebServerTest, ActionsWithoutTheRunsTokenAreRefusedAndDoNothing) {
    state_.gameFound = true;
    start();
    // Has the right length and differs from the run's token in the last character alone, "e" for
    // "f".
    const std::string wrong = "00112233445566778899aabbccddeefe";
    for (const std::string action : {"/report?5", "/votekick?5"}) {
        // In turn: no token, an empty one, a wrong one, one character short, one too long, a
        // longer parameter name, and the name without its "=".
        for (const std::string& target :
             {action, action + "&token=", action + "&token=" + wrong,
              action + "&token=" + kToken.substr(1), action + "&token=" + kToken + "0",
              action + "&xtoken=" + kToken, action + "&token" + kToken}) {
            // The default headers carry neither Sec-Fetch-Site, Origin nor Referer, so the
            // cross-site check lets the request through to the token check.
            const Reply reply = exchange(get(target));
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden") << target;
            EXPECT_EQ(reply.body, buildResultPage(kRefusedNoToken)) << target;
        }
    }
    EXPECT_TRUE(actions_.calls().empty());
    // The token may stand anywhere among the parameters.
    const Reply reply = exchange(get("/report?5&a=b&token=" + kToken + "&c"));
    EXPECT_EQ(reply.body, buildResultPage("report done"));
    EXPECT_EQ(actions_.calls().size(), 1U);
}

TEST_F(WebServerTest, WithoutATokenEveryActionIsRefused) {
    // Undoes what SetUp stored, before the server starts. An empty token in the link would equal
    // the empty option, and must still not count as a match.
    options_.actionToken.clear();
    state_.gameFound = true;
    start();
    for (const std::string target : {"/report?5&token=", "/votekick?5&token="}) {
        EXPECT_EQ(exchange(get(target)).statusLine, "HTTP/1.1 403 Forbidden") << target;
    }
    EXPECT_TRUE(actions_.calls().empty());
}

TEST_F(WebServerTest, RequestSizeCapIsCrossedByOneByte) {
    options_.maxRequestBytes = 1024;
    state_.gameFound = true;
    start();
    const std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The head takes 23 bytes and the end 4, so 997 padding bytes make exactly 1024, which is
    // still accepted; the 998 below make 1025. Neither request has a Host header, which the server
    // allows.
    const std::string fits = head + std::string(1024 - head.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), 1024u);
    EXPECT_EQ(exchange(fits).body, buildStatusPage(state_, kToken));
    const std::string over = head + std::string(1025 - head.size() - end.size(), 'a') + end;
    EXPECT_EQ(exchange(over).bytes, "");
}

// A client that never finishes its request is dropped after the time limit;
// others are served meanwhile.
TEST_F(WebServerTest, SlowClientIsDroppedWhileOthersAreServed) {
    options_.requestTimeLimit = milliseconds(300);
    state_.gameFound = true;
    start();
    Socket slow = connect();
    sendAll(slow, "GET / HTTP/1.1\r\nHost: local");
    // Answered while the slow connection is still open, so one unfinished request does not hold up
    // the accept loop.
    EXPECT_EQ(exchange(get("/")).body, buildStatusPage(state_, kToken));
    EXPECT_EQ(readToEnd(slow), "");
    // The time limit also covers a client that connects and sends not a single byte.
    Socket silent = connect();
    EXPECT_EQ(readToEnd(silent), "");
}

// With every place taken by unfinished requests, a newcomer takes the place
// of the oldest: that one is closed unanswered long before its time limit,
// the newcomer is answered, and the younger one keeps its place.
TEST_F(WebServerTest, FullPoolDropsTheOldestUnfinishedRequest) {
    options_.maxHandlers = 2;
    // That is 120 seconds, while a read in the test gives up after 30, so a close by time limit
    // could not be mistaken for the drop.
    options_.requestTimeLimit = 4 * kPatience;  // a close seen in time is a drop
    state_.gameFound = true;
    start();
    Socket oldest = connect();
    sendAll(oldest, "GET / HT");
    // The accept loop takes the connections in the order they were made.
    Socket younger = connect();
    // The third connection meets a pool of two, so the oldest one has to make room for it.
    EXPECT_EQ(exchange(get("/")).body, buildStatusPage(state_, kToken));
    EXPECT_EQ(readToEnd(oldest), "");
    // Completing the request now proves that the younger connection was left open.
    sendAll(younger, get("/"));
    EXPECT_EQ(parseReply(readToEnd(younger)).body, buildStatusPage(state_, kToken));
}

// Many browsers at once, each with several requests in a row: every one is
// answered whole while the monitor's side changes the match meanwhile.
TEST_F(WebServerTest, ConcurrentClientsAreAllAnswered) {
    state_.gameFound = true;
    start();
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        // Keeps changing the chat and the player count, 0, 1, 2 and round again, until the clients
        // are through. The page can differ from one request to the next, so the clients check
        // status, length and the closing tag instead of an exact body.
        for (uint32_t n = 0; !done.load(); ++n) {
            state_.chatLog.append("line " + std::to_string(n));
            state_.presentCount = n % 3;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int r = 0; r < 10; ++r) {
                const Reply reply = exchange(get("/"));
                if (reply.statusLine == "HTTP/1.1 200 OK" && reply.headerLengthMatches &&
                    reply.body.find("</html>\n") != std::string::npos) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // Set after the clients have been joined, so the changes went on during their requests;
    // without it the join below would not return.
    done = true;
    monitor.join();
    // Eight clients with ten requests each.
    EXPECT_EQ(answered.load(), 80);
}

// A listener that was not opened makes the loop return 1 at once, unlike the 0 of a requested
// stop, so the call can run on the test's own thread.
TEST(WebAcceptLoop, ReturnsOneWithoutAListeningSocket) {
    Listener none;
    GameState state;
    EXPECT_EQ(webAcceptLoop(none, state, WebServerOptions{}), 1);
}

// Options with no actions set hold working callbacks that answer with a text, so the server has
// something to show instead of calling an empty one.
TEST(WebActions, NotAvailableSaysSoAndTakesNothing) {
    const WebServerOptions defaults;
    EXPECT_EQ(defaults.report("/report?5"), "Reporting is not available yet");
    EXPECT_EQ(defaults.votekick("/votekick?5"), "Votekick is not available yet");
}

}  // namespace
}  // namespace mv
