/*
 * Shows the accounts page and carries out the changes posted from it. accountsPage gathers login
 * locks, pending enrolments and code pauses from the store, then joins them by name to each
 * account's row. accountAction picks a branch by the action's text: it checks the form, refuses
 * certain changes an administrator would make to himself, and calls the store with the actor and
 * the request's time. A success is answered with a redirect whose msg names what happened, a
 * refusal with a message page.
 */
#include "server/panel/panel.h"

#include <algorithm>

#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/policy/policy.h"
#include "server/site/page.h"
#include "server/site/password.h"
#include "server/site/web_form.h"

namespace mv::server {

Response Panel::accountsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Accounts");
    data.set("minPassword", std::to_string(kMinPasswordChars));
    // These three are read once, ahead of the loop, so the number of store calls does not grow
    // with the accounts.
    const std::vector<AccountLock> locks = store_.loginLocks(ctx.req.now);
    const std::vector<std::string> enrolling = store_.pendingEnrolments();
    const auto paused = store_.codePauses(ctx.req.now);
    mustache::data list{mustache::data::type::list};
    for (const Account& account : store_.accounts()) {
        mustache::data row;
        row.set("name", account.name);
        row.set("role", std::string(roleName(account.role)));
        row.set("isAdministrator", account.role == Role::Administrator);
        row.set("disabled", account.disabled);
        row.set("twoFactor", account.twoFactor);
        // Begun by whoever had the account's session; a password change
        // drops it.
        row.set("enrolling", !account.twoFactor && std::find(enrolling.begin(), enrolling.end(),
                                                             account.name) != enrolling.end());
        row.set("csrf", ctx.session.csrfToken);
        // Either a login lock or paused codes sets this, so one flag tells the template whether
        // there is something to unlock.
        bool unlockable = false;
        for (const AccountLock& lock : locks) {
            if (lock.account == account.name) {
                row.set("locked", "locked out for " + std::to_string(lock.addresses) +
                                      (lock.addresses == 1 ? " address" : " addresses") +
                                      " until " + ctx.when(lock.until));
                unlockable = true;
            }
        }
        for (const auto& [name, until] : paused) {
            if (name == account.name) {
                row.set("paused", "codes paused after wrong ones until " + ctx.when(until));
                unlockable = true;
            }
        }
        row.set("unlockable", unlockable);
        list.push_back(row);
    }
    data.set("accounts", list);
    data.set("required", requiresTwoFactor());
    return htmlResponse(200, renderPage(panel_templates::kNav, panel_templates::kAccounts, data));
}

Response Panel::accountAction(const Context& ctx, const std::string& action) {
    const Millis now = ctx.req.now;
    const std::string& actor = ctx.session.accountName;
    const std::string name = ctx.form.text("name");
    if (action == "create") {
        const auto role = parseRole(ctx.form.text("role"));
        std::string problem = nameProblem(name);
        if (problem.empty()) {
            problem = passwordProblem(ctx.form.text("password"));
        }
        // Tested last, so a missing role replaces a name or password problem in the message. It
        // also means *role below holds a value, as a non-empty problem returns first.
        if (!role) {
            problem = "Choose a role.";
        }
        if (!problem.empty()) {
            return messagePage(400, "Not created", problem);
        }
        // Made only after the form has passed, so a faulty form costs no hash. No result means
        // nothing was stored, and the same form can be sent again.
        const auto hash = hashPassword(ctx.form.text("password"), networkOf(ctx.req.peer));
        if (!hash) {
            return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
        }
        // The store's own answer settles whether the name is free; a lookup beforehand would leave
        // a gap in which another request could take it.
        if (!store_.createAccount(name, *hash, *role, actor, now)) {
            return messagePage(409, "Name taken", "That name is taken.");
        }
        return seeOther("/accounts?msg=created");
    }
    // An administrator cannot lock himself out: another one has to do it.
    const bool self = name == actor;
    // Set by the role, disable and enable branches alone, which share the ending below; the others
    // return by themselves.
    bool changed = false;
    if (action == "role") {
        const auto role = parseRole(ctx.form.text("role"));
        if (!role) {
            return messagePage(400, "Not changed", "Choose a role.");
        }
        // Choosing Administrator for himself passes; only another role is refused.
        if (self && *role != Role::Administrator) {
            return messagePage(409, "Not changed", "You cannot take your own administrator role.");
        }
        changed = store_.setRole(name, *role, actor, now);
    } else if (action == "disable" || action == "enable") {
        // Only disabling is refused for himself; enabling goes on to the store.
        if (self && action == "disable") {
            return messagePage(409, "Not changed", "You cannot disable your own account.");
        }
        // One call serves both actions: the flag is true for disable and false for enable.
        changed = store_.setDisabled(name, action == "disable", actor, now);
    } else if (action == "password") {
        const std::string password = ctx.form.text("password");
        if (const std::string problem = passwordProblem(password); !problem.empty()) {
            return messagePage(400, "Not changed", problem);
        }
        const auto hash = hashPassword(password, networkOf(ctx.req.peer));
        if (!hash) {
            return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
        }
        // Whoever knew the old password is logged out everywhere, except the
        // administrator setting his own here.
        if (!store_.changePassword(name, *hash, actor, self ? ctx.tokenHash : std::string(), now)) {
            return messagePage(404, "Not changed", "There is no such account.");
        }
        return seeOther(self ? "/accounts?msg=ownpassword" : "/accounts?msg=password");
    } else if (action == "reset-two-factor") {
        // His own goes through the two-factor page, which asks for a code.
        if (self) {
            return messagePage(409, "Not changed",
                               "Switch your own second factor off on the Two-factor page.");
        }
        // The action text also stands in auditActions(), which the audit filter offers, so a new
        // spelling here needs the same there.
        if (!store_.removeSecondFactor(name, "account-2fa-reset", actor, now)) {
            return messagePage(404, "Not changed", "That account has no second factor.");
        }
        return seeOther("/accounts?msg=twofactorreset");
    } else if (action == "require-two-factor") {
        // Anything but "1" switches the requirement off.
        const bool required = ctx.form.text("required") == "1";
        store_.setOption(kRequireTwoFactorOption, required ? "1" : "0", actor, now);
        // The requirement holds him too: without a second factor of his
        // own, his next page is his enrolment.
        return seeOther(required && !ctx.session.twoFactor ? "/two-factor?msg=required"
                                                           : "/accounts?msg=required");
    } else if (action == "unlock") {
        if (!store_.unlockAccount(name, actor, now)) {
            return messagePage(404, "Not changed", "There is no such account.");
        }
        return seeOther("/accounts?msg=unlocked");
    } else {
        return messagePage(404, "Not found", "There is no such action.");
    }
    // Reached by role, disable and enable only; a false from the store is reported as an account
    // that does not exist.
    if (!changed) {
        return messagePage(404, "Not changed", "There is no such account.");
    }
    return seeOther("/accounts?msg=changed");
}

}  // namespace mv::server
