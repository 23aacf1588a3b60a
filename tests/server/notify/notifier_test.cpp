// Webhooks without a network: which events a webhook takes, the message's
// shape, and the sending thread's retries, give-up and bounded queue, with
// a sender the test controls and a store in a temporary file.
#include "server/notify/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace mv::server {
namespace {

using namespace std::chrono_literals;

StoreEvent ban(EventKind kind) {
    StoreEvent event;
    event.kind = kind;
    event.player = 76561198000000001;
    event.banId = 7;
    event.actor = kind == EventKind::AutomaticBan ? "automatic" : "alice";
    event.reason = "Cheating";
    event.at = 1'800'000'000'000;
    return event;
}

StoreEvent weight(int64_t before, int64_t after) {
    StoreEvent event;
    event.kind = EventKind::CaseWeight;
    event.player = 5;
    event.weightBefore = before;
    event.weightAfter = after;
    return event;
}

TEST(Webhooks, EachTakesTheEventsItChoseAndWeightsThatCrossItsLine) {
    Webhook hook;
    hook.events =
        static_cast<int64_t>(EventKind::CaseWeight) | static_cast<int64_t>(EventKind::NewAppeal);
    hook.minWeight = 10;
    struct Case {
        StoreEvent event;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {weight(5, 10), true},
        {weight(9, 30), true},
        {weight(10, 12), false},
        {weight(2, 9), false},
        {ban(EventKind::AutomaticBan), false},
        {ban(EventKind::ModeratorBan), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wants(hook, c.event), c.wanted)
            << static_cast<int>(c.event.kind) << " " << c.event.weightBefore;
    }
    StoreEvent appeal = ban(EventKind::NewAppeal);
    EXPECT_TRUE(wants(hook, appeal));
}

TEST(Webhooks, AddressesAreHttpOrHttpsOnly) {
    for (const char* good : {"https://chat.example/api/webhooks/1/abc", "http://127.0.0.1:9/x"}) {
        EXPECT_TRUE(acceptableWebhookUrl(good)) << good;
    }
    for (const char* bad : {"", "ftp://x/y", "file:///etc/passwd", "https://", "https:///x",
                            "https://a b/", "https://x/\n", "gopher://x", "javascript:alert(1)"}) {
        EXPECT_FALSE(acceptableWebhookUrl(bad)) << bad;
    }
    EXPECT_FALSE(acceptableWebhookUrl("https://x/" + std::string(2000, 'a')));
}

TEST(Webhooks, TheMessageHasTextAndFieldsForTheChatServices) {
    StoreEvent event = ban(EventKind::ModeratorBan);
    event.reason = "Cheating \"<b>\"\n";
    const auto body = nlohmann::json::parse(webhookBody(event, "Night Owls", "id-1"));
    EXPECT_EQ(body.at("content"), body.at("text"));
    EXPECT_EQ(body.at("content"),
              "Night Owls: alice banned player 76561198000000001 permanently: Cheating "
              "\"<b>\"\n");
    EXPECT_EQ(body.at("username"), "Night Owls");
    EXPECT_EQ(body.at("event"), "moderator-ban");
    EXPECT_EQ(body.at("id"), "id-1");
    const auto& fields = body.at("embeds").at(0).at("fields");
    EXPECT_EQ(fields.at(0).at("name"), "Player");
    EXPECT_EQ(fields.at(0).at("value"), "76561198000000001");
    // Text that is not UTF-8 is replaced, never a broken message.
    event.reason = std::string("\xff\xfe", 2);
    const auto replaced = nlohmann::json::parse(webhookBody(event, "x", "id-2"), nullptr, false);
    EXPECT_TRUE(replaced.is_object());
}

// A sender whose answers the test sets, and which can be held.
class FakeReceiver {
public:
    SendResult send(const std::string& url, const std::string& body) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        released_.wait(lock, [&] { return !held_; });
        const auto message = nlohmann::json::parse(body);
        calls_.push_back(url + " " + message.at("event").get<std::string>() +
                         (message.contains("count") ? " folded" : ""));
        changed_.notify_all();
        if (busy_ > 0) {
            --busy_;
            return SendResult{false, "the receiver answered 429", false, 2000};
        }
        return failing_ || url == failingUrl_ ? SendResult{false, "the receiver answered 500"}
                                              : SendResult{true, ""};
    }
    // The next `count` deliveries are answered 429 with Retry-After: 2.
    void busy(size_t count) {
        const std::lock_guard lock(mutex_);
        busy_ = count;
    }
    void fail(bool failing) {
        const std::lock_guard lock(mutex_);
        failing_ = failing;
    }
    // Fails the deliveries to `url` only.
    void failOnly(const std::string& url) {
        const std::lock_guard lock(mutex_);
        failingUrl_ = url;
    }
    void hold(bool held) {
        const std::lock_guard lock(mutex_);
        held_ = held;
        released_.notify_all();
    }
    // Waits (bounded) until `count` deliveries have reached the receiver,
    // held or not; says whether they did.
    bool waitEntered(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
    }
    // Waits (bounded) until `count` deliveries were tried after the first
    // `skip`, and returns those.
    std::vector<std::string> waitFor(size_t count, size_t skip = 0,
                                     std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return calls_.size() >= skip + count; });
        return {calls_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls_.size())),
                calls_.end()};
    }
    // Waits (bounded) until `call` was tried `count` times after the first
    // `skip` deliveries, and returns the deliveries up to that one.
    std::vector<std::string> waitForCall(const std::string& call, size_t count, size_t skip,
                                         std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        auto upTo = calls_.end();
        changed_.wait_for(lock, limit, [&] {
            size_t seen = 0;
            for (auto at =
                     calls_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls_.size()));
                 at != calls_.end(); ++at) {
                if (*at == call && ++seen == count) {
                    upTo = at + 1;
                    return true;
                }
            }
            return false;
        });
        return {calls_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls_.size())), upTo};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable released_;
    std::vector<std::string> calls_;
    size_t entered_ = 0;
    bool failing_ = false;
    size_t busy_ = 0;
    std::string failingUrl_;
    bool held_ = false;
};

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = openStore("sqlite::memory:", 2);
        Webhook bans;
        bans.url = "http://127.0.0.1:9/bans";
        bans.events = static_cast<int64_t>(EventKind::AutomaticBan) |
                      static_cast<int64_t>(EventKind::ModeratorBan);
        bansId = store->addWebhook(bans, "root", 1);
        Webhook appeals;
        appeals.url = "http://127.0.0.1:9/appeals";
        appeals.events = static_cast<int64_t>(EventKind::NewAppeal);
        store->addWebhook(appeals, "root", 1);
    }

    // Folding is out of the way unless a test asks for it.
    std::unique_ptr<Notifier> start(std::vector<int64_t> retries, size_t maxQueuedPerKind = 100,
                                    size_t foldAfter = 1000) {
        NotifierOptions options;
        options.retryMillis = std::move(retries);
        options.maxQueuedPerKind = maxQueuedPerKind;
        options.foldAfter = foldAfter;
        auto notifier = std::make_unique<Notifier>(
            *store,
            [this](const std::string& u, const std::string& b) { return receiver.send(u, b); },
            [this](const std::string& line) {
                const std::lock_guard lock(linesMutex);
                lines.push_back(line);
            },
            options);
        notifier->start();
        // The thread reads the webhooks first: until then an event goes
        // nowhere. Probe until one arrives, then let the probes still
        // queued arrive (no new call for a while: a sanitizer build's
        // thread can lag well behind a fixed pause), and count what the
        // probes brought as the start.
        for (int i = 0; i < 200 && receiver.waitFor(1, 0, 50ms).empty(); ++i) {
            notifier->handle(ban(EventKind::NewAppeal));
        }
        probes = receiver.waitFor(0).size();
        for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            const size_t now = receiver.waitFor(0).size();
            quiet = now == probes ? quiet + 1 : 0;
            probes = now;
        }
        return notifier;
    }

    std::unique_ptr<Store> store;
    int64_t bansId = 0;
    FakeReceiver receiver;
    size_t probes = 0;
    std::mutex linesMutex;
    std::vector<std::string> lines;
};

