#include "server/panel/panel.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <semaphore>
#include <string_view>
#include <utility>
#include <vector>

#include "server/panel/ban_transfer.h"
#include "server/panel/html_page.h"
#include "server/panel/web_form.h"

namespace mv::server {
namespace {

// Each argon2id hash takes 64 MiB; this many at once at most.
constexpr std::ptrdiff_t kHashSlots = 2;
// A log-in that cannot get a slot in this time is told to try again.
constexpr auto kHashSlotWait = std::chrono::seconds(10);
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxLoginAddresses = 10000;
constexpr int64_t kFloodsShown = 20;

constexpr std::array<std::string_view, 5> kReasonPresets = {"Cheating", "Abusive chat", "Griefing",
                                                            "Impersonation", "Other"};

struct Duration {
    std::string_view key;
    std::string_view label;
    std::optional<Millis> millis;  // none: permanent
};
constexpr Millis kDay = 24LL * 3600 * 1000;
const std::array<Duration, 4> kDurations = {{{"1d", "1 day", kDay},
                                             {"7d", "7 days", 7 * kDay},
                                             {"30d", "30 days", 30 * kDay},
                                             {"permanent", "permanent", std::nullopt}}};

// Notices after a redirect come from this table only: nothing in the query
// string is ever shown as it came.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNotices = {{
    {"banned", "The ban is placed."},
    {"unbanned", "The ban is lifted."},
    {"stillbanned",
     "The ban is lifted, but the player is still banned by another active ban: see Bans below."},
    {"banchanged", "The ban is changed."},
    {"confirmed", "The reports are confirmed."},
    {"denied", "The reports are denied."},
    {"deniedlifted", "The reports are denied, and the automatic ban they placed is lifted."},
    {"noted", "The note is added."},
    {"answered", "The appeal is answered."},
    {"created", "The account is created."},
    {"changed", "The account is changed."},
    {"password", "The password is set, and every session of the account has ended."},
    {"ownpassword", "Your password is set, and your other sessions have ended."},
    {"unlocked", "The account is unlocked: no address is locked out of it now."},
    {"imported", "The import is done."},
    {"ready", "The administrator account is ready: log in."},
    {"signedout", "You are logged out."},
    {"already", "The player is already banned; the reports are confirmed."},
}};

std::counting_semaphore<kHashSlots>& hashSlots() {
    static std::counting_semaphore<kHashSlots> slots{kHashSlots};
    return slots;
}

