/*
 * Takes a request from the listener to the handler of its page. The first stage checks method and
 * origin and answers or defers; the second, run as deferred work, finds the session, checks the
 * form token, holds back accounts that still owe a second factor, and only then picks a page by
 * path. Handlers rely on that order, so a new page belongs below those checks. Both stages run
 * inside the same guard, which turns a failure into an error page.
 */
#include "server/panel/panel.h"

#include <sodium.h>

#include <functional>
#include <string_view>

#include "common/player_id.h"
#include "server/panel/context.h"
#include "server/panel/templates.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr size_t kMaxLoginAddresses = 10000;

// libsodium has to be initialised before its random generator is used, hence ensureSodium first.
// The string is created at full length because randombytes_buf fills existing memory and does not
// grow it.
std::string randomKey() {
    ensureSodium();
    std::string key(kSecondFactorKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    return key;
}

}  // namespace

// Keeps a reference to the store, which must therefore outlive the Panel and the work it has
// deferred. The settings are copied.
Panel::Panel(Store& store, const PanelSettings& settings)
    : store_(store),
      settings_(settings),
      loginLimiter_(kLoginsPerMinute, kMinuteMillis, kMaxLoginAddresses),
      sealer_(settings.secondFactorKey.empty() ? randomKey() : settings.secondFactorKey) {}

namespace {

// A failing database or anything else thrown, as a page.
Response guarded(const std::function<Response()>& answer) {
    // A database failure gets its own 503 and advice to retry; other standard exceptions give a
    // 500. The exception's own text goes into neither page.
    try {
        return answer();
    } catch (const StoreError&) {
        return messagePage(503, "Database unavailable",
                           "The database did not answer. Try again in a moment.");
    } catch (const std::exception&) {
        return messagePage(500, "Server error", "The request could not be handled.");
    }
}

}  // namespace

Response Panel::handle(const Request& req) {
    return guarded([&] { return route(req); });
}

// Deferred work runs outside handle's call, whose try block no longer covers it, so the work is
// wrapped in a guard of its own. Work deferred from this class should go through here and not call
// defer directly.
Response Panel::later(std::function<Response()> work, WorkKind kind) {
    return defer([work = std::move(work)] { return guarded(work); }, kind);
}

Response Panel::route(const Request& req) {
    const std::string& path = req.path;
    const bool post = req.method == "POST";
    // Comes first, so that the code below can treat whatever is not a POST as a GET. HEAD is
    // refused too.
    if (req.method != "GET" && !post) {
        return messagePage(405, "Method not allowed", "This page takes GET and POST only.");
    }
    // Stands before the paths are compared, so it covers the log-in and set-up forms, which have
    // no session yet.
    if (post && !originAllowed(req)) {
        return messagePage(403, "Refused", "The form came from another site.");
    }
    if (path == "/style.css") {
        return styleSheet();
    }
    if (path == "/setup") {
        // The request is captured by value, because the caller's reference may be gone when the
        // work runs. `this` is a plain pointer, so the Panel must still exist then.
        return later([this, req] { return setupPage(req); });
    }
    if (path == "/login") {
        // Called directly, as is codePage, so that a refusal by the log-in rate needs no worker; a
        // valid attempt is deferred further on.
        return loginPage(req);
    }
    if (path == "/login/code") {
        return codePage(req);
    }
    // Every other page starts with the session's lookup. The export is
    // the one page that reads every ban: a queue of its own.
    return later([this, req] { return signedInRoute(req); },
                 path == "/export" ? WorkKind::Export : WorkKind::Page);
}

