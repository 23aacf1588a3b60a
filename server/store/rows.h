// The SqlStore's row readers and the steps its calls share (placing and
// lifting a ban with its audit entry, recomputing a case, the per-player
// lock). Each runs on a connection inside the caller's transaction. Used by
// the SqlStore's files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/policy/policy.h"
#include "server/store/database.h"
#include "server/store/store.h"

namespace mv::server {

inline constexpr const char* kAutomatic = "automatic";
// Purges go in slices, so that no single transaction holds the writers'
// turn for long.
inline constexpr int64_t kPurgeSlice = 5000;

void lockPlayer(Connection& c, PlayerId player);

void writeAudit(Connection& c, Millis now, const std::string& actor, const std::string& action,
                const std::string& subject, const std::string& before, const std::string& after);

std::optional<Millis> optionalAt(Query& q, int column);

// Ban columns in the order readBan expects.
Ban readBan(Query& q);

std::vector<Ban> readBans(Query& q);

std::optional<Ban> banById(Connection& c, int64_t id);

std::optional<Ban> activeBanOf(Connection& c, PlayerId player, Millis now);

// Whether an imported row is a ban this database holds: the same id with
// the same player and placement (an export of this server coming back,
// even after a moderator changed its reason), or the same player,
// placement and reason (another server's export, imported once before).
bool alreadyHere(Connection& c, const Ban& given);

void bindOptional(Query& q, int index, const std::optional<Millis>& value);

int64_t insertBan(Connection& c, const Ban& b);

// "2026-12-25 10:00 UTC", or "permanently" for no end, for console lines.
std::string untilText(const std::optional<Millis>& end);

// Places a ban, audits and announces it; returns its id.
int64_t placeAndLog(Connection& c, const Ban& ban, const std::string& actor, Millis now);

// Lifts an active ban, audits and announces it.
void liftAndLog(Connection& c, const Ban& before, const std::string& actor,
                const std::string& reason, Millis now);

// Lifts the automatic bans that the reports a moderator denied (the
// earliest at `earliest`) placed; returns how many.
int64_t liftBansOfDeniedReports(Connection& c, PlayerId player, Millis earliest,
                                const std::string& actor, Millis now);

CaseSummary readCase(Query& q);

std::optional<CaseSummary> caseRow(Connection& c, PlayerId player, Millis now);

// Recomputes the player's case row; returns how many reporters of good
// standing have a counted, undenied report after `windowStart`.
int64_t recomputeCase(Connection& c, PlayerId player, Millis windowStart);

void markCleared(Connection& c, PlayerId player, Millis now);

bool exists(Query& q);

int64_t rowsOf(Query& q);

int64_t countOf(Query& q);

int64_t standingIn(Connection& c, PlayerId reporter);

Appeal readAppeal(Query& q);

std::optional<Appeal> appealById(Connection& c, int64_t id);

int64_t roleCode(Role role);

Role roleOf(int64_t code);

Account readAccount(Query& q);

std::optional<Account> accountIn(Connection& c, const std::string& name);

int64_t nonNegative(int64_t value);

}  // namespace mv::server
