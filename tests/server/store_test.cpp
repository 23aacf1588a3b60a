// The Store's contract, one table of tests run against SQLite and against
// PostgreSQL (the second needs MORVELLAN_TEST_POSTGRESQL, which
// scripts/with-postgres sets). Each test gets a fresh database: a file in a
// temporary folder, or a schema of its own on the PostgreSQL server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/thread_annotations.h"
#include "server/policy/policy.h"
#include "server/store/database.h"
#include "server/store/pool.h"
#include "server/store/schema.h"
#include "server/store/sql_store.h"
#include "server/store/store.h"
#include "server/store/transaction.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

// The parameter of the contract tests. It decides which kind of database freshUrl makes and which
// opener rawConnection uses, and a few tests read it for SQL that differs between the two. The
// suite instantiations at the end of the contract tests supply its values.
enum class Backend { SQLite, PostgreSQL };

// GoogleTest finds this by argument-dependent lookup when it prints a test's parameter, so it has
// to stay in the same namespace as Backend. Without it the parameter in a failure message would
// not be shown by name.
void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SQLite ? "SQLite" : "PostgreSQL");
}

constexpr Millis kHour = 3600LL * 1000;
constexpr Millis kDay = 24 * kHour;
constexpr Millis kT0 = 1'700'000'000'000;
// The recorder's bound on a network's players an hour, as the store is given it.
constexpr int64_t kPlayersPerNetworkHour = 200;

// A ban as an import file holds it, placed at kT0 by "x".
Ban fileRow(PlayerId player, const std::string& reason, std::optional<Millis> expiresAt) {
    // Fields not set here, such as the id and who lifted the ban, keep Ban's own defaults. A test
    // that needs a lifted row or an id from a file sets those on the returned ban.
    Ban ban;
    ban.player = player;
    ban.reason = reason;
    ban.placedBy = "x";
    // The same moment for every row, so tests about order must overwrite it, as the list and
    // prefix tests do.
    ban.placedAt = kT0;
    // An empty optional means a permanent ban.
    ban.expiresAt = expiresAt;
    return ban;
}

// GoogleTest builds a new fixture object for each test, so the databases, the counter and the
// store start afresh and no test sees another's rows.
class StoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // An empty URL means no test PostgreSQL is configured. The fatal assertion in SetUp makes
        // GoogleTest skip the test body, so the bodies may use store_ without checking it;
        // TearDown still runs and resets a null pointer, which does nothing.
        url_ = freshUrl();
        ASSERT_FALSE(url_.empty()) << kNoTestPostgresql;
        // The second argument is the number of connections the store may hold, so calls from
        // several threads can overlap.
        store_ = openStore(url_, 4);
    }

    // Another empty database of the test's kind, removed with it.
    std::string freshUrl() {
        if (GetParam() == Backend::SQLite) {
            // The counter gives each SQLite file a name of its own within one test. The first call
            // is the one in SetUp and yields "store0", the name rawConnection relies on; a second
            // call yields "store1".
            return databases_.sqlite("store" + std::to_string(count_++));
        }
        return databases_.postgresql();
    }

    // Closes the store's connections while the database still exists. The scratch databases go
    // with the fixture object, which is destroyed after TearDown.
    void TearDown() override { store_.reset(); }

    // A connection of its own, past the Store, as another program would
    // have.
    std::unique_ptr<Connection> rawConnection() {
        // Both branches lead to the database SetUp made. For SQLite that is the file "store0", so
        // a freshUrl call before the first one in SetUp would point this at the wrong file.
        return GetParam() == Backend::PostgreSQL ? openPostgresql(url_)
                                                 : openSqlite(databases_.sqlitePath("store0"));
    }

    // Counting, rates, standing and weight without the evidence rules (a
    // shared match, one reporter per network, the cleared period), which
    // have tests of their own below.
    static ReportPolicy plainPolicy() {
        ReportPolicy policy;
        // Zero turns the shared match rule off; otherwise a report would need recorded sightings
        // before it could count.
        policy.sharedMatchMillis = 0;
        policy.oneReporterPerNetwork = false;
        policy.clearedMillis = 0;
        // Far above what the tests using this policy send, so the storage cap stays out of the
        // way. Tests about the cap lower it themselves.
        policy.storedPerNetworkHour = 1000000;
        return policy;
    }
    // For tests that gather several reports against one player and expect no ban, which would
    // otherwise add an audit entry and make a later placeBan return 0.
    static ReportPolicy quietPolicy() {
        ReportPolicy policy = plainPolicy();
        policy.autoBanReporters = 0;  // no automatic bans
        return policy;
    }

    ReportOutcome report(PlayerId reporter, PlayerId reported, Millis at,
                         const ReportPolicy& policy, const std::string& source = "") {
        const std::string from =
            source.empty() ? "192.0.2." + std::to_string(reporter % 250) : source;
        return store_->addReport({reporter, reported, at, from}, policy);
    }

    // Declared before store_, so it is destroyed after it: members go in reverse order, and the
    // databases must outlive the connections to them.
    ScratchDatabases databases_{"store_test"};
    int count_ = 0;
    std::string url_;
    std::unique_ptr<Store> store_;
};

// The steps run against one store and build on each other, so their order is part of the test.
// Later checks read the case, the report list and the queue that the steps left behind.
TEST_P(StoreContract, CountsReportsOncePerReporterAndWithinRates) {
    ReportPolicy policy = quietPolicy();
    // Reporter 2 sends three counted reports at kT0, so a fourth one millisecond short of an hour
    // later is refused and one exactly an hour later counts. The source limit is one higher, so a
    // reporter on his own address meets his own limit first.
    policy.reporterPerHour = 3;
    policy.sourcePerHour = 4;
    struct Step {
        const char* what;
        PlayerId reporter;
        PlayerId reported;
        Millis at;
        const char* source;  // "" for one of the reporter's own
        ReportCount expected;
    };
    const Step steps[] = {
        {"self", 1, 1, kT0, "", ReportCount::SelfReport},
        {"first", 1, 100, kT0, "", ReportCount::Counted},
        {"again inside the window", 1, 100, kT0 + kDay - 1, "", ReportCount::Repeat},
        {"a window later", 1, 100, kT0 + kDay, "", ReportCount::Counted},
        {"rate 1", 2, 201, kT0, "", ReportCount::Counted},
        {"rate 2", 2, 202, kT0, "", ReportCount::Counted},
        {"rate 3", 2, 203, kT0, "", ReportCount::Counted},
        {"reporter over rate", 2, 204, kT0 + kHour - 1, "", ReportCount::ReporterRate},
        {"reporter an hour later", 2, 204, kT0 + kHour, "", ReportCount::Counted},
        {"address 1", 31, 300, kT0, "198.51.100.7", ReportCount::Counted},
        {"address 2", 32, 300, kT0, "198.51.100.7", ReportCount::Counted},
        {"address 3", 33, 300, kT0, "198.51.100.7", ReportCount::Counted},
        {"address 4", 34, 300, kT0, "198.51.100.7", ReportCount::Counted},
        {"address over rate", 35, 300, kT0 + 1, "198.51.100.7", ReportCount::SourceRate},
        {"other address", 35, 300, kT0 + 2, "198.51.100.8", ReportCount::Counted},
    };
    for (const Step& s : steps) {
        const ReportOutcome outcome = report(s.reporter, s.reported, s.at, policy, s.source);
        EXPECT_EQ(outcome.count, s.expected) << s.what;
        // A report that does not count is still stored, so it gets an id as well. An id of 0 is
        // what a report past the network's storage cap has.
        EXPECT_GT(outcome.reportId, 0) << s.what;
        EXPECT_FALSE(outcome.bannedNow) << s.what;
    }

    const std::vector<Report> against = store_->reportsAgainst(100, 10);
    // Two counted reports and the repeat between them. The list runs from the newest back, which
    // puts the repeat at index 1.
    ASSERT_EQ(against.size(), 3u);
    EXPECT_EQ(against[0].at, kT0 + kDay) << "newest first";
    EXPECT_EQ(against[1].count, ReportCount::Repeat);

    const auto summary = store_->caseOf(300, kT0 + 3);
    ASSERT_TRUE(summary.has_value());
    // Six rows from five people: 31, 32, 33 and 34 once each, and 35 twice. His first was over the
    // address's rate, so he enters the distinct count through the second.
    EXPECT_EQ(summary->reports, 6);
    EXPECT_EQ(summary->distinctReporters, 5) << "35's first report did not count";
    EXPECT_EQ(summary->openReporters, 5);
    // A reporter weighs 1 plus his standing, and a new reporter's standing is 0, so five of them
    // make 5.
    EXPECT_EQ(summary->weight, 5) << "five reporters of standing 0";
    EXPECT_EQ(summary->firstReport, kT0);
    EXPECT_EQ(summary->lastReport, kT0 + 2);
    // The self-report was stored, so player 1 has a case even though no reporter counts in it.
    // Player 999 was never reported and has none, which shows as an empty optional.
    EXPECT_EQ(store_->caseOf(1, kT0)->distinctReporters, 0) << "a self-report counts for none";
    EXPECT_FALSE(store_->caseOf(999, kT0).has_value());

    // Heaviest first, then the most recent: 300 (5), then 100 and 204 of
    // weight 1 by their last report.
    const auto queue = store_->caseQueue(3, 0, kT0);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0].player, 300);
    // Player 100 was last reported at kT0 + kDay and player 204 at kT0 + kHour, so 100 comes first
    // at equal weight. Players 201 to 203 also weigh 1 but were last reported at kT0, and the
    // limit of three leaves them out.
    EXPECT_EQ(queue[1].player, 100);
    EXPECT_EQ(queue[2].player, 204);
}

// Two things are separated here: who counts towards the threshold, and how long a report stays in
// the window. The evidence rules are off, so reporters need no sightings and may share a network.
TEST_P(StoreContract, AutomaticBanAtThresholdOfReportersInGoodStanding) {
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 3;
    // Reporter 50 loses his good standing on another case first.
    report(50, 900, kT0 - kHour, policy);
    ASSERT_EQ(store_->decideCase(900, Decision::Denied, "mod", policy, kT0 - kHour).decided, 1);
    // A denied report costs standing, and a reporter below 0 does not count towards the threshold.
    // The first step below depends on this; otherwise reporter 52 would already be the third.
    ASSERT_LT(store_->standingOf(50), 0);

    struct Step {
        PlayerId reporter;
        Millis at;
        // bannedNow marks the one report that placed the ban, while banned says that a ban is in
        // force after the report. Reporter 53 gets both; 54 gets only the second.
        bool bannedNow;
        bool banned;
    };
    const Step steps[] = {
        {50, kT0, false, false},      // not of good standing
        {51, kT0 + 1, false, false},  // 1 good reporter
        {51, kT0 + 2, false, false},  // a repeat adds none
        {52, kT0 + 3, false, false},  // 2
        {53, kT0 + 4, true, true},    // 3: banned now
        {54, kT0 + 5, false, true},   // one ban is enough
    };
    for (const Step& s : steps) {
        const ReportOutcome outcome = report(s.reporter, 1000, s.at, policy);
        EXPECT_EQ(outcome.bannedNow, s.bannedNow) << "reporter " << s.reporter;
        EXPECT_EQ(outcome.banned, s.banned) << "reporter " << s.reporter;
    }
    const auto ban = store_->activeBan(1000, kT0 + 5);
    ASSERT_TRUE(ban.has_value());
    EXPECT_EQ(ban->placedBy, "automatic");
    EXPECT_EQ(ban->placedAt, kT0 + 4);
    // The length runs from the report that reached the threshold, at kT0 + 4, not from the first
    // one. A ban is over at its expiry itself, so the lookup at exactly that moment finds nothing.
    EXPECT_EQ(ban->expiresAt, kT0 + 4 + policy.autoBanMillis);
    EXPECT_EQ(store_->bansOf(1000).size(), 1u);
    EXPECT_FALSE(store_->activeBan(1000, kT0 + 4 + policy.autoBanMillis).has_value());

    // Reports older than the window do not add up.
    const PlayerId target = 2000;
    // Four reports around one window W: at 0, 10, W and W + 1. When 63 reports at W, the report
    // from 0 is exactly W old and has dropped out, leaving 62 and 63. At W + 1 the reports at 10,
    // W and W + 1 make three, and the ban is placed.
    EXPECT_FALSE(report(61, target, kT0, policy).bannedNow);
    EXPECT_FALSE(report(62, target, kT0 + 10, policy).bannedNow);
    EXPECT_FALSE(report(63, target, kT0 + policy.windowMillis, policy).bannedNow)
        << "61's report is a full window old: outside";
    EXPECT_TRUE(report(64, target, kT0 + policy.windowMillis + 1, policy).bannedNow)
        << "62, 63 and 64 are inside it";

    const std::vector<AuditEntry> log = store_->audit(10, 0);
    ASSERT_FALSE(log.empty());
    // The newest entry comes first, so this is the ban on 2000 and not the earlier one on 1000.
    // Automatic bans are logged under the actor "automatic", since no moderator placed them.
    EXPECT_EQ(log[0].actor, "automatic");
    EXPECT_EQ(log[0].action, "ban");
    EXPECT_EQ(log[0].subject, "player:2000");
}

// ---- the evidence an automatic ban needs ----

// Networks are written as one address each; every address of a /24 is the
// same network.
struct Roster {
    const char* host;  // the hosting tool's address
    std::vector<PlayerId> players;
    Millis at;
};

// One report of a scenario and what it must end as. The reporter's id is relative to the scenario;
// the loop adds the offset before using it.
struct EvidenceReport {
    PlayerId reporter;
    const char* from;
    Millis at;
    ReportCount expected;
    bool bannedNow;
};

TEST_P(StoreContract, AutomaticBanNeedsNetworksAndASharedMatch) {
    const ReportPolicy policy;  // the defaults: five reporters, a 2-hour match window
    constexpr PlayerId kCheater = 99;
    struct Scenario {
        const char* what;
        std::vector<Roster> rosters;
        std::vector<EvidenceReport> reports;
    };
    const Scenario scenarios[] = {
        {"one network: made-up reporters and its own rosters",
         {{"10.1.0.200", {1, 2, 3, 4, 5, 6, kCheater}, kT0}},
         {{1, "10.1.0.1", kT0 + 1, ReportCount::NoSharedMatch, false},
          {2, "10.1.0.2", kT0 + 2, ReportCount::NoSharedMatch, false},
          {3, "10.1.0.3", kT0 + 3, ReportCount::NoSharedMatch, false},
          {4, "10.1.0.4", kT0 + 4, ReportCount::NoSharedMatch, false},
          {5, "10.1.0.5", kT0 + 5, ReportCount::NoSharedMatch, false},
          {6, "10.1.0.6", kT0 + 6, ReportCount::NoSharedMatch, false}}},
        {"one network, rosters from a second: one reporter counts",
         {{"10.2.0.1", {1, 2, 3, 4, 5, 6, kCheater}, kT0}},
         {{1, "10.1.0.1", kT0 + 1, ReportCount::Counted, false},
          {2, "10.1.0.2", kT0 + 2, ReportCount::NetworkCounted, false},
          {3, "10.1.0.3", kT0 + 3, ReportCount::NetworkCounted, false},
          {4, "10.1.0.4", kT0 + 4, ReportCount::NetworkCounted, false},
          {5, "10.1.0.5", kT0 + 5, ReportCount::NetworkCounted, false}}},
        {"five networks without a shared match",
         {{"10.6.0.1", {1, 2, 3, 4, 5}, kT0},
          // The cheater was at the same host half an hour later, alone.
          {"10.6.0.1", {kCheater}, kT0 + 30 * 60 * 1000},
          // ... and with them two and a half hours before: too long ago.
          {"10.7.0.1", {1, 2, 3, 4, 5, kCheater}, kT0 - 150 * 60 * 1000}},
         {{1, "10.1.0.1", kT0 + 31 * 60 * 1000, ReportCount::NoSharedMatch, false},
          {2, "10.2.0.1", kT0 + 31 * 60 * 1000, ReportCount::NoSharedMatch, false},
          {3, "10.3.0.1", kT0 + 31 * 60 * 1000, ReportCount::NoSharedMatch, false},
          {4, "10.4.0.1", kT0 + 31 * 60 * 1000, ReportCount::NoSharedMatch, false},
          {5, "10.5.0.1", kT0 + 31 * 60 * 1000, ReportCount::NoSharedMatch, false}}},
        {"a real match: five networks, listed by the host of a sixth",
         {{"10.6.0.1", {6, 1, 2, 3, 4, 5, kCheater}, kT0},
          {"10.6.0.1", {6, 1, 2, 3, 4, 5, kCheater}, kT0 + 60 * 1000}},
         {{1, "10.1.0.1", kT0 + 61 * 1000, ReportCount::Counted, false},
          {2, "10.2.0.1", kT0 + 62 * 1000, ReportCount::Counted, false},
          {3, "10.3.0.1", kT0 + 63 * 1000, ReportCount::Counted, false},
          {4, "10.4.0.1", kT0 + 64 * 1000, ReportCount::Counted, false},
          {5, "10.5.0.1", kT0 + 65 * 1000, ReportCount::Counted, true}}},
    };
    PlayerId offset = 0;
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        // Each scenario on players of its own.
        offset += 1000;
        for (const Roster& roster : s.rosters) {
            std::vector<Sighting> seen;
            for (const PlayerId player : roster.players) {
                seen.push_back({networkOf(roster.host), player + offset, roster.at});
            }
            store_->recordSightings(seen, kPlayersPerNetworkHour);
        }
        for (const EvidenceReport& r : s.reports) {
            const ReportOutcome outcome =
                store_->addReport({r.reporter + offset, kCheater + offset, r.at, r.from}, policy);
            EXPECT_EQ(outcome.count, r.expected) << "reporter " << r.reporter;
            EXPECT_EQ(outcome.bannedNow, r.bannedNow) << "reporter " << r.reporter;
        }
        const bool banned = s.reports.back().bannedNow;
        EXPECT_EQ(store_->activeBan(kCheater + offset, s.reports.back().at).has_value(), banned);
    }
}

