/*
 * Builds Set-Cookie values and checks forms against a cookie: formToken gives the page a token
 * that the browser also holds, and formTokenMatches later compares the two copies, so the server
 * keeps no record of it.
 */
#include "server/site/cookies.h"

#include <cstddef>
#include <utility>

namespace mv::server {
namespace {

// 32 bytes become 64 hex digits, the one length looksLikeToken accepts; with another size no form
// would ever match.
constexpr size_t kFormTokenBytes = 32;

}  // namespace

std::string cookieHeader(std::string_view name, std::string_view value,
                         std::optional<int64_t> maxAgeSeconds, bool secure) {
    std::string cookie =
        std::string(name) + "=" + std::string(value) + "; HttpOnly; SameSite=Strict; Path=/";
    if (maxAgeSeconds) {
        cookie += "; Max-Age=" + std::to_string(*maxAgeSeconds);
    }
    if (secure) {
        cookie += "; Secure";
    }
    return cookie;
}

std::string formToken(const Request& req, Response& response, bool secure) {
    // Keeping a well-formed token leaves forms already open in other tabs valid.
    if (auto existing = cookieValue(req, kFormCookie); existing && looksLikeToken(*existing)) {
        return *existing;
    }
    std::string token = randomHex(kFormTokenBytes);
    response.headers.emplace_back("Set-Cookie",
                                  cookieHeader(kFormCookie, token, std::nullopt, secure));
    return token;
}

bool formTokenMatches(const Request& req, const FormFields& form) {
    const auto cookie = cookieValue(req, kFormCookie);
    const auto field = form.get("csrf");
    return cookie && field && looksLikeToken(*cookie) && sameToken(*cookie, *field);
}

}  // namespace mv::server
