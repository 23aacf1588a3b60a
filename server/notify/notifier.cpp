/*
 * Turns store events into JSON messages and posts them to webhooks from one background thread.
 * handle() and reload() only change state under mutex_ and wake that thread. run() picks one piece
 * of work at a time under the same lock and does it with the lock released, so a slow receiver or
 * database does not hold up whoever reports an event. The answer to each send goes back into
 * queues_, which decides whether the delivery is tried again, and a finished delivery is recorded
 * in the store.
 */
#include "server/notify/notifier.h"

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

// Receivers see these names, both as "event" and inside "id", so changing one changes the message
// format. A new kind needs an entry here, in foldWords() and in webhookBody().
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

// How a folded message counts a kind's events, and its title.
struct FoldWords {
    const char* one;
    const char* many;
    const char* title;
};

FoldWords foldWords(EventKind kind) {
    switch (kind) {
        case EventKind::CaseWeight:
            return {"case that needs a moderator", "cases that need a moderator",
                    "Cases need a moderator"};
        case EventKind::AutomaticBan:
            return {"automatic ban", "automatic bans", "Automatic bans"};
        case EventKind::NewAppeal:
            return {"new appeal", "new appeals", "New appeals"};
        case EventKind::ModeratorBan:
            return {"ban by a moderator", "bans by moderators", "Bans by moderators"};
        case EventKind::SecondFactorFailing:
            return {"account whose second factor is failing",
                    "accounts whose second factor is failing", "Second factor failing"};
        default:
            break;
    }
    return {"event", "events", "Events"};
}

// "the last 10 minutes", "the last minute", "the last 30 seconds".
std::string lastText(int64_t millis) {
    const auto unit = [](int64_t count, const char* one, const char* many) {
        return count == 1 ? std::string("the last ") + one
                          : "the last " + std::to_string(count) + " " + many;
    };
    // Whole units, rounded down: 90000 ms gives "the last minute" and 59999 ms "the last 59
    // seconds". Anything under a second is raised to one, so the text never says 0.
    if (millis >= 60000) {
        return unit(millis / 60000, "minute", "minutes");
    }
    return unit(std::max<int64_t>(millis / 1000, 1), "second", "seconds");
}

// No expiry reads as "permanently". Otherwise the time is cut to the minute in UTC: 90061000 ms
// gives "until 1970-01-02 01:01 UTC". The "?" stays if the time cannot be broken into a date.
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

// An empty value becomes a dash, so the field still shows something.
json field(const std::string& name, const std::string& value) {
    return json{{"name", name}, {"value", value.empty() ? "-" : value}, {"inline", true}};
}

}  // namespace

// Checks the form only and looks nothing up. The scheme must be in lower case, and the length
// limit counts the whole URL, scheme included.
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
        // As unsigned, bytes from 0x80 up fall above the range whether or not char is signed.
        // Spaces, control characters and DEL are refused too, so no line break can get into the
        // URL.
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

bool wants(const Webhook& hook, const StoreEvent& event) {
    // Each kind is one bit of the webhook's events mask.
    if ((hook.events & static_cast<int64_t>(event.kind)) == 0) {
        return false;
    }
    if (event.kind == EventKind::CaseWeight) {
        // True only for the event that crosses the threshold upwards. With minWeight 10, a change
        // from 8 to 12 is wanted, while 12 to 15 is not, so a case that keeps growing is not
        // announced again.
        return event.weightBefore < hook.minWeight && event.weightAfter >= hook.minWeight;
    }
    return true;
}

