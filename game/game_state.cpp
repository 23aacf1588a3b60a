/*
 * Holds the shared record that threads read and write, along with its raw row accessors, log rings
 * and wake-up signal. Fresh player rows enter through renewTables, which updates both tables;
 * noteChanges then compares the single values with those it saw last and wakes the loops sleeping
 * in StateSignal. Counts reported by a host take a separate path: the epoch from hostEpoch goes
 * back into storeHostCounts, which rejects it once forgetHostCounts has run. Code that needs both
 * table locks takes voteLock first.
 */
#include "game/game_state.h"

#include <algorithm>
#include <utility>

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
    // A row with no NUL at all yields all 320 bytes instead of a read beyond the array.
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
    // Leaves at most 173 characters, so byte 173 stays zero as the terminator and the address at
    // 174 is untouched. The row is wiped before the copy, so `name` must not point into this same
    // row.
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
    // Keeping the count does not upset the order: the next line goes where it would have gone
    // anyway, and inOrder skips the emptied entries.
    if (resetCount) {
        count_ = 0;
    }
}

LogRing::Snapshot LogRing::snapshot() const {
    // Count and entries are copied under one lock, because inOrder needs a count that matches its
    // entries.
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
    // Stored while both locks are held, so a holder of either lock sees a number that matches the
    // table sizes.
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
        // This lock ends with the copy; the vote rows below are worked out from `rows` under
        // voteLock alone.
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
            // Emptied before the recount, so the former occupant's own votes no longer count. A
            // player who reappears in another row regains the votes still listed against him: if
            // two other rows name him, he starts at 2.
            slot = VoteSlot{};
            slot.votesReceived = countVotesAgainst(id);
        }
        slot.address = rows[i].address();
        slot.port = rows[i].port();
        slot.communityId = id;
    }
    presentCount.store(present);
}

void StateSignal::changed() {
    {
        std::lock_guard hold(mutex_);
        // Raised under the mutex so that a waiter cannot miss it between testing its condition and
        // falling asleep.
        ++sequence_;
    }
    wake_.notify_all();
}

void StateSignal::requestPoll() {
    {
        std::lock_guard hold(mutex_);
        pollRequested_ = true;
    }
    // All waiters share one condition variable, so waking just one could pick a loop that ignores
    // poll requests.
    wake_.notify_all();
}

uint64_t StateSignal::sequence() const {
    std::lock_guard hold(mutex_);
    return sequence_;
}

// Take `seen` from sequence() before reading the state: a change made in between then ends the
// wait at once. Nothing is returned, so the caller must check for a stop or a passed deadline
// itself.
void StateSignal::waitChange(const std::stop_token& stop, uint64_t seen, TimePoint deadline) {
    std::unique_lock hold(mutex_);
    const auto changed = [this, seen] { return sequence_ != seen; };
    if (deadline == TimePoint::max()) {
        wake_.wait(hold, stop, changed);
    } else {
        wake_.wait_until(hold, stop, deadline, changed);
    }
}

bool StateSignal::waitChangeOrPoll(const std::stop_token& stop, uint64_t seen, TimePoint deadline) {
    std::unique_lock hold(mutex_);
    const auto woken = [this, seen] { return sequence_ != seen || pollRequested_; };
    if (deadline == TimePoint::max()) {
        wake_.wait(hold, stop, woken);
    } else {
        wake_.wait_until(hold, stop, deadline, woken);
    }
    // Read and reset under the still-held lock. A pending request is reported even if a change,
    // the deadline or a stop ended the wait, and several requests made before it collapse into
    // one.
    return std::exchange(pollRequested_, false);
}

void GameState::noteChanges() {
    bool changedNow = false;
    {
        MutexLock votes(voteLock);
        Seen now;
        now.localId = localId.load();
        now.hostId = hostId.load();
        now.hostAddress = hostAddress.load();
        now.gameFound = gameFound.load();
        now.hosting = localIsHost();
        // Acts only on the step from not hosting to hosting; later calls in the same period find
        // seen_.hosting set and leave the counts alone.
        if (now.hosting && !seen_.hosting) {
            // A new hosting period: nothing counted before it (in an earlier
            // period of ours) is enforced in it.
            for (VoteSlot& slot : voteSlots) {
                slot.key = 0;
                slot.votedAgainst.clear();
                slot.voteTimer = Stopwatch{};
                slot.votesCast = 0;
                slot.votesReceived = 0;
            }
            votesNeeded.store(0);
            // Our own key went with the rest: register anew.
            registered.store(false);
            registrationKey.store(0);
        }
        changedNow = !(now == seen_);
        seen_ = now;
    }
    // Signalled after voteLock is released, so woken loops that need it are not held up by this
    // thread.
    if (changedNow) {
        signal.changed();
    }
}

void GameState::forgetHostCounts() {
    MutexLock votes(voteLock);
    // The epoch moves under the same lock that guards the counts, so an old reply is either stored
    // earlier and wiped here, or refused later.
    ++hostEpoch_;
    for (VoteSlot& slot : voteSlots) {
        slot.hostVotes = 0;
    }
    hostVotesNeeded.store(0);
}

uint64_t GameState::hostEpoch() const {
    MutexLock votes(voteLock);
    return hostEpoch_;
}

bool GameState::storeHostCounts(uint64_t epoch, uint32_t needed,
                                const std::vector<std::pair<CommunityId, uint8_t>>& records) {
    MutexLock votes(voteLock);
    if (epoch != hostEpoch_) {
        return false;
    }
    hostVotesNeeded.store(needed);
    for (const auto& [id, count] : records) {
        // Ids without a row are ignored, and rows the reply does not name keep their earlier
        // hostVotes.
        for (VoteSlot& slot : voteSlots) {
            if (slot.communityId == id) {
                slot.hostVotes = count;
            }
        }
    }
    return true;
}

GameState& gameState() {
    // Constructed on the first call, and just once even if several threads arrive together.
    static NoDestructor<GameState> instance;
    return *instance;
}

}  // namespace mv
