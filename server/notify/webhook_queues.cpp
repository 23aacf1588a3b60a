/*
 * Holds the deliveries due to each webhook and decides which one goes next. add() turns a wanted
 * event into a delivery or counts it into a fold, take() hands out one due delivery, and finish()
 * takes its outcome and puts it back if it must be tried again. Time comes in as `now` and no
 * timer runs here: windows that ran out are closed by the next add() or take(), and nextDue() says
 * when that call is worth making. Nothing here locks; the Notifier's mutex guards the whole
 * object.
 */
#include "server/notify/webhook_queues.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "server/notify/notifier.h"

namespace mv::server {

void WebhookQueues::setWebhooks(const std::vector<Webhook>& hooks) {
    std::erase_if(queues_, [&hooks](const auto& entry) {
        return std::none_of(hooks.begin(), hooks.end(),
                            [&entry](const Webhook& hook) { return hook.id == entry.first; });
    });
    // Only the settings are replaced, so a webhook that stays keeps its waiting deliveries,
    // budgets, turns and pause.
    for (const Webhook& hook : hooks) {
        queues_[hook.id].hook = hook;
    }
}

void WebhookQueues::enqueue(Queue& queue, Delivery delivery) {
    // `queued` counts waiting deliveries and the one taken but not finished, so a retry still has
    // its place and skips this check. A fold turned away here counts as one drop, however many
    // events it stood for.
    Kind& kind = queue.kinds[delivery.event.kind];
    if (kind.queued >= options_.maxQueuedPerKind) {
        ++dropped_;
        return;
    }
    ++kind.queued;
    delivery.webhookId = queue.hook.id;
    delivery.url = queue.hook.url;
    delivery.sequence = ++sequence_;
    queue.waiting.push_back(std::move(delivery));
}

// Ends every window of `queue` that is over at `now`: a folding window
// leaves its message and opens the next, still folding; a quiet one ends
// the fold.
void WebhookQueues::closeWindows(Queue& queue, int64_t now) {
    for (auto& [kindOf, kind] : queue.kinds) {
        while (kind.windowEnd != 0 && now >= kind.windowEnd) {
            // After a long silence this ends the loop by its second pass: the first leaves the
            // fold and zeroes `inWindow`, the next finds nothing counted. `queued` and `lastTurn`
            // outlive the reset, since deliveries may still be out and a zero turn would put the
            // kind ahead of the others.
            if (!kind.folding || kind.inWindow == 0) {
                kind = Kind{kind.queued, 0, 0, false, 0, kind.lastTurn};
                break;
            }
            Delivery fold;
            fold.event.kind = kindOf;
            fold.event.at = kind.lastAt;
            fold.folded = kind.inWindow;
            fold.windowMillis = options_.foldMillis;
            fold.dueMillis = kind.windowEnd;
            kind.inWindow = 0;
            kind.windowEnd += options_.foldMillis;
            enqueue(queue, std::move(fold));
        }
    }
}

void WebhookQueues::add(const StoreEvent& event, int64_t now) {
    for (auto& [id, queue] : queues_) {
        if (!wants(queue.hook, event)) {
            continue;
        }
        // Must come before counting, or the event would land in a window already over.
        closeWindows(queue, now);
        Kind& kind = queue.kinds[event.kind];
        if (kind.windowEnd == 0) {
            kind.windowEnd = now + options_.foldMillis;
        }
        ++kind.inWindow;
        kind.lastAt = event.at;
        // With foldAfter 3, events 1 to 3 go out singly and the 4th starts the fold. If 5 came in
        // all, the message at the window's end says 5, including those already sent.
        if (kind.folding || static_cast<size_t>(kind.inWindow) > options_.foldAfter) {
            kind.folding = true;
            continue;
        }
        Delivery delivery;
        delivery.event = event;
        delivery.dueMillis = now;
        enqueue(queue, std::move(delivery));
    }
}

std::optional<Delivery> WebhookQueues::take(int64_t now) {
    Queue* chosen = nullptr;
    for (auto& [id, queue] : queues_) {
        closeWindows(queue, now);
        if (queue.pausedUntil > now ||
            std::none_of(queue.waiting.begin(), queue.waiting.end(),
                         [now](const Delivery& d) { return d.dueMillis <= now; })) {
            continue;
        }
        // The webhook that waited longest for its turn: a receiver that
        // hangs until the time-out, with many events queued for it, delays
        // another webhook's by one try, not by all of its own.
        if (chosen == nullptr || queue.lastTurn < chosen->lastTurn) {
            chosen = &queue;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    // Within it, of the kinds due, the one that waited longest likewise;
    // of that kind, the delivery due first.
    auto next = chosen->waiting.end();
    for (auto at = chosen->waiting.begin(); at != chosen->waiting.end(); ++at) {
        if (at->dueMillis > now) {
            continue;
        }
        if (next == chosen->waiting.end()) {
            next = at;
            continue;
        }
        const uint64_t atTurn = chosen->kinds[at->event.kind].lastTurn;
        const uint64_t nextTurn = chosen->kinds[next->event.kind].lastTurn;
        if (atTurn < nextTurn || (atTurn == nextTurn && at->dueMillis < next->dueMillis)) {
            next = at;
        }
    }
    // `next` is set here, because a webhook is chosen only if it has a due delivery.
    Delivery delivery = std::move(*next);
    chosen->waiting.erase(next);
    chosen->lastTurn = ++turn_;
    chosen->kinds[delivery.event.kind].lastTurn = turn_;
    return delivery;
}

// Must follow each take(), as only this frees the delivery's place in the budget.
TryOutcome WebhookQueues::finish(Delivery delivery, const TryAnswer& answer, int64_t now) {
    const auto found = queues_.find(delivery.webhookId);
    if (found == queues_.end()) {
        return TryOutcome::Gone;
    }
    Queue& queue = found->second;
    Kind& kind = queue.kinds[delivery.event.kind];
    ++delivery.tries;
    if (answer.retryAfterMillis > 0) {
        queue.pausedUntil =
            std::max(queue.pausedUntil,
                     now + std::min(answer.retryAfterMillis, options_.maxRetryAfterMillis));
    }
    if (answer.delivered) {
        --kind.queued;
        return TryOutcome::Delivered;
    }
    // With 3 retry delays there are 4 tries: the first three failures use delays 0 to 2, the
    // fourth gives up.
    if (delivery.tries > options_.retryMillis.size()) {
        --kind.queued;
        return TryOutcome::GaveUp;
    }
    delivery.dueMillis =
        std::max(now + options_.retryMillis[delivery.tries - 1], queue.pausedUntil);
    queue.waiting.push_back(std::move(delivery));
    return TryOutcome::Retrying;
}

int64_t WebhookQueues::nextDue() const {
    int64_t next = INT64_MAX;
    for (const auto& [id, queue] : queues_) {
        for (const Delivery& delivery : queue.waiting) {
            // A paused webhook counts from the end of its pause; otherwise the caller would wake
            // at once and find nothing to take.
            next = std::min(next, std::max(delivery.dueMillis, queue.pausedUntil));
        }
        for (const auto& [kindOf, kind] : queue.kinds) {
            // A fold needs a wake-up even if no further event comes; a quiet window has nothing to
            // send and can wait.
            if (kind.folding) {
                next = std::min(next, kind.windowEnd);
            }
        }
    }
    return next;
}

}  // namespace mv::server
