/*
 * Converts in both directions between the panel's forms and the store: submitted text becomes
 * checked values, and bans, appeals and audit entries become data for the templates. The functions
 * share no mutable state; a refusal comes back as an empty result, in several cases with a
 * sentence for the user. What a form offers and what its check accepts come from the same
 * BanChoices and the same durationOf, so a key written into a page is recognised when it is posted
 * back. A change to a ban runs through the same reason and duration checks as a new one.
 */
#include "server/panel/forms.h"

#include <algorithm>
#include <utility>

#include "server/panel/audit_text.h"
#include "server/panel/panel.h"
#include "server/panel/templates.h"
#include "server/site/cookies.h"

namespace mv::server {
namespace {

// The reason in the moderator's own words, always offered.
constexpr std::string_view kOtherReason = "Other";
// The duration a ban form offers first, when it is on offer.
constexpr int64_t kPreselectedMinutes = 7 * 24 * 60;

// Notices after a redirect come from this table only: nothing in the query
// string is ever shown as it came.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kNotices = {{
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
    {"settings", "The setting is saved."},
    {"zone", "Your time zone is saved."},
    {"webhookadded", "The webhook is added."},
    {"webhookremoved", "The webhook is removed."},
    {"again", "The log-in took too long or came from another address: log in again."},
    {"twofactoroff", "Two-factor log-in is off for your account."},
    {"twofactorreset",
     "The account's second factor is reset: it logs in with its password alone until it enrols "
     "again."},
    {"required", "The two-factor requirement is saved."},
}};

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For "é",
// bytes C3 A9, the first masks to C0 and counts, the second masks to 80 and does not, so the
// result is 1. It does not check that the text is well-formed.
size_t codePoints(std::string_view text) {
    size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

}  // namespace

std::string sessionCookie(const std::string& value, int64_t maxAgeSeconds, bool secure) {
    return cookieHeader(kSessionCookie, value, maxAgeSeconds, secure);
}

// The upper limit is in bytes and the lower one in characters: ten "é" take 20 bytes but just meet
// the minimum of 10. The size is compared first, so an oversized password is refused before its
// text is scanned.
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
    // The empty test must stay first: front() and back() on an empty string are undefined. Only
    // the space character is looked for at the two ends.
    if (name.empty() || !isCleanText(name, kMaxAccountNameChars, false) || name.front() == ' ' ||
        name.back() == ' ') {
        return "A name is 1 to " + std::to_string(kMaxAccountNameChars) +
               " characters of plain text without leading or trailing spaces.";
    }
    return {};
}

// Whatever is not Administrator reads as "moderator", so a new role needs its own case here and in
// parseRole.
std::string_view roleName(Role role) {
    return role == Role::Administrator ? "administrator" : "moderator";
}

// Matches the exact, lower-case words roleName gives, so that a role written to a page can be read
// back. Other text gives none, leaving the refusal to the caller.
std::optional<Role> parseRole(std::string_view text) {
    if (text == "administrator") {
        return Role::Administrator;
    }
    if (text == "moderator") {
        return Role::Moderator;
    }
    return std::nullopt;
}

// An unknown code leaves "notice" unset. A handler that redirects with a new code needs a row in
// kNotices, or the page shows no message.
void setNotice(mustache::data& data, const FormFields& query) {
    const std::string code = query.text("msg");
    for (const auto& [key, text] : kNotices) {
        if (key == code) {
            data.set("notice", std::string(text));
        }
    }
}

// Falls back instead of failing, so a hand-edited address still gets a page: "0" and "abc" give 1,
// and 250000 gives 100000.
int64_t pageNumber(const FormFields& query) {
    const auto page = parseDecimal(query.text("page"));
    if (!page || *page < 1) {
        return 1;
    }
    return std::min<int64_t>(*page, kMaxPageNumber);
}

namespace {

std::string expiryText(const std::optional<Millis>& expiresAt, const TimeZone& zone) {
    return expiresAt ? formatTimeIn(*expiresAt, zone) : std::string("permanent");
}

}  // namespace

// Optional parts are left out, not set empty, so a template can test for them. A mustache lookup
// that misses goes on to the enclosing data, so a page that lists bans should not use names such
// as "lifted" or "changedBy" for something else. The caller passes `now`, which lets one page
// judge all its bans at the same moment.
mustache::data banData(const Ban& ban, Millis now, const TimeZone& zone) {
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
        item.set("changedAt", formatTimeIn(*ban.changedAt, zone));
    }
    item.set("placedAt", formatTimeIn(ban.placedAt, zone));
    item.set("expires", expiryText(ban.expiresAt, zone));
    item.set("active", isActive(ban, now));
    if (ban.liftedAt) {
        item.set("lifted", true);
        item.set("liftedBy", ban.liftedBy);
        item.set("liftedAt", formatTimeIn(*ban.liftedAt, zone));
        item.set("liftReason", ban.liftReason);
    }
    return item;
}

