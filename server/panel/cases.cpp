/*
 * Draws the moderators' case queue and one player's page, and carries out the actions posted for
 * that player. The two page methods read the store, copy what they find into mustache data and
 * render it. playerAction checks the form, changes the store and redirects back to the player's
 * page with a short message key, so that reloading does not post the action again; a failed check
 * answers with a message page instead. The time is taken once from the request, so the checks and
 * writes of one action agree on what is active.
 */
#include "server/panel/panel.h"

#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"
#include "server/store/evidence_json.h"

namespace mv::server {
namespace {

constexpr int64_t kFloodsShown = 20;
// Evidence is a page of text each; the newest reports' are what a
// moderator reads.
constexpr int64_t kEvidenceShown = 20;
constexpr int64_t kNamesSeenShown = 30;

// Turns plain strings into list items with one field, `line`, which gives a template a name to
// print them by.
mustache::data linesData(const std::vector<std::string>& lines) {
    mustache::data list{mustache::data::type::list};
    for (const std::string& line : lines) {
        mustache::data row;
        row.set("line", line);
        list.push_back(row);
    }
    return list;
}

// What each reporter's tool saw, and the names the player went by in it.
void addEvidence(Store& store, const TimeZone& zone, PlayerId player, mustache::data& data) {
    mustache::data list{mustache::data::type::list};
    const auto found = store.evidenceAgainst(player, kEvidenceShown);
    for (const ReportEvidence& item : found) {
        // The reporter's id and the time come from the stored row itself; the names, players, chat
        // and kills come out of its JSON.
        const NewEvidence seen = parseStoredEvidence(item.json);
        mustache::data row;
        row.set("reporter", std::to_string(item.reporter));
        row.set("reporterName", seen.reporterName);
        row.set("reportedName", seen.reportedName);
        row.set("at", formatTimeIn(item.at, zone));
        mustache::data players{mustache::data::type::list};
        for (const EvidencePlayer& present : seen.players) {
            mustache::data one;
            one.set("name", present.name);
            one.set("id", std::to_string(present.id));
            players.push_back(one);
        }
        row.set("players", players);
        // A mustache section over a list repeats for each item, so a separate flag is needed for
        // what is drawn once, such as a heading around the list.
        row.set("hasPlayers", !seen.players.empty());
        row.set("chat", linesData(seen.chat));
        row.set("hasChat", !seen.chat.empty());
        row.set("kills", linesData(seen.kills));
        row.set("hasKills", !seen.kills.empty());
        list.push_back(row);
    }
    data.set("evidence", list);
    data.set("hasEvidence", !found.empty());
    mustache::data names{mustache::data::type::list};
    const auto seenAs = store.namesSeen(player, kNamesSeenShown);
    for (const SeenName& name : seenAs) {
        mustache::data row;
        row.set("name", name.name);
        row.set("at", formatTimeIn(name.lastAt, zone));
        row.set("oneNetwork", name.oneNetwork);
        // Compares addresses, not values, to find the last item. That works because the loop
        // variable is a reference into seenAs; with a copy, `more` would be true for the last name
        // too. Three names give true, true, false, which lets the template put separators between
        // them.
        row.set("more", &name != &seenAs.back());
        names.push_back(row);
    }
    data.set("seenAs", names);
    data.set("hasSeenAs", !seenAs.empty());
}

}  // namespace

Response Panel::queuePage(const Context& ctx) {
    const int64_t page = pageNumber(ctx.query);
    // Pages count from 1, so page 3 skips two pages of cases. The one extra case tells whether a
    // next page exists and is dropped before drawing.
    auto cases = store_.caseQueue(kCasesPerPage + 1, (page - 1) * kCasesPerPage, ctx.req.now);
    const bool more = static_cast<int64_t>(cases.size()) > kCasesPerPage;
    if (more) {
        cases.pop_back();
    }
    mustache::data data = ctx.page();
    data.set("title", "Cases");
    mustache::data list{mustache::data::type::list};
    for (const CaseSummary& item : cases) {
        mustache::data row;
        row.set("player", std::to_string(item.player));
        row.set("weight", std::to_string(item.weight));
        row.set("reporters", std::to_string(item.distinctReporters));
        row.set("open", std::to_string(item.openReporters));
        row.set("reports", std::to_string(item.reports));
        row.set("last", ctx.when(item.lastReport));
        row.set("banned", item.banned);
        list.push_back(row);
    }
    data.set("cases", list);
    data.set("hasCases", !cases.empty());
    mustache::data floods{mustache::data::type::list};
    // Floods are taken from the 24 hours before the request and are the same whichever page of
    // cases is shown.
    const auto floodList = store_.reportFloods(ctx.req.now - kDayMillis, kFloodsShown);
    for (const ReportFlood& flood : floodList) {
        mustache::data row;
        row.set("network", flood.network);
        row.set("hour", ctx.when(flood.hour));
        row.set("reports", std::to_string(flood.reports));
        floods.push_back(row);
    }
    data.set("floods", floods);
    data.set("hasFloods", !floodList.empty());
    if (page > 1) {
        data.set("prev", std::to_string(page - 1));
    }
    if (more) {
        data.set("next", std::to_string(page + 1));
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kQueue, data));
}

