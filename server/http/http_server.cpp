#include "server/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "server/http/connection_table.h"
#include "server/http/security_headers.h"
#include "server/http/worker_pool.h"

namespace mv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read while waiting for a request.
constexpr size_t kReadChunk = 4096;

// A connection keeps its reply buffer between requests up to this size; a
// larger one (an export, a long page) is given back once written, so that
// idle kept-alive connections do not each hold their largest reply.
constexpr size_t kKeptReplyBytes = 64 * 1024;
// A body's time beyond its length at the least rate: a round trip or two,
// and a slow start.
constexpr int64_t kBodyGraceMillis = 5000;
// After a failed accept (out of descriptors, say) the listener pauses this
// long instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Refusals for want of room in the work queues are said at most this often.
constexpr std::chrono::minutes kBusyLineEvery{1};

class Connection;
using ConnectionId = ConnectionTable::Id;

// The worker pool as connections see it: a refused job is counted, and the
// console hears of refusals at most once a minute. No Asio object either,
// for the same reason as ListenerState.
class Offload {
public:
    Offload(const std::function<void(const std::string&)>& log, HttpMetrics& metrics)
        : log_(log), metrics_(metrics) {}

    void start(int workers, int64_t queueLimit) {
        const MutexLock lock(mutex_);
        queueLimit_ = std::max<int64_t>(1, queueLimit);
        pool_ = std::make_unique<WorkerPool>(workers, static_cast<size_t>(queueLimit_));
    }

    // False when the job was refused (no room, or stopping): the caller
    // answers 503 itself. `refuse` answers 503 for a job that was queued
    // and then gave its room to another network's; it runs on the thread
    // of the submit that took the room.
    bool submit(WorkKind kind, const std::string& network, std::function<void()> job,
                std::function<void()> refuse) {
        WorkerPool* pool = nullptr;
        {
            const MutexLock lock(mutex_);
            pool = pool_.get();
        }
        QueuedJob queued{[this, job = std::move(job), at = Clock::now()]() mutable {
                             metrics_.workWaited(Clock::now() - at);
                             job();
                         },
                         [this, refuse = std::move(refuse)] {
                             noteRefusal();
                             refuse();
                         }};
        if (pool != nullptr && pool->submit(kind, network, std::move(queued))) {
            return true;
        }
        noteRefusal();
        return false;
    }

    void stop() {
        std::unique_ptr<WorkerPool> pool;
        {
            const MutexLock lock(mutex_);
            pool = std::move(pool_);
        }
        // Joined outside the lock: finishing work may still submit, and
        // is then refused.
        if (pool) {
            pool->stop();
        }
    }

private:
    void noteRefusal() {
        metrics_.workRefused();
        std::string line;
        {
            const MutexLock lock(mutex_);
            ++refused_;
            const auto now = Clock::now();
            if (lastLine_.has_value() && now - *lastLine_ < kBusyLineEvery) {
                return;
            }
            lastLine_ = now;
            line = "Busy: a work queue (" + std::to_string(queueLimit_) +
                   " waiting of each kind) is full, or a network holds its share; refused " +
                   std::to_string(refused_) + (refused_ == 1 ? " request" : " requests") +
                   " with 503 since the last such line.";
            refused_ = 0;
        }
        log_(line);
    }

    const std::function<void(const std::string&)>& log_;
    HttpMetrics& metrics_;
    Mutex mutex_;
    std::unique_ptr<WorkerPool> pool_ GUARDED_BY(mutex_);
    int64_t queueLimit_ GUARDED_BY(mutex_) = 0;
    int64_t refused_ GUARDED_BY(mutex_) = 0;
    std::optional<Clock::time_point> lastLine_ GUARDED_BY(mutex_);
};

// Deferred work run to its final answer; what it throws becomes a 500.
Response settleSafely(std::function<Response()>& work,
                      const std::function<void(const std::string&)>& log) {
    try {
        return settle(work());
    } catch (const std::exception& e) {
        log(std::string("A page failed: ") + e.what());
        return Response{500, "text/plain; charset=utf-8", {}, "Internal Server Error\n", {}};
    }
}

// What a listener's connections share; no Asio object, so connections that
// outlive the listener's acceptor (until the pool ends) stay valid.
struct ListenerState {
    ListenerState(Handler servedBy, int64_t bodyLimit, const HttpLimits& limits,
                  std::function<size_t(const Request&)> namer, ListenerMetrics& counted)
        : handler(std::move(servedBy)),
          maxBodyBytes(bodyLimit),
          routeOf(std::move(namer)),
          metrics(counted),
          table(ConnectionTable::Limits{limits.maxConnections, limits.maxConnectionsPerAddress,
                                        limits.trustProxy, limits.v4NetworkBits,
                                        limits.v6NetworkBits, limits.minBodyBytesPerSecond}) {}

