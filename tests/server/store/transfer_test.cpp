// Carrying a database's rows into another: which tables go in which order,
// and what a copy keeps (ids, NULLs, the next id) and refuses (a target
// with rows, a table nobody listed). Run on SQLite, and with the target on
// PostgreSQL through scripts/with-postgres.
#include "server/store/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "server/store/database.h"
#include "server/store/store.h"
#include "store/scratch_databases.h"

namespace mv::server {
namespace {

// A catalog entry with a single id column. The planning cases vary just the names and references.
CatalogTable table(const std::string& name, std::vector<std::string> references = {}) {
    return {name, {{"id", ColumnKind::Integer}}, std::move(references), ""};
}

// Returns the refusal's text, or "" when a plan was made. An empty text contains none of the
// expected names, so a missing refusal fails the caller's search.
std::string planError(const std::vector<CatalogTable>& catalog,
                      const std::vector<KnownTable>& known) {
    try {
        planTransfer(catalog, known);
    } catch (const StoreError& e) {
        return e.what();
    }
    return "";
}

TEST(TransferPlan, FollowsTheListAndRefusesWhatItCannotOrder) {
    // The order here is the order of copying, so a table has to come after those it refers to.
    const std::vector<KnownTable> known = {
        {"parents", Carry::Rows, ""},
        {"children", Carry::Rows, ""},
        {"tickets", Carry::Dropped, "gone"},
        {"version", Carry::Own, ""},
    };
    // The catalog comes in name order; the plan is in the list's.
    const auto plan = planTransfer({table("children", {"parents", "children"}), table("parents"),
                                    table("tickets", {"parents"}), table("version")},
                                   known);
    std::vector<std::string> order;
    order.reserve(plan.size());
    for (const auto& t : plan) {
        order.push_back(t.name);
    }
    // The children table refers to itself as well as to parents, and that is accepted: a
    // self-reference does not count as pointing to a later table.
    EXPECT_EQ(order, (std::vector<std::string>{"parents", "children", "tickets", "version"}));

    struct Case {
        const char* what;
        std::vector<CatalogTable> catalog;
        std::vector<KnownTable> known;
        // A fragment of the message, not the whole, so the wording around the names can change.
        const char* named;  // in the error
    };
    // Each catalog departs from the good one in a single way. In the last two the reference is at
    // fault: parents comes before children in the list, and tickets is dropped, so copied rows
    // would point at rows not yet or never there.
    const std::vector<Case> cases = {
        {"a table nobody listed",
         {table("parents"), table("children"), table("tickets"), table("version"),
          table("index_log")},
         known,
         "index_log"},
        {"a listed table the database lacks",
         {table("parents"), table("tickets"), table("version")},
         known,
         "children"},
        {"a reference to a table copied later",
         {table("parents", {"children"}), table("children"), table("tickets"), table("version")},
         known,
         "parents refers to children"},
        {"a reference to a table left behind",
         {table("parents"), table("children", {"tickets"}), table("tickets"), table("version")},
         known,
         "children refers to tickets"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(planError(c.catalog, c.known).find(c.named), std::string::npos)
            << c.what << ": " << planError(c.catalog, c.known);
    }
}

// Varies the target alone; the source is SQLite in both runs.
enum class Target { SQLite, PostgreSQL };

void PrintTo(Target target, std::ostream* out) {
    *out << (target == Target::SQLite ? "SQLite" : "PostgreSQL");
}

// A source SQLite file, and a target of the parameter's kind: a file beside
// it or a schema of its own on the test's PostgreSQL.
class Transfer : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        // This merely forms the URL. The file appears when something opens it, so a test decides
        // for itself whether source and target exist beforehand.
        from_ = databases_.sqlite("from");
        to_ = GetParam() == Target::SQLite ? databases_.sqlite("to") : databases_.postgresql();
        ASSERT_FALSE(to_.empty()) << kNoTestPostgresql;
    }

    // Gives the first column of the first row, so it also serves for a plain value or a MAX. No
    // row gives -1, which none of the tests expects.
    static int64_t count(Connection& c, const std::string& sql) {
        auto s = c.prepareUncached(sql);
        return s->step() ? s->intAt(0) : -1;
    }