// The store keeps a network to its players an hour even when the caller
// forgot which it wrote; a player already there is widened, not refused.
TEST_P(StoreContract, SightingsKeepEachNetworkToItsPlayersAnHour) {
    const auto rows = [&](const char* network, Millis hour) {
        const auto c = rawConnection();
        Query q(*c,
                "SELECT COUNT(*), MIN(first_at), MAX(last_at) FROM sightings"
                " WHERE network = ? AND hour = ?");
        q.bind(1, network).bind(2, hour);
        EXPECT_TRUE(q.step());
        return std::tuple{q.intAt(0), q.intAt(1), q.intAt(2)};
    };
    const Millis hour = hourStart(kT0);
    const auto listing = [](const char* network, PlayerId first, int count, Millis at) {
        std::vector<Sighting> seen;
        for (int i = 0; i < count; ++i) {
            seen.push_back({network, first + i, at});
        }
        return seen;
    };
    store_->recordSightings(listing("10.1.0.0/24", 1, 3, hour + 10), 3);
    store_->recordSightings(listing("10.1.0.0/24", 100, 5, hour + 20), 3);
    EXPECT_EQ(rows("10.1.0.0/24", hour), std::tuple(3, hour + 10, hour + 10)) << "full";
    store_->recordSightings(listing("10.1.0.0/24", 1, 1, hour + 30), 3);
    EXPECT_EQ(rows("10.1.0.0/24", hour), std::tuple(3, hour + 10, hour + 30))
        << "a player already there is widened";
    store_->recordSightings(listing("10.2.0.0/24", 100, 5, hour + 40), 3);
    EXPECT_EQ(std::get<0>(rows("10.2.0.0/24", hour)), 3) << "another network has its own";
    store_->recordSightings(listing("10.1.0.0/24", 100, 5, hour + kHour), 3);
    EXPECT_EQ(std::get<0>(rows("10.1.0.0/24", hour + kHour)), 3) << "a new hour, a new allowance";
}

TEST_P(StoreContract, AReporterIdCountsOnlyOnTheNetworkItIsKnownOn) {
    ReportPolicy policy;
    policy.autoBanReporters = 0;
    const auto sight = [&](const char* host, std::vector<PlayerId> players, Millis at) {
        std::vector<Sighting> seen;
        for (const PlayerId player : players) {
            seen.push_back({networkOf(host), player, at});
        }
        store_->recordSightings(seen, kPlayersPerNetworkHour);
    };
    // The honest reporter 7 reports 500 from his own network: that makes
    // his id known there.
    sight("10.9.0.1", {7, 500, 501, 502}, kT0);
    ASSERT_EQ(store_->addReport({7, 500, kT0 + 1, "10.7.0.1"}, policy).count, ReportCount::Counted);
    // Someone on another network writes 7's id, with a roster of his own
    // making: nothing he sends counts, or moves 7's standing or rate.
    sight("10.8.0.9", {7, 501}, kT0 + 2);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(store_->addReport({7, 501, kT0 + 3 + i, "10.8.0.1"}, policy).count,
                  ReportCount::UnknownNetwork);
    }
    EXPECT_EQ(store_->decideCase(501, Decision::Denied, "mod", policy, kT0 + 100).decided, 20);
    EXPECT_EQ(store_->standingOf(7), 0) << "the denied reports were not his";
    EXPECT_EQ(store_->addReport({7, 502, kT0 + 200, "10.7.0.1"}, policy).count,
              ReportCount::Counted)
        << "his own next report is not over any rate";

    // A player who moves: his new network counts once the old one has been
    // quiet for ReporterMoveDays.
    const Millis moved = kT0 + 200 + policy.reporterMoveMillis;
    sight("10.9.0.1", {7, 503}, moved - 1);
    EXPECT_EQ(store_->addReport({7, 503, moved - 1, "10.70.0.1"}, policy).count,
              ReportCount::UnknownNetwork)
        << "the old network was not quiet long enough yet";
    sight("10.9.0.1", {7, 504}, moved);
    EXPECT_EQ(store_->addReport({7, 504, moved, "10.70.0.1"}, policy).count, ReportCount::Counted);
    EXPECT_EQ(store_->addReport({7, 505, moved + 1, "10.7.0.1"}, policy).count,
              ReportCount::UnknownNetwork)
        << "now the old network is the stranger";
}

TEST_P(StoreContract, AClearedPlayerIsNotBannedAutomaticallyAgainForAWhile) {
    const ReportPolicy policy;  // ClearedDays 30
    constexpr PlayerId kPlayer = 77;
    // Five reporters on five networks, listed with him by a host on a
    // sixth, `round` naming fresh reporter ids and networks each time.
    const auto reportedByFive = [&](int round, Millis at) {
        std::vector<Sighting> seen{{networkOf("10.60.0.1"), kPlayer, at}};
        for (int i = 1; i <= 5; ++i) {
            seen.push_back({networkOf("10.60.0.1"), round * 10 + i, at});
        }
        store_->recordSightings(seen, kPlayersPerNetworkHour);
        ReportOutcome last;
        for (int i = 1; i <= 5; ++i) {
            const std::string from = "10." + std::to_string(round) + "." + std::to_string(i) + ".1";
            last = store_->addReport({round * 10 + i, kPlayer, at + i, from}, policy);
        }
        return last;
    };
    ASSERT_TRUE(reportedByFive(1, kT0).bannedNow);
    const auto ban = store_->activeBan(kPlayer, kT0 + 10);
    ASSERT_TRUE(ban.has_value());
    ASSERT_TRUE(store_->liftBan(ban->id, "mod", "not a cheater", kT0 + 20));

    const ReportOutcome again = reportedByFive(2, kT0 + 1000);
    EXPECT_EQ(again.count, ReportCount::Counted);
    EXPECT_FALSE(again.banned) << "lifted by a moderator: cleared";
    const auto queued = store_->caseOf(kPlayer, kT0 + 2000);
    ASSERT_TRUE(queued.has_value());
    EXPECT_GE(queued->openReporters, 5) << "the new reports still reach the queue";

    // A denial clears him too, and the period runs from the latest.
    const Millis denied = kT0 + 10 * kDay;
    ASSERT_GT(store_->decideCase(kPlayer, Decision::Denied, "mod", policy, denied).decided, 0);
    EXPECT_FALSE(reportedByFive(3, denied + policy.clearedMillis - 10).banned);
    EXPECT_TRUE(reportedByFive(4, denied + policy.clearedMillis + 10).banned)
        << "the cleared period is over";
}

// What a report ended as, and what it left in the store, for comparing
// two ways of writing the same reports.
struct Written {
    // When this is set, the other fields keep their defaults, so any two failed reports compare
    // equal whatever their errors said.
    bool failed = false;
    // Stands in for the report's id. Two databases need not number their rows alike, so only
    // whether there was an id is compared.
    bool stored = false;
    ReportCount count = ReportCount::Counted;
    bool bannedNow = false;
    bool banned = false;
};

// Lets the two vectors be compared as a whole by ASSERT_EQ. A field added to Written has to be
// added here too, or a difference in it would pass unnoticed.
bool operator==(const Written& a, const Written& b) {
    return a.failed == b.failed && a.stored == b.stored && a.count == b.count &&
           a.bannedNow == b.bannedNow && a.banned == b.banned;
}

void PrintTo(const Written& w, std::ostream* out) {
    *out << (w.failed   ? "failed"
             : w.stored ? "stored"
                        : "not stored")
         << " as " << reportCountName(w.count) << (w.bannedNow ? ", banned now" : "")
         << (w.banned ? ", banned" : "");
}

// A batch has, report by report, the outcomes the same reports have one
// after the other: the rates, the network cap and the repeats see the
// batch's earlier reports, a report that fails leaves the others alone,
// an automatic ban placed inside the batch is seen by the reports after
// it, and the cases, bans and ban index end the same.
TEST_P(StoreContract, ABatchOfReportsEndsAsTheSameReportsOneByOne) {
    // Low limits let a table of thirteen reports reach each rule. Reporter 1 counts against 50 and
    // 51, so his report on 52 is past the rate of two; the repeat in between uses up none of it.
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 3;
    policy.reporterPerHour = 2;
    policy.storedPerNetworkHour = 12;
    constexpr PlayerId kRefused = 666;  // a trigger refuses his reports
    const std::vector<NewReport> reports = {
        {1, 50, kT0, "10.1.0.1"},
        {1, 50, kT0 + 1, "10.1.0.1"},         // a repeat
        {kRefused, 50, kT0 + 2, "10.9.0.1"},  // fails alone
        {2, 50, kT0 + 3, "10.2.0.1"},
        {3, 50, kT0 + 4, "10.3.0.1"},  // the third: an automatic ban
        {4, 50, kT0 + 5, "10.4.0.1"},  // sees it
        {5, 5, kT0 + 6, "10.5.0.1"},   // a self-report
        {1, 51, kT0 + 7, "10.1.0.1"},
        {1, 52, kT0 + 8, "10.1.0.1"},  // past the reporter's rate
        {7, 53, kT0 + 9, "10.6.0.1"},
        {8, 53, kT0 + 10, "10.6.0.2"},  // the network's twelfth stored report
        {9, 53, kT0 + 11, "10.6.0.3"},  // past its cap: counted only
        {9, 53, kT0 + 12, "10.6.0.3"},
    };
    // Ten more from 10.6.0.0/24 beforehand put the network near its cap.
    std::vector<NewReport> before;
    for (int i = 0; i < 10; ++i) {
        // Placed about a second before kT0, so they are inside the last hour for the whole table.
        // Reporters and reported players are different each time, so no other limit is touched.
        before.push_back({100 + i, 200 + i, kT0 - 1000 + i, "10.6.0.9"});
    }
    // Installs the trigger that makes one reporter's insert fail. It runs once for each of the two
    // databases, because a trigger belongs to the database it was made in.
    const auto refuse = [&](const std::string& url) {
        // openSqlite takes a path, so the seven characters of "sqlite:" are cut off the front of
        // the URL.
        std::unique_ptr<Connection> c =
            GetParam() == Backend::PostgreSQL ? openPostgresql(url) : openSqlite(url.substr(7));
        if (GetParam() == Backend::PostgreSQL) {
            // PostgreSQL triggers call a function, so that has to exist first. A failed statement
            // there also makes the rest of its transaction unusable until a rollback to a
            // savepoint, so reports sharing a transaction need the failing one contained.
            c->exec(
                "CREATE FUNCTION refuse_report() RETURNS trigger LANGUAGE plpgsql AS"
                " $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
            c->exec(
                "CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH ROW"
                " WHEN (NEW.reporter = 666) EXECUTE FUNCTION refuse_report()");
        } else {
            // ABORT undoes the failing statement and leaves the surrounding transaction open, so
            // what was written before it in the same transaction stays.
            c->exec(
                "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.reporter = 666"
                " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
    };
    // Brings both ways of writing to one form. A batch gives back a variant for each report,
    // holding either the outcome or the exception; the single calls pass in their outcome or the
    // exception they caught.
    const auto writtenAs = [](const ReportResult& result) {
        Written w;
        if (const auto* failed = std::get_if<std::exception_ptr>(&result)) {
            w.failed = true;
            try {
                // The type held by an exception_ptr can only be found out by throwing it again. A
                // StoreError is the expected kind and passes quietly; anything else fails the
                // test.
                std::rethrow_exception(*failed);
            } catch (const StoreError&) {
            } catch (...) {
                ADD_FAILURE() << "a failed report threw something else than a StoreError";
            }
            return w;
        }
        const auto& o = std::get<ReportOutcome>(result);
        w.stored = o.reportId > 0;
        w.count = o.count;
        w.bannedNow = o.bannedNow;
        w.banned = o.banned;
        return w;
    };

    // One by one, on this test's store; as one batch, on a second store.
    refuse(url_);
    std::vector<Written> alone;
    for (const NewReport& r : before) {
        store_->addReport(r, policy);
    }
    for (const NewReport& r : reports) {
        try {
            alone.push_back(writtenAs(store_->addReport(r, policy)));
        } catch (const StoreError&) {
            // A refused report is put down in its place in the list instead of ending the loop, so
            // that the positions match the batch's results.
            alone.push_back(writtenAs(std::current_exception()));
        }
    }
    // A database of its own, given the same trigger and the same ten earlier reports. Rates and
    // caps depend on history, so the two stores must start the batch from equal states.
    const std::string otherUrl = freshUrl();
    auto other = openSqlStore(otherUrl, 4, IndexOptions{});
    refuse(otherUrl);
    for (const NewReport& r : before) {
        other->addReport(r, policy);
    }
    std::vector<QueuedReport> batch;
    for (const NewReport& r : reports) {
        // The policy travels with each queued report and is not an argument of the whole batch.
        batch.push_back({r, policy});
    }
    const std::vector<ReportResult> results = other->addReports(batch);
    // There must be one result for each report, in the order they were given; the comparison by
    // position below means nothing otherwise.
    ASSERT_EQ(results.size(), reports.size());
    std::vector<Written> together;
    for (const ReportResult& r : results) {
        together.push_back(writtenAs(r));
    }
    ASSERT_EQ(together, alone);

    // The table's own checks, so that equal is also right.
    EXPECT_TRUE(alone[2].failed);
    // Index 4 is the third reporter against player 50: reporters 1, 2 and 3 count, while the
    // repeat at index 1 and the failed report at index 2 do not. Index 5 then sees the ban without
    // having placed it.
    EXPECT_TRUE(alone[4].bannedNow);
    EXPECT_TRUE(alone[5].banned);
    EXPECT_EQ(alone[1].count, ReportCount::Repeat);
    EXPECT_EQ(alone[8].count, ReportCount::ReporterRate);
    EXPECT_TRUE(alone[10].stored);
    EXPECT_FALSE(alone[11].stored);

    std::vector<PlayerId> players;
    for (const NewReport& r : reports) {
        // Players reported several times appear several times here. Both stores get the same list,
        // so the answers can still be compared position by position.
        players.push_back(r.reported);
        const auto mine = store_->caseOf(r.reported, kT0 + 100);
        const auto theirs = other->caseOf(r.reported, kT0 + 100);
        ASSERT_EQ(mine.has_value(), theirs.has_value()) << r.reported;
        // The assertion before this made sure that both stores have a case or neither has, so
        // checking one of them is enough before both are read.
        if (mine) {
            EXPECT_EQ(mine->reports, theirs->reports) << r.reported;
            EXPECT_EQ(mine->weight, theirs->weight) << r.reported;
            EXPECT_EQ(mine->distinctReporters, theirs->distinctReporters) << r.reported;
        }
        EXPECT_EQ(store_->bansOf(r.reported).size(), other->bansOf(r.reported).size());
    }
    const auto mine = store_->banAnswers(players, kT0 + 100);
    const auto theirs = other->banAnswers(players, kT0 + 100);
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].banned, theirs[i].banned) << mine[i].player;
        EXPECT_EQ(mine[i].score, theirs[i].score) << mine[i].player;
    }
    EXPECT_EQ(store_->reportFloods(kT0 - kHour, 10).size(), 1u);
    EXPECT_EQ(other->reportFloods(kT0 - kHour, 10).size(), 1u);
}

