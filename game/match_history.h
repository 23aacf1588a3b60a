// MatchHistory: what the match page shows beyond the present moment: the
// chat and kill lines of this run with the time each was first seen, the
// names each present player was seen under, and the players who left, each
// with a copy of the match he left (who was there, the chat and kills the
// tool held) so that a report after his departure still says where he was.
//
// Threads: the monitor writes (notePlayers, noteChat, noteKill, the
// clears); the web handlers and the history file's writer read; every
// method takes the object's own lock, held only while it copies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

namespace mv {

struct PlayerSlot;
class LogRing;
using CommunityId = uint64_t;

// One log line as the page's log holds it (safe for HTML), with the
// wall-clock time it was first seen (ms since the epoch).
struct TimedLine {
    int64_t atMs = 0;
    std::string html;
    friend bool operator==(const TimedLine&, const TimedLine&) = default;
};

// A player who left, as the tool saw him go.
struct DepartedPlayer {
    CommunityId id = 0;
    int64_t leftAtMs = 0;
    // The names he was seen under while present, as the game held them
    // (colour codes included), oldest first, at most kMaxNamesSeen.
    std::vector<std::string> names;
    // The match he left: who was present just before (he included), as the
    // game held their names, and the page's chat and kill lines then.
    std::vector<std::pair<std::string, CommunityId>> players;
    std::vector<std::string> chat;
    std::vector<std::string> kills;
    friend bool operator==(const DepartedPlayer&, const DepartedPlayer&) = default;
};

class MatchHistory {
public:
    // Lines kept of each log.
    static constexpr size_t kMaxTimedLines = 50;
    // Players who left kept in memory (and in the history file).
    static constexpr size_t kMaxDeparted = 1000;
    // Names kept per player; a newer name takes the oldest one's place.
    static constexpr size_t kMaxNamesSeen = 4;

    MatchHistory() = default;
    MatchHistory(const MatchHistory&) = delete;
    MatchHistory& operator=(const MatchHistory&) = delete;

    // The player table after a refresh: every present id's name is noted,
    // and every id that was present at the last call and is missing now
    // (the local player excepted) is a departure at `nowMs`, with the match
    // as the previous table and the page's logs `chat` and `kills` hold it
    // (read only when somebody left).
    // A player who comes back is taken off the departed list.
    void notePlayers(const std::vector<PlayerSlot>& rows, CommunityId localId, int64_t nowMs,
                     const LogRing& chat, const LogRing& kills) EXCLUDES(mutex_);
    // The game is gone: nobody present any more, and nobody counts as
    // having left (the players did not leave; the tool stopped seeing them).
    void forgetPresent() EXCLUDES(mutex_);

    void noteChat(std::string_view html, int64_t nowMs) EXCLUDES(mutex_);
    void noteKill(std::string_view html, int64_t nowMs) EXCLUDES(mutex_);
    void clearChat() EXCLUDES(mutex_);
    void clearKills() EXCLUDES(mutex_);

    // Oldest first, at most kMaxTimedLines.
    std::vector<TimedLine> chat() const EXCLUDES(mutex_);
    std::vector<TimedLine> kills() const EXCLUDES(mutex_);
    // Newest first, at most `max`.
    std::vector<DepartedPlayer> departed(size_t max = kMaxDeparted) const EXCLUDES(mutex_);
    // The newest departure of `id`, if he left and has not come back.
    bool findDeparted(CommunityId id, DepartedPlayer& out) const EXCLUDES(mutex_);
    // The names `id` was seen under while present, oldest first.
    std::vector<std::string> namesSeen(CommunityId id) const EXCLUDES(mutex_);

    // Puts players who left in an earlier run (oldest first) before this
    // run's; the oldest go beyond kMaxDeparted.
    void loadDeparted(std::vector<DepartedPlayer> earlier) EXCLUDES(mutex_);
    // Moves on whenever the departed list changes (for its file's writer).
    uint64_t departedVersion() const EXCLUDES(mutex_);
    // Waits until the version differs from `seen` or `stop` is requested;
    // gives the version then.
    uint64_t waitDepartedChange(const std::stop_token& stop, uint64_t seen) EXCLUDES(mutex_);

private:
    struct Present {
        CommunityId id = 0;
        std::vector<std::string> names;
    };

    void addName(std::vector<std::string>& names, const std::string& name) REQUIRES(mutex_);
    void removeDeparted(CommunityId id) REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Present> present_ GUARDED_BY(mutex_);
    // The last table seen, for the departed's copy of the match.
    std::vector<std::pair<std::string, CommunityId>> lastPlayers_ GUARDED_BY(mutex_);
    std::vector<DepartedPlayer> departed_ GUARDED_BY(mutex_);  // oldest first
    std::vector<TimedLine> chat_ GUARDED_BY(mutex_);
    std::vector<TimedLine> kills_ GUARDED_BY(mutex_);
    uint64_t version_ GUARDED_BY(mutex_) = 0;
};

}  // namespace mv
