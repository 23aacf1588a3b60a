// StandingBoard: who of the players the match page shows is banned, and how
// many reports stand against him, as the ban service says. The page only
// reads the board; a worker thread of its own asks the service's JSON API
// ("GET /api/v1/bans?ids=...") about the players shown, each at most once
// a minute, and only while the page was read in the last two minutes, so
// a tool whose match page nobody looks at never asks. On the host, the
// answers of its own GetBanList queries stand in for the API's.
//
// A failed request is said once on the console (again only after a
// success); a service without the API (404) costs that one request, is
// said once, and is never asked again this run. The worker sleeps on a
// condition variable: without a reader it waits for one without limit.
//
// Threads: pageRead(), noteBanList() and standing() from any thread; run()
// on the worker's own thread; runDue() in tests (one thread at a time).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "bansvc/ban_service.h"
#include "bansvc/standing_json.h"
#include "common/clock.h"
#include "common/thread_annotations.h"

namespace mv {

// A player is asked about at most this often.
constexpr int64_t kStandingRefreshMs = 60'000;
// The service is asked only while the page was read this recently.
constexpr int64_t kStandingReaderWindowMs = 120'000;
// Ids in one request (the server's own limit).
constexpr size_t kStandingIdsPerRequest = 100;
// Players remembered; the page shows at most a full match and the 50 who
// left last. Beyond it, the least recently shown is forgotten.
constexpr size_t kMaxStandingPlayers = 256;
// A reply larger than this is a failed request: a hundred answers are a
// few kilobytes.
constexpr size_t kMaxStandingReplyBytes = 64 * 1024;

constexpr const char* kStandingFailedLine =
    "Standing could not be read from the ban service; the match page shows what it had..\n";
constexpr const char* kNoStandingApiLine =
    "The ban service has no standing API (404); the match page shows no standing..\n";

// How one request ended.
enum class StandingOutcome : uint8_t { Answered, Failed, NoApi };

class StandingBoard {
public:
    // Asks the service about `ids` (at most kStandingIdsPerRequest) and puts
    // what it said in `answers`. Must end by itself (bounded in time).
    using Fetch = std::function<StandingOutcome(std::span<const CommunityId> ids,
                                                std::vector<StandingAnswer>& answers)>;

    // `clock` times the minute and the window; it must outlive the board.
    StandingBoard(const Clock& clock, Fetch fetch);
    StandingBoard(const StandingBoard&) = delete;
    StandingBoard& operator=(const StandingBoard&) = delete;

    // The page is being read and shows `ids` (0s ignored). Never waits on
    // the network; wakes the worker when it has work.
    void pageRead(std::span<const CommunityId> ids) EXCLUDES(mutex_);
    // The host's own GetBanList answer about `id`: stands for an API
    // answer (no end of the ban is known), and the API is not asked about
    // him while such answers come.
    void noteBanList(CommunityId id, bool banned, uint32_t score) EXCLUDES(mutex_);
    // What the service said last about `id`, if anything.
    std::optional<StandingAnswer> standing(CommunityId id) const EXCLUDES(mutex_);

    // One round: asks about the shown players that are due (one request of
    // at most kStandingIdsPerRequest, the longest unasked first) when the
    // page was read in the window. Returns the clock time at which the
    // next round may have work, or none when only a page read can give it
    // some.
    std::optional<int64_t> runDue() EXCLUDES(mutex_);
    // The worker's body: rounds until `stop`, sleeping between them.
    void run(const std::stop_token& stop) EXCLUDES(mutex_);

    // Requests made so far (tests and the console's word on it).
    uint64_t requests() const EXCLUDES(mutex_);

private:
    struct Entry {
        std::optional<StandingAnswer> answer;
        int64_t askedMs = 0;  // when last asked (or answered by GetBanList)
        bool asked = false;
        int64_t shownMs = 0;
    };

    Entry& entryFor(CommunityId id, int64_t nowMs) REQUIRES(mutex_);
    // The ids to ask about now, and when the next one falls due.
    std::vector<CommunityId> dueIds(int64_t nowMs, std::optional<int64_t>& next) REQUIRES(mutex_);

    const Clock& clock_;
    const Fetch fetch_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::unordered_map<CommunityId, Entry> entries_ GUARDED_BY(mutex_);
    std::vector<CommunityId> shown_ GUARDED_BY(mutex_);
    std::optional<int64_t> lastReadMs_ GUARDED_BY(mutex_);
    bool noApi_ GUARDED_BY(mutex_) = false;
    bool failureSaid_ GUARDED_BY(mutex_) = false;
    bool pendingWork_ GUARDED_BY(mutex_) = false;
    uint64_t requests_ GUARDED_BY(mutex_) = 0;
};

// The fetch over the ban service's host: one GET per call, within the
// service's limits and kMaxStandingReplyBytes. 200 with a readable list is
// Answered, 404 NoApi, anything else Failed.
StandingBoard::Fetch standingFetchOver(BanService& service);

}  // namespace mv
