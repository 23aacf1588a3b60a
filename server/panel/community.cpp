// What a community sets for itself and what it reads of itself: the ban
// forms' reasons and durations (administrators), each moderator's own time
// zone, and the statistics.
#include <algorithm>
#include <string>
#include <vector>

#include "server/notify/notifier.h"
#include "server/panel/charts.h"
#include "server/panel/context.h"
#include "server/panel/panel.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/time_zone.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr int64_t kStatisticsDays = 90;
constexpr size_t kMaxWebhooks = 20;
constexpr int64_t kMaxWeight = 1000000000;

// Puts a webhook's events into words for the list. `events` holds one bit for each kind, and a
// name is added when its bit is set, with a comma before all but the first.
std::string eventNames(const Webhook& hook) {
    std::string names;
    const auto add = [&](EventKind kind, const std::string& name) {
        if ((hook.events & static_cast<int64_t>(kind)) != 0) {
            names += (names.empty() ? "" : ", ") + name;
        }
    };
    // The text with the weight is built for each hook but used only if the CaseWeight bit is set,
    // so minWeight does not show for hooks without case events.
    add(EventKind::CaseWeight, "a case reaching weight " + std::to_string(hook.minWeight));
    add(EventKind::AutomaticBan, "automatic bans");
    add(EventKind::NewAppeal, "new appeals");
    add(EventKind::ModeratorBan, "moderators' bans");
    add(EventKind::SecondFactorFailing, "second factors failing");
    return names;
}
constexpr size_t kMaxReasonsOffered = 50;
constexpr size_t kMaxDurationsOffered = 20;
constexpr size_t kMaxPresetChars = 100;

// The open cases' ages, as the queue chart groups them.
struct AgeBucket {
    const char* label;
    Millis below;  // ages under this (and at least the previous bucket's)
};
// Must stay in rising order, because statisticsPage takes each bucket's lower end from the one
// before it. INT64_MAX leaves the last bucket open at the top.
constexpr AgeBucket kAgeBuckets[] = {{"under 1 hour", kHourMillis},
                                     {"1 to 24 hours", kDayMillis},
                                     {"1 to 7 days", 7 * kDayMillis},
                                     {"7 to 30 days", 30 * kDayMillis},
                                     {"30 days or more", INT64_MAX}};

}  // namespace

Response Panel::settingsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Settings");
    const BanChoices choices = store_.banChoices();
    mustache::data reasons{mustache::data::type::list};
    for (const std::string& reason : choices.reasons) {
        mustache::data item;
        item.set("name", reason);
        // The session's token is put into each entry, so that each can hold a form of its own.
        item.set("csrf", ctx.session.csrfToken);
        reasons.push_back(item);
    }
    data.set("reasons", reasons);
    mustache::data durations{mustache::data::type::list};
    for (const int64_t minutes : choices.durationMinutes) {
        mustache::data item;
        item.set("minutes", std::to_string(minutes));
        // Durations are kept as minutes and the label is worked out anew on each draw. The bare
        // number goes along because the removal action reads `minutes`, not the label.
        item.set("label", durationOf(minutes).label);
        item.set("csrf", ctx.session.csrfToken);
        durations.push_back(item);
    }
    data.set("durations", durations);
    data.set("community", siteName());
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kSettings, data));
}

