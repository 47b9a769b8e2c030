// Database: the state database file, its connections and its schema, on which every unit of the store works.
//
// SQLiteStore opens it first (Open: the write connection, a first read connection that proves the file
// readable, the migrations) and closes it last; the store's units (jobs, projects, run logs, history,
// discovery states, settings, webhook credentials) each hold a reference to it. The connections' mode and
// pragmas are set where they are opened (SqliteConnection), the schema in Migrations.
//
// It owns one write connection and three pools of read-only connections: one for plain reads, one kept for
// reading stored logs in place, and one for reading stored logs in pieces or copying them. Every statement that changes data and every transaction runs on the write
// connection while writeMu_ is held (WithWriter, ExecWrite), so writes run one after another; reads borrow a
// pooled connection and run beside the writer (WAL) and beside each other. No lock is held while the caller's
// code runs outside WithWriter's function. All members are safe from any thread; Close is idempotent and must
// not race with other calls.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Time.h"
#include "statestore/ReadConnectionPool.h"
#include "statestore/SqliteConnection.h"

namespace brasklet::statestore {

class Database {
 public:
  // How many read-only connections may be open at once.
  static constexpr std::size_t kMaxReadConnections = 4;
  // Connections kept for reading stored logs in place; a stream that finds them all busy gets a copy.
  static constexpr std::size_t kMaxLogConnections = 4;
  // Connections for the short transactions of stored-log streams that read in pieces or take a copy: the
  // log's pages would otherwise fill the large page caches of the plain reads (and push out the pages the
  // job list reads again and again).
  static constexpr std::size_t kMaxPieceConnections = 2;

  // Opens the database at `path` and brings its schema up to date. Errors carry the failing step's context
  // ("open write db: ...", "open read db: ...", "run migrations: ..."); whatever was opened is closed again.
  // A missing folder is not created: it most likely means a data volume that is not mounted, and starting on
  // a new, empty database there would hide that.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Path() const { return path_; }

  // Runs `fn` with the write connection while holding writeMu_. `fn` must not call back into the store.
  template <class F>
  auto WithWriter(F&& fn) -> decltype(fn(std::declval<SqliteConnection&>())) {
    std::lock_guard lock(writeMu_);
    return fn(writeDB_);
  }
  // One statement on the write connection; `changed`, when given, receives the rows it changed.
  Status ExecWrite(std::string_view sql, std::initializer_list<SqlValue> values, std::int64_t* changed = nullptr);

  // The pool of plain reads.
  ReadConnectionPool& Readers() { return readDB_; }
  // The pool of in-place log streams.
  ReadConnectionPool& LogReaders() { return logReaders_; }
  // The pool of stored-log pieces and copies.
  ReadConnectionPool& PieceReaders() { return pieceReaders_; }

  // Closes the read connections, then the write connection; returns the first error of the reads' close,
  // else the write connection's. Idempotent; operations after it fail with "sql: database is closed".
  Status Close();

 private:
  Database(std::string path, SqliteConnection writeDB, SqliteConnection firstReader);

  const std::string path_;
  std::mutex writeMu_;
  SqliteConnection writeDB_;  // guarded by writeMu_
  ReadConnectionPool readDB_;
  ReadConnectionPool logReaders_;
  ReadConnectionPool pieceReaders_;
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
};

// The context's error as a Status: operations check it before they touch the database.
inline Status ContextStatus(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// The time columns the service writes: RFC 3339 with seconds, UTC.
inline std::string NowColumn(const Clock& clock) { return FormatRFC3339(clock.Now()); }

// Ends a read transaction on every way out, unless told the transaction has found an owner.
class ReadTransactionEnd {
 public:
  explicit ReadTransactionEnd(SqliteConnection& conn) : conn_(&conn) {}
  ~ReadTransactionEnd() {
    if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
  }
  ReadTransactionEnd(const ReadTransactionEnd&) = delete;
  ReadTransactionEnd& operator=(const ReadTransactionEnd&) = delete;
  void Dismiss() { conn_ = nullptr; }

 private:
  SqliteConnection* conn_;
};

}  // namespace brasklet::statestore
