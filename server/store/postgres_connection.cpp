#include <libpq-fe.h>

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/database.h"
#include "server/store/store.h"

namespace mv::server {

bool isPostgresqlUrl(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::string numberPlaceholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int next = 1;
    bool quoted = false;
    for (const char c : sql) {
        if (c == '\'') {
            quoted = !quoted;  // '' inside a string toggles twice
        }
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(next++);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PgConnection;

class PgStatement final : public Statement {
public:
    // `owned`: the caller holds it, not the connection's cache, so the
    // server's copy goes with it.
    PgStatement(PgConnection& owner, std::string name, std::string sql, bool owned = false)
        : owner_(owner), name_(std::move(name)), sql_(std::move(sql)), owned_(owned) {}
    ~PgStatement() override;
    PgStatement(const PgStatement&) = delete;
    PgStatement& operator=(const PgStatement&) = delete;

    void bindInt(int index, int64_t value) override { slot(index) = std::to_string(value); }
    void bindText(int index, std::string_view value) override { slot(index) = std::string(value); }
    void bindNull(int index) override { slot(index) = std::nullopt; }

    bool step() override;
    bool isNull(int column) override { return PQgetisnull(result_.get(), row_, column) != 0; }
    int64_t intAt(int column) override {
        const char* text = PQgetvalue(result_.get(), row_, column);
        const size_t size = static_cast<size_t>(PQgetlength(result_.get(), row_, column));
        int64_t value = 0;
        // Booleans come as t/f; everything else this store reads as a
        // number is an integer column or an integer aggregate.
        if (size == 1 && (text[0] == 't' || text[0] == 'f')) {
            return text[0] == 't' ? 1 : 0;
        }
        const auto [end, ec] = std::from_chars(text, text + size, value);
        if (ec != std::errc() || end != text + size) {
            throw StoreError("PostgreSQL: column " + std::to_string(column) + " is not an integer");
        }
        return value;
    }
    std::string textAt(int column) override {
        return std::string(PQgetvalue(result_.get(), row_, column),
                           static_cast<size_t>(PQgetlength(result_.get(), row_, column)));
    }
    void reset() override {
        params_.clear();
        result_.reset();
        row_ = -1;
    }

private:
    std::optional<std::string>& slot(int index) {
        if (index < 1) {
            throw StoreError("PostgreSQL: parameter index " + std::to_string(index));
        }
        if (params_.size() < static_cast<size_t>(index)) {
            params_.resize(static_cast<size_t>(index));
        }
        return params_[static_cast<size_t>(index - 1)];
    }

    PgConnection& owner_;
    std::string name_;
    std::string sql_;
    bool owned_;
    uint64_t preparedOn_ = 0;
    std::vector<std::optional<std::string>> params_;
    ResultPtr result_{nullptr, &PQclear};
    int row_ = -1;
};

class PgConnection final : public Connection {
public:
    explicit PgConnection(const std::string& url) {
        // Later keywords win, so the URL may set its own connect_timeout.
        const std::string timeout = std::to_string(kConnectTimeoutSeconds);
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), url.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
            PQfinish(conn_);
            throw StoreError("PostgreSQL: cannot connect: " + trim(message));
        }
        try {
            configure();
        } catch (...) {
            PQfinish(conn_);
            throw;
        }
    }
    ~PgConnection() override {
        statements_.clear();
        PQfinish(conn_);
    }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    void exec(const char* sql) override {
        ResultPtr result(PQexec(conn_, sql), &PQclear);
        checkResult(result.get());
    }

    Statement& prepare(const char* sql) override {
        auto& slot = statements_[sql];
        if (!slot) {
            slot = std::make_unique<PgStatement>(*this, "mv" + std::to_string(statements_.size()),
                                                 numberPlaceholders(sql));
        }
        slot->reset();
        return *slot;
    }

    std::unique_ptr<Statement> prepareUncached(const std::string& sql) override {
        // Names apart from the cache's "mv<n>", never reused on this
        // connection.
        return std::make_unique<PgStatement>(*this, "mvu" + std::to_string(++uncached_),
                                             numberPlaceholders(sql), true);
    }

    // Drops a prepared statement of the current generation; an earlier
    // generation's went with its connection. Errors are ignored: in a
    // failed transaction nothing but ROLLBACK runs, and the statement then
    // stays until the connection closes.
    void deallocate(const std::string& name, uint64_t preparedOn) noexcept {
        if (preparedOn != generation_) {
            return;
        }
        const std::string sql = "DEALLOCATE " + name;
        ResultPtr result(PQexec(conn_, sql.c_str()), &PQclear);
    }

    // Prepares `name` on the server unless it is there since the last
    // reset; returns the generation it is prepared on.
    uint64_t ensurePrepared(const std::string& name, const std::string& sql, uint64_t preparedOn) {
        if (preparedOn == generation_) {
            return generation_;
        }
        ResultPtr result(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr), &PQclear);
        checkResult(result.get());
        return generation_;
    }

    ResultPtr execPrepared(const std::string& name,
                           const std::vector<std::optional<std::string>>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) {
            values.push_back(p ? p->c_str() : nullptr);
        }
        ResultPtr result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                        values.data(), nullptr, nullptr, 0),
                         &PQclear);
        checkResult(result.get());
        return result;
    }

private:
    static std::string trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    void configure() {
        // Every wait has an end: a statement (or a lock it waits for) that
        // takes longer fails instead of holding a pooled connection. Notices
        // (a ROLLBACK after a reset finds no transaction) are not for the
        // console; errors come back as StoreError anyway.
        const std::string sql =
            "SET statement_timeout = " + std::to_string(kStatementTimeoutMillis) +
            "; SET client_min_messages = error";
        exec(sql.c_str());
    }

    // Throws for a failed result. A lost connection is reset first, so the
    // next call on this connection works again; its prepared statements
    // are prepared anew.
    void checkResult(PGresult* result) {
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return;
        }
        const std::string message =
            trim(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
        if (PQstatus(conn_) != CONNECTION_OK) {
            PQreset(conn_);
            ++generation_;
            if (PQstatus(conn_) == CONNECTION_OK) {
                try {
                    configure();
                } catch (const StoreError&) {
                    // Reported by the next call that fails on it.
                }
            }
            throw StoreError("PostgreSQL: connection lost: " + message);
        }
        throw StoreError("PostgreSQL: " + message);
    }

    PGconn* conn_ = nullptr;
    uint64_t generation_ = 1;
    uint64_t uncached_ = 0;
    std::unordered_map<const char*, std::unique_ptr<PgStatement>> statements_;
};

PgStatement::~PgStatement() {
    if (owned_) {
        owner_.deallocate(name_, preparedOn_);
    }
}

bool PgStatement::step() {
    if (!result_) {
        preparedOn_ = owner_.ensurePrepared(name_, sql_, preparedOn_);
        result_ = owner_.execPrepared(name_, params_);
        row_ = -1;
    }
    ++row_;
    return row_ < PQntuples(result_.get());
}

}  // namespace

std::unique_ptr<Connection> openPostgresql(const std::string& url) {
    return std::make_unique<PgConnection>(url);
}

}  // namespace mv::server