// Adding goes through three gates: the input is checked (400), then the number already offered
// (409), and last the store itself refuses what is offered already (409). A change that succeeds
// redirects to the settings page, so reloading does not send it again.
Response Panel::settingsAction(const Context& ctx, const std::string& action) {
    const std::string& actor = ctx.session.accountName;
    const Millis now = ctx.req.now;
    if (action == "reason-add" || action == "reason-remove") {
        const std::string reason = ctx.form.text("reason");
        if (action == "reason-add") {
            // empty() has to come first: front() and back() are undefined on an empty string, and
            // the || stops before them.
            if (reason.empty() || !isCleanText(reason, kMaxPresetChars, false) ||
                reason == "Other" || reason.front() == ' ' || reason.back() == ' ') {
                return messagePage(400, "Not a reason",
                                   "A reason is 1 to " + std::to_string(kMaxPresetChars) +
                                       " characters of plain text without leading or trailing "
                                       "spaces, and not \"Other\", which is always offered.");
            }
            // The count is taken before adding, hence >=: with 49 reasons one more fits, with 50
            // it is refused. The durations and webhooks below use the same test with their own
            // limits.
            if (store_.banChoices().reasons.size() >= kMaxReasonsOffered) {
                return messagePage(409, "Too many reasons",
                                   "Remove a reason before adding another.");
            }
            if (!store_.addBanReason(reason, actor, now)) {
                return messagePage(409, "Not added", "That reason is offered already.");
            }
        } else if (!store_.removeBanReason(reason, actor, now)) {
            return messagePage(409, "Not removed", "That reason is not offered.");
        }
        return seeOther("/settings?msg=settings");
    }
    if (action == "duration-add") {
        std::optional<int64_t> minutes;
        const std::string unit = ctx.form.text("unit");
        if (unit == "permanent") {
            // A permanent duration is held as 0 minutes, and the count field is ignored for it.
            // Otherwise count and unit are joined into one text, such as "3 days", for the parser
            // to judge together.
            minutes = 0;
        } else {
            minutes = parseDurationText(ctx.form.text("count") + " " + unit);
        }
        // Tests whether there is a value, not whether it is zero: 0 is a valid choice here and
        // means permanent.
        if (!minutes) {
            return messagePage(400, "Not a duration",
                               "A duration is a whole number of minutes, hours or days, up to "
                               "ten years, or permanent.");
        }
        if (store_.banChoices().durationMinutes.size() >= kMaxDurationsOffered) {
            return messagePage(409, "Too many durations",
                               "Remove a duration before adding another.");
        }
        if (!store_.addBanDuration(*minutes, actor, now)) {
            return messagePage(409, "Not added", "That duration is offered already.");
        }
        return seeOther("/settings?msg=settings");
    }
    if (action == "duration-remove") {
        const auto minutes = parseDecimal(ctx.form.text("minutes"));
        // The number is parsed before the store is asked, so text that is no number gets the same
        // answer as a duration that is not offered. 0 passes, which is how the permanent one can
        // be removed.
        if (!minutes || !store_.removeBanDuration(*minutes, actor, now)) {
            return messagePage(409, "Not removed", "That duration is not offered.");
        }
        if (store_.banChoices().durationMinutes.empty()) {
            // A ban form needs at least one duration: the last goes back.
            store_.addBanDuration(*minutes, actor, now);
            return messagePage(409, "Not removed", "The ban forms need at least one duration.");
        }
        return seeOther("/settings?msg=settings");
    }
    return messagePage(404, "Not found", "There is no such setting.");
}

Response Panel::webhooksPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Webhooks");
    const std::vector<Webhook> hooks = store_.webhooks();
    mustache::data list{mustache::data::type::list};
    for (const Webhook& hook : hooks) {
        mustache::data row;
        row.set("id", std::to_string(hook.id));
        // Only the masked address is put into the page's data. The id identifies the row, and it
        // is what the remove action reads.
        row.set("url", maskedWebhookUrl(hook.url));
        row.set("events", eventNames(hook));
        row.set("lastSuccess", hook.lastSuccessAt ? ctx.when(*hook.lastSuccessAt) : "never");
        row.set("failures", std::to_string(hook.failures));
        // The last error and its time are set together, and only once a failure has been recorded;
        // without them the template's fields stay absent. The failure count is set either way.
        if (hook.lastFailureAt) {
            row.set("lastError", hook.lastError);
            row.set("lastFailure", ctx.when(*hook.lastFailureAt));
        }
        row.set("csrf", ctx.session.csrfToken);
        list.push_back(row);
    }
    data.set("hooks", list);
    data.set("hasHooks", !hooks.empty());
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kWebhooks, data));
}

