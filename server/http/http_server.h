// The server's HTTP/1.1 side on Boost.Beast: listeners, a fixed pool of I/O
// threads, per-connection limits, and the hand-over of each request to the
// listener's Handler as a plain Request.
//
// Per connection: the header block must arrive within headerMillis of the
// connection's accept (or, between keep-alive requests, of its first byte),
// else the connection is closed without an answer; a header block over
// kMaxHeaderBytes is 431, a body over maxBodyBytes 413, a malformed request
// 400, each followed by a close. A connection waits idleMillis for its next
// request; a body gets a few seconds and its length at minBodyBytesPerSecond
// (a chunked one, the body limit's length), and the reply idleMillis. Every
// reply carries Content-Length and the security headers; HEAD is answered
// as GET without the body.
//
// Each listener holds at most maxConnections open, and at most
// maxConnectionsPerAddress from one client address (the connection's own
// address; the trustProxy address has no such cap). A newcomer over its
// address's cap is closed at once. When the listener is full, a connection
// from the network (v4NetworkBits, v6NetworkBits) holding the most slots,
// and at least as many as the newcomer's, is closed to make room: of those
// idle (waiting for a request to begin) or receiving their request below
// minBodyBytesPerSecond since its first byte, the one idle longest or
// furthest behind. Only when none may go is the newcomer closed at once.
// So the queue never fills with connections nobody serves, clients that
// hold connections without asking or with a request head and no body
// cannot shut others out, and the many addresses of one network share that
// network's slots (connection_table.h).
//
// A handler's deferred response (message.h) is queued on a WorkerPool of
// `workers` threads, in its kind's queue of `workQueue` jobs, as the work
// of the network the client's address is in (`networkOf`); the connection
// reads nothing more until the work's answer is written. When there is no
// room for it (worker_pool.h), or another network's job takes its room,
// the client gets 503 with Retry-After at once, and the console says so
// at most once a minute with the number refused since it last did.
//
// Every answer is counted in metrics(): by listener, by the route that the
// listener's RouteNames picks for the request (requests too malformed to
// have one as "malformed"), by status, and with the time from the end of
// the request to the end of the reply; and the connections opened, open
// and refused, the workers' queue wait and its refusals.
//
// Threads: start() runs the I/O threads and the workers; handlers run on
// the I/O threads, deferred work on the workers, any number at once (one at
// a time per connection). stop() may be called from any thread but not
// from a handler or deferred work; work already running finishes first,
// work still queued is dropped unrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/handler.h"
#include "server/http/listen_address.h"
#include "server/metrics/metrics.h"

namespace mv::server {

constexpr size_t kMaxHeaderBytes = 8 * 1024;

struct HttpLimits {
    int64_t maxConnections = 1024;  // per listener
    int64_t maxConnectionsPerAddress = 32;
    int64_t maxBodyBytes = 64 * 1024;
    // Also the least rate of a request as a whole, from its first byte:
    // below it, a connection may go for a newcomer when the listener is full.
    int64_t minBodyBytesPerSecond = 8192;
    // A connection counts towards its address's network: the first this
    // many bits of an IPv4 and of an IPv6 address.
    int v4NetworkBits = 24;
    int v6NetworkBits = 48;
    int64_t headerMillis = 5000;
    int64_t idleMillis = 30000;
    // The reverse proxy whose X-Forwarded-For is believed ("TrustProxy");
    // empty believes no one.
    std::string trustProxy;
    // Threads for deferred work, and how many jobs of each kind may wait
    // for one.
    int workers = 2;
    int64_t workQueue = 256;
    // The network a client's address (the forwarded one behind the
    // proxy) counts in for its share of the work queues; none: each
    // address counts alone. Called on the I/O threads.
    std::function<std::string(std::string_view)> networkOf;
};

// How a listener's requests are named in the metrics: `names` is the fixed
// list (its last entry also takes what `of` does not place), and `of`
// gives a request's index in it. No `of`: every request is the last name.
struct RouteNames {
    std::string listener;
    std::vector<std::string> names{"other"};
    std::function<size_t(const Request&)> of;
};

class HttpServer {
public:
    // `log` takes one console line; it may be called from any thread.
    HttpServer(HttpLimits limits, std::function<void(const std::string&)> log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (before start()). Returns the address really bound
    // (port 0 becomes the chosen port). Throws std::runtime_error with one
    // clear sentence when the address cannot be used. `maxBodyBytes`, when
    // above 0, replaces the limits' body limit on this listener.
    ListenAddress listen(const ListenAddress& at, Handler handler, int64_t maxBodyBytes = 0,
                         RouteNames routes = {});

    // Starts `threads` I/O threads (0: one per core).
    void start(int threads);
    // Stops accepting, ends every connection and joins the threads.
    void stop();

    const HttpMetrics& metrics() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mv::server
