/*
 * Serves the ban list, the page of one player with its appeal form, and the JSON ban look-up. A
 * request enters through handle, and route either answers it on the spot or wraps the database
 * work in later, which hands it on as deferred work. Both ways run inside guarded, so a thrown
 * exception becomes an error page or JSON error of the right kind. An appeal passes its checks in
 * postAppeal, is stored by fileAppeal, and on refusal comes back through banPage with an error.
 * The three rate limiters are shared by the requests and are asked before the work they protect.
 */
#include "server/public/public_site.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/player_id.h"
#include "common/time_units.h"
#include "server/policy/policy.h"
#include "server/public/templates.h"
#include "server/site/cookies.h"
#include "server/site/page.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

// The largest player id, 9223372036854775807, has 19 digits, so a longer prefix can match no
// player.
constexpr size_t kMaxPrefixDigits = 19;

Response jsonResponse(int status, const nlohmann::json& body) {
    Response response;
    response.status = status;
    response.contentType = "application/json";
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the library's default would throw here instead. The -1 keeps the output on one line.
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    addSecurityHeaders(response);
    // A ban can be placed, lifted or run out at any moment, so a cached answer could be wrong.
    response.headers.emplace_back("Cache-Control", "no-store");
    // A read-only answer without credentials: any page may use it.
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return response;
}

Response jsonError(int status, std::string_view message) {
    // A pair that begins with a string inside the outer braces makes the library build an object,
    // {"error": "..."}, and not an array.
    return jsonResponse(status, nlohmann::json{{"error", message}});
}

// Parses "1,2,3": empty with `error` set when anything is off.
std::vector<PlayerId> parseIds(std::string_view text, std::string& error) {
    std::vector<PlayerId> ids;
    // Repeated ids are dropped and the order of first mention is kept: "7,5,7" gives 7, 5. The
    // caller gets one answer per distinct id.
    std::unordered_set<PlayerId> seen;
    if (text.empty()) {
        error = "ids is empty";
        return {};
    }
    size_t start = 0;
    // The bound is <= so that a trailing comma leaves an empty last piece that is parsed too: in
    // "1," the second round starts at 2, the size of the text. After the last piece, start is size
    // + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto id = parsePlayerId(text.substr(start, end - start));
        if (!id) {
            error = "ids must be player ids (1 to 9223372036854775807) separated by commas";
            return {};
        }
        if (seen.insert(*id).second) {
            ids.push_back(*id);
            // Checked after each new id, so an overlong list stops at the first id beyond the
            // limit. Duplicates do not count towards it.
            if (ids.size() > kMaxApiIds) {
                error = "at most " + std::to_string(kMaxApiIds) + " ids per request";
                return {};
            }
        }
        start = end + 1;
    }
    return ids;
}

}  // namespace

// Each limiter has its own budget: API calls and page views per minute, appeals per hour. Spending
// one leaves the others untouched.
PublicSite::PublicSite(Store& store, const PublicSettings& settings)
    : store_(store),
      settings_(settings),
      apiLimiter_(settings.apiPerMinute, kMinuteMillis, kMaxRateKeys),
      appealLimiter_(kAppealsPerHour, kHourMillis, kMaxRateKeys),
      pageLimiter_(settings.pagePerMinute, kMinuteMillis, kMaxRateKeys) {
    ensureSodium();
}

namespace {

// A failing database or anything else thrown, as the page or the API says it.
Response guarded(bool forApi, const std::function<Response()>& answer) {
    // StoreError is caught first to tell a database failure, 503 and worth another try, from any
    // other standard exception, 500. The exception's own text is not passed on to the reader.
    try {
        return answer();
    } catch (const StoreError&) {
        return forApi ? jsonError(503, "the database did not answer")
                      : messagePage(503, "Database unavailable",
                                    "The database did not answer. Try again in a moment.");
    } catch (const std::exception&) {
        return forApi ? jsonError(500, "the request could not be handled")
                      : messagePage(500, "Server error", "The request could not be handled.");
    }
}

}  // namespace

Response PublicSite::handle(const Request& req) {
    // This guard covers only what route does before it returns. Deferred work runs outside it,
    // which is why later wraps that work in a guard of its own.
    return guarded(req.path.starts_with("/api/"), [&] { return route(req); });
}

Response PublicSite::later(bool forApi, std::function<Response()> work) {
    // The work outlives the call that made it, so callers must capture the request and everything
    // else by value; a reference to handle's request could dangle by then. The captured this means
    // the site must outlive its pending work.
    return defer([forApi, work = std::move(work)] { return guarded(forApi, work); });
}

