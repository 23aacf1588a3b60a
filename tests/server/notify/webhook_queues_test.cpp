// The webhooks' queues with the clock in the test's hands: a flood of one
// kind folded and never in the way of another kind, each kind's budget,
// Retry-After, turns and removal.
#include "server/notify/webhook_queues.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/notify/notifier.h"

namespace mv::server {
namespace {

constexpr int64_t kMinute = 60000;

Webhook webhook(int64_t id, std::initializer_list<EventKind> kinds) {
    Webhook hook;
    hook.id = id;
    hook.url = "http://receiver.example/" + std::to_string(id);
    hook.events = 0;
    for (const EventKind kind : kinds) {
        hook.events |= static_cast<int64_t>(kind);
    }
    return hook;
}

StoreEvent event(EventKind kind, PlayerId player = 76561198000000001) {
    StoreEvent e;
    e.kind = kind;
    e.player = player;
    e.at = 1'800'000'000'000 + static_cast<int64_t>(player % 100000);
    return e;
}

QueueOptions options() {
    QueueOptions o;
    o.retryMillis = {1000, 5000};
    o.maxQueuedPerKind = 20;
    o.foldAfter = 5;
    o.foldMillis = 10 * kMinute;
    return o;
}

// Takes every delivery due at `now`, answering each with `answer`.
std::vector<Delivery> drain(WebhookQueues& queues, int64_t now, TryAnswer answer = {true, 0}) {
    std::vector<Delivery> taken;
    while (auto delivery = queues.take(now)) {
        taken.push_back(*delivery);
        queues.finish(std::move(*delivery), answer, now);
    }
    return taken;
}

TEST(WebhookQueues, AFloodOfAppealsIsFoldedAndNeverKeepsABanOut) {
    WebhookQueues queues(options());
    queues.setWebhooks({webhook(1, {EventKind::NewAppeal, EventKind::ModeratorBan})});
    for (int i = 0; i < 1100; ++i) {
        queues.add(event(EventKind::NewAppeal, 76561198000100000 + i), 1000 + i);
    }
    queues.add(event(EventKind::ModeratorBan), 2200);
    // The receiver is slow: one delivery at a time, the ban among the
    // first two whatever waited before it.
    const auto first = queues.take(2200);
    ASSERT_TRUE(first.has_value());
    queues.finish(*first, {true, 0}, 2200);
    const auto second = queues.take(2200);
    ASSERT_TRUE(second.has_value());
    queues.finish(*second, {true, 0}, 2200);
    EXPECT_TRUE(first->event.kind == EventKind::ModeratorBan ||
                second->event.kind == EventKind::ModeratorBan);
    std::vector<Delivery> sent = {*first, *second};
    for (const Delivery& d : drain(queues, 2200)) {
        sent.push_back(d);
    }
    EXPECT_EQ(sent.size(), 6U) << "five appeals one by one, and the ban";
    EXPECT_EQ(queues.dropped(), 0U);
    EXPECT_TRUE(drain(queues, 1000 + 10 * kMinute - 1).empty()) << "the window is still open";
    // When the window ends, one message counts them all.
    const auto fold = drain(queues, 1000 + 10 * kMinute);
    ASSERT_EQ(fold.size(), 1U);
    EXPECT_EQ(fold[0].event.kind, EventKind::NewAppeal);
    EXPECT_EQ(fold[0].folded, 1100);
    const auto body =
        nlohmann::json::parse(foldedBody(fold[0].event.kind, fold[0].folded, fold[0].windowMillis,
                                         fold[0].event.at, "Night Owls", "id-1"));
    EXPECT_EQ(body.at("content"), "Night Owls: 1100 new appeals in the last 10 minutes");
    EXPECT_EQ(body.at("event"), "new-appeal");
    EXPECT_EQ(body.at("count"), 1100);
}

TEST(WebhookQueues, AKindThatKeepsComingIsOneMessageAWindowUntilAQuietOne) {
    WebhookQueues queues(options());
    queues.setWebhooks({webhook(1, {EventKind::NewAppeal})});
    struct Step {
        int64_t at;
        int appeals;     // added at `at`, then what is due is taken
        size_t singles;  // deliveries of one event each
        int64_t folded;  // the fold's count, 0 for none
    };
    const std::vector<Step> steps = {
        {0, 8, 5, 0},             // five go, three counted
        {10 * kMinute, 0, 0, 8},  // the first window's fold
        {11 * kMinute, 4, 0, 0},  // still folding: counted only
        {20 * kMinute, 0, 0, 4},  // one message for the second window
        {30 * kMinute, 0, 0, 0},  // a quiet window ends the fold
        {31 * kMinute, 2, 2, 0},  // so these go one by one again
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.appeals; ++i) {
            queues.add(event(EventKind::NewAppeal, 76561198000200000 + i), step.at);
        }
        size_t singles = 0;
        int64_t folded = 0;
        for (const Delivery& d : drain(queues, step.at)) {
            if (d.folded != 0) {
                folded += d.folded;
            } else {
                ++singles;
            }
        }
        EXPECT_EQ(singles, step.singles) << "at minute " << step.at / kMinute;
        EXPECT_EQ(folded, step.folded) << "at minute " << step.at / kMinute;
    }
}

TEST(WebhookQueues, EachKindHasItsOwnBudgetInEachWebhook) {
    QueueOptions o = options();
    o.foldAfter = 1000;  // no folding: the budget is what holds
    o.maxQueuedPerKind = 3;
    WebhookQueues queues(o);
    queues.setWebhooks({webhook(1, {EventKind::NewAppeal, EventKind::ModeratorBan}),
                        webhook(2, {EventKind::NewAppeal})});
    for (int i = 0; i < 10; ++i) {
        queues.add(event(EventKind::NewAppeal, 76561198000300000 + i), 0);
    }
    EXPECT_EQ(queues.dropped(), 14U) << "seven over each webhook's three";
    queues.add(event(EventKind::ModeratorBan), 0);
    EXPECT_EQ(queues.dropped(), 14U) << "the ban has a budget of its own";
    // A delivery being tried still counts; once done, its place is free.
    auto taken = queues.take(0);
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->webhookId, 1);
    ASSERT_EQ(taken->event.kind, EventKind::NewAppeal);
    queues.add(event(EventKind::NewAppeal, 76561198000399999), 0);
    EXPECT_EQ(queues.dropped(), 16U) << "both webhooks still full";
    EXPECT_EQ(queues.finish(std::move(*taken), {true, 0}, 0), TryOutcome::Delivered);
    queues.add(event(EventKind::NewAppeal, 76561198000399998), 0);
    EXPECT_EQ(queues.dropped(), 17U) << "webhook 1 took it, webhook 2 did not";
}

