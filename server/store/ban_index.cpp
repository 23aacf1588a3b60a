#include "server/store/ban_index.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace mv::server {

namespace {

constexpr size_t kSmallestTable = 16;
// Player ids are handed out in order by the game, so keys come in runs:
// Fibonacci hashing spreads a run over the whole table.
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;
// No Millis is before it, so a ban that ends there is never active and
// the value is free to mean "no end".
constexpr int64_t kPermanent = std::numeric_limits<int64_t>::min();

}  // namespace

size_t FlatTable::home(int64_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * kGoldenRatio) >> shift_);
}

std::optional<int64_t> FlatTable::find(int64_t key) const {
    if (size_ == 0 || key == 0) {
        return std::nullopt;
    }
    for (size_t i = home(key);; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.key == key) {
            return slot.value;
        }
        if (slot.key == 0) {
            return std::nullopt;
        }
    }
}

void FlatTable::put(int64_t key, int64_t value) {
    if (key == 0) {
        return;
    }
    // At most half full: probes stay short even for runs of close ids.
    if ((size_ + 1) * 2 > slots_.size()) {
        rehash(std::max(kSmallestTable, slots_.size() * 2));
    }
    for (size_t i = home(key);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            slot.value = value;
            return;
        }
        if (slot.key == 0) {
            slot = {key, value};
            ++size_;
            return;
        }
    }
}

void FlatTable::erase(int64_t key) {
    if (size_ == 0 || key == 0) {
        return;
    }
    size_t hole = home(key);
    for (;; hole = (hole + 1) & mask_) {
        if (slots_[hole].key == key) {
            break;
        }
        if (slots_[hole].key == 0) {
            return;
        }
    }
    eraseAt(hole);
}

void FlatTable::eraseAt(size_t hole) {
    // Each later key of the run moves into the hole unless the hole lies
    // before its home, where a search for it would never look.
    for (size_t next = (hole + 1) & mask_; slots_[next].key != 0; next = (next + 1) & mask_) {
        const size_t wanted = home(slots_[next].key);
        if (((next - wanted) & mask_) >= ((next - hole) & mask_)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot{};
    --size_;
}

void FlatTable::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    shift_ = 64;
    size_ = 0;
}

void FlatTable::reserve(size_t count) {
    const size_t needed = std::bit_ceil(std::max(kSmallestTable, count * 2));
    if (needed > slots_.size()) {
        rehash(needed);
    }
}

size_t FlatTable::eraseValuesIn(size_t from, size_t count, int64_t low, int64_t high) {
    const size_t end = std::min(slots_.size(), from + count);
    size_t i = from;
    while (i < end) {
        const Slot& slot = slots_[i];
        if (slot.key != 0 && slot.value >= low && slot.value <= high) {
            // A later key of the run may move into this slot: look again.
            eraseAt(i);
        } else {
            ++i;
        }
    }
    return end < slots_.size() ? end : 0;
}

void FlatTable::shrinkIfSparse() {
    if (slots_.size() <= kSmallestTable || size_ * 8 >= slots_.size()) {
        return;
    }
    if (size_ == 0) {
        clear();
        return;
    }
    rehash(std::bit_ceil(std::max(kSmallestTable, size_ * 4)));
}

void FlatTable::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    for (const Slot& slot : old) {
        if (slot.key == 0) {
            continue;
        }
        size_t i = home(slot.key);
        while (slots_[i].key != 0) {
            i = (i + 1) & mask_;
        }
        slots_[i] = slot;
    }
}

void BanIndex::set(PlayerId player, const BanEnd& bans, int64_t score) {
    if (!isValidPlayerId(player)) {
        return;
    }
    if (bans.permanent) {
        bans_.put(player, kPermanent);
    } else if (bans.latest && *bans.latest != kPermanent) {
        bans_.put(player, *bans.latest);
    } else {
        bans_.erase(player);  // none, or one that ends before any now
    }
    if (score != 0) {
        scores_.put(player, score);
    } else {
        scores_.erase(player);
    }
}

BanAnswer BanIndex::answer(PlayerId player, Millis now) const {
    const std::optional<int64_t> end = bans_.find(player);
    const bool banned = end && (*end == kPermanent || *end > now);
    // Only one ban is active at a time, and every other ban not lifted has
    // ended by now: the latest end is the active ban's.
    const std::optional<Millis> expires =
        banned && *end != kPermanent ? std::optional<Millis>(*end) : std::nullopt;
    return {player, banned, scores_.find(player).value_or(0), expires};
}

std::vector<BanAnswer> BanIndex::answers(const std::vector<PlayerId>& players, Millis now) const {
    std::vector<BanAnswer> out;
    out.reserve(players.size());
    for (const PlayerId player : players) {
        if (isValidPlayerId(player)) {
            out.push_back(answer(player, now));
        }
    }
    return out;
}

size_t BanIndex::sweepEnded(size_t from, size_t count, Millis before) {
    const size_t next = bans_.eraseValuesIn(from, count, kPermanent + 1, before);
    if (next == 0) {
        bans_.shrinkIfSparse();
    }
    return next;
}

void BanIndex::reserve(size_t bans, size_t scores) {
    bans_.reserve(bans);
    scores_.reserve(scores);
}

size_t BanIndex::memoryBytes() const {
    return sizeof(*this) + bans_.memoryBytes() + scores_.memoryBytes();
}

}  // namespace mv::server
