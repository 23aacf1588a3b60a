// The board keeps, per player, when he was last asked about and what was
// said; a round asks about the shown players whose minute is up. A failed
// request counts as asking (its players wait their minute like any
// others), so a dead service costs one request a minute per batch of
// players, never a loop. Rounds happen only on the worker's thread, so
// one request at most is ever under way.
#include "bansvc/standing.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bansvc/soap.h"
#include "platform/console.h"

namespace mv {

StandingBoard::StandingBoard(const Clock& clock, Fetch fetch)
    : clock_(clock), fetch_(std::move(fetch)) {}

// Called with mutex_ held. When the board is full, a new player takes the place of the one shown
// longest ago, found by a walk over all entries. The reference is for use at once, under the same
// lock.
StandingBoard::Entry& StandingBoard::entryFor(CommunityId id, int64_t nowMs) {
    auto found = entries_.find(id);
    if (found != entries_.end()) {
        return found->second;
    }
    if (entries_.size() >= kMaxStandingPlayers) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.shownMs < oldest->second.shownMs) {
                oldest = it;
            }
        }
        entries_.erase(oldest);
    }
    Entry& entry = entries_[id];
    // Stamped here as well, so that a new entry made by noteBanList() is not taken for the oldest
    // at the next eviction.
    entry.shownMs = nowMs;
    return entry;
}

void StandingBoard::pageRead(std::span<const CommunityId> ids) {
    const int64_t now = clock_.nowMs();
    bool work = false;
    {
        MutexLock lock(mutex_);
        // After a quiet window the worker may be asleep without a timer, because dueIds() plans
        // nothing then. Such a read wakes it even if it brings no new player.
        const bool wasIdle =
            !lastReadMs_.has_value() || now - *lastReadMs_ >= kStandingReaderWindowMs;
        lastReadMs_ = now;
        // The list is rebuilt on every read, so players no longer on the page are not asked about
        // again, though their entries stay until evicted.
        shown_.clear();
        for (const CommunityId id : ids) {
            if (id == 0 || std::find(shown_.begin(), shown_.end(), id) != shown_.end()) {
                continue;
            }
            shown_.push_back(id);
            Entry& entry = entryFor(id, now);
            entry.shownMs = now;
            work = work || !entry.asked;
        }
        work = !noApi_ && (work || wasIdle);
        if (work) {
            pendingWork_ = true;
        }
    }
    // Notified after the lock is released, so the worker does not wake only to block on mutex_.
    if (work) {
        wake_.notify_all();
    }
}

void StandingBoard::noteBanList(CommunityId id, bool banned, uint32_t score) {
    if (id == 0) {
        return;
    }
    const int64_t now = clock_.nowMs();
    MutexLock lock(mutex_);
    Entry& entry = entryFor(id, now);
    StandingAnswer answer;
    answer.id = id;
    answer.banned = banned;
    answer.score = score;
    // Replaces the earlier answer whole. Marking the entry as asked then holds back the board's
    // own request for a full kStandingRefreshMs.
    entry.answer = answer;
    entry.asked = true;
    entry.askedMs = now;
}

std::optional<StandingAnswer> StandingBoard::standing(CommunityId id) const {
    MutexLock lock(mutex_);
    const auto found = entries_.find(id);
    // None stands both for a player without an entry and for one who has no answer yet.
    return found == entries_.end() ? std::nullopt : found->second.answer;
}

uint64_t StandingBoard::requests() const {
    MutexLock lock(mutex_);
    return requests_;
}

// Called with mutex_ held. Returns the ids to ask about now and sets next to the time of a later
// round; an empty next means there is none to plan.
std::vector<CommunityId> StandingBoard::dueIds(int64_t nowMs, std::optional<int64_t>& next) {
    next.reset();
    if (noApi_ || !lastReadMs_.has_value() || nowMs - *lastReadMs_ >= kStandingReaderWindowMs) {
        return {};
    }
    const int64_t windowEnd = *lastReadMs_ + kStandingReaderWindowMs;
    std::vector<std::pair<int64_t, CommunityId>> due;
    for (const CommunityId id : shown_) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            continue;
        }
        const Entry& entry = found->second;
        const int64_t dueAt = entry.asked ? entry.askedMs + kStandingRefreshMs : nowMs;
        if (dueAt <= nowMs) {
            // Players never asked about sort ahead of all others, then those asked longest ago, so
            // when the batch is cut it is the most recently asked who wait.
            due.emplace_back(entry.asked ? entry.askedMs : INT64_MIN, id);
        } else if (dueAt < windowEnd && (!next.has_value() || dueAt < *next)) {
            next = dueAt;
        }
    }
    std::sort(due.begin(), due.end());
    if (due.size() > kStandingIdsPerRequest) {
        due.resize(kStandingIdsPerRequest);
        next = nowMs;  // the rest at once, in the next round
    }
    std::vector<CommunityId> ids;
    ids.reserve(due.size());
    for (const auto& [asked, id] : due) {
        ids.push_back(id);
    }
    return ids;
}

