// The server's requests and responses as plain values, apart from the HTTP
// library: every page, the SOAP service and the JSON API are functions from
// a Request to a Response, so tests call them without sockets.
//
// A handler whose answer needs the database or a password hash returns
// defer(work) instead of blocking: the HTTP layer runs the work on a worker
// thread and sends what it returns, so the I/O threads stay free for the
// tools' ban-list queries. The work names its kind: each kind waits in a
// queue of its own (worker_pool.h), so that a flood of one kind never
// turns away another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::server {

// What deferred work is, for the workers' queues.
enum class WorkKind {
    Page,      // pages, the JSON API, health and metrics: what is not below
    Report,    // the ban service's AddInfraction
    Evidence,  // a tool's match evidence
    LogIn,     // a password or a code at the panel's log-in
    Export,    // the panel's ban export
};
constexpr size_t kWorkKinds = 5;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // target up to '?'
    std::string query;   // after '?', without it
    // Header names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;  // the client's address, as text
    // Came from the TrustProxy address: `peer` is the client its
    // X-Forwarded-For named (the proxy's own address when it named none),
    // never a client on this machine.
    bool forwarded = false;
    int64_t now = 0;  // ms since the epoch, taken when the request was read

    std::optional<std::string_view> header(std::string_view lowerName) const {
        for (const auto& [name, value] : headers) {
            if (name == lowerName) {
                return value;
            }
        }
        return std::nullopt;
    }
};

struct Response {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    // Extra headers (Set-Cookie, Location, Cache-Control, ...).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by defer(): the answer is this work's, and every field above is
    // ignored. The work owns what it uses (the Request it was made from is
    // gone by the time it runs) and may run on any thread.
    std::function<Response()> deferred;
    WorkKind kind = WorkKind::Page;  // the deferred work's

    bool isDeferred() const { return static_cast<bool>(deferred); }
};

inline Response defer(std::function<Response()> work, WorkKind kind = WorkKind::Page) {
    Response response;
    response.deferred = std::move(work);
    response.kind = kind;
    return response;
}

// The final answer, running deferred work on the calling thread, for
// callers with no worker pool (tests, tools).
inline Response settle(Response response) {
    while (response.isDeferred()) {
        auto work = std::move(response.deferred);
        response = work();
    }
    return response;
}

}  // namespace mv::server
