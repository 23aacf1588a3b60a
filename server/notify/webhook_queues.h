// The deliveries waiting for each webhook, and which one goes next. Each
// webhook has a queue of its own and, in it, a budget per kind of event,
// so that a flood of one kind (appeals, which strangers file) neither
// pushes out another kind (a moderator's ban) nor delays it by more than
// a turn: the webhooks take turns, and within a webhook the kinds do.
//
// A burst of one kind is folded: in a window that opens with a kind's
// first event, the first few go one by one; past them the events are only
// counted, and when the window ends one message says how many there were
// ("12 new appeals in the last 10 minutes"). While the kind keeps coming,
// each further window is one such message; a quiet window ends the fold.
// So a chat hears of a flood at a bounded rate, and the queue never holds
// more than a handful of one kind's events per window.
//
// A receiver that answers 429 or 503 with Retry-After gets nothing more
// before then: not that delivery's next try, nor any other of its queue.
//
// Times are steady-clock milliseconds passed in by the caller, so the
// queues are tested without waiting. Not thread-safe: the notifier calls
// it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/store/store.h"

namespace mv::server {

struct QueueOptions {
    // The waits before each try after the first; one more failure gives up.
    std::vector<int64_t> retryMillis = {1000, 5000, 30000, 120000, 600000};
    // Deliveries of one kind that may wait for one webhook (tries again
    // included); past it the kind's new ones are dropped and counted.
    size_t maxQueuedPerKind = 50;
    size_t foldAfter = 5;         // events of a kind sent one by one per window
    int64_t foldMillis = 600000;  // the window
    // A longer Retry-After is taken as this, so that a receiver cannot
    // hold a webhook's events back for days.
    int64_t maxRetryAfterMillis = 600000;
};

// One message for one webhook: an event, or a fold of `folded` events of
// `event.kind` over `windowMillis` (then `event` holds the kind and the
// last one's time only).
struct Delivery {
    int64_t webhookId = 0;
    std::string url;
    StoreEvent event;
    int64_t folded = 0;
    int64_t windowMillis = 0;
    uint64_t sequence = 0;  // tells this message from every other, the same on each try
    size_t tries = 0;       // made so far
    int64_t dueMillis = 0;
};

// What a try's answer means for its delivery.
struct TryAnswer {
    bool delivered = false;
    int64_t retryAfterMillis = 0;  // the receiver's Retry-After, 0 for none
};

enum class TryOutcome {
    Delivered,
    Retrying,  // queued again for later
    GaveUp,    // the last try failed
    Gone,      // its webhook was removed meanwhile: nothing to record
};

class WebhookQueues {
public:
    explicit WebhookQueues(QueueOptions options) : options_(std::move(options)) {}

    // The webhooks there are now: new ones get a queue, removed ones lose
    // theirs with every delivery and try in it.
    void setWebhooks(const std::vector<Webhook>& hooks);
    // Queues `event` for every webhook that wants it (or counts it into a
    // fold, or drops it past the kind's budget).
    void add(const StoreEvent& event, int64_t now);
    // The next delivery due at `now`, taken out of its queue (it still
    // counts against its kind's budget until finish()), or none.
    std::optional<Delivery> take(int64_t now);
    // Books the answer to a try of a delivery that take() gave.
    TryOutcome finish(Delivery delivery, const TryAnswer& answer, int64_t now);
    // When take() may next have something (a delivery due, a fold's window
    // ending); INT64_MAX when nothing waits.
    int64_t nextDue() const;

    uint64_t dropped() const { return dropped_; }

private:
    struct Kind {
        size_t queued = 0;      // waiting or being tried
        int64_t windowEnd = 0;  // the open window's end; 0: none open
        int64_t inWindow = 0;   // events in the open window
        bool folding = false;   // this window's events are counted, not sent
        Millis lastAt = 0;      // the last counted event's time
        uint64_t lastTurn = 0;
    };
    struct Queue {
        Webhook hook;
        std::deque<Delivery> waiting;
        std::map<EventKind, Kind> kinds;
        int64_t pausedUntil = 0;  // Retry-After
        uint64_t lastTurn = 0;
    };
    void enqueue(Queue& queue, Delivery delivery);
    void closeWindows(Queue& queue, int64_t now);

    const QueueOptions options_;
    std::map<int64_t, Queue> queues_;  // webhook id -> its queue
    uint64_t turn_ = 0;
    uint64_t sequence_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace mv::server
