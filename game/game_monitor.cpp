// Design: a plain state machine on one thread: waiting (one look a second),
// attaching, passing (at most one pass per passPeriod). Every wait is a
// sleep until a deadline on a condition variable that a stop request also
// wakes, so an idle monitor wakes once a second without a game and ten
// times a second with one, and a test can end it at once. The pass period
// is measured from the end of the previous pacing wait, so a slow pass (a
// host pass that waits for the ban service) is not followed by a catch-up
// burst. The title is handed to the console only when its text changes.
// After every refresh (and whenever gameFound changes) the monitor tells
// GameState to look for changes of the host and the identities: that wakes
// the peer loops, which otherwise sleep without a timer, and opens a new
// hosting period with empty local vote counts when the local player has
// just become the host.
//
// A game that this tool may not read (no cap_sys_ptrace, a strict ptrace
// policy) is looked at once a second for as long as it runs; the refusal and
// what to do about it are said once per game process, not once a second.
// Every pass hands the firewall the local player's own address, so that no
// vote, ban or report can cut the player off his own match.
#include "game/game_monitor.h"

#include <algorithm>

#include "common/clock.h"
#include "common/console_text.h"
#include "common/format.h"
#include "common/stoppable_sleep.h"
#include "game/log_lines.h"
#include "game/sanitise.h"
#include "platform/console.h"

