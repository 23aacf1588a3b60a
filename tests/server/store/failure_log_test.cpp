#include "server/store/failure_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/store/database.h"
#include "server/store/store.h"

namespace mv::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DatabaseHealthTest : public ::testing::Test {
protected:
    int64_t now = 0;
    std::vector<std::string> lines;
    DatabaseHealth health{[this](const std::string& line) { lines.push_back(line); },
                          [this] { return now; }};
};

// One outage after another, step by step: what each step adds to the log.
TEST_F(DatabaseHealthTest, AFailingDatabaseIsToldOnceAMinuteAndOnceWhenItRecovers) {
    struct Step {
        int64_t at;
        bool fails;
        const char* line;  // nullptr: nothing is said
    };
    const Step steps[] = {
        {0, false, nullptr},
        {1000, true, "The database failed: SQLite: disk I/O error"},
        {2000, true, nullptr},
        {30000, true, nullptr},
        {60999, true, nullptr},
        {61000, true,
         "The database is still failing: 4 failures in the last 60 s; the latest: SQLite: disk "
         "I/O error"},
        {62000, true, nullptr},
        {70000, false, "The database works again, after 69 s of failures (1 since the last line)."},
        {71000, false, nullptr},
        // Failing again within a minute of the last line about failures:
        // kept until a line is due, even across a success.
        {80000, true, nullptr},
        {81000, false, nullptr},
        {121000, true,
         "The database failed 2 times since the last line about it; the latest: SQLite: disk I/O "
         "error"},
        {122000, false, "The database works again, after 1 s of failures."},
    };
    size_t told = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        now = step.at;
        if (step.fails) {
            health.failed("SQLite: disk I/O error");
        } else {
            health.succeeded();
        }
        if (step.line == nullptr) {
            EXPECT_EQ(lines.size(), told);
        } else {
            ASSERT_EQ(lines.size(), told + 1);
            EXPECT_EQ(lines.back(), step.line);
        }
        told = lines.size();
    }
}

TEST_F(DatabaseHealthTest, AMessageIsOneBoundedLine) {
    health.failed("PostgreSQL: connection lost:\nserver closed\r\n" + std::string(1000, 'x'));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], StartsWith("The database failed: PostgreSQL: connection lost: server"));
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos);
    EXPECT_LT(lines[0].size(), kMaxLoggedErrorChars + 40);
}

// Many threads failing and succeeding at one instant: one line about the
// failures and one about the recovery, never more (ThreadSanitizer checks
// the fast path of succeeded()).
TEST_F(DatabaseHealthTest, ConcurrentCallsSayEachThingOnce) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kCalls; ++i) {
                health.failed("busy");
                health.succeeded();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "The database failed: busy");
    EXPECT_THAT(lines[1], HasSubstr("works again"));
}

// The store tells its health of every call: a table taken away under it
// is a failure said at once, and the next call that works says so.
TEST(StoreHealth, TheStoreTellsFailuresAndTheRecovery) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("morvellan-health-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "server.db").string();
    std::vector<std::string> lines;
    {
        auto store =
            openStore("sqlite:" + path, 1, [&](const std::string& line) { lines.push_back(line); });
        auto other = openSqlite(path);
        EXPECT_FALSE(store->activeBan(5, 1).has_value());
        EXPECT_TRUE(lines.empty());
        other->exec("ALTER TABLE bans RENAME TO bans_away");
        EXPECT_THROW(store->activeBan(5, 1), StoreError);
        EXPECT_THROW(store->activeBan(5, 1), StoreError);
        other->exec("ALTER TABLE bans_away RENAME TO bans");
        EXPECT_FALSE(store->activeBan(5, 1).has_value());
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_THAT(lines[0], StartsWith("The database failed: SQLite: "));
    EXPECT_THAT(lines[1], StartsWith("The database works again"));
    EXPECT_THAT(lines[1], HasSubstr("(1 since the last line)"));
}

}  // namespace
}  // namespace mv::server