// The hourly cap counts the reports after now - 1 h exactly, whichever
// minute its start falls in.
TEST_P(StoreContract, TheHourlyCapCountsTheLastHourToTheMillisecond) {
    // All reports come from one address with a cap of three. Automatic bans and the evidence rules
    // are off, so whether a report is stored depends on the network's last hour alone.
    ReportPolicy policy = quietPolicy();
    policy.storedPerNetworkHour = 3;
    // kT0 + 30 s: inside a minute, so that an hour later the window starts
    // in the middle of the first minute's reports.
    const Millis first = kT0 - kT0 % 60000 + 30000;
    // The first report is at 22:13:30, the next at 22:13:50 and the third at 22:14:10. At first +
    // kHour the first one is exactly an hour old and out, so there is room. One millisecond later
    // the reports at +20 s, +40 s and +1 h fill the cap again. At +1 h 20 s the one from +20 s
    // leaves, and the one from +40 s still counts a millisecond later. Refused reports take no
    // place.
    const struct {
        Millis at;
        bool stored;
    } cases[] = {
        {first, true},
        {first + 20000, true},          // the same minute
        {first + 40000, true},          // the next one
        {first + 50000, false},         // the fourth inside the hour
        {first + kHour, true},          // the first is an hour old: out
        {first + kHour + 1, false},     // three again (2nd, 3rd, the one before)
        {first + kHour + 20000, true},  // the second is out
        {first + kHour + 20001, false},
        {first + 3 * kHour, true},  // all of them are out
    };
    // A new reporter and a new reported player for each row, so no repeat and no reporter rate can
    // interfere.
    PlayerId reporter = 1;
    for (const auto& c : cases) {
        const ReportOutcome o =
            store_->addReport({reporter, 1000 + reporter, c.at, "10.77.0.1"}, policy);
        // A report past the cap still has an outcome, but its id is 0 because no row was written.
        EXPECT_EQ(o.reportId > 0, c.stored) << "report at first + " << c.at - first;
        ++reporter;
    }
}

TEST_P(StoreContract, ANetworksReportsPastTheHourlyCapAreOnlyCounted) {
    ReportPolicy policy;
    policy.storedPerNetworkHour = 10;
    // Any reporter and reported ids, from addresses of one network.
    for (int i = 0; i < 50; ++i) {
        const ReportOutcome outcome = store_->addReport(
            {100000 + i * 7, 200000 + i * 13, kT0 + i, "10.44.0." + std::to_string(i % 200)},
            policy);
        EXPECT_EQ(outcome.reportId > 0, i < 10) << "report " << i;
    }
    const auto floods = store_->reportFloods(kT0 - kHour, 10);
    ASSERT_EQ(floods.size(), 1u);
    EXPECT_EQ(floods[0].network, "10.44.0.0/24");
    EXPECT_EQ(floods[0].reports, 40);
    EXPECT_EQ(store_->addReport({1, 2, kT0 + 60, "10.45.0.1"}, policy).reportId > 0, true)
        << "another network has a cap of its own";
    EXPECT_GT(store_->addReport({3, 4, kT0 + kHour + 1, "10.44.0.1"}, policy).reportId, 0)
        << "an hour later the network stores again";

    // Purging: uncounted reports and floods past their age, sightings past
    // the match window; counted reports stay.
    store_->recordSightings({{"10.50.0.0/24", 5, kT0}}, kPlayersPerNetworkHour);
    int64_t uncounted = 0;
    for (int i = 0; i < 10; ++i) {
        uncounted += store_->reportsAgainst(200000 + i * 13, 10).size();
    }
    ASSERT_EQ(uncounted, 10);
    const Millis later = kT0 + policy.uncountedKeepMillis + 2 * kHour;
    EXPECT_GE(store_->purge(policy, later), 10 + 1 + 1);
    EXPECT_TRUE(store_->reportsAgainst(200000, 10).empty());
    EXPECT_TRUE(store_->reportFloods(0, 10).empty());
    EXPECT_EQ(store_->purge(policy, later), 0) << "nothing left to purge";
}

// A weight is the sum over a case's counted reporters of 1 plus their standing, not below 0 for
// any of them. Each decision moves standings, and the cases those reporters appear in must follow.
TEST_P(StoreContract, DecisionsMoveStandingsAndWeights) {
    const ReportPolicy policy = quietPolicy();  // +1 confirmed, -2 denied
    report(1, 500, kT0, policy);
    report(2, 500, kT0 + 1, policy);
    report(2, 500, kT0 + 2, policy);  // a repeat: decided, but moves no standing twice
    EXPECT_EQ(store_->caseOf(500, kT0)->weight, 2);

    // Three reports are decided, the repeat included, but reporter 2 gains one point and not two:
    // standing moves once for a person in a decision.
    EXPECT_EQ(store_->decideCase(500, Decision::Confirmed, "mod", policy, kT0 + 3).decided, 3);
    EXPECT_EQ(store_->standingOf(1), 1);
    EXPECT_EQ(store_->standingOf(2), 1);
    // Each reporter now has standing 1 and weighs 1 + 1 = 2. The case keeps its weight after the
    // decision, yet it leaves the queue because no reporter in it is open any more.
    EXPECT_EQ(store_->caseOf(500, kT0)->weight, 4) << "confirmed reporters weigh 2 each";
    EXPECT_EQ(store_->caseOf(500, kT0)->openReporters, 0);
    EXPECT_EQ(store_->decideCase(500, Decision::Confirmed, "mod", policy, kT0 + 4).decided, 0)
        << "nothing left to decide";
    EXPECT_EQ(store_->standingOf(1), 1) << "and no standing moves for it";
    EXPECT_TRUE(store_->caseQueue(10, 0, kT0).empty());

    report(1, 600, kT0 + 10, policy);
    report(2, 600, kT0 + 11, policy);
    // The standing earned on the first case makes a new case heavier from the start: 2 + 2, where
    // two unknown reporters would make 2.
    EXPECT_EQ(store_->caseOf(600, kT0)->weight, 4);
    ASSERT_EQ(store_->caseQueue(10, 0, kT0).size(), 1u);
    EXPECT_EQ(store_->decideCase(600, Decision::Denied, "mod", policy, kT0 + 12).decided, 2);
    // From 1 down by 2 gives -1, so the reporter's weight is 1 - 1 = 0.
    EXPECT_EQ(store_->standingOf(1), -1);
    EXPECT_EQ(store_->caseOf(600, kT0)->weight, 0) << "denied reports weigh nothing";
    EXPECT_EQ(store_->caseOf(500, kT0)->weight, 0)
        << "the earlier case is weighed again with the new standings";

    report(1, 700, kT0 + 20, policy);
    report(3, 700, kT0 + 21, policy);
    // Reporter 1 brings 0 with his standing of -1, and reporter 3 brings 1 with his standing of 0.
    // The ban answer below must give the same figure as its score.
    EXPECT_EQ(store_->caseOf(700, kT0)->weight, 1) << "only reporter 3 still weighs";
    const auto answers = store_->banAnswers({700}, kT0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].score, 1);

    const std::vector<AuditEntry> log = store_->audit(10, 0);
    ASSERT_GE(log.size(), 2u);
    // The reports against 700 came later than this decision, yet the denial is the newest entry:
    // filing a report leaves none in the audit log.
    EXPECT_EQ(log[0].action, "deny");
    EXPECT_EQ(log[0].subject, "player:600");
    EXPECT_EQ(nlohmann::json::parse(log[0].before).at("openReporters"), 2);
    EXPECT_EQ(nlohmann::json::parse(log[0].after).at("openReporters"), 0);
}

// Four reporters overlap across several cases, so one decision has to reach cases that were
// decided earlier, cases still open and a case against one of the reporters himself.
TEST_P(StoreContract, ADecisionWeighsAgainTheOtherCasesOfItsReporters) {
    ReportPolicy policy = quietPolicy();
    policy.denyStep = -1;  // +1 confirmed, -1 denied; a weight is 1 + standing from 0 up
    constexpr PlayerId kA = 1;
    constexpr PlayerId kB = 2;
    constexpr PlayerId kC = 3;
    constexpr PlayerId kD = 4;
    Millis at = kT0;
    // Each report comes an hour after the one before, which keeps the rates out of the picture.
    // The running time in at also serves the decisions, so events never go backwards.
    const auto file = [&](std::initializer_list<PlayerId> reporters, PlayerId reported) {
        for (const PlayerId reporter : reporters) {
            report(reporter, reported, at += kHour, policy);
        }
    };
    const auto decide = [&](PlayerId player, Decision decision) {
        // ASSERT_GT needs a function returning void, which this lambda is. A failure leaves the
        // lambda and not the test.
        ASSERT_GT(store_->decideCase(player, decision, "mod", policy, at += kHour).decided, 0);
    };
    // Standings A 0, B 1, C 1, D 1, with a confirmed case (820, 805) and a
    // case with a denied report of A's (830) among the other cases.
    file({kB, kD}, 820);
    decide(820, Decision::Confirmed);
    file({kA}, 830);
    decide(830, Decision::Denied);
    // Filed after the denial of A's report, so C's own report on 830 stays open. From here on the
    // case weighs what C weighs.
    file({kC}, 830);
    file({kA, kC}, 805);
    // This brings A from -1 back to 0 and C from 0 to 1. B and D got their 1 from case 820, which
    // gives the standings named above.
    decide(805, Decision::Confirmed);
    file({kA, kC}, 810);
    file({kA, kC}, kA);  // A's report of himself does not count
    file({kA, kB}, 800);

    struct Step {
        PlayerId decided;
        Decision decision;
        // Checked together with the weights after each step, so a failure shows whether the
        // standing or the weighing went wrong.
        std::vector<std::pair<PlayerId, int64_t>> standings;
        std::vector<std::pair<PlayerId, int64_t>> weights;
    };
    // Weights are written as one term for each reporter. Confirming 800 makes A 1 and B 2, so it
    // weighs (1 + 1) + (1 + 2) = 5, and 820, where B also reported, rises to 3 + 2. Denying 810
    // takes one from A and from C: 805 falls to 1 + 1 and 830 to C's 1, while 810 itself weighs
    // nothing.
    const Step steps[] = {
        {800,
         Decision::Confirmed,
         {{kA, 1}, {kB, 2}, {kC, 1}, {kD, 1}},
         {{800, 2 + 3}, {810, 2 + 2}, {820, 3 + 2}, {805, 2 + 2}, {830, 2}, {kA, 2}}},
        {810,
         Decision::Denied,
         {{kA, 0}, {kB, 2}, {kC, 0}, {kD, 1}},
         {{800, 1 + 3}, {810, 0}, {820, 3 + 2}, {805, 1 + 1}, {830, 1}, {kA, 1}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("after deciding " + std::to_string(step.decided));
        decide(step.decided, step.decision);
        for (const auto& [reporter, standing] : step.standings) {
            EXPECT_EQ(store_->standingOf(reporter), standing) << "reporter " << reporter;
        }
        for (const auto& [player, weight] : step.weights) {
            const auto summary = store_->caseOf(player, at);
            ASSERT_TRUE(summary.has_value()) << player;
            EXPECT_EQ(summary->weight, weight) << "case " << player;
            // The score comes through another call than the case summary. Checking both catches a
            // weighing that reaches one of them and leaves the other with an old value.
            EXPECT_EQ(store_->banAnswers({player}, at).at(0).score, weight) << "case " << player;
        }
    }
}

TEST_P(StoreContract, BansPermanentTimedAndLifted) {
    // The braces hold the player, the reason and the expiry, where an empty optional means
    // permanent. The returned id is what liftBan and ban() need.
    const int64_t permanent = store_->placeBan({10, "aimbot", std::nullopt}, "mod", kT0);
    const int64_t timed = store_->placeBan({11, "spam", kT0 + kHour}, "mod", kT0);
    const int64_t lifted = store_->placeBan({12, "mistake", std::nullopt}, "mod", kT0);
    EXPECT_TRUE(store_->liftBan(lifted, "admin", "wrong player", kT0 + 1));

    struct Case {
        const char* what;
        PlayerId player;
        Millis at;
        bool active;
    };
    // Each case is asked twice, through activeBan and through banAnswers, and both must agree. The
    // timed ban is active one millisecond before its expiry and over at the expiry itself.
    const Case cases[] = {
        {"permanent, years later", 10, kT0 + 3650 * kDay, true},
        {"timed, before expiry", 11, kT0 + kHour - 1, true},
        {"timed, at expiry", 11, kT0 + kHour, false},
        {"lifted", 12, kT0 + 2, false},
        {"never banned", 13, kT0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_->activeBan(c.player, c.at).has_value(), c.active) << c.what;
        const auto answers = store_->banAnswers({c.player}, c.at);
        ASSERT_EQ(answers.size(), 1u) << c.what;
        EXPECT_EQ(answers[0].banned, c.active) << c.what;
    }

    EXPECT_FALSE(store_->liftBan(lifted, "admin", "again", kT0 + 3)) << "lifting twice";
    // Lifting needs a ban in force. One already lifted, one expired at exactly this moment and an
    // unknown id are refused with false and not with an exception.
    EXPECT_FALSE(store_->liftBan(timed, "admin", "expired", kT0 + kHour)) << "already over";
    EXPECT_FALSE(store_->liftBan(987654, "admin", "missing", kT0));

    const auto row = store_->ban(lifted);
    ASSERT_TRUE(row.has_value());
    // The refused second lift must have left the first one's name, time and reason in place.
    EXPECT_EQ(row->liftedBy, "admin");
    EXPECT_EQ(row->liftedAt, kT0 + 1);
    EXPECT_EQ(row->liftReason, "wrong player");
    EXPECT_EQ(store_->ban(permanent)->expiresAt, std::nullopt);

    store_->placeBan({1012, "other", std::nullopt}, "mod", kT0 + 5);
    // The query holds a prefix, a position to read from, the direction and a limit. Players 10, 11
    // and 1012 are active at this time; 12 was lifted.
    const auto active = store_->activeBans({"", std::nullopt, false, 10}, kT0 + 10).bans;
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0].player, 1012) << "newest first";
    const auto prefixed = store_->activeBans({"101", std::nullopt, false, 10}, kT0 + 10).bans;
    ASSERT_EQ(prefixed.size(), 1u);
    EXPECT_EQ(prefixed[0].player, 1012);
    // A prefix with anything but digits matches nothing. Were it passed on as a pattern, the
    // percent sign would match the players 10, 11 and 1012.
    EXPECT_TRUE(store_->activeBans({"1%", std::nullopt, false, 10}, kT0 + 10).bans.empty())
        << "digits only";
    // A position is the time and the id of a ban, and reading from it leaves that ban out. From
    // the second of three, one remains.
    const BanPosition second{active[1].placedAt, active[1].id};
    EXPECT_EQ(store_->activeBans({"", second, false, 10}, kT0 + 10).bans.size(), 1u);
    // Unlike the active list, this includes the lifted ban on 12.
    EXPECT_EQ(store_->allBans().size(), 4u);

    // One active ban per player: a second (two moderators at once) places
    // nothing; once the first is over, a new one goes in.
    EXPECT_EQ(store_->placeBan({10, "again", kT0 + kDay}, "other mod", kT0 + 20), 0);
    EXPECT_EQ(store_->bansOf(10).size(), 1u);
    // At kT0 + kHour the first ban on 11 has just run out, so it no longer blocks a new one. Its
    // row stays as history, which makes two.
    EXPECT_GT(store_->placeBan({11, "spam again", std::nullopt}, "mod", kT0 + kHour), 0);
    EXPECT_EQ(store_->bansOf(11).size(), 2u);
}

