/*
 * Serves the audit log and moves bans in and out as files. The audit page walks backwards through
 * entries by id, and the export writes all bans as CSV or JSON. An import is parsed in full first,
 * then offered to the store, and ends either in the import page with the reasons for refusal or in
 * a redirect that hands the counts to importPage. Who may import is decided by the router before
 * these methods run.
 */
#include "server/panel/panel.h"

#include <string>
#include <vector>

#include "server/panel/ban_transfer.h"
#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {

Response Panel::auditPage(const Context& ctx) {
    // A missing or malformed "before" becomes 0, which is how the first page is asked for.
    const int64_t before = parseDecimal(ctx.query.text("before")).value_or(0);
    // One entry more than a page is requested, only to learn whether another page follows. With 50
    // per page, 51 returned entries mean 50 rows and a link; 50 or fewer mean no link.
    auto entries = store_.audit(kAuditPerPage + 1, before);
    const bool more = static_cast<int64_t>(entries.size()) > kAuditPerPage;
    if (more) {
        entries.pop_back();
    }
    mustache::data data = ctx.page();
    data.set("title", "Audit log");
    mustache::data list{mustache::data::type::list};
    for (const AuditEntry& entry : entries) {
        mustache::data row;
        row.set("at", formatTime(entry.at));
        row.set("actor", entry.actor);
        row.set("action", entry.action);
        row.set("subject", entry.subject);
        row.set("before", entry.before);
        row.set("after", entry.after);
        list.push_back(row);
    }
    data.set("entries", list);
    // Runs after the spare entry was removed, so the link carries the id of the last row shown.
    if (more && !entries.empty()) {
        data.set("next", std::to_string(entries.back().id));
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kAudit, data));
}

Response Panel::exportBans(const Context& ctx) {
    const std::string format = ctx.query.text("format");
    // Only these two exact words pass, which is also why the format can go unescaped into the file
    // name header below.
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
    // This response is not made by htmlResponse, so the security headers and no-store have to be
    // added here.
    addSecurityHeaders(response);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"bans." + format + "\"");
    return response;
}

// Also the landing page of a successful import, whose redirect puts "added" and "present" in the
// query.
Response Panel::importPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Import bans");
    data.set("maxBytes", std::to_string(kMaxImportBytes));
    const auto added = parseDecimal(ctx.query.text("added"));
    const auto present = parseDecimal(ctx.query.text("present"));
    // Both counts must parse as numbers; with one missing the page shows neither.
    if (added && present) {
        mustache::data counts;
        counts.set("added", std::to_string(*added));
        counts.set("present", std::to_string(*present));
        data.set("counts", counts);
    }
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kImport, data));
}

Response Panel::importBans(const Context& ctx) {
    // A missing field is told apart from an empty one, so each gets its own message.
    const auto text = ctx.form.get("data");
    BanImport parsed;
    if (!text) {
        parsed.errors.emplace_back("the form holds no file");
    } else {
        parsed = parseBanImport(*text);
        // A file that parses but yields no bans counts as an error, rather than as an import of
        // nothing.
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
        // Conflicts with existing or repeated bans answer 409, a file that cannot be read as bans
        // 400.
        return htmlResponse(conflicts ? 409 : 400,
                            renderPage(panel_templates::kNav, panel_templates::kImport, data));
    };
    // One bad row keeps the whole file from the store.
    if (!parsed.errors.empty()) {
        return refused(false, parsed.errors);
    }
    const ImportOutcome outcome =
        store_.importBans(parsed.bans, ctx.session.accountName, ctx.req.now);
    if (!outcome.conflicts.empty()) {
        std::vector<std::string> lines;
        for (const ImportConflict& conflict : outcome.conflicts) {
            // After kMaxImportErrors lines a closing remark is added and the loop stops, so the
            // list is at most one line longer than the limit.
            if (lines.size() == kMaxImportErrors) {
                lines.emplace_back("(more conflicts not shown)");
                break;
            }
            // Conflicts name bans by their position in parsed.bans, and parsed.places must run
            // parallel to it. An index out of range makes at() throw, which ends as a 500 page.
            std::string line = parsed.places.at(conflict.index) + " (player " +
                               std::to_string(conflict.player) + "): ";
            // A nonzero existingBan is the id of a ban already stored; zero means the clash is
            // inside the file, and otherIndex gives the other row.
            line += conflict.existingBan != 0 ? "the player already has an active ban (#" +
                                                    std::to_string(conflict.existingBan) + ")"
                                              : "a second active ban for the player, after " +
                                                    parsed.places.at(conflict.otherIndex);
            lines.push_back(std::move(line));
        }
        return refused(true, lines);
    }
    // Redirecting keeps a reload from sending the file again.
    return seeOther("/import?msg=imported&added=" + std::to_string(outcome.added) +
                    "&present=" + std::to_string(outcome.present));
}

}  // namespace mv::server
