// Match evidence in the store, on SQLite and on PostgreSQL (the second
// through scripts/with-postgres): it attaches only to a recent report of
// the same network, reporter and player, one per report; the names feed
// "seen as"; purge takes it with its report; a transfer carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "server/store/database.h"
#include "server/store/evidence_json.h"
#include "server/store/store.h"
#include "server/store/transfer.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

enum class Backend { SQLite, PostgreSQL };

void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SQLite ? "SQLite" : "PostgreSQL");
}

constexpr Millis kT0 = 1'700'000'000'000;
constexpr PlayerId kReporter = 76561198000000001;
constexpr PlayerId kCheater = 76561198000000002;
constexpr PlayerId kBystander = 76561198000000003;
constexpr const char* kSource = "198.51.100.7";
constexpr int64_t kBudget = ReportPolicy{}.evidenceBytesPerNetworkDay;

ReportPolicy quietPolicy() {
    ReportPolicy policy;
    policy.sharedMatchMillis = 0;
    policy.oneReporterPerNetwork = false;
    policy.clearedMillis = 0;
    policy.autoBanReporters = 0;
    policy.storedPerNetworkHour = 1000;
    return policy;
}

NewEvidence evidence(PlayerId reporter, PlayerId reported, const std::string& reportedName) {
    NewEvidence e;
    e.reporter = reporter;
    e.reported = reported;
    e.reporterName = "Reporter";
    e.reportedName = reportedName;
    e.players = {{"Reporter", reporter}, {reportedName, reported}, {"Bystander", kBystander}};
    e.chat = {"Reporter: stop it", reportedName + ": no"};
    e.kills = {reportedName + " killed Reporter"};
    e.sentAt = kT0;
    e.json = evidenceJson(e);
    return e;
}

class EvidenceStore : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        url_ = freshUrl();
        ASSERT_FALSE(url_.empty()) << kNoTestPostgresql;
        store_ = openStore(url_, 2);
    }
    void TearDown() override { store_.reset(); }

    std::string freshUrl() {
        if (GetParam() == Backend::SQLite) {
            return databases_.sqlite("evidence" + std::to_string(count_++));
        }
        return databases_.postgresql();
    }

    ReportOutcome report(PlayerId reporter, PlayerId reported, Millis at,
                         const std::string& source = kSource) {
        return store_->addReport({reporter, reported, at, source}, quietPolicy());
    }

    ScratchDatabases databases_{"evidence_test"};
    int count_ = 0;
    std::string url_;
    std::unique_ptr<Store> store_;
};

TEST_P(EvidenceStore, AttachesOnlyToARecentReportOfTheSameNetworkOncePerReport) {
    ASSERT_NE(report(kReporter, kCheater, kT0).reportId, 0);
    const std::string network = networkOf(kSource);
    struct Case {
        const char* what;
        PlayerId reporter;
        PlayerId reported;
        std::string network;
        Millis at;
        EvidenceVerdict verdict;
    };
    const Case cases[] = {
        {"another network", kReporter, kCheater, networkOf("203.0.113.9"), kT0 + 1000,
         EvidenceVerdict::NoReport},
        {"another reporter", kBystander, kCheater, network, kT0 + 1000, EvidenceVerdict::NoReport},
        {"another reported player", kReporter, kBystander, network, kT0 + 1000,
         EvidenceVerdict::NoReport},
        {"too late", kReporter, kCheater, network, kT0 + kEvidenceMatchMillis,
         EvidenceVerdict::NoReport},
        {"not a player id", kReporter, 0, network, kT0 + 1000, EvidenceVerdict::NoReport},
        {"the report", kReporter, kCheater, network, kT0 + 1000, EvidenceVerdict::Attached},
        {"the same report again", kReporter, kCheater, network, kT0 + 2000,
         EvidenceVerdict::AlreadyAttached},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_->attachEvidence(evidence(c.reporter, c.reported, "Cheater"), c.network,
                                         c.at, kBudget),
                  c.verdict)
            << c.what;
    }
    auto kept = store_->evidenceAgainst(kCheater, 10);
    ASSERT_EQ(kept.size(), 1U) << "refusals write nothing";
    EXPECT_EQ(kept[0].reporter, kReporter);
    EXPECT_EQ(kept[0].at, kT0 + 1000);
    EXPECT_EQ(kept[0].json, evidence(kReporter, kCheater, "Cheater").json);
    EXPECT_TRUE(store_->evidenceAgainst(kBystander, 10).empty());

    // A second report takes evidence of its own, the newest first.
    ASSERT_NE(report(kReporter, kCheater, kT0 + 60'000).reportId, 0);
    EXPECT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, "Cheater2"), network,
                                     kT0 + 61'000, kBudget),
              EvidenceVerdict::Attached);
    kept = store_->evidenceAgainst(kCheater, 10);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(parseStoredEvidence(kept[0].json).reportedName, "Cheater2");
    EXPECT_EQ(store_->evidenceAgainst(kCheater, 1).size(), 1U);
}

