#include "server/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace mv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read while waiting for a request.
constexpr size_t kReadChunk = 4096;
// After a failed accept (out of descriptors, say) the listener pauses this
// long instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr const char* kHtmlPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool hasHeader(const Response& response, std::string_view name) {
    return std::any_of(response.headers.begin(), response.headers.end(), [&](const auto& header) {
        return beast::iequals(header.first, beast::string_view(name.data(), name.size()));
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// What a listener's connections share; no Asio object, so connections that
// outlive the listener's acceptor (until the pool ends) stay valid.
struct ListenerState {
    Handler handler;
    int64_t maxBodyBytes = 0;
    std::atomic<int64_t> open{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<ListenerState> listener,
               const HttpLimits& limits, const std::function<void(const std::string&)>& log)
        : stream_(std::move(socket)),
          listener_(std::move(listener)),
          limits_(limits),
          log_(log),
          deadline_(Clock::now() + std::chrono::milliseconds(limits.headerMillis)) {
        boost::system::error_code ec;
        const auto remote = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? std::string() : remote.address().to_string();
    }
    ~Connection() { listener_->open.fetch_sub(1); }

    void start() { waitForRequest(); }

private:
    void waitForRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        parser_->body_limit(static_cast<std::uint64_t>(listener_->maxBodyBytes));
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        // The first request's header time runs from the connection; a later
        // one's from its first byte, after up to idleMillis of quiet.
        if (first_) {
            stream_.expires_at(deadline_);
        } else {
            stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
        }
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t bytes) {
                                    if (ec) {
                                        // Quiet, or gone, before a request began: nothing to
                                        // answer.
                                        self->close();
                                        return;
                                    }
                                    self->buffer_.commit(bytes);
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
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) {
                                        self->refuse(ec);
                                        return;
                                    }
                                    self->readBody();
                                });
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

    void readWholeBody() {
        stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->refuse(ec);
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
        send(std::move(response), 11, false, false);
    }

    static std::string obsoleteReason(int status) {
        return std::string(http::obsolete_reason(static_cast<http::status>(status)));
    }

    Request makeRequest() const {
        const auto& message = parser_->get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query = request.target.substr(question + 1);
        }
        for (const auto& field : message) {
            request.headers.emplace_back(lower(std::string(field.name_string())),
                                         std::string(field.value()));
        }
        request.body = message.body();
        request.peer = peer_;
        request.now = nowMillis();
        if (!limits_.trustProxy.empty() && peer_ == limits_.trustProxy) {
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
        Request request = makeRequest();
        const bool head = request.method == "HEAD";
        if (head) {
            request.method = "GET";
        }
        Response response;
        try {
            response = listener_->handler(request);
        } catch (const std::exception& e) {
            log_(std::string("A page failed: ") + e.what());
            response = Response{500, "text/plain; charset=utf-8", {}, "Internal Server Error\n"};
        }
        const auto& message = parser_->get();
        send(std::move(response), message.version(), message.keep_alive(), head);
    }

    void send(Response response, unsigned version, bool keepAlive, bool head) {
        addMissingSecurityHeaders(response);
        auto reply = std::make_shared<http::response<http::string_body>>();
        reply->version(version == 10 ? 10 : 11);
        reply->result(static_cast<unsigned>(response.status));
        reply->set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers) {
            if (beast::iequals(name, "connection")) {
                keepAlive = keepAlive && !beast::iequals(value, "close");
                continue;
            }
            if (beast::iequals(name, "content-length")) {
                continue;
            }
            reply->insert(name, value);
        }
        const size_t length = response.body.size();
        if (!head) {
            reply->body() = std::move(response.body);
        }
        reply->content_length(length);
        reply->keep_alive(keepAlive);
        stream_.expires_after(std::chrono::milliseconds(limits_.idleMillis));
        http::async_write(
            stream_, *reply,
            [self = shared_from_this(), reply, keepAlive](beast::error_code ec, size_t) {
                if (ec || !keepAlive) {
                    self->close();
                    return;
                }
                self->first_ = false;
                self->waitForRequest();
            });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<ListenerState> listener_;
    const HttpLimits& limits_;
    const std::function<void(const std::string&)>& log_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    bool first_ = true;
    Clock::time_point deadline_;
};

}  // namespace

HttpLimits httpLimits(const ServerSettings& settings) {
    return HttpLimits{settings.maxConnections, settings.maxBodyBytes, settings.headerMillis,
                      settings.idleMillis, settings.trustProxy};
}

void addMissingSecurityHeaders(Response& response) {
    const auto add = [&](const char* name, const char* value) {
        if (!hasHeader(response, name)) {
            response.headers.emplace_back(name, value);
        }
    };
    add("X-Content-Type-Options", "nosniff");
    add("Referrer-Policy", "no-referrer");
    add("X-Frame-Options", "DENY");
    if (response.contentType.rfind("text/html", 0) == 0) {
        add("Content-Security-Policy", kHtmlPolicy);
    }
}

Response notFound() {
    return Response{404, "text/plain; charset=utf-8", {}, "Not Found\n"};
}

struct HttpServer::Impl {
    struct Acceptor {
        tcp::acceptor socket;
        std::shared_ptr<ListenerState> state;
        asio::steady_timer retry;
    };

    HttpLimits limits;
    std::function<void(const std::string&)> log;
    asio::io_context io;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    std::vector<std::thread> threads;
    std::atomic<bool> failedAcceptLogged{false};

    void accept(Acceptor& acceptor) {
        acceptor.socket.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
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
            if (acceptor.state->open.fetch_add(1) >= limits.maxConnections) {
                acceptor.state->open.fetch_sub(1);
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(std::move(socket), acceptor.state, limits, log)
                    ->start();
            }
            accept(acceptor);
        });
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

ListenAddress HttpServer::listen(const ListenAddress& at, Handler handler, int64_t maxBodyBytes) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(at.address, ec);
    if (ec) {
        throw std::runtime_error(at.address + " is not an address to listen on.");
    }
    const tcp::endpoint endpoint(address, at.port);
    const std::string named = at.address + ":" + std::to_string(at.port);
    auto acceptor = std::make_unique<Impl::Acceptor>(
        Impl::Acceptor{tcp::acceptor(impl_->io), std::make_shared<ListenerState>(),
                       asio::steady_timer(impl_->io)});
    acceptor->state->handler = std::move(handler);
    acceptor->state->maxBodyBytes = maxBodyBytes > 0 ? maxBodyBytes : impl_->limits.maxBodyBytes;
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

void HttpServer::start(int threads) {
    if (threads <= 0) {
        threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    }
    for (int i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] { impl_->io.run(); });
    }
}

void HttpServer::stop() {
    if (!impl_) {
        return;
    }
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
