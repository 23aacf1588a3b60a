// Every ban, searched and paged, and one ban's page with its history.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/player_id.h"
#include "server/panel/context.h"
#include "server/panel/panel.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr size_t kMaxSearchChars = 100;
// The audit entries of one player read to find one ban's history.
constexpr int64_t kHistoryEntriesRead = 1000;

// Ties one BanState to the text the form sends for it and the text the page shows, so that reading
// the query and drawing the choices work from the same rows. A state added to kStates is accepted
// and offered at once.
struct StateName {
    BanState state;
    const char* value;
    const char* label;
};
constexpr StateName kStates[] = {{BanState::Any, "", "any"},
                                 {BanState::Active, "active", "active"},
                                 {BanState::Lifted, "lifted", "lifted"},
                                 {BanState::Expired, "expired", "expired"}};

// Lifting is tested first, because a lifted ban keeps that state even when its expiry has passed
// as well. What is neither lifted nor active at `now` counts as expired.
std::string stateOf(const Ban& ban, Millis now) {
    if (ban.liftedAt) {
        return "lifted";
    }
    return isActive(ban, now) ? "active" : "expired";
}

// The ban id an audit entry's rows name, or 0.
int64_t banIdOf(const std::string& row) {
    if (row.empty()) {
        return 0;
    }
    // With exceptions turned off, a malformed row parses to a discarded value, which is not an
    // object, so it ends as 0 like other unusable rows. The checks run from left to right:
    // at("id") would throw if the key were absent.
    const auto parsed = nlohmann::json::parse(row, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("id") || !parsed.at("id").is_number_integer()) {
        return 0;
    }
    return parsed.at("id").get<int64_t>();
}

}  // namespace

// Collects the filters from the query, then either answers 400 with the form and an empty list or
// runs the search. A problem does not return at once: the one found last is shown, and the fields
// keep what was typed.
Response Panel::bansPage(const Context& ctx) {
    BanSearch search;
    // One row more than a page holds is asked for, purely to learn whether older bans exist.
    search.limit = kPanelBansPerPage + 1;
    std::string problem;
    const std::string playerText = ctx.query.text("player");
    if (!playerText.empty()) {
        search.player = parsePlayerId(playerText);
        if (!search.player) {
            problem = "A player id is a number from 1 up.";
        }
    }
    search.reason = ctx.query.text("reason");
    search.moderator = ctx.query.text("moderator");
    if (!isCleanText(search.reason, kMaxSearchChars, false) ||
        !isCleanText(search.moderator, kMaxSearchChars, false)) {
        problem =
            "Search for at most " + std::to_string(kMaxSearchChars) + " characters of plain text.";
    }
    const std::string from = ctx.query.text("from");
    const std::string to = ctx.query.text("to");
    if (!from.empty()) {
        search.placedFrom = dayStartIn(from, *ctx.zone);
    }
    if (!to.empty()) {
        search.placedBefore = dayAfterIn(to, *ctx.zone);
    }
    // A date that was given but yielded no bound is an error; an empty field simply sets no bound.
    if ((!from.empty() && !search.placedFrom) || (!to.empty() && !search.placedBefore)) {
        problem = "A date is written YYYY-MM-DD.";
    }
    const std::string stateText = ctx.query.text("state");
    bool knownState = false;
    for (const StateName& state : kStates) {
        if (stateText == state.value) {
            search.state = state.state;
            knownState = true;
        }
    }
    if (!knownState) {
        problem = "Choose one of the states.";
    }
    // An unreadable cursor becomes 0, which counts as the first page and is not reported as a
    // problem.
    search.beforeId = parseDecimal(ctx.query.text("before")).value_or(0);

    mustache::data data = ctx.page();
    data.set("title", "Bans");
    data.set("player", playerText);
    data.set("reason", search.reason);
    data.set("moderator", search.moderator);
    data.set("from", from);
    data.set("to", to);
    mustache::data states{mustache::data::type::list};
    for (const StateName& state : kStates) {
        mustache::data item;
        item.set("value", std::string(state.value));
        item.set("label", std::string(state.label));
        item.set("selected", stateText == state.value);
        states.push_back(item);
    }
    data.set("states", states);
    if (!problem.empty()) {
        data.set("problem", problem);
        data.set("bans", mustache::data{mustache::data::type::list});
        return htmlResponse(400, renderPage(panel_templates::kNav, panel_templates::kBans, data));
    }
    auto bans = store_.searchBans(search, ctx.req.now);
    const bool more = static_cast<int64_t>(bans.size()) > kPanelBansPerPage;
    if (more) {
        bans.pop_back();
    }
    mustache::data list{mustache::data::type::list};
    for (const Ban& ban : bans) {
        mustache::data row = banData(ban, ctx.req.now, *ctx.zone);
        row.set("state", stateOf(ban, ctx.req.now));
        list.push_back(row);
    }
    data.set("bans", list);
    data.set("hasBans", !bans.empty());
    // The links carry the filters along, so that paging stays within the same search.
    // Percent-encoding keeps an & or = inside a reason from splitting the query. The cursor is
    // left out, which is why this text alone serves as the link back to the newest bans.
    const std::string filters =
        "player=" + percentEncode(playerText) + "&reason=" + percentEncode(search.reason) +
        "&moderator=" + percentEncode(search.moderator) + "&from=" + percentEncode(from) +
        "&to=" + percentEncode(to) + "&state=" + percentEncode(stateText);
    if (search.beforeId > 0) {
        data.set("newest", filters);
    }
    if (more && !bans.empty()) {
        // Read after the extra row was dropped, so the cursor is the id of the last ban shown.
        data.set("older", filters + "&before=" + std::to_string(bans.back().id));
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kBans, data));
}

Response Panel::banPage(const Context& ctx, int64_t banId) {
    const auto ban = store_.ban(banId);
    if (!ban) {
        return messagePage(404, "Not found", "There is no such ban.");
    }
    mustache::data data = ctx.page();
    data.set("title", "Ban " + std::to_string(banId));
    mustache::data item = banData(*ban, ctx.req.now, *ctx.zone);
    item.set("state", stateOf(*ban, ctx.req.now));
    data.set("ban", item);
    AuditQuery query;
    query.player = ban->player;
    query.limit = kHistoryEntriesRead;
    mustache::data history{mustache::data::type::list};
    bool any = false;
    for (const AuditEntry& entry : store_.searchAudit(query)) {
        // The audit log is searched by player, so entries about his other bans come back too and
        // are left out here. Both sides are looked at, so an entry with one side empty still
        // matches by the other.
        if (banIdOf(entry.after) == banId || banIdOf(entry.before) == banId) {
            history.push_back(auditData(entry, *ctx.zone));
            any = true;
        }
    }
    data.set("history", history);
    data.set("hasHistory", any);
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kBan, data));
}

}  // namespace mv::server
