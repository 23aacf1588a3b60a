// The thin connection layer under the SQL store: one connection to SQLite or
// PostgreSQL, prepared statements with 1-based parameters and 0-based
// columns, and plain SQL for schema work. Every failure is a StoreError.
//
// SQL is written once with `?` placeholders; the PostgreSQL connection
// numbers them $1..$n when it prepares a statement (once per statement and
// connection), so no SQL text is ever built from input. Statements are
// cached per connection by the address of their text: pass only static
// constants to prepare().
//
// Threads: a connection belongs to one thread at a time (the pool hands it
// out); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "server/store/store.h"

namespace mv::server {

enum class Dialect { SQLite, PostgreSQL };

// How long SQLite waits for another writer and PostgreSQL for a statement
// (locks included) before the call fails.
constexpr int kBusyTimeoutMillis = 10000;
constexpr int kStatementTimeoutMillis = 30000;
constexpr int kConnectTimeoutSeconds = 10;

class Statement {
public:
    virtual ~Statement() = default;
    virtual void bindInt(int index, int64_t value) = 0;
    virtual void bindText(int index, std::string_view value) = 0;
    virtual void bindNull(int index) = 0;
    // Runs the statement on the first call; true while a row is there.
    virtual bool step() = 0;
    virtual bool isNull(int column) = 0;
    virtual int64_t intAt(int column) = 0;
    virtual std::string textAt(int column) = 0;
    // Forgets the bindings and the rows, ready for the next use.
    virtual void reset() = 0;
};

struct Announcement {
    std::string line;
    std::optional<StoreEvent> event;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    // Runs SQL without parameters (one or more statements); no rows.
    virtual void exec(const char* sql) = 0;
    // The cached statement for `sql`, reset and ready to bind.
    virtual Statement& prepare(const char* sql) = 0;
    // A statement of its own for SQL made at run time (from the schema's
    // table and column names, never from input), which the cache above,
    // keyed by the text's address, must not hold. It belongs to the caller
    // and must go before the connection does.
    virtual std::unique_ptr<Statement> prepareUncached(const std::string& sql) = 0;

    // Console lines and events about what the running transaction changes:
    // said when it commits, dropped when it does not. An empty line is an
    // event only.
    void announce(std::string line, std::optional<StoreEvent> event = std::nullopt) {
        announced_.push_back({std::move(line), std::move(event)});
    }
    std::vector<Announcement> takeAnnounced() { return std::exchange(announced_, {}); }

private:
    std::vector<Announcement> announced_;
};

// "sqlite:PATH" or a plain path (SQLite, created when missing), or
// "postgresql://..." / "postgres://..." (a libpq URI).
bool isPostgresqlUrl(std::string_view url);
std::unique_ptr<Connection> openSqlite(const std::string& path);
std::unique_ptr<Connection> openPostgresql(const std::string& url);

// `?` placeholders numbered $1..$n, leaving quoted text alone.
std::string numberPlaceholders(std::string_view sql);

// A statement in use: reset when it goes, so that SQLite holds no read
// open and the next user starts clean.
class Query {
public:
    Query(Connection& connection, const char* sql) : s_(connection.prepare(sql)) {}
    ~Query() { s_.reset(); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, int64_t value) {
        s_.bindInt(index, value);
        return *this;
    }
    Query& bind(int index, std::string_view value) {
        s_.bindText(index, value);
        return *this;
    }
    Query& bindNull(int index) {
        s_.bindNull(index);
        return *this;
    }
    bool step() { return s_.step(); }
    // Runs a statement whose rows do not matter.
    void run() {
        while (s_.step()) {
        }
    }
    bool isNull(int column) { return s_.isNull(column); }
    int64_t intAt(int column) { return s_.intAt(column); }
    std::string textAt(int column) { return s_.textAt(column); }

private:
    Statement& s_;
};

}  // namespace mv::server
