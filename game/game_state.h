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
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/le.h"
#include "common/stopwatch.h"
#include "common/thread_annotations.h"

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
    uint32_t votesReceived = 0;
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
    std::atomic<uint32_t> votesNeeded{0};
    std::atomic<bool> votekickRequested{false};
    std::atomic<uint32_t> presentCount{0};
    // Rows of both tables. Changed only with both locks held.
    std::atomic<uint32_t> maxClients{kInitialMaxClients};

    bool localIsHost() const { return localId.load() == hostId.load(); }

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

private:
    mutable Mutex playersLock;
    std::vector<PlayerSlot> players_ GUARDED_BY(playersLock);
};

// The process-wide record, created before the entry runs, never destroyed.
GameState& gameState();

}  // namespace mv