TEST_F(NotifierTest, EachEventGoesOnceToTheWebhooksThatChoseIt) {
    auto notifier = start({});
    notifier->handle(ban(EventKind::ModeratorBan));
    notifier->handle(ban(EventKind::AutomaticBan));
    notifier->handle(weight(0, 100));  // nobody chose it
    const auto calls = receiver.waitFor(2, probes);
    EXPECT_EQ(calls, (std::vector<std::string>{"http://127.0.0.1:9/bans moderator-ban",
                                               "http://127.0.0.1:9/bans automatic-ban"}));
    EXPECT_EQ(receiver.waitFor(3, probes, 300ms).size(), 2U) << "nothing sent twice";
    notifier->stop();
    EXPECT_TRUE(store->webhooks().at(0).lastSuccessAt.has_value());
}

TEST_F(NotifierTest, AFailingReceiverIsTriedAgainThenCountedAndSaid) {
    auto notifier = start({20, 40});
    receiver.fail(true);
    notifier->handle(ban(EventKind::ModeratorBan));
    const auto calls = receiver.waitFor(3, probes);
    ASSERT_EQ(calls.size(), 3U) << "the first try and two more";
    for (const std::string& call : calls) {
        EXPECT_EQ(call, "http://127.0.0.1:9/bans moderator-ban");
    }
    // The give-up is recorded after the last try; wait for it, bounded.
    Webhook hook;
    for (int i = 0; i < 500; ++i) {
        hook = store->webhooks().at(0);
        if (hook.failures > 0) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    notifier->stop();
    EXPECT_EQ(hook.id, bansId);
    EXPECT_EQ(hook.failures, 1);
    EXPECT_EQ(hook.lastError, kWebhookFailureText) << "the detail is the console's only";
    EXPECT_TRUE(hook.lastFailureAt.has_value());
    const std::lock_guard lock(linesMutex);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "Webhook " + std::to_string(bansId) +
                            " gave up on an event after 3 tries: the receiver answered 500");
}

