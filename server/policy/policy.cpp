#include "server/policy/policy.h"

#include <algorithm>

namespace mv::server {

std::string_view reportCountName(ReportCount count) {
    switch (count) {
        case ReportCount::Counted:
            return "counted";
        case ReportCount::SelfReport:
            return "self-report";
        case ReportCount::Repeat:
            return "repeat";
        case ReportCount::ReporterRate:
            return "reporter over rate";
        case ReportCount::SourceRate:
            return "address over rate";
    }
    return "unknown";
}

std::string_view decisionName(Decision decision) {
    switch (decision) {
        case Decision::Open:
            return "open";
        case Decision::Confirmed:
            return "confirmed";
        case Decision::Denied:
            return "denied";
    }
    return "unknown";
}

ReportCount classifyReport(const ReportFacts& facts, const ReportPolicy& policy) {
    // The order matters for what the moderator sees: a self-report is that
    // whatever the rates, and a repeat is a repeat before it is a rate.
    if (facts.selfReport) {
        return ReportCount::SelfReport;
    }
    if (facts.repeat) {
        return ReportCount::Repeat;
    }
    if (facts.reporterCountedLastHour >= policy.reporterPerHour) {
        return ReportCount::ReporterRate;
    }
    if (facts.sourceCountedLastHour >= policy.sourcePerHour) {
        return ReportCount::SourceRate;
    }
    return ReportCount::Counted;
}

int64_t reporterWeight(int64_t standing) {
    if (!inGoodStanding(standing)) {
        return 0;
    }
    constexpr int64_t kMaxWeight = 4;
    return std::min<int64_t>(1 + standing, kMaxWeight);
}

bool earnsAutomaticBan(int64_t goodReporters, bool alreadyBanned, const ReportPolicy& policy) {
    return !alreadyBanned && policy.autoBanReporters > 0 &&
           goodReporters >= policy.autoBanReporters;
}

int64_t standingAfter(int64_t standing, bool confirmed, const ReportPolicy& policy) {
    const int64_t moved = standing + (confirmed ? policy.confirmStep : policy.denyStep);
    return std::clamp(moved, policy.minStanding, policy.maxStanding);
}

}  // namespace mv::server
