/*
 * Builds the HTTP responses that carry the panel's HTML, its style sheet and its redirects. Page
 * text goes through renderTemplate: renderPage joins head, navigation, body and foot, and
 * htmlResponse wraps the result with a status and headers. messagePage runs that whole path for a
 * short notice, while seeOther and styleSheet fill a Response directly. The functions share
 * nothing but constants, so a call depends on its arguments alone.
 */
#include "server/panel/html_page.h"

#include <ctime>
#include <stdexcept>
#include <utility>

namespace mv::server {
namespace {

// Double braces make mustache HTML-escape the title. The body element stays open here and is
// closed by kFoot.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>{{title}}</title>\n"
    "<link rel=\"stylesheet\" href=\"/style.css\">\n"
    "</head>\n"
    "<body>\n";

// Closes the main element that renderPage opens, so the two must change together.
constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

constexpr std::string_view kMessageBody =
    "<h1>{{title}}</h1>\n"
    "<p>{{text}}</p>\n"
    "<p><a href=\"/\">Back</a></p>\n";

constexpr std::string_view kStyle =
    "body { font-family: sans-serif; margin: 0; color: #222; background: #fafafa; }\n"
    "header { background: #2d3e50; color: #fff; padding: 0.6em 1em; }\n"
    "header a, header button { color: #fff; margin-right: 1em; }\n"
    "header form { display: inline; }\n"
    "header button { background: none; border: 1px solid #fff; cursor: pointer; }\n"
    "main { padding: 1em; max-width: 70em; }\n"
    "table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
    "th, td { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; "
    "vertical-align: top; }\n"
    "th { background: #eee; }\n"
    "form.box { border: 1px solid #ccc; padding: 0.6em; margin: 0.5em 0 1em; background: #fff; }\n"
    "form.box label { display: block; margin: 0.3em 0; }\n"
    "textarea { width: 100%; max-width: 40em; height: 6em; }\n"
    "pre { white-space: pre-wrap; word-break: break-all; margin: 0; }\n"
    ".notice { background: #e6f4e6; border: 1px solid #8c8; padding: 0.5em; }\n"
    ".error { background: #fbe9e9; border: 1px solid #c88; padding: 0.5em; }\n"
    ".muted { color: #666; }\n";

}  // namespace

// Compiles the template anew on each call. A syntax error in a template throws logic_error, which
// the panel's guard answers with a 500 page.
std::string renderTemplate(std::string_view tmpl, const mustache::data& data) {
    mustache::mustache compiled{std::string(tmpl)};
    if (!compiled.is_valid()) {
        throw std::logic_error("broken page template: " + compiled.error_message());
    }
    return compiled.render(data);
}

// Each piece is compiled separately but gets the same data, so one "title" serves both head and
// body. A mustache section cannot open in one piece and close in another.
std::string renderPage(std::string_view navTemplate, std::string_view bodyTemplate,
                       const mustache::data& data) {
    std::string page = renderTemplate(kHead, data);
    page += renderTemplate(navTemplate, data);
    page += "<main>\n";
    page += renderTemplate(bodyTemplate, data);
    page += kFoot;
    return page;
}

// With default-src 'none' the browser runs no script, and style-src 'self' rules out inline
// styles, so styling has to come from /style.css. Headers are appended without a check for
// duplicates; call this once per response.
void addSecurityHeaders(Response& response) {
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "same-origin");
}

Response htmlResponse(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    addSecurityHeaders(response);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// A 303 makes the browser fetch the location with GET even after a POST, so reloading the
// resulting page does not send the form again.
Response seeOther(std::string location) {
    Response response;
    response.status = 303;
    response.contentType = "text/plain; charset=utf-8";
    addSecurityHeaders(response);
    response.headers.emplace_back("Location", std::move(location));
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// Passes an empty navigation template, so the page works without a session. Title and text are
// escaped by the template.
Response messagePage(int status, std::string_view title, std::string_view text) {
    mustache::data data;
    data.set("title", std::string(title));
    data.set("text", std::string(text));
    return htmlResponse(status, renderPage("", kMessageBody, data));
}

Response styleSheet() {
    Response response;
    response.contentType = "text/css; charset=utf-8";
    response.body = std::string(kStyle);
    addSecurityHeaders(response);
    response.headers.emplace_back("Cache-Control", "max-age=3600");
    return response;
}

// Whole seconds are kept and the rest dropped: 90061000 ms becomes 90061 s and prints as
// "1970-01-02 01:01 UTC". gmtime_r fills the caller's own struct, so threads do not share a
// buffer.
std::string formatTime(int64_t millis) {
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return "?";
    }
    // A four-digit year needs 20 characters plus the terminator. strftime returns 0 if the text
    // does not fit, which would give an empty string.
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return std::string(text, length);
}

}  // namespace mv::server
