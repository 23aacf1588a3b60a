// The ban index against the database it mirrors: after every kind of write,
// through this store or another one on the same database, banAnswers must
// say what a direct SQL query says. Run against SQLite and PostgreSQL (the
// second through scripts/with-postgres), two stores open on one database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/store/database.h"
#include "server/store/sql_store.h"
#include "server/store/store.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

// Drives writes through SqlStore and compares what banAnswers says with the same answers worked
// out player by player in SQL on a separate raw connection. The backend is the test parameter:
// SetUp turns it into one database URL, and the stores and the raw connection of a test meet on
// that database. A store that made a write is asked right after it, without waiting; a second
// store is asked repeatedly until it agrees or a deadline passes. The later tests go round the
// store or shrink IndexOptions to bring about full reloads and sweeps, and watch the index's own
// counters to see that they happened.
enum class Backend { SQLite, PostgreSQL };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Backend; without it a failing parameter is printed as raw bytes or a number.
void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SQLite ? "SQLite" : "PostgreSQL");
}

constexpr Millis kHour = 3600LL * 1000;
// A fixed instant passed to the stores as the current time, so that expiry does not depend on when
// the tests run. The sweeping test is the exception and uses the system clock.
constexpr Millis kT0 = 1'700'000'000'000;

// What banAnswers answered before the index: one player at a time, from
// the tables themselves.
const char* const kTruthBanned =
    "SELECT expires_at FROM bans WHERE player = ? AND lifted_at IS NULL"
    " AND (expires_at IS NULL OR expires_at > ?)";
// truth() reads at most one row of this and takes a missing row as a score of 0.
const char* const kTruthScore = "SELECT weight FROM cases WHERE player = ?";

// Writes to bans alone, so a running store gets no index_changes row that would tell it of the
// ban.
const char* const kRawBan =
    "INSERT INTO bans (player, reason, placed_by, placed_at) VALUES (?, 'by hand', 'sql', ?)";
const char* const kRawChange = "INSERT INTO index_changes (player, at) VALUES (?, ?)";
// Leaves two sequence numbers unused: if the highest seq is 7, the new row gets 10, and 8 and 9
// are missing. On an empty table COALESCE makes it 3.
const char* const kSqliteSkip =
    "INSERT INTO index_changes (seq, player, at)"
    " SELECT COALESCE(MAX(seq), 0) + 3, ?, ? FROM index_changes";
// Uses up one sequence number without inserting a row. PostgreSQL does not hand the number out
// again, so the next insert leaves a gap.
const char* const kPostgresqlSkip =
    "SELECT nextval(pg_get_serial_sequence('index_changes', 'seq'))";

// The expiry is printed only when there is one, so a permanent ban of player 2 with no score reads
// "2 banned 0; ".
std::string describe(const std::vector<BanAnswer>& answers) {
    std::ostringstream out;
    for (const BanAnswer& a : answers) {
        out << a.player << (a.banned ? " banned " : " free ") << a.score;
        if (a.expiresAt) {
            out << " until " << *a.expiresAt;
        }
        out << "; ";
    }
    return out.str();
}

// The form of std::equal with both ends also compares the lengths, so a missing answer is a
// difference. The order counts too: answers must come in the order the players were asked for. An
// empty expiresAt equals only another empty one.
bool same(const std::vector<BanAnswer>& a, const std::vector<BanAnswer>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const BanAnswer& x, const BanAnswer& y) {
                          return x.player == y.player && x.banned == y.banned &&
                                 x.score == y.score && x.expiresAt == y.expiresAt;
                      });
}

// A short poll interval lets a second store catch up within milliseconds, which keeps the 150-step
// run quick.
IndexOptions quickOptions() {
    IndexOptions options;
    options.pollMillis = 20;
    return options;
}

