// Tells a community's chat what needs a moderator: each committed event
// (a case's weight crossing a webhook's line, an automatic ban, a new
// appeal, a moderator's ban) goes as a JSON POST to every webhook an
// administrator set for it, in the shape the common chat services' incoming
// webhooks take ("content"/"text" plus fields).
//
// handle() only queues: it runs on the thread that committed the change
// (an I/O thread or a worker) and never waits for the network or the
// database. One thread of its own sends, one delivery at a time, each
// bounded by the sender's timeouts, the webhooks taking turns; a failed
// delivery is tried again after growing delays and, after the last,
// counted against its webhook in the database (where the panel shows it)
// and said on the console. A webhook removed in the panel gets nothing
// more, not even the tries still due. The queue is bounded: past it new
// deliveries are dropped, counted and said on the console by the thread,
// at most once a minute.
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
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "server/store/store.h"

namespace mv::server {

struct SendResult {
    bool delivered = false;
    std::string error;  // why not, for the panel and the console
};

// POSTs `body` (JSON) to `url`.
using WebhookSender = std::function<SendResult(const std::string& url, const std::string& body)>;

struct NotifierOptions {
    std::string community = "Morvellan";  // named in every message
    // The waits before each try after the first; one more failure gives up.
    std::vector<int64_t> retryMillis = {1000, 5000, 30000, 120000, 600000};
    size_t maxQueued = 1000;
    int64_t reloadMillis = 10000;       // the webhooks are read again this often
    int64_t droppedSaidMillis = 60000;  // dropped deliveries said at most this often
};

// An address a webhook may have: http:// or https://, a host, no spaces or
// control characters, at most 2,000 characters.
bool acceptableWebhookUrl(std::string_view url);

// The message of one event (see the header comment); `id` tells
// deliveries of different events apart for a receiver that deduplicates.
std::string webhookBody(const StoreEvent& event, const std::string& community,
                        const std::string& id);

// Whether a webhook wants the event: its kind chosen, and for a case's
// weight, the rise crossing the webhook's line.
bool wants(const Webhook& hook, const StoreEvent& event);

// The sender the server uses: libcurl, no redirects, 5 s to connect and
// 10 s in all, http and https only.
SendResult postJson(const std::string& url, const std::string& body);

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
    struct Delivery {
        int64_t webhookId = 0;
        std::string url;
        std::string body;
        size_t tries = 0;
        int64_t dueMillis = 0;  // steady clock
    };
    void run();
    void readWebhooks();
    // When the webhook last had a delivery taken (0: never).
    uint64_t lastTurn(int64_t webhookId) const REQUIRES(mutex_);

    Store& store_;
    const WebhookSender send_;
    const std::function<void(const std::string&)> log_;
    const NotifierOptions options_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Webhook> hooks_ GUARDED_BY(mutex_);
    std::deque<Delivery> queue_ GUARDED_BY(mutex_);
    uint64_t dropped_ GUARDED_BY(mutex_) = 0;
    uint64_t droppedSaid_ GUARDED_BY(mutex_) = 0;
    uint64_t sequence_ GUARDED_BY(mutex_) = 0;
    std::map<int64_t, uint64_t> turns_ GUARDED_BY(mutex_);  // webhook id -> its last turn
    uint64_t turn_ GUARDED_BY(mutex_) = 0;
    bool reloadWanted_ GUARDED_BY(mutex_) = true;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace mv::server
