// Throw-away databases for the store's tests: SQLite files in a temporary
// folder of their own, and schemas of their own on the PostgreSQL server
// that scripts/with-postgres starts (MORVELLAN_TEST_POSTGRESQL), all gone
// with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/store/database.h"

namespace mv::server {

// The test server's URL, or null when the tests run without one.
inline const char* testPostgresqlUrl() {
    const char* url = std::getenv("MORVELLAN_TEST_POSTGRESQL");
    return url != nullptr && *url != '\0' ? url : nullptr;
}

inline constexpr const char* kNoTestPostgresql =
    "MORVELLAN_TEST_POSTGRESQL is not set: run the PostgreSQL tests through "
    "scripts/with-postgres";

class ScratchDatabases {
public:
    explicit ScratchDatabases(const std::string& prefix) : prefix_(prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("morvellan-" + prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        dir_ = pattern;
    }
    ~ScratchDatabases() {
        for (const std::string& schema : schemas_) {
            admin_->exec(("DROP SCHEMA " + schema + " CASCADE").c_str());
        }
        std::filesystem::remove_all(dir_);
    }
    ScratchDatabases(const ScratchDatabases&) = delete;
    ScratchDatabases& operator=(const ScratchDatabases&) = delete;

    const std::string& dir() const { return dir_; }
    std::string sqlitePath(const std::string& name) const { return dir_ + "/" + name + ".db"; }
    std::string sqlite(const std::string& name) const { return "sqlite:" + sqlitePath(name); }

    // A new empty schema on the test server, as the search path of the URL
    // returned; "" when there is no test server.
    std::string postgresql() {
        const char* base = testPostgresqlUrl();
        if (base == nullptr) {
            return {};
        }
        if (!admin_) {
            admin_ = openPostgresql(base);
        }
        static std::atomic<int> next{0};
        const std::string schema =
            prefix_ + "_" + std::to_string(getpid()) + "_" + std::to_string(next++);
        admin_->exec(("CREATE SCHEMA " + schema).c_str());
        schemas_.push_back(schema);
        const std::string url = base;
        return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
               schema;
    }

private:
    std::string prefix_;
    std::string dir_;
    std::unique_ptr<Connection> admin_;
    std::vector<std::string> schemas_;
};

}  // namespace mv::server