// GoogleTest builds a new fixture for each test, so each has its own ScratchDatabases. Stores and
// connections are locals of the test bodies and are therefore closed before databases_ is
// destroyed.
class BanIndexContract : public ::testing::TestWithParam<Backend> {
protected:
    // A fatal failure here keeps the test body from running, so without a PostgreSQL database
    // those tests fail with the message instead of being skipped.
    void SetUp() override {
        url_ = GetParam() == Backend::PostgreSQL ? databases_.postgresql()
                                                 : databases_.sqlite("store");
        ASSERT_FALSE(url_.empty()) << kNoTestPostgresql;
    }

    std::unique_ptr<SqlStore> open(IndexOptions options = quickOptions()) {
        return openSqlStore(url_, 3, options);
    }

    // openSqlite takes a path where the store takes a URL. The name "store" must be the one SetUp
    // uses, or the raw connection would look at another database.
    std::unique_ptr<Connection> rawConnection() {
        return GetParam() == Backend::PostgreSQL ? openPostgresql(url_)
                                                 : openSqlite(databases_.sqlitePath("store"));
    }

    // Builds the expected answers with two queries for each player, in the order of `players`,
    // without using the index under test.
    std::vector<BanAnswer> truth(Connection& c, const std::vector<PlayerId>& players, Millis now) {
        std::vector<BanAnswer> answers;
        for (const PlayerId player : players) {
            BanAnswer a{player, false, 0, {}};
            {
                // The inner scope ends this query before the score query begins on the same
                // connection.
                Query q(c, kTruthBanned);
                q.bind(1, player).bind(2, now);
                a.banned = q.step();
                // A NULL expires_at is a permanent ban: banned stays true and expiresAt stays
                // empty.
                if (a.banned && !q.isNull(0)) {
                    a.expiresAt = q.intAt(0);
                }
                // A second row would mean two active bans for one player, which the writes must
                // not leave behind; every comparison checks this on the way.
                EXPECT_FALSE(q.step()) << "player " << player << " has two active bans";
            }
            Query q(c, kTruthScore);
            q.bind(1, player);
            a.score = q.step() ? q.intAt(0) : 0;
            answers.push_back(a);
        }
        return answers;
    }

    // The store answers what the tables say, within a generous deadline:
    // a copy learns of another's writes by polling.
    ::testing::AssertionResult converges(Store& store, Connection& c,
                                         const std::vector<PlayerId>& players, Millis now) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The tables are read again in each round, so both sides of a failure message come
            // from the last attempt.
            const auto expected = truth(c, players, now);
            const auto got = store.banAnswers(players, now);
            if (same(got, expected)) {
                return ::testing::AssertionSuccess();
            }
            // Looked at only after a comparison has failed, so even a very slow machine gets one
            // full attempt.
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure()
                       << "index: " << describe(got) << "\ntables: " << describe(expected);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ScratchDatabases databases_{"index_test"};
    std::string url_;
};

// Three reporters bring a ban of two hours; the expected times in the tests rest on these two
// numbers. The hourly limits lie far above the number of reports a test here sends, so they do not
// get in the way.
ReportPolicy testPolicy() {
    ReportPolicy policy;
    policy.autoBanReporters = 3;
    policy.autoBanMillis = 2 * kHour;
    policy.sharedMatchMillis = 0;
    policy.oneReporterPerNetwork = false;
    policy.clearedMillis = 0;
    policy.storedPerNetworkHour = 1000000;
    policy.reporterPerHour = 1000;
    policy.sourcePerHour = 1000;
    return policy;
}