TEST_P(StoreContract, ActiveBanListReadsFromPositionsEitherWay) {
    // Players by the prefixes they answer to, four bans to a moment so that
    // the id breaks ties across pages, one lifted and one expired.
    const std::vector<PlayerId> players = {12,  120, 129, 1299, 1'200'000'000'000'000'000,
                                           13,  112, 2,   121,  9'223'372'036'854'775'807,
                                           125, 128};
    std::vector<Ban> rows;
    // Imported in one call, because an import keeps the placing time given in each row, and this
    // test needs to choose those.
    for (size_t i = 0; i < players.size(); ++i) {
        Ban row = fileRow(players[i], "r" + std::to_string(i), std::nullopt);
        // Integer division puts rows 0 to 3 at kT0, rows 4 to 7 at kT0 + 1 and rows 8 to 11 at kT0
        // + 2. With equal times the order within a group rests on the id alone.
        row.placedAt = kT0 + static_cast<Millis>(i / 4);
        if (players[i] == 121) {
            row.expiresAt = kT0 + 5;
        }
        rows.push_back(row);
    }
    ASSERT_EQ(store_->importBans(rows, "mod", kT0).added, static_cast<int64_t>(rows.size()));
    // Player 125 is lifted and 121 expires at kT0 + 5, before the time the list is read. Ten of
    // the twelve bans are left.
    ASSERT_TRUE(store_->liftBan(store_->activeBan(125, kT0)->id, "mod", "mistake", kT0 + 1));
    const Millis now = kT0 + 10;

    struct Case {
        std::string prefix;
        std::vector<PlayerId> listed;  // newest first
    };
    // "12" must find ids of any length that begin so, up to nineteen digits, but not 112.
    // "922337203685477580" with one more digit reaches the largest valid id. No id starts with a
    // zero, so "012" finds nothing.
    const Case cases[] = {
        {"",
         {128, 9'223'372'036'854'775'807, 2, 112, 13, 1'200'000'000'000'000'000, 1299, 129, 120,
          12}},
        {"12", {128, 1'200'000'000'000'000'000, 1299, 129, 120, 12}},
        {"129", {1299, 129}},
        {"922337203685477580", {9'223'372'036'854'775'807}},
        {"3", {}},
        {"012", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("prefix " + c.prefix);
        // One ban to a page and three to a page make pages end inside a group of equal times,
        // where a position without the id would skip or repeat bans. With 100 the whole list fits
        // one page.
        for (const int64_t limit : {1, 3, 100}) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            // Down from the start, then back up from the end.
            std::vector<PlayerId> down;
            std::optional<BanPosition> from;
            // With one ban to a page, ten bans need ten reads and an eleventh that comes back
            // empty. The bound allows just that, so a position that fails to move on ends in a
            // wrong list and not in an endless loop.
            for (size_t page = 0; page <= c.listed.size(); ++page) {
                const BanListPage read = store_->activeBans({c.prefix, from, false, limit}, now);
                EXPECT_FALSE(read.capped);
                EXPECT_LE(static_cast<int64_t>(read.bans.size()), limit);
                if (read.bans.empty()) {
                    break;
                }
                for (const Ban& ban : read.bans) {
                    down.push_back(ban.player);
                }
                // The last ban on the page is the oldest, so the next page continues below it.
                from = BanPosition{read.bans.back().placedAt, read.bans.back().id};
            }
            EXPECT_EQ(down, c.listed);
            std::vector<Ban> up;
            from = BanPosition{kT0 - 1, 0};  // older than any
            for (size_t page = 0; page <= c.listed.size(); ++page) {
                // The direction flag is now true: the page holds the bans just newer than the
                // position.
                const BanListPage read = store_->activeBans({c.prefix, from, true, limit}, now);
                if (read.bans.empty()) {
                    break;
                }
                // Pages come newest first in this direction too. Each later page is newer than
                // those already collected, so it goes in front, and the next position is its first
                // ban.
                up.insert(up.begin(), read.bans.begin(), read.bans.end());
                from = BanPosition{read.bans.front().placedAt, read.bans.front().id};
            }
            std::vector<PlayerId> upPlayers;
            for (const Ban& ban : up) {
                upPlayers.push_back(ban.player);
            }
            EXPECT_EQ(upPlayers, c.listed);
        }
    }
}

TEST_P(StoreContract, APrefixSearchReadsABoundedNumberOfBans) {
    // More bans under "5" than a search looks at, placed newest for the
    // highest ids.
    std::vector<Ban> rows;
    // Ids and times rise together, so the newest bans have the highest ids. That makes the two
    // possible ways of cutting the list, by id or by time, give different results.
    for (int64_t i = 0; i < kMaxPrefixMatches + 5; ++i) {
        Ban row = fileRow(50000 + i, "r", std::nullopt);
        row.placedAt = kT0 + i;
        rows.push_back(row);
    }
    rows.push_back(fileRow(4, "not five", std::nullopt));
    ASSERT_GT(store_->importBans(rows, "mod", kT0).added, 0);
    // The page limit of 1000 is above the search's own bound, so the bound is what cuts the list.
    // Most of these bans have a placing time after the time asked for; being active depends on the
    // lift and the expiry and not on that.
    const BanListPage read = store_->activeBans({"5", std::nullopt, false, 1000}, kT0 + 1);
    EXPECT_TRUE(read.capped);
    ASSERT_EQ(static_cast<int64_t>(read.bans.size()), kMaxPrefixMatches);
    // The bound is 500 here, as the narrower search shows, and 505 bans lie under "5". Those from
    // 50000 to 50499 are kept and then shown newest first, so the front is 50499. The five highest
    // ids, though newest, are left out, and capped says that some are.
    EXPECT_EQ(read.bans.front().player, 50000 + kMaxPrefixMatches - 1) << "the lowest ids";
    EXPECT_EQ(read.bans.back().player, 50000);
    const BanListPage narrower = store_->activeBans({"505", std::nullopt, false, 1000}, kT0 + 1);
    EXPECT_FALSE(narrower.capped);
    EXPECT_EQ(narrower.bans.size(), 5u) << "50500 to 50504";
}

// The list and a decision's search for the cases to weigh again go
// through the indexes made for them, not through every row.
TEST_P(StoreContract, ListAndDecisionReadsUseTheirIndexes) {
    // Goes past the Store because EXPLAIN is asked of the database itself. The store has already
    // made the tables and indexes in SetUp.
    auto raw = rawConnection();
    const bool pg = GetParam() == Backend::PostgreSQL;
    if (pg) {
        raw->exec("SET enable_seqscan = off");  // an empty table is read whole otherwise
    }
    // The statements are written out here, so when one of these reads changes in the store, its
    // text here has to change with it for the check to keep its meaning.
    const struct {
        const char* sql;
        const char* index;
    } cases[] = {
        {"SELECT id FROM bans WHERE lifted_at IS NULL AND (expires_at IS NULL OR expires_at > 5)"
         " AND (placed_at, id) < (7, 8) ORDER BY placed_at DESC, id DESC LIMIT 51",
         "bans_listed"},
        {"SELECT id FROM bans WHERE lifted_at IS NULL AND (expires_at IS NULL OR expires_at > 5)"
         " ORDER BY placed_at DESC, id DESC LIMIT 51",
         "bans_listed"},
        {"SELECT id FROM bans WHERE lifted_at IS NULL AND (expires_at IS NULL OR expires_at > 5)"
         " AND player BETWEEN 120 AND 129 ORDER BY player LIMIT 501",
         "bans_player"},
        {"SELECT DISTINCT reported FROM reports WHERE reporter = 7 AND counts_as = 0"
         " AND decision <> 2",
         "reports_weighing"},
        // The storage cap's edge: one minute of one network's reports.
        {"SELECT COUNT(*) FROM (SELECT 1 FROM reports WHERE network = 'n' AND at > 5"
         " AND at < 9 LIMIT 7) AS stored",
         "reports_network_at"},
    };
    // Statements are kept by the address of their text: one text each.
    std::vector<std::string> explained;
    for (const auto& c : cases) {
        explained.push_back(std::string(pg ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + c.sql);
    }
    // The queries start only after the vector is complete. Growing it could move a short string's
    // text, and the address passed to Query has to stay valid and distinct.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Query q(*raw, explained[i].c_str());
        std::string plan;
        while (q.step()) {
            // PostgreSQL gives its plan as one text column. SQLite's EXPLAIN QUERY PLAN has the
            // description in its fourth column, after three numbers.
            plan += q.textAt(pg ? 0 : 3) + "\n";
        }
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.sql << "\n" << plan;
    }
}

TEST_P(StoreContract, BatchAnswersInOneQuery) {
    const ReportPolicy policy = quietPolicy();
    store_->placeBan({5, "cheat", std::nullopt}, "mod", kT0);
    // Expired a millisecond before the time asked for, so player 6 has a ban on record but is
    // answered as not banned, with the score of his two reports.
    store_->placeBan({6, "old", kT0 - 1}, "mod", kT0 - kDay);
    report(1, 6, kT0, policy);
    report(2, 6, kT0, policy);
    report(1, 7, kT0, policy);

    // Zero and a negative number are not valid player ids and are dropped, while the rest keep the
    // order they were asked in: seven ids give five answers. INT64_MAX is valid, and like player 8
    // it is answered although nothing is known about it.
    const std::vector<PlayerId> asked = {5, 0, 6, -3, 7, 8, INT64_MAX};
    struct Expected {
        PlayerId player;
        bool banned;
        int64_t score;
    };
    const Expected expected[] = {
        {5, true, 0}, {6, false, 2}, {7, false, 1}, {8, false, 0}, {INT64_MAX, false, 0}};
    const auto answers = store_->banAnswers(asked, kT0);
    ASSERT_EQ(answers.size(), std::size(expected)) << "invalid ids are left out";
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].player, expected[i].player) << i;
        EXPECT_EQ(answers[i].banned, expected[i].banned) << i;
        EXPECT_EQ(answers[i].score, expected[i].score) << i;
    }

    std::vector<PlayerId> hundred;
    for (PlayerId id = 1; id <= 100; ++id) {
        hundred.push_back(id);
    }
    const auto many = store_->banAnswers(hundred, kT0);
    ASSERT_EQ(many.size(), 100u);
    for (size_t i = 0; i < many.size(); ++i) {
        EXPECT_EQ(many[i].player, hundred[i]);
        // Of a hundred ids, just one is banned. Every id gets an answer, so a caller may match
        // answers to questions by position when all the ids are valid.
        EXPECT_EQ(many[i].banned, hundred[i] == 5) << hundred[i];
    }
    EXPECT_TRUE(store_->banAnswers({0, -1}, kT0).empty());
}

TEST_P(StoreContract, OpenAppealsAreBoundedPerAddressAndNetworkNeverPerBan) {
    AppealLimits limits;
    limits.perSourceAndBan = 1;
    limits.perNetworkAndBan = 2;
    limits.perSource = 2;
    limits.perNetwork = 3;
    int64_t ban20 = 0;
    for (const PlayerId player : {20, 21, 22, 23}) {
        const int64_t id = store_->placeBan({player, "wallhack", std::nullopt}, "mod", kT0);
        ban20 = player == 20 ? id : ban20;
    }
    const std::string strangers = "198.51.100.0/24";
    struct Step {
        const char* what;
        PlayerId player;
        const char* source;
        const std::string& network;
        AppealVerdict verdict;
    };
    const std::string players = "192.0.2.0/24";
    const std::string other = "203.0.113.0/24";
    const Step steps[] = {
        {"no ban", 19, "192.0.2.20", players, AppealVerdict::NotBanned},
        {"a stranger first", 20, "198.51.100.1", strangers, AppealVerdict::Filed},
        {"the stranger again", 20, "198.51.100.1", strangers, AppealVerdict::OpenFromSource},
        {"the player is not blocked by him", 20, "192.0.2.20", players, AppealVerdict::Filed},
        {"his neighbour on ban 20", 20, "198.51.100.2", strangers, AppealVerdict::Filed},
        {"a third from that network", 20, "198.51.100.3", strangers,
         AppealVerdict::OpenFromNetwork},
        {"the stranger on another ban", 21, "198.51.100.1", strangers, AppealVerdict::Filed},
        {"the stranger's third open appeal", 22, "198.51.100.1", strangers,
         AppealVerdict::SourceFull},
        {"his network's fourth", 22, "198.51.100.9", strangers, AppealVerdict::NetworkFull},
        {"another network there", 22, "203.0.113.4", other, AppealVerdict::Filed},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(store_->addAppeal(s.player, s.what, s.source, s.network, limits, kT0 + 1).verdict,
                  s.verdict)
            << s.what;
    }
    // However many networks appeal one ban, the next one still may.
    for (int n = 1; n <= 12; ++n) {
        const std::string net = "10." + std::to_string(n) + ".0.0/24";
        EXPECT_EQ(
            store_
                ->addAppeal(20, "me too", "10." + std::to_string(n) + ".0.1", net, limits, kT0 + 1)
                .verdict,
            AppealVerdict::Filed)
            << net;
    }
    const auto of20 = store_->appealsOf(20);
    ASSERT_EQ(of20.size(), 15u);
    EXPECT_EQ(of20.back().source, "198.51.100.1");
    EXPECT_EQ(of20.back().network, strangers);
    const AppealFigures figures = store_->openAppealFigures(ban20);
    EXPECT_EQ(figures.appeals, 15);
    EXPECT_EQ(figures.networks, 14);
    EXPECT_EQ(store_->openAppealFigures(424242).appeals, 0);

    // An answered appeal, or one whose ban ended otherwise, frees its place.
    const int64_t stranger21 = store_->appealsOf(21).at(0).id;
    EXPECT_TRUE(store_->answerAppeal(stranger21, "mod", "no", false, kT0 + 2));
    EXPECT_EQ(store_->addAppeal(22, "now", "198.51.100.1", strangers, limits, kT0 + 3).verdict,
              AppealVerdict::Filed);
    ASSERT_TRUE(store_->liftBan(store_->activeBan(22, kT0)->id, "mod", "served", kT0 + 4));
    const AppealOutcome filed =
        store_->addAppeal(23, "and now", "198.51.100.1", strangers, limits, kT0 + 5);
    EXPECT_EQ(filed.verdict, AppealVerdict::Filed);
    EXPECT_GT(filed.id, 0);
    EXPECT_EQ(filed.displaced, 0);
    EXPECT_EQ(store_->addAppeal(22, "lifted", "198.51.100.9", strangers, limits, kT0 + 5).verdict,
              AppealVerdict::NotBanned);
}

TEST_P(StoreContract, WhenEveryPlaceIsTakenTheNetworkHoldingMostGivesWay) {
    AppealLimits limits;
    limits.perNetwork = 3;
    limits.total = 4;
    for (PlayerId player = 30; player <= 33; ++player) {
        store_->placeBan({player, "aimbot", std::nullopt}, "mod", kT0);
    }
    // (what, player, network, verdict, which of the earlier steps' appeals it displaced)
    struct Step {
        const char* what;
        PlayerId player;
        const char* network;
        AppealVerdict verdict;
        int displaces;  // index into `steps`, -1 for none
    };
    const Step steps[] = {
        {"A's first", 30, "A", AppealVerdict::Filed, -1},
        {"A's second", 31, "A", AppealVerdict::Filed, -1},
        {"A's third", 32, "A", AppealVerdict::Filed, -1},
        {"B's, the last place", 30, "B", AppealVerdict::Filed, -1},
        {"C's, for A's newest", 30, "C", AppealVerdict::Filed, 2},
        {"D's, for A's next", 30, "D", AppealVerdict::Filed, 1},
        {"E's: each network holds one", 30, "E", AppealVerdict::AllFull, -1},
        {"A's again: it holds as many as any", 33, "A", AppealVerdict::AllFull, -1},
    };
    std::vector<int64_t> ids;
    int step = 0;
    for (const Step& s : steps) {
        const std::string source = std::string(s.network) + "." + std::to_string(step++);
        const AppealOutcome outcome =
            store_->addAppeal(s.player, s.what, source, s.network, limits, kT0 + step);
        EXPECT_EQ(outcome.verdict, s.verdict) << s.what;
        EXPECT_EQ(outcome.displaced, s.displaces < 0 ? 0 : ids.at(s.displaces)) << s.what;
        ids.push_back(outcome.id);
    }
    std::vector<std::string> open;
    for (const Appeal& appeal : store_->openAppeals(10)) {
        open.push_back(appeal.network + ":" + appeal.text);
    }
    EXPECT_EQ(open, (std::vector<std::string>{"A:A's first", "B:B's, the last place",
                                              "C:C's, for A's newest", "D:D's, for A's next"}))
        << "A keeps its oldest";
    // An answer frees a place for the next network.
    ASSERT_TRUE(store_->answerAppeal(ids[3], "mod", "no", false, kT0 + 20));
    EXPECT_EQ(store_->addAppeal(30, "E's", "E.9", "E", limits, kT0 + 21).verdict,
              AppealVerdict::Filed);
}

