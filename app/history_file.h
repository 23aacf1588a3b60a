// The history file ("HistoryFile"): the players who left, kept across runs.
// One line per player, oldest first, at most MatchHistory::kMaxDeparted;
// fields separated by tabs, list items by '|', and every byte of a text
// that could be taken for either (or is a control byte, or '%') written as
// '%' and two hex digits, so any name the game holds survives the trip.
// The file is written whole to "<name>.tmp" beside it, owner-only, and
// renamed over it, so a reader (or a crash) sees the old file or the new
// one, never half of one.
//
// Threads: encode/decode are pure; load() at start-up on the main thread;
// runHistoryWriter() on a worker thread of its own.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "game/match_history.h"

namespace mv {

// Lines longer than this are skipped when the file is read (a name is at
// most a game row long; a match of 64 players with their names and twelve
// log lines fits well within it).
constexpr size_t kMaxHistoryLineBytes = 64 * 1024;
// After a write, the writer waits this long before the next one, so a
// match that empties writes once, not once per player.
constexpr int64_t kHistoryWritePauseMs = 5'000;

std::string encodeHistory(const std::vector<DepartedPlayer>& oldestFirst);
// Lines that do not read are skipped; at most kMaxDeparted, the newest.
std::vector<DepartedPlayer> decodeHistory(const std::string& text);

// Reads the file into `history` (a missing file is an empty history).
// False, with a console line, when it exists but cannot be read.
bool loadHistoryFile(const std::string& path, MatchHistory& history);
// Writes the whole history (newest last) as described above. False when
// any step fails; the old file is then left as it was.
bool writeHistoryFile(const std::string& path, const std::vector<DepartedPlayer>& oldestFirst);

// Writes the file whenever the departed list changes, until `stop`. A
// failure is said once on the console.
void runHistoryWriter(const std::string& path, MatchHistory& history, const std::stop_token& stop);

}  // namespace mv
