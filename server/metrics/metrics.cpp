/*
 * Collects request, connection and queue figures in relaxed atomics and prints them on demand.
 * Counting finds its slot by arithmetic or binary search and adds to it; HttpMetrics::write()
 * later walks the listeners and their routes and passes the values to an Exposition. No lock joins
 * the two, so a page is not one instant's snapshot: figures read later in the walk may include
 * events that earlier ones missed. The lists of listeners and routes must be complete before
 * counting starts, since only the numbers in them are atomic.
 */
#include "server/metrics/metrics.h"

#include <algorithm>
#include <string>

namespace mv::server {

// The extra bucket takes what exceeds the last bound. buckets_ is sized from bounds_, which works
// because the class declares bounds_ first and members are initialised in that order.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
    // Bounds are kept a second time as whole nanoseconds, so observe() compares integers; the
    // originals in seconds remain for the `le` labels.
    boundNanos_.reserve(bounds_.size());
    for (const double bound : bounds_) {
        boundNanos_.push_back(static_cast<int64_t>(bound * 1e9));
    }
}

void Histogram::observe(std::chrono::nanoseconds took) {
    // A negative duration counts as zero; cast to unsigned as it is, it would add a huge number to
    // the sum.
    const int64_t nanos = std::max<int64_t>(0, took.count());
    // Finds the first bound not below the value, because `le` includes its bound. With bounds 0.5
    // and 1, exactly 500000000 ns falls in bucket 0, one nanosecond more in bucket 1, and anything
    // over a second in bucket 2, the +Inf one.
    const auto at = std::lower_bound(boundNanos_.begin(), boundNanos_.end(), nanos);
    buckets_[static_cast<size_t>(at - boundNanos_.begin())].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
    count_.add();
}

void Histogram::write(Exposition& out, std::string_view name, const Labels& labels) const {
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    // Runs one step past the bounds to include +Inf. Buckets holding 3, 2 and 1 are written as 3,
    // 5 and 6, and that final 6 is also the _count.
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        const std::string le = i < bounds_.size() ? formatNumber(bounds_[i]) : "+Inf";
        // Labels holds views, so `le` has to be a named string that lives until sample() has
        // copied its characters into the text.
        Labels withBound = labels;
        withBound.emplace_back("le", le);
        out.sample(bucket, withBound, cumulative);
    }
    out.sample(std::string(name) + "_sum", labels,
               static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
    // The count is the +Inf bucket, so that the two never disagree in one
    // reading however observations race with it.
    out.sample(std::string(name) + "_count", labels, cumulative);
}

std::vector<double> requestSecondsBounds() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

RouteMetrics::RouteMetrics() : duration_(requestSecondsBounds()) {}

void RouteMetrics::answered(int status, std::chrono::nanoseconds took) {
    // Statuses 100 to 599 map to slots 0 to 499, so 404 lands in slot 304. A status outside that
    // range has no slot, yet its duration is still observed.
    if (status >= kLowestStatus && status < kLowestStatus + kStatuses) {
        byStatus_[static_cast<size_t>(status - kLowestStatus)].add();
    }
    duration_.observe(took);
}

ListenerMetrics::ListenerMetrics(std::string name, std::vector<std::string> routes)
    : name_(std::move(name)), routeNames_(std::move(routes)) {
    // route() clamps to size() - 1, which would wrap round on an empty list, so there is at least
    // one route.
    if (routeNames_.empty()) {
        routeNames_.emplace_back("other");
    }
    // The routes hold atomics and can be neither copied nor moved; a deque can create them in
    // place where a vector's resize() would not compile.
    routes_.resize(routeNames_.size());
}

RouteMetrics& ListenerMetrics::route(size_t i) {
    return routes_[std::min(i, routes_.size() - 1)];
}

HttpMetrics::HttpMetrics() : workWait_(requestSecondsBounds()) {}

