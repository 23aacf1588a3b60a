/*
 * Builds the responses the sites send: a template and its data become a page, and a page becomes a
 * Response with its headers. messagePage() shows the whole path, through renderPage(), which runs
 * renderTemplate() for the head, the header and the body, to htmlResponse(). The site's name is
 * shared state, read under its mutex for each page, so a new name shows from the next rendering
 * on.
 */
#include "server/site/page.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "common/thread_annotations.h"
#include "server/http/security_headers.h"
#include "server/site/templates.h"

namespace mv::server {

namespace {

constexpr const char* kDefaultSiteName = "Morvellan";
// Pages that have no navigation of their own (messages) still say whose
// site they are.
constexpr std::string_view kPlainHeader = "<header><strong>{{site}}</strong></header>\n";

Mutex siteNameMutex;
std::string siteNameText GUARDED_BY(siteNameMutex) = kDefaultSiteName;

}  // namespace

void setSiteName(std::string name) {
    const MutexLock lock(siteNameMutex);
    siteNameText = name.empty() ? std::string(kDefaultSiteName) : std::move(name);
}

// Returns a copy made under the lock, so the caller's text stays intact if setSiteName() runs
// next.
std::string siteName() {
    const MutexLock lock(siteNameMutex);
    return siteNameText;
}

std::string renderTemplate(std::string_view tmpl, const mustache::data& data) {
    mustache::mustache compiled{std::string(tmpl)};
    if (!compiled.is_valid()) {
        throw std::logic_error("broken page template: " + compiled.error_message());
    }
    return compiled.render(data);
}

std::string renderPage(std::string_view navTemplate, std::string_view bodyTemplate,
                       const mustache::data& data) {
    mustache::data framed = data;
    framed.set("site", siteName());
    std::string page = renderTemplate(site_templates::kHead, framed);
    page += renderTemplate(navTemplate.empty() ? kPlainHeader : navTemplate, framed);
    page += "<main>\n";
    page += renderTemplate(bodyTemplate, framed);
    page += site_templates::kFoot;
    return page;
}

void addSecurityHeaders(Response& response) {
    addPageSecurityHeaders(response);
}

Response htmlResponse(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    addSecurityHeaders(response);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

Response seeOther(std::string location) {
    Response response;
    // 303 makes the browser fetch the location with GET even after a POST, so reloading the page
    // there does not send the form again.
    response.status = 303;
    response.contentType = "text/plain; charset=utf-8";
    addSecurityHeaders(response);
    response.headers.emplace_back("Location", std::move(location));
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

Response retryAfter(Response refusal, int64_t waitMillis) {
    // Rounds up, so that a client that obeys does not come back too early: 1500 ms gives 2499 /
    // 1000 = 2 seconds, 1000 gives 1, and 0 or less is raised to 1.
    refusal.headers.emplace_back("Retry-After",
                                 std::to_string(std::max<int64_t>(1, (waitMillis + 999) / 1000)));
    return refusal;
}

Response messagePage(int status, std::string_view title, std::string_view text) {
    mustache::data data;
    data.set("title", std::string(title));
    data.set("text", std::string(text));
    return htmlResponse(status, renderPage("", site_templates::kMessage, data));
}

Response styleSheet() {
    Response response;
    response.contentType = "text/css; charset=utf-8";
    response.body = std::string(site_templates::kStyle);
    addSecurityHeaders(response);
    // Unlike the pages, the stylesheet may be reused for an hour, so a changed one can take that
    // long to reach a browser.
    response.headers.emplace_back("Cache-Control", "max-age=3600");
    return response;
}

std::string formatTime(int64_t millis) {
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    // gmtime_r fails when the year does not fit an int; the caller then gets "?" instead of a
    // date.
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return "?";
    }
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return std::string(text, length);
}

}  // namespace mv::server
