#include "statestore/SqliteConnection.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brasklet::statestore {
namespace {

Error lastError(sqlite3* db) {
  if (db == nullptr) return Error("sql: database is closed");
  return Error(sqlite3_errmsg(db));
}

Error codeError(int rc) { return Error(sqlite3_errstr(rc)); }

}  // namespace

// ---- statement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

Status SqliteStatement::Bind(std::initializer_list<SqlValue> values) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int index = 1;
  for (const auto& value : values) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SqlNull>) {
            return sqlite3_bind_null(stmt_, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, index, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // A zero-length blob must still be a blob, not NULL: SQLite binds NULL for a null pointer.
            static const char empty = 0;
            const char* data = v.bytes.empty() ? &empty : v.bytes.data();
            return sqlite3_bind_blob64(stmt_, index, data, v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        value);
    if (rc != SQLITE_OK) return Fail(lastError(db_));
    ++index;
  }
  return {};
}

Result<bool> SqliteStatement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = lastError(db_);
  sqlite3_reset(stmt_);
  return Fail(err);
}

Status SqliteStatement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  // Reset at once so the statement holds no read snapshot or lock while it waits for its next use.
  sqlite3_reset(stmt_);
  return {};
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::Text(int column) const { return std::string(Bytes(column)); }

std::optional<std::string> SqliteStatement::NullableTextColumn(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::string_view SqliteStatement::Bytes(int column) const {
  // sqlite3_column_blob hands out the stored bytes of text and blob columns alike, without conversion.
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// ---- connection ----

namespace {

// SQLite creates a database file with the process umask (commonly world-readable), and the -wal and -shm
// files with the permissions of the database file. The database holds the webhook secret, so a new file is
// made here, owner-only, before SQLite opens it; its -wal and -shm then follow. An existing file keeps the
// permissions its owner gave it. ":memory:" and other names SQLite treats specially are left to SQLite.
Status createOwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A symbolic link to the database is followed by SQLite as before; only creating it here is skipped.
    if (errno == ELOOP) return {};
    return Fail(Errorf("create {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

// The WAL's size after a checkpoint has reset it. Without a limit the file keeps the size of the largest
// transaction ever written (a run log of tens of MiB) for good. Ordinary traffic stays below the automatic
// checkpoint's 1000 pages (about 4 MiB), so twice that never costs a shrink and regrow in normal work, while
// the space a large log took is handed back at the next reset.
constexpr std::string_view kJournalSizeLimit = "PRAGMA journal_size_limit = 8388608";

}  // namespace

Result<SqliteConnection> SqliteConnection::Open(const std::string& path, Mode mode) {
  if (mode == Mode::ReadWrite) {
    if (auto st = createOwnerOnly(path); !st) return Fail(st.error());
  }
  int flags = SQLITE_OPEN_NOMUTEX | (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                                             : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection conn(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return Fail(codeError(rc));
    return Fail(lastError(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return Fail(lastError(raw));
  // Foreign keys stay off: migration 2's table rebuild leaves the references of projects and webhook_tokens
  // naming the dropped renovate_jobs_old, so with enforcement on no project could ever be inserted again.
  if (auto st = conn.Exec("PRAGMA foreign_keys = OFF"); !st) return Fail(st.error());
  // Job lists read every project row; a page cache large enough for a few tens of thousands of projects
  // keeps repeated lists out of the kernel's read path. Memory only, nothing about the file changes.
  if (auto st = conn.Exec("PRAGMA cache_size = -32768"); !st) return Fail(st.error());
  // Journal mode is a property of the file; a read-only connection cannot set it and needs not, because the
  // write connection opens first and leaves the file in WAL mode.
  if (mode == Mode::ReadWrite) {
    // A new file keeps a map of its free pages, so that the history sweep can hand the pages of large
    // deletions back to the file system (PRAGMA incremental_vacuum). An existing file made without it keeps
    // its mode: switching takes a VACUUM that rewrites the whole file under an exclusive lock (and needs its
    // size again in free disk), which the operator runs by hand while the service is stopped.
    if (auto st = conn.Exec("PRAGMA auto_vacuum = INCREMENTAL"); !st) return Fail(st.error());
    // The pragma answers with the mode in force; a file system without shared memory, for instance, leaves
    // the file in its old mode without an error, and readers would then block the writer (and it them).
    std::string journalMode;
    // SQLite answers this pragma with "database is locked" at once, without its busy handler, while another
    // process opening the same new file holds its lock (a migration under way): it is tried again for as long
    // as the busy timeout would have waited.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
      auto pragma = conn.Prepare("PRAGMA journal_mode = WAL");
      if (!pragma) return Fail(pragma.error());
      auto row = pragma->Step();
      if (!row) {
        if ((sqlite3_errcode(raw) & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return Fail(row.error());
      }
      if (*row) journalMode = pragma->Text(0);
      break;
    }
    if (journalMode != "wal") {
      return Fail(Errorf("journal mode WAL could not be set (the database answered \"{}\"); the database must "
                         "be a file on a local file system that supports shared memory",
                         journalMode));
    }
    if (auto st = conn.Exec(kJournalSizeLimit); !st) return Fail(st.error());
  }
  return conn;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  // close_v2 never fails for lack of finalization: a leftover statement keeps the handle until it goes.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status SqliteConnection::Close() {
  if (db_ == nullptr) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error err = lastError(db);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  return {};
}

Status SqliteConnection::Exec(std::string_view script) {
  if (db_ == nullptr) return Fail(lastError(nullptr));
  std::string text(script);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error err(message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(message);
    return Fail(err);
  }
  return {};
}

Result<SqliteStatement> SqliteConnection::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(lastError(nullptr));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(lastError(db_));
  }
  return SqliteStatement(db_, stmt);
}

std::int64_t SqliteConnection::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

// ---- transaction ----

Result<SqliteTransaction> SqliteTransaction::Begin(SqliteConnection& conn) {
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return Fail(st.error());
  return SqliteTransaction(&conn);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() { Rollback(); }

Status SqliteTransaction::Commit() {
  if (conn_ == nullptr) return Fail(Error("sql: transaction has already been committed or rolled back"));
  auto st = conn_->Exec("COMMIT");
  if (!st) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it so the connection is usable.
    Rollback();
    return st;
  }
  conn_ = nullptr;
  return {};
}

void SqliteTransaction::Rollback() {
  if (conn_ == nullptr) return;
  // ROLLBACK fails harmlessly when SQLite already ended the transaction itself after an error.
  (void)conn_->Exec("ROLLBACK");
  conn_ = nullptr;
}

// ---- blob ----

Result<SqliteBlob> SqliteBlob::Open(SqliteConnection& conn, const char* table, const char* column,
                                    std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(conn.db_, "main", table, column, rowid, 0, &blob);
  SqliteBlob owned(conn.db_, blob);  // a failed open may still hand out a handle to close
  if (rc != SQLITE_OK) return Fail(lastError(conn.db_));
  return owned;
}

SqliteBlob::SqliteBlob(SqliteBlob&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), blob_(std::exchange(other.blob_, nullptr)) {}

SqliteBlob& SqliteBlob::operator=(SqliteBlob&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    blob_ = std::exchange(other.blob_, nullptr);
  }
  return *this;
}

SqliteBlob::~SqliteBlob() { Close(); }

void SqliteBlob::Close() {
  if (blob_ != nullptr) sqlite3_blob_close(std::exchange(blob_, nullptr));
}

std::size_t SqliteBlob::Size() const {
  return blob_ == nullptr ? 0 : static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
}

Status SqliteBlob::Read(std::span<char> out, std::size_t offset) const {
  if (out.empty()) return {};
  if (blob_ == nullptr) return Fail(Error("read of a closed blob"));
  if (offset > Size() || out.size() > Size() - offset) return Fail(Error("read past the end of a blob"));
  int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) return Fail(lastError(db_));
  return {};
}

}  // namespace brasklet::statestore
