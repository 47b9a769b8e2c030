// A thin RAII layer over the sqlite3 C API: a connection, a prepared statement and a transaction.
//
// The store is the only user. Each object owns one sqlite3 handle and releases it in its destructor, so a
// handle is freed on every way out of a function, error returns included. Values are always bound as
// parameters; no caller text is ever spliced into SQL. Errors carry SQLite's own message text.
// None of these objects is safe for concurrent use: the store hands each connection to one thread at a time
// (the write connection under its write lock, read connections through its pool). A statement must not
// outlive its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Error.h"

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace brasklet::statestore {

struct SqlNull {};
// Bytes bound as a BLOB rather than text.
struct SqlBlob {
  std::string_view bytes;
};
// One bound parameter. Texts and blobs are copied by SQLite when bound.
using SqlValue = std::variant<SqlNull, std::int64_t, std::string_view, SqlBlob>;

// An optional text as a parameter: NULL when absent.
inline SqlValue NullableText(const std::optional<std::string>& v) {
  if (!v) return SqlNull{};
  return std::string_view(*v);
}

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds the parameters 1..n in order, after resetting the statement and clearing earlier bindings.
  Status Bind(std::initializer_list<SqlValue> values);
  // Advances to the next row: true when a row is there, false when the statement is done.
  Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  Status Run();

  bool IsNull(int column) const;
  std::int64_t Int(int column) const;
  std::string Text(int column) const;
  std::optional<std::string> NullableTextColumn(int column) const;
  // The column's bytes, valid until the next Step, Bind or the statement's end.
  std::string_view Bytes(int column) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  // Opens (creating it in ReadWrite mode) the database file with the store's settings: journal mode WAL, a
  // busy timeout of 5000 ms, foreign-key enforcement off.
  static Result<SqliteConnection> Open(const std::string& path, Mode mode);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Closes the connection; idempotent. All statements of it must be gone.
  Status Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs a script of one or more statements without parameters (migrations, pragmas).
  Status Exec(std::string_view script);
  Result<SqliteStatement> Prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  std::int64_t Changes() const;

 private:
  friend class SqliteBlob;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One BLOB (or text) value of one row, read in place: no copy of the whole value is made. A read sees the
// value as it was in the connection's transaction when the blob was opened; like a statement, the blob must
// not outlive its connection.
class SqliteBlob {
 public:
  static Result<SqliteBlob> Open(SqliteConnection& conn, const char* table, const char* column, std::int64_t rowid);
  SqliteBlob(SqliteBlob&& other) noexcept;
  SqliteBlob& operator=(SqliteBlob&& other) noexcept;
  SqliteBlob(const SqliteBlob&) = delete;
  SqliteBlob& operator=(const SqliteBlob&) = delete;
  ~SqliteBlob();

  std::size_t Size() const;
  // Fills `out` with the bytes from `offset` on; out.size() must not reach past the end.
  Status Read(std::span<char> out, std::size_t offset) const;
  void Close();

 private:
  SqliteBlob(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
};

// A transaction on a connection. It is rolled back when destroyed without a successful Commit.
class SqliteTransaction {
 public:
  // BEGIN IMMEDIATE: the write lock is taken at the start, so a transaction that reads before it writes
  // cannot fail half-way on a lock another process took in between.
  static Result<SqliteTransaction> Begin(SqliteConnection& conn);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Status Commit();
  // Idempotent; does nothing after a successful Commit.
  void Rollback();

 private:
  explicit SqliteTransaction(SqliteConnection* conn) : conn_(conn) {}
  SqliteConnection* conn_ = nullptr;
};

}  // namespace brasklet::statestore
