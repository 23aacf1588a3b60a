// One connection per handler thread at a time, bounded: the accept loop
// hands each connection to a pool of handler threads, so a flood of
// connections costs a bounded number of threads. Threads are kept while work
// comes (starting a thread per connection costs more than building the page)
// and end when idle. Each handler owns its connection and has a deadline for
// the request, so a client that sends nothing, or sends slowly, holds its
// thread for a bounded time only. When every place is taken by connections
// whose request is still unfinished, the oldest of them is dropped to make
// room: otherwise a local program that keeps connections open (or a page
// that makes the browser do so) would lock the user out of his own page
// for as long as it keeps doing it. Connections whose request is complete are
// never dropped; while those alone fill the pool, a new connection is closed
// at once, unanswered.
//
// The page and its links belong to the local user. The Host check keeps a
// page of another site, whose name was made to point at 127.0.0.1 (DNS
// rebinding), from reading the page; the cross-site check keeps any web
// page from making the tool report or vote by linking to an action.
#include "web/web_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/format.h"
#include "common/host_port.h"
#include "common/stoppable_sleep.h"
#include "common/text.h"
#include "net/unfinished_connections.h"
#include "web/action_token.h"

namespace mv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After a failed accept (out of descriptors, for instance) the loop waits
// this long before trying again rather than spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// A loop that can be stopped also looks at its stop token this often, for
// systems where shutting the listener down does not wake a waiting accept.
// A loop that cannot be stopped waits in accept without any limit.
constexpr std::chrono::milliseconds kAcceptStopCheck{1000};
// After the answer the connection is read to its end for at most this long
// before it is closed, so that bytes the client sent beyond its request do
// not turn the close into a reset that could destroy the answer in flight.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 64 * 1024;
// A handler thread with no connection to serve for this long ends.
constexpr std::chrono::seconds kHandlerIdleTime{60};
// How often a handler waiting for its request looks whether it was dropped,
// for systems where shutting a socket down does not wake a waiting read.
constexpr std::chrono::milliseconds kDropCheck{200};

// A connection while the pool holds it. `reading` (under the pool's mutex)
// says the request is not complete yet, so the connection may be dropped;
// `dropped` tells its handler, which looks at it between reads.
struct HeldConnection {
    Socket socket;
    bool reading = true;
    std::atomic<bool> dropped{false};
};

// Serves one connection. `requestRead` is called once the request is
// complete; false means the connection was dropped meanwhile: no answer.
using ServeConnection = std::function<void(Socket& socket, const std::atomic<bool>* dropped,
                                           const std::function<bool()>& requestRead)>;

// The handler threads: started on demand up to the bound, kept while work
// comes, ended after kHandlerIdleTime without any. A connection counts
// against the bound from the moment it is handed over until its handler is
// done; dropped connections leave at once, and no more than `limit` of them
// are waited for at a time, so at most twice `limit` connections are ever
// held. Shared with every handler thread, so the last one may still be
// leaving when the accept loop has already returned.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
public:
    HandlerPool(uint32_t limit, ServeConnection serve) : limit_(limit), serve_(std::move(serve)) {}

    // Hands the connection to a handler, dropping the oldest unfinished
    // request when every place is taken; false (and the connection is closed
    // by the caller) when there is no room or no thread can start.
    bool submit(Socket& connection) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (held_.size() - dropping_ >= limit_ && !makeRoom()) {
            return false;
        }
        auto held = std::make_shared<HeldConnection>();
        held->socket = std::move(connection);
        held_.push_back(held);
        pending_.push_back(held);
        if (pending_.size() <= idle_) {
            wake_.notify_one();
            return true;
        }
        if (threads_ < limit_) {
            try {
                std::thread([self = shared_from_this()] { self->run(); }).detach();
                ++threads_;
                return true;
            } catch (const std::system_error&) {
            }
        }
        if (threads_ == 0) {
            // Nobody would ever take it.
            connection = std::move(held->socket);
            pending_.pop_back();
            held_.pop_back();
            return false;
        }
        return true;  // the next handler to finish takes it
    }

    // Ends the idle handlers at once and waits until every thread is gone;
    // connections already handed over are handled first.
    void stopAndWait() {
        std::unique_lock<std::mutex> hold(mutex_);
        stopping_ = true;
        wake_.notify_all();
        wake_.wait(hold, [this] { return threads_ == 0; });
    }