TEST_P(EvidenceStore, SeenAsListsDistinctNamesMostRecentFirst) {
    const std::string network = networkOf(kSource);
    const char* names[] = {"First", "Second", "First", "Third"};
    Millis at = kT0;
    for (const char* name : names) {
        // Each from a reporter of its own, so every report counts.
        const PlayerId reporter = kReporter + 100 + (at - kT0) / 60'000;
        ASSERT_NE(report(reporter, kCheater, at).reportId, 0);
        ASSERT_EQ(
            store_->attachEvidence(evidence(reporter, kCheater, name), network, at + 1, kBudget),
            EvidenceVerdict::Attached);
        at += 60'000;
    }
    const auto seen = store_->namesSeen(kCheater, 10);
    std::vector<std::string> got;
    for (const SeenName& name : seen) {
        got.push_back(name.name);
        EXPECT_FALSE(name.oneNetwork) << name.name << ": a counted report's evidence gave it";
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Third", "First", "Second"}));
    EXPECT_EQ(store_->namesSeen(kCheater, 2).size(), 2U);
    // The other players of the match are seen too.
    ASSERT_EQ(store_->namesSeen(kBystander, 10).size(), 1U);
    EXPECT_EQ(store_->namesSeen(kBystander, 10)[0].name, "Bystander");
}

// Names from one network's uncounted evidence are its claim only, come
// after the names others confirm, and are few: a flood of them pushes out
// nothing.
TEST_P(EvidenceStore, OneNetworksNamesAreMarkedAndCannotBuryTheRealOne) {
    // An honest, counted report whose evidence names the bystander.
    ASSERT_EQ(report(kReporter, kCheater, kT0).count, ReportCount::Counted);
    ASSERT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, "Cheater"), networkOf(kSource),
                                     kT0 + 1, kBudget),
              EvidenceVerdict::Attached);
    // Another network repeats a report (the repeat does not count) and
    // gives the bystander 30 names of its own making, the newest of all.
    const auto forge = [&](const char* address, PlayerId reporter, int names, Millis at) {
        ASSERT_NE(report(reporter, kCheater, at, address).reportId, 0);
        ASSERT_NE(report(reporter, kCheater, at + 1, address).count, ReportCount::Counted);
        NewEvidence e = evidence(reporter, kCheater, "Cheater");
        e.players.clear();
        for (int i = 0; i < names; ++i) {
            e.players.push_back({"Forged" + std::to_string(i), kBystander});
        }
        e.json = evidenceJson(e);
        ASSERT_EQ(store_->attachEvidence(e, networkOf(address), at + 2, kBudget),
                  EvidenceVerdict::Attached);
    };
    forge("203.0.113.5", kReporter + 10, 30, kT0 + 10'000);

    struct Expected {
        std::string name;
        bool oneNetwork;
    };
    const auto check = [&](const std::vector<Expected>& expected) {
        const auto seen = store_->namesSeen(kBystander, 30);
        std::string got;
        for (const SeenName& name : seen) {
            got += name.name + (name.oneNetwork ? "? " : " ");
        }
        ASSERT_EQ(seen.size(), expected.size()) << got;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].name, expected[i].name) << i;
            EXPECT_EQ(seen[i].oneNetwork, expected[i].oneNetwork) << seen[i].name;
        }
    };
    // The names sort under the set's order; the first four were kept.
    check({{"Bystander", false},
           {"Forged0", true},
           {"Forged1", true},
           {"Forged10", true},
           {"Forged11", true}});
    EXPECT_EQ(store_->namesSeen(kBystander, 1)[0].name, "Bystander");

    // A second network naming one of them confirms that one.
    forge("192.0.2.5", kReporter + 11, 1, kT0 + 20'000);
    check({{"Forged0", false},
           {"Bystander", false},
           {"Forged1", true},
           {"Forged10", true},
           {"Forged11", true}});
}

