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
#include "server/site/web_form.h"
#include "server/store/store.h"

namespace mv::server {

struct Duration {
    std::string_view key;
    std::string_view label;
    std::optional<Millis> millis;  // none: permanent
};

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

mustache::data banData(const Ban& ban, Millis now);
mustache::data appealData(const Appeal& appeal);

// The reason a ban form describes, or "" with `problem` set.
std::string banReason(const FormFields& form, std::string& problem);
// One of the durations on offer, or null.
const Duration* findDuration(std::string_view key);
// The reasons and durations a ban form lists.
void addBanFormOptions(mustache::data& data);
// What the change form of an active ban asks for, or empty with `problem`
// set. "keep" in either field leaves that part as it is.
std::optional<BanChange> banChange(const FormFields& form, const Ban& ban, Millis now,
                                   std::string& problem);
// `data` with the "banFields" partial the player page uses.
mustache::data withBanFields(mustache::data data);

}  // namespace mv::server
