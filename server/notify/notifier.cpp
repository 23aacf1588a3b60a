#include "server/notify/notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/clock.h"
#include "common/console_text.h"
#include "platform/thread_priority.h"

namespace mv::server {
namespace {

using nlohmann::json;

constexpr size_t kMaxUrlChars = 2000;
constexpr size_t kMaxErrorChars = 300;

const char* kindName(EventKind kind) {
    switch (kind) {
        case EventKind::CaseWeight:
            return "case-weight";
        case EventKind::AutomaticBan:
            return "automatic-ban";
        case EventKind::NewAppeal:
            return "new-appeal";
        case EventKind::ModeratorBan:
            return "moderator-ban";
        case EventKind::SecondFactorFailing:
            return "second-factor-failing";
    }
    return "event";
}

std::string untilText(const std::optional<Millis>& expiresAt) {
    if (!expiresAt) {
        return "permanently";
    }
    const std::time_t seconds = static_cast<std::time_t>(*expiresAt / 1000);
    std::tm utc{};
    char text[40] = "?";
    if (gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(text, sizeof text, "until %Y-%m-%d %H:%M UTC", &utc);
    }
    return text;
}

json field(const std::string& name, const std::string& value) {
    return json{{"name", name}, {"value", value.empty() ? "-" : value}, {"inline", true}};
}

size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

}  // namespace

bool acceptableWebhookUrl(std::string_view url) {
    size_t rest = 0;
    if (url.starts_with("https://")) {
        rest = 8;
    } else if (url.starts_with("http://")) {
        rest = 7;
    } else {
        return false;
    }
    if (url.size() <= rest || url.size() > kMaxUrlChars || url[rest] == '/') {
        return false;
    }
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

bool wants(const Webhook& hook, const StoreEvent& event) {
    if ((hook.events & static_cast<int64_t>(event.kind)) == 0) {
        return false;
    }
    if (event.kind == EventKind::CaseWeight) {
        return event.weightBefore < hook.minWeight && event.weightAfter >= hook.minWeight;
    }
    return true;
}

std::string webhookBody(const StoreEvent& event, const std::string& community,
                        const std::string& id) {
    const std::string player = std::to_string(event.player);
    std::string text;
    std::string title;
    json fields = event.kind == EventKind::SecondFactorFailing
                      ? json::array({field("Account", event.account)})
                      : json::array({field("Player", player)});
    switch (event.kind) {
        case EventKind::CaseWeight:
            title = "A case needs a moderator";
            text = "The case of player " + player + " now weighs " +
                   std::to_string(event.weightAfter) + ".";
            fields.push_back(field("Weight", std::to_string(event.weightBefore) + " \u2192 " +
                                                 std::to_string(event.weightAfter)));
            break;
        case EventKind::AutomaticBan:
            title = "Automatic ban";
            text = "Player " + player + " was banned automatically " + untilText(event.expiresAt) +
                   ".";
            fields.push_back(field("Ban", std::to_string(event.banId)));
            fields.push_back(field("Until", untilText(event.expiresAt)));
            break;
        case EventKind::NewAppeal:
            title = "New appeal";
            text = "Player " + player + " appealed ban " + std::to_string(event.banId) + ".";
            fields.push_back(field("Ban", std::to_string(event.banId)));
            fields.push_back(field("Reason", event.reason));
            break;
        case EventKind::ModeratorBan:
            title = "Ban by a moderator";
            text = event.actor + " banned player " + player + " " + untilText(event.expiresAt) +
                   ": " + event.reason;
            fields.push_back(field("By", event.actor));
            fields.push_back(field("Reason", event.reason));
            fields.push_back(field("Until", untilText(event.expiresAt)));
            break;
        case EventKind::SecondFactorFailing:
            // The password was right: worth a moderator's look even when
            // the pauses hold the guesses back.
            title = "Second factor failing";
            text = "second factor failing for " + event.account;
            fields.push_back(field("Wrong codes", std::to_string(event.codeFailures)));
            fields.push_back(field("Paused", untilText(event.pausedUntil)));
            break;
    }
    text = community + ": " + text;
    // Both "content" (with "embeds") and "text" are sent, so that the
    // services reading either find the message; each ignores the other's.
    return json{{"content", text},
                {"text", text},
                {"username", community},
                {"embeds", json::array({json{{"title", title}, {"fields", fields}}})},
                {"event", kindName(event.kind)},
                {"id", id},
                {"player", player},
                {"at", event.at}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

SendResult postJson(const std::string& url, const std::string& body) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return {false, "the HTTP client could not start"};
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return {false, error[0] != '\0' ? error : curl_easy_strerror(code)};
    }
    if (status < 200 || status > 299) {
        return {false, "the receiver answered " + std::to_string(status)};
    }
    return {true, ""};
}

Notifier::Notifier(Store& store, WebhookSender send, std::function<void(const std::string&)> log,
                   NotifierOptions options)
    : store_(store), send_(std::move(send)), log_(std::move(log)), options_(std::move(options)) {}

Notifier::~Notifier() {
    stop();
}

void Notifier::handle(const StoreEvent& event) {
    const MutexLock lock(mutex_);
    const int64_t now = systemClock().nowMs();
    for (const Webhook& hook : hooks_) {
        if (!wants(hook, event)) {
            continue;
        }
        if (queue_.size() >= options_.maxQueued) {
            ++dropped_;
            continue;
        }
        const std::string id = std::to_string(event.at) + "-" + kindName(event.kind) + "-" +
                               std::to_string(event.player) + "-" + std::to_string(++sequence_);
        queue_.push_back({hook.id, hook.url, webhookBody(event, options_.community, id), 0, now});
    }
    wake_.notify_one();
}

void Notifier::reload() {
    const MutexLock lock(mutex_);
    reloadWanted_ = true;
    wake_.notify_one();
}

uint64_t Notifier::dropped() const {
    const MutexLock lock(mutex_);
    return dropped_;
}

void Notifier::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void Notifier::stop() {
    {
        const MutexLock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

uint64_t Notifier::lastTurn(int64_t webhookId) const {
    const auto found = turns_.find(webhookId);
    return found == turns_.end() ? 0 : found->second;
}

void Notifier::readWebhooks() {
    try {
        std::vector<Webhook> hooks = store_.webhooks();
        const MutexLock lock(mutex_);
        hooks_ = std::move(hooks);
        // Turns are kept for the webhooks there are, no more.
        std::erase_if(turns_, [this](const auto& turn) REQUIRES(mutex_) {
            return std::none_of(hooks_.begin(), hooks_.end(),
                                [&turn](const Webhook& hook) { return hook.id == turn.first; });
        });
    } catch (const StoreError&) {
        // The database's failure is said by the store; the last list holds.
    }
}

void Notifier::run() {
    lowerThisThreadPriority();
    int64_t nextRead = 0;
    int64_t nextDroppedSay = 0;
    for (;;) {
        std::optional<Delivery> due;
        bool read = false;
        uint64_t newlyDropped = 0;
        {
            MutexLock lock(mutex_);
            for (;;) {
                if (stopping_) {
                    return;
                }
                const int64_t now = systemClock().nowMs();
                if (dropped_ != droppedSaid_ && now >= nextDroppedSay) {
                    newlyDropped = dropped_ - droppedSaid_;
                    droppedSaid_ = dropped_;
                    nextDroppedSay = now + options_.droppedSaidMillis;
                    break;
                }
                if (reloadWanted_ || now >= nextRead) {
                    reloadWanted_ = false;
                    read = true;
                    break;
                }
                const auto soonest = std::min_element(
                    queue_.begin(), queue_.end(),
                    [](const Delivery& a, const Delivery& b) { return a.dueMillis < b.dueMillis; });
                if (soonest != queue_.end() && soonest->dueMillis <= now) {
                    // Of the deliveries due, the one whose webhook waited
                    // longest for its turn: a receiver that hangs until
                    // the time-out, with many events queued for it, delays
                    // another webhook's by one try, not by all of its own.
                    const auto next = std::min_element(
                        queue_.begin(), queue_.end(),
                        [this, now](const Delivery& a, const Delivery& b) REQUIRES(mutex_) {
                            const bool aDue = a.dueMillis <= now;
                            const bool bDue = b.dueMillis <= now;
                            if (aDue != bDue) {
                                return aDue;
                            }
                            const uint64_t aTurn = lastTurn(a.webhookId);
                            const uint64_t bTurn = lastTurn(b.webhookId);
                            return aTurn != bTurn ? aTurn < bTurn : a.dueMillis < b.dueMillis;
                        });
                    due = std::move(*next);
                    queue_.erase(next);
                    turns_[due->webhookId] = ++turn_;
                    // A webhook removed since (the list read again after
                    // the panel changed it) takes its deliveries and their
                    // tries with it.
                    const int64_t id = due->webhookId;
                    if (std::none_of(hooks_.begin(), hooks_.end(),
                                     [id](const Webhook& hook) { return hook.id == id; })) {
                        due.reset();
                        continue;
                    }
                    break;
                }
                int64_t wait = nextRead - now;
                if (soonest != queue_.end()) {
                    wait = std::min(wait, soonest->dueMillis - now);
                }
                if (dropped_ != droppedSaid_) {
                    wait = std::min(wait, nextDroppedSay - now);
                }
                wake_.wait_for(mutex_, std::chrono::milliseconds(std::max<int64_t>(wait, 1)));
            }
        }
        if (newlyDropped != 0) {
            // Taken even without a console, or the wait above would keep
            // coming back for it.
            if (log_) {
                log_("Webhooks: " + std::to_string(newlyDropped) +
                     " deliveries were dropped, since the queue was full.");
            }
            continue;
        }
        if (read) {
            readWebhooks();
            nextRead = systemClock().nowMs() + options_.reloadMillis;
            continue;
        }
        const SendResult result = send_(due->url, due->body);
        ++due->tries;
        const int64_t now = systemClock().nowMs();
        if (!result.delivered && due->tries <= options_.retryMillis.size()) {
            due->dueMillis = now + options_.retryMillis[due->tries - 1];
            const MutexLock lock(mutex_);
            queue_.push_back(std::move(*due));
            continue;
        }
        const std::string error = result.error.substr(0, kMaxErrorChars);
        if (!result.delivered && log_) {
            log_("Webhook " + std::to_string(due->webhookId) + " gave up on an event after " +
                 std::to_string(due->tries) + " tries: " + consoleSafe(error));
        }
        try {
            store_.recordWebhookDelivery(due->webhookId, result.delivered, error, nowMillis());
        } catch (const StoreError&) {
            // Said by the store; the delivery itself is done either way.
        }
    }
}

}  // namespace mv::server
