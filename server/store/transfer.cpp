/*
 * Copies a database's rows into an empty one, with SQLite or PostgreSQL on either end, and makes a
 * backup as the same copy into a new SQLite file. transferDatabase opens and migrates both ends,
 * reads each catalog and has planTransfer hold it against the list of known tables; the target's
 * plan then drives the locking, the emptiness check and the copying. The rows are written in one
 * transaction on the target and read in one snapshot of the source, so a throw before the commit
 * leaves no copied row behind. The report is held back until that commit.
 */
#include "server/store/transfer.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "server/store/schema.h"
#include "server/store/store.h"
#include "server/store/transaction.h"

namespace mv::server {

// The order here is the order of copying: planTransfer walks this list, and a Rows table has to
// stand after each other table its foreign keys point to. Rows and Dropped tables must be empty in
// the target, Settings tables are emptied there and then filled, and Own tables stay as the target
// has them. A table added to the schema needs an entry here too, or planTransfer throws.
const std::vector<KnownTable>& knownTables() {
    static const std::vector<KnownTable> tables = {
        {"accounts", Carry::Rows, ""},
        {"login_failures", Carry::Rows, ""},
        // A session's token lives in a moderator's browser; carrying its
        // hash would keep a stolen cookie working on the new database too,
        // and a backup would hold live log-ins.
        {"sessions", Carry::Dropped, "log-in sessions: moderators log in again"},
        {"setup_tokens", Carry::Rows, ""},
        // Sealed under the key file beside the database: a transfer to
        // another machine takes that file along.
        {"account_totp", Carry::Rows, ""},
        {"recovery_codes", Carry::Rows, ""},
        // A pause an attacker earned must not end with a move.
        {"code_failures", Carry::Rows, ""},
        // Like a session: a half-done log-in from the old database's day.
        {"pending_logins", Carry::Dropped, "half-done log-ins: moderators log in again"},
        {"options", Carry::Rows, ""},
        {"bans", Carry::Rows, ""},
        {"appeals", Carry::Rows, ""},
        {"notes", Carry::Rows, ""},
        {"reports", Carry::Rows, ""},
        {"evidence_matches", Carry::Rows, ""},
        {"report_evidence", Carry::Rows, ""},
        {"evidence_names", Carry::Rows, ""},
        // Bytes per network and day: the day's budget holds on the copy.
        {"evidence_budget", Carry::Rows, ""},
        {"standings", Carry::Rows, ""},
        {"cases", Carry::Rows, ""},
        {"clearances", Carry::Rows, ""},
        {"sightings", Carry::Rows, ""},
        {"reporter_networks", Carry::Rows, ""},
        {"report_overflow", Carry::Rows, ""},
        {"network_minutes", Carry::Rows, ""},
        {"audit", Carry::Rows, ""},
        {"ban_reasons", Carry::Settings, ""},
        {"ban_durations", Carry::Settings, ""},
        {"webhooks", Carry::Rows, ""},
        // Which players changed lately, for the servers' in-memory ban
        // index; a server on the new database loads the index whole.
        {"index_changes", Carry::Dropped, "a log the server rebuilds its ban index from"},
        {"schema_version", Carry::Own, ""},
    };
    return tables;
}

namespace {

// Names go into SQL text, so only what the schema itself uses passes.
void checkName(const std::string& name) {
    // An empty name fails, and so does one with a capital, a space or a quote mark. quoted()
    // relies on this, as it escapes nothing. Lower case also keeps quoting harmless on PostgreSQL,
    // which folds unquoted names to lower case but takes quoted ones as written.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain) {
        throw StoreError("the database has a table or column named \"" + name +
                         "\", which a transfer does not handle");
    }
}

// `type` is a copy because it is lower-cased in place. The match is on a part of the name:
// "BIGINT" holds "int" and "character varying" holds "char". A type in neither group, such as
// "bytea", throws while the catalog is read, before the target's write transaction begins.
ColumnKind kindOf(const std::string& table, const std::string& column, std::string type) {
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Booleans read as 0 or 1 and PostgreSQL takes 0 and 1 for them.
    if (type.find("int") != std::string::npos || type.find("bool") != std::string::npos) {
        return ColumnKind::Integer;
    }
    if (type.find("text") != std::string::npos || type.find("char") != std::string::npos) {
        return ColumnKind::Text;
    }
    throw StoreError("the column " + table + "." + column + " has the type \"" + type +
                     "\", which a transfer does not carry");
}

// Gives the first column of each result row as text. An empty `bound` means that the query has no
// placeholder, so nothing is bound.
std::vector<std::string> column(Connection& c, const std::string& sql, const std::string& bound) {
    auto s = c.prepareUncached(sql);
    if (!bound.empty()) {
        s->bindText(1, bound);
    }
    std::vector<std::string> values;
    while (s->step()) {
        values.push_back(s->textAt(0));
    }
    return values;
}

CatalogTable readSqliteTable(Connection& c, const std::string& name) {
    CatalogTable table{name, {}, {}, ""};
    auto s = c.prepareUncached("SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
    s->bindText(1, name);
    while (s->step()) {
        const std::string columnName = s->textAt(0);
        checkName(columnName);
        table.columns.push_back({columnName, kindOf(name, columnName, s->textAt(1))});
    }
    // DISTINCT, because two foreign keys to one table, or one key over two columns, give a row
    // each, while planTransfer asks only which tables are referred to.
    table.references = column(c, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?)", name);
    // An INTEGER PRIMARY KEY is the rowid: SQLite numbers past the largest
    // one there is, so it has no counter to set.
    return table;
}

CatalogTable readPostgresqlTable(Connection& c, const std::string& name) {
    CatalogTable table{name, {}, {}, ""};
    // A serial column is not marked as an identity; it shows only as a default that calls nextval.
    // Both draw their ids from a sequence that copied ids do not advance, so both are noted for
    // moveCounterPast.
    auto s = c.prepareUncached(
        "SELECT column_name, data_type,"
        " CASE WHEN is_identity = 'YES' OR column_default LIKE 'nextval(%' THEN 1 ELSE 0 END"
        " FROM information_schema.columns"
        " WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position");
    s->bindText(1, name);
    while (s->step()) {
        const std::string columnName = s->textAt(0);
        checkName(columnName);
        table.columns.push_back({columnName, kindOf(name, columnName, s->textAt(1))});
        if (s->intAt(2) != 0) {
            table.identity = columnName;
        }
    }
    // conrelid is the table that holds the key and confrelid the one it points to. The namespace
    // condition keeps out a table of the same name in another schema.
    table.references = column(c,
                              "SELECT DISTINCT r.relname FROM pg_constraint k"
                              " JOIN pg_class t ON t.oid = k.conrelid"
                              " JOIN pg_class r ON r.oid = k.confrelid"
                              " WHERE k.contype = 'f' AND t.relname = ?"
                              " AND t.relnamespace = current_schema()::regnamespace",
                              name);
    return table;
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

std::string columnList(const CatalogTable& table) {
    std::string list;
    for (const CatalogColumn& c : table.columns) {
        list += (list.empty() ? "" : ", ") + quoted(c.name);
    }
    return list;
}

int64_t countRows(Connection& c, const std::string& table) {
    auto s = c.prepareUncached("SELECT COUNT(*) FROM " + quoted(table));
    return s->step() ? s->intAt(0) : 0;
}

std::string rows(int64_t n) {
    return std::to_string(n) + (n == 1 ? " row" : " rows");
}

// A table's rows from the source. PostgreSQL would hand a plain SELECT's
// whole result over at once, so there a cursor brings it in batches.
class RowReader {
public:
    // On PostgreSQL this needs an open transaction on `c`, since a cursor declared without HOLD
    // lives only inside one; transferDatabase's snapshot provides it. The cursor's name is fixed,
    // so a connection can have one reader at a time.
    RowReader(Connection& c, const CatalogTable& table) : c_(c) {
        const std::string select = "SELECT " + columnList(table) + " FROM " + quoted(table.name);
        if (c.dialect() == Dialect::PostgreSQL) {
            c.exec(("DECLARE mv_transfer NO SCROLL CURSOR FOR " + select).c_str());
            cursor_ = true;
            s_ = c.prepareUncached("FETCH FORWARD 1000 FROM mv_transfer");
        } else {
            s_ = c.prepareUncached(select);
        }
    }
    ~RowReader() {
        // The statement that fetches goes before the cursor it fetches from. Closing the cursor
        // frees its name for the next table's reader in the same transaction.
        s_.reset();
        if (cursor_) {
            try {
                c_.exec("CLOSE mv_transfer");
            } catch (const StoreError&) {
                // Only after an error, which is the one reported.
            }
        }
    }
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Moves to the next row, which row() then gives. With a cursor, a step without a row ends only
    // the batch: 2500 rows come as 1000, 1000 and 500, and the fourth FETCH finds nothing and ends
    // the loop. Without one, the first step that gives no row is the end.
    bool next() {
        if (s_->step()) {
            return true;
        }
        if (!cursor_) {
            return false;
        }
        s_->reset();  // the next batch; an empty one is the end
        return s_->step();
    }
    Statement& row() { return *s_; }

private:
    Connection& c_;
    bool cursor_ = false;
    std::unique_ptr<Statement> s_;
};

// Needs a transaction open on both connections. `table` comes from the target's catalog, so
// `identity` tells of the target's column even when the source is SQLite. The SELECT and the
// INSERT name the columns from the same list, so the two databases may hold them in different
// orders.
int64_t copyRows(Connection& from, Connection& to, const CatalogTable& table) {
    std::string placeholders;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        placeholders += i == 0 ? "?" : ", ?";
    }
    // Ids are kept, which a PostgreSQL identity column allows only when
    // told so.
    const bool override = to.dialect() == Dialect::PostgreSQL && !table.identity.empty();
    auto insert = to.prepareUncached(
        "INSERT INTO " + quoted(table.name) + " (" + columnList(table) + ")" +
        (override ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES (" + placeholders + ")");
    RowReader reader(from, table);
    int64_t copied = 0;
    while (reader.next()) {
        Statement& row = reader.row();
        insert->reset();
        for (size_t i = 0; i < table.columns.size(); ++i) {
            const int at = static_cast<int>(i);
            // Null is asked about first, because the column's kind does not tell it. Columns are
            // read from 0 but bound from 1, hence the `at + 1`.
            if (row.isNull(at)) {
                insert->bindNull(at + 1);
            } else if (table.columns[i].kind == ColumnKind::Integer) {
                insert->bindInt(at + 1, row.intAt(at));
            } else {
                insert->bindText(at + 1, row.textAt(at));
            }
        }
        insert->step();
        ++copied;
    }
    return copied;
}

// The next id PostgreSQL hands out comes after the largest copied one.
void moveCounterPast(Connection& to, const CatalogTable& table) {
    // An empty `identity` means that no column of the table draws from a sequence.
    if (to.dialect() != Dialect::PostgreSQL || table.identity.empty()) {
        return;
    }
    const std::string name = quoted(table.name);
    const std::string id = quoted(table.identity);
    // The `false` marks the value as not yet handed out, so the next id is exactly that value:
    // with 41 as the largest copied id the counter is set to 42, and the next row gets 42. An
    // empty table has no MAX, so COALESCE gives 0 and the first id is 1.
    auto s =
        to.prepareUncached("SELECT setval(pg_get_serial_sequence(?, ?), COALESCE((SELECT MAX(" +
                           id + ") FROM " + name + "), 0) + 1, false)");
    s->bindText(1, table.name);
    s->bindText(2, table.identity);
    s->step();
}

// Both ends are at this program's schema version after opening, so any
// difference means one of them was changed by hand.
void checkSameShape(const std::vector<CatalogTable>& source,
                    const std::vector<CatalogTable>& target) {
    // Both lists come from planTransfer and so follow knownTables(), which lets position i mean
    // the same table in each. Running to the longer length makes a missing table a difference
    // instead of a read past the end.
    for (size_t i = 0; i < std::max(source.size(), target.size()); ++i) {
        const std::string name = i < source.size() ? source[i].name : target[i].name;
        bool same = i < source.size() && i < target.size() && source[i].name == target[i].name &&
                    source[i].columns.size() == target[i].columns.size();
        if (same) {
            // Sets, so that the order of columns does not count; copyRows goes by name. Kinds are
            // compared rather than type names, as the two databases spell the same type
            // differently, "INTEGER" against "bigint" for instance.
            std::set<std::pair<std::string, ColumnKind>> a;
            std::set<std::pair<std::string, ColumnKind>> b;
            for (const auto& c : source[i].columns) {
                a.emplace(c.name, c.kind);
            }
            for (const auto& c : target[i].columns) {
                b.emplace(c.name, c.kind);
            }
            same = a == b;
        }
        if (!same) {
            throw StoreError("the source and the target differ in the table " + name);
        }
    }
}

Carry carryOf(const std::string& table) {
    for (const KnownTable& known : knownTables()) {
        if (table == known.name) {
            return known.carry;
        }
    }
    // Own is the answer that does nothing: both the emptiness check and the copy loop pass such a
    // table by.
    return Carry::Own;  // planTransfer let only known tables through
}

const char* whyDropped(const std::string& table) {
    for (const KnownTable& known : knownTables()) {
        if (table == known.name) {
            return known.why;
        }
    }
    return "";
}

}  // namespace

std::vector<CatalogTable> readCatalog(Connection& c) {
    const bool pg = c.dialect() == Dialect::PostgreSQL;
    // SQLite reserves names that begin with "sqlite_" for its own tables. The underscore is
    // escaped because LIKE otherwise takes it for any one character. The order by name is only for
    // reading; planTransfer puts the tables into copying order.
    const std::vector<std::string> names =
        pg ? column(c,
                    "SELECT table_name FROM information_schema.tables"
                    " WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'"
                    " ORDER BY table_name",
                    "")
           : column(c,
                    "SELECT name FROM sqlite_master WHERE type = 'table'"
                    " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                    "");
    std::vector<CatalogTable> tables;
    for (const std::string& name : names) {
        checkName(name);
        tables.push_back(pg ? readPostgresqlTable(c, name) : readSqliteTable(c, name));
    }
    return tables;
}

// Holds the catalog and the list against each other both ways: a table missing from either one
// throws, so a schema change cannot quietly leave data behind. The result has the catalog's tables
// in the list's order, including those whose rows are not copied.
std::vector<CatalogTable> planTransfer(const std::vector<CatalogTable>& catalog,
                                       const std::vector<KnownTable>& known) {
    for (const CatalogTable& table : catalog) {
        const bool listed = std::any_of(known.begin(), known.end(),
                                        [&](const KnownTable& k) { return table.name == k.name; });
        if (!listed) {
            throw StoreError("the database has a table " + table.name +
                             " that the transfer does not know; add it to knownTables()");
        }
    }
    std::vector<CatalogTable> plan;
    std::set<std::string> carried;
    for (const KnownTable& k : known) {
        const auto found = std::find_if(catalog.begin(), catalog.end(),
                                        [&](const CatalogTable& t) { return t.name == k.name; });
        if (found == catalog.end()) {
            throw StoreError(std::string("the transfer lists a table ") + k.name +
                             " that the database does not have");
        }
        if (k.carry == Carry::Rows) {
            // A row may go in only after the row it refers to. `carried` holds just the Rows
            // tables seen so far, so a reference to a later table throws, and so does one to a
            // Dropped or Settings table. A table that refers to itself passes.
            for (const std::string& target : found->references) {
                if (target != found->name && !carried.contains(target)) {
                    throw StoreError("the table " + found->name + " refers to " + target +
                                     ", which the transfer does not copy before it");
                }
            }
            carried.insert(found->name);
        }
        plan.push_back(*found);
    }
    return plan;
}

// The part after "sqlite:" is the path, so "sqlite:data.db" and "data.db" open the same file. An
// in-memory database is refused, since it would be gone once its connection closes.
std::unique_ptr<Connection> openMigrated(const std::string& url) {
    std::unique_ptr<Connection> c;
    if (isPostgresqlUrl(url)) {
        c = openPostgresql(url);
    } else {
        const std::string path = url.starts_with("sqlite:") ? url.substr(7) : url;
        if (path.empty() || path == ":memory:") {
            throw StoreError("\"" + url + "\" names no database file");
        }
        c = openSqlite(path);
    }
    // This runs on the source as well, so a transfer or a backup may bring the source's schema up
    // to date before reading it.
    migrate(*c);
    return c;
}

void transferDatabase(const std::string& fromUrl, const std::string& toUrl,
                      const std::function<void(const std::string&)>& say) {
    // Opening a missing SQLite file would make an empty one, and a
    // mistyped source would then "copy" an empty community.
    if (!isPostgresqlUrl(fromUrl)) {
        const std::string path = fromUrl.starts_with("sqlite:") ? fromUrl.substr(7) : fromUrl;
        std::error_code error;
        // With the error code given, exists() does not throw; a path that cannot be looked up
        // counts as missing.
        if (!std::filesystem::exists(path, error)) {
            throw StoreError("there is no database at " + path);
        }
    }
    std::unique_ptr<Connection> from = openMigrated(fromUrl);
    std::unique_ptr<Connection> to = openMigrated(toUrl);
    const std::vector<CatalogTable> plan = planTransfer(readCatalog(*to));
    // The source goes through planTransfer too, so a table found only there throws instead of
    // being left out.
    checkSameShape(planTransfer(readCatalog(*from)), plan);

    const bool pgTarget = to->dialect() == Dialect::PostgreSQL;
    // Declared after the connections and so destroyed before them: on a throw its ROLLBACK still
    // has an open connection. It also begins before the emptiness check, which on SQLite already
    // holds the write lock that PostgreSQL gets from the LOCK TABLE below.
    Transaction write(*to, Mode::Write);
    if (pgTarget) {
        // Nothing else writes into the target until the copy is committed,
        // so the emptiness checked below still holds then.
        std::string lock;
        for (const CatalogTable& table : plan) {
            lock += (lock.empty() ? "" : ", ") + quoted(table.name);
        }
        // EXCLUSIVE still lets others read the tables, but not write to them. The locks last until
        // the transaction ends.
        to->exec(("LOCK TABLE " + lock + " IN EXCLUSIVE MODE").c_str());
    }
    std::string occupied;
    for (const CatalogTable& table : plan) {
        // Settings tables may hold rows, as the copy replaces them. Dropped tables are counted, so
        // a target with live sessions is refused even though no session would be copied over them.
        if (carryOf(table.name) == Carry::Own || carryOf(table.name) == Carry::Settings) {
            continue;
        }
        // Each occupied table is gathered before the throw, so one message names them all, such as
        // "accounts holds 1 row, bans holds 12 rows".
        if (const int64_t n = countRows(*to, table.name); n > 0) {
            occupied += (occupied.empty() ? "" : ", ") + table.name + " holds " + rows(n);
        }
    }
    if (!occupied.empty()) {
        throw StoreError("the target is not empty: " + occupied);
    }

    // One snapshot of the source for every table: SQLite's read
    // transaction sees the database as of its first read, PostgreSQL's
    // repeatable read as of its first statement.
    Transaction read(*from, Mode::Snapshot);
    std::vector<std::string> lines;
    int64_t total = 0;
    for (const CatalogTable& table : plan) {
        const Carry carry = carryOf(table.name);
        if (carry == Carry::Dropped) {
            lines.push_back(table.name + ": not copied (" + whyDropped(table.name) + ")");
            continue;
        }
        if (carry == Carry::Settings) {
            // The target's own rows go first, so that the source's neither collide with them nor
            // mix with them. This is inside the write transaction: if a later table fails, they
            // come back.
            to->exec(("DELETE FROM " + quoted(table.name)).c_str());
        } else if (carry != Carry::Rows) {
            continue;
        }
        // Counted in the same snapshot that copyRows reads, so rows added to the source meanwhile
        // cannot make the two counts differ.
        const int64_t expected = countRows(*from, table.name);
        copyRows(*from, *to, table);
        // Counted in the target itself rather than taken from copyRows, whose number tells only
        // how many inserts were run.
        const int64_t landed = countRows(*to, table.name);
        if (landed != expected) {
            throw StoreError("the table " + table.name + " has " + rows(expected) +
                             " in the source but " + rows(landed) + " in the target");
        }
        moveCounterPast(*to, table);
        lines.push_back(table.name + ": " + rows(expected));
        total += expected;
    }
    // The source's transaction is never committed: it only read, and its destructor ends it with a
    // ROLLBACK.
    write.commit();
    // Only now is it true that the rows are there; a failed COMMIT throws before a line is said.
    for (const std::string& line : lines) {
        say(line);
    }
    say("Copied " + rows(total) + ".");
}

void backupDatabase(const std::string& fromUrl, const std::string& path,
                    const std::function<void(const std::string&)>& say) {
    std::error_code error;
    if (path.empty()) {
        throw StoreError("no backup file named");
    }
    // The file must be new and made here. Both refusals throw outside the try below, so its
    // clean-up cannot delete a file that was there before.
    if (std::filesystem::exists(path, error) || !createPrivateFile(path)) {
        throw StoreError(std::filesystem::exists(path, error)
                             ? path + " exists already; a backup goes into a new file"
                             : "cannot create " + path);
    }
    try {
        // The prefix makes the rest a file path whatever it looks like, so a backup name is not
        // taken for a PostgreSQL address.
        transferDatabase(fromUrl, "sqlite:" + path, say);
    } catch (...) {
        // The connections are closed by now, as leaving transferDatabase destroyed them. A
        // half-made backup goes together with the "-wal" and "-shm" files SQLite may keep beside
        // it. remove() gets the error code so that a missing file does not throw in place of the
        // error passed on below.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(path + suffix, error);
        }
        throw;
    }
}

}  // namespace mv::server
