// GameState: the one record through which every thread shares what the
// monitor read from the game and what the peer protocol learnt.
//
// Protection, in short:
//  - single values (ids, host address, flags, counters) are atomics;
//  - the vote table is guarded by voteLock, never held across socket I/O, a
//    ban-service call or a Firewall call;
//  - the player table is guarded by playersLock, held only while rows are
//    copied in or out (a memcpy of at most kMaxClientLimit rows), so a reader
//    never sees a row of a table being resized or a torn communityId;
//  - each log ring has its own small lock, so the page copies whole entries.
// Lock order: voteLock before playersLock.
//
// Two sets of vote counts, kept apart on purpose. votesReceived and
// votesNeeded are what this tool's own AdminServer counted while the local
// player hosts; only they are ever enforced (host pass, admin server). What
// another host's tool sends in its poll replies lands in hostVotes and
// hostVotesNeeded, which the page shows on a client and nothing enforces: a
// hostile or departed host must not be able to make this tool block anybody.
// Each hosting period starts from empty local counts, and a host change
// empties what the old host sent.
//
// The waiting loops (host finder, vote poller, admin accept loop) sleep on
// `signal` instead of looking at the fields on a timer: the monitor bumps it
// when hostAddress, hostId, localId or gameFound change, the finder when
// hostEnabled changes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/le.h"
#include "common/stopwatch.h"
#include "common/thread_annotations.h"
#include "game/match_history.h"

namespace mv {

using CommunityId = uint64_t;

// An IPv4 address as the game holds it: four bytes, first octet first.
// Aligned like a 32-bit word so that std::atomic<Ipv4> is lock-free (an
// unaligned 4-byte atomic needs libatomic under clang).
struct alignas(4) Ipv4 {
    std::array<uint8_t, 4> bytes{};
    bool isZero() const { return bytes == std::array<uint8_t, 4>{}; }
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
static_assert(std::atomic<Ipv4>::is_always_lock_free);

// 0 when all four bytes are equal, else the 1-based position of the first
// byte that differs.
int sameAddress(const Ipv4& a, const Ipv4& b);
// The address as a number with the first octet most significant.
uint32_t addressToNumber(const Ipv4& a);
// Dotted form, for logs and tests.
std::string addressToText(const Ipv4& a);
Ipv4 addressFromNumber(uint32_t number);

// The game's own 320-byte client record, carried verbatim. Only four fields
// are read; the rest is unread bytes.
struct PlayerSlot {
    static constexpr size_t kSize = 320;
    static constexpr size_t kAddressOffset = 174;
    static constexpr size_t kPortOffset = 178;
    static constexpr size_t kCommunityIdOffset = 220;

    std::array<uint8_t, kSize> raw{};

    // The name up to its NUL, never past the row's end.
    std::string name() const;
    Ipv4 address() const;
    uint16_t port() const { return loadLe<uint16_t>(raw.data() + kPortOffset); }
    CommunityId communityId() const { return loadLe<uint64_t>(raw.data() + kCommunityIdOffset); }

    void setName(std::string_view name);
    void setAddress(const Ipv4& address);
    void setPort(uint16_t port) { storeLe<uint16_t>(raw.data() + kPortOffset, port); }
    void setCommunityId(CommunityId id) { storeLe<uint64_t>(raw.data() + kCommunityIdOffset, id); }
};
static_assert(sizeof(PlayerSlot) == PlayerSlot::kSize);

// What the peer protocol keeps about the player in the same row.
struct VoteSlot {
    Ipv4 address;
    uint16_t port = 0;
    CommunityId communityId = 0;
    uint32_t key = 0;
    std::vector<CommunityId> votedAgainst;
    Stopwatch voteTimer;
    uint32_t votesCast = 0;
    // Votes against this player counted by this tool's own AdminServer in
    // the current hosting period. Enforced.
    uint32_t votesReceived = 0;
    // Votes against this player as the host's tool last reported them in a
    // poll reply. Shown on a client's page only, never enforced.
    uint32_t hostVotes = 0;
};

// Wakes the loops that wait for the state to change, so that none of them
// looks on a timer. A sequence number says whether anything changed since a
// loop last looked; the poll request is the vote poller's own wake-up, which
// no other loop's wait consumes. Thread-safe.
class StateSignal {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Something a waiting loop looks at has changed.
    void changed();
    // A vote was sent: the poller should poll now.
    void requestPoll();
    uint64_t sequence() const;

    // Waits until the sequence differs from `seen`, `deadline` passes or
    // `stop` is requested. TimePoint::max() waits without limit.
    void waitChange(const std::stop_token& stop, uint64_t seen, TimePoint deadline);
    // The same, also ended by a poll request, which it takes: true when one
    // was pending.
    bool waitChangeOrPoll(const std::stop_token& stop, uint64_t seen, TimePoint deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    uint64_t sequence_ = 0;       // guarded by mutex_
    bool pollRequested_ = false;  // guarded by mutex_
};

// Six lines, the newest replacing the oldest. Line n (counting from the last
// clear) sits in entry n mod 6. Thread-safe: a reader copies whole entries.
class LogRing {
public:
    static constexpr size_t kEntries = 6;
    static constexpr size_t kMaxChars = 159;  // 160-byte entries with their NUL

    struct Snapshot {
        uint32_t count = 0;
        std::array<std::string, kEntries> entries;
        // The non-empty entries, oldest first.
        std::vector<std::string> inOrder() const;
    };

