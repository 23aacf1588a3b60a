// The headers every answer of the server carries: no content sniffing, no
// referrer, no framing, and for HTML a Content-Security-Policy that allows
// only this site's styles, images and forms and no script. The listener adds
// them to whatever a handler returns; the pages add them themselves so that
// a page answered without the listener (a test, a handler's own wrapper)
// carries them too.
//
// Threads: pure; any thread.
#pragma once

#include "server/http/message.h"

namespace mv::server {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// Adds each of the headers the handler did not set itself (names compared
// without regard to case); a handler's own value stays, once.
void addMissingSecurityHeaders(Response& response);

}  // namespace mv::server
