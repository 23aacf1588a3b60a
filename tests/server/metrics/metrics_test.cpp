/*
 * Pins the text that the metrics code writes for Prometheus and the route names that requests are
 * counted under. The histogram and listener tests record durations first, then write into an
 * Exposition and compare its text, so they cover the path from a measurement to the finished
 * lines. The route tests build a Request, ask a name list for an index and turn that back into a
 * name. Both halves rest on one rule: the list of routes is fixed and its last entry takes what
 * fits nowhere else.
 */
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "server/http/routes.h"
#include "server/metrics/exposition.h"

namespace mv::server {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(Exposition, LabelValuesCannotEndTheirLine) {
    struct Case {
        const char* value;
        const char* line;
    };
    // A raw quote would close the label early and a raw newline would split the sample in two. So
    // a"b is written as a\"b, a backslash is doubled, and a newline becomes the two characters \n;
    // the one real newline ends the sample.
    const Case cases[] = {
        {"plain", "m{k=\"plain\"} 1\n"},
        {"a\"b", "m{k=\"a\\\"b\"} 1\n"},
        {"back\\slash", "m{k=\"back\\\\slash\"} 1\n"},
        {"two\nlines", "m{k=\"two\\nlines\"} 1\n"},
    };
    for (const Case& c : cases) {
        Exposition out;
        out.sample("m", {{"k", c.value}}, uint64_t{1});
        EXPECT_EQ(out.text(), c.line) << c.value;
    }
    // Help text shares the newline rule, or "two" would stand on a line of its own.
    Exposition help;
    help.family("m", "counter", "one\ntwo");
    EXPECT_EQ(help.text(), "# HELP m one\\ntwo\n# TYPE m counter\n");
}

TEST(Exposition, NumbersAsPrometheusWritesThem) {
    EXPECT_EQ(formatNumber(0.0005), "0.0005");
    EXPECT_EQ(formatNumber(2.5), "2.5");
    EXPECT_EQ(formatNumber(10), "10");
    EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Histogram, BucketsAreCumulativeAndTheCountIsTheLast) {
    // Bounds are in seconds while observations are durations, so 1000 microseconds equals the
    // 0.001 bound and is counted in it. The running counts are 2, then 2+1=3, then 3+1=4 with the
    // 20 s one, and the sum is 0.0003+0.001+0.005+20 = 20.0063.
    Histogram histogram({0.001, 0.01});
    histogram.observe(microseconds(300));   // in the first
    histogram.observe(microseconds(1000));  // on the first bound: in it
    histogram.observe(microseconds(5000));  // in the second
    histogram.observe(seconds(20));         // past them
    Exposition out;
    histogram.write(out, "h", {{"route", "r"}});
    EXPECT_EQ(out.text(),
              "h_bucket{route=\"r\",le=\"0.001\"} 2\n"
              "h_bucket{route=\"r\",le=\"0.01\"} 3\n"
              "h_bucket{route=\"r\",le=\"+Inf\"} 4\n"
              "h_sum{route=\"r\"} 20.0063\n"
              "h_count{route=\"r\"} 4\n");
}

std::string routeOf(const RouteNames& names, const char* method, const char* path,
                    const char* action = nullptr) {
    Request request;
    request.method = method;
    request.path = path;
    if (action != nullptr) {
        request.headers.emplace_back("soapaction", action);
    }
    const size_t at = names.of(request);
    // An index outside the list becomes a text that matches no expected route, so the test fails
    // with a readable message instead of reading past the end.
    return at < names.names.size() ? names.names[at] : "(out of the list)";
}

TEST(RouteNames, EachRequestHasANameFromAFixedList) {
    const RouteNames pub = publicRouteNames();
    const RouteNames panel = panelRouteNames();
    EXPECT_EQ(pub.names.back(), "other");
    EXPECT_EQ(panel.names.back(), "other");
    struct Case {
        // A reference, so pub and panel must outlive the table.
        const RouteNames& listener;
        const char* method;
        const char* path;
        const char* action;
        const char* route;
    };
    // The action names the route only for a POST to the service path and only if it is a known
    // one; otherwise the path alone gives ban_service. The same path can differ by listener:
    // /metrics is "other" on the public one and "metrics" on the panel.
    const Case cases[] = {
        {pub, "POST", "/banservices/GetBanList.asmx", "\"ostrafell/GetBanList\"", "GetBanList"},
        {pub, "POST", "/banservices/GetBanList.asmx", "\"ostrafell/AddInfraction\"",
         "AddInfraction"},
        {pub, "POST", "/banservices/GetBanList.asmx", "\"something else\"", "ban_service"},
        {pub, "POST", "/banservices/GetBanList.asmx", nullptr, "ban_service"},
        {pub, "GET", "/banservices/GetBanList.asmx", "\"ostrafell/GetBanList\"", "ban_service"},
        {pub, "GET", "/version.txt", nullptr, "version_file"},
        {pub, "POST", "/evidence", nullptr, "evidence"},
        {pub, "GET", "/", nullptr, "bans"},
        {pub, "GET", "/bans", nullptr, "bans"},
        {pub, "GET", "/ban/76561197960287930", nullptr, "ban"},
        {pub, "GET", "/api/v1/bans", nullptr, "api"},
        {pub, "GET", "/healthz", nullptr, "healthz"},
        {pub, "GET", "/wp-admin/../../etc/passwd", nullptr, "other"},
        {pub, "GET", "/metrics", nullptr, "other"},
        {panel, "GET", "/", nullptr, "queue"},
        {panel, "GET", "/metrics", nullptr, "metrics"},
        {panel, "POST", "/player/76561197960287930/ban", nullptr, "player"},
        {panel, "GET", "/accounts", nullptr, "accounts"},
        {panel, "GET", "/nothing-here", nullptr, "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routeOf(c.listener, c.method, c.path, c.action), c.route)
            << c.listener.listener << " " << c.path;
    }
}

TEST(ListenerMetrics, AnIndexPastTheListCountsAsTheLastRoute) {
    HttpMetrics metrics;
    ListenerMetrics& listener = metrics.addListener("l", {"a", "other"});
    // Two routes exist, so 7 falls back to index 1, "other".
    listener.route(7).answered(404, microseconds(1));
    listener.route(0).answered(200, microseconds(1));
    // This is why route "a" has a duration count of 2 but only 1 under status 200.
    listener.route(0).answered(999, microseconds(1));  // no such status: timed only
    Exposition out;
    metrics.write(out);
    EXPECT_NE(
        out.text().find(
            "morvellan_http_requests_total{listener=\"l\",route=\"other\",status=\"404\"} 1\n"),
        std::string::npos);
    EXPECT_NE(out.text().find(
                  "morvellan_http_requests_total{listener=\"l\",route=\"a\",status=\"200\"} 1\n"),
              std::string::npos);
    EXPECT_NE(out.text().find("morvellan_http_request_duration_seconds_count{listener=\"l\","
                              "route=\"a\"} 2\n"),
              std::string::npos);
}

}  // namespace
}  // namespace mv::server
