// The libcurl sender against receivers on loopback: an address is judged
// as connected to, whatever its spelling; a refused one gets no
// connection at all; Retry-After comes back; and whatever went wrong, the
// panel is told the same.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/notify/notifier.h"

namespace mv::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A receiver on one loopback address that counts its connections.
class Receiver {
public:
    // What a connection gets back; NotHttp sends a banner of another protocol in place of an HTTP
    // response.
    enum class Answer { Ok, NotFound, TooMany, NotHttp };

    // On `address` at `port` (0: the system's choice).
    Receiver(const std::string& address, Answer answer, uint16_t port = 0)
        : answer_(answer), acceptor_(io_) {
        const tcp::endpoint at(asio::ip::make_address(address), port);
        acceptor_.open(at.protocol());
        if (at.address().is_v6()) {
            acceptor_.set_option(asio::ip::v6_only(true));
        }
        acceptor_.bind(at);
        acceptor_.listen();
        // Must come before the thread starts: run() returns at once when no work is pending, and
        // nothing would then be accepted.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Receiver() {
        // An accept is normally still pending, so run() would not end by itself. The join then
        // makes sure no handler touches the members while they are destroyed.
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Read by the test's thread while the receiver's thread counts, hence the atomic.
    size_t connections() const { return connections_.load(); }

private:
    // One client's socket and buffers. The handlers hold it by shared_ptr, so it lives until the
    // last pending operation on it is done.
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        asio::streambuf in;
        std::string out;
    };

    void accept() {
        auto connection = std::make_shared<Connection>(io_);
        acceptor_.async_accept(connection->socket, [this, connection](boost::system::error_code e) {
            if (e) {
                return;
            }
            // Counted before anything is answered, so a client that has its response can rely on
            // the count including it.
            ++connections_;
            serve(connection);
            // Queues the next accept, which also keeps run() busy; after an error the chain ends.
            accept();
        });
    }

