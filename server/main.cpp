// morvellan-server: reads its settings, listens, gives up root, opens the
// database, and serves until SIGINT or SIGTERM. Any setting it cannot use, a database it
// cannot open or an address it cannot listen on is one line on stderr and
// exit code 1.
//
// Two more ways to run it move a community's data instead of serving it:
//   morvellan-server transfer --from URL --to URL
//   morvellan-server backup --to FILE [--settings FILE] [--database URL]
// They listen on nothing, so they run as whoever starts them; the files
// they create are readable by their owner alone.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "common/time_units.h"
#include "common/version.h"
#include "platform/address.h"
#include "platform/privileges.h"
#include "platform/stop_signals.h"
#include "protocol/ban_service_protocol.h"
#include "server/http/descriptors.h"
#include "server/http/http_server.h"
#include "server/http/routes.h"
#include "server/http/version_file.h"
#include "server/notify/notifier.h"
#include "server/operations/operations.h"
#include "server/panel/panel.h"
#include "server/panel/second_factor.h"
#include "server/public/public_site.h"
#include "server/settings.h"
#include "server/site/page.h"
#include "server/site/web_form.h"
#include "server/soap/ban_service.h"
#include "server/soap/evidence_recorder.h"
#include "server/soap/match_evidence.h"
#include "server/store/store.h"
#include "server/store/transfer.h"

namespace mv::server {
namespace {

constexpr const char* kSettingsFile = "MorvellanServer.ini";
// The public listener and the panel's.
constexpr int kListeners = 2;
// The first administrator's link: 32 random bytes, valid this long.
constexpr size_t kSetupTokenBytes = 32;
constexpr int64_t kSetupTokenMillis = kDayMillis;

Mutex consoleMutex;

void say(const std::string& line) {
    const MutexLock lock(consoleMutex);
    std::cout << line << std::endl;
}

int fail(const std::string& line) {
    const MutexLock lock(consoleMutex);
    std::cerr << "morvellan-server: " << line << std::endl;
    return 1;
}

// The settings file, then the arguments over it: --settings FILE names a
// file that must exist; without it MorvellanServer.ini in the current
// folder is read when it is there.
SettingsResult loadSettings(const std::vector<std::string>& args) {
    std::string path;
    bool named = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--settings" && i + 1 < args.size()) {
            path = args[i + 1];
            named = true;
        } else if (args[i].rfind("--settings=", 0) == 0) {
            path = args[i].substr(11);
            named = true;
        }
    }
    if (!named) {
        path = kSettingsFile;
    }
    std::string text;
    std::ifstream file(path, std::ios::binary);
    if (file) {
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    } else if (named) {
        return SettingsResult{std::nullopt, "Cannot read the settings file " + path + "."};
    }
    return parseServerSettings(text, args);
}

// Started as root: becomes settings.user, or stays root only when told
// to. Returns the refusal, or "" to go on.
std::string leaveRoot(const ServerSettings& settings) {
    if (!runningAsRoot()) {
        return {};
    }
    if (!settings.user.empty()) {
        if (std::string failure = becomeUser(settings.user); !failure.empty()) {
            return failure;
        }
        say("Running as " + settings.user + ".");
        return {};
    }
    if (!settings.runAsRoot) {
        return "Started as root: name the account to run as with User (or --user NAME), or "
               "set RunAsRoot to 1 to stay root.";
    }
    say("Running as root (RunAsRoot is 1).");
    return {};
}

std::string url(const ListenAddress& at) {
    return "http://" + at.address + ":" + std::to_string(at.port);
}