    ScratchDatabases databases_{"transfer_test"};
    std::string from_;
    std::string to_;
};

// Checks the real schema against the real list. A migration that adds a table without listing it,
// or lists it before one it refers to, fails here.
TEST_P(Transfer, AFreshSchemaIsFullyListedInAnOrderItsReferencesAllow) {
    auto target = openMigrated(to_);
    const auto plan = planTransfer(readCatalog(*target));
    EXPECT_EQ(plan.size(), knownTables().size());
}

TEST_P(Transfer, KeepsIdsNullsAndTheNextIdAndRefusesATargetWithRows) {
    {
        auto source = openMigrated(from_);
        source->exec(
            "INSERT INTO accounts (id, name, password_hash, role) VALUES (3, 'ann', 'h', 1);"
            "INSERT INTO sessions (token_hash, account_id, csrf_token, expires_at)"
            " VALUES ('t', 3, 'c', 9);"
            "INSERT INTO bans (id, player, reason, placed_by, placed_at, expires_at)"
            " VALUES (7, 42, 'it''s him', 'ann', 100, NULL), (9, 43, '', 'ann', 101, 500);"
            "INSERT INTO appeals (id, player, ban_id, body, source, at)"
            " VALUES (2, 42, 7, 'not me', '127.0.0.1', 200);"
            // The administrators' choices replace the target's defaults.
            "DELETE FROM ban_reasons WHERE name = 'Griefing';"
            "INSERT INTO ban_durations (minutes) VALUES (60)");
    }
    std::vector<std::string> lines;
    transferDatabase(from_, to_, [&](const std::string& line) { lines.push_back(line); });
    auto target = openMigrated(to_);
    EXPECT_EQ(count(*target,
                    "SELECT COUNT(*) FROM bans WHERE id = 7 AND expires_at IS NULL"
                    " AND reason = 'it''s him'"),
              1);
    EXPECT_EQ(count(*target, "SELECT expires_at FROM bans WHERE id = 9"), 500);
    EXPECT_EQ(count(*target, "SELECT ban_id FROM appeals WHERE id = 2"), 7);
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM ban_reasons WHERE name = 'Griefing'"), 0);
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM ban_reasons"), 3);
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM ban_durations"), 5);
    // The database numbers new rows past the copied ones.
    target->exec("INSERT INTO bans (player, reason, placed_by, placed_at) VALUES (44, '', 'b', 1)");
    EXPECT_EQ(count(*target, "SELECT MAX(id) FROM bans"), 10);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bans: 2 rows"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "appeals: 1 row"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sessions: not copied (log-in sessions: moderators log in again)"),
              lines.end());

    // Again into the now full target: refused, naming what is there, and
    // nothing written.
    try {
        transferDatabase(from_, to_, [](const std::string&) {});
        ADD_FAILURE() << "a target with rows was taken";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("bans holds 3 rows"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("accounts holds 1 row"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM bans"), 3);
}

TEST_P(Transfer, ATableNobodyListedStopsItBeforeAnythingIsWritten) {
    {
        auto source = openMigrated(from_);
        // A row in a listed table, which would turn up in the target if the check for unlisted
        // tables came after copying had begun.
        source->exec("INSERT INTO notes (player, author, body, at) VALUES (1, 'a', 'b', 2)");
        source->exec("CREATE TABLE stray (x INTEGER)");
    }
    try {
        transferDatabase(from_, to_, [](const std::string&) {});
        ADD_FAILURE() << "the unlisted table was passed over";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("stray"), std::string::npos) << e.what();
    }
    // Opening creates whatever tables are still missing, so the count works even if the transfer
    // stopped before touching the target.
    auto target = openMigrated(to_);
    EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM notes"), 0);
}

// SQLite by default creates a file that does not exist, so a mistyped path could pass for an empty
// source. The transfer must throw and also leave no new file behind.
TEST_P(Transfer, AMissingSourceFileIsNotTakenForAnEmptyCommunity) {
    const std::string missing = databases_.dir() + "/mistyped.db";
    EXPECT_THROW(transferDatabase("sqlite:" + missing, to_, [](const std::string&) {}), StoreError);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

INSTANTIATE_TEST_SUITE_P(SQLite, Transfer, ::testing::Values(Target::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, Transfer, ::testing::Values(Target::PostgreSQL));

}  // namespace
}  // namespace mv::server