// The cases build on one another: they run in order on one store, and all eight players are
// compared after each, so a side effect on an earlier player shows as well.
TEST_P(BanIndexContract, EachKindOfWriteIsAnsweredAtOnce) {
    auto store = open();
    auto raw = rawConnection();
    const ReportPolicy policy = testPolicy();
    const std::vector<PlayerId> players = {1, 2, 3, 4, 5, 6, 7, 8};
    AppealLimits limits;

    struct Case {
        const char* what;
        std::function<void()> write;
        Millis now;  // when the answers are asked for
    };
    // Ids set by one case and used later, captured by reference: `timed` is placed, then made
    // permanent, then lifted, so these cases cannot be reordered.
    int64_t timed = 0;
    int64_t appealed = 0;
    const Case cases[] = {
        {"a counted report scores",
         [&] {
             store->addReport({11, 1, kT0, "192.0.2.1"}, policy);
         },
         kT0},
        {"three reporters ban automatically",
         [&] {
             // Together with reporter 11 of the case before, these make three, reached at kT0 + 2.
             // The ban thus ends at kT0 + 2 + 2 * kHour, the very instant the next case asks
             // about, and there it counts as over because the query wants expires_at > now.
             store->addReport({12, 1, kT0 + 1, "192.0.2.2"}, policy);
             store->addReport({13, 1, kT0 + 2, "192.0.2.3"}, policy);
         },
         kT0 + 3},
        {"the automatic ban is over", [] {}, kT0 + 2 + 2 * kHour},
        {"a permanent ban",
         [&] {
             store->placeBan({2, "cheat", std::nullopt}, "mod", kT0);
         },
         kT0 + 10},
        {"a timed ban",
         [&] {
             timed = store->placeBan({3, "spam", kT0 + kHour}, "mod", kT0);
         },
         kT0 + 10},
        {"the timed ban made permanent",
         [&] {
             // Asked at kT0 + 2 * kHour, an hour after the first end of this ban: an index still
             // holding the old end would answer free.
             store->changeBan(timed, {"worse", std::nullopt}, "mod", kT0 + 11);
         },
         kT0 + 2 * kHour},
        {"the timed ban lifted", [&] { store->liftBan(timed, "mod", "sorry", kT0 + 12); },
         kT0 + 13},
        {"a denial lifts the automatic ban and moves standings",
         [&] {
             // These are the reporters of player 1, so the denial can show in that player's score
             // too, not just in player 4's answer.
             store->addReport({11, 4, kT0 + 20, "192.0.2.1"}, policy);
             store->addReport({12, 4, kT0 + 21, "192.0.2.2"}, policy);
             store->addReport({13, 4, kT0 + 22, "192.0.2.3"}, policy);
             store->decideCase(4, Decision::Denied, "mod", policy, kT0 + 23);
         },
         kT0 + 24},
        {"a confirmation moves the standings of other cases",
         [&] {
             // Reporter 14 stands behind both cases but only the one against 5 is decided, so a
             // change in player 6's score can come only through the reporter's standing.
             store->addReport({14, 5, kT0 + 30, "192.0.2.4"}, policy);
             store->addReport({14, 6, kT0 + 31, "192.0.2.4"}, policy);
             store->decideCase(5, Decision::Confirmed, "mod", policy, kT0 + 32);
         },
         kT0 + 33},
        {"an import",
         [&] {
             Ban row;
             row.player = 7;
             row.reason = "elsewhere";
             row.placedBy = "x";
             row.placedAt = kT0 - kHour;
             row.expiresAt = kT0 + 5 * kHour;
             // Already over when imported: it ended at kT0 - 1 and the import is at kT0 + 40.
             // Player 8 must come out free, while player 7 stays banned until kT0 + 5 * kHour.
             Ban old = row;
             old.player = 8;
             old.expiresAt = kT0 - 1;
             store->importBans({row, old}, "admin", kT0 + 40);
         },
         kT0 + 41},
        {"an appeal answered with a lift",
         [&] {
             appealed = store->placeBan({6, "rude", std::nullopt}, "mod", kT0 + 50);
             const AppealOutcome filed = store->addAppeal(6, "it was not me", "198.51.100.7",
                                                          "198.51.100.0/24", limits, kT0 + 51);
             store->answerAppeal(filed.id, "mod", "fine", true, kT0 + 52);
         },
         kT0 + 53},
    };
    // The writing store gets no time to catch up: its index must be right when the write returns.
    for (const Case& c : cases) {
        c.write();
        const auto expected = truth(*raw, players, c.now);
        const auto got = store->banAnswers(players, c.now);
        EXPECT_TRUE(same(got, expected))
            << c.what << "\nindex: " << describe(got) << "\ntables: " << describe(expected);
    }
    EXPECT_GT(appealed, 0);
    // The cases above must have left something to answer.
    const auto final = truth(*raw, players, kT0 + 60);
    EXPECT_TRUE(
        std::any_of(final.begin(), final.end(), [](const BanAnswer& a) { return a.banned; }));
    EXPECT_TRUE(
        std::any_of(final.begin(), final.end(), [](const BanAnswer& a) { return a.score; }));
}

