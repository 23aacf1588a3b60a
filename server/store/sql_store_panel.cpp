// What the panel searches and what its administrators set: the ban and
// audit searches, the ban forms' reasons and durations, the moderators'
// time zones and the statistics.
#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/audit_json.h"
#include "server/store/rows.h"
#include "server/store/sql_store.h"
#include "server/store/sql_text.h"
#include "server/store/transaction.h"

namespace mv::server {
namespace {

// Every day here starts at a multiple of this, in UTC. The per-day statements must give the same
// multiples, or statisticsSince finds no day for their rows.
constexpr int64_t kDayMs = 86400000;
// The open cases the statistics read the age of, at most.
constexpr int64_t kMaxOpenCasesRead = 100000;

// `text` for a LIKE pattern that matches it anywhere, its own % and _ (and
// the escape itself) taken literally. The database lowers it, as it lowers
// the reason, so that both sides follow the same rule of case.
std::string containsPattern(const std::string& text) {
    // Searching for 50%_a gives %50\%\_a%, which works only while the statement treats the
    // backslash as its escape. An empty text would give %%, so searchBans does not call this for
    // one.
    std::string pattern = "%";
    for (const char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') {
            pattern += '\\';
        }
        pattern += ch;
    }
    return pattern + "%";
}

// The numbers are compared inside kSearchBans and must change together with it. They are spelled
// out rather than cast, so reordering the enum does no harm. A value outside the enum falls
// through to 0, the same as Any.
int64_t stateCode(BanState state) {
    switch (state) {
        case BanState::Any:
            return 0;
        case BanState::Active:
            return 1;
        case BanState::Lifted:
            return 2;
        case BanState::Expired:
            return 3;
    }
    return 0;
}

// The remainder is made non-negative first, so times before 1970 round down too: -1 leaves
// 86399999 and gives -86400000. A plain % would give 0, the start of the following day.
Millis dayOf(Millis at) {
    return at - ((at % kDayMs) + kDayMs) % kDayMs;
}

}  // namespace

std::vector<AuditEntry> SqlStore::searchAudit(const AuditQuery& query) {
    // Pages by id: the caller passes the last id it has seen, and 0 or less starts from the top.
    const int64_t below = query.beforeId > 0 ? query.beforeId : std::numeric_limits<int64_t>::max();
    const std::string subject = query.player ? playerSubject(*query.player) : std::string();
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kSearchAudit);
        // Parameters go by position, so a filter the statement names twice is bound twice. An
        // unset filter goes in as empty text and an unset time as the end of the int64 range, so
        // that one fixed statement serves every combination.
        q.bind(1, below)
            .bind(2, query.actor)
            .bind(3, query.actor)
            .bind(4, query.action)
            .bind(5, query.action)
            .bind(6, subject)
            .bind(7, subject)
            .bind(8, query.from.value_or(std::numeric_limits<int64_t>::min()))
            .bind(9, query.before.value_or(std::numeric_limits<int64_t>::max()))
            .bind(10, nonNegative(query.limit));
        std::vector<AuditEntry> entries;
        while (q.step()) {
            entries.push_back({q.intAt(0), q.intAt(1), q.textAt(2), q.textAt(3), q.textAt(4),
                               q.textAt(5), q.textAt(6)});
        }
        return entries;
    });
}