// answeredAt alone decides the state: exactly one of "answered" and "open" is set, and the
// answer's fields come only with the former.
mustache::data appealData(const Appeal& appeal, const TimeZone& zone) {
    mustache::data item;
    item.set("id", std::to_string(appeal.id));
    item.set("player", std::to_string(appeal.player));
    item.set("banId", std::to_string(appeal.banId));
    item.set("text", appeal.text);
    item.set("source", appeal.source);
    item.set("at", formatTimeIn(appeal.at, zone));
    if (appeal.answeredAt) {
        item.set("answered", true);
        item.set("answeredBy", appeal.answeredBy);
        item.set("answeredAt", formatTimeIn(*appeal.answeredAt, zone));
        item.set("answer", appeal.answer);
        item.set("liftedBan", appeal.liftedBan);
    } else {
        item.set("open", true);
    }
    return item;
}

// Picks the largest unit that divides the minutes evenly: 10080 gives "7d" and "7 days", 720 gives
// "12h", 1500 gives "25h" and 90 gives "90m". Different lengths therefore get different keys,
// which findDuration relies on. Zero and negative values both mean permanent.
Duration durationOf(int64_t minutes) {
    if (minutes <= 0) {
        return {"permanent", "permanent", std::nullopt};
    }
    const auto named = [minutes](int64_t unit, const char* letter, const char* one,
                                 const char* many) {
        const int64_t n = minutes / unit;
        return Duration{std::to_string(n) + letter, std::to_string(n) + " " + (n == 1 ? one : many),
                        minutes * kMinuteMillis};
    };
    // Days must be tried before hours, since a whole number of days is also a whole number of
    // hours: 1440 would otherwise read "24 hours".
    if (minutes % (24 * 60) == 0) {
        return named(24 * 60, "d", "day", "days");
    }
    if (minutes % 60 == 0) {
        return named(60, "h", "hour", "hours");
    }
    return named(1, "m", "minute", "minutes");
}

// Reads the labels durationOf writes, not its keys: "7 days" gives 10080, while "7d" has no space
// and is refused. Units are lower-case, and a second space would become part of the unit and match
// nothing. Singular and plural are interchangeable, so "1 days" passes.
std::optional<int64_t> parseDurationText(std::string_view text) {
    if (text == "permanent") {
        return 0;
    }
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto count = parseDecimal(text.substr(0, space));
    const std::string_view unit = text.substr(space + 1);
    int64_t minutes = 0;
    if (unit == "minute" || unit == "minutes") {
        minutes = 1;
    } else if (unit == "hour" || unit == "hours") {
        minutes = 60;
    } else if (unit == "day" || unit == "days") {
        minutes = 24 * 60;
    } else {
        return std::nullopt;
    }
    // Dividing the limit instead of multiplying the count keeps a huge count from overflowing. The
    // limit is 5270400 minutes, so for days the bound is 5270400 / 1440 = 3660: "3660 days" passes
    // and "3661 days" does not. `minutes` is 1, 60 or 1440 here, never zero.
    if (!count || *count < 1 || *count > kMaxDurationMinutes / minutes) {
        return std::nullopt;
    }
    return *count * minutes;
}

// Writes `problem` only on a refusal and never clears it, so callers should pass it in empty.
std::string banReason(const FormFields& form, const BanChoices& choices, std::string& problem) {
    const std::string preset = form.text("preset");
    const std::string text = form.text("reason");
    // The preset is whatever the client sent, so it is compared with the choices passed in; a
    // reason no longer among them is refused even if the form once listed it.
    const bool known =
        preset == kOtherReason ||
        std::find(choices.reasons.begin(), choices.reasons.end(), preset) != choices.reasons.end();
    if (!known) {
        problem = "Choose one of the reasons.";
        return {};
    }
    std::string reason;
    if (preset == kOtherReason) {
        reason = text;
    } else {
        // A preset "Cheating" with the details "aimbot" becomes "Cheating: aimbot"; without
        // details it stands alone.
        reason = text.empty() ? preset : preset + ": " + text;
    }
    // Checks the joined text, so the preset and the ": " count toward the length limit. Empty
    // happens when "Other" comes without details.
    if (reason.empty() || !isCleanText(reason, kMaxReasonChars, false)) {
        problem = "The reason is empty (write one for \"Other\"), longer than " +
                  std::to_string(kMaxReasonChars) + " characters, or not plain text.";
        return {};
    }
    return reason;
}