TEST(WebhookQueues, RetryAfterHoldsTheWholeWebhookAndNoOther) {
    WebhookQueues queues(options());
    queues.setWebhooks(
        {webhook(1, {EventKind::ModeratorBan}), webhook(2, {EventKind::AutomaticBan})});
    queues.add(event(EventKind::ModeratorBan, 1), 0);
    queues.add(event(EventKind::ModeratorBan, 2), 0);
    auto first = queues.take(0);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->webhookId, 1);
    EXPECT_EQ(queues.finish(std::move(*first), {false, 2000}, 0), TryOutcome::Retrying);
    queues.add(event(EventKind::AutomaticBan, 3), 0);
    // Webhook 1 has two due (the other ban, and the retry after 1 s),
    // and gets neither before 2 s; webhook 2 is not held.
    EXPECT_EQ(queues.nextDue(), 0);
    const auto other = drain(queues, 1999);
    ASSERT_EQ(other.size(), 1U);
    EXPECT_EQ(other[0].webhookId, 2);
    EXPECT_EQ(queues.nextDue(), 2000);
    EXPECT_FALSE(queues.take(1999).has_value());
    EXPECT_EQ(drain(queues, 2000).size(), 2U);
}

TEST(WebhookQueues, ARetryAfterIsHeldToItsBoundAndTheTriesStillEnd) {
    QueueOptions o = options();
    o.maxRetryAfterMillis = 60000;
    WebhookQueues queues(o);
    queues.setWebhooks({webhook(1, {EventKind::ModeratorBan})});
    queues.add(event(EventKind::ModeratorBan), 0);
    int64_t now = 0;
    std::vector<TryOutcome> outcomes;
    for (int i = 0; i < 3; ++i) {
        auto due = queues.take(now);
        ASSERT_TRUE(due.has_value()) << "try " << i;
        outcomes.push_back(queues.finish(std::move(*due), {false, 86'400'000}, now));
        if (i < 2) {
            EXPECT_EQ(queues.nextDue(), now + 60000) << "a day asked, a minute given";
            now = queues.nextDue();
        }
    }
    EXPECT_EQ(queues.nextDue(), INT64_MAX) << "nothing waits after the last try";
    EXPECT_EQ(outcomes, (std::vector<TryOutcome>{TryOutcome::Retrying, TryOutcome::Retrying,
                                                 TryOutcome::GaveUp}));
}

TEST(WebhookQueues, ARemovedWebhookTakesItsQueueAndTheTryUnderWay) {
    WebhookQueues queues(options());
    queues.setWebhooks(
        {webhook(1, {EventKind::ModeratorBan}), webhook(2, {EventKind::ModeratorBan})});
    queues.add(event(EventKind::ModeratorBan), 0);
    auto first = queues.take(0);
    ASSERT_TRUE(first.has_value());
    const int64_t removed = first->webhookId;
    queues.setWebhooks({webhook(3 - removed, {EventKind::ModeratorBan})});
    EXPECT_EQ(queues.finish(std::move(*first), {false, 0}, 0), TryOutcome::Gone);
    const auto rest = drain(queues, 100000);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].webhookId, 3 - removed);
}

}  // namespace
}  // namespace mv::server
