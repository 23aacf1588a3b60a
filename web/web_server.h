// The web server: accepts browser connections on the HTTP listener and
// answers one request per connection, on a thread of its own, with the
// status page, the match page, the notice page, an action's result page or nothing
// ("/favicon.ico"), then closes the connection.
//
// Threads: webAcceptLoop() runs on a thread of its own; it hands each
// connection to a handler thread of its pool (at most `maxHandlers`
// connections held at once, threads started on demand and ended when idle;
// when all are taken by unfinished requests, the oldest is dropped for the
// newcomer).
// The handlers read GameState under its rules and call the actions given in
// the options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "game/game_state.h"
#include "net/http_message.h"
#include "net/listener.h"
#include "platform/socket.h"
#include "web/match_page.h"
#include "web/status_page.h"

namespace mv {

// A request that has not completed within this many bytes gets no answer.
// Browsers send far less; the room is for the cookies a browser may keep
// for "localhost".
constexpr size_t kMaxRequestBytes = 64 * 1024;
// From the accept, a request must arrive whole within this time, or the
// connection is closed without an answer.
constexpr std::chrono::milliseconds kRequestTimeLimit{10'000};
// Time allowed for the answer to be taken by the browser.
constexpr std::chrono::milliseconds kSendTimeLimit{10'000};
// Connections held at once (each by one handler thread). A connection
// beyond them takes the place of the oldest one whose request is not
// complete yet, which is closed unanswered; when every held request is
// complete, the new connection is closed at once, unanswered.
constexpr uint32_t kMaxWebHandlers = 64;
// Bytes asked for by each socket read of a request.
constexpr size_t kRequestReadPiece = 256;

// An action behind a link of the status page: given the request target
// ("/report?<id>", "/votekick?<id>"), does its work and gives the message
// for the result page.
using WebAction = std::function<std::string(std::string_view target)>;

// What the result page says for an action that this build does not have:
// "<what> is not available yet". Changes nothing.
WebAction actionNotAvailable(std::string what);

struct WebServerOptions {
    std::string communitySiteBase{kCommunitySiteBase};
    size_t maxRequestBytes = kMaxRequestBytes;
    std::chrono::milliseconds requestTimeLimit = kRequestTimeLimit;
    std::chrono::milliseconds sendTimeLimit = kSendTimeLimit;
    uint32_t maxHandlers = kMaxWebHandlers;
    WebAction report = actionNotAvailable("Reporting");
    WebAction votekick = actionNotAvailable("Votekick");
    // What the match page ("/match") shows, asked for at each read. Unset:
    // what GameState alone holds (matchViewOf).
    std::function<MatchView()> matchView;
    // The per-run secret that the status page puts into the action links
    // and that every action request must carry (web/action_token.h). Empty:
    // every action is refused.
    std::string actionToken;
};

// Texts of the refusal pages.
constexpr std::string_view kRefusedHost =
    "Request refused: this page answers only to localhost, 127.0.0.1 and [::1]";
constexpr std::string_view kRefusedCrossSite =
    "Request refused: it came from another web site, nothing was done";
constexpr std::string_view kRefusedNoToken =
    "Request refused: the link did not come from this page, nothing was done";

// Thread body: serves connections on the listener until `stop` is
// requested (which also shuts the listening socket down to wake it), then
// waits for the running handlers and returns 0. Returns 1 at once when the
// listener has no open socket. `state` and `options` must outlive the call.
int webAcceptLoop(Listener& listener, GameState& state, const WebServerOptions& options,
                  const std::stop_token& stop = {});

// Reads one request from the connection, answers it, and shuts down and
// closes the connection. A request that is malformed, too large or not
// complete within the time limit gets no answer. After an answer the rest
// of what the client sends is read and dropped for up to a second, so the
// close never resets a connection whose answer is still in flight.
void handleWebRequest(Socket socket, GameState& state, const WebServerOptions& options);

// Sends the response header ("HTTP/1.1 <status>", the server, type, ranges,
// length and "Connection: close" lines) and the body. Returns the send's
// result; callers close the connection whatever it is.
int32_t sendPage(Socket& socket, std::string_view body, std::chrono::milliseconds timeLimit,
                 std::string_view status = "200 OK");

// True when a Host header value names this machine's loopback by a name a
// browser on it would use: localhost, 127.0.0.1 or [::1], any case, with or
// without a port.
bool isLocalHostHeader(std::string_view host);

// True when the browser marks the request as made by another site: a
// Sec-Fetch-Site of "cross-site" or "same-site", or an Origin or Referer
// whose origin is not this server's (the Host header's, or a local one when
// there is no Host header). A request without those headers (a typed
// address, curl) is not cross-site.
bool isCrossSiteRequest(const HttpMessage& request);

}  // namespace mv