    void serve(const std::shared_ptr<Connection>& connection) {
        // Answers without waiting for a request.
        if (answer_ == Answer::NotHttp) {
            reply(connection, "SSH-2.0-OpenSSH_9.2\r\n");
            return;
        }
        asio::async_read_until(
            connection->socket, connection->in, "\r\n\r\n",
            [this, connection](boost::system::error_code e, size_t headerBytes) {
                if (e) {
                    return;
                }
                // headerBytes ends just after the blank line, but the read may have taken in more
                // than that; what follows in the buffer is the start of the body.
                const std::string head(asio::buffers_begin(connection->in.data()),
                                       asio::buffers_begin(connection->in.data()) +
                                           static_cast<std::ptrdiff_t>(headerBytes));
                size_t length = 0;
                if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
                    // 16 is the length of "Content-Length: ". Without that header the length stays
                    // 0 and no body is awaited.
                    length = std::stoul(head.substr(at + 16));
                }
                // Only the missing part of the body is read. For the 2 bytes of "{}", 2 already
                // buffered leave 0 to read, and 0 buffered leave 2.
                const size_t have = connection->in.size() - headerBytes;
                asio::async_read(connection->socket, connection->in,
                                 asio::transfer_exactly(length > have ? length - have : 0),
                                 [this, connection](boost::system::error_code, size_t) {
                                     reply(connection, status());
                                 });
            });
    }

    std::string status() const {
        switch (answer_) {
            case Answer::Ok:
                return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            case Answer::NotFound:
                return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            case Answer::TooMany:
                return "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 2\r\nContent-Length: "
                       "0\r\nConnection: close\r\n\r\n";
            case Answer::NotHttp:
                // serve() has already answered this kind, so it does not get here.
                break;
        }
        return {};
    }

    void reply(const std::shared_ptr<Connection>& connection, std::string text) {
        // asio::buffer only points at the bytes, so the text has to live in the connection until
        // the write completes.
        connection->out = std::move(text);
        asio::async_write(connection->socket, asio::buffer(connection->out),
                          [connection](boost::system::error_code, size_t) {
                              // The client may have closed first, which makes no difference to the
                              // test.
                              boost::system::error_code ignored;
                              connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    const Answer answer_;
    // Declared before the acceptor, which is built on it and must be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

// A loopback port nothing listens on (bound, then let go).
uint16_t closedPort() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the probe is still open; returning closes it.
    return probe.local_endpoint().port();
}

std::string replaced(std::string text, const std::string& port) {
    // The text must contain PORT: otherwise find() gives npos and replace() throws.
    text.replace(text.find("PORT"), 4, port);
    return text;
}

TEST(PostJson, APrivateReceiverIsReachedOnlyWhenAllowedWhateverItsSpelling) {
    Receiver v4("127.0.0.1", Receiver::Answer::Ok);
    std::unique_ptr<Receiver> v6;
    try {
        // Same port as the IPv4 receiver, so one port number fits all the patterns, and localhost
        // works whichever family it resolves to.
        v6 = std::make_unique<Receiver>("::1", Receiver::Answer::Ok, v4.port());
    } catch (const boost::system::system_error&) {
        // No IPv6 loopback here, or the port is taken on it: the IPv4
        // spellings are still judged.
    }
    // Most of these are one address: 0x7f000001 is 127*2^24+1 = 2130706433, 0177 is octal for 127,
    // 127.1 fills the middle with zeros, and ::ffff: wraps the IPv4 address in an IPv6 one.
    const std::vector<std::string> urls = {
        "http://127.0.0.1:PORT/hook",
        "http://localhost:PORT/hook",
        "http://0x7f000001:PORT/hook",
        "http://2130706433:PORT/hook",
        "http://127.1:PORT/hook",
        "http://0177.0.0.1:PORT/hook",
        "http://[::ffff:127.0.0.1]:PORT/hook",
        "http://[::1]:PORT/hook",
    };
    const auto reached = [&] { return v4.connections() + (v6 ? v6->connections() : 0); };
    for (const std::string& pattern : urls) {
        // The brackets are part of the match, so the ::ffff: spelling, which ends at the IPv4
        // receiver, is still tried.
        if (!v6 && pattern.find("[::1]") != std::string::npos) {
            continue;
        }
        const std::string url = replaced(pattern, std::to_string(v4.port()));
        const size_t before = reached();
        // Default rules first: the refusal has to come without a connection, then the same address
        // must work once private receivers are allowed.
        const SendResult refused = postJson(url, "{}", ReceiverRules{});
        EXPECT_FALSE(refused.delivered) << url;
        EXPECT_TRUE(refused.refused) << url << ": " << refused.error;
        EXPECT_EQ(reached(), before) << url << ": nothing may connect";
        ReceiverRules allowing;
        allowing.allowPrivate = true;
        const SendResult sent = postJson(url, "{}", allowing);
        EXPECT_TRUE(sent.delivered) << url << ": " << sent.error;
        EXPECT_EQ(reached(), before + 1) << url;
    }
}

TEST(PostJson, TheServersOwnListenerIsRefusedEvenWhenPrivateReceiversAreAllowed) {
    Receiver own("127.0.0.1", Receiver::Answer::Ok);
    ReceiverRules rules;
    rules.allowPrivate = true;
    rules.listeners = {{mappedIpv4({0, 0, 0, 0}), own.port()}};
    const SendResult result =
        postJson("http://127.0.0.1:" + std::to_string(own.port()) + "/", "{}", rules);
    EXPECT_TRUE(result.refused) << result.error;
    EXPECT_EQ(own.connections(), 0U);
}

TEST(PostJson, ARetryAfterComesBackWithA429) {
    Receiver busy("127.0.0.1", Receiver::Answer::TooMany);
    ReceiverRules rules;
    rules.allowPrivate = true;
    const SendResult result =
        postJson("http://127.0.0.1:" + std::to_string(busy.port()) + "/", "{}", rules);
    EXPECT_FALSE(result.delivered);
    // A busy answer differs from a refusal: the receiver was reached, and its 2 seconds come back
    // as 2000 ms.
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.retryAfterMillis, 2000);
    EXPECT_EQ(result.error, "the receiver answered 429");
}

// The panel's text after giving up, for a receiver that is refused, one
// that does not listen, one that is not HTTP, and one that answers 404:
// the same for all four, while the console hears what each was.
TEST(PostJson, EveryFailureLooksTheSameToThePanel) {
    Receiver notHttp("127.0.0.1", Receiver::Answer::NotHttp);
    Receiver notFound("127.0.0.1", Receiver::Answer::NotFound);
    Receiver own("127.0.0.1", Receiver::Answer::Ok);
    ReceiverRules rules;
    rules.allowPrivate = true;
    rules.listeners = {{mappedIpv4({127, 0, 0, 1}), own.port()}};
    auto store = openStore("sqlite::memory:", 2);
    for (const uint16_t port : {own.port(), closedPort(), notHttp.port(), notFound.port()}) {
        Webhook hook;
        hook.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
        hook.events = static_cast<int64_t>(EventKind::ModeratorBan);
        store->addWebhook(hook, "root", 1);
    }
    std::mutex linesMutex;
    std::vector<std::string> lines;
    NotifierOptions options;
    // No further tries, so the first failure is already the give-up that the store records.
    options.retryMillis = {};
    // The callbacks use rules, lines and the mutex by reference; these and the store are declared
    // earlier and so outlive the notifier.
    Notifier notifier(
        *store,
        [&rules](const std::string& url, const std::string& body) {
            return postJson(url, body, rules);
        },
        [&](const std::string& line) {
            const std::lock_guard lock(linesMutex);
            lines.push_back(line);
        },
        options);
    notifier.start();
    StoreEvent ban;
    ban.kind = EventKind::ModeratorBan;
    ban.player = 76561198000000001;
    const auto allFailed = [&] {
        const auto hooks = store->webhooks();
        return std::all_of(hooks.begin(), hooks.end(),
                           [](const Webhook& hook) { return hook.failures > 0; });
    };
    // Until the thread has read the webhooks an event goes nowhere: send
    // one now and then, bounded, until each has failed.
    for (int i = 0; i < 200 && !allFailed(); ++i) {
        notifier.handle(ban);
        std::this_thread::sleep_for(50ms);
    }
    notifier.stop();
    for (const Webhook& hook : store->webhooks()) {
        EXPECT_GT(hook.failures, 0) << hook.url;
        EXPECT_EQ(hook.lastError, kWebhookFailureText) << hook.url;
    }
    // The refusal holds through the notifier too, however many events the loop sent.
    EXPECT_EQ(own.connections(), 0U);
    const std::lock_guard lock(linesMutex);
    // Looks for a part of a line, since the lines carry more than the cause and their number
    // depends on how many events were sent.
    const auto said = [&lines](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(), [&part](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(said("not sent to 127.0.0.1, which a webhook may not reach."));
    EXPECT_TRUE(said("the receiver answered 404"));
}

}  // namespace
}  // namespace mv::server
