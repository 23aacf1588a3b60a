// A tiny browser for the panel and public-site tests: builds Request values,
// keeps the cookies the answers set, and reads form tokens out of pages.
#pragma once

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "server/http/message.h"

namespace mv::server::testing {

// Drives a server's handler function in-process: Client::send builds a Request, calls the handler,
// passes the answer through settle and folds its Set-Cookie headers into the cookie map used for
// the next request. get and post go through send, and post takes its body from formEncode, which
// escapes names and values alike, so a space becomes %20 and not a plus. A test can fetch a page,
// read a token with fieldValue and post it back with the same Client. The public members are read
// afresh on each send, so they can be changed between calls.
inline std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out.push_back('&');
        }
        for (const std::string* part : {&name, &value}) {
            for (const char c : *part) {
                // A plain char may be negative, which isalnum does not accept and which would
                // index outside kHex below.
                const auto u = static_cast<unsigned char>(c);
                if (std::isalnum(u) || c == '-' || c == '_' || c == '.') {
                    out.push_back(c);
                } else {
                    out.push_back('%');
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 15]);
                }
            }
            if (part == &name) {
                out.push_back('=');
            }
        }
    }
    return out;
}

// The comparison is case-sensitive and the first match wins; an absent header and an empty one
// both give "".
inline std::string headerOf(const Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Keeps the response's order, so when a cookie is set twice the later header wins in send.
inline std::vector<std::string> headersOf(const Response& response, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            values.push_back(value);
        }
    }
    return values;
}

// The value of the first hidden field named `name` in `html`, or "".
inline std::string fieldValue(const std::string& html, const std::string& name) {
    // Matches only when value follows name directly, one space apart and in double quotes; the
    // text comes back as the page has it, entities undecoded.
    const std::regex pattern("name=\"" + name + "\" value=\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(html, match, pattern) ? match[1].str() : std::string();
}

class Client {
public:
    using Handler = std::function<Response(const Request&)>;

    Client(Handler handler, std::string peer = "127.0.0.1")
        : handler_(std::move(handler)), peer_(std::move(peer)) {}

    // Copied into each request; time stands still until the test moves it.
    int64_t now = 1'800'000'000'000;
    std::string host = "127.0.0.1:8080";
    std::string origin;  // sent as Origin when not empty
    std::map<std::string, std::string> cookies;

    Response get(const std::string& target) { return send("GET", target, {}); }

    Response post(const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& fields) {
        return send("POST", target, formEncode(fields));
    }

    Response send(const std::string& method, const std::string& target, std::string body) {
        Request req;
        req.method = method;
        req.target = target;
        const size_t mark = target.find('?');
        // Without a '?', mark is npos and substr takes the whole target.
        req.path = target.substr(0, mark);
        req.query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
        req.headers.emplace_back("host", host);
        if (!origin.empty()) {
            req.headers.emplace_back("origin", origin);
        }
        if (method == "POST") {
            req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        }
        std::string cookieLine;
        for (const auto& [name, value] : cookies) {
            cookieLine += (cookieLine.empty() ? "" : "; ") + name + "=" + value;
        }
        if (!cookieLine.empty()) {
            req.headers.emplace_back("cookie", cookieLine);
        }
        req.body = std::move(body);
        req.peer = peer_;
        req.now = now;
        Response pending = handler_(req);
        // Deferred work must own what it uses: anything it still reads
        // through a reference to the request now finds it empty.
        req = Request{};
        Response response = settle(std::move(pending));
        for (const std::string& set : headersOf(response, "Set-Cookie")) {
            const size_t eq = set.find('=');
            const size_t semi = set.find(';');
            const std::string name = set.substr(0, eq);
            // For "sid=abc; Path=/", eq is 3 and semi is 7, so 3 characters are taken. Without a
            // ';' the count is huge and substr stops at the end.
            const std::string value = set.substr(eq + 1, semi - eq - 1);
            // An empty value or Max-Age=0 deletes the cookie; Expires, Path and Domain are not
            // looked at.
            if (value.empty() || set.find("Max-Age=0") != std::string::npos) {
                cookies.erase(name);
            } else {
                cookies[name] = value;
            }
        }
        return response;
    }

private:
    Handler handler_;
    std::string peer_;
};

}  // namespace mv::server::testing