// Each section is read from the store on its own, and a part that is not there leaves its field
// unset or its list empty. The page can therefore be drawn for a player without a case, a ban or
// an appeal.
Response Panel::playerPage(const Context& ctx, PlayerId player) {
    const Millis now = ctx.req.now;
    mustache::data data = withBanFields(ctx.page());
    data.set("title", "Player " + std::to_string(player));
    data.set("player", std::to_string(player));
    addBanFormOptions(data, store_.banChoices());

    // Without a case `summary` is never set, and mustache leaves out a section whose key is
    // absent.
    if (const auto summary = store_.caseOf(player, now)) {
        mustache::data item;
        item.set("weight", std::to_string(summary->weight));
        item.set("reporters", std::to_string(summary->distinctReporters));
        item.set("open", std::to_string(summary->openReporters));
        item.set("reports", std::to_string(summary->reports));
        item.set("first", ctx.when(summary->firstReport));
        item.set("last", ctx.when(summary->lastReport));
        data.set("summary", item);
    }
    bool hasOpen = false;
    mustache::data reports{mustache::data::type::list};
    const auto reportList = store_.reportsAgainst(player, kReportsShown);
    for (const Report& report : reportList) {
        mustache::data row;
        row.set("reporter", std::to_string(report.reporter));
        row.set("at", ctx.when(report.at));
        row.set("source", report.source);
        row.set("count", std::string(reportCountName(report.count)));
        row.set("decision", std::string(decisionName(report.decision)));
        reports.push_back(row);
        // One undecided report is enough: once true, the flag stays true for the rest of the loop.
        hasOpen = hasOpen || report.decision == Decision::Open;
    }
    data.set("reports", reports);
    data.set("hasReports", !reportList.empty());
    data.set("hasOpen", hasOpen);
    addEvidence(store_, *ctx.zone, player, data);

    // The ban in force is fetched apart from the list below, so the page can show it separately;
    // the same ban may appear in both.
    if (const auto active = store_.activeBan(player, now)) {
        data.set("activeBan", banData(*active, now, *ctx.zone));
    }
    mustache::data bans{mustache::data::type::list};
    const auto banList = store_.bansOf(player);
    for (const Ban& ban : banList) {
        bans.push_back(banData(ban, now, *ctx.zone));
    }
    data.set("bans", bans);
    data.set("hasBans", !banList.empty());

    mustache::data appeals{mustache::data::type::list};
    for (const Appeal& appeal : store_.appealsOf(player)) {
        appeals.push_back(appealData(appeal, *ctx.zone));
    }
    data.set("appeals", appeals);

    mustache::data notes{mustache::data::type::list};
    for (const Note& note : store_.notesOf(player)) {
        mustache::data row;
        row.set("author", note.author);
        row.set("at", ctx.when(note.at));
        row.set("text", note.text);
        notes.push_back(row);
    }
    data.set("notes", notes);
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kPlayer, data));
}