Response PublicSite::route(const Request& req) {
    const std::string& path = req.path;
    // API paths leave before the page limit below, so look-ups do not use up a reader's page
    // views; api has its own limiter.
    if (path == "/api/v1/bans") {
        return api(req);
    }
    if (path.starts_with("/api/")) {
        return jsonError(404, "no such API");
    }
    // Counted before any page reads the database, so a client that pages
    // or searches faster than a reader refused costs nothing but this. The
    // style sheet is read from memory and comes with every page.
    if (path != "/style.css") {
        const auto verdict = pageLimiter_.take(addressKey(req.peer), req.now);
        if (!verdict.allowed) {
            return retryAfter(messagePage(429, "Too many requests",
                                          "Too many pages were asked for from your address. "
                                          "Try again in a moment."),
                              verdict.retryAfterMillis);
        }
    }
    // Handled before the GET check, which would otherwise turn away the form's POST.
    if (path == "/appeal") {
        if (req.method != "POST") {
            return messagePage(405, "Method not allowed", "Appeals are sent with the form.");
        }
        return postAppeal(req);
    }
    if (req.method != "GET") {
        return messagePage(405, "Method not allowed", "This page takes GET only.");
    }
    if (path == "/style.css") {
        return styleSheet();
    }
    if (path == "/" || path == "/bans") {
        return later(false, [this, req] { return banList(req); });
    }
    constexpr std::string_view kBan = "/ban/";
    if (path.starts_with(kBan)) {
        // What follows the prefix must parse as an id as a whole: "/ban/42" gives 42, while
        // "/ban/42/x" hands "42/x" to the parser.
        const auto player = parsePlayerId(std::string_view(path).substr(kBan.size()));
        if (!player) {
            return messagePage(404, "Not found", "A player id is a number from 1 up.");
        }
        return later(false,
                     [this, req, player = *player] { return banPage(req, player, 200, {}, {}); });
    }
    return messagePage(404, "Not found", "There is no such page.");
}

namespace {

// "<placedAt>.<id>": where a page of the ban list starts.
std::optional<BanPosition> parsePosition(std::string_view text) {
    // "1700000000000.42" splits into the time 1700000000000 and the ban id 42. Both halves must
    // parse; otherwise banList sees no position and starts from the newest ban.
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto placedAt = parseDecimal(text.substr(0, dot));
    const auto id = parseDecimal(text.substr(dot + 1));
    if (!placedAt || !id) {
        return std::nullopt;
    }
    return BanPosition{*placedAt, *id};
}

// The inverse of parsePosition; a change to one needs the same change in the other, or the list's
// links stop working. The id tells apart bans placed at the same time.
std::string positionText(const Ban& ban) {
    return std::to_string(ban.placedAt) + "." + std::to_string(ban.id);
}

}  // namespace

Response PublicSite::banList(const Request& req) {
    const FormFields query = FormFields::parse(req.query);
    std::string prefix = query.text("q");
    // True for an empty prefix as well, so a list without a search is not a bad query.
    const bool digitsOnly =
        std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool badQuery = !digitsOnly || prefix.size() > kMaxPrefixDigits;
    if (badQuery) {
        // A bad search shows the whole list with a notice, and the rejected text is not echoed
        // into the search box.
        prefix.clear();
    }
    // Numbered pages cost their depth: links from before positions send
    // their reader to the start instead.
    if (query.get("page")) {
        // By now the prefix is empty or plain digits, so it can go into the address without
        // escaping.
        return seeOther(prefix.empty() ? "/bans" : "/bans?q=" + prefix);
    }
    BanListQuery list;
    list.playerPrefix = prefix;
    list.limit = kBansPerPage + 1;  // one more tells whether the list goes on
    // "after" reads towards older bans, "before" towards newer ones. If both are given and valid,
    // "after" wins.
    if (const auto after = parsePosition(query.text("after"))) {
        list.from = after;
    } else if (const auto before = parsePosition(query.text("before"))) {
        list.from = before;
        list.newer = true;
    }
    BanListPage found = store_.activeBans(list, req.now);
    // With 50 bans a page, 51 are asked for: 51 found means the list goes on in the direction
    // read, 50 or fewer means it ends here.
    bool more = static_cast<int64_t>(found.bans.size()) > kBansPerPage;
    if (list.newer && !more) {
        // Fewer than a page newer than here: that is the first page, shown
        // whole.
        list.from.reset();
        list.newer = false;
        found = store_.activeBans(list, req.now);
        more = static_cast<int64_t>(found.bans.size()) > kBansPerPage;
    }
    std::vector<Ban>& bans = found.bans;
    // The rows run newest first whichever way they were read, so the extra one is the first row
    // when reading towards newer bans and the last row otherwise.
    if (more) {
        // The extra ban lies beyond the page, on the side it was read towards.
        bans.erase(list.newer ? bans.begin() : std::prev(bans.end()));
    }

    mustache::data data;
    data.set("title", "Active bans");
    if (badQuery) {
        data.set("badQuery", true);
    }
    mustache::data rows{mustache::data::type::list};
    for (const Ban& ban : bans) {
        mustache::data row;
        row.set("player", std::to_string(ban.player));
        row.set("reason", ban.reason);
        row.set("placed", formatTime(ban.placedAt));
        row.set("expires", ban.expiresAt ? formatTime(*ban.expiresAt) : "permanent");
        rows.push_back(row);
    }
    data.set("q", prefix);
    data.set("bans", rows);
    data.set("hasBans", !bans.empty());
    data.set("capped", found.capped);
    data.set("cap", std::to_string(kMaxPrefixMatches));
    if (list.from) {
        data.set("first", true);
    }
    // front and back need at least one ban. An empty page read from a position still gets its link
    // to the start.
    if (!bans.empty()) {
        // Newer bans lie before a page read from a position (the one it came
        // from at least), older ones after a page read towards the newer.
        if (list.newer ? more : list.from.has_value()) {
            data.set("prev", positionText(bans.front()));
        }
        // A page read towards the newer was reached from an older one, so older bans follow it
        // even when more is false.
        if (list.newer || more) {
            data.set("next", positionText(bans.back()));
        }
    }
    return htmlResponse(200, renderPage(public_templates::kNav, public_templates::kBanList, data));
}