TEST_P(StoreContract, AnswersKeepOrLiftTheBan) {
    const int64_t banId = store_->placeBan({20, "wallhack", std::nullopt}, "mod", kT0);
    const auto appeal =
        store_->addAppeal(20, "I was not cheating", "192.0.2.1", "192.0.2.0/24", {}, kT0 + 1);
    ASSERT_EQ(appeal.verdict, AppealVerdict::Filed);

    const auto open = store_->openAppeals(10);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].banId, banId);
    EXPECT_EQ(open[0].text, "I was not cheating");

    EXPECT_TRUE(store_->answerAppeal(appeal.id, "admin", "fair enough", true, kT0 + 3));
    EXPECT_FALSE(store_->answerAppeal(appeal.id, "admin", "twice", false, kT0 + 4));
    EXPECT_FALSE(store_->answerAppeal(424242, "admin", "missing", false, kT0 + 4));
    EXPECT_FALSE(store_->activeBan(20, kT0 + 5).has_value());
    EXPECT_EQ(store_->ban(banId)->liftedBy, "admin");
    EXPECT_TRUE(store_->openAppeals(10).empty());
    const auto answered = store_->appealsOf(20);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(answered[0].liftedBan);
    EXPECT_EQ(answered[0].answer, "fair enough");
    EXPECT_EQ(answered[0].answeredAt, kT0 + 3);

    // A refused appeal leaves the ban, and the next one may follow.
    store_->placeBan({21, "spam", std::nullopt}, "mod", kT0);
    const auto first = store_->addAppeal(21, "please", "192.0.2.2", "192.0.2.0/24", {}, kT0 + 1);
    ASSERT_EQ(first.verdict, AppealVerdict::Filed);
    EXPECT_TRUE(store_->answerAppeal(first.id, "mod", "no", false, kT0 + 2));
    EXPECT_TRUE(store_->activeBan(21, kT0 + 3).has_value());
    EXPECT_EQ(
        store_->addAppeal(21, "please again", "192.0.2.2", "192.0.2.0/24", {}, kT0 + 4).verdict,
        AppealVerdict::Filed);
}

TEST_P(StoreContract, AccountsUniqueRolesAndDisabled) {
    EXPECT_EQ(store_->accountCount(), 0);
    const auto id =
        store_->createAccount("alice", "$argon2id$x", Role::Administrator, "setup", kT0);
    ASSERT_TRUE(id.has_value());
    // A name already taken gives an empty optional and not an exception, and the account count
    // below shows that nothing was added.
    EXPECT_FALSE(store_->createAccount("alice", "$argon2id$y", Role::Moderator, "alice", kT0))
        << "names are unique";
    ASSERT_TRUE(store_->createAccount("bob", "$argon2id$z", Role::Moderator, "alice", kT0));
    EXPECT_EQ(store_->accountCount(), 2);

    EXPECT_TRUE(store_->setDisabled("bob", true, "alice", kT0 + 6));
    EXPECT_TRUE(store_->setRole("bob", Role::Administrator, "alice", kT0 + 7));
    EXPECT_TRUE(store_->setPasswordHash("bob", "$argon2id$new", "alice", kT0 + 8));
    // An unknown account gives false. The log check below also depends on this failed change
    // leaving no entry, since it expects the password change to be the newest.
    EXPECT_FALSE(store_->setRole("carol", Role::Moderator, "alice", kT0 + 9));
    const auto bob = store_->accountByName("bob");
    EXPECT_TRUE(bob->disabled);
    EXPECT_EQ(bob->role, Role::Administrator);
    EXPECT_EQ(bob->passwordHash, "$argon2id$new");
    const auto all = store_->accounts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "alice");

    const auto log = store_->audit(1, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].action, "account-password");
    EXPECT_EQ(log[0].subject, "account:bob");
    EXPECT_EQ(log[0].after.find("argon2id"), std::string::npos) << "no hash in the log";
}

// Failures are counted for a pair of account and address. The table follows two addresses on one
// account and a second account, to show that one pair's failures do not lock another.
TEST_P(StoreContract, LogInLocksHoldPerAccountAndAddressAndStartAfresh) {
    ASSERT_TRUE(store_->createAccount("bob", "h", Role::Administrator, "setup", kT0));
    ASSERT_TRUE(store_->createAccount("eve", "h", Role::Moderator, "setup", kT0));
    const int64_t maxFailures = 3;
    const Millis lockFor = 15 * 60 * 1000;
    const char* const a = "198.51.100.1";
    const char* const b = "198.51.100.2";
    enum Kind { Fail, Succeed };
    struct Step {
        const char* what;
        Kind kind;
        const char* account;
        const char* source;
        Millis at;
        // Zero means not locked. The value is read at the time of the step itself, right after the
        // failure or success was recorded.
        Millis lockedUntil;  // of that account and address after the step
    };
    // The third failure from the first address comes at kT0 + 3, and the lock of fifteen minutes
    // runs from there.
    const Millis lockEnd = kT0 + 3 + lockFor;
    // A failure during the lock leaves its end alone. At the end itself the count begins again at
    // 1, so two more failures are needed to lock. The second address failed last at kT0 + 4 with a
    // count of 2; a whole lock's length later the old count has lapsed, and the next failure is 1
    // and not the third.
    const Step steps[] = {
        {"a: 1", Fail, "bob", a, kT0, 0},
        {"a: 2", Fail, "bob", a, kT0 + 1, 0},
        {"b counts apart", Fail, "bob", b, kT0 + 2, 0},
        {"a: 3 locks a", Fail, "bob", a, kT0 + 3, lockEnd},
        {"b: 2, not locked by a's failures", Fail, "bob", b, kT0 + 4, 0},
        {"eve from a, not locked by bob's", Fail, "eve", a, kT0 + 5, 0},
        {"a while locked does not stretch it", Fail, "bob", a, kT0 + 6, lockEnd},
        {"a after the lock: a fresh count of 1", Fail, "bob", a, lockEnd, 0},
        {"a: 2 after the lock", Fail, "bob", a, lockEnd + 1, 0},
        {"a: 3 after the lock locks again", Fail, "bob", a, lockEnd + 2, lockEnd + 2 + lockFor},
        {"b idle a whole lock's length: 1", Fail, "bob", b, kT0 + 4 + lockFor, 0},
        {"b: 2", Fail, "bob", b, kT0 + 5 + lockFor, 0},
        {"a success clears b's count", Succeed, "bob", b, kT0 + 6 + lockFor, 0},
        {"b: 1 after it", Fail, "bob", b, kT0 + 7 + lockFor, 0},
        {"b: 2 after it", Fail, "bob", b, kT0 + 8 + lockFor, 0},
    };
    for (const Step& s : steps) {
        if (s.kind == Fail) {
            store_->recordLoginFailure(s.account, s.source, maxFailures, lockFor, s.at);
        } else {
            store_->recordLoginSuccess(s.account, s.source);
        }
        EXPECT_EQ(store_->loginLockedUntil(s.account, s.source, s.at), s.lockedUntil) << s.what;
    }
    store_->recordLoginFailure("nobody", a, maxFailures, lockFor, kT0);  // no row, no error
    EXPECT_EQ(store_->loginLockedUntil("nobody", a, kT0), 0);

    const Millis now = kT0 + 9 + lockFor;
    // The table left this address with a count of 2, so this failure locks it. Both addresses are
    // now locked for the same account.
    store_->recordLoginFailure("bob", b, maxFailures, lockFor, now);  // b's third: locked
    const auto locks = store_->loginLocks(now);
    ASSERT_EQ(locks.size(), 1u) << "eve is not locked";
    EXPECT_EQ(locks[0].account, "bob");
    // One line for an account, with the number of its locked addresses and the latest end. The
    // first address is locked until kT0 + 5 plus two lock lengths and the second until kT0 + 9
    // plus two, so the second one's end is shown.
    EXPECT_EQ(locks[0].addresses, 2);
    EXPECT_EQ(locks[0].until, now + lockFor);
    const auto lockEntry = store_->audit(1, 0);
    ASSERT_EQ(lockEntry.size(), 1u);
    EXPECT_EQ(lockEntry[0].action, "account-lock");
    EXPECT_EQ(nlohmann::json::parse(lockEntry[0].after).at("source"), b);

    EXPECT_TRUE(store_->unlockAccount("bob", "eve", now + 1));
    EXPECT_TRUE(store_->loginLocks(now + 1).empty());
    EXPECT_EQ(store_->loginLockedUntil("bob", a, now + 1), 0);
    const auto unlock = store_->audit(1, 0);
    ASSERT_EQ(unlock.size(), 1u);
    EXPECT_EQ(unlock[0].action, "account-unlock");
    EXPECT_EQ(unlock[0].actor, "eve");
    // The entry lists the locks that were removed, one element for each address.
    EXPECT_EQ(nlohmann::json::parse(unlock[0].before).size(), 2u) << "both addresses";
    // The counts went with the locks: one more failure locks nothing.
    store_->recordLoginFailure("bob", a, maxFailures, lockFor, now + 2);
    EXPECT_EQ(store_->loginLockedUntil("bob", a, now + 2), 0);
    EXPECT_FALSE(store_->unlockAccount("nobody", "eve", now + 3));
}

TEST_P(StoreContract, NewPasswordEndsTheOtherSessions) {
    const auto alice = store_->createAccount("alice", "h", Role::Administrator, "setup", kT0);
    const auto bob = store_->createAccount("bob", "h", Role::Moderator, "alice", kT0);
    ASSERT_TRUE(alice && bob);
    // Sessions are stored with an expiry, here an hour away, so expiry plays no part in what ends
    // them below.
    store_->createSession("alice-here", *alice, "c1", kT0 + kHour);
    store_->createSession("alice-phone", *alice, "c2", kT0 + kHour);
    store_->createSession("bob-here", *bob, "c3", kT0 + kHour);

    // A hash renewed at log-in is the same password: nobody is logged out.
    EXPECT_TRUE(store_->setPasswordHash("alice", "h2", "alice", kT0));
    EXPECT_TRUE(store_->session("alice-phone", kT0).has_value());

    // The fourth argument names the session to keep, the one in which the password is being
    // changed. The account's other sessions end in the same call.
    EXPECT_TRUE(store_->changePassword("alice", "h3", "alice", "alice-here", kT0 + 1));
    EXPECT_TRUE(store_->session("alice-here", kT0 + 1).has_value()) << "the one making it";
    EXPECT_FALSE(store_->session("alice-phone", kT0 + 1).has_value());
    EXPECT_TRUE(store_->session("bob-here", kT0 + 1).has_value()) << "another account's";
    EXPECT_EQ(store_->accountByName("alice")->passwordHash, "h3");
    const auto log = store_->audit(1, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].action, "account-password");
    EXPECT_EQ(nlohmann::json::parse(log[0].after).at("sessionsEnded"), 1);

    // An administrator setting someone else's password ends all of his.
    EXPECT_TRUE(store_->changePassword("bob", "h4", "alice", "", kT0 + 2));
    // The empty session name kept none of bob's sessions. The administrator's own session belongs
    // to another account and is left alone.
    EXPECT_FALSE(store_->session("bob-here", kT0 + 2).has_value());
    EXPECT_TRUE(store_->session("alice-here", kT0 + 2).has_value());
    EXPECT_FALSE(store_->changePassword("carol", "h5", "alice", "", kT0 + 3));
}

TEST_P(StoreContract, SessionsExpireAndEndWithTheAccount) {
    const auto alice = store_->createAccount("alice", "h", Role::Administrator, "setup", kT0);
    const auto bob = store_->createAccount("bob", "h", Role::Moderator, "alice", kT0);
    ASSERT_TRUE(alice && bob);
    store_->createSession("aa11", *alice, "csrf-a", kT0 + kHour);
    store_->createSession("bb22", *bob, "csrf-b", kT0 + kHour);

    const auto s = store_->session("aa11", kT0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->accountId, *alice);
    // The session is answered together with the account's name and role, so a caller needs no
    // second lookup to know who is acting.
    EXPECT_EQ(s->accountName, "alice");
    EXPECT_EQ(s->role, Role::Administrator);
    EXPECT_EQ(s->csrfToken, "csrf-a");
    EXPECT_EQ(s->expiresAt, kT0 + kHour);

    struct Case {
        const char* what;
        const char* token;
        Millis at;
        bool valid;
    };
    // Disabling makes the account's sessions invalid without deleting them. The same token works
    // again once the account is enabled, as checked after the table.
    store_->setDisabled("bob", true, "alice", kT0);
    const Case cases[] = {
        {"before expiry", "aa11", kT0 + kHour - 1, true},
        {"at expiry", "aa11", kT0 + kHour, false},
        {"disabled account", "bb22", kT0, false},
        {"unknown token", "cc33", kT0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_->session(c.token, c.at).has_value(), c.valid) << c.what;
    }
    store_->setDisabled("bob", false, "alice", kT0);
    EXPECT_TRUE(store_->session("bb22", kT0).has_value()) << "enabled again";

    store_->deleteSession("aa11");
    EXPECT_FALSE(store_->session("aa11", kT0).has_value());
    store_->deleteExpiredSessions(kT0 + kHour);
    // Asked for at kT0, when the session would still have been valid. It can be missing only
    // because its row was deleted, not because it counts as expired.
    EXPECT_FALSE(store_->session("bb22", kT0).has_value()) << "expired sessions are gone";
}

TEST_P(StoreContract, SetupTokenWorksOnce) {
    store_->createSetupToken("t1", kT0 + kHour);
    store_->createSetupToken("t2", kT0 + kHour);
    // A token is over at its expiry time, as bans and sessions are. The other token is used before
    // its expiry and then refused the second time.
    EXPECT_FALSE(store_->consumeSetupToken("t1", kT0 + kHour)) << "expired";
    EXPECT_TRUE(store_->consumeSetupToken("t2", kT0));
    EXPECT_FALSE(store_->consumeSetupToken("t2", kT0)) << "only once";
    EXPECT_FALSE(store_->consumeSetupToken("unknown", kT0));
}

TEST_P(StoreContract, AuditKeepsBeforeAndAfterAndRefusesChanges) {
    // Three changes by two people: placing, lifting and a note. Each must leave one entry with the
    // state before and after it.
    const int64_t banId = store_->placeBan({30, "cheat", kT0 + kDay}, "mod", kT0);
    ASSERT_TRUE(store_->liftBan(banId, "admin", "sorry", kT0 + 1));
    store_->addNote(30, "mod", "seen again on Sunday", kT0 + 2);

    const auto log = store_->audit(10, 0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].action, "note");
    EXPECT_EQ(log[1].action, "unban");
    EXPECT_EQ(log[2].action, "ban");
    EXPECT_GT(log[0].id, log[1].id);

    const auto before = nlohmann::json::parse(log[1].before);
    const auto after = nlohmann::json::parse(log[1].after);
    // Before and after are JSON texts of the whole ban. Before the lift the field liftedAt is
    // null; after it the field holds the time of the lift.
    EXPECT_EQ(before.at("id"), banId);
    EXPECT_TRUE(before.at("liftedAt").is_null());
    EXPECT_EQ(after.at("liftedAt"), kT0 + 1);
    EXPECT_EQ(after.at("liftedBy"), "admin");
    EXPECT_EQ(log[1].actor, "admin");
    // A new ban had no earlier state, so this side is an empty text and not JSON. Parsing it would
    // throw.
    EXPECT_EQ(log[2].before, "");
    EXPECT_EQ(nlohmann::json::parse(log[2].after).at("expiresAt"), kT0 + kDay);
    EXPECT_EQ(nlohmann::json::parse(log[0].after).at("text"), "seen again on Sunday");

    const auto notes = store_->notesOf(30);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].author, "mod");
    EXPECT_EQ(notes[0].text, "seen again on Sunday");
    EXPECT_EQ(notes[0].at, kT0 + 2);

    // The second argument is an entry's id, and only older entries are returned; 0 begins at the
    // newest. Passing the last id read gives the next page.
    const auto older = store_->audit(10, log[0].id);
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[0].id, log[1].id);

    // Append-only in the database itself, whoever connects.
    auto raw = rawConnection();
    const char* const changes[] = {"UPDATE audit SET actor = 'someone else'", "DELETE FROM audit"};
    for (const char* sql : changes) {
        EXPECT_THROW(raw->exec(sql), StoreError) << sql;
    }
    const auto unchanged = store_->audit(10, 0);
    // The count and the actor show that neither statement had any effect, not even on some of the
    // rows.
    ASSERT_EQ(unchanged.size(), 3u);
    EXPECT_EQ(unchanged[1].actor, "admin");
}

