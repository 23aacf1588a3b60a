// BanService: the client of the ban web service (SOAP 1.1 over HTTP/1.1).
// addInfraction reports a player; askBanList asks for the ban status of
// players (the monitor thread's BanCache, bansvc/ban_cache.h, keeps the
// answers). Every exchange locates the server (a probe connection), then
// sends one request on a connection of its own and reads one reply.
//
// Threads: every method may run on any thread, several at once; the host
// and serverAddress are guarded by the object's lock, which is never held
// across a network call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bansvc/soap.h"
#include "common/thread_annotations.h"
#include "game/game_state.h"
#include "platform/socket.h"

namespace mv {

// Reaches nobody else's machine until a community points "OverrideHost" at
// its ban service.
constexpr const char* kDefaultBanHost = "localhost";

// Every exchange, the probe included, ends within kBanExchangeTimeLimit,
// with at most kBanConnectTimeout for each connection attempt: GetBanList
// runs on the monitor's thread, which a silent server must not freeze.
constexpr std::chrono::milliseconds kBanConnectTimeout{3000};
constexpr std::chrono::milliseconds kBanExchangeTimeLimit{8000};
// A reply (header block and body) larger than this is a failed exchange.
// A ban list for a full match is a few kilobytes.
constexpr size_t kMaxBanReplyBytes = 256 * 1024;
// After a failed ban-list exchange the next one waits this long, doubling
// while failures last, up to the longest pause (BanCache).
constexpr std::chrono::milliseconds kBanListFirstBackoff{30'000};
constexpr std::chrono::milliseconds kBanListLongestBackoff{240'000};

struct BanServiceLimits {
    std::chrono::milliseconds connectTimeout = kBanConnectTimeout;
    std::chrono::milliseconds timeLimit = kBanExchangeTimeLimit;
    size_t maxReplyBytes = kMaxBanReplyBytes;
    std::chrono::milliseconds firstBackoff = kBanListFirstBackoff;
    std::chrono::milliseconds longestBackoff = kBanListLongestBackoff;
};

// How an exchange ended.
enum class BanFailure : uint8_t { None, NotFound, Connect, Send, Reply };

class BanService {
public:
    // `state` gives gameFound and localId to addInfraction; it must outlive
    // the object.
    explicit BanService(const GameState& state, BanServiceLimits limits = {},
                        std::string_view host = kDefaultBanHost);
    virtual ~BanService() = default;
    BanService(const BanService&) = delete;
    BanService& operator=(const BanService&) = delete;

    // The server's host: a name or dotted address, optionally ":port" (port
    // 80 otherwise). It is also the Host header's value as given.
    void setHost(std::string_view host) EXCLUDES(mutex_);
    std::string host() const EXCLUDES(mutex_);

    // Finds the first address of the host that accepts a connection and
    // keeps it as serverAddress. Prints "Couldn't find Ban server..\n" and
    // returns false when the host does not resolve, the setting is not a
    // valid host[:port], or no address accepts.
    virtual bool locate();
    // Reports `reported` on behalf of the local player. True when the
    // service answered with an AddInfractionResult; its verdict then goes to
    // `result` when not null. False (result untouched) when no game is
    // attached, no player is signed in, or the exchange fails (its console
    // line printed). Never retried.
    virtual bool addInfraction(CommunityId reported, bool* result);
    // One GetBanList exchange about the non-zero ids: the answers of the
    // reply (all of them, about whomever they speak) go to `answers`.
    // Prints nothing; the caller says the failure (printFailure) as often as
    // it sees fit.
    virtual BanFailure askBanList(std::span<const CommunityId> ids,
                                  std::vector<BanStatusValue>& answers);

    // Posts match evidence (JSON) to kEvidencePath on the same host, within
    // the same limits as an exchange. The reply's HTTP status, or 0 when
    // there was none (the server not found, refused, silent, or a reply
    // that is not HTTP). Prints nothing.
    virtual int postEvidence(const std::string& json);

    // GETs `target` on the same host, within the same limits as an
    // exchange and a reply cap of `maxReplyBytes`; the body (content
    // length or chunked) goes to `body`. The reply's HTTP status, or 0 when
    // there was no whole reply. Prints nothing.
    virtual int getJson(std::string_view target, size_t maxReplyBytes, std::string& body);

    // The console line of a failure, if it has one.
    static void printFailure(BanFailure failure);

    SocketAddress serverAddress() const EXCLUDES(mutex_);

    // Replaces every byte with itself XOR the key's low byte; applying it
    // twice gives the text back.
    static std::string scrambleHost(std::string_view text, uint32_t key);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    BanFailure locate(Deadline deadline) EXCLUDES(mutex_);
    BanFailure exchange(const char* soapAction, const std::string& body, std::string& replyBody)
        EXCLUDES(mutex_);
    // Locates the server and connects `socket` to it before `deadline`.
    BanFailure connectWithin(Socket& socket, Deadline deadline) EXCLUDES(mutex_);
    // connectWithin, then sends all of `request` before `deadline`
    // (BanFailure::Send when it cannot).
    BanFailure sendWithin(Socket& socket, Deadline deadline, const std::string& request)
        EXCLUDES(mutex_);
    // Reads one whole reply of at most `maxReplyBytes` before `deadline`:
    // its body, and its first bytes (up to a read's piece) in `head`, for
    // the status line. False when it is cut, too large or late.
    static bool readReply(Socket& socket, Deadline deadline, size_t maxReplyBytes,
                          std::string& head, std::string& body);

    const GameState& state_;
    const BanServiceLimits limits_;
    const uint32_t scrambleKey_;

    mutable Mutex mutex_;
    std::string host_ GUARDED_BY(mutex_);  // scrambled
    SocketAddress serverAddress_ GUARDED_BY(mutex_);
};

// The process-wide ban service: made on first use over gameState(), never
// destroyed.
BanService& banService();

}  // namespace mv
