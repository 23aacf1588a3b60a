// What a report is worth and when reports become a ban: pure functions and
// plain values, so that the store applies them inside its transactions and
// the tests drive them with tables.
//
// A report counts once per reporter and target, and only when neither its
// reporter nor its source address is over their rate. An automatic ban
// needs `autoBanReporters` distinct reporters of good standing (standing
// >= 0) with counted reports inside `window`. A moderator's decision moves
// the standing of every reporter in the case: up for a confirmed case, down
// (further) for a denied one, so that a group that reports falsely loses its
// weight after one or two denials.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv::server {

// Why a stored report counts or does not.
enum class ReportCount {
    Counted = 0,
    SelfReport = 1,    // reporter and reported are one player
    Repeat = 2,        // this reporter already reported this player in the window
    ReporterRate = 3,  // the reporter is over his rate
    SourceRate = 4,    // the source address is over its rate
};
std::string_view reportCountName(ReportCount count);

// A moderator's decision on the reports of a case.
enum class Decision { Open = 0, Confirmed = 1, Denied = 2 };
std::string_view decisionName(Decision decision);

struct ReportPolicy {
    int64_t autoBanReporters = 5;  // distinct reporters of good standing
    int64_t windowMillis = 24LL * 3600 * 1000;
    int64_t autoBanMillis = 24LL * 3600 * 1000;  // how long an automatic ban lasts
    int64_t reporterPerHour = 10;                // counted reports per reporter per hour
    int64_t sourcePerHour = 30;                  // counted reports per source address per hour
    int64_t confirmStep = 1;                     // standing change per confirmed case
    int64_t denyStep = -2;                       // standing change per denied case
    int64_t minStanding = -10;
    int64_t maxStanding = 10;
};

// What the store knows about a report before it is stored.
struct ReportFacts {
    bool selfReport = false;
    bool repeat = false;  // counted report by this reporter on this target in the window
    int64_t reporterCountedLastHour = 0;
    int64_t sourceCountedLastHour = 0;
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
// inside the window earns an automatic ban now.
bool earnsAutomaticBan(int64_t goodReporters, bool alreadyBanned, const ReportPolicy& policy);

// The standing after one decision, kept inside [minStanding, maxStanding].
int64_t standingAfter(int64_t standing, bool confirmed, const ReportPolicy& policy);

}  // namespace mv::server
