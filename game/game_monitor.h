// The game monitor: the thread that keeps GameState in step with the game.
// It waits for the game's process (one look a second), attaches and locates
// the game's data, then runs a pass at most every 100 ms: refresh, new chat
// lines to the console and the chat log, new kills to the kill log, the
// host's row for the title, the expiry sweep of blocks, the console title.
// When the game can no longer be read it lifts every block and waits again.
// A game it may not read is named once per process, with what to do.
// One GameMonitor runs on one thread; it is the only writer of the player
// table, the identities, the host fields and the logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "game/game_data.h"
#include "game/game_state.h"
#include "platform/process_memory.h"

namespace mv {

// Where the subsystems that come later plug into the monitor.
struct MonitorHooks {
    // Called once when the monitor's thread starts: starts the AdminLink's
    // host finder thread. Unset: nothing is started.
    std::function<void()> startHostFinder;
    // The host's enforcement pass, run on every pass while the local player
    // hosts; returns the host's row or -1. Unset: the host's row is found as
    // on any other player's copy (the last row at the host's address).
    std::function<int32_t()> hostPass;
    // The firewall, as the monitor uses it; each unset hook does nothing.
    // Lifts every block: the game is gone, or the local player no longer
    // hosts (blocks belong to his hosting).
    std::function<void()> unblockAll;
    // Tells the firewall the local player's own address in the match (0:
    // unknown), which is never blocked; called before each host pass.
    std::function<void(uint32_t address)> setLocalAddress;
    // Lifts the blocks whose time is up; after each pass while the local
    // player hosts.
    std::function<void()> unblockExpired;
};

struct MonitorTiming {
    std::chrono::milliseconds lookPeriod{1000};  // between looks for the game
    std::chrono::milliseconds passPeriod{100};   // shortest time between passes
};

constexpr const char* kNoGameTitle = "Morvellan: No Game";

// Shows the chat lines the game recorded since `chatCursor` (at most the
// last four; none when the game's total fell below the cursor, which then
// follows the total) on the console and in the chat log. A cursor of -1
// starts at the block's chatStart.
void showChatLines(const ChatBlock& chat, int32_t& chatCursor, GameState& state);

// Puts a line into the kill log for every kill from previous.killTotal up to
// current.killTotal (at most the last KillFeed::kEntries: older entries are
// already overwritten in the game's ring). Empties the kill log and its
// count while the game's kill count is 0. Kill lines are not printed.
void collectKillLines(const KillFeed& previous, const KillFeed& current,
                      const std::vector<PlayerSlot>& rows, GameState& state);

// The title while a game is attached: the host's name as the game holds it
// (or "No Host" when hostIndex is -1) and " | Morvellan Enabled" when the
// host runs the tool.
std::string monitorTitle(const std::vector<PlayerSlot>& rows, int32_t hostIndex, bool hostEnabled);

class GameMonitor {
public:
    GameMonitor(ProcessMemory& memory, GameState& state, MonitorHooks hooks = {},
                MonitorTiming timing = {});
    GameMonitor(const GameMonitor&) = delete;
    GameMonitor& operator=(const GameMonitor&) = delete;

    // The thread body. Returns only when `stop` is requested (the tool never
    // requests it; tests do). Wakes only at its deadlines or on a stop.
    void run(std::stop_token stop);

private:
    enum class Outcome { GameGone, Stopped };

    // Steps of the waiting state; false when stopped.
    bool waitForGame(std::stop_token& stop);
    Outcome passWhileAttached(std::stop_token& stop);
    int32_t findHostIndex() const;
    // Hands the refreshed table to the match history, which finds who left.
    void noteDepartures();
    // The address of the row whose id is the local player's; 0 if none.
    uint32_t localPlayerAddress() const;
    void setTitle(const std::string& title);

    GameState& state_;
    GameProcess game_;
    MonitorHooks hooks_;
    MonitorTiming timing_;
    uint32_t processId_ = 0;
    // The game process whose refusal was last said; 0 after a look that
    // found no game.
    uint32_t refusedProcessId_ = 0;
    std::string title_;
};

// The tool's monitor thread body, over the system's game access.
void runGameMonitor(ProcessMemory& memory, MonitorHooks hooks, std::stop_token stop);

}  // namespace mv