    // Stores the line (cut to kMaxChars) in entry count mod 6; count + 1.
    void append(std::string_view line);
    // Empties every entry; the count is kept unless `resetCount`.
    void clear(bool resetCount);
    Snapshot snapshot() const;
    uint32_t count() const;

private:
    mutable Mutex mutex_;
    uint32_t count_ GUARDED_BY(mutex_) = 0;
    std::array<std::string, kEntries> entries_ GUARDED_BY(mutex_);
};

class GameState {
public:
    static constexpr uint32_t kInitialMaxClients = 18;
    // The most rows the tables take on: the game's maximum number of clients
    // comes from its memory, so a larger (or zero) value is not taken over.
    static constexpr uint32_t kMaxClientLimit = 64;

    GameState();
    GameState(const GameState&) = delete;
    GameState& operator=(const GameState&) = delete;

    // --- single values ---------------------------------------------------
    std::atomic<CommunityId> localId{0};
    std::atomic<CommunityId> hostId{0};
    std::atomic<Ipv4> hostAddress{Ipv4{}};
    std::atomic<uint16_t> hostAdminPort{0};
    std::atomic<bool> gameFound{false};
    std::atomic<bool> registered{false};
    std::atomic<uint32_t> registrationKey{0};
    std::atomic<bool> hostEnabled{false};
    // Votes at which this tool's AdminServer kicks, while the local player
    // hosts. Enforced.
    std::atomic<uint32_t> votesNeeded{0};
    // The host's votes needed from its last poll reply: shown, not enforced.
    std::atomic<uint32_t> hostVotesNeeded{0};
    std::atomic<bool> votekickRequested{false};
    std::atomic<uint32_t> presentCount{0};
    // Rows of both tables. Changed only with both locks held.
    std::atomic<uint32_t> maxClients{kInitialMaxClients};

    // Hosting needs an identity: while the local id is 0 (no game yet, or
    // a player not signed in) nobody is the local player, whatever hostId
    // holds.
    bool localIsHost() const {
        const CommunityId local = localId.load();
        return local != 0 && local == hostId.load();
    }

    // Wakes the waiting loops (see the note at the top).
    StateSignal signal;

    // Called by the monitor after each refresh and whenever gameFound
    // changes. When hostAddress, hostId, localId or gameFound changed since
    // the last call, it bumps `signal`; when the local player has just
    // become the host, it first empties the local vote counts (keys, votes
    // cast, votes received, cool-downs, votesNeeded), so a hosting period
    // enforces only the votes counted in it, and drops this copy's own
    // registration (its key went with the rest).
    void noteChanges() EXCLUDES(voteLock);
    // Drops what the previous host's tool reported (hostVotes,
    // hostVotesNeeded) and starts a new host epoch. Called on a host change.
    void forgetHostCounts() EXCLUDES(voteLock);
    // Changes with every forgetHostCounts(); the poller stores a reply only
    // when the epoch it polled in is still current.
    uint64_t hostEpoch() const EXCLUDES(voteLock);
    // Stores the counts of one poll reply, made in `epoch`; false (nothing
    // stored) when the host changed since.
    bool storeHostCounts(uint64_t epoch, uint32_t needed,
                         const std::vector<std::pair<CommunityId, uint8_t>>& records)
        EXCLUDES(voteLock);

    // --- vote table -----------------------------------------------------
    mutable Mutex voteLock;
    std::vector<VoteSlot> voteSlots GUARDED_BY(voteLock);

    // Rows whose communityId is not 0 and whose votedAgainst names `id`,
    // each row once.
    uint32_t countVotesAgainst(CommunityId id) const REQUIRES(voteLock);

    // --- player table ---------------------------------------------------
    std::vector<PlayerSlot> copyPlayers() const EXCLUDES(playersLock);
    // Replaces the rows from the first on; `rows` beyond the table are
    // ignored, missing rows keep their contents.
    void storePlayers(const std::vector<PlayerSlot>& rows) EXCLUDES(playersLock);
    // Resizes both tables: rows below the old count keep their contents,
    // new rows are empty. Caller holds voteLock.
    void resizeTables(uint32_t rows) REQUIRES(voteLock) EXCLUDES(playersLock);
    // Zeroes every row of both tables, keeping their count.
    void emptyTables() EXCLUDES(voteLock, playersLock);
    // Stores freshly read player rows and brings every vote row in line
    // with its player row, under both locks: a row whose occupant changed
    // is emptied (key, votes cast, vote list and timer dropped) and its
    // votesReceived recounted with countVotesAgainst over the rows as they
    // stand at that moment; then address, port and id are copied over.
    // Also sets presentCount. `rows` beyond the table are ignored.
    void renewTables(const std::vector<PlayerSlot>& rows) EXCLUDES(voteLock, playersLock);

    // --- logs -----------------------------------------------------------
    LogRing chatLog;
    LogRing killLog;
    // The match page's longer memory: timed lines, names seen, who left.
    MatchHistory history;

private:
    mutable Mutex playersLock;
    std::vector<PlayerSlot> players_ GUARDED_BY(playersLock);

    // What noteChanges() saw last.
    struct Seen {
        CommunityId localId = 0;
        CommunityId hostId = 0;
        Ipv4 hostAddress;
        bool gameFound = false;
        bool hosting = false;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    Seen seen_ GUARDED_BY(voteLock);
    uint64_t hostEpoch_ GUARDED_BY(voteLock) = 0;
};

// The process-wide record, created before the entry runs, never destroyed.
GameState& gameState();

}  // namespace mv
