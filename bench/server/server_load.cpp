// Load generator for the community server's ban service, sending exactly
// the bytes the tool sends (its own request builders) over keep-alive
// connections, one blocking thread per connection.
//
//   server_load HOST:PORT MODE SECONDS CONNECTIONS [RATE] [options]
//     MODE   max      every connection sends its next request as soon as the
//                     last reply is in (closed loop): the highest rate
//            rate     RATE requests a second in all, on a fixed schedule
//                     (open loop); a late reply delays the next send, and
//                     latency counts from the scheduled time, so a stall is
//                     not hidden by the sends it held back. Sending stops at
//                     the end of the run: a request scheduled before it but
//                     not yet sent counts as "unsent", with the time it had
//                     waited by then as its latency (a lower bound), so a
//                     server far behind cannot stretch the run
//   options  --op getbanlist|addinfraction|get:/PATH   (default getbanlist)
//            --ids N        ids per GetBanList (default 18)
//            --players N    ids are drawn from 1..N (default 1000000)
//            --base B       ids are B + drawn value (default 76561197960265728)
//            --fresh        one connection per request, as the tool makes
//                           its exchanges (default: kept alive)
//
// Prints one JSON object: requests, errors, unsent, seconds, rate,
// p50/p99/max in ms (unsent requests are among the latencies, not the rate).
// Loopback only: the address must be 127.x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bansvc/soap.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxReplyBytes = 1 << 20;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    bool fixedRate = false;
    double seconds = 10;
    int connections = 8;
    double rate = 0;
    std::string op = "getbanlist";
    int ids = 18;
    uint64_t players = 1000000;
    uint64_t base = 76561197960265728ULL;
    bool fresh = false;
};

struct ThreadResult {
    std::vector<double> latenciesMs;
    uint64_t errors = 0;
    uint64_t unsent = 0;
};

int connectTo(const Options& options) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    inet_pton(AF_INET, options.host.c_str(), &address.sin_addr);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string makeRequest(const Options& options, std::mt19937_64& random) {
    std::uniform_int_distribution<uint64_t> pick(1, options.players);
    const std::string hostHeader = options.host + ":" + std::to_string(options.port);
    if (options.op.rfind("get:", 0) == 0) {
        return "GET " + options.op.substr(4) + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
    }
    if (options.op == "addinfraction") {
        const uint64_t reporter = options.base + pick(random);
        const uint64_t reported = options.base + pick(random);
        return mv::buildSoapRequest(hostHeader, mv::kAddInfractionAction,
                                    mv::buildAddInfractionBody(reporter, reported));
    }
    std::vector<uint64_t> ids;
    for (int i = 0; i < options.ids; ++i) {
        ids.push_back(options.base + pick(random));
    }
    return mv::buildSoapRequest(hostHeader, mv::kGetBanListAction, mv::buildGetBanListBody(ids));
}

// Sends one request and reads its whole reply; false on any failure or a
// status other than 200.
bool exchange(int fd, const std::string& request) {
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    mv::SoapReply reply(kMaxReplyBytes);
    char buffer[16384];
    std::string head;
    while (reply.status() == mv::ReplyStatus::Incomplete) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        if (head.size() < 12) {
            head.append(buffer, std::min<size_t>(static_cast<size_t>(n), 12 - head.size()));
        }
        reply.feed(buffer, static_cast<size_t>(n));
    }
    return reply.status() == mv::ReplyStatus::Complete && head.size() >= 12 &&
           head.compare(9, 3, "200") == 0;
}

