// Wrong codes at a log-in's second step, counted per account in the
// database, on SQLite and on PostgreSQL (through scripts/with-postgres):
// the pause schedule as a table, the pause holding every try back, a right
// code costing nothing, forgetting on its own beat, each pause said once,
// codes sent at once checked no further than the count, and the guesses a
// tireless attacker gets in an hour, a day and a year. Also what a
// password change does to an enrolment not yet confirmed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "common/time_units.h"
#include "server/store/store.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

constexpr Millis kT0 = 1'700'000'000'000;
constexpr Millis kYearMillis = 365 * kDayMillis;
// A 6-digit code with one step either side: three right codes in 10^6.
constexpr double kRightPerGuess = 3e-6;

TEST(CodePauseSchedule, FreeCodesThenDoublingUpToTheLongest) {
    const CodePauseRule rule;  // 5 free, 1 minute, 2 days
    const struct {
        int64_t failures;
        Millis pause;
    } table[] = {
        {0, 0},
        {1, 0},
        {4, 0},
        {5, kMinuteMillis},
        {6, 2 * kMinuteMillis},
        {7, 4 * kMinuteMillis},
        {10, 32 * kMinuteMillis},
        {15, 1024 * kMinuteMillis},
        {16, 2048 * kMinuteMillis},
        {17, 2 * kDayMillis},  // 4096 minutes would pass the longest
        {40, 2 * kDayMillis},
        {1'000'000, 2 * kDayMillis},  // no overflow however long it runs
    };
    for (const auto& row : table) {
        EXPECT_EQ(codePauseAfter(rule, row.failures), row.pause) << row.failures;
    }
    CodePauseRule seconds;
    seconds.freeCodes = 2;
    seconds.firstPause = kSecondMillis;
    seconds.longestPause = 3 * kSecondMillis;
    const struct {
        int64_t failures;
        Millis pause;
    } shortTable[] = {{1, 0}, {2, 1000}, {3, 2000}, {4, 3000}, {5, 3000}};
    for (const auto& row : shortTable) {
        EXPECT_EQ(codePauseAfter(seconds, row.failures), row.pause) << row.failures;
    }
}

enum class Backend { SQLite, PostgreSQL };

void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SQLite ? "SQLite" : "PostgreSQL");
}

class CodePauseStore : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        const std::string url =
            GetParam() == Backend::SQLite ? databases_.sqlite("pause") : databases_.postgresql();
        ASSERT_FALSE(url.empty()) << kNoTestPostgresql;
        store_ = openStore(url, 8, [this](const std::string& line) {
            const MutexLock lock(mutex_);
            lines_.push_back(line);
        });
        store_->setEventListener([this](const StoreEvent& event) {
            const MutexLock lock(mutex_);
            events_.push_back(event);
        });
        alice_ = store_->createAccount("alice", "hash", Role::Moderator, "test", kT0).value();
        bob_ = store_->createAccount("bob", "hash", Role::Moderator, "test", kT0).value();
    }

    // A wrong code at `now`; false when the pause held it back unchecked.
    bool wrong(int64_t account, Millis now) {
        if (!store_->takeCodeTry(account, rule_, now).taken) {
            return false;
        }
        store_->codeWasWrong(account, now);
        return true;
    }

    std::vector<std::string> lines() {
        const MutexLock lock(mutex_);
        return lines_;
    }
    std::vector<StoreEvent> events() {
        const MutexLock lock(mutex_);
        return events_;
    }

    ScratchDatabases databases_{"code_pause_test"};
    std::unique_ptr<Store> store_;
    const CodePauseRule rule_{};
    int64_t alice_ = 0;
    int64_t bob_ = 0;
    Mutex mutex_;
    std::vector<std::string> lines_ GUARDED_BY(mutex_);
    std::vector<StoreEvent> events_ GUARDED_BY(mutex_);
};

