// Which handler serves a request on each listener, and what each request
// is called in the metrics.
//
// Public listener: the ban service at its fixed path, the match evidence
// the tools send beside it, the version file, the health check, and
// everything else the public site (ban list,
// appeals, JSON API). Panel listener: the health check, the metrics, and
// everything else the panel.
//
// Threads: the returned handlers are as thread-safe as the ones they hold.
#pragma once

#include "server/http/handler.h"
#include "server/http/http_server.h"

namespace mv::server {

// Whether the database answers: for load balancers and service managers.
constexpr const char* kHealthPath = "/healthz";
// The counters in Prometheus's text format, on the panel's listener only.
constexpr const char* kMetricsPath = "/metrics";

struct PublicRoutes {
    Handler banService;   // kBanServicePath, any method
    Handler versionFile;  // kVersionFilePath, GET (and HEAD)
    Handler site;         // every other path
    Handler health;       // kHealthPath, GET (and HEAD)
    Handler evidence;     // kEvidencePath, any method
};

Handler publicRouter(PublicRoutes routes);

struct PanelRoutes {
    Handler panel;    // every other path
    Handler health;   // kHealthPath, GET (and HEAD)
    Handler metrics;  // kMetricsPath, GET (and HEAD)
};

Handler panelRouter(PanelRoutes routes);

// The ban service's two operations apart, by their SOAPAction, and the
// pages by their first path segment.
RouteNames publicRouteNames();
RouteNames panelRouteNames();

}  // namespace mv::server
