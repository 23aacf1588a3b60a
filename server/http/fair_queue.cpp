/*
 * Keeps waiting jobs in one queue per kind of work, split into a line per party, and decides which
 * job enters, gives way or runs next. A party stands in its kind's turn list exactly once while
 * its line holds jobs, and the waiting count equals the sum of the line lengths. push() and pop()
 * must change all three together, since pop() uses the line it looks up without checking that it
 * exists.
 */
#include "server/http/fair_queue.h"

#include <algorithm>
#include <utility>

namespace mv::server {
namespace {

// Below this a share would leave a party too little room for a burst of
// its own honest work (a page and its style sheet, a few reports).
constexpr size_t kMinShare = 8;
constexpr size_t kShareDivisor = 4;

}  // namespace

// The share is worked out from the clamped limit_, which works because the header declares limit_
// before share_. A limit of 0 thus becomes 1, with a share of 1.
FairQueue::FairQueue(size_t limit) : limit_(std::max<size_t>(1, limit)), share_(shareOf(limit_)) {}

// A limit of 100 gives 25, 16 gives 8 rather than 4, and 5 gives 5.
size_t FairQueue::shareOf(size_t limit) {
    return std::min(limit, std::max(kMinShare, limit / kShareDivisor));
}

FairQueue::Admission FairQueue::push(WorkKind kind, const std::string& party, QueuedJob job) {
    Kind& queue = kinds_[static_cast<size_t>(kind)];
    const auto own = queue.lines.find(party);
    const size_t held = own == queue.lines.end() ? 0 : own->second.size();
    Admission admission;
    if (held >= share_) {
        return admission;
    }
    if (queue.waiting >= limit_) {
        // Of the parties holding the most, the first in turn gives way.
        const std::string* most = nullptr;
        size_t mostHeld = 0;
        for (const auto& name : queue.turn) {
            const size_t count = queue.lines.at(name).size();
            if (count > mostHeld) {
                most = &name;
                mostHeld = count;
            }
        }
        // On a tie the newcomer is refused: holding 3 where the most held is 3, it displaces
        // nobody. Past this check the loser is always another party.
        if (most == nullptr || held >= mostHeld) {
            return admission;
        }
        const std::string loser = *most;
        auto line = queue.lines.find(loser);
        admission.displaced = std::move(line->second.back());
        line->second.pop_back();
        --queue.waiting;
        if (line->second.empty()) {
            queue.lines.erase(line);
            queue.turn.erase(std::find(queue.turn.begin(), queue.turn.end(), loser));
        }
    }
    auto& line = queue.lines[party];
    // Only a new or emptied line joins the turn; a second entry would outlive the line and break
    // pop().
    if (line.empty()) {
        queue.turn.push_back(party);
    }
    line.push_back(std::move(job));
    ++queue.waiting;
    admission.admitted = true;
    return admission;
}

std::optional<QueuedJob> FairQueue::pop() {
    auto taken = pop(std::array<bool, kWorkKinds>{});
    if (!taken) {
        return std::nullopt;
    }
    return std::move(taken->job);
}

std::optional<FairQueue::Taken> FairQueue::pop(const std::array<bool, kWorkKinds>& skip) {
    for (size_t tried = 0; tried < kWorkKinds; ++tried) {
        const size_t at = (nextKind_ + tried) % kWorkKinds;
        Kind& queue = kinds_[at];
        if (skip[at] || queue.turn.empty()) {
            continue;
        }
        // Moves on only when a job is taken, to the kind after the one served, skipped kinds
        // included.
        nextKind_ = (at + 1) % kWorkKinds;
        std::string party = std::move(queue.turn.front());
        queue.turn.pop_front();
        auto line = queue.lines.find(party);
        QueuedJob job = std::move(line->second.front());
        line->second.pop_front();
        --queue.waiting;
        if (line->second.empty()) {
            queue.lines.erase(line);
        } else {
            queue.turn.push_back(std::move(party));
        }
        return Taken{static_cast<WorkKind>(at), std::move(job)};
    }
    return std::nullopt;
}

std::vector<QueuedJob> FairQueue::takeAll() {
    std::vector<QueuedJob> all;
    for (Kind& queue : kinds_) {
        for (auto& [party, line] : queue.lines) {
            for (auto& job : line) {
                all.push_back(std::move(job));
            }
        }
        // Clears lines, turn and count at once, leaving the queue usable.
        queue = Kind{};
    }
    return all;
}

size_t FairQueue::waiting(WorkKind kind) const {
    return kinds_[static_cast<size_t>(kind)].waiting;
}

}  // namespace mv::server