TEST_F(NotifierTest, ARemovedWebhookGetsNoMoreTries) {
    const std::string bansCall = "http://127.0.0.1:9/bans moderator-ban";
    const std::string appealCall = "http://127.0.0.1:9/appeals new-appeal";
    auto notifier = start({0});
    receiver.failOnly("http://127.0.0.1:9/bans");
    receiver.hold(true);
    notifier->handle(ban(EventKind::ModeratorBan));  // its first try may be under way, held
    ASSERT_TRUE(store->removeWebhook(bansId, "root", 2));
    notifier->reload();
    notifier->handle(ban(EventKind::NewAppeal));
    receiver.hold(false);
    ASSERT_EQ(receiver.waitForCall(appealCall, 1, probes).back(), appealCall);
    // The ban's try again was due before this appeal, which therefore
    // comes after it: by then the removed webhook would have had it.
    notifier->handle(ban(EventKind::NewAppeal));
    const auto calls = receiver.waitForCall(appealCall, 2, probes);
    ASSERT_EQ(calls.back(), appealCall);
    EXPECT_LE(std::count(calls.begin(), calls.end(), bansCall), 1) << "no try after the removal";
    notifier->stop();
    const std::lock_guard lock(linesMutex);
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(NotifierTest, WebhooksTakeTurnsSoOneBacklogNeverHoldsAnother) {
    auto notifier = start({});
    receiver.hold(true);
    notifier->handle(ban(EventKind::ModeratorBan));
    ASSERT_TRUE(receiver.waitEntered(probes + 1)) << "taken by the thread, and held";
    for (int i = 0; i < 9; ++i) {
        notifier->handle(ban(EventKind::ModeratorBan));
    }
    notifier->handle(ban(EventKind::NewAppeal));  // queued last, for the other webhook
    receiver.hold(false);
    const auto calls = receiver.waitFor(11, probes);
    ASSERT_EQ(calls.size(), 11U);
    EXPECT_EQ(calls[1], "http://127.0.0.1:9/appeals new-appeal")
        << "the other webhook's turn comes after the one held, not after its backlog";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "http://127.0.0.1:9/bans moderator-ban"), 10);
    notifier->stop();
}

