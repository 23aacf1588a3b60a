// What GetBanList and the JSON API answer, held in memory: per player, the
// latest end of his bans that are not lifted, and his case's weight. The
// ban-list path then costs two hash probes per id instead of a B-tree
// search (SQLite) or a round trip (PostgreSQL).
//
// A ban is kept by when it ends, not by whether it is active, so the index
// answers for any `now` exactly as the SQL does: a player is banned at
// `now` when one of his unlifted bans is permanent or ends after `now`,
// which is when the latest end of them is after `now`.
//
// Storage: two flat open-addressing tables of 16-byte slots (key, value),
// linear probing, deletion by backward shift (no tombstones, so a table
// that churns never needs rebuilding), doubled when more than half full.
// Key 0 marks an empty slot: player ids are positive.
//
// Threads: none of its own; IndexKeeper guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "server/store/store.h"

namespace mv::server {

// int64 -> int64 for positive keys.
class FlatTable {
public:
    FlatTable() = default;

    std::optional<int64_t> find(int64_t key) const;
    // Inserts or replaces.
    void put(int64_t key, int64_t value);
    void erase(int64_t key);
    void clear();
    // Makes room for `count` keys without growing on the way.
    void reserve(size_t count);
    // Erases the keys whose value lies in [low, high] among the `count`
    // slots from `from` on; returns where the next call goes on, or 0 when
    // the table's end was reached. Between calls the table may change: a
    // key moved behind the cursor by then is only looked at next pass.
    size_t eraseValuesIn(size_t from, size_t count, int64_t low, int64_t high);
    // Gives memory back after many erasures: a table under an eighth full
    // is rebuilt at a quarter full.
    void shrinkIfSparse();

    size_t size() const { return size_; }
    size_t memoryBytes() const { return slots_.size() * sizeof(Slot); }

private:
    struct Slot {
        int64_t key = 0;
        int64_t value = 0;
    };
    static_assert(sizeof(Slot) == 16);

    size_t home(int64_t key) const;
    void eraseAt(size_t hole);
    void rehash(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
};

class BanIndex {
public:
    // Where a player's unlifted bans end: `permanent` when one has no end,
    // else the latest `expiresAt`; none when he has no unlifted ban.
    struct BanEnd {
        bool permanent = false;
        std::optional<Millis> latest;
    };

    // What the database says of one player now: replaces what the index
    // held for him.
    void set(PlayerId player, const BanEnd& bans, int64_t score);
    // What Store::banAnswers returns for these ids at `now`.
    std::vector<BanAnswer> answers(const std::vector<PlayerId>& players, Millis now) const;
    BanAnswer answer(PlayerId player, Millis now) const;

    // Drops, among `count` slots from `from` on, the bans that ended at or
    // before `before`: their players answer as unbanned at any later now
    // either way, so only memory changes. Returns where to go on, 0 when a
    // pass is complete; after a complete pass a sparse table shrinks.
    size_t sweepEnded(size_t from, size_t count, Millis before);

    void reserve(size_t bans, size_t scores);
    size_t bannedPlayers() const { return bans_.size(); }
    size_t scoredPlayers() const { return scores_.size(); }
    size_t memoryBytes() const;

private:
    FlatTable bans_;    // player -> latest end, kPermanent for none
    FlatTable scores_;  // player -> nonzero weight
};

}  // namespace mv::server
