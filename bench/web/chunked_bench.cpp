// A chunked ban-service reply of 250 KiB read through SoapReply in pieces
// of 1 and 64 bytes, as a slow or hostile server can hand it over. The cost
// must stay linear in the reply whatever the piece size: decoding the
// chunks again from the first byte on every piece made the 1-byte case
// take most of a minute. Bytes processed per second should not fall much
// from 64-byte to 1-byte pieces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bansvc/soap.h"

namespace mv {
namespace {

constexpr size_t kReplyBodyBytes = 250 * 1024;
constexpr size_t kChunkBytes = 1000;

std::string chunkedReply() {
    std::string body;
    const std::string status =
        "<BanStatus><CommunityId>76561198000000002</CommunityId><IsBanned>false</IsBanned>"
        "<BanScore>0</BanScore></BanStatus>";
    while (body.size() < kReplyBodyBytes) {
        body += status;
    }
    body.resize(kReplyBodyBytes);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += kChunkBytes) {
        const std::string part = body.substr(at, kChunkBytes);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        reply += std::string(size) + "\r\n" + part + "\r\n";
    }
    return reply + "0\r\n\r\n";
}

void BM_SoapReplyChunked250KiB(benchmark::State& bench) {
    const std::string reply = chunkedReply();
    const auto piece = static_cast<size_t>(bench.range(0));
    for (auto _ : bench) {
        SoapReply reader(2 * reply.size());
        for (size_t at = 0; at < reply.size(); at += piece) {
            reader.feed(reply.data() + at, std::min(piece, reply.size() - at));
        }
        if (reader.status() != ReplyStatus::Complete || reader.body().size() != kReplyBodyBytes) {
            bench.SkipWithError("reply not read whole");
            break;
        }
        benchmark::DoNotOptimize(reader.body().data());
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                            static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_SoapReplyChunked250KiB)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mv
