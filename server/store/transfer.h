// Carrying a whole community from one database to another (SQLite or
// PostgreSQL, either way), and the backup built on it.
//
// Every table of the schema is read from the source in one consistent
// transaction and written into the target in one transaction, ids and all,
// so that every reference still holds. The target must be empty; before it
// commits, each table's row count there is checked against the source's.
// Any failure leaves the target as it was (its schema aside, which opening
// it migrates).
//
// Which tables are carried, and in which order, is the list knownTables()
// below: adding a table to the schema means adding one line there. A table
// in the database that the list does not name stops the transfer, so a new
// table is never silently left behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/store/database.h"

namespace mv::server {

enum class Carry {
    Rows,  // copied row by row
    // Copied row by row over the defaults a new database starts with,
    // which go first.
    Settings,
    Dropped,  // left behind on purpose (what goes is said in `why`)
    Own,      // each database's own (schema_version)
};

struct KnownTable {
    const char* name;
    Carry carry;
    const char* why;  // for Dropped: the line the transfer prints
};

// Every table of the schema, in an order where each table comes after the
// tables its foreign keys refer to.
const std::vector<KnownTable>& knownTables();

// What a database says about one of its tables.
enum class ColumnKind { Integer, Text };
struct CatalogColumn {
    std::string name;
    ColumnKind kind;
};
struct CatalogTable {
    std::string name;
    std::vector<CatalogColumn> columns;
    std::vector<std::string> references;  // tables its foreign keys name
    std::string identity;                 // a column the database numbers itself, or ""
};

// The tables of the database the connection is on, from its own catalog.
// A column of a type the transfer cannot carry, or a name that is not a
// plain lower-case identifier, is a StoreError.
std::vector<CatalogTable> readCatalog(Connection& connection);

// The catalog's tables in the order of `known`. A StoreError names a table
// the list does not know, a table the list names that the database lacks,
// and a carried table whose foreign key names a table not carried before
// it.
std::vector<CatalogTable> planTransfer(const std::vector<CatalogTable>& catalog,
                                       const std::vector<KnownTable>& known = knownTables());

// Opens a database as the "Database" setting names it (sqlite:PATH, a
// path, postgresql://...) and migrates its schema.
std::unique_ptr<Connection> openMigrated(const std::string& url);

// Copies everything from `fromUrl` into the empty `toUrl`; `say` gets one
// line per table after the commit. Throws StoreError, the target
// unchanged.
void transferDatabase(const std::string& fromUrl, const std::string& toUrl,
                      const std::function<void(const std::string&)>& say);

// A transfer into a new SQLite file at `path`, readable by its owner alone.
// An existing file is refused; a failed backup removes what it created.
void backupDatabase(const std::string& fromUrl, const std::string& path,
                    const std::function<void(const std::string&)>& say);

}  // namespace mv::server