// A seeded random run of every kind of write, through either of two stores
// on one database, with time moving and stores reopened on the way.
TEST_P(BanIndexContract, TwoStoresFollowARandomRun) {
    std::unique_ptr<SqlStore> stores[2] = {open(), open()};
    auto raw = rawConnection();
    const ReportPolicy policy = testPolicy();
    std::vector<PlayerId> players;
    for (PlayerId p = 1; p <= 10; ++p) {
        players.push_back(p);
    }
    AppealLimits limits;
    // Every appeal in the run comes from one address and network, so the limits are raised above
    // the number of steps.
    limits.perSource = 1000;
    limits.perNetwork = 1000;
    // The fixed seed gives the same sequence in each run, so a failing step can be reached again.
    std::mt19937_64 random(20240611);
    Millis now = kT0;
    const auto pick = [&](const std::vector<PlayerId>& from) {
        return from[random() % from.size()];
    };
    // Returns 0 when the player has no active ban at `now`; the callers take that as nothing to
    // do.
    const auto activeBanId = [&](Store& s, PlayerId p) -> int64_t {
        const auto ban = s.activeBan(p, now);
        return ban ? ban->id : 0;
    };

    for (int step = 0; step < 150; ++step) {
        const int writer = static_cast<int>(random() % 2);
        Store& s = *stores[writer];
        const PlayerId player = pick(players);
        const int kind = static_cast<int>(random() % 10);
        // Reports have two of the ten kinds, so that cases have a better chance of gathering the
        // three reporters an automatic ban needs.
        switch (kind) {
            case 0:
            case 1:
                s.addReport({100 + static_cast<PlayerId>(random() % 8), player, now,
                             "192.0.2." + std::to_string(random() % 8)},
                            policy);
                break;
            case 2: {
                // About one in three is permanent. The others end at least 1 ms after now, so the
                // ban is active when it is placed.
                const std::optional<Millis> end =
                    random() % 3 == 0 ? std::nullopt
                                      : std::optional<Millis>(now + 1 + random() % (3 * kHour));
                // The player may be banned already; truth() then checks that no second active ban
                // is left.
                s.placeBan({player, "random", end}, "mod", now);
                break;
            }
            case 3:
                if (const int64_t id = activeBanId(s, player)) {
                    s.liftBan(id, "mod", "random", now);
                }
                break;
            case 4:
                if (const int64_t id = activeBanId(s, player)) {
                    s.changeBan(id, {"changed", now + 1 + random() % kHour}, "mod", now);
                }
                break;
            case 5:
                s.decideCase(player, random() % 2 ? Decision::Confirmed : Decision::Denied, "mod",
                             policy, now);
                break;
            case 6: {
                Ban row;
                row.player = player;
                row.reason = "import " + std::to_string(step);
                row.placedBy = "x";
                row.placedAt = now - kHour;
                // Ends an hour ago, exactly now or in an hour; ending now counts as over. The cast
                // comes before the subtraction because random() is unsigned, and 0 - 1 would wrap
                // round to a huge number.
                row.expiresAt = now + (static_cast<int64_t>(random() % 3) - 1) * kHour;
                s.importBans({row}, "admin", now);
                break;
            }
            case 7:
                if (activeBanId(s, player) != 0) {
                    const AppealOutcome filed = s.addAppeal(player, "appeal", "198.51.100.1",
                                                            "198.51.100.0/24", limits, now);
                    // Other verdicts are possible, and the id is used only for an appeal that was
                    // filed.
                    if (filed.verdict == AppealVerdict::Filed) {
                        s.answerAppeal(filed.id, "mod", "ok", random() % 2 == 0, now);
                    }
                }
                break;
            case 8:
                // Time only moves forward. Bans run out here without any write, so the index has
                // to judge expiry by the time it is asked about.
                now += static_cast<Millis>(random() % (2 * kHour));
                break;
            case 9:
                // The old store is gone before the new one opens, so the new index must load from
                // the database. From here on `s` refers to a destroyed object, which is why the
                // check below goes through stores[writer].
                stores[writer].reset();
                stores[writer] = open();
                break;
            default:
                break;
        }
        // The writer knows at once; the other copy within the deadline.
        const auto expected = truth(*raw, players, now);
        const auto got = stores[writer]->banAnswers(players, now);
        ASSERT_TRUE(same(got, expected))
            << "step " << step << " kind " << kind << "\nindex: " << describe(got)
            << "\ntables: " << describe(expected);
        // Asserted, not just expected, since later steps build on this state and would repeat the
        // same difference.
        ASSERT_TRUE(converges(*stores[1 - writer], *raw, players, now))
            << "step " << step << " kind " << kind;
    }
}

