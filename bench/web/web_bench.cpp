/*
 * Times two steps of serving a page: building the status page from a filled game state, and
 * parsing a browser's request fed in pieces. Each benchmark prepares its input once before the
 * timed loop, so setup stays out of the measured time.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "net/http_message.h"
#include "web/full_match.h"
#include "web/status_page.h"

namespace mv {
namespace {

void BM_BuildStatusPageFullMatch(benchmark::State& bench) {
    GameState state;
    fillFullMatch(state);
    size_t bytes = 0;
    for (auto _ : bench) {
        // The page is rebuilt from the same state on every pass; only its last size is kept, for
        // the page_bytes counter.
        const std::string page = buildStatusPage(state, "0123456789abcdef0123456789abcdef");
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    bench.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildStatusPageFullMatch);

// A browser's request as the web server reads it: 256 bytes per piece.
void BM_HttpMessageBrowserRequest(benchmark::State& bench) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost:3060\r\nConnection: keep-alive\r\n"
        "Upgrade-Insecure-Requests: 1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
        "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
        "*/*;q=0.8\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
        "Sec-Fetch-Dest: document\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n\r\n";
    for (auto _ : bench) {
        // A new message per pass, so no parse state carries over from the previous request.
        HttpMessage message(64 * 1024);
        for (size_t at = 0; at < request.size(); at += 256) {
            // The last piece is cut to what remains: 600 bytes would go in as 256, 256 and 88.
            message.feed(request.data() + at, std::min<size_t>(256, request.size() - at));
        }
        benchmark::DoNotOptimize(message.secondToken().data());
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                            static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_HttpMessageBrowserRequest);

}  // namespace
}  // namespace mv