TEST_F(NotifierTest, AHeldReceiverNeverHoldsTheCallerAndEachKindsQueueIsBounded) {
    auto notifier = start({}, 5);
    receiver.hold(true);
    notifier->handle(ban(EventKind::ModeratorBan));
    ASSERT_TRUE(receiver.waitEntered(probes + 1)) << "taken by the thread, and held";
    // handle() only queues: were it to wait for the held receiver, this
    // loop would never end.
    for (int i = 0; i < 50; ++i) {
        notifier->handle(ban(EventKind::AutomaticBan));
    }
    const uint64_t dropped = notifier->dropped();
    EXPECT_EQ(dropped, 45U) << "five queued";
    notifier->handle(ban(EventKind::ModeratorBan));
    EXPECT_EQ(notifier->dropped(), dropped) << "another kind has room of its own";
    receiver.hold(false);
    // The thread says how many were dropped, once, when it is free again.
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard lock(linesMutex);
            if (!lines.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    notifier->stop();
    const std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"Webhooks: " + std::to_string(dropped) +
                                               " deliveries were dropped, since their "
                                               "webhook's queue for the kind was full."}));
}

TEST_F(NotifierTest, AFloodOfAppealsNeitherDropsNorHoldsBackABan) {
    const std::string banCall = "http://127.0.0.1:9/bans moderator-ban";
    const std::string appealCall = "http://127.0.0.1:9/appeals new-appeal";
    auto notifier = start({}, 50, 5);
    receiver.hold(true);
    notifier->handle(ban(EventKind::NewAppeal));
    ASSERT_TRUE(receiver.waitEntered(probes + 1)) << "taken by the thread, and held";
    for (int i = 0; i < 1100; ++i) {
        notifier->handle(ban(EventKind::NewAppeal));
    }
    notifier->handle(ban(EventKind::ModeratorBan));
    receiver.hold(false);
    const auto calls = receiver.waitForCall(banCall, 1, probes);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), banCall);
    EXPECT_LE(calls.size(), 6U) << "the ban came after at most the five appeals sent one by one";
    EXPECT_EQ(notifier->dropped(), 0U);
    // Nothing more than those five goes until the window ends.
    std::this_thread::sleep_for(300ms);
    const auto all = receiver.waitFor(0, probes);
    EXPECT_LE(std::count(all.begin(), all.end(), appealCall), 5);
    notifier->stop();
}

TEST_F(NotifierTest, NothingGoesToABusyReceiverBeforeItsRetryAfter) {
    const std::string banCall = "http://127.0.0.1:9/bans moderator-ban";
    auto notifier = start({0, 0, 0});
    receiver.busy(1);
    for (int i = 0; i < 3; ++i) {
        notifier->handle(ban(EventKind::ModeratorBan));
    }
    ASSERT_EQ(receiver.waitFor(1, probes).size(), 1U);
    // Three due (the tries again at once), none before 2 s: count the
    // tries in the first second.
    EXPECT_EQ(receiver.waitFor(2, probes, 1s).size(), 1U);
    // After it, all three arrive.
    const auto calls = receiver.waitFor(4, probes);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), banCall), 4);
    notifier->stop();
}

}  // namespace
}  // namespace mv::server
