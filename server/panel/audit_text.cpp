/*
 * Turns an audit entry's stored before and after texts into readable lines. auditLines parses
 * both, then takes one of three paths: a scalar on either side gives a single line, two objects
 * are compared field by field, and one object alone has its fields listed. valueText words a
 * field's value by its type and name, and choiceText does so for the scalars. A text that is empty
 * or does not parse counts as absent, so when both are absent there are no lines.
 */
#include "server/panel/audit_text.h"

#include <nlohmann/json.hpp>

#include "server/panel/forms.h"

namespace mv::server {
namespace {

using nlohmann::json;

constexpr const char* kArrow = " \u2192 ";
constexpr const char* kNone = "(none)";

// A field holds a time when its name says so: "at", "placedAt", ...
bool isTimeField(const std::string& field) {
    // The capital A matters: "format" ends in "at" but is no time.
    return field == "at" || field.ends_with("At") || field == "until";
}

std::string valueText(const std::string& field, const json& value, const TimeZone& zone) {
    if (value.is_null()) {
        return field == "expiresAt" ? "permanent" : "none";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "yes" : "no";
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Quotes stand for an empty string, so the line does not end in nothing.
        return text.empty() ? "\"\"" : text;
    }
    if (value.is_number_integer() && isTimeField(field)) {
        return formatTimeIn(value.get<int64_t>(), zone);
    }
    return value.dump();
}

// A JSON text from the log, or a discarded value for "" or what does not
// parse (never thrown: the log is read, whatever it holds).
json parsed(const std::string& text) {
    // A discarded value is not JSON null: the text "null" parses and counts as present.
    return text.empty() ? json(json::value_t::discarded)
                        : json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A scalar of the choices lists: a reason as text, a duration in minutes.
std::string choiceText(const AuditEntry& entry, const json& value) {
    if (entry.subject == "ban-durations" && value.is_number_integer()) {
        return durationOf(value.get<int64_t>()).label;
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::vector<std::string> auditLines(const AuditEntry& entry, const TimeZone& zone) {
    const json before = parsed(entry.before);
    const json after = parsed(entry.after);
    const bool hasBefore = !before.is_discarded();
    const bool hasAfter = !after.is_discarded();
    std::vector<std::string> lines;
    // One scalar side is enough. A duration entry with 60 as its after text and no before gives
    // "duration: (none) → " and the label for 60 minutes.
    if ((hasBefore && !before.is_object()) || (hasAfter && !after.is_object())) {
        const std::string field = entry.subject == "ban-durations" ? "duration" : "reason";
        lines.push_back(field + ": " + (hasBefore ? choiceText(entry, before) : kNone) + kArrow +
                        (hasAfter ? choiceText(entry, after) : kNone));
        return lines;
    }
    if (hasBefore && hasAfter) {
        for (const auto& [field, value] : after.items()) {
            // A field new in after is compared as null, so it is listed with an old value of
            // "none" ("permanent" for expiresAt), and not at all when its new value is null too.
            const json old = before.contains(field) ? before.at(field) : json();
            if (old != value) {
                lines.push_back(field + ": " + valueText(field, old, zone) + kArrow +
                                valueText(field, value, zone));
            }
        }
        // The loop above goes over after's fields alone, so those only in before are picked up
        // here.
        for (const auto& [field, value] : before.items()) {
            if (!after.contains(field)) {
                lines.push_back(field + ": " + valueText(field, value, zone) + kArrow + kNone);
            }
        }
        if (lines.empty()) {
            lines.emplace_back("(no field changed)");
        }
        return lines;
    }
    if (hasAfter) {
        for (const auto& [field, value] : after.items()) {
            lines.push_back(field + ": " + valueText(field, value, zone));
        }
    } else if (hasBefore) {
        for (const auto& [field, value] : before.items()) {
            lines.push_back(field + ": " + valueText(field, value, zone) + kArrow + kNone);
        }
    }
    return lines;
}

const std::vector<std::string>& auditActions() {
    // Built on first use and kept, so the returned reference stays valid.
    static const std::vector<std::string> actions = {
        "ban",
        "unban",
        "ban-change",
        "import",
        "confirm",
        "deny",
        "appeal",
        "note",
        "account-create",
        "account-role",
        "account-disable",
        "account-enable",
        "account-password",
        "account-lock",
        "account-unlock",
        "account-zone",
        "account-2fa-on",
        "account-2fa-off",
        "account-2fa-reset",
        "option",
        "reason-add",
        "reason-remove",
        "duration-add",
        "duration-remove",
        "webhook-add",
        "webhook-remove",
    };
    return actions;
}

}  // namespace mv::server
