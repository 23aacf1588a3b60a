// What a moderator's decision and a public ban-list page cost on SQLite,
// against their cheap twins measured in the same run:
// - deciding a case whose reporter also filed N reports that do not count
//   (N = 0, the baseline, and 300,000). Those reports weigh in no case, so
//   the decision should cost the same for both: it held the one write
//   transaction for seconds when it re-weighed every player the reporter
//   ever named.
// - the first, the last and a prefix-searched page of 100,000 active bans.
//   The last page should cost about what the first does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "server/store/database.h"
#include "server/store/store.h"

namespace mv::server {
namespace {

constexpr Millis kT0 = 1'700'000'000'000;
constexpr Millis kHour = 3'600'000;
constexpr PlayerId kReporter = 77;
constexpr int64_t kCountedCases = 20;  // cases the reporter weighs in
constexpr int64_t kBans = 100'000;
constexpr int64_t kPerPage = 51;  // the public list's page and one to see if more follow

// A temporary SQLite database, removed with its folder.
class TempDatabase {
public:
    TempDatabase() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        dir_ = pattern;
    }
    ~TempDatabase() { std::filesystem::remove_all(dir_); }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    std::string path() const { return dir_ + "/store.db"; }

private:
    std::string dir_;
};

ReportPolicy benchPolicy() {
    ReportPolicy policy;
    policy.sharedMatchMillis = 0;
    policy.oneReporterPerNetwork = false;
    policy.clearedMillis = 0;
    policy.autoBanReporters = 0;
    policy.storedPerNetworkHour = 1'000'000;
    return policy;
}

// `uncounted` reports by kReporter against as many players, none counted,
// and one counted, open report of his in each of kCountedCases cases.
void fillReports(const std::string& path, int64_t uncounted) {
    auto c = openSqlite(path);
    c->exec("BEGIN");
    Query(*c,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
          " INSERT INTO reports (reporter, reported, at, source, network, counts_as, decision)"
          " SELECT ?, 10000000 + i, ? + i, '192.0.2.1', '192.0.2.1', 3, 0 FROM n")
        .bind(1, uncounted)
        .bind(2, kReporter)
        .bind(3, kT0 - 30 * 24 * kHour)
        .run();
    c->exec("COMMIT");
}

void BM_DecideCase(benchmark::State& bench) {
    const TempDatabase db;
    const ReportPolicy policy = benchPolicy();
    auto store = openStore("sqlite:" + db.path(), 2);
    if (bench.range(0) > 0) {
        fillReports(db.path(), bench.range(0));
    }
    for (int64_t i = 0; i < kCountedCases; ++i) {
        store->addReport({kReporter, 5000 + i, kT0 + i, "192.0.2.1"}, policy);
    }
    Millis now = kT0 + kHour;
    PlayerId player = 9000;
    for (auto _ : bench) {
        bench.PauseTiming();
        now += 2 * kHour;  // past the reporter's hourly rate
        ++player;
        store->addReport({kReporter, player, now, "192.0.2.1"}, policy);
        store->addReport({kReporter + 1, player, now, "192.0.2.2"}, policy);
        bench.ResumeTiming();
        const CaseDecision done =
            store->decideCase(player, Decision::Confirmed, "mod", policy, now);
        if (done.decided != 2) {
            bench.SkipWithError("the case was not decided");
            break;
        }
    }
}
BENCHMARK(BM_DecideCase)
    ->ArgName("otherReports")
    ->Arg(0)
    ->Arg(300'000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// kBans active bans, one a second, ids and players in the same order.
struct BanList {
    TempDatabase db;
    std::unique_ptr<Store> store;
    BanList() {
        store = openStore("sqlite:" + db.path(), 2);
        auto c = openSqlite(db.path());
        c->exec("BEGIN");
        Query(*c,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
              " INSERT INTO bans (player, reason, placed_by, placed_at)"
              " SELECT 1000000 + i, 'cheating', 'mod', ? + i * 1000 FROM n")
            .bind(1, kBans)
            .bind(2, kT0)
            .run();
        c->exec("COMMIT");
        c->exec("ANALYZE");
    }
};

BanList& banList() {
    static BanList list;
    return list;
}

std::vector<Ban> firstPage(Store& store, Millis now) {
    return store.activeBans({"", std::nullopt, false, kPerPage}, now).bans;
}

// The page after the one that ends at the second oldest ban: the oldest.
std::vector<Ban> lastPage(Store& store, Millis now) {
    const BanPosition secondOldest{kT0 + 2 * 1000, 2};
    return store.activeBans({"", secondOldest, false, kPerPage}, now).bans;
}

std::vector<Ban> prefixPage(Store& store, Millis now) {
    return store.activeBans({"1", std::nullopt, false, kPerPage}, now).bans;
}

template <std::vector<Ban> (*Page)(Store&, Millis)>
void BM_BanListPage(benchmark::State& bench) {
    Store& store = *banList().store;
    const Millis now = kT0 + kBans * 1000 + 1;
    for (auto _ : bench) {
        const std::vector<Ban> bans = Page(store, now);
        if (bans.empty()) {
            bench.SkipWithError("an empty page");
            break;
        }
        benchmark::DoNotOptimize(bans.data());
    }
}
BENCHMARK(BM_BanListPage<firstPage>)->Name("BM_BanListFirstPage")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BanListPage<lastPage>)->Name("BM_BanListLastPage")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BanListPage<prefixPage>)->Name("BM_BanListPrefixPage")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mv::server

BENCHMARK_MAIN();
