// What every page, the ban service and the JSON API are to the HTTP layer:
// a function from a Request to a Response. It runs on one of the server's
// I/O threads and must not block: what waits on the store or hashes a
// password goes into defer() (message.h) and runs on a worker. Neither the
// handler nor its deferred work may throw (an exception that escapes
// becomes a bare 500 and one console line).
#pragma once

#include <functional>

#include "server/http/message.h"

namespace mv::server {

using Handler = std::function<Response(const Request&)>;

// The answer for a path no handler serves.
Response notFound();

}  // namespace mv::server