std::vector<Ban> SqlStore::searchBans(const BanSearch& search, Millis now) {
    const int64_t below =
        search.beforeId > 0 ? search.beforeId : std::numeric_limits<int64_t>::max();
    // No reason stays empty rather than becoming a pattern, so the statement can tell "no filter"
    // from a search.
    const std::string pattern = search.reason.empty() ? "" : containsPattern(search.reason);
    const int64_t state = stateCode(search.state);
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kSearchBans);
        // The moderator and the state are bound four times each and the time twice, with 0
        // standing for no player. A parameter added to the statement shifts all numbers after it
        // here.
        q.bind(1, below)
            .bind(2, search.player.value_or(0))
            .bind(3, search.player.value_or(0))
            .bind(4, pattern)
            .bind(5, pattern)
            .bind(6, search.moderator)
            .bind(7, search.moderator)
            .bind(8, search.moderator)
            .bind(9, search.moderator)
            .bind(10, search.placedFrom.value_or(std::numeric_limits<int64_t>::min()))
            .bind(11, search.placedBefore.value_or(std::numeric_limits<int64_t>::max()))
            .bind(12, state)
            .bind(13, state)
            .bind(14, now)
            .bind(15, state)
            .bind(16, state)
            .bind(17, now)
            .bind(18, nonNegative(search.limit));
        return readBans(q);
    });
}

BanChoices SqlStore::banChoices() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        BanChoices choices;
        Query reasons(c, kBanReasons);
        while (reasons.step()) {
            choices.reasons.push_back(reasons.textAt(0));
        }
        Query durations(c, kBanDurations);
        while (durations.step()) {
            choices.durationMinutes.push_back(durations.intAt(0));
        }
        return choices;
    });
}

namespace {

// One change of a list of choices, audited with the item before or after.
bool changeChoice(ConnectionPool& pool, const char* sql, const std::string& text, int64_t number,
                  bool isText, const std::string& action, const std::string& actor, Millis now) {
    return inTransaction(pool, Mode::Write, [&](Connection& c) {
        Query q(c, sql);
        // Only one of `text` and `number` is used; the callers pass 0 or an empty text for the
        // other.
        if (isText) {
            q.bind(1, text);
        } else {
            q.bind(1, number);
        }
        // No row means the list did not change, so the caller gets false and nothing is audited.
        if (!q.step()) {
            return false;
        }
        // A reason is quoted as JSON and a duration is a bare number, so both are valid JSON in
        // the audit. dump() throws on text that is not UTF-8, which undoes the change as well.
        const std::string item = isText ? nlohmann::json(text).dump() : std::to_string(number);
        // The action's name steers the entry: "reason-remove" goes under ban-reasons with the item
        // on the before side. Any action not starting with "reason" goes under ban-durations, so a
        // third list needs a case here.
        const bool adding = action.ends_with("-add");
        const std::string subject = action.starts_with("reason") ? "ban-reasons" : "ban-durations";
        writeAudit(c, now, actor, action, subject, adding ? "" : item, adding ? item : "");
        return true;
    });
}

}  // namespace

bool SqlStore::addBanReason(const std::string& reason, const std::string& actor, Millis now) {
    return changeChoice(*pool_, kInsertBanReason, reason, 0, true, "reason-add", actor, now);
}

bool SqlStore::removeBanReason(const std::string& reason, const std::string& actor, Millis now) {
    return changeChoice(*pool_, kDeleteBanReason, reason, 0, true, "reason-remove", actor, now);
}

bool SqlStore::addBanDuration(int64_t minutes, const std::string& actor, Millis now) {
    // Refused before a transaction is opened; 0 is let through.
    if (minutes < 0) {
        return false;
    }
    return changeChoice(*pool_, kInsertBanDuration, "", minutes, false, "duration-add", actor, now);
}

bool SqlStore::removeBanDuration(int64_t minutes, const std::string& actor, Millis now) {
    return changeChoice(*pool_, kDeleteBanDuration, "", minutes, false, "duration-remove", actor,
                        now);
}

bool SqlStore::setTimeZone(const std::string& name, const std::string& zone,
                           const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query before(c, kTimeZoneOf);
        before.bind(1, name);
        if (!before.step()) {
            return false;
        }
        // Read before the update, since the audit entry needs the old zone and it is gone
        // afterwards.
        const std::string old = before.textAt(0);
        Query q(c, kSetTimeZone);
        q.bind(1, zone).bind(2, name);
        if (!q.step()) {
            return false;
        }
        writeAudit(c, now, actor, "account-zone", "account:" + name,
                   nlohmann::json{{"name", name}, {"timeZone", old}}.dump(),
                   nlohmann::json{{"name", name}, {"timeZone", zone}}.dump());
        return true;
    });
}

