#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/files.h"
#include "server/store/database.h"
#include "server/store/store.h"

namespace mv::server {
namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw StoreError("SQLite: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class SqliteStatement final : public Statement {
public:
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK) {
            fail(db, "cannot prepare");
        }
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    void bindInt(int index, int64_t value) override {
        check(sqlite3_bind_int64(stmt_, index, value));
    }
    void bindText(int index, std::string_view value) override {
        check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    }
    void bindNull(int index) override { check(sqlite3_bind_null(stmt_, index)); }

    bool step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // The error belongs to this statement; reset it so the connection
        // is usable for the next call.
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw StoreError("SQLite: " + message);
    }
    bool isNull(int column) override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    int64_t intAt(int column) override { return sqlite3_column_int64(stmt_, column); }
    std::string textAt(int column) override {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        const int bytes = sqlite3_column_bytes(stmt_, column);
        return text ? std::string(text, static_cast<size_t>(bytes)) : std::string();
    }
    void reset() override {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            fail(db_, "cannot bind");
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kWalPragma = "PRAGMA journal_mode=WAL";
constexpr std::chrono::milliseconds kMaxWalPause{50};

// The most of the database file that is read through the mapping: 1 GiB.
constexpr const char* kMmapPragma = "PRAGMA mmap_size=1073741824";

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(const std::string& path) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StoreError("SQLite: cannot open " + path + ": " + message);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, kBusyTimeoutMillis);
        try {
            // WAL lets readers go on while one writer works; NORMAL is
            // durable across a crash of the server, which is what matters
            // here, and much cheaper than FULL.
            switchToWal();
            exec("PRAGMA synchronous=NORMAL");
            exec("PRAGMA foreign_keys=ON");
            // Reads through a shared mapping of the file instead of a read
            // call and a private copy per page: the ban-list lookups touch a
            // few dozen pages spread over the whole file, and every
            // connection shares the one set of cached pages.
            exec(kMmapPragma);
        } catch (...) {
            sqlite3_close(db_);
            throw;
        }
    }
    ~SqliteConnection() override {
        statements_.clear();
        sqlite3_close(db_);
    }

    Dialect dialect() const override { return Dialect::SQLite; }

    void exec(const char* sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw StoreError("SQLite: " + message);
        }
    }

    Statement& prepare(const char* sql) override {
        auto& slot = statements_[sql];
        if (!slot) {
            slot = std::make_unique<SqliteStatement>(db_, sql);
        }
        slot->reset();
        return *slot;
    }

    std::unique_ptr<Statement> prepareUncached(const std::string& sql) override {
        return std::make_unique<SqliteStatement>(db_, sql.c_str());
    }

private:
    // Connections that switch a new database to WAL at the same moment may
    // be told SQLITE_BUSY at once: SQLite does not call the busy handler
    // there, since the pragma already holds a read lock. Such a switch is
    // tried again, with growing pauses, up to the busy time-out.
    void switchToWal() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
        std::chrono::milliseconds pause{1};
        while (sqlite3_exec(db_, kWalPragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
                std::chrono::steady_clock::now() + pause > deadline) {
                exec(kWalPragma);  // once more, to throw with its message
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kMaxWalPause);
        }
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, std::unique_ptr<SqliteStatement>> statements_;
};

// The database holds moderators' password hashes and session tokens and
// the players' addresses: a new file is made readable by its owner alone
// before SQLite opens it, and SQLite gives its -wal and -shm files the
// database file's mode. An existing file keeps the mode it has. When the
// file cannot be made here, SQLite's own open says why.
void createPrivately(const std::string& path) {
    if (path.empty() || path == ":memory:") {
        return;  // SQLite's own names for databases without a file
    }
    createPrivateFile(path);
}

}  // namespace

std::unique_ptr<Connection> openSqlite(const std::string& path) {
    createPrivately(path);
    return std::make_unique<SqliteConnection>(path);
}

}  // namespace mv::server