void worker(const Options& options, int index, Clock::time_point start, Clock::time_point end,
            ThreadResult& result) {
    std::mt19937_64 random(0x5eed + static_cast<uint64_t>(index));
    int fd = connectTo(options);
    // Each connection's share of a fixed schedule, staggered so that the
    // connections do not send in bursts.
    const double perConnection = options.rate / options.connections;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(perConnection > 0 ? 1.0 / perConnection : 0));
    Clock::time_point next = start + interval * index / options.connections;
    while (true) {
        Clock::time_point scheduled = Clock::now();
        if (options.fixedRate) {
            scheduled = next;
            next += interval;
            std::this_thread::sleep_until(scheduled);
        }
        if (scheduled >= end) {
            break;
        }
        if (options.fixedRate && Clock::now() >= end) {
            // Behind schedule at the end: what is still due was never sent.
            const Clock::time_point stop = Clock::now();
            for (; scheduled < end; scheduled = next, next += interval) {
                const std::chrono::duration<double, std::milli> waited = stop - scheduled;
                result.latenciesMs.push_back(waited.count());
                ++result.unsent;
            }
            break;
        }
        if (fd < 0) {
            fd = connectTo(options);
        }
        const std::string request = makeRequest(options, random);
        bool done = fd >= 0 && exchange(fd, request);
        if (!done && fd >= 0) {
            // A server that closed the kept-alive connection between two
            // requests is not a failure: one fresh connection per request.
            close(fd);
            fd = connectTo(options);
            done = fd >= 0 && exchange(fd, request);
        }
        if (!done) {
            ++result.errors;
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
            continue;
        }
        const std::chrono::duration<double, std::milli> took = Clock::now() - scheduled;
        result.latenciesMs.push_back(took.count());
        if (options.fresh) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
}

bool parse(int argc, char** argv, Options& options) {
    if (argc < 5) {
        return false;
    }
    const std::string target = argv[1];
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    options.host = target.substr(0, colon);
    options.port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
    if (options.host.rfind("127.", 0) != 0 || options.port == 0) {
        std::fprintf(stderr, "server_load: loopback addresses only\n");
        return false;
    }
    options.fixedRate = std::strcmp(argv[2], "rate") == 0;
    options.seconds = std::atof(argv[3]);
    options.connections = std::max(1, std::atoi(argv[4]));
    int at = 5;
    if (options.fixedRate) {
        if (argc < 6) {
            return false;
        }
        options.rate = std::atof(argv[5]);
        at = 6;
    }
    while (at < argc) {
        const std::string name = argv[at++];
        if (name == "--fresh") {
            options.fresh = true;
            continue;
        }
        if (at == argc) {
            return false;
        }
        const char* value = argv[at++];
        if (name == "--op") {
            options.op = value;
        } else if (name == "--ids") {
            options.ids = std::atoi(value);
        } else if (name == "--players") {
            options.players = std::strtoull(value, nullptr, 10);
        } else if (name == "--base") {
            options.base = std::strtoull(value, nullptr, 10);
        } else {
            return false;
        }
    }
    return options.seconds > 0 && options.seconds <= 120;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: server_load 127.0.0.1:PORT max|rate SECONDS CONNECTIONS [RATE] "
                     "[--op getbanlist|addinfraction|get:/PATH] [--ids N] [--players N] "
                     "[--base B] [--fresh]\n");
        return 2;
    }
    std::vector<ThreadResult> results(static_cast<size_t>(options.connections));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    for (int i = 0; i < options.connections; ++i) {
        threads.emplace_back(worker, std::cref(options), i, start, end,
                             std::ref(results[static_cast<size_t>(i)]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    uint64_t errors = 0;
    uint64_t unsent = 0;
    for (const ThreadResult& result : results) {
        all.insert(all.end(), result.latenciesMs.begin(), result.latenciesMs.end());
        errors += result.errors;
        unsent += result.unsent;
    }
    const size_t answered = all.size() - unsent;
    std::sort(all.begin(), all.end());
    const auto percentile = [&](double p) {
        if (all.empty()) {
            return 0.0;
        }
        const auto index = static_cast<size_t>(p * static_cast<double>(all.size() - 1));
        return all[index];
    };
    std::printf(
        "{\"requests\": %zu, \"errors\": %llu, \"unsent\": %llu, \"seconds\": %.3f, "
        "\"rate\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
        answered, static_cast<unsigned long long>(errors), static_cast<unsigned long long>(unsent),
        elapsed, static_cast<double>(answered) / elapsed, percentile(0.50), percentile(0.99),
        all.empty() ? 0.0 : all.back());
    return errors == 0 && unsent == 0 ? 0 : 1;
}