private:
    // Caller holds mutex_. The socket may be shut down from here while its
    // handler waits in a read: the handler closes it only after taking it
    // out of held_, under the same mutex.
    bool makeRoom() {
        if (dropping_ >= limit_ || !dropOldestUnfinished(held_)) {
            return false;
        }
        ++dropping_;
        return true;
    }

    // False when the connection was dropped before its request completed.
    bool markRead(HeldConnection& held) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!held.reading) {
            return false;
        }
        held.reading = false;
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            if (pending_.empty()) {
                ++idle_;
                const bool work = wake_.wait_for(hold, kHandlerIdleTime,
                                                 [this] { return !pending_.empty() || stopping_; });
                --idle_;
                if (!work || pending_.empty()) {
                    --threads_;
                    wake_.notify_all();
                    return;
                }
            }
            std::shared_ptr<HeldConnection> held = std::move(pending_.front());
            pending_.pop_front();
            hold.unlock();
            serve_(held->socket, &held->dropped, [this, &held] { return markRead(*held); });
            hold.lock();
            held_.remove(held);
            if (held->dropped.load()) {
                --dropping_;
            }
            held->socket.close();
        }
    }

    const uint32_t limit_;
    const ServeConnection serve_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // All guarded by mutex_.
    std::list<std::shared_ptr<HeldConnection>> held_;  // oldest first
    std::deque<std::shared_ptr<HeldConnection>> pending_;
    uint32_t threads_ = 0;
    uint32_t idle_ = 0;
    uint32_t dropping_ = 0;
    bool stopping_ = false;
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The scheme and authority of an Origin or Referer value ("http://host:port"),
// or empty when it has none.
std::string_view originOf(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return {};
    }
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

bool sameOriginAsServer(std::string_view url, const std::optional<std::string_view>& host) {
    const std::string_view origin = originOf(url);
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() ||
        !equalsIgnoreCase(origin.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    const std::string_view authority = origin.substr(kScheme.size());
    if (host.has_value()) {
        return equalsIgnoreCase(authority, *host);
    }
    return isLocalHostHeader(authority);
}

void answer(Socket& socket, const HttpMessage& request, GameState& state,
            const WebServerOptions& options) {
    const std::string_view target = request.secondToken();
    const std::string_view site = options.communitySiteBase;
    const auto host = request.header("host");
    if (host.has_value() && !isLocalHostHeader(*host)) {
        sendPage(socket, buildResultPage(kRefusedHost, site), options.sendTimeLimit,
                 "403 Forbidden");
        return;
    }
    const bool report = startsWith(target, "/report?");
    const bool votekick = startsWith(target, "/votekick?");
    if ((report || votekick) && isCrossSiteRequest(request)) {
        sendPage(socket, buildResultPage(kRefusedCrossSite, site), options.sendTimeLimit,
                 "403 Forbidden");
        return;
    }
    if (!state.gameFound.load()) {
        sendPage(socket, buildNoticePage("Game is not running", site), options.sendTimeLimit);
        return;
    }
    if (startsWith(target, "/favicon.ico")) {
        return;
    }
    // Defence in depth beside the browser's marks, which a browser may not
    // send: only a link read from this run's page carries the token.
    if ((report || votekick) && !targetCarriesToken(target, options.actionToken)) {
        sendPage(socket, buildResultPage(kRefusedNoToken, site), options.sendTimeLimit,
                 "403 Forbidden");
        return;
    }
    // A link of the match page leads back there.
    const std::string_view back = targetHasParameter(target, kFromMatchParameter) ? "/match" : "/";
    if (report) {
        sendPage(socket, buildResultPage(options.report(target), site, back),
                 options.sendTimeLimit);
        return;
    }
    if (votekick) {
        sendPage(socket, buildResultPage(options.votekick(target), site, back),
                 options.sendTimeLimit);
        return;
    }
    if (target == "/match" || startsWith(target, "/match?")) {
        const MatchView view =
            options.matchView ? options.matchView() : matchViewOf(state, nowMillis());
        sendPage(socket, buildMatchPage(view, options.actionToken, site), options.sendTimeLimit);
        return;
    }
    sendPage(socket, buildStatusPage(state, options.actionToken, site), options.sendTimeLimit);
}

}  // namespace

WebAction actionNotAvailable(std::string what) {
    return
        [message = std::move(what) + " is not available yet"](std::string_view) { return message; };
}