namespace mv {
namespace {

constexpr int64_t kChatLinesPerPass = 4;

}  // namespace

void showChatLines(const ChatBlock& chat, int32_t& chatCursor, GameState& state) {
    if (chatCursor == -1) {
        chatCursor = chat.chatStart();
    }
    const int64_t total = chat.chatTotal();
    int64_t cursor = chatCursor;
    if (cursor == total) {
        return;
    }
    if (total - cursor > kChatLinesPerPass) {
        cursor = total - kChatLinesPerPass;
    }
    if (cursor > total) {
        cursor = total;
    }
    for (int64_t shown = 0; cursor < total && shown < kChatLinesPerPass; ++shown, ++cursor) {
        std::string text = chat.line(cursor);
        sanitiseText(text, ForConsole);
        report("%s\n", consoleSafe(text).c_str());
        sanitiseText(text, ForHtml);
        std::string entry = fitLogEntry(std::move(text));
        state.history.noteChat(entry, nowMillis());
        state.chatLog.append(entry);
    }
    chatCursor = static_cast<int32_t>(cursor);
}

void collectKillLines(const KillFeed& previous, const KillFeed& current,
                      const std::vector<PlayerSlot>& rows, GameState& state) {
    const int64_t total = current.killTotal();
    if (total == 0) {
        state.killLog.clear(true);
        state.history.clearKills();
    }
    const int64_t from =
        std::max<int64_t>(previous.killTotal(), total - static_cast<int64_t>(KillFeed::kEntries));
    for (int64_t kill = from; kill < total; ++kill) {
        const KillEntry entry = current.entry(kill);
        if (std::optional<std::string> line = formatKillLine(rows, entry.victim, entry.attacker)) {
            state.history.noteKill(*line, nowMillis());
            state.killLog.append(*line);
        }
    }
}

std::string monitorTitle(const std::vector<PlayerSlot>& rows, int32_t hostIndex, bool hostEnabled) {
    if (hostIndex < 0 || static_cast<size_t>(hostIndex) >= rows.size()) {
        return strformat("Morvellan: %s%s", "No Host", "");
    }
    // The host's name is another player's text: no escape sequences into
    // the terminal's title.
    const std::string name = consoleSafe(rows[static_cast<size_t>(hostIndex)].name());
    return strformat("Morvellan: %s%s", name.c_str(), hostEnabled ? " | Morvellan Enabled" : "");
}

GameMonitor::GameMonitor(ProcessMemory& memory, GameState& state, MonitorHooks hooks,
                         MonitorTiming timing)
    : state_(state), game_(memory), hooks_(std::move(hooks)), timing_(timing) {}

void GameMonitor::run(std::stop_token stop) {
    if (hooks_.startHostFinder) {
        hooks_.startHostFinder();
    }
    state_.emptyTables();
    processId_ = 0;
    game_.attached = false;

    while (!stop.stop_requested()) {
        setTitle(kNoGameTitle);
        state_.chatLog.clear(true);
        state_.killLog.clear(false);
        state_.history.clearChat();
        state_.history.clearKills();
        state_.history.forgetPresent();
        state_.gameFound.store(false);
        state_.noteChanges();
        if (processId_ != 0 && game_.attached) {
            report("Game is no longer running..\n");
            if (hooks_.unblockAll) {
                hooks_.unblockAll();
            }
        }
        game_.memory.detach();
        game_.attached = false;

        if (!waitForGame(stop)) {
            return;
        }
        const AttachResult attached = game_.memory.attach(processId_);
        if (attached == AttachResult::Refused && processId_ != refusedProcessId_) {
            refusedProcessId_ = processId_;
            report("Cannot read the game's memory (process %u): permission denied. %s..\n",
                   processId_, game_.memory.refusalAdvice().c_str());
        }
        if (attached != AttachResult::Attached) {
            continue;
        }
        if (!locateGameData(game_, state_)) {
            game_.attached = false;
            continue;
        }
        state_.gameFound.store(true);
        state_.noteChanges();
        report("Game found..\n");
        if (passWhileAttached(stop) == Outcome::Stopped) {
            return;
        }
    }
}

bool GameMonitor::waitForGame(std::stop_token& stop) {
    for (;;) {
        processId_ = game_.memory.findGameProcess();
        if (processId_ == 0) {
            refusedProcessId_ = 0;  // a game started anew may get its old id
        }
        if (!sleepUntil(stop, std::chrono::steady_clock::now() + timing_.lookPeriod)) {
            return false;
        }
        if (processId_ != 0) {
            return true;
        }
    }
}

GameMonitor::Outcome GameMonitor::passWhileAttached(std::stop_token& stop) {
    int32_t chatCursor = -1;
    bool killFeedPrimed = false;
    auto passMark = std::chrono::steady_clock::now();
    if (!refreshGameState(game_, state_, hooks_.unblockAll)) {
        return Outcome::GameGone;
    }
    state_.noteChanges();
    noteDepartures();
    for (;;) {
        showChatLines(game_.gameChat, chatCursor, state_);

        if (!killFeedPrimed) {
            game_.previousKillFeed = game_.killFeed;
            killFeedPrimed = true;
        }
        collectKillLines(game_.previousKillFeed, game_.killFeed, game_.players, state_);

        // Before the host pass, which may block.
        if (hooks_.setLocalAddress) {
            hooks_.setLocalAddress(localPlayerAddress());
        }
        // The host's row is found anew on every pass.
        int32_t hostIndex = -1;
        if (state_.localIsHost() && hooks_.hostPass) {
            hostIndex = hooks_.hostPass();
        } else {
            hostIndex = findHostIndex();
        }
        if (state_.localIsHost()) {
            if (hooks_.unblockExpired) {
                hooks_.unblockExpired();
            }
        } else if (hooks_.unblockAll) {
            // Blocks belong to the local player's hosting. A vote or a
            // report accepted just before the host changed may still place
            // its block after the change was seen; it goes here.
            hooks_.unblockAll();
        }
        setTitle(monitorTitle(game_.players, hostIndex, state_.hostEnabled.load()));

        if (!sleepUntil(stop, passMark + timing_.passPeriod)) {
            return Outcome::Stopped;
        }
        passMark = std::chrono::steady_clock::now();
        if (!refreshGameState(game_, state_, hooks_.unblockAll)) {
            return Outcome::GameGone;
        }
        state_.noteChanges();
        noteDepartures();
    }
}

void GameMonitor::noteDepartures() {
    state_.history.notePlayers(game_.players, state_.localId.load(), nowMillis(), state_.chatLog,
                               state_.killLog);
}

uint32_t GameMonitor::localPlayerAddress() const {
    const CommunityId local = state_.localId.load();
    if (local == 0) {
        return 0;
    }
    for (const PlayerSlot& row : game_.players) {
        if (row.communityId() == local) {
            return addressToNumber(row.address());
        }
    }
    return 0;
}

int32_t GameMonitor::findHostIndex() const {
    const Ipv4 host = state_.hostAddress.load();
    // No host address known: empty rows hold 0.0.0.0 too, but name nobody.
    if (host.isZero()) {
        return -1;
    }
    int32_t index = -1;
    for (size_t i = 0; i < game_.players.size(); ++i) {
        if (sameAddress(game_.players[i].address(), host) == 0) {
            index = static_cast<int32_t>(i);
        }
    }
    return index;
}

void GameMonitor::setTitle(const std::string& title) {
    if (title != title_) {
        title_ = title;
        console().setTitle(title_);
    }
}

void runGameMonitor(ProcessMemory& memory, MonitorHooks hooks, std::stop_token stop) {
    GameMonitor monitor(memory, gameState(), std::move(hooks));
    monitor.run(std::move(stop));
}

}  // namespace mv
