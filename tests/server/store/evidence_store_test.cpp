// Match evidence in the store, on SQLite and on PostgreSQL (the second
// through scripts/with-postgres): it attaches only to a recent report of
// the same network, reporter and player, one per report; the names feed
// "seen as"; purge takes it with its report; a transfer carries it.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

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
        EXPECT_EQ(
            store_->attachEvidence(evidence(c.reporter, c.reported, "Cheater"), c.network, c.at),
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
    EXPECT_EQ(
        store_->attachEvidence(evidence(kReporter, kCheater, "Cheater2"), network, kT0 + 61'000),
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
        ASSERT_NE(report(kReporter, kCheater, at).reportId, 0);
        ASSERT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, name), network, at + 1),
                  EvidenceVerdict::Attached);
        at += 60'000;
    }
    const auto seen = store_->namesSeen(kCheater, 10);
    std::vector<std::string> got;
    for (const SeenName& name : seen) {
        got.push_back(name.name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Third", "First", "Second"}));
    EXPECT_EQ(store_->namesSeen(kCheater, 2).size(), 2U);
    // The other players of the match are seen too.
    ASSERT_EQ(store_->namesSeen(kBystander, 10).size(), 1U);
    EXPECT_EQ(store_->namesSeen(kBystander, 10)[0].name, "Bystander");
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
                                     kT0 + 2000),
              EvidenceVerdict::Attached);
    EXPECT_EQ(store_->namesSeen(kCheater, 10).size(), 1U);
    EXPECT_GT(store_->purge(policy, kT0 + policy.uncountedKeepMillis + 2 * 3600'000), 0);
    EXPECT_TRUE(store_->evidenceAgainst(kCheater, 10).empty());
    EXPECT_TRUE(store_->namesSeen(kCheater, 10).empty());
    EXPECT_EQ(store_->reportsAgainst(kCheater, 10).size(), 1U) << "the counted report stays";
}

TEST_P(EvidenceStore, ATransferCarriesIt) {
    ASSERT_NE(report(kReporter, kCheater, kT0).reportId, 0);
    ASSERT_EQ(store_->attachEvidence(evidence(kReporter, kCheater, "Carried"), networkOf(kSource),
                                     kT0 + 1),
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
    EXPECT_EQ(
        copy->attachEvidence(evidence(kReporter, kCheater, "Again"), networkOf(kSource), kT0 + 2),
        EvidenceVerdict::AlreadyAttached);
}

INSTANTIATE_TEST_SUITE_P(SQLite, EvidenceStore, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, EvidenceStore, ::testing::Values(Backend::PostgreSQL));

}  // namespace
}  // namespace mv::server
