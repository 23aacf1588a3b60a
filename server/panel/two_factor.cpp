// The enrolment page, switching the second factor off, and the
// administrators' reset and requirement.
//
// An enrolment keeps its secret sealed in the database from the view of
// the page, not yet in force, and every view draws a new one: a secret
// shown to someone who once had the account's session (a stolen cookie,
// an old password) is gone by the time the owner opens the page, so the
// owner never scans a secret somebody else saw. A password change drops
// an enrolment not yet confirmed too, and the accounts page lists them.
// A moderator who reloads the page scans anew. The secret goes in force
// only with a code made from it, so nobody is locked out by a scan that
// failed.
#include <string>
#include <vector>

#include "server/panel/context.h"
#include "server/panel/panel.h"
#include "server/panel/qr_svg.h"
#include "server/panel/second_factor.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr int kQrModulePixels = 4;

// "ABCD EFGH ...": easier to type from the page into an app.
std::string grouped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            out += ' ';
        }
        out += text[i];
    }
    return out;
}

}  // namespace

bool Panel::requiresTwoFactor() {
    return store_.option(kRequireTwoFactorOption).value_or("") == "1";
}

Response Panel::twoFactorPage(const Context& ctx, const std::string& error) {
    mustache::data data = ctx.page();
    data.set("title", "Two-factor log-in");
    if (!error.empty()) {
        data.set("error", error);
    }
    const std::optional<Account> account = store_.accountByName(ctx.session.accountName);
    if (!account) {
        return messagePage(404, "Not found", "There is no such account.");
    }
    if (account->twoFactor) {
        data.set("on", true);
        data.set("codesLeft", std::to_string(store_.recoveryCodesLeft(account->id)));
        data.set("required", requiresTwoFactor());
    } else {
        const std::string secret = newTotpSecret();
        const std::string sealed = sealer_.seal(secret);
        if (sealed.empty() || !store_.beginSecondFactor(account->id, sealed)) {
            return messagePage(503, "Busy", "The enrolment could not start. Try again.");
        }
        // Apps list the entry under the community's name.
        const std::string uri = otpauthUri(siteName(), account->name, secret);
        data.set("qr", qrSvg(uri, kQrModulePixels));
        data.set("secret", grouped(base32(secret)));
        data.set("uri", uri);
        data.set("forced", requiresTwoFactor());
    }
    return htmlResponse(error.empty() ? 200 : 400,
                        renderPage(panel_templates::kNav, panel_templates::kTwoFactor, data));
}

Response Panel::twoFactorAction(const Context& ctx, const std::string& action) {
    const Millis now = ctx.req.now;
    const std::string& name = ctx.session.accountName;
    const std::optional<Account> account = store_.accountByName(name);
    const auto factor = account ? store_.secondFactor(account->id) : std::nullopt;
    const auto secret = factor ? sealer_.open(factor->sealedSecret) : std::nullopt;
    // -1: no step, the code is not right.
    const int64_t step =
        secret ? totpStep(*secret, ctx.form.text("code"), now / 1000).value_or(-1) : -1;
    if (action == "enable") {
        if (!factor || factor->enabled) {
            return seeOther("/two-factor");
        }
        if (step < 0) {
            return twoFactorPage(ctx,
                                 "That code is not right. Below is a new secret: remove the "
                                 "entry from the app, scan this one, check the app's clock and "
                                 "enter the code it shows.");
        }
        const std::vector<std::string> codes = newRecoveryCodes();
        std::vector<std::string> hashes;
        hashes.reserve(codes.size());
        for (const std::string& code : codes) {
            hashes.push_back(sha256Hex(normalRecoveryCode(code)));
        }
        if (!store_.enableSecondFactor(name, step, hashes, name, now)) {
            return seeOther("/two-factor");
        }
        mustache::data data = ctx.page();
        data.set("title", "Recovery codes");
        mustache::data list{mustache::data::type::list};
        for (const std::string& code : codes) {
            list.push_back(mustache::data(code));
        }
        data.set("codes", list);
        return htmlResponse(
            200, renderPage(panel_templates::kNav, panel_templates::kRecoveryCodes, data));
    }
    if (action == "disable") {
        if (!factor || !factor->enabled) {
            return seeOther("/two-factor");
        }
        if (requiresTwoFactor()) {
            return messagePage(409, "Not changed",
                               "The administrators require two-factor log-in for every account.");
        }
        // A code typed here is a log-in attempt like one at /login/code:
        // the same rate, count and lock, so a session alone cannot guess
        // its way past the second factor; a code taken is spent.
        const std::string client = addressKey(ctx.req.peer);
        if (auto refusal = attemptRefused(client, now)) {
            return std::move(*refusal);
        }
        bool usable = store_.loginLockedUntil(name, client, now) == 0;
        bool right = false;
        if (usable) {
            bool paused = false;
            right = codeAccepted(
                account->id, now,
                [&] { return step >= 0 && store_.takeTotpStep(account->id, step); }, paused);
            usable = !paused;
        }
        if (!right) {
            if (usable) {
                store_.recordLoginFailure(name, client, settings_.maxLoginFailures,
                                          settings_.lockMillis, now);
            }
            return twoFactorPage(ctx,
                                 "That code is not right or was used already, or the account is "
                                 "locked for a while.");
        }
        store_.removeSecondFactor(name, "account-2fa-off", name, now);
        return seeOther("/two-factor?msg=twofactoroff");
    }
    return messagePage(404, "Not found", "There is no such action.");
}

}  // namespace mv::server
