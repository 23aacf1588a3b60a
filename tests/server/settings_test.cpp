#include "server/settings.h"

#include <gtest/gtest.h>

namespace mv::server {
namespace {

TEST(ServerSettings, DefaultsWithoutIniOrFlags) {
    const auto result = parseServerSettings("", {});
    // ASSERT rather than EXPECT, because the lines below dereference the optional; the parser's
    // error is printed if it is empty.
    ASSERT_TRUE(result.settings.has_value()) << result.error;
    EXPECT_EQ(result.settings->listen, "0.0.0.0:80");
    EXPECT_EQ(result.settings->panelListen, "127.0.0.1:8080");
    EXPECT_EQ(result.settings->database, "sqlite:morvellan-server.db");
    EXPECT_EQ(result.settings->trustProxy, "");
}

TEST(ServerSettings, IniKeysAndFlagsWhichWin) {
    const std::string ini =
        "[Other]\nListen=9.9.9.9:1\n"
        "[server]\n"
        "Listen = 127.0.0.1:8000\n"
        "PanelListen=127.0.0.1:0\n"
        "Database=postgresql://u@127.0.0.1/db\n"
        "Threads=3\nDatabaseConnections=5\nWorkers=6\nWorkQueue=40\n"
        "LatestVersion=1.2.0\nDownloadAddress=https://dl.example/m.zip\n"
        "WebhookAllowPrivate=1\n"
        "AutoBanReporters=4\nAutoBanWindowHours=2\nAutoBanHours=48\n"
        "ReporterReportsPerHour=6\nSourceReportsPerHour=20\n"
        "UncountedEvidenceDays=3\nEvidenceBytesPerDay=200000\nTrackedSightings=5000\n"
        "MaxConnections=50\nMaxRequestBytes=4096\nHeaderMillis=700\nIdleMillis=900\n"
        "MaxConnectionsPerAddress=7\nMinBodyBytesPerSecond=1000\n"
        "ConnectionNetworkBitsIpv4=16\nConnectionNetworkBitsIpv6=56\n"
        "ApiRequestsPerMinute=60\nPageRequestsPerMinute=30\nSessionHours=2\nMaxLoginFailures="
        "3\nLockMinutes=10\nSecondFactorPauseSeconds=7\n"
        "SecureCookies=1\nTrustProxy=127.0.0.1\n";
    const auto result = parseServerSettings(
        ini, {"--listen", "127.0.0.1:9000", "--threads=2", "--settings", "other.ini"});
    ASSERT_TRUE(result.settings.has_value()) << result.error;
    const ServerSettings& s = *result.settings;
    EXPECT_EQ(s.listen, "127.0.0.1:9000");
    EXPECT_EQ(s.panelListen, "127.0.0.1:0");
    EXPECT_EQ(s.database, "postgresql://u@127.0.0.1/db");
    EXPECT_EQ(s.threads, 2);
    EXPECT_EQ(s.connections, 5);
    EXPECT_EQ(s.workers, 6);
    EXPECT_EQ(s.workQueue, 40);
    EXPECT_EQ(httpLimits(s).workers, 6);
    EXPECT_EQ(httpLimits(s).workQueue, 40);
    EXPECT_EQ(s.latestVersion, "1.2.0");
    EXPECT_EQ(s.downloadAddress, "https://dl.example/m.zip");
    EXPECT_TRUE(s.webhookAllowPrivate);
    EXPECT_EQ(s.policy.autoBanReporters, 4);
    EXPECT_EQ(s.policy.windowMillis, 2 * 3600 * 1000);
    EXPECT_EQ(s.policy.autoBanMillis, 48LL * 3600 * 1000);
    EXPECT_EQ(s.policy.reporterPerHour, 6);
    EXPECT_EQ(s.policy.sourcePerHour, 20);
    EXPECT_EQ(s.policy.uncountedEvidenceKeepMillis, 3 * 24 * 3600 * 1000LL);
    EXPECT_EQ(s.policy.evidenceBytesPerNetworkDay, 200000);
    EXPECT_EQ(s.policy.trackedSightings, 5000);
    EXPECT_EQ(s.maxConnections, 50);
    EXPECT_EQ(s.maxBodyBytes, 4096);
    EXPECT_EQ(s.headerMillis, 700);
    EXPECT_EQ(s.idleMillis, 900);
    EXPECT_EQ(s.maxConnectionsPerAddress, 7);
    EXPECT_EQ(httpLimits(s).v4NetworkBits, 16);
    EXPECT_EQ(httpLimits(s).v6NetworkBits, 56);
    EXPECT_EQ(s.minBodyBytesPerSecond, 1000);
    EXPECT_EQ(s.apiPerMinute, 60);
    EXPECT_EQ(s.pagePerMinute, 30);
    EXPECT_EQ(publicSettings(s).pagePerMinute, 30);
    EXPECT_EQ(s.sessionMillis, 2 * 3600 * 1000);
    EXPECT_EQ(s.maxLoginFailures, 3);
    EXPECT_EQ(s.lockMillis, 10 * 60 * 1000);
    EXPECT_EQ(panelSettings(s).codePause.firstPause, 7 * 1000);
    EXPECT_TRUE(s.secureCookies);
    EXPECT_EQ(s.trustProxy, "127.0.0.1");
}

// Every thread that may wait on the database holds a connection of its
// own, and one is spare; a set pool size stands.
TEST(ServerSettings, ThreadsWorkersAndTheConnectionsTheyNeed) {
    struct Case {
        const char* ini;
        unsigned cores;
        ThreadPlan plan;
    };
    // Plans list I/O threads, workers and connections. With 4 cores and nothing set, 4 + 6 + 1
    // spare gives 11; with Threads=2 and Workers=5, 2 + 5 + 1 gives 8 and the 8 cores don't
    // matter. The last row would come to 2 + 1 + 1 = 4, but the configured 3 is kept.
    const Case cases[] = {
        {"", 4, {4, 6, 11}},
        {"", 0, {1, 3, 5}},  // cores unknown: one
        {"[Server]\nThreads=2\nWorkers=5\n", 8, {2, 5, 8}},
        {"[Server]\nWorkers=1\nDatabaseConnections=3\n", 2, {2, 1, 3}},
    };
    for (const Case& c : cases) {
        const auto result = parseServerSettings(c.ini, {});
        ASSERT_TRUE(result.settings.has_value()) << result.error;
        const ThreadPlan plan = threadPlan(*result.settings, c.cores);
        // The core count is printed too, since the first two rows share an empty ini and could not
        // be told apart otherwise.
        EXPECT_EQ(plan.ioThreads, c.plan.ioThreads) << c.ini << c.cores;
        EXPECT_EQ(plan.workers, c.plan.workers) << c.ini << c.cores;
        EXPECT_EQ(plan.databaseConnections, c.plan.databaseConnections) << c.ini << c.cores;
    }
}

TEST(ServerSettings, ErrorsNameWhatWasWrong) {
    struct Case {
        std::string ini;
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {"[Server]\nListen=localhost:80\n", {}, "Listen"},
        {"[Server]\nListen=0.0.0.0\n", {}, "Listen"},
        {"[Server]\nListen=0.0.0.0:65536\n", {}, "Listen"},
        {"[Server]\nListen=0.0.0.0:-1\n", {}, "Listen"},
        {"[Server]\nThreads=two\n", {}, "Threads"},
        {"[Server]\nThreads=-1\n", {}, "Threads"},
        {"[Server]\nWorkers=-1\n", {}, "Workers"},
        {"[Server]\nWorkQueue=0\n", {}, "WorkQueue"},
        {"[Server]\nMaxRequestBytes=10\n", {}, "MaxRequestBytes"},
        {"[Server]\nConnectionNetworkBitsIpv4=33\n", {}, "ConnectionNetworkBitsIpv4"},
        {"[Server]\nConnectionNetworkBitsIpv6=8\n", {}, "ConnectionNetworkBitsIpv6"},
        {"[Server]\nSecureCookies=yes\n", {}, "SecureCookies"},
        {"[Server]\nWebhookAllowPrivate=2\n", {}, "WebhookAllowPrivate"},
        {"[Server]\nTrustProxy=proxy.local\n", {}, "TrustProxy"},
        {"[Server]\nMetricsToken=too-short\n", {}, "MetricsToken"},
        {"[Server]\nMetricsToken=has a space in it, see\n", {}, "MetricsToken"},
        {"[Server]\nDatabase=\n", {}, "Database"},
        {"", {"--listen"}, "--listen"},
        {"", {"--panel-listen", "1.2.3.4"}, "--panel-listen"},
        {"", {"--threads", "1x"}, "--threads"},
        {"", {"--frobnicate"}, "--frobnicate"},
        {"", {"--frobnicate=1"}, "--frobnicate"},
        {"", {"extra"}, "extra"},
    };
    for (const Case& c : cases) {
        const auto result = parseServerSettings(c.ini, c.args);
        EXPECT_FALSE(result.settings.has_value()) << c.named;
        EXPECT_NE(result.error.find(c.named), std::string::npos) << result.error;
    }
}

TEST(ServerSettings, TheMetricsTokenIsTakenAndNeverRepeated) {
    const std::string token = "k3y-for.the~scraper/0123==";
    const auto result = parseServerSettings("[Server]\nMetricsToken=" + token + "\n", {});
    ASSERT_TRUE(result.settings.has_value()) << result.error;
    EXPECT_EQ(result.settings->metricsToken, token);
    EXPECT_EQ(parseServerSettings("", {}).settings->metricsToken, "");
    // A wrong one is named, not shown: the error reaches the console.
    const std::string wrong = "a secret with spaces in it";
    const auto refused = parseServerSettings("[Server]\nMetricsToken=" + wrong + "\n", {});
    EXPECT_FALSE(refused.settings.has_value());
    EXPECT_EQ(refused.error.find("secret"), std::string::npos) << refused.error;
}

TEST(ServerSettings, UnknownKeysAreRefusedWithTheNearestKnownOne) {
    struct Case {
        const char* ini;
        const char* unknown;  // nullptr: accepted
        const char* nearest;
    };
    // The third-last refused rows and their neighbours cover a missing plural, wrong case and
    // dropped letters; a valid Listen ahead of HeaderMilis does not hide the bad key after it.
    const Case cases[] = {
        {"[Server]\nAutoBanReporter=3\n", "AutoBanReporter", "AutoBanReporters"},
        {"[Server]\nmaxconection=3\n", "maxconection", "MaxConnections"},
        {"[Server]\nMaxConnectionPerAdress=3\n", "MaxConnectionPerAdress",
         "MaxConnectionsPerAddress"},
        {"[Server]\nListen=127.0.0.1:1\nHeaderMilis=700\n", "HeaderMilis", "HeaderMillis"},
        {"[Server]\nTreads\n", "Treads", "Threads"},  // a key without a value is a key
        // Names without regard to case, comments, and other sections are fine.
        {"[SERVER]\nlisten=127.0.0.1:1\n;Frobnicate=1\n[Other]\nFrobnicate=1\n", nullptr, nullptr},
        // Only the first [Server] is read, so only it is checked.
        {"[Server]\nThreads=1\n[Server]\nFrobnicate=1\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto result = parseServerSettings(c.ini, {});
        // Accepted rows must leave the loop here, because building the expected message from a
        // null pointer would be undefined behaviour.
        if (c.unknown == nullptr) {
            EXPECT_TRUE(result.settings.has_value()) << result.error;
            continue;
        }
        EXPECT_FALSE(result.settings.has_value());
        // The whole message is compared. The unknown key is echoed as it was typed, such as
        // maxconection, while the suggestion uses the known spelling, MaxConnections.
        EXPECT_EQ(result.error, std::string("Unknown key ") + c.unknown +
                                    " in [Server] of the settings file; did you mean " + c.nearest +
                                    "?");
    }
}

TEST(ServerSettings, ListenAddresses) {
    // Ports 0 and 65535 are the accepted ends of the range. An empty port, an empty host, an octet
    // of 256 and an IPv6 address are refused, and so is "8o", which must not be read as 8 with the
    // rest ignored.
    const std::pair<std::string_view, bool> cases[] = {
        {"0.0.0.0:80", true},  {"127.0.0.1:0", true},  {"10.1.2.3:65535", true},
        {"127.0.0.1:", false}, {":80", false},         {"256.0.0.1:80", false},
        {"::1:80", false},     {"127.0.0.1:8o", false}};
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(parseListenAddress(text).has_value(), ok) << text;
    }
    const auto parsed = parseListenAddress("127.0.0.1:8080");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->address, "127.0.0.1");
    EXPECT_EQ(parsed->port, 8080);
}

}  // namespace
}  // namespace mv::server