Statistics SqlStore::statisticsSince(Millis since, Millis now) {
    const Millis first = dayOf(since);
    const Millis last = dayOf(now);
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        std::map<Millis, DayStatistics> days;
        // Both ends are included: from noon on one day to the morning two days later gives three
        // entries. Each day exists from the start, so one without rows still appears with zeros.
        // If `since` lies on a later day than `now`, the list is empty.
        for (Millis day = first; day <= last; day += kDayMs) {
            days[day].day = day;
        }
        // Rows of days outside the range (a clock that went back) are left
        // out rather than added as days of their own.
        const auto at = [&](Millis day) -> DayStatistics* {
            const auto found = days.find(day);
            return found == days.end() ? nullptr : &found->second;
        };
        // The per-day statements get only the first day. Rows after the last one are dropped by
        // `at`.
        Query reports(c, kReportsPerDay);
        reports.bind(1, first);
        while (reports.step()) {
            // A 1 in column 1 adds to the counted reports, anything else to the others. It adds
            // rather than sets because one day can come in several rows.
            if (DayStatistics* d = at(reports.intAt(0))) {
                (reports.intAt(1) == 1 ? d->reportsCounted : d->reportsNotCounted) +=
                    reports.intAt(2);
            }
        }
        // Reports past a network's hourly cap were never stored as rows, only as a number, so the
        // statement above misses them. They join the ones not counted.
        Query overflow(c, kOverflowPerDay);
        overflow.bind(1, first);
        while (overflow.step()) {
            if (DayStatistics* d = at(overflow.intAt(0))) {
                d->reportsNotCounted += overflow.intAt(1);
            }
        }
        Query bans(c, kBansPerDay);
        bans.bind(1, first);
        while (bans.step()) {
            if (DayStatistics* d = at(bans.intAt(0))) {
                (bans.intAt(1) == 1 ? d->automaticBans : d->moderatorBans) += bans.intAt(2);
            }
        }
        Query filed(c, kAppealsFiledPerDay);
        filed.bind(1, first);
        while (filed.step()) {
            if (DayStatistics* d = at(filed.intAt(0))) {
                d->appealsFiled += filed.intAt(1);
            }
        }
        // Filed and answered appeals come from separate statements, so a day's lifted and kept
        // need not add up to its filed.
        Query answered(c, kAppealsAnsweredPerDay);
        answered.bind(1, first);
        while (answered.step()) {
            if (DayStatistics* d = at(answered.intAt(0))) {
                (answered.intAt(1) != 0 ? d->appealsLifted : d->appealsKept) += answered.intAt(2);
            }
        }
        Statistics out;
        // The map is ordered by its key, so the days go out oldest first.
        for (auto& [day, counts] : days) {
            out.days.push_back(counts);
        }
        // Does not depend on the range of days: only the number of cases read is bounded.
        Query open(c, kOpenCasesSince);
        open.bind(1, kMaxOpenCasesRead);
        while (open.step()) {
            out.openCasesSince.push_back(open.intAt(0));
        }
        return out;
    });
}

void SqlStore::setEventListener(EventListener listener) {
    // The pool holds the listener because events are announced through its connections.
    pool_->setEventListener(std::move(listener));
}

std::vector<Webhook> SqlStore::webhooks() {
    return inTransaction(*pool_, Mode::Read, [&](Connection& c) {
        Query q(c, kWebhooks);
        std::vector<Webhook> hooks;
        while (q.step()) {
            Webhook hook;
            hook.id = q.intAt(0);
            // The address comes back whole, with any token in it. Code that displays it or writes
            // it to a log should pass it through maskedWebhookUrl first.
            hook.url = q.textAt(1);
            hook.events = q.intAt(2);
            hook.minWeight = q.intAt(3);
            hook.createdBy = q.textAt(4);
            hook.createdAt = q.intAt(5);
            hook.failures = q.intAt(6);
            hook.lastError = q.textAt(7);
            // Empty as long as the webhook has not failed, or for the next field has not
            // succeeded.
            hook.lastFailureAt = optionalAt(q, 8);
            hook.lastSuccessAt = optionalAt(q, 9);
            hooks.push_back(std::move(hook));
        }
        return hooks;
    });
}

