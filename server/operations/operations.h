// What an operator's tools read: the health check (is the database
// reachable) on both listeners, and the metrics in Prometheus's text format
// on the panel's.
//
// The metrics are for the operator's scraper alone (metrics_access.h).
// Either may be asked as often as anyone likes, so neither costs the
// database more than a bounded amount: the health check asks it at most
// once a second (answering from the last reply in between), and the open
// cases and appeals on the metrics page are read at most once every ten
// seconds.
//
// Threads: both handlers from any number of I/O threads at once; their
// deferred work from the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/thread_annotations.h"
#include "server/http/message.h"
#include "server/metrics/metrics.h"
#include "server/soap/ban_service.h"
#include "server/store/store.h"

namespace mv::server {

constexpr int64_t kHealthCheckEveryMillis = 1000;
constexpr int64_t kOpenWorkEveryMillis = 10000;

class Operations {
public:
    // Milliseconds from any fixed point, never going back.
    using Clock = std::function<int64_t()>;

    // `metricsToken`: the MetricsToken setting (see metrics_access.h).
    // `clock` defaults to the steady clock.
    Operations(Store& store, const HttpMetrics& http, const ReportMetrics& reports,
               std::string metricsToken, Clock clock = {});

    // 200 "ok" while the database answers, 503 when it does not.
    Response health(const Request& request);
    // The figures for whom mayReadMetrics allows; 404 for anyone else.
    Response metrics(const Request& request);

private:
    Response healthAnswer(bool reachable) const;
    std::string exposition();

    Store& store_;
    const HttpMetrics& http_;
    const ReportMetrics& reports_;
    const std::string metricsToken_;
    const Clock clock_;

    Mutex mutex_;
    std::optional<int64_t> checkedAt_ GUARDED_BY(mutex_);
    bool reachable_ GUARDED_BY(mutex_) = false;
    std::optional<int64_t> openWorkAt_ GUARDED_BY(mutex_);
    std::optional<OpenWork> openWork_ GUARDED_BY(mutex_);
};

}  // namespace mv::server
