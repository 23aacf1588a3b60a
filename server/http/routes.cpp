#include "server/http/routes.h"

#include "protocol/ban_service_protocol.h"
#include "server/http/version_file.h"

namespace mv::server {

Handler publicRouter(PublicRoutes routes) {
    return [routes = std::move(routes)](const Request& request) -> Response {
        if (request.path == kBanServicePath) {
            return routes.banService(request);
        }
        if (request.path == kVersionFilePath) {
            if (request.method != "GET") {
                Response refused{405,
                                 "text/plain; charset=utf-8",
                                 {{"Allow", "GET, HEAD"}},
                                 "Method Not Allowed\n",
                                 {}};
                return refused;
            }
            return routes.versionFile(request);
        }
        return routes.site(request);
    };
}

}  // namespace mv::server