// Changes the follower cannot have read one by one: the other copy still
// comes to the database's state, by reading everything again.
TEST_P(BanIndexContract, AMissedChangeHealsByAFullReload) {
    struct Case {
        const char* what;
        IndexOptions options;
        std::function<void(Connection&)> cover;  // what makes the follower reload
    };
    IndexOptions shortGap = quickOptions();
    // Short enough for the follower to give up on the missing numbers well within the 20 s of
    // converges().
    shortGap.gapMillis = 300;
    IndexOptions shortBehind = quickOptions();
    // The second case writes ten rows at once, twice this number.
    shortBehind.behindRows = 5;
    const bool pg = GetParam() == Backend::PostgreSQL;
    const Case cases[] = {
        {"a gap that never fills", shortGap,
         [pg](Connection& c) {
             if (pg) {
                 Query(c, kPostgresqlSkip).run();
                 Query(c, kPostgresqlSkip).run();
                 Query(c, kRawChange).bind(1, int64_t{900}).bind(2, kT0).run();
             } else {
                 Query(c, kSqliteSkip).bind(1, int64_t{900}).bind(2, kT0).run();
             }
         }},
        {"more rows waiting than the follower reads", shortBehind,
         [pg](Connection& c) {
             // In one transaction: one by one, a follower polling between
             // them (a busy machine) would read them a few at a time.
             c.exec(pg ? "BEGIN" : "BEGIN IMMEDIATE");
             for (PlayerId p = 900; p < 910; ++p) {
                 Query(c, kRawChange).bind(1, p).bind(2, kT0).run();
             }
             c.exec("COMMIT");
         }},
    };
    PlayerId player = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same database, so each takes its own player: 501, then 502.
        ++player;
        auto store = open(c.options);
        auto raw = rawConnection();
        // Read after opening, so the first load cannot be mistaken for the reload awaited below.
        const int64_t loads = store->banIndex().reloads();
        // A ban written past the store, with no row in index_changes.
        Query(*raw, kRawBan).bind(1, player).bind(2, kT0).run();
        // Ten poll intervals, 200 ms here, give the follower time to notice the ban if it could.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * c.options.pollMillis));
        // Shows that the index is out of date at this point; otherwise the agreement further down
        // would prove nothing about the reload.
        EXPECT_FALSE(store->banAnswers({player}, kT0)[0].banned)
            << "an unnoted change stays unseen until a reload";
        EXPECT_EQ(store->banIndex().reloads(), loads);

        c.cover(*raw);
        EXPECT_TRUE(converges(*store, *raw, {player, 900}, kT0));
        EXPECT_GT(store->banIndex().reloads(), loads);
        // It goes on following after the reload.
        const int64_t next = store->placeBan({player + 1000, "after", std::nullopt}, "m", kT0);
        EXPECT_GT(next, 0);
        // Opened while the ban on `next` is still active, so it loads that ban and must then learn
        // of the lift made through the first store.
        auto other = open(c.options);
        store->liftBan(next, "m", "again", kT0 + 1);
        EXPECT_TRUE(converges(*other, *raw, {player, player + 1000}, kT0 + 2));
    }
}

