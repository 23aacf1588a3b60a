/*
 * Fills an in-memory index of bans and case weights from the database and keeps it current. A load
 * reads the whole state in one snapshot and swaps it in. After that, single players are read back,
 * either by refresh after a local commit or by the follower, which polls index_changes by sequence
 * number. refreshMutex_ serialises these database reads with their installation and guards the
 * bookkeeping in floor_, seen_ and gaps_, while indexMutex_ is held only to touch the index
 * itself. Where both are needed, refreshMutex_ is taken first. Errors in a refresh or in the
 * follower end in another full load, not in a failed write.
 */
#include "server/store/index_keeper.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "platform/thread_priority.h"
#include "server/store/rows.h"
#include "server/store/transaction.h"

namespace mv::server {

namespace {

// The row's time is the server's clock, not the caller's `now`: it only
// ages rows out of the table.
const char* const kNoteChange = "INSERT INTO index_changes (player, at) VALUES (?, ?)";

// poll asks for one row more than it accepts, so a backlog shows without a separate count.
const char* const kChangesAfter =
    "SELECT seq, player FROM index_changes WHERE seq > ? ORDER BY seq LIMIT ?";

const char* const kPruneChanges = "DELETE FROM index_changes WHERE at < ?";

// The rows a load's snapshot already reflects: everything written before
// the gap time counts as settled, what came later is tracked one by one.
const char* const kSettledChanges = "SELECT COALESCE(MAX(seq), 0) FROM index_changes WHERE at <= ?";
const char* const kRecentChanges = "SELECT seq FROM index_changes WHERE seq > ?";

// MAX skips NULL, so a player with a permanent and a timed ban yields flag 1 and the timed end;
// with only permanent bans the end is NULL.
const char* const kLoadBans =
    "SELECT player, MAX(CASE WHEN expires_at IS NULL THEN 1 ELSE 0 END), MAX(expires_at)"
    " FROM bans WHERE lifted_at IS NULL GROUP BY player";
const char* const kLoadScores = "SELECT player, weight FROM cases WHERE weight <> 0";
// DISTINCT, because a player may hold several unlifted bans while kLoadBans gives one row for each
// player.
const char* const kCountBanned = "SELECT COUNT(DISTINCT player) FROM bans WHERE lifted_at IS NULL";
const char* const kCountScored = "SELECT COUNT(*) FROM cases WHERE weight <> 0";

// The ids travel as one parameter, as in the batch lookup of the store.
const char* const kRefreshSqlite =
    "SELECT j.value, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = j.value"
    " AND b.lifted_at IS NULL AND b.expires_at IS NULL) THEN 1 ELSE 0 END,"
    " (SELECT MAX(b.expires_at) FROM bans b WHERE b.player = j.value AND b.lifted_at IS NULL),"
    " COALESCE((SELECT c.weight FROM cases c WHERE c.player = j.value), 0)"
    " FROM json_each(?) AS j";
// Same columns in the same order as the SQLite text, so refreshOn reads both alike. A player with
// nothing left still gives a row (0, NULL, 0), which overwrites his old state.
const char* const kRefreshPostgresql =
    "SELECT j.value, CASE WHEN EXISTS (SELECT 1 FROM bans b WHERE b.player = j.value"
    " AND b.lifted_at IS NULL AND b.expires_at IS NULL) THEN 1 ELSE 0 END,"
    " (SELECT MAX(b.expires_at) FROM bans b WHERE b.player = j.value AND b.lifted_at IS NULL),"
    " COALESCE((SELECT c.weight FROM cases c WHERE c.player = j.value), 0)"
    " FROM unnest(CAST(? AS BIGINT[])) AS j (value)";

// Slots looked at per hold of the index lock in a sweep: tens of
// microseconds, so answers never queue behind a whole pass.
constexpr size_t kSweepSlots = 4096;

// Milliseconds since the Unix epoch, for times compared with stored rows. Gap ages and pauses
// inside the process use the steady Clock instead.
Millis wallClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Players 5 and 9 become {5,9} as a PostgreSQL array literal or [5,9] as JSON. The parts are plain
// integers, so nothing needs quoting.
std::string idList(const std::vector<PlayerId>& players, bool pg) {
    std::string list = pg ? "{" : "[";
    for (size_t i = 0; i < players.size(); ++i) {
        if (i > 0) {
            list += ',';
        }
        list += std::to_string(players[i]);
    }
    list += pg ? "}" : "]";
    return list;
}

}  // namespace

// A failing load throws out of the constructor before a thread exists. The inner block gives back
// the mutex and the lease before the follower starts.
IndexKeeper::IndexKeeper(ConnectionPool& pool, ConnectionPool::Opener openFollower,
                         IndexOptions options)
    : pool_(pool), openFollower_(std::move(openFollower)), options_(options) {
    {
        MutexLock lock(refreshMutex_);
        ConnectionPool::Lease lease = pool_.acquire();
        load(*lease);
    }
    if (openFollower_) {
        follower_ = std::thread([this] {
            // A poll or a sweep may wait a little; the answers read beside
            // it on the I/O threads should not.
            (void)lowerThisThreadPriority();
            follow();
        });
    }
}

IndexKeeper::~IndexKeeper() {
    {
        // stop_ changes under the mutex the follower waits on, so the change cannot fall between
        // its check and its sleep. The join then waits for a round already under way, even a full
        // load.
        MutexLock lock(stopMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (follower_.joinable()) {
        follower_.join();
    }
}

std::vector<BanAnswer> IndexKeeper::answers(const std::vector<PlayerId>& players,
                                            Millis now) const {
    // One shared lock for the whole batch: refreshOn installs its rows under one writer lock, so a
    // batch sees all of them or none.
    ReaderLock lock(indexMutex_);
    return index_.answers(players, now);
}

int64_t IndexKeeper::reloads() const {
    return reloads_.load();
}

size_t IndexKeeper::memoryBytes() const {
    ReaderLock lock(indexMutex_);
    return index_.memoryBytes();
}

IndexCounts IndexKeeper::counts() const {
    const ReaderLock lock(indexMutex_);
    return IndexCounts{static_cast<int64_t>(index_.bannedPlayers()),
                       static_cast<int64_t>(index_.scoredPlayers())};
}

// With `now` 1000000 and the default endedKeepMillis, the cut is 400000. Each slice starts where
// the last one stopped, and 0 means the table is done; the lock is dropped between slices.
void IndexKeeper::sweepEnded(Millis now) {
    const Millis before = now - options_.endedKeepMillis;
    size_t next = 0;
    do {
        WriterLock lock(indexMutex_);
        next = index_.sweepEnded(next, kSweepSlots, before);
    } while (next != 0);
}

// The set holds a player once, so a write adds at most one row for him. Ids that refresh would
// skip are skipped here too.
void IndexKeeper::noteChanges(Connection& c, const TouchedPlayers& players) {
    const Millis at = wallClock();
    for (const PlayerId player : players) {
        if (isValidPlayerId(player)) {
            Query(c, kNoteChange).bind(1, player).bind(2, at).run();
        }
    }
}

void IndexKeeper::refresh(const TouchedPlayers& players) {
    std::vector<PlayerId> valid;
    std::copy_if(players.begin(), players.end(), std::back_inserter(valid), isValidPlayerId);
    if (valid.empty()) {
        return;
    }
    try {
        // The mutex comes before the lease, so threads queueing for their refresh do not hold
        // pooled connections meanwhile.
        MutexLock lock(refreshMutex_);
        ConnectionPool::Lease lease = pool_.acquire();
        refreshOn(*lease, valid);
    } catch (const std::exception&) {
        // The write has committed; the follower mends the index.
        reloadWanted_ = true;
        wake_.notify_all();
    }
}

// Reads first and locks the index afterwards, so answers are not held up by the query. The
// caller's refreshMutex_ keeps another read from slipping in between the two.
void IndexKeeper::refreshOn(Connection& c, const std::vector<PlayerId>& players) {
    if (players.empty()) {
        return;
    }
    const bool pg = c.dialect() == Dialect::PostgreSQL;
    struct Row {
        PlayerId player;
        BanIndex::BanEnd bans;
        int64_t score;
    };
    std::vector<Row> rows;
    rows.reserve(players.size());
    {
        Query q(c, pg ? kRefreshPostgresql : kRefreshSqlite);
        q.bind(1, idList(players, pg));
        while (q.step()) {
            BanIndex::BanEnd end{q.intAt(1) != 0, optionalAt(q, 2)};
            rows.push_back({q.intAt(0), end, q.intAt(3)});
        }
    }
    WriterLock lock(indexMutex_);
    for (const Row& row : rows) {
        index_.set(row.player, row.bans, row.score);
    }
}

// Builds a separate index and swaps it in at the end. If a query throws, the old index, the
// bookkeeping and reloadWanted_ stay as they were.
void IndexKeeper::load(Connection& c) {
    auto fresh = std::make_unique<BanIndex>();
    int64_t settled = 0;
    std::set<int64_t> recent;
    {
        // Bans, weights and change rows must come from one state: a change row read later than the
        // bans would count as reflected although its ban is absent.
        Transaction snapshot(c, Mode::Snapshot);
        {
            Query bans(c, kCountBanned);
            Query scores(c, kCountScored);
            const int64_t banned = bans.step() ? bans.intAt(0) : 0;
            const int64_t scored = scores.step() ? scores.intAt(0) : 0;
            fresh->reserve(static_cast<size_t>(banned), static_cast<size_t>(scored));
        }
        {
            Query q(c, kSettledChanges);
            // Say row 90 is older than gapMillis, and 91 and 93 are newer: settled is 90 and
            // recent is {91, 93}. The next poll then starts watching 92, whose transaction may
            // still be open.
            q.bind(1, wallClock() - options_.gapMillis);
            settled = q.step() ? q.intAt(0) : 0;
        }
        {
            Query q(c, kRecentChanges);
            q.bind(1, settled);
            while (q.step()) {
                recent.insert(q.intAt(0));
            }
        }
        // Scores first, so that a player with both is set once with both.
        std::map<PlayerId, BanIndex::BanEnd> bans;
        {
            Query q(c, kLoadBans);
            while (q.step()) {
                bans[q.intAt(0)] = {q.intAt(1) != 0, optionalAt(q, 2)};
            }
        }
        {
            Query q(c, kLoadScores);
            while (q.step()) {
                const PlayerId player = q.intAt(0);
                const auto ban = bans.find(player);
                fresh->set(player, ban != bans.end() ? ban->second : BanIndex::BanEnd{},
                           q.intAt(1));
                // What stays in the map afterwards is the players with bans but no weight, set
                // below with score 0.
                if (ban != bans.end()) {
                    bans.erase(ban);
                }
            }
        }
        for (const auto& [player, end] : bans) {
            fresh->set(player, end, 0);
        }
        snapshot.commit();
    }
    {
        WriterLock lock(indexMutex_);
        // The old contents move into `fresh` and are freed when the function returns, after the
        // writer lock is gone.
        std::swap(index_, *fresh);
    }
    // What the follower tracked beyond the snapshot's settled point stays
    // tracked; rows the snapshot holds need no refresh.
    if (settled > floor_) {
        floor_ = settled;
    }
    seen_.clear();
    gaps_.clear();
    for (const int64_t seq : recent) {
        if (seq > floor_) {
            seen_.insert(seq);
        }
    }
    reloadWanted_ = false;
    ++reloads_;
}

// Reads the rows after floor_, refreshes the players of those not yet seen, then moves floor_ up
// as far as the sequence is complete.
bool IndexKeeper::poll(Connection& c) {
    const int64_t limit = std::max<int64_t>(options_.behindRows, 1);
    std::vector<std::pair<int64_t, PlayerId>> rows;
    {
        Query q(c, kChangesAfter);
        q.bind(1, floor_).bind(2, limit + 1);
        while (q.step()) {
            rows.emplace_back(q.intAt(0), q.intAt(1));
        }
    }
    if (static_cast<int64_t>(rows.size()) > limit) {
        return false;  // reading them one by one would cost more than a reload
    }
    std::vector<PlayerId> players;
    for (const auto& [seq, player] : rows) {
        // While a gap holds floor_ back, the rows above it are read again by each poll; seen_
        // keeps their players from being refreshed again.
        if (!seen_.contains(seq)) {
            players.push_back(player);
        }
    }
    std::sort(players.begin(), players.end());
    players.erase(std::unique(players.begin(), players.end()), players.end());
    // Before the rows are marked as seen: if this throws, they still count as unread.
    refreshOn(c, players);
    for (const auto& row : rows) {
        seen_.insert(row.first);
        gaps_.erase(row.first);
    }

    const auto now = Clock::now();
    if (!seen_.empty()) {
        const int64_t top = *seen_.rbegin();
        // With floor_ 10 and seen_ {12, 20}, 20 - 10 - 2 = 8 values are missing.
        if (top - floor_ - static_cast<int64_t>(seen_.size()) > limit) {
            return false;  // more values missing than rows worth watching
        }
        int64_t expect = floor_ + 1;
        for (const int64_t seq : seen_) {
            for (; expect < seq; ++expect) {
                // With floor_ 10 and seen_ {12, 15}, this notes 11, 13 and 14. try_emplace keeps
                // the time a value was first missed, so repeated polls do not restart its wait.
                gaps_.try_emplace(expect, now);
            }
            expect = seq + 1;
        }
    }
    bool gaveUp = false;
    // With floor_ 10, seen_ {11, 12, 14} and 13 missing, floor_ stops at 12. Once 13 expires, it
    // passes 13 and 14 in one go.
    for (;;) {
        if (!seen_.empty() && *seen_.begin() == floor_ + 1) {
            seen_.erase(seen_.begin());
            ++floor_;
        } else if (!gaps_.empty() && gaps_.begin()->first == floor_ + 1 &&
                   now - gaps_.begin()->second >= std::chrono::milliseconds(options_.gapMillis)) {
            // Most likely a rollback; but a transaction that is merely slow
            // would be missed for good, so the whole index is read again.
            gaps_.erase(gaps_.begin());
            ++floor_;
            gaveUp = true;
        } else {
            break;
        }
    }
    // floor_ is already past the expired gap and load never lowers it, so the same gap does not
    // cause a second reload.
    return !gaveUp;
}

void IndexKeeper::prune(Connection& c) {
    Query(c, kPruneChanges).bind(1, wallClock() - options_.keepMillis).run();
}

bool IndexKeeper::stopping() {
    MutexLock lock(stopMutex_);
    return stop_;
}

void IndexKeeper::follow() {
    std::unique_ptr<Connection> c;
    auto lastPrune = Clock::now();
    bool reload = false;  // the constructor has just loaded
    while (!stopping()) {
        try {
            if (!c) {
                // Opened before refreshMutex_ is taken, so a slow connect does not block refreshes
                // after writes.
                c = openFollower_();
            }
            MutexLock lock(refreshMutex_);
            if (reload || reloadWanted_) {
                load(*c);
                reload = false;
            }
            if (!poll(*c)) {
                load(*c);
            }
        } catch (const std::exception&) {
            // Whatever changed while it could not look is read afresh.
            c.reset();
            reload = true;
        }
        if (c && Clock::now() - lastPrune >= std::chrono::milliseconds(options_.pruneEveryMillis)) {
            // Set before the work, so a failing prune is tried again after pruneEveryMillis, not
            // on the next poll.
            lastPrune = Clock::now();
            sweepEnded(wallClock());
            try {
                prune(*c);
            } catch (const std::exception&) {
                c.reset();
                reload = true;
            }
        }
        MutexLock lock(stopMutex_);
        wake_.wait_for(stopMutex_, std::chrono::milliseconds(options_.pollMillis),
                       [this]() REQUIRES(stopMutex_) { return stop_; });
    }
}

}  // namespace mv::server
