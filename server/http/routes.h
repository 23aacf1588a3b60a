// Which handler serves a request on the public listener: the ban service at
// its fixed path, the version file, and everything else the public site
// (ban list, appeals, JSON API).
//
// Threads: the returned handler is as thread-safe as the ones it holds.
#pragma once

#include "server/http/handler.h"

namespace mv::server {

struct PublicRoutes {
    Handler banService;   // kBanServicePath, any method
    Handler versionFile;  // kVersionFilePath, GET (and HEAD)
    Handler site;         // every other path
};

Handler publicRouter(PublicRoutes routes);

}  // namespace mv::server
