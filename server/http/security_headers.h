// The headers every answer of the server carries: no content sniffing, no
// referrer (the pages: their own origin only), no framing, and for HTML a Content-Security-Policy
// that allows only this site's styles, images and forms and no script. The listener adds them to
// whatever a handler returns; the pages add them themselves so that a page answered without the
// listener (a test, a handler's own wrapper) carries them too.
//
// Threads: pure; any thread.
#pragma once

#include "server/http/message.h"

namespace mv::server {

// Adds each of the headers the handler did not set itself (names compared
// without regard to case); a handler's own value stays, once.
void addMissingSecurityHeaders(Response& response);

// The same headers for a page of the panel or the public site, with two
// differences: the policy goes on every type (a redirect, the stylesheet,
// the JSON API), and the referrer policy is "same-origin", since the
// sites' forms rely on the Origin check and under "no-referrer" a browser
// sends "Origin: null" with a form, which the check must refuse.
void addPageSecurityHeaders(Response& response);

}  // namespace mv::server