bool isLocalHostHeader(std::string_view host) {
    const auto parts = splitHostPortText(host);
    if (!parts.has_value()) {
        return false;
    }
    const std::string_view name = parts->name;
    return equalsIgnoreCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool isCrossSiteRequest(const HttpMessage& request) {
    if (const auto site = request.header("sec-fetch-site")) {
        if (equalsIgnoreCase(*site, "cross-site") || equalsIgnoreCase(*site, "same-site")) {
            return true;
        }
    }
    const auto host = request.header("host");
    for (std::string_view name : {"origin", "referer"}) {
        if (const auto value = request.header(name)) {
            if (!sameOriginAsServer(*value, host)) {
                return true;
            }
        }
    }
    return false;
}

int32_t sendPage(Socket& socket, std::string_view body, std::chrono::milliseconds timeLimit,
                 std::string_view status) {
    // Header and body go out in one piece: a second small write would wait
    // for the peer's delayed acknowledgement of the first.
    std::string answer = "HTTP/1.1 ";
    answer.append(status);
    answer.append(
        "\r\nServer: morvellan\r\nContent-Type: text/html\r\nAccept-Ranges: bytes\r\n"
        "Content-Length: ");
    answer.append(std::to_string(body.size()));
    answer.append("\r\nConnection: close\r\n\r\n");
    answer.append(body);
    size_t sent = 0;
    return socket.send(answer.data(), answer.size(), sent, timeLimit);
}

namespace {

void serveWebConnection(Socket& socket, GameState& state, const WebServerOptions& options,
                        const std::atomic<bool>* dropped,
                        const std::function<bool()>& requestRead) {
    HttpMessage request(options.maxRequestBytes);
    const SteadyClock::time_point deadline = SteadyClock::now() + options.requestTimeLimit;
    char piece[kRequestReadPiece];
    HttpReadStatus status = HttpReadStatus::Incomplete;
    while (status == HttpReadStatus::Incomplete) {
        if (dropped != nullptr && dropped->load()) {
            break;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            break;
        }
        if (dropped != nullptr) {
            left = std::min(left, kDropCheck);
        }
        size_t received = 0;
        const int32_t rc = socket.recv(piece, sizeof piece, received, left);
        if (rc == kSocketTimedOut) {
            continue;  // the deadline and the drop are looked at above
        }
        if (rc != 0 || received == 0) {
            break;
        }
        status = request.feed(piece, received);
    }
    const bool complete = status == HttpReadStatus::Complete && (!requestRead || requestRead());
    if (complete) {
        answer(socket, request, state, options);
    }
    socket.shutdownSend();
    if (complete) {
        const SteadyClock::time_point lingerEnd = SteadyClock::now() + kLingerTime;
        size_t drained = 0;
        while (drained < kLingerBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lingerEnd - SteadyClock::now());
            size_t received = 0;
            if (left.count() <= 0 || socket.recv(piece, sizeof piece, received, left) != 0 ||
                received == 0) {
                break;
            }
            drained += received;
        }
    }
}

}  // namespace

void handleWebRequest(Socket socket, GameState& state, const WebServerOptions& options) {
    serveWebConnection(socket, state, options, nullptr, {});
    socket.close();
}

int webAcceptLoop(Listener& listener, GameState& state, const WebServerOptions& options,
                  const std::stop_token& stop) {
    if (!listener.socket.isOpen()) {
        return 1;
    }
    const auto shared = std::make_shared<const WebServerOptions>(options);
    const auto handlers = std::make_shared<HandlerPool>(
        shared->maxHandlers, [&state, shared](Socket& connection, const std::atomic<bool>* dropped,
                                              const std::function<bool()>& requestRead) {
            serveWebConnection(connection, state, *shared, dropped, requestRead);
        });
    const std::stop_callback wake(stop, [&listener] { listener.socket.shutdown(); });
    const std::chrono::milliseconds acceptWait =
        stop.stop_possible() ? kAcceptStopCheck : kNoTimeout;
    while (!stop.stop_requested()) {
        Socket connection;
        const int32_t rc = listener.socket.accept(connection, nullptr, acceptWait);
        if (rc == kSocketTimedOut) {
            continue;
        }
        if (rc != 0) {
            sleepFor(stop, kAcceptRetryPause);
            continue;
        }
        // Beyond the bound the connection is closed unanswered as it goes.
        handlers->submit(connection);
    }
    handlers->stopAndWait();
    return 0;
}

}  // namespace mv