// Serves both the plain view and a refused appeal; the latter brings its own status, an error, and
// the draft to put back in the form.
Response PublicSite::banPage(const Request& req, PlayerId player, int status,
                             const std::string& error, const std::string& draft) {
    mustache::data data;
    data.set("title", "Player " + std::to_string(player));
    data.set("player", std::to_string(player));
    data.set("maxChars", std::to_string(kMaxAppealChars));
    if (FormFields::parse(req.query).text("sent") == "1") {
        data.set("sent", true);
    }
    if (!error.empty()) {
        data.set("error", error);
    }
    data.set("draft", draft);
    const auto active = store_.activeBan(player, req.now);
    if (active) {
        mustache::data ban;
        ban.set("reason", active->reason);
        ban.set("placed", formatTime(active->placedAt));
        ban.set("expires", active->expiresAt ? formatTime(*active->expiresAt) : "permanent");
        data.set("ban", ban);
    }
    // Anyone may read this page, and anyone may appeal: what an appeal says
    // and what a moderator answered stay in the panel. The page tells only
    // that an appeal is open or answered, and whether that lifted the ban.
    const std::string client = addressKey(req.peer);
    bool openFromHere = false;
    const std::vector<Appeal> appealList = store_.appealsOf(player);
    mustache::data appeals{mustache::data::type::list};
    for (const Appeal& appeal : appealList) {
        // An answered appeal is not marked as the reader's own. The source is compared with the
        // same address key that postAppeal files it under.
        const bool yours = !appeal.answeredAt && appeal.source == client;
        // Only an open appeal against the current ban counts. One left open on an earlier ban does
        // not hide the form.
        openFromHere = openFromHere || (active && appeal.banId == active->id && yours);
        mustache::data item;
        item.set("at", formatTime(appeal.at));
        item.set("yours", yours);
        if (appeal.answeredAt) {
            item.set("answered", true);
            item.set("answeredAt", formatTime(*appeal.answeredAt));
            item.set("liftedBan", appeal.liftedBan);
        }
        appeals.push_back(item);
    }
    data.set("appeals", appeals);
    data.set("hasAppeals", !appealList.empty());
    // Only a carrier for headers: the token must be in the data before the page is rendered, so
    // any cookie formToken sets is collected here and copied to the page afterwards.
    Response cookies;
    if (active && !openFromHere) {
        data.set("canAppeal", true);
        const std::string token = formToken(req, cookies, settings_.secureCookies);
        data.set("csrf", token);
    }
    Response page =
        htmlResponse(status, renderPage(public_templates::kNav, public_templates::kBan, data));
    page.headers.insert(page.headers.end(), cookies.headers.begin(), cookies.headers.end());
    return page;
}

Response PublicSite::postAppeal(const Request& req) {
    if (!originAllowed(req)) {
        return messagePage(403, "Refused", "The form came from another site.");
    }
    const FormFields form = FormFields::parse(req.body);
    if (!formTokenMatches(req, form)) {
        return messagePage(403, "Refused",
                           "The form's token is missing or stale. Reload the page and try again.");
    }
    const auto player = parsePlayerId(form.text("player"));
    if (!player) {
        return messagePage(400, "Not a player id", "A player id is a number from 1 up.");
    }
    const std::string text = form.text("text");
    if (text.empty() || !isCleanText(text, kMaxAppealChars, true)) {
        // A text up to four times too long is handed back so that its writer can shorten it;
        // anything longer or not clean is dropped.
        std::string draft = isCleanText(text, kMaxAppealChars * 4, true) ? text : std::string();
        return later(false, [this, req, player = *player, draft = std::move(draft)] {
            return banPage(req, player, 400,
                           "An appeal is 1 to " + std::to_string(kMaxAppealChars) +
                               " characters of plain text.",
                           draft);
        });
    }
    const std::string client = addressKey(req.peer);
    // Taken after the checks above, so a mistyped or overlong appeal does not use up the hourly
    // allowance.
    const auto verdict = appealLimiter_.take(client, req.now);
    if (!verdict.allowed) {
        return retryAfter(messagePage(429, "Too many appeals",
                                      "Too many appeals came from your address. Try again "
                                      "later."),
                          verdict.retryAfterMillis);
    }
    // Refused above on the I/O thread; only what the database decides waits
    // for a worker.
    return later(false, [this, req, player = *player, text, client] {
        return fileAppeal(req, player, text, client);
    });
}

