/*
 * Picks the handler for each request and, separately, the index under which the request is
 * counted. The two routers compare the whole path and end in a catch-all handler, while the name
 * tables built by bySegment look only at the first path segment. So "/healthz/x" goes to the
 * catch-all handler yet is counted as "healthz". The handlers and tables are captured by value
 * when the closures are built, and the closures here only read them afterwards.
 */
#include "server/http/routes.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "protocol/ban_service_protocol.h"
#include "server/http/version_file.h"

namespace mv::server {
namespace {

// The trailing empty initializer leaves `deferred` unset, so this counts as a finished answer, not
// as work for the pool.
Response getOnly() {
    return Response{
        405, "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}}, "Method Not Allowed\n", {}};
}

// Served to GET alone (HEAD arrives as GET).
Response fetched(const Handler& handler, const Request& request) {
    return request.method == "GET" ? handler(request) : getOnly();
}

// "/ban/12" gives "ban"; "/" and an empty path both give "". The result points into the caller's
// path and must not outlive it.
std::string_view firstSegment(std::string_view path) {
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return path.substr(0, path.find('/'));
}

// A listener's route names: `segments` maps a first path segment to its
// name; the names are those, in order, and "other" last.
RouteNames bySegment(std::string listener,
                     const std::vector<std::pair<std::string_view, std::string_view>>& segments,
                     std::vector<std::string> leading,
                     std::function<std::optional<size_t>(const Request&)> before) {
    // The leading names keep indexes 0 and up, which lets `before` return fixed numbers.
    std::vector<std::string> names = std::move(leading);
    std::vector<std::pair<std::string_view, size_t>> index;
    for (const auto& [segment, name] : segments) {
        // Segments that share a name share one index: on the public listener "" and "bans" both
        // count as "bans", index 6.
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
            at = names.insert(names.end(), std::string(name));
        }
        // The index keeps views of the segment texts, not copies, so they must outlive the
        // returned closure; string literals do.
        index.emplace_back(segment, static_cast<size_t>(at - names.begin()));
    }
    // Must stay last, since RouteNames gives its last entry to whatever `of` does not place.
    names.emplace_back("other");
    const size_t other = names.size() - 1;
    auto of = [index = std::move(index), before = std::move(before),
               other](const Request& request) -> size_t {
        // The panel passes no `before`, and calling an empty std::function would throw.
        if (before) {
            if (const auto found = before(request)) {
                return *found;
            }
        }
        const std::string_view segment = firstSegment(request.path);
        for (const auto& [known, at] : index) {
            if (segment == known) {
                return at;
            }
        }
        return other;
    };
    return RouteNames{std::move(listener), std::move(names), std::move(of)};
}

}  // namespace

// The path excludes the query, so "/healthz?x=1" still reaches the health handler.
Handler publicRouter(PublicRoutes routes) {
    return [routes = std::move(routes)](const Request& request) -> Response {
        if (request.path == kBanServicePath) {
            return routes.banService(request);
        }
        if (request.path == kEvidencePath) {
            return routes.evidence(request);
        }
        if (request.path == kVersionFilePath) {
            return fetched(routes.versionFile, request);
        }
        if (request.path == kHealthPath) {
            return fetched(routes.health, request);
        }
        return routes.site(request);
    };
}

// Only this router knows the metrics path; on the public listener it falls through to the site.
Handler panelRouter(PanelRoutes routes) {
    return [routes = std::move(routes)](const Request& request) -> Response {
        if (request.path == kHealthPath) {
            return fetched(routes.health, request);
        }
        if (request.path == kMetricsPath) {
            return fetched(routes.metrics, request);
        }
        return routes.panel(request);
    };
}

RouteNames publicRouteNames() {
    // The first three are the ban service's: GetBanList, AddInfraction, and
    // anything else sent to its path (the WSDL, faults).
    return bySegment("public",
                     {{"banservices", "ban_service"},
                      {"evidence", "evidence"},
                      {"version.txt", "version_file"},
                      {"healthz", "healthz"},
                      {"", "bans"},
                      {"bans", "bans"},
                      {"ban", "ban"},
                      {"appeal", "appeal"},
                      {"api", "api"},
                      {"style.css", "style"}},
                     {"GetBanList", "AddInfraction", "ban_service"},
                     [](const Request& request) -> std::optional<size_t> {
                         // Anything but a POST to the exact path is left to the segment table.
                         if (request.path != kBanServicePath || request.method != "POST") {
                             return std::nullopt;
                         }
                         // Header names are stored in lower case, so the lookup must be too.
                         const auto action = request.header("soapaction");
                         if (!action.has_value()) {
                             // Indexes 0, 1 and 2 here follow the order of the leading names
                             // above; reorder both together.
                             return 2;
                         }
                         // A substring match, as the value may carry quotes or a URI around the
                         // operation's name; letter case still counts.
                         if (action->find("GetBanList") != std::string_view::npos) {
                             return 0;
                         }
                         if (action->find("AddInfraction") != std::string_view::npos) {
                             return 1;
                         }
                         return 2;
                     });
}

// With no leading names the indexes follow this table: "healthz" is 0, "queue" 2 and "other" 14.
RouteNames panelRouteNames() {
    return bySegment("panel",
                     {{"healthz", "healthz"},
                      {"metrics", "metrics"},
                      {"", "queue"},
                      {"setup", "setup"},
                      {"login", "login"},
                      {"logout", "logout"},
                      {"two-factor", "two-factor"},
                      {"player", "player"},
                      {"appeals", "appeals"},
                      {"accounts", "accounts"},
                      {"audit", "audit"},
                      {"export", "export"},
                      {"import", "import"},
                      {"style.css", "style"}},
                     {}, {});
}

}  // namespace mv::server
