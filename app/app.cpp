// Start-up order matters: the handlers go in before anything that can hold
// a block, the settings before anything that uses them, the single-copy lock
// before the firewall, the firewall and the listeners before the threads
// that use them. Any failure on the way ends
// through the same exit path, which lifts every block and waits for Enter so
// that the console window stays readable.
#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "app/firewall_hooks.h"
#include "app/history_file.h"
#include "app/host_pass.h"
#include "app/match_view.h"
#include "app/report_action.h"
#include "app/settings.h"
#include "app/votekick_action.h"
#include "app/workers.h"
#include "bansvc/ban_cache.h"
#include "bansvc/ban_service.h"
#include "bansvc/evidence_sender.h"
#include "bansvc/standing.h"
#include "common/clock.h"
#include "common/no_destructor.h"
#include "common/version.h"
#include "firewall/firewall.h"
#include "game/game_monitor.h"
#include "game/game_state.h"
#include "net/listener.h"
#include "peer/admin_link.h"
#include "peer/admin_server.h"
#include "platform/console.h"
#include "platform/instance_lock.h"
#include "platform/process_control.h"
#include "platform/process_memory.h"
#include "platform/socket.h"
#include "platform/update_offer.h"
#include "update/update_check.h"
#include "web/action_token.h"
#include "web/web_server.h"

namespace mv {
namespace {

// One copy per machine (per network namespace on Linux).
constexpr std::string_view kInstanceLockName = "morvellan-single-instance";

constexpr const char* kBanner =
    "Morvellan Server Tool version " MORVELLAN_VERSION
    "\n"
    "Community: https://steamcommunity.com/groups/Morvellan\n"
    "Discussions: https://steamcommunity.com/groups/Morvellan/discussions\n"
    "Note: Make sure you port-forward the admin port!\n"
    "\n";

// The worker threads. They are never joined: they live as long as the
// process. The stop source is there so an orderly exit can tell them.
std::stop_source& workerStop() {
    static NoDestructor<std::stop_source> source;
    return *source;
}

// The process-wide firewall. It is never destroyed: worker threads are
// never joined and may still hold the pointer when the exit or close path
// runs, so those paths shut it down (every block lifted, engine released)
// and any later call on it answers "not open" instead of touching freed
// memory.
Firewall& processFirewall() {
    static NoDestructor<Firewall> instance(makeSystemFirewallEngine());
    return *instance;
}

// Lifts every block and releases the filter engine. Whichever of the exit
// and close paths comes first takes the firewall; the other finds none.
void releaseFirewall() {
    if (Firewall* fw = takeFirewall()) {
        fw->Shutdown();
    }
}

void onExit() {
    workerStop().request_stop();
    releaseFirewall();
    report("Press enter to exit..\n");
    console().waitForKey();
}

void onClose() {
    workerStop().request_stop();
    releaseFirewall();
}

// Runs inside a fatal signal handler: only async-signal-safe work, so the
// filters go with one pre-built engine request instead of UnblockAll.
void onCrash() {
    if (Firewall* fw = firewall()) {
        fw->EmergencyClear();
    }
}

// The peer protocol's two sides. Like the firewall they are never
// destroyed: their threads are never joined.
AdminLink& adminLink() {
    static NoDestructor<TcpHostConnector> connector;
    static NoDestructor<AdminLink> link(gameState(), *connector);
    return *link;
}

AdminServer& adminServer() {
    static NoDestructor<AdminServer> server(gameState(), systemClock(),
                                            [](uint32_t address, CommunityId id) {
                                                if (Firewall* fw = firewall()) {
                                                    fw->Block(address, id);
                                                }
                                            });
    return *server;
}

// Starts a worker thread; one that cannot be started is not reported.
void startThread(std::function<void()> body) {
    startWorker(startDetachedThread, std::move(body));
}

// The match page's standing, asked of the ban service's JSON API on a
// worker of its own. Never destroyed, like the other process-wide objects.
StandingBoard& standingBoard() {
    static NoDestructor<StandingBoard> board(systemClock(), standingFetchOver(banService()));
    return *board;
}

void startMonitor(StandingBoard* standing) {
    static NoDestructor<std::unique_ptr<ProcessMemory>> memory(makeSystemProcessMemory());
    MonitorHooks hooks = firewallHooks();
    hooks.startHostFinder = [] {
        startThread([] { adminLink().runHostFinder(workerStop().get_token()); });
    };
    hooks.hostPass = [standing] {
        return runHostPass(gameState(), banCache(), firewall(), standing);
    };
    startGameMonitor(startDetachedThread, **memory, std::move(hooks), workerStop().get_token());
}

void serveConsole() {
    std::string line;
    bool overlong = false;
    while (console().readLine(line, kConsoleLineMax, overlong)) {
        switch (parseCommand(line)) {
            case Command::PlayerList:
                console().write(formatPlayerList(gameState().copyPlayers()));
                break;
            case Command::Exit:
                return;
            case Command::None:
                break;
        }
    }
    // No more console input (started detached, or input closed): keep
    // serving until the tool is closed by a signal.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

}  // namespace

int runEntry() {
    setFirewall(&processFirewall());
    std::atexit(onExit);
    installCloseHandler(onClose);
    console().setTitle("Morvellan: Initializing");
    installCrashHandler(onCrash);
    console().write(kBanner);

    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) {
        return 0;
    }
    const std::string iniPath = iniPathIn(cwd.string());
    const Settings settings = readSettings(iniPath);
    // A misspelt key would otherwise leave its setting at the default
    // without a word; the start goes on.
    for (const std::string& line : unknownKeyLines(readIniText(iniPath))) {
        report("%s", line.c_str());
    }
    banService().setHost(settings.overrideHost);