// Compares the key with those of the durations on offer instead of parsing it, so a length that is
// not offered cannot be posted. An empty result means no match; a Duration whose millis is empty
// means permanent. Callers must keep the two apart.
std::optional<Duration> findDuration(const BanChoices& choices, std::string_view key) {
    for (const int64_t minutes : choices.durationMinutes) {
        Duration duration = durationOf(minutes);
        if (duration.key == key) {
            return duration;
        }
    }
    return std::nullopt;
}

// "Other" goes last, after the configured reasons. Its name must be the same kOtherReason that
// banReason compares with, or the choice would be refused.
void addBanFormOptions(mustache::data& data, const BanChoices& choices) {
    mustache::data presets{mustache::data::type::list};
    for (const std::string& name : choices.reasons) {
        presets.push_back(mustache::data("name", name));
    }
    presets.push_back(mustache::data("name", std::string(kOtherReason)));
    // With 10080 minutes on offer, that item is marked as selected; without it no item is, and the
    // browser's own default applies.
    const bool preselected =
        std::find(choices.durationMinutes.begin(), choices.durationMinutes.end(),
                  kPreselectedMinutes) != choices.durationMinutes.end();
    mustache::data durations{mustache::data::type::list};
    for (const int64_t minutes : choices.durationMinutes) {
        const Duration duration = durationOf(minutes);
        mustache::data item;
        item.set("key", duration.key);
        item.set("label", duration.label);
        item.set("selected", preselected && minutes == kPreselectedMinutes);
        durations.push_back(item);
    }
    data.set("presets", presets);
    data.set("durations", durations);
}

std::optional<BanChange> banChange(const FormFields& form, const Ban& ban,
                                   const BanChoices& choices, Millis now, std::string& problem) {
    // Starts as a copy of the ban's present reason and expiry, so a part the form keeps needs no
    // further work.
    BanChange change{ban.reason, ban.expiresAt};
    const bool keepReason = form.text("preset") == "keep";
    const std::string durationKey = form.text("duration");
    const bool keepExpiry = durationKey == "keep";
    if (keepReason && keepExpiry) {
        problem = "Choose a new reason, a new duration, or both.";
        return std::nullopt;
    }
    // With "keep", banReason is not called and the details would be dropped without a word, so the
    // form is refused instead.
    if (keepReason && !form.text("reason").empty()) {
        problem = "Details go with a new reason: choose one, or leave the details empty.";
        return std::nullopt;
    }
    if (!keepReason) {
        change.reason = banReason(form, choices, problem);
        // Success is read from `problem`, so it has to be empty when banChange is called: text
        // left from before would refuse a valid reason.
        if (!problem.empty()) {
            return std::nullopt;
        }
    }
    if (!keepExpiry) {
        const auto duration = findDuration(choices, durationKey);
        if (!duration) {
            problem = "Choose one of the durations.";
            return std::nullopt;
        }
        // The new length runs from now, not from when the ban was placed: a ban placed 3 days ago
        // and changed to "7d" ends 10 days after its placing. Choosing permanent clears the
        // expiry.
        change.expiresAt =
            duration->millis ? std::optional<Millis>(now + *duration->millis) : std::nullopt;
    }
    return change;
}

mustache::data auditData(const AuditEntry& entry, const TimeZone& zone) {
    mustache::data row;
    row.set("at", formatTimeIn(entry.at, zone));
    row.set("actor", entry.actor);
    row.set("action", entry.action);
    row.set("subject", entry.subject);
    // A subject "player:42" yields "42" for the row; other subjects yield false, which a mustache
    // section treats as absent.
    constexpr std::string_view kPlayerSubject = "player:";
    // Set either way: left out, the page's own "player" (the filter's
    // text) would answer for it.
    row.set("player", entry.subject.starts_with(kPlayerSubject)
                          ? mustache::data(entry.subject.substr(kPlayerSubject.size()))
                          : mustache::data(false));
    // Each line is wrapped under the key "line" because the template walks the list as items and
    // needs a name to print.
    mustache::data lines{mustache::data::type::list};
    for (const std::string& line : auditLines(entry, zone)) {
        lines.push_back(mustache::data("line", line));
    }
    row.set("changes", lines);
    return row;
}

// The partial is a function that mustache calls when it renders the tag. It captures nothing, so
// it stays valid however long the returned data lives.
mustache::data withBanFields(mustache::data data) {
    data.set("banFields",
             mustache::partial([] { return std::string(panel_templates::kBanFields); }));
    return data;
}

}  // namespace mv::server
