// The Store's second-factor and options contract, on SQLite and on
// PostgreSQL (through scripts/with-postgres): enrolment in two steps, a code
// step taken once, recovery codes used once, pending log-ins bound to
// their address and time, removal and the options table, each audited.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/store/store.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

enum class Backend { SQLite, PostgreSQL };

void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SQLite ? "SQLite" : "PostgreSQL");
}

constexpr Millis kT0 = 1'700'000'000'000;

class SecondFactorStore : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        const std::string url =
            GetParam() == Backend::SQLite ? databases_.sqlite("factor") : databases_.postgresql();
        ASSERT_FALSE(url.empty()) << kNoTestPostgresql;
        store_ = openStore(url, 4);
        alice_ = store_->createAccount("alice", "hash", Role::Moderator, "test", kT0).value();
    }

    // Alice with a second factor in force, its newest step `step`.
    void enrol(int64_t step, const std::vector<std::string>& recovery = {"r1", "r2"}) {
        ASSERT_TRUE(store_->beginSecondFactor(alice_, "sealed"));
        ASSERT_TRUE(store_->enableSecondFactor("alice", step, recovery, "alice", kT0));
    }

    std::string lastAction() { return store_->audit(1, 0).at(0).action; }

    ScratchDatabases databases_{"factor_test"};
    std::unique_ptr<Store> store_;
    int64_t alice_ = 0;
};

TEST_P(SecondFactorStore, EnrolmentGoesInForceOnlyWhenConfirmed) {
    EXPECT_FALSE(store_->secondFactor(alice_));
    EXPECT_FALSE(store_->enableSecondFactor("alice", 5, {}, "alice", kT0));  // nothing begun
    ASSERT_TRUE(store_->beginSecondFactor(alice_, "first"));
    // A second look at the page before confirming replaces the secret.
    ASSERT_TRUE(store_->beginSecondFactor(alice_, "second"));
    auto factor = store_->secondFactor(alice_);
    ASSERT_TRUE(factor);
    EXPECT_EQ(factor->sealedSecret, "second");
    EXPECT_FALSE(factor->enabled);
    EXPECT_FALSE(store_->accountByName("alice")->twoFactor);
    EXPECT_FALSE(store_->takeTotpStep(alice_, 10));  // not in force: no log-in with it

    ASSERT_TRUE(store_->enableSecondFactor("alice", 9, {"h1", "h2", "h3"}, "alice", kT0 + 1));
    EXPECT_EQ(lastAction(), "account-2fa-on");
    factor = store_->secondFactor(alice_);
    EXPECT_TRUE(factor->enabled);
    EXPECT_EQ(factor->lastStep, 9);
    EXPECT_TRUE(store_->accountByName("alice")->twoFactor);
    EXPECT_EQ(store_->recoveryCodesLeft(alice_), 3);
    // In force, it is neither replaced nor confirmed again.
    EXPECT_FALSE(store_->beginSecondFactor(alice_, "third"));
    EXPECT_FALSE(store_->enableSecondFactor("alice", 20, {}, "alice", kT0));
    EXPECT_EQ(store_->secondFactor(alice_)->sealedSecret, "second");
}

TEST_P(SecondFactorStore, TakesEachCodeStepOnceAndOnlyForward) {
    enrol(100);
    const struct {
        int64_t step;
        bool taken;
    } table[] = {{100, false}, {99, false}, {101, true}, {101, false}, {103, true}, {102, false}};
    for (const auto& row : table) {
        EXPECT_EQ(store_->takeTotpStep(alice_, row.step), row.taken) << row.step;
    }
    EXPECT_EQ(store_->secondFactor(alice_)->lastStep, 103);
}

