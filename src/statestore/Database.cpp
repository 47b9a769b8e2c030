/*
 * Opens, migrates, writes to and closes the state database. Open hands out a Database only after
 * both connections and the migrations have succeeded. Close and ExecWrite reach the write
 * connection under the same mutex, so closing waits for a running write.
 */
#include "statestore/Database.h"

#include "statestore/Migrations.h"

namespace brasklet::statestore {

// Members initialize in declaration order, so `path` may be moved only into the last pool; the
// earlier members copy it.
Database::Database(std::string path, SqliteConnection writeDB, SqliteConnection firstReader)
    : path_(path),
      writeDB_(std::move(writeDB)),
      readDB_(path, kMaxReadConnections, std::move(firstReader)),
      logReaders_(path, kMaxLogConnections),
      pieceReaders_(std::move(path), kMaxPieceConnections) {}

Database::~Database() { (void)Close(); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  auto writeDB = SqliteConnection::Open(path, SqliteConnection::Mode::ReadWrite);
  if (!writeDB) return Fail(Error::Wrap("open write db", writeDB.error()));
  auto readDB = SqliteConnection::Open(path, SqliteConnection::Mode::ReadOnly);
  if (!readDB) return Fail(Error::Wrap("open read db", readDB.error()));  // writeDB closes on the way out

  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Database> db(new Database(path, std::move(*writeDB), std::move(*readDB)));
  // From here on the destructor closes both connections on every failure path.
  if (auto st = RunMigrations(db->writeDB_, Migrations()); !st) {
    return Fail(Error::Wrap("run migrations", st.error()));
  }
  return db;
}

Status Database::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_) return {};
  // Set before the closing starts, so a failed close is not retried and a later call returns
  // success.
  closed_ = true;
  Status readStatus = readDB_.Close();
  // Each pool is closed even after an error, but only the first error is kept.
  if (Status logStatus = logReaders_.Close(); !logStatus && readStatus) readStatus = logStatus;
  if (Status pieceStatus = pieceReaders_.Close(); !pieceStatus && readStatus) readStatus = pieceStatus;
  Status writeStatus;
  {
    std::lock_guard lock(writeMu_);
    writeStatus = writeDB_.Close();
  }
  if (!readStatus) return readStatus;
  return writeStatus;
}

Status Database::ExecWrite(std::string_view sql, std::initializer_list<SqlValue> values, std::int64_t* changed) {
  return WithWriter([&](SqliteConnection& conn) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind(values); !st) return st;
    if (auto st = stmt->Run(); !st) return st;
    // Read under the writer lock, so no other write can alter the count first. On failure
    // `changed` is left untouched.
    if (changed != nullptr) *changed = conn.Changes();
    return {};
  });
}

}  // namespace brasklet::statestore
