// The server's requests and responses as plain values, apart from the HTTP
// library: every page, the SOAP service and the JSON API are functions from
// a Request to a Response, so tests call them without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::server {

struct Request {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent: path and query
    std::string path;     // target up to '?'
    std::string query;    // after '?', without it
    // Header names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;     // the client's address, as text
    int64_t now = 0;      // ms since the epoch, taken when the request was read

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
};

}  // namespace mv::server