    if (!adminPortInRange(settings.adminPort)) {
        report("Admin port is out of range ( %i ), Must be %i-%i\n",
               static_cast<int>(settings.adminPort), static_cast<int>(kAdminPortFirst),
               static_cast<int>(kAdminPortLast));
        return 0;
    }

    // Before the firewall: a second copy would take the first one's table
    // for a stale one and delete it. It leaves through the exit path, whose
    // shutdown of a firewall never opened touches nothing.
    if (!takeInstanceLock(kInstanceLockName)) {
        report("Morvellan is already running here; this copy leaves the firewall alone..\n");
        return 0;
    }

    Firewall* fw = firewall();
    if (fw == nullptr) {
        return 0;  // already being closed
    }
    if (const int32_t result = fw->Initialize(); result != 0) {
        report("Error initializing firewall: %x\n", static_cast<unsigned>(result));
        return 0;
    }

    // The admin port faces the other players' tools, so it listens on every
    // interface; the web interface is for the local user only.
    if (adminListener().open(settings.adminPort, kAnyAddress) != 0) {
        return 0;
    }
    if (httpListener().open(settings.httpPort, kLoopbackAddress) != 0) {
        return 0;
    }
    // The port said is the one listened on, whatever the setting held.
    const uint16_t webPort = httpListener().port;
    if (const auto line = httpPortLine(settings, webPort)) {
        report("%s", line->c_str());
    }
    report("Web interface located at http://localhost:%u\n", static_cast<unsigned>(webPort));
    report("Match page at http://localhost:%u/match\n", static_cast<unsigned>(webPort));

    banCache().setStreaming(settings.banStreaming != 0);
    report("BanService is%s streaming\n", settings.banStreaming != 0 ? "" : " not");

    if (settings.checkForUpdates != 0) {
        UpdateCheck(settings.overrideHost, systemUpdateOffer());
    }

    startThread([] { adminServer().adminAcceptLoop(adminListener(), workerStop().get_token()); });

    // Reports are followed by what the tool saw of the match, unless the
    // user said no; the sender's thread is made only then.
    EvidenceSender* const evidence = settings.sendEvidence != 0 ? &evidenceSender() : nullptr;

    // Players who left are kept across runs only when the user names a file.
    if (!settings.historyFile.empty()) {
        loadHistoryFile(settings.historyFile, gameState().history);
        startThread([path = settings.historyFile] {
            runHistoryWriter(path, gameState().history, workerStop().get_token());
        });
    }
    StandingBoard* const standing = settings.showStanding != 0 ? &standingBoard() : nullptr;
    if (standing != nullptr) {
        startThread([standing] { standing->run(workerStop().get_token()); });
    }

    // Worker threads run until the process ends; one that cannot be started
    // is not reported.
    startThread([evidence, standing] {
        static NoDestructor<WebServerOptions> options;
        options->actionToken = drawActionToken();
        options->report = [evidence](std::string_view target) {
            return reportAction(target, gameState(), banService(), firewall(), evidence);
        };
        options->votekick = [](std::string_view target) {
            return votekickAction(target, gameState(), [](CommunityId id, char* text) {
                return adminLink().requestVotekick(id, text);
            });
        };
        options->matchView = [standing] {
            return gatherMatchView(gameState(), standing, firewall(), nowMillis());
        };
        webAcceptLoop(httpListener(), gameState(), *options);
    });

    startThread([] { adminLink().runVotePoller(workerStop().get_token()); });
    startMonitor(standing);

    serveConsole();
    return 0;
}

}  // namespace mv