// Three bans of different kinds are exported: permanent, lifted, and one whose reason has quotes
// and letters outside ASCII. An import must carry all their fields over, and repeating it must add
// nothing.
TEST_P(StoreContract, ImportIntoAnotherDatabaseKeepsEveryBanOnce) {
    store_->placeBan({40, "a", std::nullopt}, "mod", kT0);
    const int64_t lifted = store_->placeBan({41, "b", kT0 + kDay}, "mod", kT0 + 1);
    store_->liftBan(lifted, "admin", "appeal", kT0 + 2);
    store_->placeBan({42, "c \"quoted\" 'and' ünïcode", kT0 + kHour}, "other", kT0 + 3);
    const std::vector<Ban> exported = store_->allBans();
    ASSERT_EQ(exported.size(), 3u);
    // Another server's file: its ids mean nothing here, and one row names
    // no one.
    std::vector<Ban> elsewhere = exported;
    for (Ban& ban : elsewhere) {
        // Shifted so that no id matches a ban by chance. The rows then have to be recognised by
        // what they say.
        ban.id += 1000;
    }
    elsewhere[1].placedBy = "";

    // Into an empty database, as a community moving servers would.
    std::unique_ptr<Store> target = openStore("sqlite::memory:", 1);
    std::vector<Ban> withInvalid = elsewhere;
    // Player 0 is not a valid id. The row is left out and appears neither as added nor as a
    // conflict, and it does not stop the other three.
    withInvalid.push_back(fileRow(0, "no player", std::nullopt));
    const ImportOutcome first = target->importBans(withInvalid, "importer", kT0 + 10);
    EXPECT_EQ(first.added, 3);
    EXPECT_EQ(first.present, 0);
    EXPECT_TRUE(first.conflicts.empty());
    const std::vector<Ban> moved = target->allBans();
    ASSERT_EQ(moved.size(), elsewhere.size());
    for (size_t i = 0; i < elsewhere.size(); ++i) {
        const Ban& a = elsewhere[i];
        const Ban& b = moved[i];
        EXPECT_EQ(a.player, b.player);
        EXPECT_EQ(a.reason, b.reason);
        // A row that names nobody is put down to whoever runs the import; the other rows keep the
        // name from the file.
        EXPECT_EQ(a.placedBy.empty() ? "importer" : a.placedBy, b.placedBy)
            << "nobody: the importer";
        EXPECT_EQ(a.placedAt, b.placedAt);
        EXPECT_EQ(a.expiresAt, b.expiresAt);
        EXPECT_EQ(a.liftedBy, b.liftedBy);
        EXPECT_EQ(a.liftedAt, b.liftedAt);
        EXPECT_EQ(a.liftReason, b.liftReason);
        EXPECT_EQ(b.importedBy, "importer");
    }
    // An empty importedBy tells a ban placed on this server from one that came in through a file.
    EXPECT_EQ(store_->ban(exported[0].id)->importedBy, "") << "placed here";

    // The same file again, or the target's own export, changes nothing.
    const size_t auditBefore = target->audit(100, 0).size();
    // The first list has foreign ids and one row without a name; the second has the target's own
    // ids. Both must be recognised as the three bans already there.
    for (const std::vector<Ban>& again : {elsewhere, moved}) {
        const ImportOutcome outcome = target->importBans(again, "importer", kT0 + 11);
        EXPECT_EQ(outcome.added, 0);
        EXPECT_EQ(outcome.present, 3);
        EXPECT_TRUE(outcome.conflicts.empty());
    }
    EXPECT_EQ(target->allBans().size(), 3u);
    // An import that adds nothing leaves no audit entry, so the newest entry is still the first
    // import.
    EXPECT_EQ(target->audit(100, 0).size(), auditBefore);
    const auto log = target->audit(1, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].actor, "importer");
    EXPECT_EQ(log[0].action, "import");

    // This server's export comes back after a moderator changed a reason:
    // the id still says it is the same ban.
    ASSERT_TRUE(store_->changeBan(exported[0].id, {"a, and more", std::nullopt}, "mod", kT0 + 20));
    // The exported row still has the old reason, so comparing contents would take it for a new ban
    // and find a conflict with the one in force. The matching id and player settle it as present.
    const ImportOutcome back = store_->importBans(exported, "importer", kT0 + 21);
    EXPECT_EQ(back.added, 0);
    EXPECT_EQ(back.present, 3);
    EXPECT_EQ(store_->allBans().size(), 3u);
}

// An import goes in as a whole or not at all. Each table row has a conflict, most of them next to
// a row that would have been fine alone.
TEST_P(StoreContract, ImportWithASecondActiveBanImportsNothing) {
    const int64_t existing = store_->placeBan({70, "here", std::nullopt}, "mod", kT0);
    const auto row = [&](PlayerId player, const std::string& reason, std::optional<Millis> expires,
                         bool isLifted) {
        Ban b = fileRow(player, reason, expires);
        if (isLifted) {
            b.liftedBy = "y";
            b.liftedAt = kT0 + 1;
        }
        return b;
    };
    struct Case {
        const char* what;
        std::vector<Ban> rows;
        // Each conflict names the row's index, the player, the ban already in the store, and the
        // earlier row it clashes with. An existing ban of 0 means the clash is within the file.
        std::vector<ImportConflict> conflicts;
    };
    // In the last case row 0 clashes with the stored ban on player 70, while row 2 clashes with
    // row 1 over player 75. Both are reported, so the import does not stop looking at the first
    // conflict.
    const std::vector<Case> cases = {
        {"a new active ban for a banned player",
         {row(72, "fine", std::nullopt, false), row(70, "again", std::nullopt, false)},
         {{1, 70, existing, 0}}},
        {"two new active bans for one player",
         {row(73, "one", kT0 + kDay, false), row(74, "fine", std::nullopt, false),
          row(73, "two", std::nullopt, false)},
         {{2, 73, 0, 0}}},
        {"both at once",
         {row(70, "again", kT0 + kDay, false), row(75, "one", std::nullopt, false),
          row(75, "two", std::nullopt, false)},
         {{0, 70, existing, 0}, {2, 75, 0, 1}}},
    };
    const size_t auditBefore = store_->audit(100, 0).size();
    for (const Case& c : cases) {
        const ImportOutcome outcome = store_->importBans(c.rows, "importer", kT0 + 10);
        EXPECT_EQ(outcome.added, 0) << c.what;
        ASSERT_EQ(outcome.conflicts.size(), c.conflicts.size()) << c.what;
        for (size_t i = 0; i < c.conflicts.size(); ++i) {
            EXPECT_EQ(outcome.conflicts[i].index, c.conflicts[i].index) << c.what;
            EXPECT_EQ(outcome.conflicts[i].player, c.conflicts[i].player) << c.what;
            EXPECT_EQ(outcome.conflicts[i].existingBan, c.conflicts[i].existingBan) << c.what;
            EXPECT_EQ(outcome.conflicts[i].otherIndex, c.conflicts[i].otherIndex) << c.what;
        }
    }
    // Players 72 to 75 had rows that were fine on their own, and none of them was kept.
    EXPECT_EQ(store_->allBans().size(), 1u) << "nothing went in";
    EXPECT_EQ(store_->audit(100, 0).size(), auditBefore);

    // Past bans of a banned player are history, not a second ban.
    // An id that is another player's ban here is another server's id.
    Ban otherServers = row(76, "new", std::nullopt, false);
    // This id belongs to the ban on player 70, but the row is about 76. An id identifies a ban
    // only together with its player, so the row is added as new.
    otherServers.id = existing;
    const ImportOutcome history = store_->importBans(
        {row(70, "expired", kT0 + 5, false), row(70, "lifted", std::nullopt, true), otherServers},
        "importer", kT0 + 10);
    EXPECT_TRUE(history.conflicts.empty());
    EXPECT_EQ(history.added, 3);
    // The expired and the lifted row went in beside the ban in force without replacing it.
    EXPECT_EQ(store_->activeBan(70, kT0 + 10)->id, existing);
    EXPECT_TRUE(store_->activeBan(76, kT0 + 10).has_value());
}

// A denial lifts an automatic ban only when the reports being denied placed it. The four players
// differ in just that point.
TEST_P(StoreContract, DenialLiftsTheAutomaticBanItsReportsPlaced) {
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 2;
    // Two reporters reach the lowered threshold. For player 100 they are 1001 and 1002, so the
    // players never share a reporter and a denial on one case does not disturb the next.
    const auto automaticBan = [&](PlayerId player, Millis at) {
        report(player * 10 + 1, player, at, policy);
        EXPECT_TRUE(report(player * 10 + 2, player, at + 1, policy).bannedNow) << player;
        return store_->activeBan(player, at + 1).value();
    };
    // 100: the automatic ban its reports placed.
    const Ban placed = automaticBan(100, kT0);
    // 200: a moderator's own ban stays, reports or not.
    report(2001, 200, kT0, quietPolicy());
    const int64_t moderators = store_->placeBan({200, "seen it", std::nullopt}, "mod", kT0 + 5);
    // 300: placed by earlier reports, already confirmed; only a later one is
    // denied.
    const Ban older = automaticBan(300, kT0);
    // Confirming closes the two reports behind this ban. The later report from 3009 is then the
    // only one open, and it is the one the denial decides.
    ASSERT_EQ(store_->decideCase(300, Decision::Confirmed, "mod", policy, kT0 + 2).decided, 2);
    report(3009, 300, kT0 + 100, policy);
    // 400: a moderator made the automatic ban his own by extending it.
    const Ban extended = automaticBan(400, kT0);
    // Changing the expiry makes a moderator responsible for the ban, even though its reason still
    // reads "automatic".
    ASSERT_TRUE(store_->changeBan(extended.id, {"automatic", kT0 + 30 * kDay}, "mod", kT0 + 3));

    struct Case {
        PlayerId player;
        int64_t banId;
        int64_t lifted;
    };
    const Case cases[] = {
        {100, placed.id, 1}, {200, moderators, 0}, {300, older.id, 0}, {400, extended.id, 0}};
    for (const Case& c : cases) {
        const CaseDecision decision =
            store_->decideCase(c.player, Decision::Denied, "mod", policy, kT0 + 200);
        // Each of the four has at least one open report, so the denial really takes place. A ban
        // that stays does so by the rule and not because nothing was decided.
        EXPECT_GT(decision.decided, 0) << c.player;
        EXPECT_EQ(decision.liftedBans, c.lifted) << c.player;
        EXPECT_EQ(store_->activeBan(c.player, kT0 + 200).has_value(), c.lifted == 0) << c.player;
    }
    const auto lifted = store_->ban(placed.id);
    EXPECT_EQ(lifted->liftedBy, "mod");
    EXPECT_EQ(lifted->liftedAt, kT0 + 200);
    EXPECT_EQ(lifted->liftReason, "reports denied");
    const auto log = store_->audit(100, 0);
    // The entry is searched for by action and player, since the denials of the other three players
    // were logged after it.
    const auto unban = std::find_if(log.begin(), log.end(), [](const AuditEntry& e) {
        return e.action == "unban" && e.subject == "player:100";
    });
    ASSERT_NE(unban, log.end());
    EXPECT_EQ(unban->actor, "mod");
}

// The console's account of the moderators' work: one line for each ban,
// change, lift, decision and import, said once the change is committed.
TEST_P(StoreContract, BansLiftsAndDecisionsAreSaidOnTheConsole) {
    // The store calls the listener on whichever thread has something to say, so the list is
    // guarded in both lambdas.
    Mutex mutex;
    std::vector<std::string> lines;
    // The store from SetUp was opened without a listener. It is closed before the same database is
    // opened again with one.
    store_.reset();
    store_ = openStore(url_, 2, [&](const std::string& line) {
        const MutexLock lock(mutex);
        lines.push_back(line);
    });
    const auto said = [&] {
        const MutexLock lock(mutex);
        // Hands over the lines and leaves the list empty, so each step sees only what it caused
        // itself.
        return std::exchange(lines, {});
    };
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 2;
    // Set to a day so that the automatic ban, placed a millisecond after the moderator's, ends in
    // the same printed minute: 2023-11-15 22:13 UTC.
    policy.autoBanMillis = kDay;

    // The reason contains a line break followed by text that looks like a console line of its own.
    // It must come out on the ban's line, with the break shown as a question mark.
    const int64_t timed = store_->placeBan({500, "spam\nBan 9 lifted", kT0 + kDay}, "mod", kT0);
    const int64_t automatic = [&] {
        report(5011, 501, kT0, policy);
        EXPECT_TRUE(report(5012, 501, kT0 + 1, policy).bannedNow);
        return store_->activeBan(501, kT0 + 1)->id;
    }();
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> lines;
    };
    // The first step runs nothing and collects the lines of the two bans placed above. Steps that
    // change nothing expect an empty list, so a refused ban or lift must not be announced.
    const std::vector<Step> steps = {
        {"a moderator's ban (its reason kept on one line) and an automatic one",
         [] {},
         {"Ban " + std::to_string(timed) +
              " placed on player 500 by mod, until 2023-11-15 22:13 UTC: spam?Ban 9 lifted.",
          "Ban " + std::to_string(automatic) +
              " placed on player 501 by automatic, until 2023-11-15 22:13 UTC: automatic."}},
        {"a second ban on the player places nothing",
         [&] {
             EXPECT_EQ(store_->placeBan({500, "again", std::nullopt}, "mod", kT0 + 2), 0);
         },
         {}},
        {"a change",
         [&] {
             EXPECT_TRUE(store_->changeBan(timed, {"cheating", std::nullopt}, "lead", kT0));
         },
         {"Ban " + std::to_string(timed) +
          " on player 500 changed by lead: permanently, cheating."}},
        {"a lift",
         [&] { EXPECT_TRUE(store_->liftBan(timed, "lead", "appeal upheld", kT0 + 3)); },
         {"Ban " + std::to_string(timed) + " on player 500 lifted by lead: appeal upheld."}},
        {"a lift that finds nothing to lift",
         [&] { EXPECT_FALSE(store_->liftBan(timed, "lead", "again", kT0 + 4)); },
         {}},
        {"a denial, and the automatic ban it lifts",
         [&] { store_->decideCase(501, Decision::Denied, "mod", policy, kT0 + 5); },
         {"Case of player 501 denied by mod: 2 reports.",
          "Ban " + std::to_string(automatic) + " on player 501 lifted by mod: reports denied."}},
        {"an import",
         [&] {
             EXPECT_EQ(
                 store_->importBans({fileRow(502, "x", std::nullopt)}, "admin", kT0 + 6).added, 1);
         },
         {"admin imported 1 bans."}},
    };
    for (const Step& step : steps) {
        // The steps share one store and run in order: the lift acts on the ban that the step
        // before it changed, and the second lift on one already gone.
        step.run();
        // A decision's lines come in the order its changes were made.
        EXPECT_EQ(said(), step.lines) << step.what;
    }
}

// Lines announced inside a transaction are said after its commit, and not
// at all when it rolls back.
TEST_P(StoreContract, AnnouncedLinesWaitForTheCommit) {
    std::vector<std::string> lines;
    ConnectionPool pool([this] { return rawConnection(); }, 1, 1000, false,
                        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_THROW(inTransaction(pool, Mode::Write,
                               [&](Connection& c) {
                                   c.announce("rolled back");
                                   throw StoreError("the change failed");
                               }),
                 StoreError);
    const auto announced = [&] {
        // The failure's own lines (the database failed, then works again)
        // are not the transaction's.
        std::vector<std::string> own;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(own),
                     [](const std::string& line) { return !line.starts_with("The database"); });
        return own;
    };
    EXPECT_TRUE(announced().empty());
    inTransaction(pool, Mode::Write, [&](Connection& c) {
        c.announce("committed");
        EXPECT_TRUE(announced().empty()) << "said before the commit";
    });
    EXPECT_EQ(announced(), std::vector<std::string>{"committed"});

    // Events go the same way, and an event alone says no line.
    std::vector<PlayerId> told;
    pool.setEventListener([&](const StoreEvent& event) { told.push_back(event.player); });
    StoreEvent event;
    event.player = 1;
    EXPECT_THROW(inTransaction(pool, Mode::Write,
                               [&](Connection& c) {
                                   c.announce("", event);
                                   throw StoreError("the change failed");
                               }),
                 StoreError);
    EXPECT_TRUE(told.empty());
    event.player = 2;
    inTransaction(pool, Mode::Write, [&](Connection& c) {
        c.announce("", event);
        EXPECT_TRUE(told.empty()) << "told before the commit";
    });
    EXPECT_EQ(told, std::vector<PlayerId>{2});
    EXPECT_EQ(announced(), std::vector<std::string>{"committed"});
}

