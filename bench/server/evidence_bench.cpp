// What reading one match-evidence body costs the server: readMatchEvidence
// (nesting scan, strict parse, caps, cleaning, re-serialising) on what a
// tool sends for a full match and on the largest body the caps let
// through, each beside nlohmann-json's bare parse of the same bytes as the
// baseline; and how little a body built to be deep costs before it is
// refused.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "bansvc/match_evidence.h"
#include "server/store/evidence_json.h"

namespace {

// A full match as the tool sends it: 18 players, six chat and six kill
// lines (what its logs hold).
std::string matchBody() {
    mv::MatchEvidence evidence;
    evidence.reporter = 76561198000000001ULL;
    evidence.reported = 76561198000000002ULL;
    evidence.reporterName = "Reporter";
    evidence.reportedName = "Suspect";
    for (int i = 0; i < 18; ++i) {
        evidence.players.emplace_back("Player " + std::to_string(i), 76561198000000001ULL + i);
    }
    for (int i = 0; i < 6; ++i) {
        evidence.chat.push_back("Player " + std::to_string(i) + ": " + std::string(100, 'c'));
        evidence.kills.push_back("Player " + std::to_string(i) + " killed Suspect");
    }
    evidence.at = 1'700'000'000'000;
    return mv::evidenceJson(evidence);
}

// Every list and text at its cap.
std::string largestBody() {
    std::string body = R"({"reporter":76561198000000001,"reported":76561198000000002,"players":[)";
    // Appended piece by piece: GCC 12 at -O3 takes a literal plus a
    // temporary string for an overlapping copy and fails the build.
    for (size_t i = 0; i < mv::kMaxEvidencePlayers; ++i) {
        body += i > 0 ? R"(,{"name":")" : R"({"name":")";
        body.append(mv::kMaxEvidenceNameChars, 'n');
        body += R"(","id":5})";
    }
    for (const char* key : {"chat", "kills"}) {
        body += "],\"";
        body += key;
        body += "\":[";
        for (size_t i = 0; i < mv::kMaxEvidenceLines; ++i) {
            body += i > 0 ? ",\"" : "\"";
            body.append(mv::kMaxEvidenceLineChars, 'l');
            body += '"';
        }
    }
    return body + "]}";
}

void read(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto read = mv::server::readMatchEvidence(body);
        benchmark::DoNotOptimize(read);
        if (!std::holds_alternative<mv::server::NewEvidence>(read)) {
            state.SkipWithError("the body was refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void parseOnly(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto json = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ReadMatch(benchmark::State& state) {
    read(state, matchBody());
}
void BM_ParseMatchBaseline(benchmark::State& state) {
    parseOnly(state, matchBody());
}
void BM_ReadLargest(benchmark::State& state) {
    const std::string body = largestBody();
    state.counters["bytes"] = static_cast<double>(body.size());
    read(state, body);
}
void BM_ParseLargestBaseline(benchmark::State& state) {
    parseOnly(state, largestBody());
}
void BM_RefuseDeep(benchmark::State& state) {
    const std::string body(mv::kMaxEvidenceBytes / 2, '[');
    for (auto _ : state) {
        auto read = mv::server::readMatchEvidence(body);
        benchmark::DoNotOptimize(read);
    }
}

BENCHMARK(BM_ReadMatch);
BENCHMARK(BM_ParseMatchBaseline);
BENCHMARK(BM_ReadLargest);
BENCHMARK(BM_ParseLargestBaseline);
BENCHMARK(BM_RefuseDeep);

}  // namespace

BENCHMARK_MAIN();
