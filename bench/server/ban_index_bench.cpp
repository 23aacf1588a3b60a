// What one GetBanList costs in the server's ban index: answers() for a
// match of 18 players over a full-size index (1,000,000 scored players,
// 100,000 of them banned), against the same lookups in std::unordered_map
// as the baseline. The index's memory is printed once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "server/store/ban_index.h"

namespace {

using mv::server::BanAnswer;
using mv::server::BanIndex;
using mv::server::Millis;
using mv::server::PlayerId;

constexpr PlayerId kFirstId = 76561197960265728;  // community ids start here
constexpr int64_t kScored = 1'000'000;
constexpr int64_t kBannedEvery = 10;  // 100,000 bans
constexpr Millis kNow = 1'700'000'000'000;
constexpr int kMatch = 18;

struct Fixture {
    BanIndex index;
    std::unordered_map<PlayerId, Millis> bans;
    std::unordered_map<PlayerId, int64_t> scores;
    std::vector<std::vector<PlayerId>> matches;

    Fixture() {
        std::mt19937_64 random(7);
        for (int64_t i = 0; i < kScored; ++i) {
            // Sparse ids, as players' are: a scored player every ~40 ids.
            const PlayerId player = kFirstId + i * 40 + static_cast<int64_t>(random() % 40);
            const int64_t score = static_cast<int64_t>(random() % 20) + 1;
            BanIndex::BanEnd end;
            if (i % kBannedEvery == 0) {
                end.latest = kNow + static_cast<Millis>(random() % 1'000'000) - 500'000;
                bans[player] = *end.latest;
            }
            index.set(player, end, score);
            scores[player] = score;
        }
        // Matches of known and unknown players mixed.
        for (int m = 0; m < 1024; ++m) {
            std::vector<PlayerId> match;
            for (int k = 0; k < kMatch; ++k) {
                match.push_back(kFirstId + static_cast<int64_t>(random() % (kScored * 40)));
            }
            matches.push_back(std::move(match));
        }
        std::printf("ban index: %zu scored, %zu banned, %.1f MiB\n", index.scoredPlayers(),
                    index.bannedPlayers(), static_cast<double>(index.memoryBytes()) / (1 << 20));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BanIndexAnswers18(benchmark::State& state) {
    Fixture& f = fixture();
    size_t m = 0;
    for (auto _ : state) {
        std::vector<BanAnswer> answers = f.index.answers(f.matches[m++ & 1023], kNow);
        benchmark::DoNotOptimize(answers.data());
    }
    state.SetItemsProcessed(state.iterations() * kMatch);
    state.counters["index_MiB"] = static_cast<double>(f.index.memoryBytes()) / (1 << 20);
}
BENCHMARK(BM_BanIndexAnswers18);

void BM_UnorderedMapAnswers18(benchmark::State& state) {
    Fixture& f = fixture();
    size_t m = 0;
    for (auto _ : state) {
        std::vector<BanAnswer> answers;
        answers.reserve(kMatch);
        for (const PlayerId player : f.matches[m++ & 1023]) {
            const auto ban = f.bans.find(player);
            const auto score = f.scores.find(player);
            answers.push_back({player,
                               ban != f.bans.end() && ban->second > kNow,
                               score != f.scores.end() ? score->second : 0,
                               {}});
        }
        benchmark::DoNotOptimize(answers.data());
    }
    state.SetItemsProcessed(state.iterations() * kMatch);
}
BENCHMARK(BM_UnorderedMapAnswers18);

}  // namespace

BENCHMARK_MAIN();
