/*
 * Serves the audit log and moves bans in and out as files. Input is checked before the store is
 * asked, and a refusal comes back as a page with a 4xx status. The audit list pages by row id,
 * with its filters carried along in the links. An import is parsed, handed to the store and ends
 * in a redirect to the import page, whose query string carries the counts to show.
 */
#include "server/panel/panel.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/player_id.h"
#include "server/panel/audit_text.h"
#include "server/panel/ban_transfer.h"
#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {

Response Panel::auditPage(const Context& ctx) {
    AuditQuery query;
    // One row more than a page holds is asked for, which tells whether more follow without a
    // second query. With a page of 50, 51 rows back mean a next page, 50 or fewer mean the last
    // one.
    query.limit = kAuditPerPage + 1;
    // A missing or unreadable position becomes 0, the first page; it is not reported as a problem.
    query.beforeId = parseDecimal(ctx.query.text("before")).value_or(0);
    std::string problem;
    query.actor = ctx.query.text("actor");
    if (!isCleanText(query.actor, kMaxAccountNameChars, false)) {
        problem = "A moderator's name is at most " + std::to_string(kMaxAccountNameChars) +
                  " characters of plain text.";
    }
    const std::string action = ctx.query.text("action");
    const auto& actions = auditActions();
    if (!action.empty() && std::find(actions.begin(), actions.end(), action) == actions.end()) {
        problem = "Choose one of the actions.";
    }
    query.action = action;
    const std::string playerText = ctx.query.text("player");
    if (!playerText.empty()) {
        query.player = parsePlayerId(playerText);
        if (!query.player) {
            problem = "A player id is a number from 1 up.";
        }
    }
    const std::string from = ctx.query.text("from");
    const std::string to = ctx.query.text("to");
    if (!from.empty()) {
        query.from = dayStartIn(from, *ctx.zone);
    }
    if (!to.empty()) {
        query.before = dayAfterIn(to, *ctx.zone);
    }
    // No date given and a date that does not parse both leave the field empty; the typed text
    // tells them apart, so only the second is an error.
    if ((!from.empty() && !query.from) || (!to.empty() && !query.before)) {
        problem = "A date is written YYYY-MM-DD.";
    }

    mustache::data data = ctx.page();
    data.set("title", "Audit log");
    data.set("actor", query.actor);
    data.set("player", playerText);
    data.set("from", from);
    data.set("to", to);
    mustache::data actionList{mustache::data::type::list};
    for (const std::string& name : actions) {
        mustache::data item;
        item.set("name", name);
        item.set("selected", name == action);
        actionList.push_back(item);
    }
    data.set("actions", actionList);
    if (!problem.empty()) {
        data.set("problem", problem);
        return htmlResponse(400, renderPage(panel_templates::kNav, panel_templates::kAudit, data));
    }
    auto entries = store_.searchAudit(query);
    const bool more = static_cast<int64_t>(entries.size()) > kAuditPerPage;
    // The extra row goes before the list and the next link are built, so that the link's id is
    // that of the last row shown.
    if (more) {
        entries.pop_back();
    }
    mustache::data list{mustache::data::type::list};
    for (const AuditEntry& entry : entries) {
        list.push_back(auditData(entry, *ctx.zone));
    }
    data.set("entries", list);
    data.set("hasEntries", !entries.empty());
    // The values are typed text: an & in one of them would otherwise begin a new parameter. The
    // position is left out, so the filters alone lead back to the first page.
    const std::string filters = "actor=" + percentEncode(query.actor) +
                                "&action=" + percentEncode(action) +
                                "&player=" + percentEncode(playerText) +
                                "&from=" + percentEncode(from) + "&to=" + percentEncode(to);
    if (query.beforeId > 0) {
        data.set("newest", filters);
    }
    if (more && !entries.empty()) {
        data.set("next", filters + "&before=" + std::to_string(entries.back().id));
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kAudit, data));
}

