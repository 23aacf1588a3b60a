/*
 * Checks how EvidenceRecorder collects sightings through note() and hands them to the store in
 * flush(). Most tests call flush() by hand and count what the mock store received; one lets the
 * recorder's own thread do it. Times are passed in or come from a fixed clock, so the minute and
 * hour limits are tested without waiting.
 */
#include "server/soap/evidence_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>

#include "soap/mock_store.h"

namespace mv::server {
namespace {

using ::testing::_;
using ::testing::NiceMock;

// The remainder is 800,000 ms, so this is 1,699,999,200,000. Starting on the hour keeps the small
// offsets below within one hourly allowance.
constexpr Millis kT0 = 1'700'000'000'000 - (1'700'000'000'000 % (3600 * 1000));  // an hour's start

std::vector<PlayerId> ids(PlayerId first, size_t count) {
    std::vector<PlayerId> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

class EvidenceRecorderTest : public ::testing::Test {
protected:
    EvidenceRecorderTest()
        : recorder(
              store, policy, [](const std::string&) {}, [] { return kT0; }) {
        // Appends instead of assigning, so a flush that writes in several batches is still counted
        // in full.
        ON_CALL(store, recordSightings(_)).WillByDefault([this](const std::vector<Sighting>& s) {
            written.insert(written.end(), s.begin(), s.end());
        });
    }

    size_t flushed() {
        // Cleared first, so the result counts this flush alone.
        written.clear();
        recorder.flush();
        return written.size();
    }

    NiceMock<MockStore> store;
    ReportPolicy policy;
    EvidenceRecorder recorder;
    std::vector<Sighting> written;
};

TEST_F(EvidenceRecorderTest, NotesEachPlayerOnceAMinuteAndBoundsEachNetwork) {
    recorder.note("10.1.0.5", {0, -4}, kT0);  // not player ids
    EXPECT_EQ(flushed(), 0u);

    recorder.note("10.1.0.5", ids(1, 18), kT0);
    ASSERT_EQ(flushed(), 18u);
    EXPECT_EQ(written[0].network, "10.1.0.0/24");
    EXPECT_EQ(written[0].at, kT0);

    struct Step {
        const char* what;
        const char* address;
        Millis at;
        size_t expected;
    };
    const Step steps[] = {
        {"the same roster again at once", "10.1.0.5", kT0 + 1000, 0},
        {"from another address of the network", "10.1.0.77", kT0 + 2000, 0},
        {"from another network", "10.2.0.1", kT0 + 2000, 18},
        {"a minute later", "10.1.0.5", kT0 + kRenoteMillis, 18},
    };
    for (const Step& step : steps) {
        recorder.note(step.address, ids(1, 18), step.at);
        EXPECT_EQ(flushed(), step.expected) << step.what;
    }

    // Made-up rosters: one network gets kMaxPlayersPerNetworkHour players an
    // hour, whatever ids it sends.
    for (PlayerId first = 1000; first < 1000 + 100 * 18; first += 18) {
        // 100 rosters of 18 make 1800 different ids, all at one moment, so only the hourly limit
        // can hold them back.
        recorder.note("10.3.0.1", ids(first, 18), kT0 + 5000);
    }
    EXPECT_EQ(flushed(), kMaxPlayersPerNetworkHour);
    recorder.note("10.3.0.1", ids(50000, 18), kT0 + 3600 * 1000);
    EXPECT_EQ(flushed(), 18u) << "a new hour, a new allowance";
}

TEST_F(EvidenceRecorderTest, AFailedWriteDropsItsBatch) {
    recorder.note("10.1.0.5", ids(1, 5), kT0);
    EXPECT_CALL(store, recordSightings(_)).WillOnce([](const std::vector<Sighting>&) {
        throw StoreError("disk full");
    });
    EXPECT_THROW(recorder.flush(), StoreError);
    // The failed batch is neither kept nor retried, so sightings cannot pile up while the database
    // is failing.
    EXPECT_EQ(recorder.pendingForTest(), 0u);
}

TEST_F(EvidenceRecorderTest, TheWriterThreadFlushesAndPurges) {
    std::mutex mutex;
    std::condition_variable done;
    bool flushedOnce = false;
    bool purged = false;
    // Replaces the fixture's default action, so the writer thread touches only the flags guarded
    // by this mutex and not the written vector.
    ON_CALL(store, recordSightings(_)).WillByDefault([&](const std::vector<Sighting>& s) {
        std::lock_guard lock(mutex);
        flushedOnce = flushedOnce || !s.empty();
        done.notify_all();
    });
    ON_CALL(store, purge(_, kT0)).WillByDefault([&](const ReportPolicy&, Millis) {
        std::lock_guard lock(mutex);
        purged = true;
        done.notify_all();
        return int64_t{0};
    });
    recorder.start();
    recorder.note("10.1.0.5", ids(1, 3), kT0);
    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification that comes before the wait begins. The 60 seconds
        // are an upper limit, not a delay.
        EXPECT_TRUE(
            done.wait_for(lock, std::chrono::seconds(60), [&] { return flushedOnce && purged; }));
    }
    // Must come before the mutex and flags go out of scope, since the mock's actions refer to them
    // from the writer thread.
    recorder.stop();
    recorder.note("10.9.0.5", ids(1, 3), kT0);
    EXPECT_EQ(recorder.pendingForTest(), 3u) << "stopped: nothing writes any more";
}

}  // namespace
}  // namespace mv::server
