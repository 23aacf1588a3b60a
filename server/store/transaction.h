// How each call of the SqlStore runs: in a transaction of its own (or as one
// statement, which is a snapshot by itself), with the writers' turn of a
// one-writer database, and with its outcome told to the pool's health.
// Used by the SqlStore's files only.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "server/store/database.h"
#include "server/store/pool.h"
#include "server/store/store.h"

namespace mv::server {

// Snapshot: a read that must see one state of the whole database across
// many statements (loading the ban index, copying a community), which
// PostgreSQL's default READ COMMITTED would not give; SQLite's read
// transaction already does.
enum class Mode { Read, Write, Snapshot };

class Transaction {
public:
    Transaction(Connection& c, Mode mode) : c_(c) {
        c.takeAnnounced();
        c.exec(beginText(c, mode));
    }
    ~Transaction() {
        if (!done_) {
            c_.takeAnnounced();
            try {
                c_.exec("ROLLBACK");
            } catch (const StoreError&) {
                // The error that got us here is the one the caller sees.
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Returns what was announced in the transaction.
    std::vector<Announcement> commit() {
        done_ = true;
        try {
            c_.exec("COMMIT");
        } catch (const StoreError&) {
            c_.takeAnnounced();
            throw;
        }
        return c_.takeAnnounced();
    }

private:
    static const char* beginText(const Connection& c, Mode mode) {
        const bool pg = c.dialect() == Dialect::PostgreSQL;
        switch (mode) {
            case Mode::Write:
                // IMMEDIATE takes SQLite's write lock at once, so two writers
                // never both read and then collide on the upgrade.
                return pg ? "BEGIN" : "BEGIN IMMEDIATE";
            case Mode::Snapshot:
                return pg ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
            case Mode::Read:
                break;
        }
        return "BEGIN";
    }

    Connection& c_;
    bool done_ = false;
};

// The writers' turn of a one-writer database for the length of a
// transaction (nothing when `needed` is false).
class WriterTurn {
public:
    WriterTurn(ConnectionPool& pool, bool needed) : pool_(needed ? &pool : nullptr) {
        if (pool_ != nullptr && !pool_->takeWriterTurn()) {
            throw StoreError("the database stayed busy with other changes");
        }
    }
    ~WriterTurn() {
        if (pool_ != nullptr) {
            pool_->endWriterTurn();
        }
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

private:
    ConnectionPool* pool_;
};

// Runs one call of the store and tells the database's health how it went.
template <class Call>
auto watched(ConnectionPool& pool, Call&& call) {
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            pool.health().succeeded();
        } else {
            auto result = call();
            pool.health().succeeded();
            return result;
        }
    } catch (const StoreError& e) {
        pool.health().failed(e.what());
        throw;
    }
}

// One read statement is a consistent snapshot by itself: it runs without
// BEGIN and COMMIT, which on PostgreSQL are two more round trips each time.
template <class Body>
auto singleStatement(ConnectionPool& pool, Body&& body) {
    return watched(pool, [&] {
        ConnectionPool::Lease lease = pool.acquire();
        return body(*lease);
    });
}

// What a committed transaction announced is said once its connection and
// the writers' turn are given back.
template <class Body>
auto inTransaction(ConnectionPool& pool, Mode mode, Body&& body) {
    std::vector<Announcement> announced;
    const auto run = [&] {
        WriterTurn turn(pool, mode == Mode::Write && pool.oneWriter());
        ConnectionPool::Lease lease = pool.acquire();
        Transaction tx(*lease, mode);
        if constexpr (std::is_void_v<decltype(body(*lease))>) {
            body(*lease);
            announced = tx.commit();
        } else {
            auto result = body(*lease);
            announced = tx.commit();
            return result;
        }
    };
    if constexpr (std::is_void_v<decltype(run())>) {
        watched(pool, run);
        pool.say(announced);
    } else {
        auto result = watched(pool, run);
        pool.say(announced);
        return result;
    }
}

}  // namespace mv::server
