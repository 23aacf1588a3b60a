/*
 * Checks which roster sightings the recorder passes to the store, how many it remembers in order
 * to skip repeats, and how its writer thread runs. note() queues rows, and flush(), called by hand
 * or by the thread after start(), hands them to recordSightings, where the mock collects or counts
 * them. Times are passed to note() and the recorder's clock is fixed, so minutes and hours go by
 * without sleeping.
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

// 1,700,000,000 s is 800 s into its hour, so this is 1,699,999,200,000. Starting on the hour keeps
// offsets of seconds or a minute within it, and makes kT0 + 3600 * 1000 the first millisecond of
// the next.
constexpr Millis kT0 = 1'700'000'000'000 - (1'700'000'000'000 % (3600 * 1000));  // an hour's start

// Consecutive ids from the first on: ids(1, 18) is 1 to 18.
std::vector<PlayerId> ids(PlayerId first, size_t count) {
    std::vector<PlayerId> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// The writer thread runs only in the test that calls start(); elsewhere the rows stay queued until
// a flush by hand, which makes the counts exact.
class EvidenceRecorderTest : public ::testing::Test {
protected:
    EvidenceRecorderTest()
        : recorder(
              store, policy, [](const std::string&) {}, [] { return kT0; }) {
        ON_CALL(store, recordSightings(_, _))
            .WillByDefault([this](const std::vector<Sighting>& s, int64_t) {
                written.insert(written.end(), s.begin(), s.end());
            });
    }

    // Counts the rows of this one flush, since earlier ones are cleared first. They stay in
    // written for a closer look until the next call.
    size_t flushed() {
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
        // 100 rosters of 18 make 1800 different players, so the dedup drops none of them and the
        // network's hourly limit alone sets the count below.
        recorder.note("10.3.0.1", ids(first, 18), kT0 + 5000);
    }
    EXPECT_EQ(flushed(), kMaxPlayersPerNetworkHour);
    // Exactly one hour after kT0. The ids are new as well, so a refusal here could only come from
    // the old hour's allowance.
    recorder.note("10.3.0.1", ids(50000, 18), kT0 + 3600 * 1000);
    EXPECT_EQ(flushed(), 18u) << "a new hour, a new allowance";
}

// What is remembered for the dedup is shared: when it is full, the network
// remembering the most forgets first, and every new sighting is written.
TEST(EvidenceRecorderSharing, TheNetworkRememberingTheMostGivesWay) {
    struct Listing {
        const char* address;
        PlayerId first;
        size_t count;
    };
    struct Remembered {
        const char* network;
        size_t players;
    };
    struct Case {
        const char* what;
        int64_t cap;
        std::vector<Listing> listings;
        std::vector<Remembered> remembered;
    };
    // In the second case 10.1 fills all 10 places and each of the newcomer's 3 players takes one,
    // leaving 7 and 3. In the third, 10.1 already holds the most, so its 4 new players push out 4
    // of its own. In the fourth, 10.3 takes its 4 from 10.1, which drops from 8 to 4, while 10.2
    // keeps its 2.
    const Case cases[] = {
        {"below the cap nobody forgets",
         10,
         {{"10.1.0.1", 1, 6}, {"10.2.0.1", 100, 4}},
         {{"10.1.0.0/24", 6}, {"10.2.0.0/24", 4}}},
        {"a newcomer takes room from the one remembering the most",
         10,
         {{"10.1.0.1", 1, 10}, {"10.2.0.1", 100, 3}},
         {{"10.1.0.0/24", 7}, {"10.2.0.0/24", 3}}},
        {"the most gives way to itself",
         10,
         {{"10.1.0.1", 1, 7}, {"10.2.0.1", 100, 3}, {"10.1.0.1", 50, 4}},
         {{"10.1.0.0/24", 7}, {"10.2.0.0/24", 3}}},
        {"a network below the most is never made to give way",
         10,
         {{"10.1.0.1", 1, 8}, {"10.2.0.1", 100, 2}, {"10.3.0.1", 200, 4}},
         {{"10.1.0.0/24", 4}, {"10.2.0.0/24", 2}, {"10.3.0.0/24", 4}}},
        {"networks listing alike level out",
         12,
         {{"10.1.0.1", 1, 12}, {"10.2.0.1", 100, 12}, {"10.3.0.1", 200, 12}},
         {{"10.1.0.0/24", 4}, {"10.2.0.0/24", 4}, {"10.3.0.0/24", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Store, policy and recorder are new for each case, so nothing is remembered from the one
        // before.
        NiceMock<MockStore> store;
        ReportPolicy policy;
        policy.trackedSightings = c.cap;
        std::vector<std::string> lines;
        EvidenceRecorder recorder(
            store, policy, [&](const std::string& line) { lines.push_back(line); },
            [] { return kT0; });
        size_t written = 0;
        ON_CALL(store, recordSightings(_, _))
            .WillByDefault([&](const std::vector<Sighting>& s, int64_t) { written += s.size(); });
        size_t listed = 0;
        for (const Listing& l : c.listings) {
            recorder.note(l.address, ids(l.first, l.count), kT0);
            listed += l.count;
        }
        recorder.flush();
        // No network lists a player twice within a case, so the two numbers must agree. Forgetting
        // a player costs a possible repeat later, not the row itself.
        EXPECT_EQ(written, listed) << "no sighting is dropped for want of room";
        for (const Remembered& r : c.remembered) {
            EXPECT_EQ(recorder.trackedForTest(networkOf(r.network)), r.players) << r.network;
        }
        // Reaching the cap is not enough: the first case lists 10 with a cap of 10 and logs
        // nothing. The others go over it, the last by 24, and still log a single line.
        EXPECT_EQ(lines.size(), listed > static_cast<size_t>(c.cap) ? 1U : 0U)
            << "one line the hour it fills";
    }
}

// Made-up rosters from many networks fill what is remembered; a host's
// real roster after them is written whole, and again a minute later.
TEST(EvidenceRecorderSharing, ARealRosterAfterAFloodFromManyNetworksIsWritten) {
    NiceMock<MockStore> store;
    ReportPolicy policy;
    policy.trackedSightings = 1000;
    EvidenceRecorder recorder(
        store, policy, [](const std::string&) {}, [] { return kT0; });
    std::vector<Sighting> written;
    ON_CALL(store, recordSightings(_, _))
        .WillByDefault([&](const std::vector<Sighting>& s, int64_t) {
            written.insert(written.end(), s.begin(), s.end());
        });
    // Each network lists exactly its hourly limit, so that limit cuts nothing and the full count
    // must be written, whatever the cap on remembered players makes the recorder forget.
    for (int n = 0; n < 50; ++n) {
        const std::string address = "10." + std::to_string(n) + ".0.1";
        recorder.note(address, ids(1'000'000 + n * 1000, kMaxPlayersPerNetworkHour), kT0);
    }
    recorder.flush();
    EXPECT_EQ(written.size(), 50 * kMaxPlayersPerNetworkHour);
    // The second time is exactly kRenoteMillis after the first, the earliest moment at which the
    // same 18 players are due again.
    for (const Millis at : {kT0 + 1000, kT0 + 1000 + kRenoteMillis}) {
        written.clear();
        recorder.note("192.0.2.9", ids(1, 18), at);
        recorder.flush();
        size_t host = 0;
        for (const Sighting& seen : written) {
            host += seen.network == "192.0.2.0/24" ? 1 : 0;
        }
        EXPECT_EQ(host, 18U) << "at " << at - kT0;
    }
    // Asks just that the host's network holds some place among the others, not that all 18 players
    // are still remembered.
    EXPECT_GT(recorder.trackedForTest("192.0.2.0/24"), 0U);
}

TEST_F(EvidenceRecorderTest, AFailedWriteDropsItsBatch) {
    recorder.note("10.1.0.5", ids(1, 5), kT0);
    // This expectation takes over from the fixture's default action, so the five rows are not
    // collected.
    EXPECT_CALL(store, recordSightings(_, _)).WillOnce([](const std::vector<Sighting>&, int64_t) {
        throw StoreError("disk full");
    });
    EXPECT_THROW(recorder.flush(), StoreError);
    // The error reaches the caller, but the rows are not put back, so a later flush won't try them
    // again.
    EXPECT_EQ(recorder.pendingForTest(), 0u);
}

TEST_F(EvidenceRecorderTest, TheWriterThreadFlushesAndPurges) {
    std::mutex mutex;
    std::condition_variable done;
    bool flushedOnce = false;
    bool purged = false;
    // Runs on the writer thread, so it replaces the fixture's action, which would fill written
    // without a lock. Flags are set under the mutex the test waits with.
    ON_CALL(store, recordSightings(_, _))
        .WillByDefault([&](const std::vector<Sighting>& s, int64_t) {
            std::lock_guard lock(mutex);
            // An empty batch doesn't count as a flush, and once set the flag stays set.
            flushedOnce = flushedOnce || !s.empty();
            done.notify_all();
        });
    // The time must be kT0, which the purge can only have from the recorder's own clock.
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
        // The condition is checked before waiting, so a notification that came earlier is not
        // lost. The 60 seconds are a limit for slow machines; the wait ends as soon as both flags
        // are set.
        EXPECT_TRUE(
            done.wait_for(lock, std::chrono::seconds(60), [&] { return flushedOnce && purged; }));
    }
    // The store's actions refer to the mutex and flags of this function, while the recorder
    // belongs to the fixture and outlives them, so the thread has to be stopped before the test
    // returns.
    recorder.stop();
    recorder.note("10.9.0.5", ids(1, 3), kT0);
    EXPECT_EQ(recorder.pendingForTest(), 3u) << "stopped: nothing writes any more";
}

}  // namespace
}  // namespace mv::server
