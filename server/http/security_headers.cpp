#include "server/http/security_headers.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <string_view>

namespace mv::server {
namespace {

bool hasHeader(const Response& response, std::string_view name) {
    return std::any_of(response.headers.begin(), response.headers.end(), [&](const auto& header) {
        return boost::beast::iequals(header.first,
                                     boost::beast::string_view(name.data(), name.size()));
    });
}

}  // namespace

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
        add("Content-Security-Policy", kContentSecurityPolicy);
    }
}

}  // namespace mv::server