// A store opened on a database with bans and scores loads them whole.
TEST_P(BanIndexContract, LoadsWhatIsAlreadyThere) {
    const ReportPolicy policy = testPolicy();
    {
        // The scope closes the first store before the second opens, so the second has only the
        // database to go by.
        auto first = open();
        first->placeBan({21, "old", std::nullopt}, "mod", kT0);
        first->placeBan({22, "timed", kT0 + kHour}, "mod", kT0);
        first->addReport({31, 23, kT0, "192.0.2.1"}, policy);
        first->addReport({32, 21, kT0, "192.0.2.2"}, policy);
    }
    auto second = open();
    auto raw = rawConnection();
    const std::vector<PlayerId> players = {21, 22, 23, 24};
    // The second instant is exactly when player 22's ban ends, so the answer must change from
    // banned to free with no write between.
    for (const Millis now : {kT0, kT0 + kHour}) {
        const auto expected = truth(*raw, players, now);
        const auto got = second->banAnswers(players, now);
        EXPECT_TRUE(same(got, expected)) << describe(got) << " vs " << describe(expected);
    }
    // Fixed values besides the comparison, so that a table and an index both empty would not pass.
    EXPECT_TRUE(second->banAnswers({21}, kT0)[0].banned);
    EXPECT_EQ(second->banAnswers({23}, kT0)[0].score, 1);
}

// A ban that ended and was never lifted is swept from memory by the
// follower; a timed one still running and a permanent one stay, and the
// answers stay those of the tables.
TEST_P(BanIndexContract, TheFollowerSweepsEndedBans) {
    IndexOptions options = quickOptions();
    options.pruneEveryMillis = 20;
    // Nothing is kept for a while after its end, so an ended ban may be swept at the next round.
    options.endedKeepMillis = 0;
    auto store = open(options);
    // The test has no way to hand the follower a time, so these bans are dated around the system
    // clock instead of kT0.
    const Millis now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    store->placeBan({51, "ended", now - kHour}, "mod", now - 2 * kHour);
    store->placeBan({52, "running", now + kHour}, "mod", now);
    store->placeBan({53, "for good", std::nullopt}, "mod", now);
    store->placeBan({54, "ended too", now - 2 * kHour}, "mod", now - 3 * kHour);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two of the four bans have ended, so the count should fall to 2. Running out of time merely
    // leaves the loop; the check after it reports the failure.
    while (store->banIndex().counts().bannedPlayers > 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also fails if the sweep took too much, such as the running or the permanent ban.
    EXPECT_EQ(store->banIndex().counts().bannedPlayers, 2);
    auto raw = rawConnection();
    const std::vector<PlayerId> players = {51, 52, 53, 54};
    const auto expected = truth(*raw, players, now);
    // The ended bans must read as free whether they are in memory or not, and the sweep must not
    // alter the two that remain.
    const auto got = store->banAnswers(players, now);
    EXPECT_TRUE(same(got, expected)) << describe(got) << " vs " << describe(expected);
    EXPECT_TRUE(got[1].banned);
    EXPECT_TRUE(got[2].banned);
}

INSTANTIATE_TEST_SUITE_P(SQLite, BanIndexContract, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, BanIndexContract, ::testing::Values(Backend::PostgreSQL));

}  // namespace
}  // namespace mv::server
