/*
 * Builds one ServerSettings from the INI text and the command line, then hands each component its
 * share of it. A single table holds, for each setting, its INI key, its optional flag and a
 * function that checks and stores a value, so both sources go through the same checks.
 * parseServerSettings() applies the INI values over the defaults and the arguments over those, and
 * stops at the first problem with a message instead of settings. The functions after it only read
 * a finished ServerSettings; threadPlan() also replaces zero thread, worker and connection counts
 * with numbers derived from the processor cores.
 */
#include "server/settings.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <thread>

#include "common/ini.h"
#include "common/text.h"
#include "common/time_units.h"
#include "platform/address.h"
#include "server/operations/metrics_access.h"
#include "server/policy/policy.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr const char* kSection = "Server";
// Bounds I/O threads and workers separately. The ceiling for DatabaseConnections is built from it
// too: 3 * 1024 + 1 = 3073, which leaves room above the 1024 + 1024 + 1 = 2049 that the largest
// explicit counts lead to by default.
constexpr int kMaxThreads = 1024;
constexpr size_t kMaxCommunityNameChars = 64;

// Accepts decimal digits with an optional leading minus and nothing else: a plus sign, a space or
// a unit suffix gives nullopt. The cap of 18 characters, sign included, keeps the value below
// 10^18, which int64_t holds, so the loop needs no overflow check. Leading zeros pass, so "007" is
// 7.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    bool negative = false;
    if (text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
        // A lone "-" would otherwise skip the digit loop and come out as 0.
        if (text.empty()) {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Shifts the digits read so far one place left and adds the next: "120" goes 1, 12, 120.
        value = value * 10 + (c - '0');
    }
    value = negative ? -value : value;
    // Both ends of the range are allowed, so a setting with the range 0 to 1 takes exactly those
    // two numbers.
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// One setting: its INI key, its flag (empty: INI only) and how a value is
// taken; an empty result is success, otherwise the complaint.
struct Key {
    const char* ini;
    const char* flag;
    // The complaint is a phrase that completes "<key or flag> must be ...", since
    // parseServerSettings() puts the name in front and a full stop behind. A complaint therefore
    // carries neither of them.
    std::function<std::string(ServerSettings&, const std::string&)> apply;
};

// The range is checked, and quoted in the complaint, in the unit the user writes; only then is the
// number multiplied by `unit`. SessionHours=8 is tested against 1 to 720 and stored as 8 *
// 3,600,000 = 28,800,000 ms. A setter passed as `store` thus receives the converted value.
Key integer(const char* ini, const char* flag, int64_t min, int64_t max, int64_t unit,
            const std::function<void(ServerSettings&, int64_t)>& store) {
    // Captures by value because the Key stays in a static table long after this call returns; a
    // reference to `store` would dangle, as the setter passed in is a temporary.
    return Key{ini, flag, [=](ServerSettings& s, const std::string& value) -> std::string {
                   const auto parsed = parseInteger(value, min, max);
                   if (!parsed.has_value()) {
                       return "a whole number from " + std::to_string(min) + " to " +
                              std::to_string(max);
                   }
                   store(s, *parsed * unit);
                   return {};
               }};
}

// The parsed address serves only as a check and is then dropped: the field keeps the text as
// written, so whoever binds the listener has to parse it again.
Key address(const char* ini, const char* flag, std::string ServerSettings::*field) {
    return Key{ini, flag, [=](ServerSettings& s, const std::string& value) -> std::string {
                   if (!parseListenAddress(value).has_value()) {
                       return "an IPv4 address and a port, such as 0.0.0.0:80";
                   }
                   s.*field = value;
                   return {};
               }};
}

// Takes any text, empty included, and so never complains. A setting whose value needs checking
// wants a Key with a check of its own.
Key text(const char* ini, const char* flag, std::string ServerSettings::*field) {
    return Key{ini, flag, [=](ServerSettings& s, const std::string& value) -> std::string {
                   s.*field = value;
                   return {};
               }};
}

// Built once, on the first call, and not changed afterwards, so pointers to its entries stay
// valid. The order matters in one respect: INI values are applied in table order, so with two bad
// values the one listed first here is reported, wherever it stands in the file.
const std::vector<Key>& keys() {
    static const std::vector<Key> all = {
        address("Listen", "--listen", &ServerSettings::listen),
        address("PanelListen", "--panel-listen", &ServerSettings::panelListen),
        Key{"Database", "--database",
            [](ServerSettings& s, const std::string& value) -> std::string {
                // Only an empty value is refused at this point; the form of the address is not
                // examined here.
                if (value.empty()) {
                    return "a database (sqlite:PATH, a path, or postgresql://...)";
                }
                s.database = value;
                return {};
            }},
        integer("Threads", "--threads", 0, kMaxThreads, 1,
                [](ServerSettings& s, int64_t v) { s.threads = static_cast<int>(v); }),
        integer("Workers", "", 0, kMaxThreads, 1,
                [](ServerSettings& s, int64_t v) { s.workers = static_cast<int>(v); }),
        integer("WorkQueue", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.workQueue = v; }),
        integer("DatabaseConnections", "", 0, 3 * kMaxThreads + 1, 1,
                [](ServerSettings& s, int64_t v) { s.connections = static_cast<int>(v); }),
        Key{"CommunityName", "",
            [](ServerSettings& s, const std::string& value) -> std::string {
                // The empty test supplies the lower limit of 1 that the complaint names, and
                // isCleanText() gets the upper one.
                if (value.empty() || !isCleanText(value, kMaxCommunityNameChars, false)) {
                    return "1 to " + std::to_string(kMaxCommunityNameChars) +
                           " characters of plain text";
                }
                s.communityName = value;
                return {};
            }},
        integer("WebhookAllowPrivate", "", 0, 1, 1,
                [](ServerSettings& s, int64_t v) { s.webhookAllowPrivate = v != 0; }),
        text("LatestVersion", "", &ServerSettings::latestVersion),
        text("DownloadAddress", "", &ServerSettings::downloadAddress),
        integer("AutoBanReporters", "", 0, 1000, 1,
                [](ServerSettings& s, int64_t v) { s.policy.autoBanReporters = v; }),
        integer("AutoBanWindowHours", "", 1, 24 * 365, kHourMillis,
                [](ServerSettings& s, int64_t v) { s.policy.windowMillis = v; }),
        integer("AutoBanHours", "", 1, 24 * 365 * 10, kHourMillis,
                [](ServerSettings& s, int64_t v) { s.policy.autoBanMillis = v; }),
        integer("ReporterReportsPerHour", "", 1, 100000, 1,
                [](ServerSettings& s, int64_t v) { s.policy.reporterPerHour = v; }),
        integer("SourceReportsPerHour", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.policy.sourcePerHour = v; }),
        integer("OneReporterPerNetwork", "", 0, 1, 1,
                [](ServerSettings& s, int64_t v) { s.policy.oneReporterPerNetwork = v != 0; }),
        integer("SharedMatchHours", "", 0, 48, kHourMillis,
                [](ServerSettings& s, int64_t v) { s.policy.sharedMatchMillis = v; }),
        integer("ReporterMoveDays", "", 0, 365, kDayMillis,
                [](ServerSettings& s, int64_t v) { s.policy.reporterMoveMillis = v; }),
        integer("ClearedDays", "", 0, 3650, kDayMillis,
                [](ServerSettings& s, int64_t v) { s.policy.clearedMillis = v; }),
        integer("StoredReportsPerHour", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.policy.storedPerNetworkHour = v; }),
        integer("UncountedReportDays", "", 1, 3650, kDayMillis,
                [](ServerSettings& s, int64_t v) { s.policy.uncountedKeepMillis = v; }),
        integer("UncountedEvidenceDays", "", 1, 3650, kDayMillis,
                [](ServerSettings& s, int64_t v) { s.policy.uncountedEvidenceKeepMillis = v; }),
        integer("EvidenceBytesPerDay", "", 64 * 1024, 1LL << 34, 1,
                [](ServerSettings& s, int64_t v) { s.policy.evidenceBytesPerNetworkDay = v; }),
        integer("TrackedSightings", "", 1000, 100000000, 1,
                [](ServerSettings& s, int64_t v) { s.policy.trackedSightings = v; }),
        integer("MaxConnections", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.maxConnections = v; }),
        integer("MaxRequestBytes", "", 1024, 64LL * 1024 * 1024, 1,
                [](ServerSettings& s, int64_t v) { s.maxBodyBytes = v; }),
        integer("HeaderMillis", "", 100, 600000, 1,
                [](ServerSettings& s, int64_t v) { s.headerMillis = v; }),
        integer("IdleMillis", "", 100, 3600000, 1,
                [](ServerSettings& s, int64_t v) { s.idleMillis = v; }),
        integer("MaxConnectionsPerAddress", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.maxConnectionsPerAddress = v; }),
        integer("ConnectionNetworkBitsIpv4", "", 8, 32, 1,
                [](ServerSettings& s, int64_t v) {
                    // integer() has already held the value to 8 to 32, so the narrowing to int
                    // loses nothing.
                    s.connectionNetworkBitsIpv4 = static_cast<int>(v);
                }),
        integer("ConnectionNetworkBitsIpv6", "", 16, 128, 1,
                [](ServerSettings& s, int64_t v) {
                    s.connectionNetworkBitsIpv6 = static_cast<int>(v);
                }),
        integer("MinBodyBytesPerSecond", "", 1, 1LL << 30, 1,
                [](ServerSettings& s, int64_t v) { s.minBodyBytesPerSecond = v; }),
        integer("ApiRequestsPerMinute", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.apiPerMinute = v; }),
        integer("PageRequestsPerMinute", "", 1, 1000000, 1,
                [](ServerSettings& s, int64_t v) { s.pagePerMinute = v; }),
        integer("SessionHours", "", 1, 24 * 30, kHourMillis,
                [](ServerSettings& s, int64_t v) { s.sessionMillis = v; }),
        integer("MaxLoginFailures", "", 1, 1000, 1,
                [](ServerSettings& s, int64_t v) { s.maxLoginFailures = v; }),
        integer("LockMinutes", "", 1, 24 * 60, kMinuteMillis,
                [](ServerSettings& s, int64_t v) { s.lockMillis = v; }),
        integer("SecondFactorPauseSeconds", "", 1, 3600, kSecondMillis,
                [](ServerSettings& s, int64_t v) { s.codePauseMillis = v; }),
        integer("SecureCookies", "", 0, 1, 1,
                [](ServerSettings& s, int64_t v) { s.secureCookies = v != 0; }),
        text("SecondFactorKeyFile", "", &ServerSettings::secondFactorKeyFile),
        text("User", "--user", &ServerSettings::user),
        integer("RunAsRoot", "--run-as-root", 0, 1, 1,
                [](ServerSettings& s, int64_t v) { s.runAsRoot = v != 0; }),
        Key{"TrustProxy", "",
            [](ServerSettings& s,
               const std::string& value) -> std::
                                             string {
                                                 // Empty has to pass, since it is how the setting
                                                 // says that no proxy is trusted.
                                                 if (!value.empty() && !isIpv4Address(value)) {
                                                     return "an IPv4 address, or empty";
                                                 }
                                                 s.trustProxy = value;
                                                 return {};
                                             }},
        Key{"MetricsToken", "",
            [](ServerSettings& s, const std::string& value)
                -> std::
                    string {
                        // An empty token skips the check because it is a valid choice of its own.
                        // The complaint takes its lengths from constants, so it follows when they
                        // change.
                        if (!value.empty() && !isBearerToken(value, kMinMetricsTokenChars)) {
                            return "empty, or " + std::to_string(kMinMetricsTokenChars) + " to " +
                                   std::to_string(kMaxBearerTokenChars) +
                                   " letters, digits and -._~+/ (= only at the end)";
                        }
                        s.metricsToken = value;
                        return {};
                    }},
    };
    return all;
}

