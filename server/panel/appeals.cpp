#include "server/panel/panel.h"

#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {

Response Panel::appealsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Appeals");
    mustache::data list{mustache::data::type::list};
    for (const Appeal& appeal : store_.openAppeals(kAppealsShown)) {
        mustache::data item = appealData(appeal, *ctx.zone);
        item.set("csrf", ctx.session.csrfToken);
        if (const auto ban = store_.ban(appeal.banId)) {
            item.set("banReason", ban->reason);
        }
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
    if (!store_.answerAppeal(appealId, ctx.session.accountName, answer, lift, ctx.req.now)) {
        return messagePage(409, "Not answered", "That appeal is answered already or gone.");
    }
    return seeOther("/appeals?msg=answered");
}

}  // namespace mv::server
