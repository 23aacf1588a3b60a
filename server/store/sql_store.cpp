#include "server/store/sql_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "server/store/schema.h"

namespace mv::server {

SqlStore::SqlStore(std::unique_ptr<ConnectionPool> pool, std::string removeOnClose)
    : pool_(std::move(pool)), removeOnClose_(std::move(removeOnClose)) {
    ConnectionPool::Lease lease = pool_->acquire();
    schemaVersion_ = migrate(*lease);
}

SqlStore::~SqlStore() {
    pool_.reset();  // closes every connection before the files go
    if (!removeOnClose_.empty()) {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) {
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
    const int size = connections > 0 ? connections : kDefaultConnections;
    if (isPostgresqlUrl(url)) {
        auto pool = std::make_unique<ConnectionPool>([url] { return openPostgresql(url); }, size,
                                                     kPoolWaitMillis, false, std::move(log));
        return std::make_unique<SqlStore>(std::move(pool), "");
    }
    std::string path = url.starts_with("sqlite:") ? url.substr(7) : url;
    std::string removeOnClose;
    if (path == ":memory:") {
        path = makeTemporaryDatabase();
        removeOnClose = path;
    }
    if (path.empty()) {
        throw StoreError("no database path in \"" + url + "\"");
    }
    auto pool = std::make_unique<ConnectionPool>([path] { return openSqlite(path); }, size,
                                                 kPoolWaitMillis, true, std::move(log));
    try {
        return std::make_unique<SqlStore>(std::move(pool), removeOnClose);
    } catch (...) {
        if (!removeOnClose.empty()) {
            std::error_code ignored;
            std::filesystem::remove(removeOnClose, ignored);
        }
        throw;
    }
}

}  // namespace mv::server
