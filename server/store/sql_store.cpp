/*
 * Turns a database URL into a running store and takes it down again. openStore forwards to
 * openSqlStore, which picks PostgreSQL or SQLite, builds the pool and hands the constructor
 * openers for the connections kept outside it. The constructor migrates first and only then starts
 * the ban index, the report queue and, on SQLite, the checkpointer, since these work on the
 * migrated tables. The destructor closes connections before it deletes a temporary database.
 */
#include "server/store/sql_store.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "server/store/schema.h"

namespace mv::server {

SqlStore::SqlStore(std::unique_ptr<ConnectionPool> pool, std::string removeOnClose,
                   ConnectionPool::Opener openFollower, IndexOptions indexOptions,
                   ConnectionPool::Opener openCheckpointer)
    : pool_(std::move(pool)), removeOnClose_(std::move(removeOnClose)) {
    {
        // The block gives the connection back before the index keeper is built on the same pool; a
        // pool of one would otherwise have none left.
        ConnectionPool::Lease lease = pool_->acquire();
        schemaVersion_ = migrate(*lease);
    }
    keeper_ = std::make_unique<IndexKeeper>(*pool_, std::move(openFollower), indexOptions);
    // The last argument is 1 for a pool with one writer, else half the pool: 4 connections give 2,
    // and a single one gives 1 rather than 0.
    reports_ = std::make_unique<ReportQueue>(
        [this](const std::vector<QueuedReport>& batch) { return addReports(batch); },
        kMaxReportBatch, kMaxQueuedReports, kPoolWaitMillis,
        pool_->oneWriter() ? 1 : std::max(pool_->size() / 2, 1));
    if (openCheckpointer) {
        checkpointer_ =
            std::make_unique<WalCheckpointer>(std::move(openCheckpointer), kWalCheckpointMillis);
    }
}

SqlStore::~SqlStore() {
    keeper_.reset();  // its follower reads through the pool's database
    // Its connection is not the pool's, so closing the pool alone would leave the file open.
    checkpointer_.reset();
    pool_.reset();  // closes every connection before the files go
    if (!removeOnClose_.empty()) {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            // The error_code form does not throw, so a missing -wal or -shm file is passed over.
            std::filesystem::remove(removeOnClose_ + suffix, ignored);
        }
    }
}

namespace {

// A fresh, empty file for an in-memory-style store: a real file so that
// WAL and the busy time-out behave exactly as they do for a named one.
std::string makeTemporaryDatabase() {
    auto path = createTemporaryFile("morvellan-store-");
    if (!path) {
        throw StoreError("cannot create a temporary database in " +
                         std::filesystem::temp_directory_path().string());
    }
    return *path;
}

}  // namespace

std::unique_ptr<Store> openStore(const std::string& url, int connections,
                                 std::function<void(const std::string&)> log) {
    return openSqlStore(url, connections, IndexOptions{}, std::move(log));
}

std::unique_ptr<SqlStore> openSqlStore(const std::string& url, int connections,
                                       IndexOptions indexOptions,
                                       std::function<void(const std::string&)> log) {
    const int size = connections > 0 ? connections : kDefaultConnections;
    if (isPostgresqlUrl(url)) {
        const auto open = [url] { return openPostgresql(url); };
        auto pool =
            std::make_unique<ConnectionPool>(open, size, kPoolWaitMillis, false, std::move(log));
        return std::make_unique<SqlStore>(std::move(pool), "", open, indexOptions);
    }
    // "sqlite:" has seven characters: "sqlite:bans.db" gives "bans.db", and a URL without the
    // prefix is taken whole as a path.
    std::string path = url.starts_with("sqlite:") ? url.substr(7) : url;
    std::string removeOnClose;
    if (path == ":memory:") {
        path = makeTemporaryDatabase();
        removeOnClose = path;
    }
    if (path.empty()) {
        throw StoreError("no database path in \"" + url + "\"");
    }
    const auto open = [path] { return openSqlite(path); };
    // The pool's writers leave the log's copy to the checkpointer.
    const auto openWriter = [path] {
        std::unique_ptr<Connection> c = openSqlite(path);
        // SQLite keeps this setting per connection, not in the file, so it is made on each one the
        // pool opens.
        c->exec(("PRAGMA wal_autocheckpoint=" + std::to_string(kWalBackstopPages)).c_str());
        return c;
    };
    auto pool =
        std::make_unique<ConnectionPool>(openWriter, size, kPoolWaitMillis, true, std::move(log));
    try {
        // When the constructor throws, the destructor does not run, so the handler below deletes
        // the temporary file.
        return std::make_unique<SqlStore>(std::move(pool), removeOnClose, open, indexOptions, open);
    } catch (...) {
        if (!removeOnClose.empty()) {
            std::error_code ignored;
            std::filesystem::remove(removeOnClose, ignored);
        }
        throw;
    }
}

}  // namespace mv::server