std::string webhookBody(const StoreEvent& event, const std::string& community,
                        const std::string& id) {
    const std::string player = std::to_string(event.player);
    std::string text;
    std::string title;
    // json::array is spelled out because braces around a single value may copy it instead of
    // wrapping it, and the cases below append to this array.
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
    // Invalid UTF-8 in a name or reason is replaced by the dump below. The default handler would
    // throw, and since run() builds the body outside any try block, that would end the process.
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

// One message standing for several events of a kind, so it carries a count and no player. Three
// automatic bans with a window of 600000 ms read "3 automatic bans in the last 10 minutes" after
// the community's name.
std::string foldedBody(EventKind kind, int64_t count, int64_t windowMillis, Millis at,
                       const std::string& community, const std::string& id) {
    const FoldWords words = foldWords(kind);
    const std::string text = community + ": " + std::to_string(count) + " " +
                             (count == 1 ? words.one : words.many) + " in " +
                             lastText(windowMillis);
    return json{
        {"content", text},
        {"text", text},
        {"username", community},
        {"embeds",
         json::array({json{{"title", words.title},
                           {"fields", json::array({field("Events", std::to_string(count))})}}})},
        {"event", kindName(kind)},
        {"id", id},
        {"count", count},
        {"at", at}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

// queues_ is built from the member options_, as the parameter has been moved from by then. Members
// are initialised in declaration order, so options_ has to be declared before queues_.
Notifier::Notifier(Store& store, WebhookSender send, std::function<void(const std::string&)> log,
                   NotifierOptions options)
    : store_(store),
      send_(std::move(send)),
      log_(std::move(log)),
      options_(std::move(options)),
      queues_(options_) {}

// The thread uses the members, and destroying a std::thread that is still joinable ends the
// process, so it is joined first.
Notifier::~Notifier() {
    stop();
}

void Notifier::handle(const StoreEvent& event) {
    const MutexLock lock(mutex_);
    queues_.add(event, systemClock().nowMs());
    wake_.notify_one();
}

// Calls made before the thread looks are served by one read. The flag is cleared before the read
// begins, so a change made during it leads to another.
void Notifier::reload() {
    const MutexLock lock(mutex_);
    reloadWanted_ = true;
    wake_.notify_one();
}

uint64_t Notifier::dropped() const {
    const MutexLock lock(mutex_);
    return queues_.dropped();
}

// Does nothing while the thread runs. stopping_ is not cleared here, so a thread started after
// stop() returns at once.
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
    // Joined with the lock released, because run() needs mutex_ to see stopping_. A send in
    // progress is waited for, while deliveries still queued are left unsent. A second call finds
    // nothing to join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Notifier::readWebhooks() {
    try {
        // Queried before the lock is taken, so handle() does not wait for the database.
        std::vector<Webhook> hooks = store_.webhooks();
        const MutexLock lock(mutex_);
        queues_.setWebhooks(hooks);
    } catch (const StoreError&) {
        // The database's failure is said by the store; the last list holds.
    }
}

std::string Notifier::bodyOf(const Delivery& delivery) const {
    // Made from the delivery's own fields: time 1000, an automatic ban, player 7 and sequence 3
    // give "1000-automatic-ban-7-3". A folded one has "folded" in the player's place.
    const std::string id =
        std::to_string(delivery.event.at) + "-" + kindName(delivery.event.kind) + "-" +
        (delivery.folded != 0 ? std::string("folded") : std::to_string(delivery.event.player)) +
        "-" + std::to_string(delivery.sequence);
    if (delivery.folded != 0) {
        return foldedBody(delivery.event.kind, delivery.folded, delivery.windowMillis,
                          delivery.event.at, options_.community, id);
    }
    return webhookBody(delivery.event, options_.community, id);
}

void Notifier::run() {
    lowerThisThreadPriority();
    // Zero is already past, so the webhooks are read before the first delivery is taken, and the
    // first drop is reported without delay.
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
                const uint64_t dropped = queues_.dropped();
                // Reports are at least droppedSaidMillis apart, and drops in between add up: with
                // 5 already said and 12 now counted, the next line says 7.
                if (dropped != droppedSaid_ && now >= nextDroppedSay) {
                    newlyDropped = dropped - droppedSaid_;
                    droppedSaid_ = dropped;
                    nextDroppedSay = now + options_.droppedSaidMillis;
                    break;
                }
                if (reloadWanted_ || now >= nextRead) {
                    reloadWanted_ = false;
                    read = true;
                    break;
                }
                due = queues_.take(now);
                if (due) {
                    break;
                }
                // Sleeps until the earliest thing to do. With now 3500, nextRead 5000 and
                // nextDue() 4000 that is 500 ms, or 200 ms if an unsaid drop may be reported at
                // 3700. A time already past is raised to 1 ms below, and every wake-up checks
                // everything afresh.
                int64_t wait = std::min(nextRead, queues_.nextDue()) - now;
                if (dropped != droppedSaid_) {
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
                     " deliveries were dropped, since their webhook's queue for the kind was "
                     "full.");
            }
            continue;
        }
        if (read) {
            readWebhooks();
            // Counted from the end of the read, and set after a failed one too, so a struggling
            // database is not asked again at once unless reload() is called.
            nextRead = systemClock().nowMs() + options_.reloadMillis;
            continue;
        }
        // Sent without the lock. Deliveries go one after another, so a slow receiver delays the
        // others. Failure has to come back in the result, since an exception here would end the
        // process.
        const SendResult result = send_(due->url, bodyOf(*due));
        // Copied now because *due is moved into finish() below; tries is read before that move for
        // the same reason.
        const int64_t webhookId = due->webhookId;
        // insert() succeeds only the first time for an id, so each webhook's refusal is logged
        // once however many deliveries meet it.
        if (result.refused && log_ && refusalSaid_.insert(webhookId).second) {
            log_("Webhook " + std::to_string(webhookId) + ": " +
                 consoleSafe(result.error.substr(0, kMaxErrorChars)) + ".");
        }
        TryOutcome outcome = TryOutcome::Gone;
        size_t tries = 0;
        {
            const MutexLock lock(mutex_);
            tries = due->tries + 1;
            outcome = queues_.finish(std::move(*due),
                                     TryAnswer{result.delivered, result.retryAfterMillis},
                                     systemClock().nowMs());
        }
        // Only a final result goes on to the store; a try that will be repeated leaves no record
        // there.
        if (outcome == TryOutcome::Retrying || outcome == TryOutcome::Gone) {
            continue;
        }
        if (outcome == TryOutcome::GaveUp && log_) {
            log_("Webhook " + std::to_string(webhookId) + " gave up on an event after " +
                 std::to_string(tries) +
                 " tries: " + consoleSafe(result.error.substr(0, kMaxErrorChars)));
        }
        try {
            // The store gets a fixed text for any failure; the sender's own error goes only to the
            // log.
            store_.recordWebhookDelivery(webhookId, result.delivered,
                                         result.delivered ? "" : kWebhookFailureText, nowMillis());
        } catch (const StoreError&) {
            // Said by the store; the delivery itself is done either way.
        }
    }
}

}  // namespace mv::server