// Adding and removing meet at the end. Refused requests return before that, so webhooksChanged_
// runs only after the store was asked to make a change.
Response Panel::webhookAction(const Context& ctx, const std::string& action) {
    if (action == "add") {
        Webhook hook;
        hook.url = ctx.form.text("url");
        if (!acceptableWebhookUrl(hook.url)) {
            return messagePage(400, "Not an address",
                               "A webhook's address starts with http:// or https:// and has no "
                               "spaces, in at most 2,000 characters.");
        }
        // Starts from no events, whatever a new Webhook holds, so that only the boxes ticked
        // count. Each ticked box then sets its own bit, and a hook left with none is refused
        // below.
        hook.events = 0;
        const auto chosen = [&](const char* name, EventKind kind) {
            if (ctx.form.text(name) == "1") {
                hook.events |= static_cast<int64_t>(kind);
            }
        };
        chosen("case", EventKind::CaseWeight);
        chosen("automatic", EventKind::AutomaticBan);
        chosen("appeal", EventKind::NewAppeal);
        chosen("ban", EventKind::ModeratorBan);
        chosen("twofactor", EventKind::SecondFactorFailing);
        if (hook.events == 0) {
            return messagePage(400, "No events", "Choose at least one event.");
        }
        // The weight is read only when case events were chosen. Without them minWeight keeps its
        // initial value, and text left in that field is not an error.
        if ((hook.events & static_cast<int64_t>(EventKind::CaseWeight)) != 0) {
            const auto weight = parseDecimal(ctx.form.text("weight"));
            // The upper limit is checked as well as the lower: 1 and 1,000,000,000 are accepted, 0
            // and 1,000,000,001 are not.
            if (!weight || *weight < 1 || *weight > kMaxWeight) {
                return messagePage(400, "Not a weight", "A case's weight is a number from 1 up.");
            }
            hook.minWeight = *weight;
        }
        if (store_.webhooks().size() >= kMaxWebhooks) {
            return messagePage(409, "Too many webhooks", "Remove a webhook before adding another.");
        }
        store_.addWebhook(hook, ctx.session.accountName, ctx.req.now);
    } else if (action == "remove") {
        const auto id = parseDecimal(ctx.form.text("id"));
        if (!id || !store_.removeWebhook(*id, ctx.session.accountName, ctx.req.now)) {
            return messagePage(409, "Not removed", "That webhook is gone already.");
        }
    } else {
        return messagePage(404, "Not found", "There is no such action.");
    }
    // The callback may be unset, so it is tested before the call. It runs after the store call, so
    // that whoever reads the webhooks in response finds the new list.
    if (webhooksChanged_) {
        webhooksChanged_();
    }
    // Other action names returned 404 above, so whatever is not "add" here is "remove".
    return seeOther(action == "add" ? "/webhooks?msg=webhookadded"
                                    : "/webhooks?msg=webhookremoved");
}

Response Panel::mePage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Your account");
    mustache::data zones{mustache::data::type::list};
    for (const std::string& name : zoneNames()) {
        mustache::data item;
        item.set("name", name);
        // Marks the zone the session holds. If that name is not among those listed, no entry is
        // marked.
        item.set("selected", name == ctx.session.timeZone);
        zones.push_back(item);
    }
    data.set("zones", zones);
    data.set("zone", ctx.zone->name());
    // The time of this request, written in the zone in use, lets the reader see at once whether
    // the setting is right.
    data.set("example", ctx.when(ctx.req.now));
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kMe, data));
}

Response Panel::meAction(const Context& ctx, const std::string& action) {
    if (action != "zone") {
        return messagePage(404, "Not found", "There is no such setting.");
    }
    const std::string zone = ctx.form.text("zone");
    // The name is looked up before it is stored, because a posted form can hold any text and not
    // just a listed zone.
    if (!zoneByName(zone)) {
        return messagePage(400, "Not a time zone", "Choose one of the time zones listed.");
    }
    // The session's account is passed twice, as the one changed and as the one making the change:
    // nothing from the form decides whose zone is set.
    if (!store_.setTimeZone(ctx.session.accountName, zone, ctx.session.accountName, ctx.req.now)) {
        return messagePage(409, "Not changed", "Your account is gone.");
    }
    return seeOther("/me?msg=zone");
}

