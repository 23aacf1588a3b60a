/*
 * Answers the health check and the metrics request, each in two steps: a quick one on the calling
 * thread, then database work handed to defer(). mutex_ guards the last ping result and the last
 * open-work reading, with the time each was begun; it is held to read or write those fields and
 * released around the store calls. A request that finds a reading due stamps the time first and
 * then does the reading itself, so others arriving meanwhile use the stored result. The store and
 * both metrics objects are held by reference and must outlive this object.
 */
#include "server/operations/operations.h"

#include <utility>

#include "common/clock.h"
#include "common/version.h"
#include "server/metrics/exposition.h"
#include "server/operations/metrics_access.h"

namespace mv::server {

Operations::Operations(Store& store, const HttpMetrics& http, const ReportMetrics& reports,
                       std::string metricsToken, Clock clock)
    : store_(store),
      http_(http),
      reports_(reports),
      metricsToken_(std::move(metricsToken)),
      clock_(clock ? std::move(clock) : Clock([] { return systemClock().nowMs(); })) {}

Response Operations::healthAnswer(bool reachable) const {
    Response response;
    response.status = reachable ? 200 : 503;
    response.contentType = "text/plain; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = reachable ? "ok\n" : "The database does not answer.\n";
    return response;
}

Response Operations::health(const Request&) {
    const int64_t now = clock_();
    {
        const MutexLock lock(mutex_);
        // With checkedAt_ at 5000, a request at 5999 gets the stored answer and one at 6000 asks
        // again.
        if (checkedAt_.has_value() && now - *checkedAt_ < kHealthCheckEveryMillis) {
            return healthAnswer(reachable_);
        }
        // Taken now, so that those who ask while this check runs are
        // answered from the last one instead of asking too.
        checkedAt_ = now;
    }
    // The work runs later on a worker, so it captures this and not the request; the object must
    // still exist then.
    return defer([this] {
        bool reachable = true;
        try {
            // Called without the lock, so that a slow database does not hold up those answered
            // from the stored result.
            store_.ping();
        } catch (const StoreError&) {
            reachable = false;
        }
        {
            const MutexLock lock(mutex_);
            reachable_ = reachable;
        }
        return healthAnswer(reachable);
    });
}

Response Operations::metrics(const Request& request) {
    // Checked before defer(), so a refused request takes no worker and no database call.
    if (!mayReadMetrics(request, metricsToken_)) {
        // What a page that is not there gets: nothing tells a stranger that
        // a token would open it.
        Response refused;
        refused.status = 404;
        refused.contentType = "text/plain; charset=utf-8";
        refused.headers.emplace_back("Cache-Control", "no-store");
        refused.body = "Not Found\n";
        return refused;
    }
    return defer([this] {
        Response response;
        response.contentType = kExpositionType;
        response.headers.emplace_back("Cache-Control", "no-store");
        response.body = exposition();
        return response;
    });
}

std::string Operations::exposition() {
    const int64_t now = clock_();
    std::optional<OpenWork> open;
    bool ask = false;
    {
        const MutexLock lock(mutex_);
        // The first scrape finds no time and asks; with one at 20000 the next reading is due at
        // 30000.
        ask = !openWorkAt_.has_value() || now - *openWorkAt_ >= kOpenWorkEveryMillis;
        if (ask) {
            openWorkAt_ = now;
        }
        // Copied under the lock, since another scrape may replace openWork_ while this one writes
        // its text.
        open = openWork_;
    }
    if (ask) {
        try {
            open = store_.openWork();
        } catch (const StoreError&) {
            // The empty result is stored as well, so morvellan_database_up stays 0 and the cases
            // and appeals stay out until the next reading, ten seconds on at the earliest.
            open.reset();
        }
        const MutexLock lock(mutex_);
        openWork_ = open;
    }

    Exposition out;
    out.family("morvellan_build_info", "gauge", "The server's version.");
    // The value stays 1; the version travels in the label.
    out.sample("morvellan_build_info", {{"version", programVersion}}, int64_t{1});
    http_.write(out);
    reports_.write(out);

    const StoreStatistics store = store_.statistics();
    out.family("morvellan_database_errors_total", "counter", "Calls the database failed.");
    out.sample("morvellan_database_errors_total", {}, store.failures);
    out.family("morvellan_database_pool_waits_total", "counter",
               "Calls that found every database connection in use and waited.");
    out.sample("morvellan_database_pool_waits_total", {}, store.poolWaits);
    out.family("morvellan_database_pool_timeouts_total", "counter",
               "Calls that waited for a database connection and got none in time.");
    out.sample("morvellan_database_pool_timeouts_total", {}, store.poolTimeouts);
    out.family("morvellan_ban_index_players", "gauge",
               "Players in the in-memory ban index: banned, and with a case weight (scored).");
    out.sample("morvellan_ban_index_players", {{"kind", "banned"}}, store.bannedPlayers);
    out.sample("morvellan_ban_index_players", {{"kind", "scored"}}, store.scoredPlayers);
    out.family("morvellan_ban_index_reloads_total", "counter",
               "Full loads of the ban index from the database, the first included.");
    out.sample("morvellan_ban_index_reloads_total", {}, store.indexReloads);

    // The last reading stands while it is fresh; when the database failed
    // it the figures are left out rather than shown stale.
    out.family("morvellan_database_up", "gauge",
               "1 when the database answered the last reading of the open cases and appeals.");
    out.sample("morvellan_database_up", {}, int64_t{open.has_value() ? 1 : 0});
    if (open.has_value()) {
        out.family("morvellan_open_cases", "gauge", "Cases with reports no moderator decided.");
        out.sample("morvellan_open_cases", {}, open->cases);
        out.family("morvellan_open_appeals", "gauge", "Appeals no moderator answered.");
        out.sample("morvellan_open_appeals", {}, open->appeals);
    }
    return out.text();
}

}  // namespace mv::server