    bool busy(ConnectionId id) {
        const MutexLock lock(mutex);
        return table.busy(id);
    }
    void idle(ConnectionId id) {
        const auto now = Clock::now();
        const MutexLock lock(mutex);
        table.idle(id, now);
    }
    void release(ConnectionId id) {
        const MutexLock lock(mutex);
        table.release(id);
        connections.erase(id);
    }

    RouteMetrics& route(const Request& request) const {
        return metrics.route(routeOf ? routeOf(request) : std::numeric_limits<size_t>::max());
    }

    const Handler handler;
    const int64_t maxBodyBytes;
    const std::function<size_t(const Request&)> routeOf;
    ListenerMetrics& metrics;
    Mutex mutex;
    ConnectionTable table GUARDED_BY(mutex);
    // Every admitted connection, so that an evicted one can be closed. Only
    // weak: a connection lives as long as its handlers (and must not end
    // while this lock is held, since its destructor takes it).
    std::unordered_map<ConnectionId, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
};

// Every handler of a connection runs on its own strand, one at a time:
// the stream's deadline closes the socket from a handler of its timer,
// which must never run beside a read handler that closes it too. close()
// may run any number of times; from outside the strand only closeSoon().
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `socket` was accepted onto a strand of its own; the first request's
    // header time starts now.
    Connection(tcp::socket socket, std::shared_ptr<ListenerState> listener, ConnectionId id,
               std::shared_ptr<RequestMeter> meter, std::string peer, const HttpLimits& limits,
               const std::function<void(const std::string&)>& log, Offload& offload)
        : strand_(socket.get_executor()),
          stream_(std::move(socket)),
          listener_(std::move(listener)),
          id_(id),
          meter_(std::move(meter)),
          limits_(limits),
          log_(log),
          offload_(offload),
          peer_(std::move(peer)),
          deadline_(Clock::now() + std::chrono::milliseconds(limits.headerMillis)) {
        listener_->metrics.opened();
    }
    ~Connection() {
        listener_->metrics.closed();
        listener_->release(id_);
    }

    // Both may be called from any thread; they run on the strand.
    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->waitForRequest(); });
    }
    void closeSoon() {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

private:
    void waitForRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        parser_->body_limit(static_cast<std::uint64_t>(listener_->maxBodyBytes));
        if (buffer_.size() > 0) {
            meter_->begin(Clock::now(), static_cast<int64_t>(buffer_.size()));
            readHeader();  // the next request is already here
            return;
        }
        // Waiting for a request to begin: the one to go first when the
        // listener is full.
        listener_->idle(id_);
        // The first request's header time runs from the connection; a later
        // one's from its first byte, after up to idleMillis of quiet.
        if (first_) {
            stream_.expires_at(deadline_);
        } else {
            stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
        }
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t bytes) {
                                    // Quiet, gone, or evicted before a request began:
                                    // nothing to answer.
                                    if (ec || !self->listener_->busy(self->id_)) {
                                        self->close();
                                        return;
                                    }
                                    self->buffer_.commit(bytes);
                                    self->meter_->begin(Clock::now(), static_cast<int64_t>(bytes));
                                    if (!self->first_) {
                                        self->deadline_ =
                                            Clock::now() +
                                            std::chrono::milliseconds(self->limits_.headerMillis);
                                    }
                                    self->readHeader();
                                });
    }

    void readHeader() {
        stream_.expires_at(deadline_);
        parsed_ = 0;
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t bytes) {
                                    if (ec) {
                                        self->refuse(ec);
                                        return;
                                    }
                                    self->progressed(bytes);
                                    self->readBody();
                                });
    }

    // What the parser took, and what waits in the buffer behind it, is
    // what the client has sent of this request: the table judges its rate
    // by that.
    void progressed(size_t parsed) {
        parsed_ += parsed;
        meter_->received(static_cast<int64_t>(parsed_ + buffer_.size()));
    }

    void readBody() {
        if (parser_->is_done()) {
            respond();
            return;
        }
        const auto& header = parser_->get();
        if (beast::iequals(header[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
            asio::async_write(stream_, asio::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) {
                                      self->close();
                                      return;
                                  }
                                  self->readWholeBody();
                              });
            return;
        }
        readWholeBody();
    }

    // The body's time: the grace and its length at the least rate; a body
    // of unknown length (chunked) is given the time of the largest allowed.
    std::chrono::milliseconds bodyTime() const {
        const auto length = parser_->content_length();
        const uint64_t bytes =
            length.has_value() ? *length : static_cast<uint64_t>(listener_->maxBodyBytes);
        return std::chrono::milliseconds(
            kBodyGraceMillis +
            static_cast<int64_t>(bytes * 1000 /
                                 static_cast<uint64_t>(limits_.minBodyBytesPerSecond)));
    }

    void readWholeBody() {
        stream_.expires_after(bodyTime());
        parser_->eager(true);
        readMoreBody();
    }

    // Piece by piece, so that the table sees the body arrive; the body's
    // time set above holds for all its pieces.
    void readMoreBody() {
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t bytes) {
                                  if (ec) {
                                      self->refuse(ec);
                                      return;
                                  }
                                  self->progressed(bytes);
                                  if (!self->parser_->is_done()) {
                                      self->readMoreBody();
                                      return;
                                  }
                                  self->respond();
                              });
    }

    // A request that cannot be served: one short answer where one makes
    // sense, then the connection ends. A slow header block gets none: the
    // stream closes the socket when its time runs out.
    void refuse(beast::error_code ec) {
        int status = 400;
        if (ec == http::error::header_limit) {
            status = 431;
        } else if (ec == http::error::body_limit) {
            status = 413;
        } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                   ec == http::error::partial_message || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            close();
            return;
        }
        Response response;
        response.status = status;
        response.contentType = "text/plain; charset=utf-8";
        response.body = obsoleteReason(status) + "\n";
        counted_ = &listener_->metrics.malformed();
        requestEnded_ = Clock::now();
        send(std::move(response), 11, false, false);
    }

    static std::string obsoleteReason(int status) {
        return std::string(http::obsolete_reason(static_cast<http::status>(status)));
    }

    // Takes the body out of the parser: it is made anew per request.
    Request makeRequest() {
        auto& message = parser_->get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query = request.target.substr(question + 1);
        }
        for (const auto& field : message) {
            request.headers.emplace_back(lowerAscii(std::string(field.name_string())),
                                         std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.peer = peer_;
        request.now = nowMillis();
        if (!limits_.trustProxy.empty() && peer_ == limits_.trustProxy) {
            request.forwarded = true;
            if (const auto forwarded = request.header("x-forwarded-for")) {
                // The proxy appends the address it saw; earlier entries are
                // the client's own claims.
                std::string_view last = forwarded->substr(forwarded->rfind(',') + 1);
                while (!last.empty() && last.front() == ' ') {
                    last.remove_prefix(1);
                }
                while (!last.empty() && last.back() == ' ') {
                    last.remove_suffix(1);
                }
                boost::system::error_code ec;
                const auto address = asio::ip::make_address(std::string(last), ec);
                if (!ec) {
                    request.peer = address.to_string();
                }
            }
        }
        return request;
    }

    void respond() {
        // All in: from here the time is the server's, and the connection is
        // not one to evict; unless it was already, its request unserved.
        meter_->done();
        if (meter_->evicted()) {
            close();
            return;
        }
        requestEnded_ = Clock::now();
        Request request = makeRequest();
        counted_ = &listener_->route(request);
        const bool head = request.method == "HEAD";
        if (head) {
            request.method = "GET";
        }
        Response response;
        try {
            response = listener_->handler(request);
        } catch (const std::exception& e) {
            log_(std::string("A page failed: ") + e.what());
            response =
                Response{500, "text/plain; charset=utf-8", {}, "Internal Server Error\n", {}};
        }
        const auto& message = parser_->get();
        const unsigned version = message.version();
        const bool keepAlive = message.keep_alive();
        if (!response.isDeferred()) {
            send(std::move(response), version, keepAlive, head);
            return;
        }
        // Nothing is read meanwhile: the answer comes back to this strand,
        // and one request at a time keeps a connection's answers in order.
        const std::string network =
            limits_.networkOf ? limits_.networkOf(request.peer) : request.peer;
        const auto answer = [self = shared_from_this(), version, keepAlive, head](Response done) {
            asio::post(self->strand_,
                       [self, done = std::move(done), version, keepAlive, head]() mutable {
                           if (self->closed_) {
                               return;  // closed while the work ran: nobody to answer
                           }
                           self->send(std::move(done), version, keepAlive, head);
                       });
        };
        const bool queued = offload_.submit(
            response.kind, network,
            [self = shared_from_this(), work = std::move(response.deferred), answer]() mutable {
                answer(settleSafely(work, self->log_));
            },
            [answer] { answer(busy()); });
        if (!queued) {
            send(busy(), version, keepAlive, head);
        }
    }

    static Response busy() {
        Response response{
            503, "text/plain; charset=utf-8", {}, "Busy: try again in a moment.\n", {}};
        response.headers.emplace_back("Retry-After", "1");
        return response;
    }

    // The reply is printed into one buffer the connection keeps, and goes
    // out in one write: no message object, field list or serializer per
    // request, and the buffer's capacity is reused by the next reply. The
    // bytes are those Beast would print for the same fields in the same
    // order: Content-Type, the handler's headers, Content-Length and,
    // where the version's default is not meant, Connection.
    void send(Response response, unsigned version, bool keepAlive, bool head) {
        addMissingSecurityHeaders(response);
        const bool http10 = version == 10;
        for (const auto& [name, value] : response.headers) {
            if (beast::iequals(name, "connection")) {
                keepAlive = keepAlive && !beast::iequals(value, "close");
            }
        }
        const int status = response.status;
        std::string& out = out_;
        out.clear();
        out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(response.status);
        out += ' ';
        const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
        out.append(reason.data(), reason.size());
        out += "\r\nContent-Type: ";
        out += response.contentType;
        out += "\r\n";
        for (const auto& [name, value] : response.headers) {
            if (beast::iequals(name, "connection") || beast::iequals(name, "content-length")) {
                continue;
            }
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "Content-Length: ";
        out += std::to_string(response.body.size());
        out += "\r\n";
        if (!http10 && !keepAlive) {
            out += "Connection: close\r\n";
        } else if (http10 && keepAlive) {
            out += "Connection: keep-alive\r\n";
        }
        out += "\r\n";
        if (!head) {
            out += response.body;
        }
        stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
        asio::async_write(
            stream_, asio::buffer(out_),
            [self = shared_from_this(), keepAlive, status](beast::error_code ec, size_t) {
                if (self->counted_ != nullptr) {
                    self->counted_->answered(status, Clock::now() - self->requestEnded_);
                    self->counted_ = nullptr;
                }
                if (self->out_.capacity() > kKeptReplyBytes) {
                    std::string().swap(self->out_);
                }
                if (ec || !keepAlive) {
                    self->close();
                    return;
                }
                self->first_ = false;
                self->waitForRequest();
            });
    }

    // On the strand only. The stream may have closed the socket already
    // (its deadline passed); every later call finds it done.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    // A copy of the stream's own executor, for posting from other threads
    // without touching the stream.
    const asio::any_io_executor strand_;
    beast::tcp_stream stream_;
    const std::shared_ptr<ListenerState> listener_;
    const ConnectionId id_;
    const std::shared_ptr<RequestMeter> meter_;
    const HttpLimits& limits_;
    const std::function<void(const std::string&)>& log_;
    Offload& offload_;
    beast::flat_buffer buffer_;
    std::string out_;  // the reply being written
    std::optional<http::request_parser<http::string_body>> parser_;
    const std::string peer_;
    size_t parsed_ = 0;  // of the request being read
    bool first_ = true;
    bool closed_ = false;
    Clock::time_point deadline_;
    // The request being answered: where its answer is counted, and when it
    // had been read.
    RouteMetrics* counted_ = nullptr;
    Clock::time_point requestEnded_;
};

}  // namespace

