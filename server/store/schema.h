// The store's schema and its migrations. The `schema_version` table holds
// the number of steps applied; opening a store applies the missing steps in
// order, each in its own transaction. On PostgreSQL the whole run holds an
// advisory lock, so two copies of the server starting at once on one
// database do not both migrate.
#pragma once

#include "server/store/database.h"

namespace mv::server {

// Applies every missing step; returns the schema version after it.
// Throws StoreError when the database is newer than this program.
int migrate(Connection& connection);

// The version this program's schema has.
int latestSchemaVersion();

}  // namespace mv::server
