// The server's settings: "MorvellanServer.ini" in the folder it starts in
// (section [Server]), then the command line, which wins. Every limit the
// server applies has its name here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_units.h"
#include "common/version.h"
#include "server/http/http_server.h"
#include "server/http/listen_address.h"
#include "server/http/version_file.h"
#include "server/panel/panel.h"
#include "server/policy/policy.h"
#include "server/public/public_site.h"

namespace mv::server {

struct ServerSettings {
    // Where the tool's requests, the public pages and the JSON API are
    // served ("Listen"), and the moderators' panel ("PanelListen"), which
    // stays on loopback unless a community moves it on purpose.
    std::string listen = "0.0.0.0:80";
    std::string panelListen = "127.0.0.1:8080";
    // "Database": "sqlite:PATH", a plain path, or "postgresql://...".
    std::string database = "sqlite:morvellan-server.db";
    int threads = 0;  // "Threads": I/O threads, 0 is one per core
    // "Workers": threads for what the I/O threads must not wait for
    // (database calls, page queries, password hashes); 0 is cores + 2, so
    // that a few waiting on the database leave the processor busy.
    int workers = 0;
    // "WorkQueue": jobs of each kind (pages, reports, evidence, log-ins,
    // exports) that may wait for a worker, a network holding a quarter at
    // most (and 8 at least); one more is 503.
    int64_t workQueue = 256;
    // "DatabaseConnections": 0 is one per I/O thread and worker and one
    // spare, so that no request waits for a connection.
    int connections = 0;

    // "CommunityName": shown in every page's title and header.
    std::string communityName = "Morvellan";

    // "WebhookAllowPrivate": webhooks may post to loopback, link-local,
    // private and unique-local addresses and this machine's own (a receiver
    // on the community's own network); never to the server's listeners.
    bool webhookAllowPrivate = false;

    // The version file the tool reads at start-up ("LatestVersion",
    // "DownloadAddress").
    std::string latestVersion = programVersion;
    std::string downloadAddress;

    ReportPolicy policy;  // "AutoBanReporters", "AutoBanWindowHours", ...

    // Limits on the public listener.
    int64_t maxConnections = 1024;     // "MaxConnections"
    int64_t maxBodyBytes = 64 * 1024;  // "MaxRequestBytes"
    int64_t headerMillis = 5000;       // whole header block within this
    int64_t idleMillis = 30000;        // keep-alive between requests
    // "MaxConnectionsPerAddress": open connections from one client address
    // on each listener (the panel's too), so that one client cannot take
    // every slot.
    int64_t maxConnectionsPerAddress = 32;
    // "ConnectionNetworkBitsIpv4", "ConnectionNetworkBitsIpv6": a full
    // listener counts connections by network, an address's first this many
    // bits, and makes room from the network holding the most.
    int connectionNetworkBitsIpv4 = 24;
    int connectionNetworkBitsIpv6 = 48;
    // "MinBodyBytesPerSecond": a body gets a few seconds plus its length at
    // this rate, so that trickling bytes does not hold a connection.
    int64_t minBodyBytesPerSecond = 8192;
    int64_t apiPerMinute = 120;  // "ApiRequestsPerMinute" per address
    // "PageRequestsPerMinute": public pages per address (an IPv6 client by
    // its /64), refused before they read the database.
    int64_t pagePerMinute = 120;

    // Panel. Its body limit holds a ban import as a form (1 MiB of CSV or
    // JSON, which form encoding can triple).
    int64_t panelMaxBodyBytes = 4 * 1024 * 1024;
    int64_t sessionMillis = 8 * kHourMillis;
    int64_t maxLoginFailures = 5;
    int64_t lockMillis = 15 * kMinuteMillis;
    // "SecondFactorPauseSeconds": the first pause of an account's codes
    // after wrong ones at the log-in's second step (see CodePauseRule).
    int64_t codePauseMillis = kMinuteMillis;
    // Set when the panel is reached over HTTPS through a proxy: cookies get
    // the Secure attribute ("SecureCookies").
    bool secureCookies = false;

    // "SecondFactorKeyFile": the key that seals the panel's second-factor
    // secrets in the database. Made (mode 0600) on first start when
    // missing; empty puts it beside a SQLite database file, or in the
    // working folder for PostgreSQL. Losing it switches every account's
    // second factor off in effect: an administrator resets them.
    std::string secondFactorKeyFile;

    // "TrustProxy": the address of a reverse proxy in front of the server.
    // Only for connections from exactly that address is the last entry of
    // X-Forwarded-For taken as the client's; empty trusts no one.
    std::string trustProxy;

    // "MetricsToken": the panel's /metrics answers a client on this machine
    // (never one the proxy forwarded), and anyone else only with this as
    // "Authorization: Bearer <token>"; empty opens it to no one else. A
    // secret: nothing logs it.
    std::string metricsToken;

    // Started as root, the server binds its listeners and then runs as the
    // account "User" names; without one it refuses to go on as root
    // unless "RunAsRoot" is 1. Not started as root, both are left alone.
    std::string user;
    bool runAsRoot = false;
};

// Reads the INI text (may be empty) and then the arguments; an error names
// the key or flag that was wrong. A key in [Server] that is not a setting
// is an error too, which names the nearest setting's key (a misspelt limit
// would otherwise silently stay at its default). Flags: --listen ADDR:PORT, --panel-listen
// ADDR:PORT, --database URL, --threads N, --user NAME, --run-as-root 0|1,
// --settings FILE (read by the caller before this; skipped here), each also
// as --flag=VALUE.
struct SettingsResult {
    std::optional<ServerSettings> settings;
    std::string error;
};
SettingsResult parseServerSettings(const std::string& iniText,
                                   const std::vector<std::string>& args);

// The I/O threads and workers to run, and the database connections they
// need, with the defaults that depend on the machine's cores filled in.
struct ThreadPlan {
    int ioThreads = 1;
    int workers = 1;
    int databaseConnections = 1;
};
ThreadPlan threadPlan(const ServerSettings& settings, unsigned cores);

// Each component takes its own part of the settings. The HTTP limits'
// workers come from threadPlan() for this machine.
HttpLimits httpLimits(const ServerSettings& settings);
PanelSettings panelSettings(const ServerSettings& settings);
PublicSettings publicSettings(const ServerSettings& settings);
VersionFileSettings versionFileSettings(const ServerSettings& settings);

}  // namespace mv::server