TEST_P(CodePauseStore, PauseHoldsEveryTryBackAndEndsOnTime) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(wrong(alice_, kT0 + i));
    }
    EXPECT_TRUE(wrong(alice_, kT0 + 4));  // the fifth starts a minute's pause
    const CodeTry held = store_->takeCodeTry(alice_, rule_, kT0 + 5);
    EXPECT_FALSE(held.taken);
    EXPECT_EQ(held.pausedUntil, kT0 + 4 + kMinuteMillis);
    // Held back, so not counted: the pause does not grow with the flood.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(store_->takeCodeTry(alice_, rule_, kT0 + 10 + i).taken);
    }
    EXPECT_FALSE(store_->takeCodeTry(alice_, rule_, kT0 + 4 + kMinuteMillis - 1).taken);
    // Another account is not touched.
    EXPECT_TRUE(store_->takeCodeTry(bob_, rule_, kT0 + 6).taken);
    store_->codeWasRight(bob_);
    // At the end the owner's right code is checked, and costs nothing.
    const Millis after = kT0 + 4 + kMinuteMillis;
    EXPECT_TRUE(store_->takeCodeTry(alice_, rule_, after).taken);
    store_->codeWasRight(alice_);
    // The count is still five: the next wrong one pauses for two minutes.
    EXPECT_TRUE(wrong(alice_, after + 1));
    EXPECT_EQ(store_->takeCodeTry(alice_, rule_, after + 2).pausedUntil,
              after + 1 + 2 * kMinuteMillis);
}

TEST_P(CodePauseStore, EachPauseIsSaidOnceOnTheConsoleAndAsAnEvent) {
    for (int i = 0; i < 4; ++i) {
        wrong(alice_, kT0 + i);
    }
    EXPECT_TRUE(events().empty());  // wrong codes alone are typing
    wrong(alice_, kT0 + 10);
    // Wrong codes told again in the same pause say nothing more.
    store_->codeWasWrong(alice_, kT0 + 11);
    store_->codeWasWrong(alice_, kT0 + 12);
    ASSERT_EQ(events().size(), 1u);
    const StoreEvent first = events().at(0);
    EXPECT_EQ(first.kind, EventKind::SecondFactorFailing);
    EXPECT_EQ(first.account, "alice");
    EXPECT_EQ(first.codeFailures, 5);
    EXPECT_EQ(first.pausedUntil, kT0 + 10 + kMinuteMillis);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines().at(0), "second factor failing for alice");
    // The next pause is said again.
    wrong(alice_, kT0 + 10 + kMinuteMillis);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events().at(1).codeFailures, 6);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_P(CodePauseStore, WrongCodesAreForgottenOneEveryTwoDaysWhateverComes) {
    for (int i = 0; i < 5; ++i) {
        wrong(alice_, kT0);
    }
    // The owner's log-ins in between do not hold the forgetting back.
    for (int day = 1; day < 4; ++day) {
        ASSERT_TRUE(store_->takeCodeTry(alice_, rule_, kT0 + day * kDayMillis).taken);
        store_->codeWasRight(alice_);
    }
    // Four days: two forgotten, three left, so one more wrong code is free
    // (a right one between costs nothing) and the next pauses a minute.
    const Millis later = kT0 + 4 * kDayMillis;
    EXPECT_TRUE(wrong(alice_, later));
    EXPECT_TRUE(store_->takeCodeTry(alice_, rule_, later + 1).taken);
    store_->codeWasRight(alice_);
    EXPECT_TRUE(wrong(alice_, later + 2));
    EXPECT_EQ(store_->takeCodeTry(alice_, rule_, later + 3).pausedUntil, later + 2 + kMinuteMillis);
    // Long enough, and everything is forgotten.
    const Millis much = later + 20 * kDayMillis;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(wrong(alice_, much + i));
    }
    EXPECT_TRUE(store_->takeCodeTry(alice_, rule_, much + 5).taken);
}

