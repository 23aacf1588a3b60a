// What the panel's forms ask for and what its pages show, shared by the
// handlers in this folder: the ban reasons and durations on offer, the
// notices a redirect may name, the account rules, and the page data of a
// ban or an appeal. Not used outside the panel.
//
// Threads: pure functions and constants; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_units.h"
#include "server/panel/ban_transfer.h"
#include "server/site/page.h"
#include "server/site/time_zone.h"
#include "server/site/web_form.h"
#include "server/store/store.h"

namespace mv::server {

// A ban duration on offer: its form value ("7d", "12h", "permanent"), its
// label and its length.
struct Duration {
    std::string key;
    std::string label;
    std::optional<Millis> millis;  // none: permanent
};

// The most minutes a duration an administrator adds may have: ten years.
constexpr int64_t kMaxDurationMinutes = 10LL * 366 * 24 * 60;

// The session cookie, set at log-in and cleared (Max-Age 0) at log-out.
std::string sessionCookie(const std::string& value, int64_t maxAgeSeconds, bool secure);

// Why a new password is refused, or "".
std::string passwordProblem(const std::string& password);
// Why an account name is refused, or "".
std::string nameProblem(const std::string& name);
std::string_view roleName(Role role);
std::optional<Role> parseRole(std::string_view text);

// Sets "notice" from the query's "msg" code, when it is one of ours.
void setNotice(mustache::data& data, const FormFields& query);
// The query's "page", 1 when missing or malformed, capped.
int64_t pageNumber(const FormFields& query);

mustache::data banData(const Ban& ban, Millis now, const TimeZone& zone);
mustache::data appealData(const Appeal& appeal, const TimeZone& zone);
// An audit entry with its changes as lines (audit_text.h).
mustache::data auditData(const AuditEntry& entry, const TimeZone& zone);

// A duration of `minutes` (0: permanent) as the forms offer it.
Duration durationOf(int64_t minutes);
// "90 minutes", "12 hours", "3 days" or "permanent" as minutes (0 for
// permanent); none for anything else or more than kMaxDurationMinutes.
std::optional<int64_t> parseDurationText(std::string_view text);

// The reason a ban form describes, or "" with `problem` set: one of
// `choices`' reasons, with details, or "Other" with the details alone.
std::string banReason(const FormFields& form, const BanChoices& choices, std::string& problem);
// One of the durations on offer.
std::optional<Duration> findDuration(const BanChoices& choices, std::string_view key);
// The reasons and durations a ban form lists.
void addBanFormOptions(mustache::data& data, const BanChoices& choices);
// What the change form of an active ban asks for, or empty with `problem`
// set. "keep" in either field leaves that part as it is.
std::optional<BanChange> banChange(const FormFields& form, const Ban& ban,
                                   const BanChoices& choices, Millis now, std::string& problem);
// `data` with the "banFields" partial the player page uses.
mustache::data withBanFields(mustache::data data);

}  // namespace mv::server
