// BanCache: the ban service's answers about the players of the match, for
// the host pass. getBanList asks the service (BanService::askBanList) about
// the players whose answer is due, keeps the answers about the players asked
// and backs off after a failure; the host pass reads the records.
//
// Threads: the monitor's thread only, but for the streaming switch, which is
// set at start-up and may be read anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "bansvc/ban_service.h"
#include "common/clock.h"
#include "common/stopwatch.h"
#include "game/game_state.h"

namespace mv {

// A cached answer is fresh for one timer minute (about 59.99 s).
constexpr double kBanAnswerFreshMinutes = 1.0;
// The most answers kept: the players of one full match, plus room for those
// who have just left, so that a match that refills does not lose the answers
// of the players still there. A new answer beyond it takes the place of the
// least recently answered one.
constexpr size_t kMaxBanRecords = GameState::kMaxClientLimit + 16;

// One cached answer of the ban service.
struct BanRecord {
    CommunityId communityId = 0;
    uint32_t banScore = 0;  // kept; no decision reads it
    bool isBanned = false;
    Stopwatch timer;  // restarted whenever an answer for this player is stored
};

class BanCache {
public:
    // `service` is asked; `clock` times the answers' freshness and the
    // back-off; `limits` gives the back-off's pauses. Both must outlive the
    // object.
    explicit BanCache(BanService& service, const Clock& clock = systemClock(),
                      BanServiceLimits limits = {});
    virtual ~BanCache() = default;
    BanCache(const BanCache&) = delete;
    BanCache& operator=(const BanCache&) = delete;

    // Asks about the ids that are due (isQueryDue) when at least `minimum`
    // of them are, and stores the answers about the ids asked; answers about
    // anybody else are dropped. Entries that are not due are set to 0. After
    // a failed exchange, or a reply that answers none of the ids asked,
    // nothing is sent until the back-off pause has passed. A failure's
    // console line is printed once per change of failure.
    virtual void getBanList(std::span<CommunityId> ids, size_t minimum);

    // False with streaming off, for id 0, and while the id's cached answer
    // is fresh; true otherwise.
    bool isQueryDue(CommunityId communityId) const;
    // Replaces the score and verdict of the id's record and restarts its
    // timer, or adds the record with its timer started: appended while
    // fewer than kMaxBanRecords are kept, otherwise in the place of the
    // least recently answered record.
    void storeBanStatus(const BanRecord& record);
    // The record for the id, or null; one hash look-up.
    const BanRecord* findBanRecord(CommunityId communityId) const;
    // At most kMaxBanRecords, one per id.
    const std::vector<BanRecord>& banRecords() const { return banRecords_; }

    // Ban streaming (the "BanStreaming" setting): while off, nothing is due
    // and the host pass reads no record. On at first. Any thread.
    void setStreaming(bool on) { streaming_.store(on); }
    bool streaming() const { return streaming_.load(); }

private:
    BanService& service_;
    const Clock& clock_;
    const BanServiceLimits limits_;
    std::atomic<bool> streaming_{true};

    // recordIndex_ maps each kept id to its place in banRecords_.
    std::vector<BanRecord> banRecords_;
    std::unordered_map<CommunityId, size_t> recordIndex_;
    BanFailure lastListFailure_ = BanFailure::None;
    int64_t nextListAttemptMs_ = 0;
    std::chrono::milliseconds listBackoff_;
};

// The process-wide cache over banService() and the system clock, made on
// first use, never destroyed.
BanCache& banCache();

}  // namespace mv