Response Panel::exportBans(const Context& ctx) {
    const std::string format = ctx.query.text("format");
    if (format != "csv" && format != "json") {
        return messagePage(400, "Not a format", "Export as format=csv or format=json.");
    }
    Response response;
    const auto bans = store_.allBans();
    if (format == "csv") {
        response.contentType = "text/csv; charset=utf-8";
        response.body = bansToCsv(bans);
    } else {
        response.contentType = "application/json";
        response.body = bansToJson(bans);
    }
    addSecurityHeaders(response);
    response.headers.emplace_back("Cache-Control", "no-store");
    // By now format is one of two known words, so no other text from the query can reach the
    // header.
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"bans." + format + "\"");
    return response;
}

Response Panel::importPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Import bans");
    data.set("maxBytes", std::to_string(kMaxImportBytes));
    const auto added = parseDecimal(ctx.query.text("added"));
    const auto present = parseDecimal(ctx.query.text("present"));
    // The redirect from importBans brings both numbers; a plain visit has neither and shows no
    // counts.
    if (added && present) {
        mustache::data counts;
        counts.set("added", std::to_string(*added));
        counts.set("present", std::to_string(*present));
        data.set("counts", counts);
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kImport, data));
}

Response Panel::importBans(const Context& ctx) {
    const auto text = ctx.form.get("data");
    BanImport parsed;
    if (!text) {
        parsed.errors.emplace_back("the form holds no file");
    } else {
        parsed = parseBanImport(*text);
        // A file without errors but also without bans is refused too; one with bad rows keeps its
        // own messages.
        if (parsed.errors.empty() && parsed.bans.empty()) {
            parsed.errors.emplace_back("the file holds no bans");
        }
    }
    // The page again with what kept the file out: its bad rows, or the
    // conflicts the store found.
    const auto refused = [&](bool conflicts, const std::vector<std::string>& lines) {
        mustache::data data = ctx.page();
        data.set("title", "Import bans");
        data.set("maxBytes", std::to_string(kMaxImportBytes));
        data.set(conflicts ? "hasConflicts" : "hasErrors", true);
        mustache::data list{mustache::data::type::list};
        for (const std::string& line : lines) {
            list.push_back(mustache::data("line", line));
        }
        data.set(conflicts ? "conflicts" : "errors", list);
        return htmlResponse(conflicts ? 409 : 400,
                            renderPage(panel_templates::kNav, panel_templates::kImport, data));
    };
    // One bad row refuses the whole file before the store sees any of its bans.
    if (!parsed.errors.empty()) {
        return refused(false, parsed.errors);
    }
    const ImportOutcome outcome =
        store_.importBans(parsed.bans, ctx.session.accountName, ctx.req.now);
    if (!outcome.conflicts.empty()) {
        std::vector<std::string> lines;
        for (const ImportConflict& conflict : outcome.conflicts) {
            // Tested before a line is added, so the notice appears only when something is left
            // out: with a limit of 20, 20 conflicts give 20 lines, and 21 give 20 lines and the
            // notice.
            if (lines.size() == kMaxImportErrors) {
                lines.emplace_back("(more conflicts not shown)");
                break;
            }
            // A conflict's index finds the place of its ban in the file. A nonzero existingBan
            // names a ban the store already has; zero means two bans of this file clash, and
            // otherIndex leads to the other one.
            std::string line = parsed.places.at(conflict.index) + " (player " +
                               std::to_string(conflict.player) + "): ";
            line += conflict.existingBan != 0 ? "the player already has an active ban (#" +
                                                    std::to_string(conflict.existingBan) + ")"
                                              : "a second active ban for the player, after " +
                                                    parsed.places.at(conflict.otherIndex);
            lines.push_back(std::move(line));
        }
        return refused(true, lines);
    }
    // A redirect instead of a page, so that a reload does not post the file again.
    return seeOther("/import?msg=imported&added=" + std::to_string(outcome.added) +
                    "&present=" + std::to_string(outcome.present));
}

}  // namespace mv::server
