// BanService: the client of the ban web service (SOAP 1.1 over HTTP/1.1).
// AddInfraction reports a player; GetBanList asks for the ban status of the
// players present and keeps the answers in banRecords, which the host pass
// reads. Every exchange locates the server (a probe connection), then sends
// one request on a connection of its own and reads one reply.
//
// Threads: AddInfraction, Locate, SetHost and GetHost may run on any thread,
// several at once; the host and serverAddress are guarded by the object's
// lock, which is never held across a network call. GetBanList, IsQueryDue,
// StoreBanStatus and the ban records belong to the monitor's thread.
// `streaming` is set at start-up and read anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/stopwatch.h"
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
// while failures last, up to the longest pause.
constexpr std::chrono::milliseconds kBanListFirstBackoff{30'000};
constexpr std::chrono::milliseconds kBanListLongestBackoff{240'000};
// A cached answer is fresh for one timer minute (about 59.99 s).
constexpr double kBanAnswerFreshMinutes = 1.0;
// The most answers kept: the players of one full match, plus room for those
// who have just left, so that a match that refills does not lose the answers
// of the players still there. A new answer beyond it takes the place of the
// least recently answered one.
constexpr size_t kMaxBanRecords = GameState::kMaxClientLimit + 16;

struct BanServiceLimits {
    std::chrono::milliseconds connectTimeout = kBanConnectTimeout;
    std::chrono::milliseconds timeLimit = kBanExchangeTimeLimit;
    size_t maxReplyBytes = kMaxBanReplyBytes;
    std::chrono::milliseconds firstBackoff = kBanListFirstBackoff;
    std::chrono::milliseconds longestBackoff = kBanListLongestBackoff;
};

// One cached answer of the ban service.
struct BanRecord {
    CommunityId communityId = 0;
    uint32_t banScore = 0;  // kept; no decision reads it
    bool isBanned = false;
    Stopwatch timer;  // restarted whenever an answer for this player is stored
};

class BanService {
public:
    // `state` gives gameFound and localId to AddInfraction; `clock` times
    // the answers' freshness and the ban-list back-off. Both must outlive
    // the object.
    explicit BanService(const GameState& state, const Clock& clock = systemClock(),
                        BanServiceLimits limits = {}, std::string_view host = kDefaultBanHost);
    virtual ~BanService() = default;
    BanService(const BanService&) = delete;
    BanService& operator=(const BanService&) = delete;

    // The server's host: a name or dotted address, optionally ":port" (port
    // 80 otherwise). It is also the Host header's value as given.
    void SetHost(std::string_view host) EXCLUDES(mutex_);
    std::string GetHost() const EXCLUDES(mutex_);

    // Finds the first address of the host that accepts a connection and
    // keeps it as serverAddress. Prints "Couldn't find Ban server..\n" and
    // returns false when the host does not resolve, the setting is not a
    // valid host[:port], or no address accepts.
    virtual bool Locate();
    // Reports `reported` on behalf of the local player. True when the
    // service answered with an AddInfractionResult; its verdict then goes to
    // `result` when not null. False (result untouched) when no game is
    // attached, no player is signed in, or the exchange fails. Never retried.
    virtual bool AddInfraction(CommunityId reported, bool* result);
    // Asks about the ids that are due (IsQueryDue) when at least `minimum`
    // of them are, and stores the answers about the ids asked; answers about
    // anybody else are dropped. Entries that are not due are set to 0. After
    // a failed exchange, or a reply that answers none of the ids asked,
    // nothing is sent until the back-off pause has passed. Monitor thread
    // only.
    virtual void GetBanList(std::span<CommunityId> ids, size_t minimum);

    // False with streaming off, for id 0, and while the id's cached answer
    // is fresh; true otherwise. Monitor thread only.
    bool IsQueryDue(CommunityId communityId) const;
    // Replaces the score and verdict of the id's record and restarts its
    // timer, or adds the record with its timer started: appended while
    // fewer than kMaxBanRecords are kept, otherwise in the place of the
    // least recently answered record. Monitor thread only.
    void StoreBanStatus(const BanRecord& record);
    // The record for the id, or null; one hash look-up. Monitor thread only.
    const BanRecord* FindBanRecord(CommunityId communityId) const;
    // At most kMaxBanRecords, one per id.
    const std::vector<BanRecord>& banRecords() const { return banRecords_; }

    SocketAddress serverAddress() const EXCLUDES(mutex_);

    std::atomic<bool> streaming{true};

    // Replaces every byte with itself XOR the key's low byte; applying it
    // twice gives the text back.
    static std::string ScrambleHost(std::string_view text, uint32_t key);

private:
    enum class Failure : uint8_t { None, NotFound, Connect, Send, Reply };
    using Deadline = std::chrono::steady_clock::time_point;

    Failure locate(Deadline deadline) EXCLUDES(mutex_);
    Failure exchange(const char* soapAction, const std::string& body, std::string& replyBody)
        EXCLUDES(mutex_);
    static void printFailure(Failure failure);

    const GameState& state_;
    const Clock& clock_;
    const BanServiceLimits limits_;
    const uint32_t scrambleKey_;

    mutable Mutex mutex_;
    std::string host_ GUARDED_BY(mutex_);  // scrambled
    SocketAddress serverAddress_ GUARDED_BY(mutex_);

    // Monitor thread only. recordIndex_ maps each kept id to its place in
    // banRecords_.
    std::vector<BanRecord> banRecords_;
    std::unordered_map<CommunityId, size_t> recordIndex_;
    Failure lastListFailure_ = Failure::None;
    int64_t nextListAttemptMs_ = 0;
    std::chrono::milliseconds listBackoff_;
};

// The process-wide ban service: made on first use over gameState() and the
// system clock, never destroyed.
BanService& banService();

}  // namespace mv