Response notFound() {
    return Response{404, "text/plain; charset=utf-8", {}, "Not Found\n", {}};
}

struct HttpServer::Impl {
    struct Acceptor {
        tcp::acceptor socket;
        std::shared_ptr<ListenerState> state;
        asio::steady_timer retry;
    };

    HttpLimits limits;
    std::function<void(const std::string&)> log;
    // Before the io_context: connections held by its handlers refer to
    // these.
    HttpMetrics metrics;
    Offload offload{log, metrics};
    asio::io_context io;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    std::vector<std::thread> threads;
    std::atomic<bool> failedAcceptLogged{false};

    void accept(Acceptor& acceptor) {
        // Each connection gets a strand of its own: its handlers then run
        // one at a time, whichever I/O thread takes them.
        acceptor.socket.async_accept(
            asio::make_strand(io), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                if (ec) {
                    if (!failedAcceptLogged.exchange(true)) {
                        log("Accepting a connection failed: " + ec.message());
                    }
                    acceptor.retry.expires_after(kAcceptRetry);
                    acceptor.retry.async_wait([this, &acceptor](beast::error_code waited) {
                        if (!waited) {
                            accept(acceptor);
                        }
                    });
                    return;
                }
                admit(acceptor, std::move(socket));
                accept(acceptor);
            });
    }

    // Serves the newcomer, perhaps in place of an idle or slow connection,
    // or closes it at once (see ConnectionTable::admit).
    void admit(Acceptor& acceptor, tcp::socket socket) {
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);  // gone already
            return;
        }
        ListenerState& state = *acceptor.state;
        std::string peer = remote.address().to_string();
        std::shared_ptr<Connection> connection;
        std::weak_ptr<Connection> evicted;
        {
            const MutexLock lock(state.mutex);
            auto admission = state.table.admit(peer, Clock::now());
            if (admission.admitted) {
                if (admission.evicted) {
                    const auto found = state.connections.find(*admission.evicted);
                    if (found != state.connections.end()) {
                        evicted = std::move(found->second);
                        state.connections.erase(found);
                    }
                }
                connection = std::make_shared<Connection>(
                    std::move(socket), acceptor.state, *admission.admitted,
                    std::move(admission.meter), std::move(peer), limits, log, offload);
                state.connections.emplace(*admission.admitted, connection);
            } else {
                if (admission.overAddressCap) {
                    state.metrics.refusedForAddress();
                } else {
                    state.metrics.refusedFull();
                }
                socket.close(ec);  // over its address's cap, or nothing to evict
                return;
            }
        }
        // Taken out of the lock first: the last owner's going ends the
        // connection, whose destructor takes the lock.
        if (const auto victim = evicted.lock()) {
            state.metrics.evicted();
            victim->closeSoon();
        }
        connection->start();
    }
};