// Each known action has a branch that ends in a return, so an unknown name falls through to the
// 404 at the end. The codes tell refusals apart: 400 for input that cannot be used, 409 when the
// stored state does not allow the action.
Response Panel::playerAction(const Context& ctx, PlayerId player, const std::string& action) {
    const Millis now = ctx.req.now;
    const std::string& actor = ctx.session.accountName;
    const std::string back = "/player/" + std::to_string(player);
    // Banning and confirming share a branch because confirming a case may place a ban as well. The
    // order matters: the form is checked first, then the case is decided, then the ban is placed,
    // so a bad duration or reason leaves the case undecided.
    if (action == "ban" || action == "confirm") {
        const bool confirm = action == "confirm";
        const std::string durationKey = ctx.form.text("duration");
        // Only a confirmation may go without a ban. For a plain ban "none" gets no special
        // treatment and goes through the duration lookup like other keys.
        const bool wantsBan = !(confirm && durationKey == "none");
        std::optional<Duration> duration;
        std::string reason;
        const bool alreadyBanned = store_.activeBan(player, now).has_value();
        // `duration` stays empty when no ban is wanted or one is already in force, and that
        // emptiness is what later skips placing one. Confirming a case against a banned player
        // therefore needs no valid duration or reason.
        if (wantsBan && !alreadyBanned) {
            const BanChoices choices = store_.banChoices();
            duration = findDuration(choices, durationKey);
            if (!duration) {
                return messagePage(400, "Not a duration", "Choose one of the durations.");
            }
            std::string problem;
            reason = banReason(ctx.form, choices, problem);
            if (!problem.empty()) {
                return messagePage(400, "Not a reason", problem);
            }
        }
        if (!confirm && alreadyBanned) {
            return messagePage(409, "Already banned",
                               "The player is already banned; lift that ban first.");
        }
        if (confirm) {
            const CaseDecision decision =
                store_.decideCase(player, Decision::Confirmed, actor, settings_.policy, now);
            // No report was left to decide, for example because another moderator got there first.
            // Returning here keeps the ban below from being placed on the strength of a
            // confirmation that did not happen.
            if (decision.decided == 0) {
                return messagePage(409, "Nothing to confirm",
                                   "There are no undecided reports against this player.");
            }
        }
        if (duration) {
            NewBan ban;
            ban.player = player;
            ban.reason = reason;
            // A duration without millis leaves expiresAt unset. Otherwise the end is counted from
            // the request's time: one hour sets it to now + 3,600,000.
            if (duration->millis) {
                ban.expiresAt = now + *duration->millis;
            }
            if (store_.placeBan(ban, actor, now) == 0) {
                // Another moderator banned him since the check above.
                return messagePage(409, "Already banned",
                                   "The player is already banned; lift that ban first.");
            }
        }
        // A plain ban gets this far only if it was placed, since the other outcomes returned
        // above. Confirming has two messages, because a player who was already banned got no new
        // ban.
        const char* notice = confirm ? (alreadyBanned ? "already" : "confirmed") : "banned";
        return seeOther(back + "?msg=" + notice);
    }
    if (action == "deny") {
        const CaseDecision decision =
            store_.decideCase(player, Decision::Denied, actor, settings_.policy, now);
        if (decision.decided == 0) {
            return messagePage(409, "Nothing to deny",
                               "There are no undecided reports against this player.");
        }
        // Denying can lift bans as well; the count the store hands back picks the message.
        return seeOther(back + (decision.liftedBans > 0 ? "?msg=deniedlifted" : "?msg=denied"));
    }
    if (action == "unban") {
        const auto banId = parseDecimal(ctx.form.text("ban"));
        const std::string reason = ctx.form.text("reason");
        if (reason.empty() || !isCleanText(reason, kMaxReasonChars, false)) {
            return messagePage(400, "Not a reason",
                               "Say why the ban is lifted, in at most " +
                                   std::to_string(kMaxReasonChars) + " characters.");
        }
        const auto ban = banId ? store_.ban(*banId) : std::nullopt;
        // The tests run from left to right, so liftBan is called only for a ban that was found and
        // belongs to this player. A form naming another player's ban changes nothing and gets the
        // same answer as a ban that is gone.
        if (!ban || ban->player != player || !store_.liftBan(*banId, actor, reason, now)) {
            return messagePage(409, "Not lifted", "That ban is not active any more.");
        }
        // An older duplicate (from an import, or two copies banning at once
        // before the rule held) keeps him banned: say so.
        const bool stillBanned = store_.activeBan(player, now).has_value();
        return seeOther(back + (stillBanned ? "?msg=stillbanned" : "?msg=unbanned"));
    }
    if (action == "change") {
        const auto banId = parseDecimal(ctx.form.text("ban"));
        const auto ban = banId ? store_.ban(*banId) : std::nullopt;
        // Ownership and activity are checked before the form is read, so banChange works from a
        // ban of this player that is in force. changeBan can still refuse afterwards, if the ban
        // ended in between, and that gets the same message.
        if (!ban || ban->player != player || !isActive(*ban, now)) {
            return messagePage(409, "Not changed", "That ban is not active any more.");
        }
        std::string problem;
        // Hands back either the change to store or nothing, with the text for the moderator in
        // `problem`.
        const auto change = banChange(ctx.form, *ban, store_.banChoices(), now, problem);
        if (!change) {
            return messagePage(400, "Not changed", problem);
        }
        if (!store_.changeBan(ban->id, *change, actor, now)) {
            return messagePage(409, "Not changed", "That ban is not active any more.");
        }
        return seeOther(back + "?msg=banchanged");
    }
    if (action == "note") {
        const std::string text = ctx.form.text("text");
        if (text.empty() || !isCleanText(text, kMaxNoteChars, true)) {
            return messagePage(
                400, "Not a note",
                "A note is 1 to " + std::to_string(kMaxNoteChars) + " characters of plain text.");
        }
        store_.addNote(player, actor, text, now);
        return seeOther(back + "?msg=noted");
    }
    return messagePage(404, "Not found", "There is no such action.");
}

}  // namespace mv::server
