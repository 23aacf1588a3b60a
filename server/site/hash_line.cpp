/*
 * Hands out a fixed number of slots and parks the callers that find none free. Each parked caller
 * keeps a Waiter on its own stack; lines_ holds pointers to them by network, and turn_ names each
 * network with a non-empty line once, in the order of the next grants. A grant, a newcomer or a
 * timeout takes the Waiter out of its line under mutex_ before acquire() returns, so no pointer
 * outlives its frame.
 */
#include "server/site/hash_line.h"

#include <algorithm>

namespace mv::server {

HashLine::HashLine(HashLineLimits limits) : limits_(limits), free_(std::max(1, limits.slots)) {}

bool HashLine::acquire(const std::string& network) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.longestWait;
    const MutexLock lock(mutex_);
    // A free slot means nobody waits: release() hands a slot to the line
    // before it frees one.
    if (free_ > 0) {
        --free_;
        return true;
    }
    const auto own = lines_.find(network);
    const size_t held = own == lines_.end() ? 0 : own->second.size();
    if (held >= limits_.waitingPerNetwork) {
        return false;
    }
    if (waiting_ >= limits_.waitingInAll) {
        const std::string* most = nullptr;
        size_t mostHeld = 0;
        for (const auto& name : turn_) {
            const size_t count = lines_.at(name).size();
            if (count > mostHeld) {
                most = &name;
                mostHeld = count;
            }
        }
        if (most == nullptr || held >= mostHeld) {
            return false;
        }
        // A copy, since `most` points into turn_ and leave() erases that entry when the line
        // empties.
        const std::string loser = *most;
        Waiter* given = lines_.at(loser).back();
        given->putOut = true;
        leave(loser, given);
        wake_.notify_all();
    }
    Waiter me;
    auto& line = lines_[network];
    if (line.empty()) {
        turn_.push_back(network);
    }
    line.push_back(&me);
    ++waiting_;
    while (!me.granted && !me.putOut) {
        // A grant that lands as the time runs out still counts: its Waiter has left the line and
        // the slot is this caller's, so returning false here would lose it.
        if (wake_.wait_until(mutex_, deadline) == std::cv_status::timeout && !me.granted &&
            !me.putOut) {
            leave(network, &me);
            return false;
        }
    }
    return me.granted;
}

void HashLine::release() {
    {
        const MutexLock lock(mutex_);
        if (turn_.empty()) {
            ++free_;
            return;
        }
        // The slot passes straight to the next network's first waiter, so
        // that no newcomer takes it in between.
        std::string network = std::move(turn_.front());
        turn_.pop_front();
        auto line = lines_.find(network);
        line->second.front()->granted = true;
        line->second.pop_front();
        --waiting_;
        if (line->second.empty()) {
            lines_.erase(line);
        } else {
            // With A, B in turn_ and two waiters in A's line, this grant leaves B, A.
            turn_.push_back(std::move(network));
        }
    }
    // The waiters share one condition variable, so waking just one might wake a caller whose flags
    // are unchanged.
    wake_.notify_all();
}

size_t HashLine::waiting() {
    const MutexLock lock(mutex_);
    return waiting_;
}

void HashLine::leave(const std::string& network, Waiter* waiter) {
    const auto line = lines_.find(network);
    if (line == lines_.end()) {
        return;
    }
    auto& waiters = line->second;
    const auto at = std::find(waiters.begin(), waiters.end(), waiter);
    if (at == waiters.end()) {
        return;
    }
    waiters.erase(at);
    --waiting_;
    if (waiters.empty()) {
        lines_.erase(line);
        turn_.erase(std::find(turn_.begin(), turn_.end(), network));
    }
}

}  // namespace mv::server