// Three bans are prepared, in force, lifted and expired, and changed through one table. A refused
// change must leave both the ban and the audit log as they were.
TEST_P(StoreContract, ActiveBansChangeReasonAndExpiry) {
    const int64_t timed = store_->placeBan({80, "spam", kT0 + kDay}, "mod", kT0);
    const int64_t lifted = store_->placeBan({81, "spam", std::nullopt}, "mod", kT0);
    ASSERT_TRUE(store_->liftBan(lifted, "mod", "sorry", kT0 + 1));
    const int64_t expired = store_->placeBan({82, "spam", kT0 + kHour}, "mod", kT0);
    struct Case {
        const char* what;
        int64_t banId;
        BanChange change;
        Millis at;
        bool changed;
    };
    // A new expiry equal to the present moment is refused, as it would end the ban without a lift.
    // An expired ban cannot be brought back by a later expiry either, not even at the exact moment
    // it ran out.
    const Case cases[] = {
        {"shorter", timed, {"spam", kT0 + kHour}, kT0 + 10, true},
        {"permanent, new reason", timed, {"Cheating: aimbot", std::nullopt}, kT0 + 20, true},
        {"an expiry already past", timed, {"spam", kT0 + 30}, kT0 + 30, false},
        {"a lifted ban", lifted, {"spam", std::nullopt}, kT0 + 40, false},
        {"an expired ban", expired, {"spam", kT0 + kDay}, kT0 + kHour, false},
        {"no such ban", 987654, {"spam", std::nullopt}, kT0 + 50, false},
    };
    for (const Case& c : cases) {
        const std::optional<Ban> before = store_->ban(c.banId);
        const size_t auditBefore = store_->audit(100, 0).size();
        EXPECT_EQ(store_->changeBan(c.banId, c.change, "admin", c.at), c.changed) << c.what;
        const std::optional<Ban> after = store_->ban(c.banId);
        if (!c.changed) {
            EXPECT_EQ(store_->audit(100, 0).size(), auditBefore) << c.what;
            // There is no ban to compare for the unknown id; the audit check above still applies
            // to it.
            if (before) {
                EXPECT_EQ(after->reason, before->reason) << c.what;
                EXPECT_EQ(after->expiresAt, before->expiresAt) << c.what;
            }
            continue;
        }
        EXPECT_EQ(after->reason, c.change.reason) << c.what;
        EXPECT_EQ(after->expiresAt, c.change.expiresAt) << c.what;
        EXPECT_EQ(after->changedBy, "admin") << c.what;
        EXPECT_EQ(after->changedAt, c.at) << c.what;
        // Changing a ban records who changed it beside the name of who placed it, and does not
        // replace that name.
        EXPECT_EQ(after->placedBy, "mod") << c.what;
        const auto log = store_->audit(1, 0);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].action, "ban-change") << c.what;
        EXPECT_EQ(nlohmann::json::parse(log[0].before).at("reason"), before->reason) << c.what;
        EXPECT_EQ(nlohmann::json::parse(log[0].after).at("reason"), c.change.reason) << c.what;
    }
    EXPECT_TRUE(store_->activeBan(80, kT0 + 100 * kDay).has_value()) << "permanent now";
}

TEST_P(StoreContract, MigratesOnceAndReopens) {
    store_->placeBan({50, "kept", std::nullopt}, "mod", kT0);
    {
        // In a block of its own so that the query and the connection are closed before the store
        // is reopened.
        auto raw = rawConnection();
        Query q(*raw, "SELECT version FROM schema_version");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.intAt(0), latestSchemaVersion());
        EXPECT_FALSE(q.step()) << "one row";
    }
    store_.reset();
    // Opening an existing database goes through the migration code again, which must find nothing
    // to do. The version table below still has one row with the latest version.
    store_ = openStore(url_, 2);
    EXPECT_TRUE(store_->activeBan(50, kT0).has_value()) << "the data is kept";
    {
        auto raw = rawConnection();
        Query q(*raw, "SELECT COUNT(*), MAX(version) FROM schema_version");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.intAt(0), 1);
        EXPECT_EQ(q.intAt(1), latestSchemaVersion());
        // A database from a newer server is refused, not damaged.
        raw->exec("UPDATE schema_version SET version = version + 1");
    }
    store_.reset();
    // The version was raised by one above, beyond what this code knows. The store was closed
    // first, so the error comes from opening and not from a connection in use.
    EXPECT_THROW(openStore(url_, 1), StoreError);
}

// Several servers may be started against one empty database at the same moment. One of them has to
// create the tables while the others wait or find them made.
TEST_P(StoreContract, CopiesStartingAtOnceMigrateOnce) {
    constexpr int kCopies = 4;
    const std::string url = freshUrl();
    // Holds the threads until the last one has arrived, so that the openings really overlap.
    std::latch start(kCopies);
    std::atomic<int> failures{0};
    // Sized beforehand, so each thread writes to a slot of its own and the vector is not resized
    // while they run. No lock is needed for it.
    std::vector<std::unique_ptr<Store>> copies(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                copies[static_cast<size_t>(i)] = openStore(url, 1);
            } catch (const StoreError& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Stops before a copy is used, since a thread that failed left its pointer null.
    ASSERT_EQ(failures.load(), 0);
    copies[0]->placeBan({60, "seen by all", std::nullopt}, "mod", kT0);
    for (const auto& copy : copies) {
        EXPECT_TRUE(copy->activeBan(60, kT0).has_value());
    }
    EXPECT_FALSE(store_->activeBan(60, kT0).has_value()) << "a database of its own";
}

TEST_P(StoreContract, ConcurrentReportsPlaceOneAutomaticBan) {
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 3;
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    // A connection per thread, so that every report's transaction can run
    // at once and only the store's own serialisation keeps them apart.
    store_.reset();
    // With fewer connections than threads, some reports would queue for a connection and the race
    // would shrink.
    store_ = openStore(url_, kThreads);
    for (int round = 0; round < kRounds; ++round) {
        const PlayerId target = 4242 + round;
        // Round 0 uses reporters 1000 to 1007 and round 1 uses 2000 to 2007, and the target
        // changes as well, so rounds do not affect each other. Several rounds give the race more
        // chances to show itself.
        const PlayerId firstReporter = 1000 * (round + 1);
        // Two reports in: every one of the racing reports is the third.
        report(firstReporter, target, kT0, policy);
        report(firstReporter + 1, target, kT0, policy);

        std::atomic<int> bannedNow{0};
        std::atomic<int> failures{0};
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const PlayerId reporter = firstReporter + 2 + t;
                start.arrive_and_wait();
                try {
                    bannedNow += store_->addReport({reporter, target, kT0 + 1,
                                                    "203.0.113." + std::to_string(t)},
                                                   policy)
                                         .bannedNow
                                     ? 1
                                     : 0;
                } catch (const StoreError&) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0) << "round " << round;
        // One report must say that it placed the ban, and one ban row must exist. Checking both
        // catches a second ban as well as two reports claiming the same one.
        EXPECT_EQ(bannedNow.load(), 1) << "round " << round;
        EXPECT_EQ(store_->bansOf(target).size(), 1u) << "round " << round;
        const auto summary = store_->caseOf(target, kT0);
        ASSERT_TRUE(summary.has_value());
        // Two reports beforehand and six from the threads make eight. Losing the race for the ban
        // must not cost a report its place in the case.
        EXPECT_EQ(summary->reports, kThreads + 2);
        EXPECT_EQ(summary->distinctReporters, kThreads + 2);
    }
}

// Every filter alone and together, over bans in each state, and paging by id.
TEST_P(StoreContract, SearchesEveryBanByPlayerReasonModeratorDateAndState) {
    const Millis now = kT0 + 10 * kDay;
    const auto place = [&](PlayerId player, const std::string& reason, const std::string& actor,
                           Millis at, std::optional<Millis> until) {
        const int64_t id = store_->placeBan({player, reason, until}, actor, at);
        EXPECT_GT(id, 0);
        return id;
    };
    const int64_t active = place(1, "Cheating: aimbot", "alice", kT0, std::nullopt);
    const int64_t expired = place(2, "Abusive chat, \u00c4rger", "bob", kT0 + kDay, kT0 + 2 * kDay);
    const int64_t lifted = place(3, "50%_off\\scam", "alice", kT0 + 2 * kDay, std::nullopt);
    ASSERT_TRUE(store_->liftBan(lifted, "carol", "appeal", kT0 + 3 * kDay));
    const int64_t changed = place(4, "Griefing", "alice", kT0 + 4 * kDay, kT0 + 20 * kDay);
    ASSERT_TRUE(
        store_->changeBan(changed, {"Griefing again", kT0 + 30 * kDay}, "dave", kT0 + 5 * kDay));

    const auto ids = [&](BanSearch search) {
        search.limit = search.limit == 0 ? 100 : search.limit;
        std::vector<int64_t> out;
        for (const Ban& ban : store_->searchBans(search, now)) {
            out.push_back(ban.id);
        }
        return out;
    };
    using Ids = std::vector<int64_t>;
    BanSearch all;
    EXPECT_EQ(ids(all), (Ids{changed, lifted, expired, active}));
    BanSearch byPlayer;
    byPlayer.player = 2;
    EXPECT_EQ(ids(byPlayer), (Ids{expired}));
    struct ReasonCase {
        const char* part;
        Ids want;
    };
    for (const ReasonCase& c :
         std::vector<ReasonCase>{{"CHEAT", {active}},
                                 {"griefing", {changed}},
                                 // as written, whatever the database's case rules
                                 {"\u00c4rger", {expired}},
                                 {"%", {lifted}},
                                 {"_", {lifted}},
                                 {"\\", {lifted}},
                                 {"%_off\\s", {lifted}},
                                 {"a_b", {}}}) {
        BanSearch search;
        search.reason = c.part;
        EXPECT_EQ(ids(search), c.want) << c.part;
    }
    BanSearch byModerator;
    byModerator.moderator = "alice";  // placed them
    EXPECT_EQ(ids(byModerator), (Ids{changed, lifted, active}));
    byModerator.moderator = "carol";  // lifted one
    EXPECT_EQ(ids(byModerator), (Ids{lifted}));
    byModerator.moderator = "dave";  // changed one
    EXPECT_EQ(ids(byModerator), (Ids{changed}));
    BanSearch byDate;
    byDate.placedFrom = kT0 + kDay;
    byDate.placedBefore = kT0 + 4 * kDay;
    EXPECT_EQ(ids(byDate), (Ids{lifted, expired}));
    const std::vector<std::pair<BanState, Ids>> states = {{BanState::Active, {changed, active}},
                                                          {BanState::Lifted, {lifted}},
                                                          {BanState::Expired, {expired}}};
    for (const auto& [state, want] : states) {
        BanSearch search;
        search.state = state;
        EXPECT_EQ(ids(search), want);
    }
    BanSearch together;
    together.moderator = "alice";
    together.state = BanState::Active;
    together.reason = "e";
    EXPECT_EQ(ids(together), (Ids{changed, active}));
    BanSearch paged;
    paged.limit = 2;
    EXPECT_EQ(ids(paged), (Ids{changed, lifted}));
    paged.beforeId = lifted;
    EXPECT_EQ(ids(paged), (Ids{expired, active}));
}

TEST_P(StoreContract, SearchesTheAuditLogByWhoWhatWhomAndWhen) {
    ASSERT_GT(store_->placeBan({7, "Cheating", std::nullopt}, "alice", kT0), 0);
    ASSERT_GT(store_->placeBan({8, "Griefing", std::nullopt}, "bob", kT0 + kDay), 0);
    store_->addNote(7, "bob", "seen again", kT0 + 2 * kDay);
    ASSERT_TRUE(store_->addBanReason("Exploits", "alice", kT0 + 3 * kDay));

    const auto actions = [&](AuditQuery query) {
        query.limit = query.limit == 0 ? 100 : query.limit;
        std::vector<std::string> out;
        for (const AuditEntry& entry : store_->searchAudit(query)) {
            out.push_back(entry.actor + " " + entry.action + " " + entry.subject);
        }
        return out;
    };
    using Lines = std::vector<std::string>;
    AuditQuery everything;
    EXPECT_EQ(actions(everything), (Lines{"alice reason-add ban-reasons", "bob note player:7",
                                          "bob ban player:8", "alice ban player:7"}));
    AuditQuery byActor;
    byActor.actor = "bob";
    EXPECT_EQ(actions(byActor), (Lines{"bob note player:7", "bob ban player:8"}));
    AuditQuery byAction;
    byAction.action = "ban";
    EXPECT_EQ(actions(byAction), (Lines{"bob ban player:8", "alice ban player:7"}));
    AuditQuery byPlayer;
    byPlayer.player = 7;
    EXPECT_EQ(actions(byPlayer), (Lines{"bob note player:7", "alice ban player:7"}));
    AuditQuery byTime;
    byTime.from = kT0 + kDay;
    byTime.before = kT0 + 3 * kDay;
    EXPECT_EQ(actions(byTime), (Lines{"bob note player:7", "bob ban player:8"}));
    AuditQuery paged;
    paged.limit = 1;
    const auto first = store_->searchAudit(paged);
    ASSERT_EQ(first.size(), 1U);
    paged.beforeId = first[0].id;
    paged.actor = "alice";
    EXPECT_EQ(actions(paged), (Lines{"alice ban player:7"}));
    // The old reading is the unfiltered search.
    EXPECT_EQ(store_->audit(2, 0).size(), 2U);
}

TEST_P(StoreContract, BanChoicesStartWithTheDefaultsAndChangeAudited) {
    BanChoices choices = store_->banChoices();
    EXPECT_EQ(choices.reasons,
              (std::vector<std::string>{"Cheating", "Abusive chat", "Griefing", "Impersonation"}));
    EXPECT_EQ(choices.durationMinutes, (std::vector<int64_t>{1440, 10080, 43200, 0}));

    EXPECT_TRUE(store_->addBanReason("Exploits", "alice", kT0));
    EXPECT_FALSE(store_->addBanReason("Exploits", "alice", kT0)) << "already there";
    EXPECT_TRUE(store_->removeBanReason("Griefing", "alice", kT0));
    EXPECT_FALSE(store_->removeBanReason("Griefing", "alice", kT0)) << "already gone";
    EXPECT_TRUE(store_->addBanDuration(60, "alice", kT0));
    EXPECT_FALSE(store_->addBanDuration(60, "alice", kT0));
    EXPECT_FALSE(store_->addBanDuration(-5, "alice", kT0));
    EXPECT_TRUE(store_->removeBanDuration(0, "alice", kT0));
    EXPECT_FALSE(store_->removeBanDuration(7, "alice", kT0));
    choices = store_->banChoices();
    EXPECT_EQ(choices.reasons,
              (std::vector<std::string>{"Cheating", "Abusive chat", "Impersonation", "Exploits"}));
    EXPECT_EQ(choices.durationMinutes, (std::vector<int64_t>{60, 1440, 10080, 43200}));
    EXPECT_TRUE(store_->addBanDuration(0, "alice", kT0));
    EXPECT_EQ(store_->banChoices().durationMinutes.back(), 0) << "permanent is listed last";

    const auto log = store_->audit(100, 0);
    ASSERT_EQ(log.size(), 5U) << "one entry per change that happened";
    EXPECT_EQ(log[0].action, "duration-add");
    EXPECT_EQ(log[0].after, "0");
    EXPECT_EQ(log[1].action, "duration-remove");
    EXPECT_EQ(log[1].before, "0");
    EXPECT_EQ(log[3].action, "reason-remove");
    EXPECT_EQ(log[3].before, "\"Griefing\"");
    EXPECT_EQ(log[4].action, "reason-add");
    EXPECT_EQ(log[4].after, "\"Exploits\"");
}

