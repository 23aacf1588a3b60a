/*
 * Lists the open appeals and records a moderator's answer to one. appealsPage builds one item per
 * appeal, adding the ban's reason and how many open appeals from how many networks that ban has.
 * answerAppeal checks the text, leaves the change to the store and redirects back to the list,
 * which is then read afresh.
 */
#include "server/panel/panel.h"

#include <map>
#include <string>

#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {

namespace {

// With "appeal" and "appeals", 1 gives "1 appeal", while 0 and 12 give "0 appeals" and "12
// appeals".
std::string counted(int64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Response Panel::appealsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Appeals");
    mustache::data list{mustache::data::type::list};
    // Read once per ban: many appeals on one ban are the case these
    // figures are for.
    std::map<int64_t, AppealFigures> figures;
    for (const Appeal& appeal : store_.openAppeals(kAppealsShown)) {
        mustache::data item = appealData(appeal, *ctx.zone);
        item.set("csrf", ctx.session.csrfToken);
        item.set("network", appeal.network);
        // A ban that is not found leaves banReason unset, and the appeal is listed all the same.
        if (const auto ban = store_.ban(appeal.banId)) {
            item.set("banReason", ban->reason);
        }
        auto found = figures.find(appeal.banId);
        if (found == figures.end()) {
            found = figures.emplace(appeal.banId, store_.openAppealFigures(appeal.banId)).first;
        }
        item.set("figures", counted(found->second.appeals, "appeal", "appeals") + " from " +
                                counted(found->second.networks, "network", "networks"));
        list.push_back(item);
    }
    data.set("appeals", list);
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kAppeals, data));
}

Response Panel::answerAppeal(const Context& ctx, int64_t appealId) {
    const std::string answer = ctx.form.text("answer");
    if (answer.empty() || !isCleanText(answer, kMaxAnswerChars, true)) {
        return messagePage(
            400, "Not an answer",
            "An answer is 1 to " + std::to_string(kMaxAnswerChars) + " characters of plain text.");
    }
    const bool lift = ctx.form.text("lift") == "1";
    // Answer and lift go in one call. When two moderators answer the same appeal, the one the
    // store turns down gets the 409.
    if (!store_.answerAppeal(appealId, ctx.session.accountName, answer, lift, ctx.req.now)) {
        return messagePage(409, "Not answered", "That appeal is answered already or gone.");
    }
    return seeOther("/appeals?msg=answered");
}

}  // namespace mv::server
