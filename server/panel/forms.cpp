/*
 * Turns form and query text into checked values for the panel's handlers, and stored records into
 * the fields their templates show. The checks report trouble as text for the user, and an empty
 * text means the input passed. Ban reasons and durations come from tables that both fill the form
 * and check what it sends back, so a new choice is offered and accepted together. Notices are
 * looked up by code in a table of the same kind.
 */
#include "server/panel/forms.h"

#include <utility>

#include "server/panel/panel.h"
#include "server/panel/templates.h"
#include "server/site/cookies.h"

namespace mv::server {
namespace {

// The chosen name becomes the start of the stored reason, except "Other", which banReason compares
// by its text; rename it in both places.
constexpr std::array<std::string_view, 5> kReasonPresets = {"Cheating", "Abusive chat", "Griefing",
                                                            "Impersonation", "Other"};

// The key is what the form sends, the label what it shows; no length means a ban without end.
// addBanFormOptions names the key "7d" too.
const std::array<Duration, 4> kDurations = {{{"1d", "1 day", kDayMillis},
                                             {"7d", "7 days", 7 * kDayMillis},
                                             {"30d", "30 days", 30 * kDayMillis},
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

// Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. "é" is C3 A9: C3
// counts, A9 masks to 80 and doesn't, which makes 1.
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

// The upper limit is in bytes, the lower in characters, so an accented letter of two bytes counts
// once towards the minimum. The size is tested first, which spares scanning an oversized text.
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
    // The empty test must come first: front() and back() are undefined on an empty string.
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

// The inverse of roleName, matching exact lower-case words. A new role needs a case in both, as
// roleName calls everything but an administrator a moderator.
std::optional<Role> parseRole(std::string_view text) {
    if (text == "administrator") {
        return Role::Administrator;
    }
    if (text == "moderator") {
        return Role::Moderator;
    }
    return std::nullopt;
}

void setNotice(mustache::data& data, const FormFields& query) {
    const std::string code = query.text("msg");
    // An unknown code sets no notice. Keep the array's size equal to its entries: a spare slot
    // would have an empty key and match an empty `msg`.
    for (const auto& [key, text] : kNotices) {
        if (key == code) {
            data.set("notice", std::string(text));
        }
    }
}

// Missing, malformed, zero and negative numbers all give page 1; the upper bound keeps the offset
// that queuePage multiplies out within limits.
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

// Fields that apply only to some bans are set only then, so the template can test for them.
// `active` is worked out for `now` rather than read from the ban.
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

// Sets exactly one of `answered` and `open`, which gives the template a field to test for either
// state.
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

// Joins preset and details: "Cheating" with "aimbot" becomes "Cheating: aimbot", without details
// just "Cheating". On failure it sets `problem` and returns an empty reason; it never clears
// `problem`, so pass it in empty.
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
    // The word "Other" isn't stored; without details the reason is empty and fails the check
    // below.
    if (preset == "Other") {
        reason = text;
    } else {
        reason = text.empty() ? preset : preset + ": " + text;
    }
    // The limit holds for the joined text: "Cheating: " takes 10 of the 500 characters and leaves
    // 490 for details.
    if (reason.empty() || !isCleanText(reason, kMaxReasonChars, false)) {
        problem = "The reason is empty (write one for \"Other\"), longer than " +
                  std::to_string(kMaxReasonChars) + " characters, or not plain text.";
        return {};
    }
    return reason;
}

// Points into the constant table, so the result stays valid and is not to be freed. "keep" and
// "none" aren't in the table and give null; callers handle them first.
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

// Either field may be "keep", but not both. A new duration counts from `now`, not from when the
// ban was placed: "7d" chosen on day 5 of a ban ends it on day 12.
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
    // Refused because the details would otherwise be dropped without a word.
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
        // "permanent" removes an existing end. The explicit optional is needed, as a plain number
        // and nullopt have no common type.
        change.expiresAt =
            duration->millis ? std::optional<Millis>(now + *duration->millis) : std::nullopt;
    }
    return change;
}

// Adds only the form's markup, as a partial. The choices it lists come from the data it is
// rendered with, so addBanFormOptions must fill that as well.
mustache::data withBanFields(mustache::data data) {
    data.set("banFields",
             mustache::partial([] { return std::string(panel_templates::kBanFields); }));
    return data;
}

}  // namespace mv::server
