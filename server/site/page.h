// How the panel and the public pages are put together: mustache templates
// (whose {{name}} escapes HTML), one stylesheet served as a file so that the
// Content-Security-Policy can forbid every inline style and script, and the
// headers every page carries.
//
// Threads: pure functions; any thread.
#pragma once

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace mv::server {

namespace mustache = kainjow::mustache;

// The community's name, in every page's title and header: "Morvellan"
// until the server sets its own at start, before it serves.
void setSiteName(std::string name);
std::string siteName();

// Fills `tmpl` with `data`. Our templates are constants: a broken one is a
// programming error and throws std::logic_error.
std::string renderTemplate(std::string_view tmpl, const mustache::data& data);

// A whole page: the head (title, stylesheet, the navigation `nav` renders
// to) and the body `bodyTemplate` renders to, both from `data`. `data` may
// hold "title"; "site" is the community's name. The templates never insert
// one rendering into another.
std::string renderPage(std::string_view navTemplate, std::string_view bodyTemplate,
                       const mustache::data& data);

// An HTML page with the headers every page gets (CSP, no sniffing, no
// framing, no caching).
Response htmlResponse(int status, std::string body);
// 303 to a path of this site.
Response seeOther(std::string location);
// A small page that says what went wrong, with its status.
Response messagePage(int status, std::string_view title, std::string_view text);
// A refusal of a rate limit with its Retry-After: the wait in whole
// seconds, at least one.
Response retryAfter(Response refusal, int64_t waitMillis);
// The stylesheet, at /style.css on both sites.
Response styleSheet();
// Adds the headers every answer of these sites gets (addPageSecurityHeaders).
void addSecurityHeaders(Response& response);

// "2026-12-17 02:11 UTC".
std::string formatTime(int64_t millis);

}  // namespace mv::server
