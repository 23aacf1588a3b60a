/*
 * Holds the rules that decide whether a report counts, how much its reporter weighs and when
 * reports lead to an automatic ban. The functions work only on the facts and policy passed in and
 * keep no state, so the caller has to gather counts and standings beforehand. Standing links them
 * over time: a decided case moves it through standingAfter, and reporterWeight reads it for later
 * reports.
 */
#include "server/policy/policy.h"

#include <algorithm>

#include "platform/address.h"

namespace mv::server {

// Without a default label, compilers can warn when a new enumerator has no name here. A value
// outside the enum falls through to "unknown".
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
        case ReportCount::UnknownNetwork:
            return "reporter not known on this network";
        case ReportCount::NetworkCounted:
            return "network already counted";
        case ReportCount::NoSharedMatch:
            return "no shared match";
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
    // Someone else's id first: what he writes must not even look like a
    // repeat or a rate of the real owner's.
    if (!facts.knownNetwork) {
        return ReportCount::UnknownNetwork;
    }
    if (facts.repeat) {
        return ReportCount::Repeat;
    }
    // This rule and the next apply only when the policy turns them on; a sharedMatchMillis of 0
    // disables the shared match test.
    if (policy.oneReporterPerNetwork && facts.networkAlreadyCounted) {
        return ReportCount::NetworkCounted;
    }
    if (policy.sharedMatchMillis > 0 && !facts.sharedMatch) {
        return ReportCount::NoSharedMatch;
    }
    // The limit is the number that may already have counted: with a limit of 3, a count of 2
    // passes and 3 is refused. A limit of 0 refuses every report that gets here.
    if (facts.reporterCountedLastHour >= policy.reporterPerHour) {
        return ReportCount::ReporterRate;
    }
    if (facts.sourceCountedLastHour >= policy.sourcePerHour) {
        return ReportCount::SourceRate;
    }
    return ReportCount::Counted;
}

// For a reporter in good standing, 0 gives weight 1, 2 gives 3, and from 3 upwards the weight
// stays at 4.
int64_t reporterWeight(int64_t standing) {
    if (!inGoodStanding(standing)) {
        return 0;
    }
    constexpr int64_t kMaxWeight = 4;
    return std::min<int64_t>(1 + standing, kMaxWeight);
}

// The test for a positive autoBanReporters makes 0 mean off; without it, 0 reporters would satisfy
// 0 >= 0 and ban at once.
bool earnsAutomaticBan(int64_t goodReporters, bool alreadyBanned, const ReportPolicy& policy,
                       bool clearedRecently) {
    return !alreadyBanned && !clearedRecently && policy.autoBanReporters > 0 &&
           goodReporters >= policy.autoBanReporters;
}

std::string networkOf(std::string_view address) {
    std::string text(address);
    if (const auto v4 = parseIpv4Address(text)) {
        const Ipv4Bytes& b = *v4;
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               ".0/24";
    }
    if (const auto v6 = parseIpv6Address(text)) {
        const Ipv6Bytes& b = *v6;
        if (isV4MappedAddress(b)) {
            return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                   std::to_string(b[14]) + ".0/24";
        }
        // Six bytes are the 48 bits of the prefix; the other ten stay zero from the initialiser.
        Ipv6Bytes prefix{};
        std::copy(b.begin(), b.begin() + 6, prefix.begin());
        return formatIpv6Address(prefix) + "/48";
    }
    // Text that is no address comes back unchanged and so matches only itself.
    return text;
}

// denyStep is added, not subtracted, so it must be negative to lower a standing. std::clamp
// requires minStanding not to exceed maxStanding.
int64_t standingAfter(int64_t standing, bool confirmed, const ReportPolicy& policy) {
    const int64_t moved = standing + (confirmed ? policy.confirmStep : policy.denyStep);
    return std::clamp(moved, policy.minStanding, policy.maxStanding);
}

}  // namespace mv::server