// The match part several reporters share is stored once; what each network
// adds counts against its bytes for the day.
TEST_P(EvidenceStore, TheMatchIsStoredOnceAndANetworkHasItsBytesADay) {
    // Rows of the table itself, on a connection of the test's own.
    const auto matchRows = [&] {
        const std::unique_ptr<Connection> c = GetParam() == Backend::SQLite
                                                  ? openSqlite(url_.substr(std::strlen("sqlite:")))
                                                  : openPostgresql(url_);
        Query q(*c, "SELECT COUNT(*) FROM evidence_matches");
        return q.step() ? q.intAt(0) : -1;
    };
    const char* const sources[] = {"198.51.100.7", "203.0.113.5", "192.0.2.5"};
    PlayerId reporter = kReporter;
    for (const char* source : sources) {
        ASSERT_NE(report(reporter, kCheater, kT0, source).reportId, 0);
        NewEvidence e = evidence(reporter, kCheater, "Cheater");
        // All three were in the match; each tool lists it in an order of
        // its own.
        e.players = {{"Reporter", kReporter},
                     {"Reporter", kReporter + 1},
                     {"Reporter", kReporter + 2},
                     {"Cheater", kCheater}};
        std::rotate(e.players.begin(), e.players.begin() + (reporter - kReporter), e.players.end());
        e.json = evidenceJson(e);
        ASSERT_EQ(store_->attachEvidence(e, networkOf(source), kT0 + 1, kBudget),
                  EvidenceVerdict::Attached);
        ++reporter;
    }
    EXPECT_EQ(store_->evidenceAgainst(kCheater, 100).size(), 3U);
    EXPECT_EQ(matchRows(), 1);
    for (const ReportEvidence& kept : store_->evidenceAgainst(kCheater, 100)) {
        EXPECT_EQ(parseStoredEvidence(kept.json).players.size(), 4U) << "read back whole";
    }
    EXPECT_EQ(store_->purge(quietPolicy(), kT0 + 2), 0) << "a match part in use stays";

    // One network's budget: bodies of distinct matches until the bytes run
    // out, then nothing more that day; the next day it stores again.
    const int64_t budget = 64 * 1024;
    const std::string network = networkOf("198.51.100.7");
    const EvidenceParts small = splitEvidence(evidence(kReporter, kCheater, "Cheater"));
    NewEvidence big = evidence(kReporter + 50, kCheater, "Cheater");
    big.chat.assign(50, std::string(180, 'x'));
    const auto bigOne = [&](PlayerId r, int round) {
        big.reporter = r;
        big.kills = {"round " + std::to_string(100 + round)};
        big.json = evidenceJson(big);
        return big;
    };
    const EvidenceParts bigParts = splitEvidence(bigOne(kReporter + 50, 0));
    const auto expected =
        static_cast<int>((budget - static_cast<int64_t>(small.report.size() + small.match.size())) /
                         static_cast<int64_t>(bigParts.report.size() + bigParts.match.size()));
    int attached = 0;
    EvidenceVerdict last = EvidenceVerdict::Attached;
    for (int i = 0; i < 20 && last == EvidenceVerdict::Attached; ++i) {
        ASSERT_NE(report(kReporter + 50 + i, kCheater, kT0 + 10).reportId, 0);
        last = store_->attachEvidence(bigOne(kReporter + 50 + i, i), network, kT0 + 11, budget);
        attached += last == EvidenceVerdict::Attached ? 1 : 0;
    }
    EXPECT_EQ(last, EvidenceVerdict::OverBudget);
    EXPECT_EQ(attached, expected);
    EXPECT_EQ(matchRows(), 1 + attached) << "a refused body leaves no row";
    // Another network still stores the same day.
    ASSERT_NE(report(kReporter + 80, kCheater, kT0 + 12, "192.0.2.9").reportId, 0);
    EXPECT_EQ(store_->attachEvidence(bigOne(kReporter + 80, 80), networkOf("192.0.2.9"), kT0 + 13,
                                     budget),
              EvidenceVerdict::Attached);
    const PlayerId tomorrow = kReporter + 90;
    ASSERT_NE(report(tomorrow, kCheater, kT0 + kDayMillis).reportId, 0);
    EXPECT_EQ(store_->attachEvidence(bigOne(tomorrow, 90), network, kT0 + kDayMillis + 1, budget),
              EvidenceVerdict::Attached);
}