Response PublicSite::fileAppeal(const Request& req, PlayerId player, const std::string& text,
                                const std::string& client) {
    const AppealOutcome outcome =
        store_.addAppeal(player, text, client, networkOf(req.peer), settings_.appeals, req.now);
    switch (outcome.verdict) {
        case AppealVerdict::Filed:
            // The redirect makes the browser fetch the page with GET, so a reload does not send
            // the appeal again.
            return seeOther("/ban/" + std::to_string(player) + "?sent=1");
        case AppealVerdict::NotBanned:
            // Without an active ban the page offers no form, so the draft is not passed on.
            return banPage(req, player, 409, "This player has no active ban.", {});
        case AppealVerdict::OpenFromSource:
            return banPage(req, player, 409,
                           "An appeal from your address is already open for this ban: wait for "
                           "its answer.",
                           {});
        case AppealVerdict::OpenFromNetwork:
            // From here on the refusals pass the text back, so the writer need not type it again.
            return banPage(req, player, 409,
                           "Your network has as many open appeals on this ban as it may have: "
                           "wait for their answers.",
                           text);
        case AppealVerdict::SourceFull:
            return banPage(req, player, 409,
                           "Your address has as many open appeals as it may have: wait for their "
                           "answers.",
                           text);
        case AppealVerdict::NetworkFull:
            return banPage(req, player, 409,
                           "Your network has as many open appeals as it may have: wait for their "
                           "answers.",
                           text);
        case AppealVerdict::AllFull:
            // 503 and not 409, because the server is full and the sender has not reached a limit
            // of his own.
            return banPage(req, player, 503,
                           "As many appeals are open as the server keeps, each from a network of "
                           "its own: try again later.",
                           text);
    }
    // Reached only if the verdict is none of the values handled above.
    return messagePage(500, "Server error", "The request could not be handled.");
}

Response PublicSite::api(const Request& req) {
    if (req.method != "GET") {
        Response response = jsonError(405, "use GET");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    const auto verdict = apiLimiter_.take(req.peer, req.now);
    if (!verdict.allowed) {
        return retryAfter(jsonError(429, "too many requests from this address"),
                          verdict.retryAfterMillis);
    }
    const FormFields query = FormFields::parse(req.query);
    // An absent parameter and an empty one get different errors: "ids is missing" here, "ids is
    // empty" from parseIds.
    const auto idsText = query.get("ids");
    if (!idsText) {
        return jsonError(400, "ids is missing");
    }
    std::string error;
    std::vector<PlayerId> ids = parseIds(*idsText, error);
    // The error text is the sign of failure, not the empty list that comes with it.
    if (!error.empty()) {
        return jsonError(400, error);
    }
    // Answered from the ban index in memory, like GetBanList: no database
    // work, so no worker.
    return apiAnswer(ids, req.now);
}

Response PublicSite::apiAnswer(const std::vector<PlayerId>& ids, int64_t now) {
    const auto answers = store_.banAnswers(ids, now);
    nlohmann::json list = nlohmann::json::array();
    for (const PlayerId id : ids) {
        // An id the store returned nothing for still gets an entry: not banned, score 0, no
        // expiry. The result thus has one entry per id, in the order asked.
        const BanAnswer* found = nullptr;
        for (const BanAnswer& answer : answers) {
            if (answer.player == id) {
                found = &answer;
            }
        }
        // The id is sent as text because JavaScript numbers are exact only up to 2^53:
        // 9007199254740993 would be read as 9007199254740992.
        nlohmann::json item = {{"id", std::to_string(id)},
                               {"banned", found != nullptr && found->banned},
                               {"score", found != nullptr ? found->score : 0},
                               {"expires", nullptr}};
        // Null stays for an entry without an expiry, banned or not, so a client has to read it
        // together with "banned".
        if (found != nullptr && found->expiresAt) {
            item["expires"] = *found->expiresAt;
        }
        list.push_back(std::move(item));
    }
    return jsonResponse(200, list);
}

}  // namespace mv::server