// Turns the store's rows, one for each day, into one series for each count. Every loop step adds
// one entry to `days` and to each daily series, so an index means the same day in all of them,
// which is what barChart relies on to match values with columns.
Response Panel::statisticsPage(const Context& ctx) {
    const Millis now = ctx.req.now;
    // Today counts as one of the days, so the start lies 89 days back for a span of 90.
    const Statistics stats = store_.statisticsSince(now - (kStatisticsDays - 1) * kDayMillis, now);
    std::vector<std::string> days;
    // Within one chart the classes differ, so its series can be told apart; between charts they
    // repeat. The order in which series are handed to barChart below is the stacking order from
    // the bottom up.
    ChartSeries counted{"counted", "series-1", {}};
    ChartSeries notCounted{"not counted", "series-2", {}};
    ChartSeries automatic{"automatic", "series-3", {}};
    ChartSeries moderators{"by moderators", "series-1", {}};
    ChartSeries filed{"filed", "series-2", {}};
    ChartSeries lifted{"answered, ban lifted", "series-3", {}};
    ChartSeries kept{"answered, ban kept", "series-1", {}};
    // Sums for the whole span, in the order of `values` and `names` below. Only the position ties
    // these three lists together: a count added or moved in one must be added or moved in all, and
    // the 7 raised with it.
    int64_t totals[7] = {};
    for (const DayStatistics& day : stats.days) {
        // Days are UTC days, so their labels are UTC dates.
        days.push_back(formatTimeIn(day.day, *TimeZone::utc()).substr(0, 10));
        counted.values.push_back(day.reportsCounted);
        notCounted.values.push_back(day.reportsNotCounted);
        automatic.values.push_back(day.automaticBans);
        moderators.values.push_back(day.moderatorBans);
        filed.values.push_back(day.appealsFiled);
        lifted.values.push_back(day.appealsLifted);
        kept.values.push_back(day.appealsKept);
        const int64_t values[7] = {day.reportsCounted, day.reportsNotCounted, day.automaticBans,
                                   day.moderatorBans,  day.appealsFiled,      day.appealsLifted,
                                   day.appealsKept};
        for (size_t i = 0; i < 7; ++i) {
            totals[i] += values[i];
        }
    }
    ChartSeries open{"open cases", "series-1", {}};
    std::vector<std::string> ages;
    Millis lower = 0;
    for (const AgeBucket& bucket : kAgeBuckets) {
        ages.emplace_back(bucket.label);
        open.values.push_back(static_cast<int64_t>(std::count_if(
            stats.openCasesSince.begin(), stats.openCasesSince.end(), [&](Millis since) {
                const Millis age = now - since;
                // The lower end belongs to the bucket and the upper does not: a case exactly one
                // hour old falls in "1 to 24 hours". As `lower` moves up to each bucket's end in
                // turn, no case is counted twice.
                return age >= lower && age < bucket.below;
            })));
        lower = bucket.below;
    }

    mustache::data data = ctx.page();
    data.set("title", "Statistics");
    data.set("days", std::to_string(kStatisticsDays));
    data.set("reportsChart",
             barChart("reports-chart", "Reports per day", days, {counted, notCounted}));
    data.set("bansChart", barChart("bans-chart", "Bans per day", days, {automatic, moderators}));
    data.set("appealsChart",
             barChart("appeals-chart", "Appeals per day", days, {filed, lifted, kept}));
    // As many labels as there are buckets, so barChart names every column and centres each label.
    // With a sixth bucket this number would have to rise too, or one would go unnamed.
    data.set("queueChart",
             barChart("queue-chart", "Open cases by how long they have waited", ages, {open}, 5));
    const char* names[7] = {"counted", "notCounted", "automatic", "moderators",
                            "filed",   "lifted",     "kept"};
    for (size_t i = 0; i < 7; ++i) {
        // Each total becomes the template field of the same position: totals[0] is `counted`,
        // totals[6] is `kept`.
        data.set(names[i], std::to_string(totals[i]));
    }
    data.set("openCases", std::to_string(stats.openCasesSince.size()));
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kStatistics, data));
}

}  // namespace mv::server