class HashSlot {
public:
    HashSlot() : held_(hashSlots().try_acquire_for(kHashSlotWait)) {}
    ~HashSlot() {
        if (held_) {
            hashSlots().release();
        }
    }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// A hash of a random password: unknown names are checked against it.
const std::string& dummyHash() {
    static const std::string hash = [] {
        auto made = hashPassword(randomHex(kTokenBytes));
        return made.value_or(std::string());
    }();
    return hash;
}

size_t codePoints(std::string_view text) {
    size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Why a new password is refused, or "".
std::string passwordProblem(const std::string& password) {
    if (password.size() > kMaxPasswordBytes || !isCleanText(password, kMaxPasswordBytes, false)) {
        return "The password is too long or holds control characters.";
    }
    if (codePoints(password) < kMinPasswordChars) {
        return "The password needs at least " + std::to_string(kMinPasswordChars) + " characters.";
    }
    return {};
}

std::string nameProblem(const std::string& name) {
    if (name.empty() || !isCleanText(name, kMaxAccountNameChars, false) || name.front() == ' ' ||
        name.back() == ' ') {
        return "A name is 1 to " + std::to_string(kMaxAccountNameChars) +
               " characters of plain text without leading or trailing spaces.";
    }
    return {};
}

std::string_view roleName(Role role) {
    return role == Role::Administrator ? "administrator" : "moderator";
}

std::optional<Role> parseRole(std::string_view text) {
    if (text == "administrator") {
        return Role::Administrator;
    }
    if (text == "moderator") {
        return Role::Moderator;
    }
    return std::nullopt;
}

std::string sessionCookie(const std::string& value, int64_t maxAgeSeconds, bool secure) {
    std::string cookie =
        std::string(kSessionCookie) + "=" + value +
        "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(maxAgeSeconds);
    if (secure) {
        cookie += "; Secure";
    }
    return cookie;
}

// The form token of a page without a session: the browser's existing one
// when it has a well-formed one, else a new one that `response` sets.
std::string formToken(const Request& req, Response& response, bool secure) {
    if (auto existing = cookieValue(req, kFormCookie); existing && looksLikeToken(*existing)) {
        return *existing;
    }
    std::string token = randomHex(kTokenBytes);
    std::string cookie =
        std::string(kFormCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/";
    if (secure) {
        cookie += "; Secure";
    }
    response.headers.emplace_back("Set-Cookie", std::move(cookie));
    return token;
}

bool formTokenMatches(const Request& req, const FormFields& form) {
    const auto cookie = cookieValue(req, kFormCookie);
    const auto field = form.get("csrf");
    return cookie && field && looksLikeToken(*cookie) && sameToken(*cookie, *field);
}

void setNotice(mustache::data& data, const FormFields& query) {
    const std::string code = query.text("msg");
    for (const auto& [key, text] : kNotices) {
        if (key == code) {
            data.set("notice", std::string(text));
        }
    }
}

int64_t pageNumber(const FormFields& query) {
    const auto page = parseDecimal(query.text("page"));
    if (!page || *page < 1) {
        return 1;
    }
    return std::min<int64_t>(*page, kMaxPageNumber);
}

std::string expiryText(const std::optional<Millis>& expiresAt) {
    return expiresAt ? formatTime(*expiresAt) : std::string("permanent");
}

mustache::data banData(const Ban& ban, Millis now) {
    mustache::data item;
    item.set("id", std::to_string(ban.id));
    item.set("player", std::to_string(ban.player));
    item.set("reason", ban.reason);
    item.set("placedBy", ban.placedBy);
    if (!ban.importedBy.empty()) {
        item.set("importedBy", ban.importedBy);
    }
    if (ban.changedAt) {
        item.set("changedBy", ban.changedBy);
        item.set("changedAt", formatTime(*ban.changedAt));
    }
    item.set("placedAt", formatTime(ban.placedAt));
    item.set("expires", expiryText(ban.expiresAt));
    item.set("active", isActive(ban, now));
    if (ban.liftedAt) {
        item.set("lifted", true);
        item.set("liftedBy", ban.liftedBy);
        item.set("liftedAt", formatTime(*ban.liftedAt));
        item.set("liftReason", ban.liftReason);
    }
    return item;
}

mustache::data appealData(const Appeal& appeal) {
    mustache::data item;
    item.set("id", std::to_string(appeal.id));
    item.set("player", std::to_string(appeal.player));
    item.set("banId", std::to_string(appeal.banId));
    item.set("text", appeal.text);
    item.set("source", appeal.source);
    item.set("at", formatTime(appeal.at));
    if (appeal.answeredAt) {
        item.set("answered", true);
        item.set("answeredBy", appeal.answeredBy);
        item.set("answeredAt", formatTime(*appeal.answeredAt));
        item.set("answer", appeal.answer);
        item.set("liftedBan", appeal.liftedBan);
    } else {
        item.set("open", true);
    }
    return item;
}

// The reason a ban form describes, or "" with `problem` set.
std::string banReason(const FormFields& form, std::string& problem) {
    const std::string preset = form.text("preset");
    const std::string text = form.text("reason");
    bool known = false;
    for (const auto name : kReasonPresets) {
        known = known || name == preset;
    }
    if (!known) {
        problem = "Choose one of the reasons.";
        return {};
    }
    std::string reason;
    if (preset == "Other") {
        reason = text;
    } else {
        reason = text.empty() ? preset : preset + ": " + text;
    }
    if (reason.empty() || !isCleanText(reason, kMaxReasonChars, false)) {
        problem = "The reason is empty (write one for \"Other\"), longer than " +
                  std::to_string(kMaxReasonChars) + " characters, or not plain text.";
        return {};
    }
    return reason;
}

const Duration* findDuration(std::string_view key) {
    for (const auto& duration : kDurations) {
        if (duration.key == key) {
            return &duration;
        }
    }
    return nullptr;
}

void addBanFormOptions(mustache::data& data) {
    mustache::data presets{mustache::data::type::list};
    for (const auto name : kReasonPresets) {
        presets.push_back(mustache::data("name", std::string(name)));
    }
    mustache::data durations{mustache::data::type::list};
    for (const auto& duration : kDurations) {
        mustache::data item;
        item.set("key", std::string(duration.key));
        item.set("label", std::string(duration.label));
        item.set("selected", duration.key == "7d");
        durations.push_back(item);
    }
    data.set("presets", presets);
    data.set("durations", durations);
}

// What the change form of an active ban asks for, or empty with `problem`
// set. "keep" in either field leaves that part as it is.
std::optional<BanChange> banChange(const FormFields& form, const Ban& ban, Millis now,
                                   std::string& problem) {
    BanChange change{ban.reason, ban.expiresAt};
    const bool keepReason = form.text("preset") == "keep";
    const std::string durationKey = form.text("duration");
    const bool keepExpiry = durationKey == "keep";
    if (keepReason && keepExpiry) {
        problem = "Choose a new reason, a new duration, or both.";
        return std::nullopt;
    }
    if (keepReason && !form.text("reason").empty()) {
        problem = "Details go with a new reason: choose one, or leave the details empty.";
        return std::nullopt;
    }
    if (!keepReason) {
        change.reason = banReason(form, problem);
        if (!problem.empty()) {
            return std::nullopt;
        }
    }
    if (!keepExpiry) {
        const Duration* duration = findDuration(durationKey);
        if (duration == nullptr) {
            problem = "Choose one of the durations.";
            return std::nullopt;
        }
        change.expiresAt =
            duration->millis ? std::optional<Millis>(now + *duration->millis) : std::nullopt;
    }
    return change;
}

// ---- templates ----

constexpr std::string_view kNavSignedOut =
    "<header><strong>Morvellan moderators' panel</strong></header>\n";

constexpr std::string_view kNav =
    "<header><strong>Morvellan</strong> &#160; <a href=\"/\">Cases</a>"
    "<a href=\"/appeals\">Appeals</a><a href=\"/audit\">Audit log</a>"
    "<a href=\"/export?format=csv\">Export CSV</a><a href=\"/export?format=json\">Export JSON</a>"
    "{{#admin}}<a href=\"/accounts\">Accounts</a><a href=\"/import\">Import</a>{{/admin}}"
    "<span class=\"me\">{{me}} ({{myRole}})</span> "
    "<form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" "
    "value=\"{{csrf}}\"><button type=\"submit\">Log out</button></form></header>\n";

constexpr std::string_view kSetupBody =
    "<h1>Create the first administrator</h1>\n"
    "{{#error}}<p class=\"error\" id=\"error\">{{error}}</p>{{/error}}\n"
    "<form class=\"box\" method=\"post\" action=\"/setup\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<input type=\"hidden\" name=\"token\" value=\"{{token}}\">\n"
    "<label>Name <input name=\"name\" id=\"name\" required maxlength=\"64\"></label>\n"
    "<label>Password (at least {{minPassword}} characters) <input type=\"password\" "
    "name=\"password\" id=\"password\" required></label>\n"
    "<button type=\"submit\" id=\"create\">Create</button>\n"
    "</form>\n";

constexpr std::string_view kLoginBody =
    "<h1>Log in</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}</p>{{/notice}}\n"
    "{{#error}}<p class=\"error\" id=\"error\">{{error}}</p>{{/error}}\n"
    "<form class=\"box\" method=\"post\" action=\"/login\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<label>Name <input name=\"name\" id=\"name\" required value=\"{{name}}\"></label>\n"
    "<label>Password <input type=\"password\" name=\"password\" id=\"password\" "
    "required></label>\n"
    "<button type=\"submit\" id=\"login\">Log in</button>\n"
    "</form>\n";

constexpr std::string_view kQueueBody =
    "<h1>Cases</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}</p>{{/notice}}\n"
    "<form method=\"get\" action=\"/player\"><label>Player id <input name=\"id\" "
    "inputmode=\"numeric\"></label> <button type=\"submit\">Open</button></form>\n"
    "{{^cases}}<p class=\"muted\">No open cases.</p>{{/cases}}\n"
    "{{#hasCases}}<table id=\"cases\"><tr><th>Player</th><th>Weight</th>"
    "<th>Reporters</th><th>Undecided</th><th>Reports</th><th>Last report</th><th>Banned</th></tr>\n"
    "{{#cases}}<tr><td><a href=\"/player/{{player}}\">{{player}}</a></td><td>{{weight}}</td>"
    "<td>{{reporters}}</td><td>{{open}}</td><td>{{reports}}</td><td>{{last}}</td>"
    "<td>{{#banned}}yes{{/banned}}{{^banned}}no{{/banned}}</td></tr>\n{{/cases}}"
    "</table>{{/hasCases}}\n"
    "<p>{{#prev}}<a href=\"/?page={{prev}}\">Previous</a> {{/prev}}"
    "{{#next}}<a href=\"/?page={{next}}\">Next</a>{{/next}}</p>\n"
    "{{#hasFloods}}<h2>Reports not stored</h2>\n"
    "<p class=\"muted\">Networks past their hourly storage cap in the last day: their "
    "further reports were only counted.</p>\n"
    "<table id=\"floods\"><tr><th>Network</th><th>Hour</th><th>Reports</th></tr>\n"
    "{{#floods}}<tr><td>{{network}}</td><td>{{hour}}</td><td>{{reports}}</td></tr>\n"
    "{{/floods}}</table>{{/hasFloods}}\n";

constexpr std::string_view kBanFields =
    "<label>Reason <select name=\"preset\">{{#presets}}<option>{{name}}</option>"
    "{{/presets}}</select></label>\n"
    "<label>Details (needed for Other) <input name=\"reason\" maxlength=\"500\"></label>\n";

constexpr std::string_view kPlayerBody =
    "<h1>Player {{player}}</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}</p>{{/notice}}\n"
    "{{#summary}}<p>Weight {{weight}}; {{reporters}} distinct reporters ({{open}} undecided); "
    "{{reports}} reports from {{first}} to {{last}}.</p>{{/summary}}\n"
    "{{^summary}}<p class=\"muted\">No reports against this player.</p>{{/summary}}\n"
    "{{#hasOpen}}"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/confirm\" id=\"confirm\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<strong>Confirm the reports</strong>\n"
    "{{^activeBan}}{{> banFields}}"
    "<label>Ban for <select name=\"duration\"><option value=\"none\">no ban</option>"
    "{{#durations}}<option value=\"{{key}}\"{{#selected}} selected{{/selected}}>{{label}}</option>"
    "{{/durations}}</select></label>\n{{/activeBan}}"
    "<button type=\"submit\" id=\"confirm-button\">Confirm</button></form>\n"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/deny\" id=\"deny\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<strong>Deny the reports</strong> (the reporters lose standing) "
    "<button type=\"submit\" id=\"deny-button\">Deny</button></form>\n"
    "{{/hasOpen}}"
    "{{#activeBan}}"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/unban\" id=\"unban\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<input type=\"hidden\" name=\"ban\" value=\"{{id}}\">\n"
    "<strong>Lift the ban</strong> ({{reason}}, until {{expires}})\n"
    "<label>Why <input name=\"reason\" id=\"unban-reason\" required maxlength=\"500\"></label>\n"
    "<button type=\"submit\" id=\"unban-button\">Lift</button></form>\n"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/change\" id=\"change\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<input type=\"hidden\" name=\"ban\" value=\"{{id}}\">\n"
    "<strong>Change the ban</strong> (a new duration counts from now)\n"
    "<label>Reason <select name=\"preset\"><option value=\"keep\">keep: {{reason}}</option>"
    "{{#presets}}<option>{{name}}</option>{{/presets}}</select></label>\n"
    "<label>Details (needed for Other) <input name=\"reason\" maxlength=\"500\"></label>\n"
    "<label>For <select name=\"duration\"><option value=\"keep\">keep: until {{expires}}"
    "</option>{{#durations}}<option value=\"{{key}}\">{{label}}</option>{{/durations}}"
    "</select></label>\n"
    "<button type=\"submit\" id=\"change-button\">Change</button></form>\n"
    "{{/activeBan}}"
    "{{^activeBan}}"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/ban\" id=\"ban\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<strong>Ban</strong>\n{{> banFields}}"
    "<label>For <select name=\"duration\">{{#durations}}<option value=\"{{key}}\""
    "{{#selected}} selected{{/selected}}>{{label}}</option>{{/durations}}</select></label>\n"
    "<button type=\"submit\" id=\"ban-button\">Ban</button></form>\n"
    "{{/activeBan}}"
    "<h2>Reports</h2>\n"
    "{{^reports}}<p class=\"muted\">None.</p>{{/reports}}"
    "{{#hasReports}}<table id=\"reports\"><tr><th>Reporter</th><th>At</th><th>From</th>"
    "<th>Counts</th><th>Decision</th></tr>\n"
    "{{#reports}}<tr><td><a href=\"/player/{{reporter}}\">{{reporter}}</a></td><td>{{at}}</td>"
    "<td>{{source}}</td><td>{{count}}</td><td>{{decision}}</td></tr>\n{{/reports}}"
    "</table>{{/hasReports}}\n"
    "<h2>Bans</h2>\n"
    "{{^bans}}<p class=\"muted\">None.</p>{{/bans}}"
    "{{#hasBans}}<table id=\"bans\"><tr><th>Reason</th><th>By</th><th>Placed</th><th>Until</th>"
    "<th>Lifted</th></tr>\n"
    "{{#bans}}<tr><td>{{reason}}</td><td>{{placedBy}}{{#importedBy}} (imported by {{importedBy}})"
    "{{/importedBy}}{{#changedBy}}; changed by {{changedBy}} at {{changedAt}}{{/changedBy}}</td>"
    "<td>{{placedAt}}</td>"
    "<td>{{expires}}</td><td>{{#lifted}}{{liftedAt}} by {{liftedBy}}: {{liftReason}}{{/lifted}}"
    "{{^lifted}}{{#active}}active{{/active}}{{^active}}expired{{/active}}{{/lifted}}</td></tr>\n"
    "{{/bans}}</table>{{/hasBans}}\n"
    "<h2>Appeals</h2>\n"
    "{{^appeals}}<p class=\"muted\">None.</p>{{/appeals}}"
    "{{#appeals}}<div class=\"box\"><p>{{at}} from {{source}}:</p><pre>{{text}}</pre>"
    "{{#answered}}<p>Answered by {{answeredBy}} at {{answeredAt}}{{#liftedBan}} (ban lifted)"
    "{{/liftedBan}}:</p><pre>{{answer}}</pre>{{/answered}}"
    "{{#open}}<p><a href=\"/appeals\">Open: answer it</a></p>{{/open}}</div>\n{{/appeals}}"
    "<h2>Notes</h2>\n"
    "{{#notes}}<div><p class=\"muted\">{{author}}, {{at}}:</p><pre>{{text}}</pre></div>\n"
    "{{/notes}}"
    "<form class=\"box\" method=\"post\" action=\"/player/{{player}}/note\" id=\"note\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<label>Note <textarea name=\"text\" id=\"note-text\" required></textarea></label>\n"
    "<button type=\"submit\" id=\"note-button\">Add note</button></form>\n";

constexpr std::string_view kAppealsBody =
    "<h1>Open appeals</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}</p>{{/notice}}\n"
    "{{^appeals}}<p class=\"muted\">No open appeals.</p>{{/appeals}}\n"
    "{{#appeals}}<form class=\"box appeal\" method=\"post\" action=\"/appeals/{{id}}/answer\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<p><a href=\"/player/{{player}}\">Player {{player}}</a>, {{at}}, from {{source}}"
    "{{#banReason}} (banned for: {{banReason}}){{/banReason}}</p>\n"
    "<pre>{{text}}</pre>\n"
    "<label>Answer <textarea name=\"answer\" required></textarea></label>\n"
    "<label><input type=\"checkbox\" name=\"lift\" value=\"1\"> Lift the ban</label>\n"
    "<button type=\"submit\">Answer</button></form>\n{{/appeals}}";

constexpr std::string_view kAccountsBody =
    "<h1>Accounts</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}</p>{{/notice}}\n"
    "<table id=\"accounts\"><tr><th>Name</th><th>Role</th><th>State</th><th>Change</th></tr>\n"
    "{{#accounts}}<tr><td class=\"name\">{{name}}</td><td>{{role}}</td><td>{{#disabled}}disabled"
    "{{/disabled}}{{^disabled}}enabled{{/disabled}}{{#locked}}, <span class=\"locked\">{{locked}}"
    "</span>{{/locked}}</td><td>"
    "<form method=\"post\" action=\"/accounts/role\"><input type=\"hidden\" name=\"csrf\" "
    "value=\"{{csrf}}\"><input type=\"hidden\" name=\"name\" value=\"{{name}}\">"
    "<select name=\"role\"><option value=\"moderator\"{{^isAdministrator}} selected"
    "{{/isAdministrator}}>moderator</option><option value=\"administrator\""
    "{{#isAdministrator}} selected{{/isAdministrator}}>administrator</option></select> "
    "<button type=\"submit\">Set role</button></form>"
    "{{#locked}}<form method=\"post\" action=\"/accounts/unlock\"><input type=\"hidden\" "
    "name=\"csrf\" value=\"{{csrf}}\"><input type=\"hidden\" name=\"name\" value=\"{{name}}\">"
    "<button type=\"submit\">Unlock</button></form>{{/locked}}"
    "<form method=\"post\" action=\"/accounts/{{#disabled}}enable{{/disabled}}"
    "{{^disabled}}disable{{/disabled}}\"><input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<input type=\"hidden\" name=\"name\" value=\"{{name}}\"><button type=\"submit\">"
    "{{#disabled}}Enable{{/disabled}}{{^disabled}}Disable{{/disabled}}</button></form>"
    "<form method=\"post\" action=\"/accounts/password\"><input type=\"hidden\" name=\"csrf\" "
    "value=\"{{csrf}}\"><input type=\"hidden\" name=\"name\" value=\"{{name}}\">"
    "<input type=\"password\" name=\"password\" placeholder=\"new password\" required> "
    "<button type=\"submit\">Set password</button></form>"
    "</td></tr>\n{{/accounts}}</table>\n"
    "<form class=\"box\" method=\"post\" action=\"/accounts/create\" id=\"create\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<strong>New account</strong>\n"
    "<label>Name <input name=\"name\" id=\"new-name\" required maxlength=\"64\"></label>\n"
    "<label>Password (at least {{minPassword}} characters) <input type=\"password\" "
    "name=\"password\" id=\"new-password\" required></label>\n"
    "<label>Role <select name=\"role\"><option value=\"moderator\">moderator</option>"
    "<option value=\"administrator\">administrator</option></select></label>\n"
    "<button type=\"submit\" id=\"create-button\">Create</button></form>\n";

constexpr std::string_view kAuditBody =
    "<h1>Audit log</h1>\n"
    "<table id=\"audit\"><tr><th>At</th><th>Who</th><th>What</th><th>Subject</th><th>Before</th>"
    "<th>After</th></tr>\n"
    "{{#entries}}<tr><td>{{at}}</td><td>{{actor}}</td><td>{{action}}</td><td>{{subject}}</td>"
    "<td><pre>{{before}}</pre></td><td><pre>{{after}}</pre></td></tr>\n{{/entries}}</table>\n"
    "<p><a href=\"/audit\">Newest</a>{{#next}} <a href=\"/audit?before={{next}}\">Older</a>"
    "{{/next}}</p>\n";

constexpr std::string_view kImportBody =
    "<h1>Import bans</h1>\n"
    "{{#notice}}<p class=\"notice\" id=\"notice\">{{notice}}{{#counts}} {{added}} added, "
    "{{present}} already present.{{/counts}}</p>{{/notice}}\n"
    "{{#hasErrors}}<div class=\"error\" id=\"errors\"><p>Nothing was imported:</p><ul>"
    "{{#errors}}<li>{{line}}</li>{{/errors}}</ul></div>{{/hasErrors}}\n"
    "{{#hasConflicts}}<div class=\"error\" id=\"conflicts\"><p>Nothing was imported: these rows "
    "would give a player a second active ban. Lift one of them first, or leave the row out.</p>"
    "<ul>{{#conflicts}}<li>{{line}}</li>{{/conflicts}}</ul></div>{{/hasConflicts}}\n"
    "<p>Paste a file as the export writes it, CSV or JSON (at most {{maxBytes}} bytes).</p>\n"
    "<form class=\"box\" method=\"post\" action=\"/import\">\n"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">\n"
    "<label>Bans <textarea name=\"data\" required></textarea></label>\n"
    "<button type=\"submit\">Import</button></form>\n";

mustache::data withBanFields(mustache::data data) {
    data.set("banFields", mustache::partial([] { return std::string(kBanFields); }));
    return data;
}

}  // namespace

std::optional<std::string> hashPassword(const std::string& password) {
    ensureSodium();
    HashSlot slot;
    if (!slot.held()) {
        return std::nullopt;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return std::nullopt;
    }
    return std::string(hash);
}

PasswordCheck checkPassword(const std::string& password, const std::string& hash) {
    ensureSodium();
    const bool usable = !hash.empty() && hash.size() < crypto_pwhash_STRBYTES;
    const std::string& checked = usable ? hash : dummyHash();
    HashSlot slot;
    if (!slot.held()) {
        return PasswordCheck::Busy;
    }
    const bool match =
        !checked.empty() &&
        crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
    return usable && match ? PasswordCheck::Match : PasswordCheck::NoMatch;
}

struct Panel::Context {
    const Request& req;
    Session session;
    std::string tokenHash;  // of the session's own token
    FormFields query;
    FormFields form;
    mustache::data page() const {
        mustache::data data;
        data.set("me", session.accountName);
        data.set("myRole", std::string(roleName(session.role)));
        data.set("admin", session.role == Role::Administrator);
        data.set("csrf", session.csrfToken);
        setNotice(data, query);
        return data;
    }
    bool admin() const { return session.role == Role::Administrator; }
};

Panel::Panel(Store& store, const ServerSettings& settings)
    : store_(store),
      settings_(settings),
      loginLimiter_(kLoginsPerMinute, 60 * 1000, kMaxLoginAddresses) {
    ensureSodium();
}

Response Panel::handle(const Request& req) {
    try {
        return route(req);
    } catch (const StoreError&) {
        return messagePage(503, "Database unavailable",
                           "The database did not answer. Try again in a moment.");
    } catch (const std::exception&) {
        return messagePage(500, "Server error", "The request could not be handled.");
    }
}

Response Panel::route(const Request& req) {
    const std::string& path = req.path;
    const bool post = req.method == "POST";
    if (req.method != "GET" && !post) {
        return messagePage(405, "Method not allowed", "This page takes GET and POST only.");
    }
    if (post && !originAllowed(req)) {
        return messagePage(403, "Refused", "The form came from another site.");
    }
    if (path == "/style.css") {
        return styleSheet();
    }
    if (path == "/setup") {
        return setupPage(req);
    }
    if (path == "/login") {
        return loginPage(req);
    }

    const auto token = cookieValue(req, kSessionCookie);
    std::optional<Session> session;
    if (token && looksLikeToken(*token)) {
        session = store_.session(sha256Hex(*token), req.now);
    }
    if (!session) {
        if (post) {
            return messagePage(403, "Not logged in", "Log in first.");
        }
        return seeOther("/login");
    }
    Context ctx{req, *session, sha256Hex(*token), FormFields::parse(req.query),
                post ? FormFields::parse(req.body) : FormFields{}};
    if (post) {
        const auto field = ctx.form.get("csrf");
        if (!field || !sameToken(*field, ctx.session.csrfToken)) {
            return messagePage(403, "Refused",
                               "The form's token is missing or stale. Reload the page and try "
                               "again.");
        }
    }

    if (path == "/logout") {
        return post ? logout(req, ctx) : seeOther("/");
    }
    if (path == "/" && !post) {
        return queuePage(ctx);
    }
    if (path == "/player" && !post) {
        const auto id = parsePlayerIdText(ctx.query.text("id"));
        return id ? seeOther("/player/" + std::to_string(*id))
                  : messagePage(400, "Not a player id", "A player id is a number from 1 up.");
    }
    constexpr std::string_view kPlayer = "/player/";
    if (path.starts_with(kPlayer)) {
        const std::string_view rest = std::string_view(path).substr(kPlayer.size());
        const size_t slash = rest.find('/');
        const auto player = parsePlayerIdText(rest.substr(0, slash));
        if (!player) {
            return messagePage(404, "Not found", "There is no such player page.");
        }
        if (slash == std::string_view::npos) {
            return post ? messagePage(405, "Method not allowed", "Use the forms.")
                        : playerPage(ctx, *player);
        }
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
        const std::string_view id = std::string_view(path).substr(
            kAppeals.size(), path.size() - kAppeals.size() - std::string_view("/answer").size());
        const auto appealId = parseDecimal(id);
        if (!appealId) {
            return messagePage(404, "Not found", "There is no such appeal.");
        }
        return answerAppeal(ctx, *appealId);
    }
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

Response Panel::setupPage(const Request& req) {
    const bool post = req.method == "POST";
    Response response;
    const FormFields fields = FormFields::parse(post ? req.body : req.query);
    const std::string token = fields.text("token");
    if (store_.accountCount() > 0) {
        return messagePage(404, "Already set up",
                           "The first administrator exists; further accounts are made on the "
                           "Accounts page.");
    }
    if (!looksLikeToken(token)) {
        return messagePage(404, "Not found", "The set-up link is not complete.");
    }
    mustache::data data;
    data.set("title", "Set up");
    data.set("minPassword", std::to_string(kMinPasswordChars));
    data.set("token", token);
    std::string problem;
    if (post) {
        if (!formTokenMatches(req, fields)) {
            return messagePage(403, "Refused",
                               "The form's token is missing or stale. Open the link again.");
        }
        const std::string name = fields.text("name");
        const std::string password = fields.text("password");
        problem = nameProblem(name);
        if (problem.empty()) {
            problem = passwordProblem(password);
        }
        if (problem.empty()) {
            const auto hash = hashPassword(password);
            if (!hash) {
                return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
            }
            // The token is spent only by a request that can succeed, so a
            // typo in the password does not burn the link.
            if (!store_.consumeSetupToken(sha256Hex(token), req.now)) {
                return messagePage(403, "Link not valid",
                                   "The set-up link is used or expired. Start the server again "
                                   "for a new one.");
            }
            if (!store_.createAccount(name, *hash, Role::Administrator, "setup", req.now)) {
                return messagePage(409, "Name taken", "That name is taken.");
            }
            return seeOther("/login?msg=ready");
        }
        data.set("error", problem);
    }
    data.set("csrf", formToken(req, response, settings_.secureCookies));
    Response page =
        htmlResponse(problem.empty() ? 200 : 400, renderPage(kNavSignedOut, kSetupBody, data));
    page.headers.insert(page.headers.end(), response.headers.begin(), response.headers.end());
    return page;
}

Response Panel::loginPage(const Request& req) {
    const bool post = req.method == "POST";
    Response extra;
    mustache::data data;
    data.set("title", "Log in");
    int status = 200;
    if (post) {
        const FormFields form = FormFields::parse(req.body);
        if (!formTokenMatches(req, form)) {
            return messagePage(403, "Refused",
                               "The form's token is missing or stale. Reload the page and try "
                               "again.");
        }
        const std::string client = addressKey(req.peer);
        if (const auto verdict = loginLimiter_.take(client, req.now); !verdict.allowed) {
            Response response = messagePage(429, "Too many attempts",
                                            "Too many log-in attempts from your address. Wait a "
                                            "minute.");
            response.headers.emplace_back("Retry-After",
                                          std::to_string((verdict.retryAfterMillis + 999) / 1000));
            return response;
        }
        const std::string name = form.text("name");
        const std::string password = form.text("password");
        std::optional<Account> account;
        if (!name.empty() && name.size() <= kMaxAccountNameChars * 4 &&
            password.size() <= kMaxPasswordBytes) {
            account = store_.accountByName(name);
        }
        // Locks are per address: failures from elsewhere never close the
        // account to this client.
        const bool usable = account && !account->disabled &&
                            store_.loginLockedUntil(account->name, client, req.now) == 0;
        const PasswordCheck check =
            checkPassword(password, usable ? account->passwordHash : std::string());
        if (check == PasswordCheck::Busy) {
            return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
        }
        if (usable && check == PasswordCheck::Match) {
            store_.recordLoginSuccess(account->name, client);
            if (crypto_pwhash_str_needs_rehash(account->passwordHash.c_str(),
                                               crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                               crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
                if (const auto fresh = hashPassword(password)) {
                    store_.setPasswordHash(account->name, *fresh, account->name, req.now);
                }
            }
            // A session the browser held before ends here: the new one
            // never shares an id with anything planted earlier.
            if (const auto previous = cookieValue(req, kSessionCookie)) {
                store_.deleteSession(sha256Hex(*previous));
            }
            // Log-ins are rare enough to carry the clean-up of sessions
            // nobody will use again.
            store_.deleteExpiredSessions(req.now);
            const std::string token = randomHex(kTokenBytes);
            store_.createSession(sha256Hex(token), account->id, randomHex(kTokenBytes),
                                 req.now + settings_.sessionMillis);
            Response response = seeOther("/");
            response.headers.emplace_back(
                "Set-Cookie",
                sessionCookie(token, settings_.sessionMillis / 1000, settings_.secureCookies));
            return response;
        }
        // Only a real attempt against an open account counts toward the
        // lock; failures while locked do not stretch it.
        if (usable) {
            store_.recordLoginFailure(account->name, client, settings_.maxLoginFailures,
                                      settings_.lockMillis, req.now);
        }
        data.set("error", kLoginFailed);
        if (isCleanText(name, kMaxAccountNameChars, false)) {
            data.set("name", name);
        }
        status = 401;
    } else {
        setNotice(data, FormFields::parse(req.query));
    }
    data.set("csrf", formToken(req, extra, settings_.secureCookies));
    Response page = htmlResponse(status, renderPage(kNavSignedOut, kLoginBody, data));
    page.headers.insert(page.headers.end(), extra.headers.begin(), extra.headers.end());
    return page;
}

Response Panel::logout(const Request& req, const Context&) {
    if (const auto token = cookieValue(req, kSessionCookie)) {
        store_.deleteSession(sha256Hex(*token));
    }
    Response response = seeOther("/login?msg=signedout");
    response.headers.emplace_back("Set-Cookie", sessionCookie("", 0, settings_.secureCookies));
    return response;
}

Response Panel::queuePage(const Context& ctx) {
    const int64_t page = pageNumber(ctx.query);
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
        row.set("last", formatTime(item.lastReport));
        row.set("banned", item.banned);
        list.push_back(row);
    }
    data.set("cases", list);
    data.set("hasCases", !cases.empty());
    mustache::data floods{mustache::data::type::list};
    const auto floodList = store_.reportFloods(ctx.req.now - kDay, kFloodsShown);
    for (const ReportFlood& flood : floodList) {
        mustache::data row;
        row.set("network", flood.network);
        row.set("hour", formatTime(flood.hour));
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
    return htmlResponse(200, renderPage(kNav, kQueueBody, data));
}

Response Panel::playerPage(const Context& ctx, PlayerId player) {
    const Millis now = ctx.req.now;
    mustache::data data = withBanFields(ctx.page());
    data.set("title", "Player " + std::to_string(player));
    data.set("player", std::to_string(player));
    addBanFormOptions(data);

    if (const auto summary = store_.caseOf(player, now)) {
        mustache::data item;
        item.set("weight", std::to_string(summary->weight));
        item.set("reporters", std::to_string(summary->distinctReporters));
        item.set("open", std::to_string(summary->openReporters));
        item.set("reports", std::to_string(summary->reports));
        item.set("first", formatTime(summary->firstReport));
        item.set("last", formatTime(summary->lastReport));
        data.set("summary", item);
    }
    bool hasOpen = false;
    mustache::data reports{mustache::data::type::list};
    const auto reportList = store_.reportsAgainst(player, kReportsShown);
    for (const Report& report : reportList) {
        mustache::data row;
        row.set("reporter", std::to_string(report.reporter));
        row.set("at", formatTime(report.at));
        row.set("source", report.source);
        row.set("count", std::string(reportCountName(report.count)));
        row.set("decision", std::string(decisionName(report.decision)));
        reports.push_back(row);
        hasOpen = hasOpen || report.decision == Decision::Open;
    }
    data.set("reports", reports);
    data.set("hasReports", !reportList.empty());
    data.set("hasOpen", hasOpen);

    if (const auto active = store_.activeBan(player, now)) {
        data.set("activeBan", banData(*active, now));
    }
    mustache::data bans{mustache::data::type::list};
    const auto banList = store_.bansOf(player);
    for (const Ban& ban : banList) {
        bans.push_back(banData(ban, now));
    }
    data.set("bans", bans);
    data.set("hasBans", !banList.empty());

    mustache::data appeals{mustache::data::type::list};
    for (const Appeal& appeal : store_.appealsOf(player)) {
        appeals.push_back(appealData(appeal));
    }
    data.set("appeals", appeals);

    mustache::data notes{mustache::data::type::list};
    for (const Note& note : store_.notesOf(player)) {
        mustache::data row;
        row.set("author", note.author);
        row.set("at", formatTime(note.at));
        row.set("text", note.text);
        notes.push_back(row);
    }
    data.set("notes", notes);
    return htmlResponse(200, renderPage(kNav, kPlayerBody, data));
}

Response Panel::playerAction(const Context& ctx, PlayerId player, const std::string& action) {
    const Millis now = ctx.req.now;
    const std::string& actor = ctx.session.accountName;
    const std::string back = "/player/" + std::to_string(player);
    if (action == "ban" || action == "confirm") {
        const bool confirm = action == "confirm";
        const std::string durationKey = ctx.form.text("duration");
        const bool wantsBan = !(confirm && durationKey == "none");
        const Duration* duration = nullptr;
        std::string reason;
        const bool alreadyBanned = store_.activeBan(player, now).has_value();
        if (wantsBan && !alreadyBanned) {
            duration = findDuration(durationKey);
            if (duration == nullptr) {
                return messagePage(400, "Not a duration", "Choose one of the durations.");
            }
            std::string problem;
            reason = banReason(ctx.form, problem);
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
            if (decision.decided == 0) {
                return messagePage(409, "Nothing to confirm",
                                   "There are no undecided reports against this player.");
            }
        }
        if (duration != nullptr) {
            NewBan ban;
            ban.player = player;
            ban.reason = reason;
            if (duration->millis) {
                ban.expiresAt = now + *duration->millis;
            }
            if (store_.placeBan(ban, actor, now) == 0) {
                // Another moderator banned him since the check above.
                return messagePage(409, "Already banned",
                                   "The player is already banned; lift that ban first.");
            }
        }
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
        if (!ban || ban->player != player || !isActive(*ban, now)) {
            return messagePage(409, "Not changed", "That ban is not active any more.");
        }
        std::string problem;
        const auto change = banChange(ctx.form, *ban, now, problem);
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

Response Panel::appealsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Appeals");
    mustache::data list{mustache::data::type::list};
    for (const Appeal& appeal : store_.openAppeals(kAppealsShown)) {
        mustache::data item = appealData(appeal);
        item.set("csrf", ctx.session.csrfToken);
        if (const auto ban = store_.ban(appeal.banId)) {
            item.set("banReason", ban->reason);
        }
        list.push_back(item);
    }
    data.set("appeals", list);
    return htmlResponse(200, renderPage(kNav, kAppealsBody, data));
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

Response Panel::accountsPage(const Context& ctx) {
    mustache::data data = ctx.page();
    data.set("title", "Accounts");
    data.set("minPassword", std::to_string(kMinPasswordChars));
    const std::vector<AccountLock> locks = store_.loginLocks(ctx.req.now);
    mustache::data list{mustache::data::type::list};
    for (const Account& account : store_.accounts()) {
        mustache::data row;
        row.set("name", account.name);
        row.set("role", std::string(roleName(account.role)));
        row.set("isAdministrator", account.role == Role::Administrator);
        row.set("disabled", account.disabled);
        row.set("csrf", ctx.session.csrfToken);
        for (const AccountLock& lock : locks) {
            if (lock.account == account.name) {
                row.set("locked", "locked out for " + std::to_string(lock.addresses) +
                                      (lock.addresses == 1 ? " address" : " addresses") +
                                      " until " + formatTime(lock.until));
            }
        }
        list.push_back(row);
    }
    data.set("accounts", list);
    return htmlResponse(200, renderPage(kNav, kAccountsBody, data));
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
        if (!role) {
            problem = "Choose a role.";
        }
        if (!problem.empty()) {
            return messagePage(400, "Not created", problem);
        }
        const auto hash = hashPassword(ctx.form.text("password"));
        if (!hash) {
            return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
        }
        if (!store_.createAccount(name, *hash, *role, actor, now)) {
            return messagePage(409, "Name taken", "That name is taken.");
        }
        return seeOther("/accounts?msg=created");
    }
    // An administrator cannot lock himself out: another one has to do it.
    const bool self = name == actor;
    bool changed = false;
    if (action == "role") {
        const auto role = parseRole(ctx.form.text("role"));
        if (!role) {
            return messagePage(400, "Not changed", "Choose a role.");
        }
        if (self && *role != Role::Administrator) {
            return messagePage(409, "Not changed", "You cannot take your own administrator role.");
        }
        changed = store_.setRole(name, *role, actor, now);
    } else if (action == "disable" || action == "enable") {
        if (self && action == "disable") {
            return messagePage(409, "Not changed", "You cannot disable your own account.");
        }
        changed = store_.setDisabled(name, action == "disable", actor, now);
    } else if (action == "password") {
        const std::string password = ctx.form.text("password");
        if (const std::string problem = passwordProblem(password); !problem.empty()) {
            return messagePage(400, "Not changed", problem);
        }
        const auto hash = hashPassword(password);
        if (!hash) {
            return messagePage(503, "Busy", "The server is busy. Try again in a moment.");
        }
        // Whoever knew the old password is logged out everywhere, except the
        // administrator setting his own here.
        if (!store_.changePassword(name, *hash, actor, self ? ctx.tokenHash : std::string(), now)) {
            return messagePage(404, "Not changed", "There is no such account.");
        }
        return seeOther(self ? "/accounts?msg=ownpassword" : "/accounts?msg=password");
    } else if (action == "unlock") {
        if (!store_.unlockAccount(name, actor, now)) {
            return messagePage(404, "Not changed", "There is no such account.");
        }
        return seeOther("/accounts?msg=unlocked");
    } else {
        return messagePage(404, "Not found", "There is no such action.");
    }
    if (!changed) {
        return messagePage(404, "Not changed", "There is no such account.");
    }
    return seeOther("/accounts?msg=changed");
}

Response Panel::auditPage(const Context& ctx) {
    const int64_t before = parseDecimal(ctx.query.text("before")).value_or(0);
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
    if (more && !entries.empty()) {
        data.set("next", std::to_string(entries.back().id));
    }
    return htmlResponse(200, renderPage(kNav, kAuditBody, data));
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
    if (added && present) {
        mustache::data counts;
        counts.set("added", std::to_string(*added));
        counts.set("present", std::to_string(*present));
        data.set("counts", counts);
    }
    return htmlResponse(200, renderPage(kNav, kImportBody, data));
}

Response Panel::importBans(const Context& ctx) {
    const auto text = ctx.form.get("data");
    BanImport parsed;
    if (!text) {
        parsed.errors.emplace_back("the form holds no file");
    } else {
        parsed = parseBanImport(*text);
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
        return htmlResponse(conflicts ? 409 : 400, renderPage(kNav, kImportBody, data));
    };
    if (!parsed.errors.empty()) {
        return refused(false, parsed.errors);
    }
    const ImportOutcome outcome =
        store_.importBans(parsed.bans, ctx.session.accountName, ctx.req.now);
    if (!outcome.conflicts.empty()) {
        std::vector<std::string> lines;
        for (const ImportConflict& conflict : outcome.conflicts) {
            if (lines.size() == kMaxImportErrors) {
                lines.emplace_back("(more conflicts not shown)");
                break;
            }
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
    return seeOther("/import?msg=imported&added=" + std::to_string(outcome.added) +
                    "&present=" + std::to_string(outcome.present));
}

}  // namespace mv::server
