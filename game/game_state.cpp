#include "game/game_state.h"

#include <algorithm>

#include "common/format.h"
#include "common/no_destructor.h"

namespace mv {

int sameAddress(const Ipv4& a, const Ipv4& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.bytes[static_cast<size_t>(i)] != b.bytes[static_cast<size_t>(i)]) {
            return i + 1;
        }
    }
    return 0;
}

uint32_t addressToNumber(const Ipv4& a) {
    return (static_cast<uint32_t>(a.bytes[0]) << 24) + (static_cast<uint32_t>(a.bytes[1]) << 16) +
           (static_cast<uint32_t>(a.bytes[2]) << 8) + a.bytes[3];
}

Ipv4 addressFromNumber(uint32_t number) {
    return Ipv4{{static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                 static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)}};
}

std::string addressToText(const Ipv4& a) {
    return strformat("%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
}

std::string PlayerSlot::name() const {
    const auto* begin = reinterpret_cast<const char*>(raw.data());
    const void* nul = std::memchr(begin, 0, raw.size());
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : raw.size();
    return std::string(begin, length);
}

Ipv4 PlayerSlot::address() const {
    Ipv4 a;
    std::memcpy(a.bytes.data(), raw.data() + kAddressOffset, 4);
    return a;
}

void PlayerSlot::setName(std::string_view name) {
    const size_t n = std::min(name.size(), kAddressOffset - 1);
    std::memset(raw.data(), 0, kAddressOffset);
    std::memcpy(raw.data(), name.data(), n);
}

void PlayerSlot::setAddress(const Ipv4& address) {
    std::memcpy(raw.data() + kAddressOffset, address.bytes.data(), 4);
}

std::vector<std::string> LogRing::Snapshot::inOrder() const {
    std::vector<std::string> lines;
    for (uint32_t k = count; k < count + kEntries; ++k) {
        const std::string& entry = entries[k % kEntries];
        if (!entry.empty()) {
            lines.push_back(entry);
        }
    }
    return lines;
}

void LogRing::append(std::string_view line) {
    MutexLock hold(mutex_);
    entries_[count_ % kEntries].assign(line.substr(0, std::min(line.size(), kMaxChars)));
    ++count_;
}

void LogRing::clear(bool resetCount) {
    MutexLock hold(mutex_);
    for (std::string& entry : entries_) {
        entry.clear();
    }
    if (resetCount) {
        count_ = 0;
    }
}

LogRing::Snapshot LogRing::snapshot() const {
    MutexLock hold(mutex_);
    Snapshot s;
    s.count = count_;
    s.entries = entries_;
    return s;
}

uint32_t LogRing::count() const {
    MutexLock hold(mutex_);
    return count_;
}

GameState::GameState() {
    MutexLock votes(voteLock);
    MutexLock rows(playersLock);
    voteSlots.resize(kInitialMaxClients);
    players_.resize(kInitialMaxClients);
}

uint32_t GameState::countVotesAgainst(CommunityId id) const {
    uint32_t count = 0;
    for (const VoteSlot& slot : voteSlots) {
        if (slot.communityId != 0 && std::find(slot.votedAgainst.begin(), slot.votedAgainst.end(),
                                               id) != slot.votedAgainst.end()) {
            ++count;
        }
    }
    return count;
}

std::vector<PlayerSlot> GameState::copyPlayers() const {
    MutexLock hold(playersLock);
    return players_;
}

void GameState::storePlayers(const std::vector<PlayerSlot>& rows) {
    MutexLock hold(playersLock);
    const size_t n = std::min(rows.size(), players_.size());
    std::copy_n(rows.begin(), n, players_.begin());
}

void GameState::resizeTables(uint32_t rows) {
    MutexLock hold(playersLock);
    voteSlots.resize(rows);
    players_.resize(rows);
    maxClients.store(rows);
}

void GameState::emptyTables() {
    MutexLock votes(voteLock);
    MutexLock hold(playersLock);
    for (VoteSlot& slot : voteSlots) {
        slot = VoteSlot{};
    }
    for (PlayerSlot& row : players_) {
        row = PlayerSlot{};
    }
}

void GameState::renewTables(const std::vector<PlayerSlot>& rows) {
    MutexLock votes(voteLock);
    {
        MutexLock hold(playersLock);
        const size_t n = std::min(rows.size(), players_.size());
        std::copy_n(rows.begin(), n, players_.begin());
    }
    uint32_t present = 0;
    const size_t n = std::min(rows.size(), voteSlots.size());
    for (size_t i = 0; i < n; ++i) {
        const CommunityId id = rows[i].communityId();
        if (id != 0) {
            ++present;
        }
        VoteSlot& slot = voteSlots[i];
        if (slot.communityId != id) {
            slot = VoteSlot{};
            slot.votesReceived = countVotesAgainst(id);
        }
        slot.address = rows[i].address();
        slot.port = rows[i].port();
        slot.communityId = id;
    }
    presentCount.store(present);
}

GameState& gameState() {
    static NoDestructor<GameState> instance;
    return *instance;
}

}  // namespace mv