ListenerMetrics& HttpMetrics::addListener(std::string name, std::vector<std::string> routes) {
    // The returned reference stays valid when more listeners are added, because a deque does not
    // move its elements when it grows at the end.
    return listeners_.emplace_back(std::move(name), std::move(routes));
}

void HttpMetrics::write(Exposition& out) const {
    out.family("morvellan_http_requests_total", "counter",
               "Requests answered, by listener, route and status.");
    // Visits each listener's routes and then its malformed requests, which appear as a route of
    // that name. It is run once per family, since the text format wants a family's samples
    // together.
    const auto eachRoute = [this](auto&& body) {
        for (const ListenerMetrics& listener : listeners_) {
            for (size_t i = 0; i < listener.routes_.size(); ++i) {
                body(listener, std::string_view(listener.routeNames_[i]), listener.routes_[i]);
            }
            body(listener, std::string_view("malformed"), listener.malformed_);
        }
    };
    eachRoute(
        [&](const ListenerMetrics& listener, std::string_view route, const RouteMetrics& metrics) {
            for (size_t s = 0; s < metrics.byStatus_.size(); ++s) {
                const uint64_t n = metrics.byStatus_[s].value();
                // There are 500 slots per route, so statuses not seen yet are left out; a series
                // first appears with its first answer.
                if (n == 0) {
                    continue;
                }
                const std::string status = std::to_string(RouteMetrics::kLowestStatus + s);
                out.sample("morvellan_http_requests_total",
                           {{"listener", listener.name_}, {"route", route}, {"status", status}}, n);
            }
        });
    out.family("morvellan_http_request_duration_seconds", "histogram",
               "From the end of a request to the end of its reply, by listener and route.");
    eachRoute(
        [&](const ListenerMetrics& listener, std::string_view route, const RouteMetrics& metrics) {
            // Routes without answers are skipped, which saves a full set of bucket lines for each.
            // count() only decides this; the printed count comes from the buckets.
            if (metrics.duration_.count() > 0) {
                metrics.duration_.write(out, "morvellan_http_request_duration_seconds",
                                        {{"listener", listener.name_}, {"route", route}});
            }
        });

    out.family("morvellan_http_connections_open", "gauge", "Connections open now, by listener.");
    for (const ListenerMetrics& listener : listeners_) {
        out.sample("morvellan_http_connections_open", {{"listener", listener.name_}},
                   listener.open_.load(std::memory_order_relaxed));
    }
    out.family("morvellan_http_connections_accepted_total", "counter",
               "Connections served, by listener.");
    for (const ListenerMetrics& listener : listeners_) {
        out.sample("morvellan_http_connections_accepted_total", {{"listener", listener.name_}},
                   listener.accepted_.value());
    }
    out.family("morvellan_http_connections_refused_total", "counter",
               "Connections closed unserved, by listener and why: the client's address held "
               "its share (address), the listener was full with none idle (full), or an idle "
               "connection made room for a newcomer (evicted).");
    for (const ListenerMetrics& listener : listeners_) {
        out.sample("morvellan_http_connections_refused_total",
                   {{"listener", listener.name_}, {"reason", "address"}},
                   listener.refusedForAddress_.value());
        out.sample("morvellan_http_connections_refused_total",
                   {{"listener", listener.name_}, {"reason", "full"}},
                   listener.refusedFull_.value());
        out.sample("morvellan_http_connections_refused_total",
                   {{"listener", listener.name_}, {"reason", "evicted"}},
                   listener.evicted_.value());
    }

    out.family("morvellan_work_queue_wait_seconds", "histogram",
               "How long work handed to the worker pool waited for a worker.");
    // Written even before any work has waited, so this histogram is present from the first
    // reading.
    workWait_.write(out, "morvellan_work_queue_wait_seconds", {});
    out.family("morvellan_work_queue_refused_total", "counter",
               "Work refused with 503 because the worker pool's queue was full.");
    out.sample("morvellan_work_queue_refused_total", {}, workRefused_.value());
}

}  // namespace mv::server
