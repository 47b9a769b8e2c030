// The schema of the state database and the runner that brings a database file up to it.
//
// The migrations are part of the stored format: databases of earlier installations carry their effects
// (including the renovate_jobs rebuild of migration 2), so their texts and order never change; a new schema
// change is a new migration at the end. RunMigrations is called by SQLiteStore while it opens, on the write
// connection, before any other use of the store; it takes the migration list as an argument so that tests can
// run lists of their own. Not thread-safe: the caller owns the connection for the whole run.
#pragma once

#include <span>
#include <string_view>

#include "core/Error.h"
#include "statestore/SqliteConnection.h"

namespace brasklet::statestore {

struct Migration {
  int Version = 0;
  std::string_view Script;  // one or more statements
};

// The service's migrations, versions 1 to 7 and 9, in ascending order (a version may be missing).
std::span<const Migration> Migrations();

// Applies, each in its own transaction and in ascending order, every migration whose version is above the
// database's current one, read again inside each transaction (another process may be migrating the same file). A failure stops the run; the migrations committed before it stay applied.
Status RunMigrations(SqliteConnection& conn, std::span<const Migration> migrations);

// The highest applied version, 0 for a fresh database.
Result<int> CurrentSchemaVersion(SqliteConnection& conn);

}  // namespace brasklet::statestore