int run(const std::vector<std::string>& args) {
    const SettingsResult parsed = loadSettings(args);
    if (!parsed.settings) {
        return fail(parsed.error);
    }
    ServerSettings settings = *parsed.settings;
    if (const std::string problem = versionFileProblem(versionFileSettings(settings));
        !problem.empty()) {
        return fail(problem);
    }
    const ThreadPlan plan = threadPlan(settings, std::thread::hardware_concurrency());
    const int threads = plan.ioThreads;
    const int databaseConnections = plan.databaseConnections;
    std::string descriptorLine;
    const auto fitted = fitDescriptorLimit(kListeners, settings.maxConnections, databaseConnections,
                                           descriptorLine);
    if (!fitted.has_value()) {
        return fail(descriptorLine);
    }
    settings.maxConnections = *fitted;

    // Signals are taken by sigwait() below, so every thread started from
    // here on must have them blocked.
    blockStopSignals();

    say(std::string("Morvellan server ") + programVersion);
    if (!descriptorLine.empty()) {
        say(descriptorLine);
    }

    // The listeners are bound first, while the process may still be root
    // (port 80), and root is given up before anything else: the database
    // and every request are handled as the unprivileged account. The
    // handlers reach the components through pointers set below; nothing
    // calls them before start().
    std::unique_ptr<Store> store;
    std::unique_ptr<BanServiceEndpoint> banService;
    std::unique_ptr<MatchEvidenceEndpoint> matchEvidence;
    std::unique_ptr<PublicSite> publicSite;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<Operations> operations;
    HttpServer server(httpLimits(settings), say);
    const ListenAddress publicAt = *parseListenAddress(settings.listen);
    const ListenAddress panelAt = *parseListenAddress(settings.panelListen);
    const VersionFileSettings versionFile = versionFileSettings(settings);
    ListenAddress servedAt;
    ListenAddress panelServedAt;
    try {
        servedAt = server.listen(
            publicAt,
            publicRouter(PublicRoutes{
                [&](const Request& r) { return banService->handle(r); },
                [&versionFile](const Request&) { return versionFileResponse(versionFile); },
                [&](const Request& r) { return publicSite->handle(r); },
                [&](const Request& r) { return operations->health(r); },
                [&](const Request& r) { return matchEvidence->handle(r); }}),
            0, publicRouteNames());
        panelServedAt = server.listen(
            panelAt,
            panelRouter(PanelRoutes{[&](const Request& r) { return panel->handle(r); },
                                    [&](const Request& r) { return operations->health(r); },
                                    [&](const Request& r) { return operations->metrics(r); }}),
            settings.panelMaxBodyBytes, panelRouteNames());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (const std::string refusal = leaveRoot(settings); !refusal.empty()) {
        return fail(refusal);
    }

    try {
        store = openStore(settings.database, databaseConnections, say);
    } catch (const StoreError& e) {
        return fail(std::string("Cannot open the database: ") + e.what());
    }
    EvidenceRecorder evidence(*store, settings.policy, say, nowMillis);
    banService = std::make_unique<BanServiceEndpoint>(
        *store, settings.policy, servedAt.address + ":" + std::to_string(servedAt.port), &evidence);
    setSiteName(settings.communityName);
    matchEvidence = std::make_unique<MatchEvidenceEndpoint>(*store, settings.policy);
    publicSite = std::make_unique<PublicSite>(*store, publicSettings(settings));
    PanelSettings panelConfig = panelSettings(settings);
    {
        // Made after root is given up, so the file belongs to the account
        // that reads it.
        const std::string keyFile = settings.secondFactorKeyFile.empty()
                                        ? defaultKeyFilePath(settings.database)
                                        : settings.secondFactorKeyFile;
        std::string problem;
        const auto key = loadOrCreateKeyFile(keyFile, problem);
        if (!key) {
            return fail("Cannot use the second factor's key: " + problem + ".");
        }
        panelConfig.secondFactorKey = *key;
    }
    panel = std::make_unique<Panel>(*store, panelConfig);
    operations = std::make_unique<Operations>(*store, server.metrics(), banService->metrics(),
                                              settings.metricsToken);
    NotifierOptions notifications;
    notifications.community = settings.communityName;
    ReceiverRules receivers;
    receivers.allowPrivate = settings.webhookAllowPrivate;
    for (const ListenAddress& served : {servedAt, panelServedAt}) {
        if (const auto address = parseIpv4Address(served.address)) {
            receivers.listeners.push_back({mappedIpv4(*address), served.port});
        }
    }
    Notifier notifier(
        *store,
        [receivers](const std::string& url, const std::string& body) {
            return postJson(url, body, receivers);
        },
        say, notifications);
    store->setEventListener([&notifier](const StoreEvent& event) { notifier.handle(event); });
    panel->onWebhooksChanged([&notifier] { notifier.reload(); });
    say("Serving the ban service at " + url(servedAt) + kBanServicePath);
    say("Moderators' panel at " + url(panelServedAt) + "/");

    try {
        if (store->accountCount() == 0) {
            const std::string token = randomHex(kSetupTokenBytes);
            store->createSetupToken(sha256Hex(token), nowMillis() + kSetupTokenMillis);
            say("No moderator yet: open " + url(panelServedAt) + "/setup?token=" + token +
                " within 24 hours to create the first administrator.");
        }
    } catch (const StoreError& e) {
        return fail(std::string("Cannot use the database: ") + e.what());
    }

    evidence.start();
    notifier.start();
    server.start(threads);
    waitForStopSignal();
    say("Stopping.");
    server.stop();
    evidence.stop();
    store->setEventListener({});
    notifier.stop();
    say("Stopped.");
    return 0;
}

// "--name VALUE" or "--name=VALUE" taken out of `args`; false when the
// flag is there without a value.
bool takeFlag(std::vector<std::string>& args, const std::string& name, std::string& value) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 >= args.size()) {
                return false;
            }
            value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return true;
        }
        if (args[i].starts_with(name + "=")) {
            value = args[i].substr(name.size() + 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return true;
}

int transfer(std::vector<std::string> args) {
    std::string from;
    std::string to;
    if (!takeFlag(args, "--from", from) || !takeFlag(args, "--to", to) || from.empty() ||
        to.empty() || !args.empty()) {
        return fail("Usage: morvellan-server transfer --from URL --to URL");
    }
    try {
        transferDatabase(from, to, say);
    } catch (const StoreError& e) {
        return fail(std::string("Transfer failed: ") + e.what());
    }
    return 0;
}

// The database comes from the settings as the server reads them, so a
// backup names the same database the server in that folder serves.
int backup(std::vector<std::string> args) {
    std::string file;
    if (!takeFlag(args, "--to", file) || file.empty()) {
        return fail("Usage: morvellan-server backup --to FILE [--settings FILE] [--database URL]");
    }
    const SettingsResult parsed = loadSettings(args);
    if (!parsed.settings) {
        return fail(parsed.error);
    }
    try {
        backupDatabase(parsed.settings->database, file, say);
    } catch (const StoreError& e) {
        return fail(std::string("Backup failed: ") + e.what());
    }
    say("Backed up into " + file + ".");
    return 0;
}

}  // namespace
}  // namespace mv::server

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "transfer") {
            return mv::server::transfer({args.begin() + 1, args.end()});
        }
        if (!args.empty() && args[0] == "backup") {
            return mv::server::backup({args.begin() + 1, args.end()});
        }
        return mv::server::run(args);
    } catch (const std::exception& e) {
        return mv::server::fail(e.what());
    }
}
