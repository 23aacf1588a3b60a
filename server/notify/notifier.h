// Tells a community's chat what needs a moderator: each committed event
// (a case's weight crossing a webhook's line, an automatic ban, a new
// appeal, a moderator's ban) goes as a JSON POST to every webhook an
// administrator set for it, in the shape the common chat services' incoming
// webhooks take ("content"/"text" plus fields).
//
// handle() only queues: it runs on the thread that committed the change
// (an I/O thread or a worker) and never waits for the network or the
// database. One thread of its own sends, one delivery at a time, each
// bounded by the sender's timeouts. Each webhook has its own queue with a
// budget per kind of event, bursts of a kind folded into one message and
// the webhooks and kinds taking turns (webhook_queues.h), so strangers'
// appeals can neither push out nor hold back a moderator's ban. A failed
// delivery is tried again after growing delays, never before a
// Retry-After the receiver gave, and after the last try counted against
// its webhook in the database (where the panel shows it) and said on the
// console. A webhook removed in the panel gets nothing more, not even the
// tries still due. Deliveries dropped past a kind's budget are counted
// and said on the console by the thread, at most once a minute.
//
// The panel shows one failure text whatever went wrong (refused address,
// nothing listening, not HTTP, an HTTP error), so that a webhook cannot be
// used to learn which ports answer on a network; the console, which only
// the operator reads, gets the detail.
//
// Each copy of the server sends the events of its own commits only, so a
// community with several copies on one database gets each event once.
//
// Threads: handle(), reload() and dropped() from any thread; start() and
// stop() from the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "server/notify/receiver_address.h"
#include "server/notify/webhook_queues.h"
#include "server/store/store.h"

namespace mv::server {

struct SendResult {
    bool delivered = false;
    std::string error;  // why not, for the operator's console only
    // Nothing was sent: the address was not one a webhook may reach.
    bool refused = false;
    // The receiver's Retry-After on a 429 or 503, 0 for none.
    int64_t retryAfterMillis = 0;
};

// What the panel shows of every failed delivery, whatever its cause.
inline constexpr const char* kWebhookFailureText = "the receiver did not take the message";

// POSTs `body` (JSON) to `url`.
using WebhookSender = std::function<SendResult(const std::string& url, const std::string& body)>;

struct NotifierOptions : QueueOptions {
    std::string community = "Morvellan";  // named in every message
    int64_t reloadMillis = 10000;         // the webhooks are read again this often
    int64_t droppedSaidMillis = 60000;    // dropped deliveries said at most this often
};

// An address a webhook may have: http:// or https://, a host, no spaces or
// control characters, at most 2,000 characters.
bool acceptableWebhookUrl(std::string_view url);

// The message of one event (see the header comment); `id` tells
// deliveries of different events apart for a receiver that deduplicates.
std::string webhookBody(const StoreEvent& event, const std::string& community,
                        const std::string& id);
// The message of `count` events of one kind folded over `windowMillis`
// ("12 new appeals in the last 10 minutes"); `at` is the last one's time.
std::string foldedBody(EventKind kind, int64_t count, int64_t windowMillis, Millis at,
                       const std::string& community, const std::string& id);

// Whether a webhook wants the event: its kind chosen, and for a case's
// weight, the rise crossing the webhook's line.
bool wants(const Webhook& hook, const StoreEvent& event);

// The sender the server uses: libcurl, no redirects, no proxy, 5 s to
// connect and 10 s in all, http and https only. Every address the name
// resolves to is judged by `rules` just before it is connected to, so
// nothing is sent where they do not allow, however the name was spelt or
// whatever its DNS answer became since; `refused` then says so.
SendResult postJson(const std::string& url, const std::string& body, const ReceiverRules& rules);

class Notifier {
public:
    Notifier(Store& store, WebhookSender send, std::function<void(const std::string&)> log,
             NotifierOptions options = {});
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void handle(const StoreEvent& event);
    // Reads the webhooks again soon (after the panel changed them).
    void reload();
    uint64_t dropped() const;

    void start();
    void stop();

private:
    void run();
    void readWebhooks();
    // The message of one delivery.
    std::string bodyOf(const Delivery& delivery) const;

    Store& store_;
    const WebhookSender send_;
    const std::function<void(const std::string&)> log_;
    const NotifierOptions options_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    WebhookQueues queues_ GUARDED_BY(mutex_);
    uint64_t droppedSaid_ GUARDED_BY(mutex_) = 0;
    bool reloadWanted_ GUARDED_BY(mutex_) = true;
    bool stopping_ GUARDED_BY(mutex_) = false;
    // The webhooks whose refused address the console was told of; the
    // sending thread's alone.
    std::set<int64_t> refusalSaid_;
    std::thread thread_;
};

}  // namespace mv::server