Response Panel::signedInRoute(const Request& req) {
    const std::string& path = req.path;
    const bool post = req.method == "POST";
    const auto token = cookieValue(req, kSessionCookie);
    std::optional<Session> session;
    // A cookie that does not have a token's shape is dropped before it costs a hash and a database
    // lookup.
    if (token && looksLikeToken(*token)) {
        session = store_.session(sha256Hex(*token), req.now);
    }
    if (!session) {
        if (post) {
            // A redirect would lose the posted fields, so a POST is told why it failed while a GET
            // is sent to the log-in page.
            return messagePage(403, "Not logged in", "Log in first.");
        }
        return seeOther("/login");
    }
    // The context refers to `req` without copying it, so it must not outlive this call. The body
    // is parsed for a POST only; on a GET the form is empty. `token` is set here, since a session
    // is found only through it.
    Context ctx{req, *session, sha256Hex(*token), FormFields::parse(req.query),
                post ? FormFields::parse(req.body) : FormFields{}};
    if (auto zone = zoneByName(ctx.session.timeZone)) {
        ctx.zone = std::move(zone);
    }
    // Checked once for all POSTs below, the log-out included, so the page handlers need not repeat
    // it. A missing field and a wrong one get the same answer.
    if (post) {
        const auto field = ctx.form.get("csrf");
        if (!field || !sameToken(*field, ctx.session.csrfToken)) {
            return messagePage(403, "Refused",
                               "The form's token is missing or stale. Reload the page and try "
                               "again.");
        }
    }

    // Placed above the second-factor gate so that an account that has not enrolled can still
    // leave. A GET only redirects, so following a link does not end the session.
    if (path == "/logout") {
        return post ? logout(req, ctx) : seeOther("/");
    }
    if (path == "/two-factor") {
        return post ? messagePage(405, "Method not allowed", "Use the forms.")
                    : twoFactorPage(ctx, "");
    }
    constexpr std::string_view kTwoFactor = "/two-factor/";
    if (path.starts_with(kTwoFactor)) {
        return post ? twoFactorAction(ctx, path.substr(kTwoFactor.size()))
                    : seeOther("/two-factor");
    }
    // Until it enrols, an account the requirement covers reaches nothing
    // else: its password alone is no longer enough for the panel.
    if (!ctx.session.twoFactor && requiresTwoFactor()) {
        return post ? messagePage(403, "Two-factor log-in required",
                                  "Set up two-factor log-in first.")
                    : seeOther("/two-factor");
    }
    // Where a condition includes !post, a POST to that path matches nothing further down and ends
    // in the 404 at the bottom.
    if (path == "/" && !post) {
        return queuePage(ctx);
    }
    // Turns the id typed into a search field into the player's own address, so that the page has
    // one form of link.
    if (path == "/player" && !post) {
        const auto id = parsePlayerId(ctx.query.text("id"));
        return id ? seeOther("/player/" + std::to_string(*id))
                  : messagePage(400, "Not a player id", "A player id is a number from 1 up.");
    }
    constexpr std::string_view kPlayer = "/player/";
    if (path.starts_with(kPlayer)) {
        // For "/player/42/ban", `rest` is "42/ban", the id is "42" and the action "ban". For
        // "/player/42" there is no slash, and substr with npos takes the whole rest as the id.
        const std::string_view rest = std::string_view(path).substr(kPlayer.size());
        const size_t slash = rest.find('/');
        const auto player = parsePlayerId(rest.substr(0, slash));
        if (!player) {
            return messagePage(404, "Not found", "There is no such player page.");
        }
        if (slash == std::string_view::npos) {
            return post ? messagePage(405, "Method not allowed", "Use the forms.")
                        : playerPage(ctx, *player);
        }
        // An action's address opened with a GET, for example after a reload, changes nothing and
        // leads back to the player.
        if (!post) {
            return seeOther("/player/" + std::to_string(*player));
        }
        return playerAction(ctx, *player, std::string(rest.substr(slash + 1)));
    }
    if (path == "/appeals" && !post) {
        return appealsPage(ctx);
    }
    constexpr std::string_view kAppeals = "/appeals/";
    if (path.starts_with(kAppeals) && post && path.ends_with("/answer")) {
        // Cuts the id out between prefix and suffix: "/appeals/17/answer" has 18 characters, less
        // 9 and 7 leaves 2, so "17".
        const std::string_view id = std::string_view(path).substr(
            kAppeals.size(), path.size() - kAppeals.size() - std::string_view("/answer").size());
        const auto appealId = parseDecimal(id);
        if (!appealId) {
            return messagePage(404, "Not found", "There is no such appeal.");
        }
        return answerAppeal(ctx, *appealId);
    }
    // The role is tested before method and action, so a moderator gets the same 403 for everything
    // under this path. The slash in the prefix keeps a path such as "/accountsx" out; it falls
    // through to the 404. Webhooks and settings below follow the same pattern.
    if (path == "/accounts" || path.starts_with("/accounts/")) {
        if (!ctx.admin()) {
            return messagePage(403, "Administrators only", "Only administrators manage accounts.");
        }
        if (path == "/accounts") {
            return post ? messagePage(405, "Method not allowed", "Use the forms.")
                        : accountsPage(ctx);
        }
        if (!post) {
            return seeOther("/accounts");
        }
        return accountAction(ctx, path.substr(std::string_view("/accounts/").size()));
    }
    if (path == "/audit" && !post) {
        return auditPage(ctx);
    }
    if (path == "/bans" && !post) {
        return bansPage(ctx);
    }
    constexpr std::string_view kBan = "/ban/";
    if (path.starts_with(kBan) && !post) {
        const auto banId = parseDecimal(std::string_view(path).substr(kBan.size()));
        return banId ? banPage(ctx, *banId)
                     : messagePage(404, "Not found", "There is no such ban.");
    }
    if (path == "/statistics" && !post) {
        return statisticsPage(ctx);
    }
    // No role is asked for: these pages concern the account of the session itself.
    if (path == "/me") {
        return post ? messagePage(405, "Method not allowed", "Use the forms.") : mePage(ctx);
    }
    if (path.starts_with("/me/")) {
        return post ? meAction(ctx, path.substr(std::string_view("/me/").size())) : seeOther("/me");
    }
    if (path == "/webhooks" || path.starts_with("/webhooks/")) {
        if (!ctx.admin()) {
            return messagePage(403, "Administrators only", "Only administrators set webhooks.");
        }
        if (path == "/webhooks") {
            return post ? messagePage(405, "Method not allowed", "Use the forms.")
                        : webhooksPage(ctx);
        }
        return post ? webhookAction(ctx, path.substr(std::string_view("/webhooks/").size()))
                    : seeOther("/webhooks");
    }
    if (path == "/settings" || path.starts_with("/settings/")) {
        if (!ctx.admin()) {
            return messagePage(403, "Administrators only",
                               "Only administrators change the community's settings.");
        }
        if (path == "/settings") {
            return post ? messagePage(405, "Method not allowed", "Use the forms.")
                        : settingsPage(ctx);
        }
        return post ? settingsAction(ctx, path.substr(std::string_view("/settings/").size()))
                    : seeOther("/settings");
    }
    // Open to moderators as well, unlike the import below, which changes the ban list and is kept
    // to administrators.
    if (path == "/export" && !post) {
        return exportBans(ctx);
    }
    if (path == "/import") {
        if (!ctx.admin()) {
            return messagePage(403, "Administrators only", "Only administrators import bans.");
        }
        return post ? importBans(ctx) : importPage(ctx);
    }
    return messagePage(404, "Not found", "There is no such page.");
}

}  // namespace mv::server