TEST_P(CodePauseStore, CodesSentAtOnceAreCheckedNoFurtherThanTheCount) {
    // Many clients (addresses are the panel's business; here, threads) at
    // one moment: only the free codes are taken, the rest wait.
    constexpr int kThreads = 8;
    constexpr int kTriesEach = 5;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kTriesEach; ++i) {
                if (store_->takeCodeTry(alice_, rule_, kT0).taken) {
                    ++taken;
                    store_->codeWasWrong(alice_, kT0);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(taken.load(), rule_.freeCodes);
    EXPECT_EQ(events().size(), 1u);
}

TEST_P(CodePauseStore, AnAdministratorsUnlockEndsThePause) {
    for (int i = 0; i < 5; ++i) {
        wrong(alice_, kT0);
    }
    ASSERT_FALSE(store_->takeCodeTry(alice_, rule_, kT0 + 1).taken);
    const std::vector<std::pair<std::string, Millis>> paused{{"alice", kT0 + kMinuteMillis}};
    EXPECT_EQ(store_->codePauses(kT0 + 1), paused);
    EXPECT_TRUE(store_->codePauses(kT0 + kMinuteMillis).empty());
    ASSERT_TRUE(store_->unlockAccount("alice", "admin", kT0 + 2));
    EXPECT_TRUE(store_->codePauses(kT0 + 3).empty());
    EXPECT_EQ(store_->audit(1, 0).at(0).action, "account-unlock");
    EXPECT_TRUE(store_->takeCodeTry(alice_, rule_, kT0 + 3).taken);
}

// An attacker who knows the password and guesses the moment each pause
// ends: how many codes get checked, and the odds that one is right.
TEST_P(CodePauseStore, GuessesATirelessAttackerGetsStayUnderTheOdds) {
    const struct {
        const char* span;
        Millis length;
        int64_t atMost;
        double odds;
    } table[] = {
        {"an hour", kHourMillis, 10, 3.0e-5},
        {"a day", kDayMillis, 15, 4.5e-5},
        {"a year", kYearMillis, 200, 1e-3},
    };
    Millis now = kT0;
    int64_t guesses = 0;
    for (const auto& row : table) {
        while (now < kT0 + row.length) {
            const CodeTry attempt = store_->takeCodeTry(alice_, rule_, now);
            if (!attempt.taken) {
                ASSERT_GT(attempt.pausedUntil, now);
                now = attempt.pausedUntil;
                continue;
            }
            store_->codeWasWrong(alice_, now);
            ++guesses;
            ASSERT_LT(guesses, 1000) << "the pauses do not hold";
        }
        const double odds = 1.0 - std::pow(1.0 - kRightPerGuess, static_cast<double>(guesses));
        EXPECT_LE(guesses, row.atMost) << row.span;
        EXPECT_LT(odds, row.odds * 1.01) << row.span << ": " << guesses << " guesses";
    }
}

TEST_P(CodePauseStore, APasswordChangeDropsAnEnrolmentNotYetConfirmed) {
    ASSERT_TRUE(store_->beginSecondFactor(alice_, "planted"));
    ASSERT_TRUE(store_->beginSecondFactor(bob_, "bob's"));
    ASSERT_TRUE(store_->enableSecondFactor("bob", 3, {}, "bob", kT0));
    ASSERT_TRUE(store_->createAccount("carol", "hash", Role::Moderator, "test", kT0));
    EXPECT_EQ(store_->pendingEnrolments(), std::vector<std::string>{"alice"});
    ASSERT_TRUE(store_->changePassword("alice", "new", "admin", "", kT0 + 1));
    EXPECT_FALSE(store_->secondFactor(alice_));
    EXPECT_NE(store_->audit(1, 0).at(0).after.find("\"enrolmentDropped\":true"), std::string::npos);
    EXPECT_TRUE(store_->pendingEnrolments().empty());
    // One in force stays: its owner confirmed it with a code.
    ASSERT_TRUE(store_->changePassword("bob", "new", "admin", "", kT0 + 2));
    const auto bobs = store_->secondFactor(bob_);
    ASSERT_TRUE(bobs);
    EXPECT_TRUE(bobs->enabled);
    EXPECT_EQ(store_->audit(1, 0).at(0).after.find("enrolmentDropped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SQLite, CodePauseStore, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, CodePauseStore, ::testing::Values(Backend::PostgreSQL));

}  // namespace
}  // namespace mv::server