TEST_P(SecondFactorStore, OneCodeSentAtOnceFromManyClientsIsTakenOnce) {
    enrol(1);
    std::atomic<int> taken{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            if (store_->takeTotpStep(alice_, 2)) {
                ++taken;
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(taken.load(), 1);
}

TEST_P(SecondFactorStore, RecoveryCodesWorkOnceEachWhileInForce) {
    enrol(1, {"r1", "r2"});
    EXPECT_TRUE(store_->takeRecoveryCode(alice_, "r1", kT0));
    EXPECT_FALSE(store_->takeRecoveryCode(alice_, "r1", kT0));
    EXPECT_FALSE(store_->takeRecoveryCode(alice_, "nope", kT0));
    EXPECT_EQ(store_->recoveryCodesLeft(alice_), 1);
    const int64_t bob = store_->createAccount("bob", "hash", Role::Moderator, "test", kT0).value();
    EXPECT_FALSE(store_->takeRecoveryCode(bob, "r2", kT0));  // alice's, not bob's
    ASSERT_TRUE(store_->removeSecondFactor("alice", "account-2fa-reset", "admin", kT0));
    EXPECT_FALSE(store_->takeRecoveryCode(alice_, "r2", kT0));
}

TEST_P(SecondFactorStore, RemovalEndsFactorAndCodesAndIsAudited) {
    EXPECT_FALSE(store_->removeSecondFactor("alice", "account-2fa-off", "alice", kT0));
    EXPECT_FALSE(store_->removeSecondFactor("nobody", "account-2fa-off", "alice", kT0));
    enrol(1);
    ASSERT_TRUE(store_->removeSecondFactor("alice", "account-2fa-reset", "admin", kT0 + 5));
    const AuditEntry entry = store_->audit(1, 0).at(0);
    EXPECT_EQ(entry.action, "account-2fa-reset");
    EXPECT_EQ(entry.actor, "admin");
    EXPECT_EQ(entry.subject, "account:alice");
    EXPECT_NE(entry.before.find("\"twoFactor\":true"), std::string::npos) << entry.before;
    EXPECT_NE(entry.after.find("\"twoFactor\":false"), std::string::npos) << entry.after;
    EXPECT_EQ(entry.after.find("sealed"), std::string::npos);
    EXPECT_FALSE(store_->secondFactor(alice_));
    EXPECT_EQ(store_->recoveryCodesLeft(alice_), 0);
    EXPECT_FALSE(store_->accountByName("alice")->twoFactor);
    // And a fresh enrolment can begin.
    EXPECT_TRUE(store_->beginSecondFactor(alice_, "again"));
}

TEST_P(SecondFactorStore, SessionsSayWhetherTheAccountHasASecondFactor) {
    store_->createSession("t", alice_, "csrf", kT0 + 1000);
    EXPECT_FALSE(store_->session("t", kT0)->twoFactor);
    enrol(1);
    EXPECT_TRUE(store_->session("t", kT0)->twoFactor);
}

TEST_P(SecondFactorStore, PendingLogInsHoldForTheirAddressUntilTheyExpire) {
    store_->createPendingLogin("p", alice_, "10.0.0.1", kT0 + 1000);
    store_->createPendingLogin("q", alice_, "10.0.0.1", kT0 + 10);
    const struct {
        const char* token;
        const char* source;
        Millis at;
        bool found;
    } table[] = {
        {"p", "10.0.0.1", kT0, true},         {"p", "10.0.0.2", kT0, false},
        {"p", "10.0.0.1", kT0 + 1000, false}, {"x", "10.0.0.1", kT0, false},
        {"q", "10.0.0.1", kT0 + 9, true},
    };
    for (const auto& row : table) {
        const auto account = store_->pendingLogin(row.token, row.source, row.at);
        EXPECT_EQ(account.has_value(), row.found) << row.token << " " << row.source;
        if (account) {
            EXPECT_EQ(account->name, "alice");
        }
    }
    ASSERT_TRUE(store_->setDisabled("alice", true, "admin", kT0));
    EXPECT_FALSE(store_->pendingLogin("p", "10.0.0.1", kT0));
    ASSERT_TRUE(store_->setDisabled("alice", false, "admin", kT0));
    // Ending one also sweeps the expired ones.
    store_->deletePendingLogin("p", kT0 + 20);
    EXPECT_FALSE(store_->pendingLogin("p", "10.0.0.1", kT0));
    EXPECT_FALSE(store_->pendingLogin("q", "10.0.0.1", kT0));
}

TEST_P(SecondFactorStore, OptionsAreKeptAndEveryChangeAudited) {
    EXPECT_FALSE(store_->option(kRequireTwoFactorOption));
    store_->setOption(kRequireTwoFactorOption, "1", "admin", kT0);
    EXPECT_EQ(store_->option(kRequireTwoFactorOption), "1");
    AuditEntry entry = store_->audit(1, 0).at(0);
    EXPECT_EQ(entry.action, "option");
    EXPECT_EQ(entry.subject, std::string("option:") + kRequireTwoFactorOption);
    EXPECT_EQ(entry.before, "");
    EXPECT_EQ(entry.after, "{\"value\":\"1\"}");
    store_->setOption(kRequireTwoFactorOption, "0", "admin2", kT0 + 1);
    EXPECT_EQ(store_->option(kRequireTwoFactorOption), "0");
    entry = store_->audit(1, 0).at(0);
    EXPECT_EQ(entry.actor, "admin2");
    EXPECT_EQ(entry.before, "{\"value\":\"1\"}");
    EXPECT_EQ(entry.after, "{\"value\":\"0\"}");
    EXPECT_FALSE(store_->option("other"));
}

INSTANTIATE_TEST_SUITE_P(SQLite, SecondFactorStore, ::testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SecondFactorStore, ::testing::Values(Backend::PostgreSQL));

}  // namespace
}  // namespace mv::server