TEST_P(EvidenceStore, PurgeTakesItWithItsReport) {
    ReportPolicy policy = quietPolicy();
    // A repeat of the same report does not count, and uncounted reports are
    // purged by age.
    ASSERT_NE(report(kReporter, kCheater, kT0).reportId, 0);
    const ReportOutcome repeat = report(kReporter, kCheater, kT0 + 1000);
    ASSERT_NE(repeat.reportId, 0);
    ASSERT_NE(repeat.count, ReportCount::Counted);
    // Attaches to the newest: the repeat.
    ASSERT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, "Gone"), networkOf(kSource),
                                     kT0 + 2000, kBudget),
              EvidenceVerdict::Attached);
    EXPECT_EQ(store_->namesSeen(kCheater, 10).size(), 1U);
    // The evidence of an uncounted report goes first, the report later.
    store_->purge(policy, kT0 + policy.uncountedEvidenceKeepMillis - 3600'000);
    EXPECT_EQ(store_->evidenceAgainst(kCheater, 10).size(), 1U);
    EXPECT_GT(store_->purge(policy, kT0 + policy.uncountedEvidenceKeepMillis + 3600'000), 0);
    EXPECT_TRUE(store_->evidenceAgainst(kCheater, 10).empty());
    EXPECT_TRUE(store_->namesSeen(kCheater, 10).empty());
    EXPECT_EQ(store_->reportsAgainst(kCheater, 10).size(), 2U) << "the reports stay";
    EXPECT_GT(store_->purge(policy, kT0 + policy.uncountedKeepMillis + 2 * 3600'000), 0);
    EXPECT_EQ(store_->reportsAgainst(kCheater, 10).size(), 1U) << "the counted report stays";
}

TEST_P(EvidenceStore, ATransferCarriesIt) {
    ASSERT_NE(report(kReporter, kCheater, kT0).reportId, 0);
    ASSERT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, "Carried"), networkOf(kSource),
                                     kT0 + 1, kBudget),
              EvidenceVerdict::Attached);
    store_.reset();
    // Into the other kind where there is one, else into another file.
    const std::string to = GetParam() == Backend::SQLite && testPostgresqlUrl() != nullptr
                               ? databases_.postgresql()
                               : freshUrl();
    transferDatabase(url_, to, [](const std::string&) {});
    const auto copy = openStore(to, 2);
    const auto kept = copy->evidenceAgainst(kCheater, 10);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(parseStoredEvidence(kept[0].json).reportedName, "Carried");
    ASSERT_EQ(copy->namesSeen(kCheater, 10).size(), 1U);
    // One per report holds on the copy too.
    EXPECT_EQ(copy->attachEvidence(evidence(kReporter, kCheater, "Again"), networkOf(kSource),
                                   kT0 + 2, kBudget),
              EvidenceVerdict::AlreadyAttached);
}

INSTANTIATE_TEST_SUITE_P(SQLite, EvidenceStore, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, EvidenceStore, ::testing::Values(Backend::PostgreSQL));

}  // namespace
}  // namespace mv::server
