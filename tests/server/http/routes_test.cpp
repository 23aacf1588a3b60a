/*
 * Sends requests through a router built from handlers that answer with their own names, so the
 * body of a reply tells which one was chosen. Then passes replies of several content types through
 * addMissingSecurityHeaders, which edits them in place, and looks up the result with headerOf.
 * Both are called directly, without a server or a socket.
 */
#include "server/http/routes.h"

#include <gtest/gtest.h>

#include "server/http/http_server.h"
#include "server/http/security_headers.h"

namespace mv::server {
namespace {

// Keeps only the pointer, so the name must outlive the handler; the string literals used here do.
Handler named(const char* name) {
    return [name](const Request&) { return Response{200, "text/plain", {}, name, {}}; };
}

TEST(PublicRouter, EachPathGoesToItsHandler) {
    const Handler router = publicRouter(
        {named("soap"), named("version"), named("site"), named("health"), named("evidence")});
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // Paths match whole and by case: a trailing slash, a suffix or capitals lead to the site
    // handler, as does an unknown path such as /metrics. POST to /version.txt or /healthz gets 405
    // from the router itself, without reaching the handler.
    const Case cases[] = {
        {"POST", "/banservices/GetBanList.asmx", 200, "soap"},
        {"GET", "/banservices/GetBanList.asmx", 200, "soap"},
        {"GET", "/version.txt", 200, "version"},
        {"POST", "/version.txt", 405, "Method Not Allowed\n"},
        {"GET", "/", 200, "site"},
        {"GET", "/banservices/GetBanList.asmx/", 200, "site"},
        {"GET", "/BANSERVICES/GetBanList.asmx", 200, "site"},
        {"GET", "/version.txt.bak", 200, "site"},
        {"GET", "/healthz", 200, "health"},
        {"POST", "/healthz", 405, "Method Not Allowed\n"},
        {"GET", "/metrics", 200, "site"},
        {"POST", "/evidence", 200, "evidence"},
        {"GET", "/evidence", 200, "evidence"},
        {"POST", "/evidence/", 200, "site"},
    };
    for (const Case& c : cases) {
        Request request;
        request.method = c.method;
        request.path = c.path;
        const Response response = router(request);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    }
}

// Returns the first exact match. A missing header gives nullopt, which equals no string, so the
// comparisons below fail cleanly instead of reading nothing.
std::optional<std::string> headerOf(const Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

TEST(SecurityHeaders, EveryReplyAndAPolicyForPages) {
    struct Case {
        const char* type;
        bool policy;
    };
    const Case cases[] = {{"text/html; charset=utf-8", true},
                          {"text/xml; charset=utf-8", false},
                          {"application/json", false},
                          {"text/plain", false}};
    for (const Case& c : cases) {
        Response response{200, c.type, {}, "", {}};
        addMissingSecurityHeaders(response);
        EXPECT_EQ(headerOf(response, "X-Content-Type-Options"), "nosniff") << c.type;
        EXPECT_EQ(headerOf(response, "Referrer-Policy"), "no-referrer") << c.type;
        EXPECT_EQ(headerOf(response, "X-Frame-Options"), "DENY") << c.type;
        const auto policy = headerOf(response, "Content-Security-Policy");
        EXPECT_EQ(policy.has_value(), c.policy) << c.type;
        // Without a script-src of its own, a policy applies default-src to scripts, so 'none'
        // blocks them too.
        if (policy) {
            EXPECT_NE(policy->find("default-src 'none'"), std::string::npos);
            EXPECT_EQ(policy->find("script-src"), std::string::npos) << "no script allowed";
        }
    }
    // A handler's own value stays, once.
    Response own{200, "text/html", {{"Content-Security-Policy", "default-src 'self'"}}, "", {}};
    addMissingSecurityHeaders(own);
    // Counted by hand because headerOf stops at the first match and would miss a second policy
    // added after it.
    size_t policies = 0;
    for (const auto& [key, value] : own.headers) {
        policies += key == "Content-Security-Policy" ? 1 : 0;
    }
    EXPECT_EQ(policies, 1U);
    EXPECT_EQ(headerOf(own, "Content-Security-Policy"), "default-src 'self'");
}

}  // namespace
}  // namespace mv::server
