// What a report is worth and when reports become a ban: pure functions and
// plain values, so that the store applies them inside its transactions and
// the tests drive them with tables.
//
// A report counts once per reporter and target, and only when neither its
// reporter nor its source address is over their rate. Reporter ids are
// numbers the caller writes, so a report counts only with evidence that one
// attacker cannot make alone (see the README's threat model):
// - the reporter id is known on the report's network (networkOf): an id
//   becomes known on the network of its first report that shows a shared
//   match, and moves to a new one only after `reporterMoveMillis` without a
//   report from the old one;
// - at most one counted reporter per network per case;
// - a hosting tool on another network listed reporter and reported player
//   together in a GetBanList within `sharedMatchMillis`.
// An automatic ban needs `autoBanReporters` distinct reporters of good
// standing (standing >= 0) with counted reports inside `window`, and never
// falls on a player a moderator cleared within `clearedMillis`. A moderator's decision moves
// the standing of every reporter in the case: up for a confirmed case, down
// (further) for a denied one, so that a group that reports falsely loses its
// weight after one or two denials.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/time_units.h"

namespace mv::server {

// Why a stored report counts or does not.
enum class ReportCount {
    Counted = 0,
    SelfReport = 1,      // reporter and reported are one player
    Repeat = 2,          // this reporter already reported this player in the window
    ReporterRate = 3,    // the reporter is over his rate
    SourceRate = 4,      // the source address is over its rate
    UnknownNetwork = 5,  // the reporter id is known on another network
    NetworkCounted = 6,  // another reporter on this network already counts in the case
    NoSharedMatch = 7,   // no hosting tool listed reporter and reported together
};
std::string_view reportCountName(ReportCount count);

// A moderator's decision on the reports of a case.
enum class Decision { Open = 0, Confirmed = 1, Denied = 2 };
std::string_view decisionName(Decision decision);

struct ReportPolicy {
    int64_t autoBanReporters = 5;  // distinct reporters of good standing
    int64_t windowMillis = kDayMillis;
    int64_t autoBanMillis = kDayMillis;  // how long an automatic ban lasts
    int64_t reporterPerHour = 10;        // counted reports per reporter per hour
    int64_t sourcePerHour = 30;          // counted reports per source address per hour
    int64_t confirmStep = 1;             // standing change per confirmed case
    int64_t denyStep = -2;               // standing change per denied case
    int64_t minStanding = -10;
    int64_t maxStanding = 10;

    // Evidence an automatic ban needs; see the top of this file.
    bool oneReporterPerNetwork = true;            // "OneReporterPerNetwork"
    int64_t sharedMatchMillis = 2 * kHourMillis;  // "SharedMatchHours"; 0: not needed
    int64_t reporterMoveMillis = 7 * kDayMillis;  // "ReporterMoveDays"
    int64_t clearedMillis = 30 * kDayMillis;      // "ClearedDays"; 0: no such period
    // Storage: a network's reports past this many an hour only raise a
    // counter ("StoredReportsPerHour"); uncounted reports older than
    // uncountedKeepMillis are purged ("UncountedReportDays").
    int64_t storedPerNetworkHour = 60;
    int64_t uncountedKeepMillis = 30 * kDayMillis;
    // Players remembered for the rosters' dedup, all networks together
    // ("TrackedSightings"); shared fairly when full (evidence_recorder.h).
    int64_t trackedSightings = 200000;
    // Match evidence: the bytes one network may add in a UTC day
    // ("EvidenceBytesPerDay"), and how long an uncounted report's evidence
    // is kept ("UncountedEvidenceDays"; never longer than the report).
    int64_t evidenceBytesPerNetworkDay = 1024 * 1024;
    int64_t uncountedEvidenceKeepMillis = 7 * kDayMillis;
};

// What the store knows about a report before it is stored.
struct ReportFacts {
    bool selfReport = false;
    bool repeat = false;  // counted report by this reporter on this target in the window
    int64_t reporterCountedLastHour = 0;
    int64_t sourceCountedLastHour = 0;
    bool knownNetwork = true;            // the reporter id is known on this network
    bool networkAlreadyCounted = false;  // another reporter on it counts in the case
    bool sharedMatch = true;             // a roster from another network shows both
};

ReportCount classifyReport(const ReportFacts& facts, const ReportPolicy& policy);

// Good standing: his reports can make an automatic ban.
constexpr bool inGoodStanding(int64_t standing) {
    return standing >= 0;
}

// A reporter's weight in a case's weight and the ban score: 0 below good
// standing, 1 at 0, up to 4 with confirmed cases.
int64_t reporterWeight(int64_t standing);

// Whether a case with `goodReporters` distinct reporters of good standing
// inside the window earns an automatic ban now. `clearedRecently`: a
// moderator cleared the player within policy.clearedMillis.
bool earnsAutomaticBan(int64_t goodReporters, bool alreadyBanned, const ReportPolicy& policy,
                       bool clearedRecently = false);

// The start of the hour (UTC) that `at` (ms since the epoch) falls in: the
// bucket of hourly counters and sightings.
constexpr int64_t hourStart(int64_t at) {
    return at - (((at % kHourMillis) + kHourMillis) % kHourMillis);
}

// The network an address belongs to for the evidence rules: its /24 for
// IPv4 (an IPv4-mapped IPv6 address counts as IPv4), its /48 for IPv6, as
// text ("203.0.113.0/24", "2001:db8:1::/48"). Text that is not an address
// is its own network, so nothing unparsed ever shares one.
std::string networkOf(std::string_view address);

// The standing after one decision, kept inside [minStanding, maxStanding].
int64_t standingAfter(int64_t standing, bool confirmed, const ReportPolicy& policy);

}  // namespace mv::server