TEST_P(StoreContract, ATimeZoneGoesWithTheAccountIntoItsSessions) {
    const auto id = store_->createAccount("alice", "$argon2id$x", Role::Moderator, "setup", kT0);
    ASSERT_TRUE(id);
    store_->createSession("hash", *id, "csrf", kT0 + kDay);
    EXPECT_EQ(store_->session("hash", kT0)->timeZone, "UTC");
    EXPECT_TRUE(store_->setTimeZone("alice", "Europe/Berlin", "alice", kT0));
    EXPECT_FALSE(store_->setTimeZone("nobody", "Europe/Berlin", "alice", kT0));
    EXPECT_EQ(store_->session("hash", kT0)->timeZone, "Europe/Berlin");
    const AuditEntry entry = store_->audit(1, 0).at(0);
    EXPECT_EQ(entry.action, "account-zone");
    EXPECT_EQ(nlohmann::json::parse(entry.before).at("timeZone"), "UTC");
    EXPECT_EQ(nlohmann::json::parse(entry.after).at("timeZone"), "Europe/Berlin");
}

TEST_P(StoreContract, StatisticsCountEachDayAndTheOpenCasesAge) {
    const ReportPolicy policy = plainPolicy();
    const Millis day0 = kT0 - kT0 % kDay;
    // Day 0: two counted reports against 50 (the second from another
    // reporter), one self-report that does not count; an automatic ban is
    // off in this policy, so place one by hand as "automatic" would be.
    ReportPolicy quiet = quietPolicy();
    EXPECT_EQ(report(1, 50, day0 + kHour, quiet).count, ReportCount::Counted);
    EXPECT_EQ(report(2, 50, day0 + 2 * kHour, quiet).count, ReportCount::Counted);
    EXPECT_NE(report(3, 3, day0 + 3 * kHour, quiet).count, ReportCount::Counted);
    // Day 1: a moderator's ban and an appeal on it; day 2: the appeal
    // answered with the ban lifted, and a report against 60.
    ASSERT_GT(store_->placeBan({51, "Cheating", std::nullopt}, "alice", day0 + kDay + kHour), 0);
    const AppealOutcome appeal = store_->addAppeal(51, "not me", "192.0.2.9", "192.0.2.0/24",
                                                   AppealLimits{}, day0 + kDay + 2 * kHour);
    ASSERT_EQ(appeal.verdict, AppealVerdict::Filed);
    ASSERT_TRUE(store_->answerAppeal(appeal.id, "alice", "fine", true, day0 + 2 * kDay + kHour));
    EXPECT_EQ(report(4, 60, day0 + 2 * kDay + 2 * kHour, policy).count, ReportCount::Counted);
    // Imported bans are not the moderators' work of that day.
    const ImportOutcome imported =
        store_->importBans({fileRow(70, "x", std::nullopt)}, "alice", day0 + kDay);
    ASSERT_EQ(imported.added, 1);

    const Statistics stats = store_->statisticsSince(day0 + 5 * kHour, day0 + 2 * kDay + 5 * kHour);
    ASSERT_EQ(stats.days.size(), 3U);
    struct Want {
        int64_t counted, notCounted, moderatorBans, filed, lifted;
    };
    const Want want[] = {{2, 1, 0, 0, 0}, {0, 0, 1, 1, 0}, {1, 0, 0, 0, 1}};
    for (size_t i = 0; i < 3; ++i) {
        const DayStatistics& d = stats.days[i];
        EXPECT_EQ(d.day, day0 + static_cast<Millis>(i) * kDay);
        EXPECT_EQ(d.reportsCounted, want[i].counted) << i;
        EXPECT_EQ(d.reportsNotCounted, want[i].notCounted) << i;
        EXPECT_EQ(d.moderatorBans, want[i].moderatorBans) << i;
        EXPECT_EQ(d.automaticBans, 0) << i;
        EXPECT_EQ(d.appealsFiled, want[i].filed) << i;
        EXPECT_EQ(d.appealsLifted, want[i].lifted) << i;
        EXPECT_EQ(d.appealsKept, 0) << i;
    }
    // Open cases: 50 since its first report, 60 since its one; the
    // self-report against 3 is a case too while undecided.
    EXPECT_EQ(stats.openCasesSince,
              (std::vector<Millis>{day0 + kHour, day0 + 3 * kHour, day0 + 2 * kDay + 2 * kHour}));
    EXPECT_EQ(store_->decideCase(50, Decision::Denied, "alice", policy, day0 + 3 * kDay).decided,
              2);
    EXPECT_EQ(store_->statisticsSince(day0, day0).openCasesSince.size(), 2U);
}

TEST_P(StoreContract, CommittedChangesTellTheirEventsOnce) {
    std::vector<StoreEvent> events;
    Mutex mutex;
    store_->setEventListener([&](const StoreEvent& event) {
        const MutexLock lock(mutex);
        events.push_back(event);
    });
    const auto kinds = [&] {
        const MutexLock lock(mutex);
        std::vector<EventKind> out;
        for (const StoreEvent& event : events) {
            out.push_back(event.kind);
        }
        events.clear();
        return out;
    };
    using Kinds = std::vector<EventKind>;
    const int64_t banId = store_->placeBan({9, "Cheating", std::nullopt}, "alice", kT0);
    ASSERT_GT(banId, 0);
    {
        const MutexLock lock(mutex);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].banId, banId);
        EXPECT_EQ(events[0].actor, "alice");
        EXPECT_EQ(events[0].reason, "Cheating");
    }
    EXPECT_EQ(kinds(), (Kinds{EventKind::ModeratorBan}));
    EXPECT_EQ(store_->placeBan({9, "again", std::nullopt}, "alice", kT0), 0);
    EXPECT_EQ(kinds(), Kinds{}) << "nothing placed, nothing told";
    ASSERT_EQ(
        store_->addAppeal(9, "not me", "192.0.2.1", "192.0.2.0/24", AppealLimits{}, kT0).verdict,
        AppealVerdict::Filed);
    EXPECT_EQ(kinds(), (Kinds{EventKind::NewAppeal}));

    // Reports raise the weight; the second reporter's report brings the
    // automatic ban too (two reporters ban here).
    ReportPolicy policy = plainPolicy();
    policy.autoBanReporters = 2;
    report(1, 20, kT0, policy);
    EXPECT_EQ(kinds(), (Kinds{EventKind::CaseWeight}));
    report(2, 20, kT0 + 1, policy);
    const Kinds both = kinds();
    EXPECT_NE(std::find(both.begin(), both.end(), EventKind::CaseWeight), both.end());
    EXPECT_NE(std::find(both.begin(), both.end(), EventKind::AutomaticBan), both.end());
    report(2, 20, kT0 + 2, policy);  // a repeat weighs nothing more
    EXPECT_EQ(kinds(), Kinds{});

    store_->setEventListener({});
    EXPECT_GT(store_->placeBan({10, "x", std::nullopt}, "alice", kT0), 0);
    EXPECT_EQ(kinds(), Kinds{}) << "no listener, no call";
}

TEST_P(StoreContract, WebhooksAreKeptWithTheirDeliveriesAndAuditedMasked) {
    Webhook hook;
    hook.url = "https://chat.example/api/webhooks/123/SECRETTOKENabcd";
    hook.events = static_cast<int64_t>(EventKind::NewAppeal);
    hook.minWeight = 0;
    const int64_t id = store_->addWebhook(hook, "root", kT0);
    ASSERT_GT(id, 0);
    auto hooks = store_->webhooks();
    ASSERT_EQ(hooks.size(), 1U);
    EXPECT_EQ(hooks[0].url, hook.url);
    EXPECT_EQ(hooks[0].createdBy, "root");
    EXPECT_EQ(hooks[0].failures, 0);
    store_->recordWebhookDelivery(id, false, "refused", kT0 + 1);
    store_->recordWebhookDelivery(id, false, "timed out", kT0 + 2);
    hooks = store_->webhooks();
    EXPECT_EQ(hooks[0].failures, 2);
    EXPECT_EQ(hooks[0].lastError, "timed out");
    EXPECT_EQ(hooks[0].lastFailureAt, kT0 + 2);
    store_->recordWebhookDelivery(id, true, "", kT0 + 3);
    hooks = store_->webhooks();
    EXPECT_EQ(hooks[0].failures, 0);
    EXPECT_EQ(hooks[0].lastSuccessAt, kT0 + 3);
    EXPECT_TRUE(store_->removeWebhook(id, "root", kT0 + 4));
    EXPECT_FALSE(store_->removeWebhook(id, "root", kT0 + 4));
    EXPECT_TRUE(store_->webhooks().empty());
    for (const AuditEntry& entry : store_->audit(10, 0)) {
        EXPECT_EQ((entry.before + entry.after).find("SECRET"), std::string::npos) << entry.action;
        EXPECT_NE((entry.before + entry.after).find("https://chat.example/\u2026abcd"),
                  std::string::npos)
            << entry.before << entry.after;
    }
}

TEST(WebhookAddresses, ShowTheHostAndTheLastFourCharactersOnly) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://chat.example/api/webhooks/123/SECRETTOKENabcd",
         "https://chat.example/\u2026abcd"},
        {"http://127.0.0.1:8080/hook", "http://127.0.0.1:8080/\u2026"},
        {"https://chat.example", "https://chat.example"},
        {"https://chat.example/", "https://chat.example/\u2026"},
        // A token in the query or the fragment, with no path before it.
        {"https://chat.example?token=SECRETTOKENabcd", "https://chat.example/\u2026abcd"},
        {"https://chat.example#SECRETTOKENabcd", "https://chat.example/\u2026abcd"},
        {"https://chat.example?k=/SECRET/x", "https://chat.example/\u2026ET/x"},
        // Credentials before the host, with or without a path after it.
        {"https://user:SECRET@chat.example", "https://\u2026@chat.example"},
        {"https://user:SECRET@chat.example/hooks/SECRETabcd",
         "https://\u2026@chat.example/\u2026abcd"},
        {"https://a@b:SECRET@chat.example/x", "https://\u2026@chat.example/\u2026"},
        // An @ past the host is the path's, not credentials.
        {"https://chat.example/to/SECRET@abcd", "https://chat.example/\u2026abcd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskedWebhookUrl(c.url), c.shown) << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreContract, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreContract, ::testing::Values(Backend::PostgreSQL));

// ---- the connection layer ----

TEST(PlayerIdRanges, OneRangePerLengthOfIdWithinTheValidIds) {
    constexpr PlayerId kMax = std::numeric_limits<PlayerId>::max();
    using Range = std::pair<PlayerId, PlayerId>;
    // A prefix gives one range for each length an id can have, up to nineteen digits. "12" runs
    // from two digits to nineteen, which is 18 ranges. "93" gets 17, since 93 followed by
    // seventeen more digits is above the largest id. "9" still has its nineteenth range, cut off
    // at that largest id.
    const struct {
        const char* prefix;
        size_t count;
        Range first;
        Range last;
    } cases[] = {
        {"1", 19, {1, 1}, {1'000'000'000'000'000'000, 1'999'999'999'999'999'999}},
        {"12", 18, {12, 12}, {1'200'000'000'000'000'000, 1'299'999'999'999'999'999}},
        {"9", 19, {9, 9}, {9'000'000'000'000'000'000, kMax}},
        {"93", 17, {93, 93}, {930'000'000'000'000'000, 939'999'999'999'999'999}},
        {"922337203685477580",
         2,
         {922'337'203'685'477'580, 922'337'203'685'477'580},
         {9'223'372'036'854'775'800, kMax}},
        {"9223372036854775807", 1, {kMax, kMax}, {kMax, kMax}},
        {"1000000000000000000",
         1,
         {1'000'000'000'000'000'000, 1'000'000'000'000'000'000},
         {1'000'000'000'000'000'000, 1'000'000'000'000'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const auto ranges = playerIdRanges(c.prefix);
        ASSERT_EQ(ranges.size(), c.count);
        EXPECT_EQ(ranges.front(), c.first);
        EXPECT_EQ(ranges.back(), c.last);
        for (size_t i = 1; i < ranges.size(); ++i) {
            // Each range starts with the prefix and one more zero, so ranges do not overlap and
            // come in rising order.
            EXPECT_EQ(ranges[i].first, ranges[i - 1].first * 10) << "one digit longer each";
        }
    }
    // These give no ranges at all: nothing typed, a leading zero, other characters, and numbers
    // above the largest id, by one or by a whole digit.
    for (const char* none : {"", "0", "012", "1x", "-1", "9223372036854775808",
                             "99999999999999999999", "12345678901234567890"}) {
        EXPECT_TRUE(playerIdRanges(none).empty()) << none;
    }
}

TEST(StoreConnection, NumbersPlaceholdersOutsideQuotedText) {
    // PostgreSQL wants $1, $2 where the store's statements have question marks. A question mark
    // inside quotes is text and takes no number. In 'it''s ?' the doubled quote is part of the
    // text, so the scan must still count as inside the quotes when it reaches the mark.
    const struct {
        const char* sql;
        const char* numbered;
    } cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"a = ? AND b = ?", "a = $1 AND b = $2"},
        {"x = '?' AND y = ?", "x = '?' AND y = $1"},
        {"x = 'it''s ?' OR y IN (?, ?)", "x = 'it''s ?' OR y IN ($1, $2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberPlaceholders(c.sql), c.numbered) << c.sql;
    }
}

TEST(StoreConnection, PoolWaitEndsInAnError) {
    // Counts how often the pool calls the function that opens a connection, to tell reuse from
    // opening another one.
    int opened = 0;
    ConnectionPool pool(
        [&opened] {
            ++opened;
            return openSqlite(":memory:");
        },
        1, 20);
    {
        // The lease holds the connection until the end of this block. The pool has one connection
        // and a short wait, so the second acquire gives up with an error and does not hang.
        ConnectionPool::Lease held = pool.acquire();
        EXPECT_THROW(pool.acquire(), StoreError) << "the only connection is in use";
    }
    // Works because the first lease gave its connection back when it was destroyed.
    ConnectionPool::Lease again = pool.acquire();
    again->exec("SELECT 1");
    EXPECT_EQ(opened, 1) << "the connection given back is used again";
}

TEST(StoreConnection, MemoryStoresAreSeparate) {
    // An in-memory SQLite database belongs to the connection that opened it. Both stores ask for
    // two connections, so the ban must still be found by a later call on the same store, while the
    // other store, opened with the shorter spelling, sees nothing of it.
    auto a = openStore("sqlite::memory:", 2);
    auto b = openStore(":memory:", 2);
    a->placeBan({1, "only in a", std::nullopt}, "mod", kT0);
    EXPECT_EQ(a->allBans().size(), 1u);
    EXPECT_TRUE(b->allBans().empty());
}

// A PostgreSQL connection that the server drops fails that one call, and
// the next call on the same pooled connection works again.
TEST(StorePostgreSQL, LostConnectionIsResetForTheNextCall) {
    const char* base = testPostgresqlUrl();
    // Without a PostgreSQL to test against this fails with a message, as the contract tests do in
    // SetUp.
    ASSERT_NE(base, nullptr) << kNoTestPostgresql;
    auto connection = openPostgresql(base);
    std::string pid;
    {
        Query q(*connection, "SELECT pg_backend_pid()");
        ASSERT_TRUE(q.step());
        // The id of the server process behind the connection. A different id later proves that a
        // new connection to the server was made.
        pid = q.textAt(0);
    }
    auto killer = openPostgresql(base);
    {
        // Run from a second connection. The 5000 is a timeout in milliseconds for which the server
        // waits until the process has really ended, so the next call cannot still reach it.
        Query q(*killer, "SELECT pg_terminate_backend(CAST(? AS INTEGER), 5000)");
        q.bind(1, pid);
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.intAt(0), 1);
    }
    // The first use after the loss reports the error instead of repeating the statement unseen,
    // because the caller may have been in the middle of a transaction.
    EXPECT_THROW(Query(*connection, "SELECT pg_backend_pid()").step(), StoreError);
    // The same Connection object as before, which has to connect again by itself.
    Query q(*connection, "SELECT pg_backend_pid()");
    ASSERT_TRUE(q.step());
    EXPECT_NE(q.textAt(0), pid) << "a new server process";
}

}  // namespace
}  // namespace mv::server
