/*
 * Fills in the protective headers a response lacks, through one helper that both public functions
 * call with their own referrer policy and choice of content policy. Since a header already present
 * stays, a page that got "same-origin" first keeps it when the general function runs later.
 */
#include "server/http/security_headers.h"

#include <algorithm>
#include <string_view>

#include "common/text.h"

namespace mv::server {
namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

bool hasHeader(const Response& response, std::string_view name) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

void addMissing(Response& response, const char* referrerPolicy, bool contentPolicy) {
    const auto add = [&](const char* name, const char* value) {
        if (!hasHeader(response, name)) {
            response.headers.emplace_back(name, value);
        }
    };
    if (contentPolicy) {
        add("Content-Security-Policy", kContentSecurityPolicy);
    }
    add("X-Content-Type-Options", "nosniff");
    add("X-Frame-Options", "DENY");
    add("Referrer-Policy", referrerPolicy);
}

}  // namespace

void addMissingSecurityHeaders(Response& response) {
    // rfind() from position 0 tests the prefix alone, so "text/html; charset=utf-8" gets the
    // content policy and "text/plain" does not.
    addMissing(response, "no-referrer", response.contentType.rfind("text/html", 0) == 0);
}

void addPageSecurityHeaders(Response& response) {
    addMissing(response, "same-origin", true);
}

}  // namespace mv::server