std::optional<int64_t> StandingBoard::runDue() {
    std::vector<CommunityId> ids;
    std::optional<int64_t> next;
    {
        MutexLock lock(mutex_);
        // Cleared before the board is examined, in the same locked step. A page read during the
        // fetch sets it again, and run() then does not sleep through it.
        pendingWork_ = false;
        const int64_t now = clock_.nowMs();
        ids = dueIds(now, next);
        if (ids.empty()) {
            return next;
        }
        for (const CommunityId id : ids) {
            Entry& entry = entries_[id];
            entry.asked = true;
            // Stamped before the request goes out, so the refresh time counts from the asking and
            // not from the answer.
            entry.askedMs = now;
        }
        ++requests_;
    }
    std::vector<StandingAnswer> answers;
    // The lock is not held here, so pageRead() and standing() do not wait on the network.
    const StandingOutcome outcome = fetch_(ids, answers);
    MutexLock lock(mutex_);
    switch (outcome) {
        case StandingOutcome::NoApi:
            noApi_ = true;
            report("%s", kNoStandingApiLine);
            // noApi_ makes dueIds() return nothing from now on, and pageRead() stops waking the
            // worker.
            return std::nullopt;
        case StandingOutcome::Failed:
            if (!failureSaid_) {
                failureSaid_ = true;
                report("%s", kStandingFailedLine);
            }
            break;
        case StandingOutcome::Answered:
            // A later failure is reported again, so the console gets one line for each unbroken
            // series of failures.
            failureSaid_ = false;
            // Only answers about the ids asked are kept.
            for (const StandingAnswer& answer : answers) {
                if (std::find(ids.begin(), ids.end(), answer.id) == ids.end()) {
                    continue;
                }
                // Looked up rather than created, because the entry may have been evicted while the
                // lock was free. A player the reply leaves out keeps his earlier answer.
                if (auto found = entries_.find(answer.id); found != entries_.end()) {
                    found->second.answer = answer;
                }
            }
            break;
    }
    std::optional<int64_t> after;
    const int64_t now = clock_.nowMs();
    // Only whether somebody is due matters here; the ids are worked out again in the next round,
    // which run() starts without a pause.
    if (!dueIds(now, after).empty()) {
        after = now;  // more waiting already
    }
    return after;
}

void StandingBoard::run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const std::optional<int64_t> next = runDue();
        MutexLock lock(mutex_);
        const auto woken = [this]() REQUIRES(mutex_) { return pendingWork_; };
        if (next.has_value()) {
            const auto wait =
                std::chrono::milliseconds(std::max<int64_t>(*next - clock_.nowMs(), 0));
            wake_.wait_for(mutex_, stop, wait, woken);
        } else {
            wake_.wait(mutex_, stop, woken);
        }
    }
}

StandingBoard::Fetch standingFetchOver(BanService& service) {
    // Holds the service by reference, so it must outlive the returned function.
    return [&service](std::span<const CommunityId> ids, std::vector<StandingAnswer>& answers) {
        std::string body;
        const int status =
            service.getJson(standingTarget({ids.begin(), ids.end()}), kMaxStandingReplyBytes, body);
        if (status == 404) {
            return StandingOutcome::NoApi;
        }
        // Covers server errors and no answer alike. Unlike a 404 these may pass, so the board
        // keeps asking.
        if (status != 200) {
            return StandingOutcome::Failed;
        }
        auto read = readStandingReply(body);
        // A 200 whose body cannot be read counts as a failure, and answers is left untouched.
        if (!read.has_value()) {
            return StandingOutcome::Failed;
        }
        answers = std::move(*read);
        return StandingOutcome::Answered;
    };
}

}  // namespace mv
