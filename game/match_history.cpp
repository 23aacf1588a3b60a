// Departures are found by comparing two player tables in a row, so a
// player who leaves and comes back between two refreshes (100 ms) is never
// seen to leave. The departed list is kept oldest first and trimmed from
// the front; a player is on it once, with his newest departure.
#include "game/match_history.h"

#include <algorithm>

#include "game/game_state.h"

namespace mv {
namespace {

void keepLast(std::vector<TimedLine>& lines, size_t max) {
    if (lines.size() > max) {
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - max));
    }
}

}  // namespace

void MatchHistory::addName(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        return;
    }
    if (names.size() >= kMaxNamesSeen) {
        names.erase(names.begin());
    }
    names.push_back(name);
}

void MatchHistory::removeDeparted(CommunityId id) {
    const auto gone = std::remove_if(departed_.begin(), departed_.end(),
                                     [id](const DepartedPlayer& p) { return p.id == id; });
    if (gone != departed_.end()) {
        departed_.erase(gone, departed_.end());
        ++version_;
    }
}

void MatchHistory::notePlayers(const std::vector<PlayerSlot>& rows, CommunityId localId,
                               int64_t nowMs, const LogRing& chat, const LogRing& kills) {
    std::vector<std::pair<std::string, CommunityId>> table;
    table.reserve(rows.size());
    for (const PlayerSlot& row : rows) {
        if (const CommunityId id = row.communityId(); id != 0) {
            table.emplace_back(row.name(), id);
        }
    }
    const auto inTable = [&table](CommunityId id) {
        return std::any_of(table.begin(), table.end(),
                           [id](const auto& entry) { return entry.second == id; });
    };

    MutexLock hold(mutex_);
    const uint64_t versionBefore = version_;
    std::vector<std::string> chatLines;
    std::vector<std::string> killLines;
    bool logsRead = false;
    std::vector<Present> now;
    now.reserve(table.size());
    for (Present& before : present_) {
        if (inTable(before.id)) {
            continue;
        }
        if (before.id == localId) {
            continue;
        }
        if (!logsRead) {
            chatLines = chat.snapshot().inOrder();
            killLines = kills.snapshot().inOrder();
            logsRead = true;
        }
        removeDeparted(before.id);
        DepartedPlayer gone;
        gone.id = before.id;
        gone.leftAtMs = nowMs;
        gone.names = std::move(before.names);
        gone.players = lastPlayers_;
        gone.chat = chatLines;
        gone.kills = killLines;
        departed_.push_back(std::move(gone));
        ++version_;
    }
    if (departed_.size() > kMaxDeparted) {
        departed_.erase(
            departed_.begin(),
            departed_.begin() + static_cast<std::ptrdiff_t>(departed_.size() - kMaxDeparted));
    }
    for (const auto& entry : table) {
        const CommunityId id = entry.second;
        const std::string& name = entry.first;
        auto same =
            std::find_if(now.begin(), now.end(), [id](const Present& p) { return p.id == id; });
        if (same == now.end()) {
            auto before = std::find_if(present_.begin(), present_.end(),
                                       [id](const Present& p) { return p.id == id; });
            if (before == present_.end()) {
                removeDeparted(id);  // he is back
                now.push_back({id, {}});
            } else {
                now.push_back(std::move(*before));
            }
            same = now.end() - 1;
        }
        addName(same->names, name);
    }
    present_ = std::move(now);
    lastPlayers_ = std::move(table);
    if (version_ != versionBefore) {
        changed_.notify_all();
    }
}

void MatchHistory::forgetPresent() {
    MutexLock hold(mutex_);
    present_.clear();
    lastPlayers_.clear();
}

void MatchHistory::noteChat(std::string_view html, int64_t nowMs) {
    MutexLock hold(mutex_);
    chat_.push_back({nowMs, std::string(html)});
    keepLast(chat_, kMaxTimedLines);
}

void MatchHistory::noteKill(std::string_view html, int64_t nowMs) {
    MutexLock hold(mutex_);
    kills_.push_back({nowMs, std::string(html)});
    keepLast(kills_, kMaxTimedLines);
}

void MatchHistory::clearChat() {
    MutexLock hold(mutex_);
    chat_.clear();
}

void MatchHistory::clearKills() {
    MutexLock hold(mutex_);
    kills_.clear();
}

std::vector<TimedLine> MatchHistory::chat() const {
    MutexLock hold(mutex_);
    return chat_;
}

std::vector<TimedLine> MatchHistory::kills() const {
    MutexLock hold(mutex_);
    return kills_;
}

std::vector<DepartedPlayer> MatchHistory::departed(size_t max) const {
    MutexLock hold(mutex_);
    std::vector<DepartedPlayer> out;
    const size_t count = std::min(max, departed_.size());
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(departed_[departed_.size() - 1 - i]);
    }
    return out;
}

bool MatchHistory::findDeparted(CommunityId id, DepartedPlayer& out) const {
    MutexLock hold(mutex_);
    for (auto it = departed_.rbegin(); it != departed_.rend(); ++it) {
        if (it->id == id) {
            out = *it;
            return true;
        }
    }
    return false;
}

std::vector<std::string> MatchHistory::namesSeen(CommunityId id) const {
    MutexLock hold(mutex_);
    for (const Present& p : present_) {
        if (p.id == id) {
            return p.names;
        }
    }
    return {};
}

void MatchHistory::loadDeparted(std::vector<DepartedPlayer> earlier) {
    MutexLock hold(mutex_);
    for (const DepartedPlayer& mine : departed_) {
        std::erase_if(earlier, [&mine](const DepartedPlayer& p) { return p.id == mine.id; });
    }
    earlier.insert(earlier.end(), std::make_move_iterator(departed_.begin()),
                   std::make_move_iterator(departed_.end()));
    departed_ = std::move(earlier);
    if (departed_.size() > kMaxDeparted) {
        departed_.erase(
            departed_.begin(),
            departed_.begin() + static_cast<std::ptrdiff_t>(departed_.size() - kMaxDeparted));
    }
    ++version_;
    changed_.notify_all();
}

uint64_t MatchHistory::waitDepartedChange(const std::stop_token& stop, uint64_t seen) {
    MutexLock hold(mutex_);
    changed_.wait(mutex_, stop, [this, seen]() REQUIRES(mutex_) { return version_ != seen; });
    return version_;
}

uint64_t MatchHistory::departedVersion() const {
    MutexLock hold(mutex_);
    return version_;
}

}  // namespace mv