// Leaves enough to tell one webhook from another without giving away what lets somebody post to
// it: the scheme, the host and at most the last four characters. It is for showing only, since the
// result no longer reaches the webhook.
std::string maskedWebhookUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    // Without a scheme the host is taken to begin at the first character.
    const size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
    // The host ends where the path, the query or the fragment begins; a
    // token may sit in any of them, or before the host as "user:token@".
    const size_t end = std::min(url.find_first_of("/?#", hostAt), url.size());
    const std::string_view authority = std::string_view(url).substr(hostAt, end - hostAt);
    // The last @ counts, because a password may contain one itself: a@b@host must show only the
    // host, not b.
    const size_t credentials = authority.rfind('@');
    std::string shown = url.substr(0, hostAt);
    if (credentials != std::string_view::npos) {
        shown += "\u2026@";
    }
    shown += authority.substr(credentials == std::string_view::npos ? 0 : credentials + 1);
    if (end == url.size()) {
        return shown;
    }
    // A rest of "/hooks/abcd1234" is 15 long and shows as "/…1234". At 8 characters or fewer, four
    // of them would be half of it or more, so none are shown. The slash is written even where the
    // rest began with ? or #.
    return shown + "/\u2026" + (url.size() - end > 8 ? url.substr(url.size() - 4) : std::string());
}

int64_t SqlStore::addWebhook(const Webhook& hook, const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kInsertWebhook);
        // The creator is the actor, not hook.createdBy; the id and the delivery fields of `hook`
        // are not read either.
        q.bind(1, hook.url)
            .bind(2, hook.events)
            .bind(3, hook.minWeight)
            .bind(4, actor)
            .bind(5, now);
        if (!q.step()) {
            throw StoreError("a new webhook got no id");
        }
        const int64_t id = q.intAt(0);
        // Audited with the masked address, because the entry outlives the webhook and searchAudit
        // hands it out.
        writeAudit(c, now, actor, "webhook-add", "webhook:" + std::to_string(id), "",
                   nlohmann::json{{"id", id},
                                  {"url", maskedWebhookUrl(hook.url)},
                                  {"events", hook.events},
                                  {"minWeight", hook.minWeight}}
                       .dump());
        return id;
    });
}

bool SqlStore::removeWebhook(int64_t id, const std::string& actor, Millis now) {
    return inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        Query q(c, kDeleteWebhook);
        q.bind(1, id);
        // The delete returns the address of the row it removed, which the audit entry reads from
        // `q` below. No row means there was no such webhook, and nothing is audited.
        if (!q.step()) {
            return false;
        }
        writeAudit(c, now, actor, "webhook-remove", "webhook:" + std::to_string(id),
                   nlohmann::json{{"id", id}, {"url", maskedWebhookUrl(q.textAt(0))}}.dump(), "");
        return true;
    });
}

// Each result is a transaction of its own, without an audit entry since no administrator acted.
// `error` is ignored for a delivery that went through, and the caller is not told whether the
// webhook still exists.
void SqlStore::recordWebhookDelivery(int64_t id, bool delivered, const std::string& error,
                                     Millis at) {
    inTransaction(*pool_, Mode::Write, [&](Connection& c) {
        if (delivered) {
            Query(c, kWebhookDelivered).bind(1, at).bind(2, id).run();
        } else {
            Query(c, kWebhookFailed).bind(1, error).bind(2, at).bind(3, id).run();
        }
    });
}

}  // namespace mv::server
