// The cookies both sites set, and the form token that guards a form shown
// before there is a session (the panel's log-in and set-up, the public
// appeal form). Every cookie is HttpOnly and SameSite=Strict on path "/",
// and Secure when the site is reached over HTTPS through a proxy.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.h"
#include "server/site/web_form.h"

namespace mv::server {

// A form shown without a session carries the value of this cookie: a
// cross-site page can neither read nor set it.
constexpr const char* kFormCookie = "mvform";

// The Set-Cookie value; a `maxAgeSeconds` makes it outlive the browser
// session (0 deletes it).
std::string cookieHeader(std::string_view name, std::string_view value,
                         std::optional<int64_t> maxAgeSeconds, bool secure);

// The form token of a page without a session: the browser's existing one
// when it has a well-formed one, else a new one that `response` sets.
std::string formToken(const Request& req, Response& response, bool secure);

// Whether the form's "csrf" field is the browser's form-token cookie.
bool formTokenMatches(const Request& req, const FormFields& form);

}  // namespace mv::server