// The complaint about the first key of [Server] that no setting has, or
// empty when every key is known.
std::string unknownKey(const std::string& iniText) {
    // Each name in the section is compared with the whole table, and a distance of 0 counts as
    // known. `known` is filled in table order and the table is never empty, so nearest.index leads
    // straight to the key to suggest.
    for (const std::string& name : iniKeys(iniText, kSection)) {
        std::vector<std::string_view> known;
        for (const Key& key : keys()) {
            known.emplace_back(key.ini);
        }
        const NearestName nearest = nearestName(name, known);
        if (nearest.distance != 0) {
            return "Unknown key " + name + " in [Server] of the settings file; did you mean " +
                   std::string(known[nearest.index]) + "?";
        }
    }
    return {};
}

}  // namespace

// `args` must not contain the program's name, because reading starts at index 0 and an argument
// that is no known flag is an error. On failure the settings are nullopt, so a caller never gets a
// half-filled set.
SettingsResult parseServerSettings(const std::string& iniText,
                                   const std::vector<std::string>& args) {
    ServerSettings settings;
    // Runs before any value is applied, so a misspelt key is reported ahead of a bad value under a
    // correct one.
    if (std::string problem = unknownKey(iniText); !problem.empty()) {
        return {std::nullopt, std::move(problem)};
    }
    for (const Key& key : keys()) {
        // A key absent from the file leaves the field at its default.
        if (const auto value = iniLookup(iniText, kSection, key.ini)) {
            const std::string problem = key.apply(settings, *value);
            if (!problem.empty()) {
                return {std::nullopt,
                        std::string(key.ini) + " in [Server] must be " + problem + "."};
            }
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> value;
        if (const size_t equals = flag.find('='); equals != std::string::npos) {
            value = flag.substr(equals + 1);
            flag.resize(equals);
        }
        const Key* match = nullptr;
        for (const Key& key : keys()) {
            // INI-only settings have an empty flag. Without the first test an empty argument, or
            // one such as "=5", would match them.
            if (key.flag[0] != '\0' && flag == key.flag) {
                match = &key;
            }
        }
        // --settings has no entry in the table, so it must be let through by name.
        if (match == nullptr && flag != "--settings") {
            return {std::nullopt, "Unknown option " + flag + "."};
        }
        if (!value.has_value()) {
            if (i + 1 >= args.size()) {
                return {std::nullopt, flag + " needs a value."};
            }
            // Moves the index past the value, so the loop does not go on to read it as an option:
            // for {"--threads", "4"} i goes from 0 to 1 here.
            value = args[++i];
        }
        // Comes after the value has been consumed; skipping earlier would leave the file's name to
        // be refused as an unknown option.
        if (match == nullptr) {
            continue;  // --settings: the caller has read the file
        }
        // Writes over what the INI set, which is how the command line wins. A flag given twice
        // ends with its last value.
        const std::string problem = match->apply(settings, *value);
        if (!problem.empty()) {
            std::string complaint = flag;
            complaint.append(" must be ").append(problem).append(".");
            return {std::nullopt, complaint};
        }
    }
    return {settings, {}};
}

// A count above 0 is kept, and 0 is replaced. With 8 cores and all three at 0 this gives 8 I/O
// threads, 10 workers and 8 + 10 + 1 = 19 connections; with Threads=4 it gives 4, 10 and 15.
ThreadPlan threadPlan(const ServerSettings& settings, unsigned cores) {
    // std::thread::hardware_concurrency() may return 0 when the count is unknown; that is treated
    // as one core, so there is at least one I/O thread.
    const int known = static_cast<int>(std::max(1U, cores));
    ThreadPlan plan;
    plan.ioThreads = settings.threads > 0 ? settings.threads : known;
    plan.workers = settings.workers > 0 ? settings.workers : known + 2;
    // Must follow the two counts above, because the default adds up their final values, not the
    // settings' zeros.
    plan.databaseConnections =
        settings.connections > 0 ? settings.connections : plan.ioThreads + plan.workers + 1;
    return plan;
}

HttpLimits httpLimits(const ServerSettings& settings) {
    HttpLimits limits;
    // Agrees with a plan made elsewhere only if that one is given the same core count, so both
    // should take it from hardware_concurrency().
    limits.workers = threadPlan(settings, std::thread::hardware_concurrency()).workers;
    limits.workQueue = settings.workQueue;
    limits.maxConnections = settings.maxConnections;
    limits.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
    limits.v4NetworkBits = settings.connectionNetworkBitsIpv4;
    limits.v6NetworkBits = settings.connectionNetworkBitsIpv6;
    limits.maxBodyBytes = settings.maxBodyBytes;
    limits.minBodyBytesPerSecond = settings.minBodyBytesPerSecond;
    limits.headerMillis = settings.headerMillis;
    limits.idleMillis = settings.idleMillis;
    limits.trustProxy = settings.trustProxy;
    // Captures nothing, so it does not depend on `settings` outliving the call.
    limits.networkOf = [](std::string_view address) { return networkOf(address); };
    return limits;
}

PanelSettings panelSettings(const ServerSettings& settings) {
    PanelSettings panel;
    panel.sessionMillis = settings.sessionMillis;
    panel.maxLoginFailures = settings.maxLoginFailures;
    panel.lockMillis = settings.lockMillis;
    // Sets only the first pause; the rest of codePause keeps its own defaults.
    panel.codePause.firstPause = settings.codePauseMillis;
    panel.secureCookies = settings.secureCookies;
    panel.policy = settings.policy;
    return panel;
}

// The values are matched by position to the fields of PublicSettings. The two per-minute rates
// have the same type, so swapping them would compile and exchange the API's and the pages' limits.
// The appeal limits stay at their defaults, as no key in the table sets them.
PublicSettings publicSettings(const ServerSettings& settings) {
    return PublicSettings{settings.apiPerMinute, settings.secureCookies, settings.pagePerMinute,
                          AppealLimits{}};
}

// Filled by position as well, the version before the address; both are strings, so the order here
// has to follow the struct's.
VersionFileSettings versionFileSettings(const ServerSettings& settings) {
    return VersionFileSettings{settings.latestVersion, settings.downloadAddress};
}

}  // namespace mv::server
