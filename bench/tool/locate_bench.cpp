// Locating the game's data in a 4 MiB image of pseudo-random "code" with
// the five signatures in its last quarter, against two baselines in the same
// run: the page-by-page search (4096-byte reads, every position tested) and
// memchr over the same 4 MiB. Prints the ratios after the runs.
//
// Goals: at least 20x faster than page by page, within 8x of memchr.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "game/game_data.h"
#include "game/signature_scan.h"
#include "tests/game/game_image.h"

namespace mv {
namespace {

GameImage& image() {
    static GameImage* instance = new GameImage();
    return *instance;
}

std::vector<uint8_t> imageBytes() {
    std::vector<uint8_t> bytes(kImageEnd - kImageStart);
    image().memory.read(kImageStart, bytes.data(), bytes.size());
    return bytes;
}

void LocateGameData(benchmark::State& s) {
    GameState state;
    GameProcess game(image().memory);
    for (auto _ : s) {
        const bool found = locateGameData(game, state);
        benchmark::DoNotOptimize(found);
        if (!found) {
            s.SkipWithError("signatures not found");
            break;
        }
    }
}
BENCHMARK(LocateGameData)->Unit(benchmark::kMicrosecond);

void PageByPage(benchmark::State& s) {
    const auto signatures = gameSignatures();
    for (auto _ : s) {
        for (const GameSignature& signature : signatures) {
            const GameAddress at =
                scanPageByPage(image().memory, signature.mask, signature.pattern);
            benchmark::DoNotOptimize(at);
        }
    }
}
BENCHMARK(PageByPage)->Unit(benchmark::kMicrosecond);

// One memchr pass over the 4 MiB for an anchor byte that occurs as often as
// in code (about every 256 bytes), counting every hit.
void MemchrPass(benchmark::State& s) {
    const std::vector<uint8_t> bytes = imageBytes();
    for (auto _ : s) {
        size_t hits = 0;
        const uint8_t* p = bytes.data();
        const uint8_t* end = p + bytes.size();
        while (const void* hit = std::memchr(p, 0xE8, static_cast<size_t>(end - p))) {
            ++hits;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(MemchrPass)->Unit(benchmark::kMicrosecond);

// The stricter baseline: one memchr call over the 4 MiB that finds nothing,
// the raw speed of reading the bytes.
void MemchrNoHit(benchmark::State& s) {
    std::vector<uint8_t> bytes = imageBytes();
    for (uint8_t& b : bytes) {
        b = b == 0xE8 ? 0xE9 : b;
    }
    for (auto _ : s) {
        const void* hit = std::memchr(bytes.data(), 0xE8, bytes.size());
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(MemchrNoHit)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace
}  // namespace mv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    mv::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    if (t.count("LocateGameData") && t.count("PageByPage") && t.count("MemchrPass") &&
        t.count("MemchrNoHit")) {
        const double locate = t["LocateGameData"];
        std::printf("\npage-by-page / locateGameData = %.1fx (goal >= 20x)\n",
                    t["PageByPage"] / locate);
        std::printf("locateGameData / memchr pass (0xE8, every hit) = %.1fx (goal <= 8x)\n",
                    locate / t["MemchrPass"]);
        std::printf("locateGameData / memchr without a hit = %.1fx\n", locate / t["MemchrNoHit"]);
    }
    benchmark::Shutdown();
    return 0;
}
