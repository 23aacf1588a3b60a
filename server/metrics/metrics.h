// What the server counts for its operators, kept with atomics only, so that
// counting on the I/O threads costs no lock: counters, latency histograms,
// and the HTTP layer's figures per listener and route. Exposition turns
// them into the text Prometheus reads.
//
// Routes are a fixed list per listener, named by the listener's owner; a
// request is counted under the route its owner's function picks, never
// under a name taken from the request, so hostile paths cannot grow the
// output.
//
// Threads: counting from any thread, any number at once; addListener()
// only before the listeners serve.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/metrics/exposition.h"

namespace mv::server {

class Counter {
public:
    void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class Histogram {
public:
    // Upper bounds in seconds, ascending; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);
    void observe(std::chrono::nanoseconds took);
    // The family's samples (_bucket, _sum, _count) with `labels` on each.
    void write(Exposition& out, std::string_view name, const Labels& labels) const;
    uint64_t count() const { return count_.value(); }

private:
    std::vector<double> bounds_;
    std::vector<int64_t> boundNanos_;
    // One per bound and one for +Inf; each counts the observations in its
    // own interval, summed into Prometheus's cumulative buckets on write.
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
    std::atomic<uint64_t> sumNanos_{0};
    Counter count_;
};

// From half a millisecond (a ban list from memory) to ten seconds (a
// request that waited out a busy database).
std::vector<double> requestSecondsBounds();

// A route's answers by status, and how long they took from the end of the
// request to the end of the reply.
class RouteMetrics {
public:
    RouteMetrics();
    void answered(int status, std::chrono::nanoseconds took);

private:
    friend class HttpMetrics;
    static constexpr int kLowestStatus = 100;
    static constexpr int kStatuses = 500;
    std::array<Counter, kStatuses> byStatus_;
    Histogram duration_;
};

class ListenerMetrics {
public:
    // `routes` ends with the route for what no other fits.
    ListenerMetrics(std::string name, std::vector<std::string> routes);

    // i past the list counts as the last route.
    RouteMetrics& route(size_t i);
    // A request too malformed to have a route (400, 413, 431).
    RouteMetrics& malformed() { return malformed_; }

    void opened() {
        accepted_.add();
        open_.fetch_add(1, std::memory_order_relaxed);
    }
    void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
    // Closed at once: its address already held its share.
    void refusedForAddress() { refusedForAddress_.add(); }
    // Closed at once: the listener was full and no connection was idle.
    void refusedFull() { refusedFull_.add(); }
    // An idle connection closed to make room for a newcomer.
    void evicted() { evicted_.add(); }

private:
    friend class HttpMetrics;
    std::string name_;
    std::vector<std::string> routeNames_;
    std::deque<RouteMetrics> routes_;
    RouteMetrics malformed_;
    Counter accepted_;
    std::atomic<int64_t> open_{0};
    Counter refusedForAddress_;
    Counter refusedFull_;
    Counter evicted_;
};

class HttpMetrics {
public:
    HttpMetrics();
    ListenerMetrics& addListener(std::string name, std::vector<std::string> routes);

    // Work handed to the worker pool: how long it waited for a worker, and
    // how much was refused with 503 because the queue was full.
    void workWaited(std::chrono::nanoseconds waited) { workWait_.observe(waited); }
    void workRefused() { workRefused_.add(); }

    void write(Exposition& out) const;

private:
    std::deque<ListenerMetrics> listeners_;
    Histogram workWait_;
    Counter workRefused_;
};

}  // namespace mv::server