HttpServer::HttpServer(HttpLimits limits, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = std::move(limits);
    impl_->log = std::move(log);
}

HttpServer::~HttpServer() {
    stop();
}

ListenAddress HttpServer::listen(const ListenAddress& at, Handler handler, int64_t maxBodyBytes,
                                 RouteNames routes) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(at.address, ec);
    if (ec) {
        throw std::runtime_error(at.address + " is not an address to listen on.");
    }
    const tcp::endpoint endpoint(address, at.port);
    const std::string named = at.address + ":" + std::to_string(at.port);
    auto acceptor = std::make_unique<Impl::Acceptor>(Impl::Acceptor{
        tcp::acceptor(impl_->io),
        std::make_shared<ListenerState>(
            std::move(handler), maxBodyBytes > 0 ? maxBodyBytes : impl_->limits.maxBodyBytes,
            impl_->limits, std::move(routes.of),
            impl_->metrics.addListener(routes.listener.empty() ? named : routes.listener,
                                       std::move(routes.names))),
        asio::steady_timer(impl_->io)});
    auto& socket = acceptor->socket;
    if (socket.open(endpoint.protocol(), ec); !ec) {
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        socket.bind(endpoint, ec);
    }
    if (!ec) {
        socket.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec == asio::error::address_in_use) {
        throw std::runtime_error("Cannot listen on " + named + ": the port is in use.");
    }
    if (ec == asio::error::access_denied) {
        throw std::runtime_error("Cannot listen on " + named +
                                 ": permission denied (ports below 1024 need root or "
                                 "CAP_NET_BIND_SERVICE).");
    }
    if (ec) {
        throw std::runtime_error("Cannot listen on " + named + ": " + ec.message() + ".");
    }
    const auto bound = socket.local_endpoint();
    impl_->accept(*acceptor);
    impl_->acceptors.push_back(std::move(acceptor));
    return ListenAddress{bound.address().to_string(), bound.port()};
}

const HttpMetrics& HttpServer::metrics() const {
    return impl_->metrics;
}

void HttpServer::start(int threads) {
    if (threads <= 0) {
        threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    }
    impl_->offload.start(impl_->limits.workers, impl_->limits.workQueue);
    for (int i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] { impl_->io.run(); });
    }
}

void HttpServer::stop() {
    if (!impl_) {
        return;
    }
    // Work first: what runs finishes and posts its answer to an io_context
    // that still runs; what waits is dropped.
    impl_->offload.stop();
    impl_->io.stop();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    impl_->threads.clear();
    impl_->acceptors.clear();
}

}  // namespace mv::server
