/*
 * Runs UpdateCheck over real loopback connections and compares what it prints, asks and opens with
 * what is expected. FixtureServer answers one connection from its own thread, FakeOffer plays the
 * user and records each call, and CaptureConsole collects the printed text. The server must be
 * listening before the check starts, and its thread is joined only after the check has returned,
 * because a held connection ends when the client hangs up. Name lookup is replaced by
 * fixedResolver where a test needs several addresses or none.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "platform/socket.h"
#include "tests/game/capture_console.h"

namespace mv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: only a failing test ever waits this long.
constexpr milliseconds kFixturePatience{30000};

// An update server on loopback for one connection: it keeps the request,
// sends its canned reply (unless silent), and then either closes or stays
// connected, saying nothing more, until the client hangs up.
class FixtureServer {
public:
    // With Close the client sees the end of the stream right after the reply. With Hold it gets no
    // such sign, so the check must finish by the reply's own framing or by its limits.
    enum class After { Close, Hold };

    // Port 0 lets the system pick a free port, which localAddress then reads back. The thread
    // starts last, once the socket is listening and port_ is set, so a client may connect as soon
    // as the constructor returns. EXPECT is used since ASSERT cannot return from a constructor.
    FixtureServer(std::string reply, After after, bool silent = false)
        : reply_(std::move(reply)), after_(after), silent_(silent) {
        EXPECT_EQ(Socket::openTcp(listener_), 0);
        EXPECT_EQ(listener_.bind(kLoopbackAddress, 0), 0);
        EXPECT_EQ(listener_.listen(4), 0);
        SocketAddress bound;
        EXPECT_EQ(listener_.localAddress(bound), 0);
        port_ = bound.port;
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses this object's members, so it has to end before they go; destroying a
    // std::thread that is still joinable would also terminate the program.
    ~FixtureServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The running thread holds a pointer to this object, so it must stay the only one.
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    uint16_t port() const { return port_; }
    std::string host() const { return strformat("127.0.0.1:%u", static_cast<unsigned>(port_)); }
    // Only after the check has returned and the server has been joined.
    std::string request() {
        // The server thread writes request_ without a lock, so the join has to come before the
        // read. Called before any client connects, this would wait until accept gives up. A second
        // call finds the thread already joined and just returns the text.
        if (thread_.joinable()) {
            thread_.join();
        }
        return request_;
    }

private:
    // Any failure or early hang-up while the request is being read ends the thread without a
    // reply; the test then notices through the check's output or the partial request.
    void serve() {
        Socket client;
        if (listener_.accept(client, nullptr, kFixturePatience) != 0) {
            return;
        }
        char piece[256];
        // TCP may split the request anywhere, even inside the blank line, so the search covers all
        // that has arrived and not just the last piece.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            size_t got = 0;
            if (client.recv(piece, sizeof piece, got, kFixturePatience) != 0 || got == 0) {
                return;
            }
            request_.append(piece, got);
        }
        if (!silent_) {
            // The result of the send is ignored: a client that gives up on an oversized reply may
            // hang up before all of it is sent, and the rows judge only what the check does.
            size_t sent = 0;
            (void)client.send(reply_.data(), reply_.size(), sent, kFixturePatience);
        }
        if (after_ == After::Hold) {
            // Until the client hangs up (or gives up on the reply).
            for (;;) {
                size_t got = 0;
                // What arrives here is thrown away; zero bytes means that the client has closed
                // its side.
                if (client.recv(piece, sizeof piece, got, kFixturePatience) != 0 || got == 0) {
                    break;
                }
            }
        }
        (void)client.shutdownSend();
    }

    std::string reply_;
    After after_;
    bool silent_;
    Socket listener_;
    uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

// Gives the same answer to every question and only records addresses, so no browser is started by
// a test.
class FakeOffer final : public UpdateOffer {
public:
    explicit FakeOffer(bool yes) : yes_(yes) {}
    bool askYesNo(const std::string& question, const std::string& caption) override {
        questions.push_back(question);
        captions.push_back(caption);
        return yes_;
    }
    void openAddress(const std::string& address) override { opened.push_back(address); }

    std::vector<std::string> questions;
    std::vector<std::string> captions;
    std::vector<std::string> opened;

private:
    bool yes_;
};

// Short limits keep the silent-server rows quick; a slow machine only makes
// those rows end the same way sooner.
UpdateCheckLimits testLimits() {
    UpdateCheckLimits limits;
    limits.connectTimeout = milliseconds(5000);
    // Must stay well below kFixturePatience, so that with a silent server it is the check that
    // gives up first and not the fixture.
    limits.timeLimit = milliseconds(1500);
    return limits;
}

// Content-Length is counted from the body, so it always matches: "1.2.0" declares 5. Rows that
// need a wrong or missing length spell out their reply.
std::string okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // Sockets have to be started before a FixtureServer opens one; a fatal failure here keeps the
    // test body from running.
    void SetUp() override { ASSERT_EQ(startSockets(), 0); }
    CaptureConsole console_;
};

TEST_F(UpdateCheckTest, SendsTheRequestBytesInOnePiece) {
    FixtureServer server(okReply("1.1.0\r\nhttp://dl.example/m.zip"), FixtureServer::After::Close);
    FakeOffer offer(false);
    UpdateCheck(server.host(), offer, testLimits());
    // Compares the whole request, so an added, missing or reordered header fails. The Host value
    // is expected to include the port, just as it was passed in.
    EXPECT_EQ(server.request(), "GET /version.txt HTTP/1.1\r\nHost: " + server.host() +
                                    "\r\nContent-Type: text\r\n\r\n");
    EXPECT_EQ(console_.text(), "Checking version..\nVersion is up to date..\n");
}

TEST_F(UpdateCheckTest, RepliesTable) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\n1.2.0\r\n\r\n12\r\nhttp://dl.example/\r\n0\r\n\r\n";
    struct Row {
        const char* name;
        std::string reply;
        FixtureServer::After after;
        bool silent;
        // What the user says if asked. Rows that expect no question keep this true, so that a
        // wrongly asked one could go on to open an address and show up in opened too.
        bool answer;
        std::string printed;  // after "Checking version..\n"
        bool asked;
        std::vector<std::string> opened;
    };
    const auto close = FixtureServer::After::Close;
    const auto hold = FixtureServer::After::Hold;
    const std::string newLine = "New version, 1.2.0, is available\n";
    const std::string error = "Error retrieving version information..\n";
    // The rows treat 1.1.0 as the current version and expect any other text to be offered, with no
    // ordering, so 1.0.9 is offered as well. The version line is cut at the LF less the character
    // before it, which turns "1.1.0" without a CR into "1.1.". The reply closed early declares 100
    // bytes but carries 12. In the escape row the bytes 1b and 07 are each expected to be printed
    // as '?'.
    const Row rows[] = {
        {"up to date, CR LF",
         okReply("1.1.0\r\nhttp://dl.example/m.zip"),
         close,
         false,
         true,
         "Version is up to date..\n",
         false,
         {}},
        {"up to date, reply held open",
         okReply("1.1.0\r\nhttp://dl.example/m.zip"),
         hold,
         false,
         true,
         "Version is up to date..\n",
         false,
         {}},
        {"LF alone drops the version's last character",
         okReply("1.1.0\nhttp://dl.example/m.zip"),
         close,
         false,
         false,
         "New version, 1.1., is available\n",
         true,
         {}},
        {"older version is offered all the same, Yes opens",
         okReply("1.0.9\r\nhttps://dl.example/m.zip\r\n"),
         close,
         false,
         true,
         "New version, 1.0.9, is available\n",
         true,
         {"https://dl.example/m.zip"}},
        {"newer version, No opens nothing",
         okReply("1.2.0\r\nhttp://dl.example/m.zip"),
         close,
         false,
         false,
         newLine,
         true,
         {}},
        {"404",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!",
         close,
         false,
         true,
         error,
         false,
         {}},
        {"status must be exactly 200",
         "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
         close,
         false,
         true,
         error,
         false,
         {}},
        {"closed before the declared body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1.2.0\r\nhttp:",
         close,
         false,
         true,
         error,
         false,
         {}},
        {"no content-length: empty body, nothing more",
         "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n1.2.0\r\nhttp://dl.example/",
         close,
         false,
         true,
         "",
         false,
         {}},
        {"chunked reply read whole, server keeps the connection",
         chunked,
         hold,
         false,
         true,
         newLine,
         true,
         {"http://dl.example/"}},
        {"chunked reply cut before its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n1.2.0\r\n\r\n",
         close,
         false,
         true,
         error,
         false,
         {}},
        {"chunked reply with broken framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n1.2.0\r\n\r\n",
         hold,
         false,
         true,
         error,
         false,
         {}},
        {"body without a line feed", okReply("1.2.0"), close, false, true, "", false, {}},
        {"lines ended by LF alone never complete",
         "HTTP/1.1 200 OK\nContent-Length: 5\n\n1.2.0",
         close,
         false,
         true,
         error,
         false,
         {}},
        {"file: address refused",
         okReply("1.2.0\r\nfile:///usr/bin/xterm\r\n"),
         close,
         false,
         true,
         newLine + "Download address refused..\n",
         false,
         {}},
        {"path address refused",
         okReply("1.2.0\r\nC:\\Windows\\System32\\calc.exe"),
         close,
         false,
         true,
         newLine + "Download address refused..\n",
         false,
         {}},
        {"command line refused",
         okReply("1.2.0\r\nhttp://x/ && calc.exe"),
         close,
         false,
         true,
         newLine + "Download address refused..\n",
         false,
         {}},
        {"escape bytes never reach the terminal",
         okReply("1.2\x1b]0;owned\x07\r\nhttp://dl.example/"),
         close,
         false,
         false,
         "New version, 1.2?]0;owned?, is available\n",
         true,
         {}},
        {"server that never answers", "", hold, true, true, error, false, {}},
        {"reply larger than the cap",
         "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n1.2.0\r\nhttp://dl.example/" +
             std::string(30000, 'x'),
         hold,
         false,
         true,
         error,
         false,
         {}},
        {"header block larger than the cap",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(30000, 'x') + "\r\n\r\n",
         hold,
         false,
         true,
         error,
         false,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The console is shared by all rows, so the text of the row before must go first.
        console_.clear();
        FakeOffer offer(row.answer);
        {
            // The inner block joins the server thread before the results are checked and the next
            // row starts. UpdateCheck has hung up by then, which is what releases a held
            // connection.
            FixtureServer server(row.reply, row.after, row.silent);
            UpdateCheck(server.host(), offer, testLimits());
        }
        EXPECT_EQ(console_.text(), "Checking version..\n" + row.printed);
        EXPECT_EQ(offer.questions.size(), row.asked ? 1U : 0U);
        // The size check above does not stop the test, so an empty list has to be ruled out before
        // its first element is read.
        if (row.asked && !offer.questions.empty()) {
            EXPECT_EQ(offer.questions[0],
                      "Would you like to download the new version of Morvellan?");
            // Rows that ask print just the "New version" line, and the caption is expected to be
            // that line without its line feed.
            EXPECT_EQ(offer.captions[0] + "\n", row.printed);
        }
        EXPECT_EQ(offer.opened, row.opened);
    }
}

// A resolver that hands out a fixed list, as a name with several addresses
// would resolve.
std::vector<uint32_t> gResolved;
// Ignores the name and hands out gResolved, so a test picks the outcome by filling the list; an
// empty one reports that the host was not found.
int32_t fixedResolver(const std::string&, std::vector<uint32_t>& addresses) {
    addresses = gResolved;
    return addresses.empty() ? kSocketHostNotFound : 0;
}

TEST_F(UpdateCheckTest, TriesEveryAddressUntilOneAccepts) {
    FixtureServer server(okReply("1.1.0\r\nhttp://dl.example/"), FixtureServer::After::Close);
    // Loopback addresses nobody listens on refuse at once; only the last is
    // the server's.
    gResolved = {0x7F000002, 0x7F000003, kLoopbackAddress};
    FakeOffer offer(false);
    // The default limits: some systems take a while to report a refusal.
    UpdateCheck(strformat("updates.example:%u", static_cast<unsigned>(server.port())), offer, {},
                fixedResolver);
    EXPECT_EQ(console_.text(), "Checking version..\nVersion is up to date..\n");
    // The Host header must carry the name that was asked for and not the address that accepted.
    // The port differs from run to run, so the match stops at the colon.
    EXPECT_NE(server.request().find("Host: updates.example:"), std::string::npos);
}

TEST_F(UpdateCheckTest, NoServerToBeFound) {
    // A port that nobody listens on: picked free, then released.
    uint16_t closedPort = 0;
    {
        Socket probe;
        ASSERT_EQ(Socket::openTcp(probe), 0);
        // Bound but never set to listen; the number is read back before the block ends and the
        // probe goes away.
        ASSERT_EQ(probe.bind(kLoopbackAddress, 0), 0);
        SocketAddress bound;
        ASSERT_EQ(probe.localAddress(bound), 0);
        closedPort = bound.port;
    }
    // Each entry fails for its own reason: a refused connection, a name under the reserved
    // .invalid domain, a port that is not a number, and port 0. All are expected to end in the
    // same message with no question asked.
    const std::string hosts[] = {
        strformat("127.0.0.1:%u", static_cast<unsigned>(closedPort)),
        "name.that.does.not.resolve.invalid",
        "127.0.0.1:notaport",
        "127.0.0.1:0",
    };
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        console_.clear();
        FakeOffer offer(true);
        UpdateCheck(host, offer, testLimits());
        EXPECT_EQ(console_.text(), "Checking version..\nError finding version server..\n");
        EXPECT_TRUE(offer.questions.empty());
    }
    // The list is global and may still hold addresses from another test; emptied, it makes
    // fixedResolver fail.
    gResolved.clear();
    console_.clear();
    FakeOffer offer(true);
    UpdateCheck("updates.example", offer, testLimits(), fixedResolver);
    EXPECT_EQ(console_.text(), "Checking version..\nError finding version server..\n");
}

}  // namespace
}  // namespace mv
