#include "statestore/SQLiteRunLogStore.h"

#include <algorithm>

namespace brasklet::statestore {
namespace {

// How long a stored log's stream may keep its read transaction open. While it is open, checkpoints cannot
// move past it and the write-ahead log grows; a client reading at any useful speed is done long before.
constexpr Duration kLogSnapshotHold = std::chrono::seconds(2);

// The bytes just before a piece that the piece reads again and compares with what the stream already sent:
// with the row and its length, they tell a log replaced by one written in the same second apart.
constexpr std::size_t kOverlapBytes = 64;

// What each open stream is counted with besides a copy: what reading and sending it hold (the 64 KiB piece
// being read, up to 256 KiB of events queued for the client, the line being gathered, and while it reads in
// place the 1 MiB page cache of its connection), so that a burst of streams leaves room for their buffers
// beside the copies.
constexpr std::int64_t kStreamBufferBytes = 1024 * 1024;

using optionalHold = std::optional<StreamMemory::Hold>;

const Error& errLogReplaced() {
  static const Error err("stored log was replaced while it was read");
  return err;
}

// Which stored log a stream began with. A new run's log replaces the row (INSERT OR REPLACE makes a new
// row), so the row ID, the length and the time it was written name the log the stream reads.
struct logIdentity {
  std::int64_t rowid = 0;
  std::size_t size = 0;
  std::string updatedAt;

  bool operator==(const logIdentity&) const = default;
};

struct logRow {
  std::int64_t rowid = 0;
  bool null = false;
  std::string updatedAt;
};

// The project's log row in the connection's open transaction; ErrNotFound() when there is none.
Result<logRow> findLogRow(SqliteConnection& conn, std::string_view job, std::string_view project) {
  // typeof() reads the value's header only, not the value itself.
  auto stmt = conn.Prepare(
      "SELECT rowid, typeof(log_data) = 'null', COALESCE(updated_at, '') FROM job_logs WHERE job_name = ? AND "
      "project_name = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({job, project}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound());
  return logRow{stmt->Int(0), stmt->Int(1) != 0, stmt->Text(2)};
}

// The last bytes before `offset`, at most kOverlapBytes of them.
Result<std::string> bytesBefore(const SqliteBlob& blob, std::size_t offset) {
  const std::size_t n = std::min(offset, kOverlapBytes);
  std::string out(n, '\0');
  if (auto st = blob.Read(out, offset - n); !st) return Fail(st.error());
  return out;
}

// A connection of the pool for pieces and copies, with the small page cache a log passing through once needs.
Result<ReadConnectionPool::Lease> acquirePieceReader(Database& db) {
  auto lease = db.PieceReaders().Acquire();
  if (!lease) return Fail(lease.error());
  if (auto st = (*lease)->Exec("PRAGMA cache_size = -1024"); !st) return Fail(st.error());
  return lease;
}

// What is left of a log, copied into memory within the streams' memory bound.
class copiedLog final : public ReadCloser {
 public:
  copiedLog(std::string data, StreamMemory::Hold hold, optionalHold buffers)
      : data_(std::move(data)), hold_(std::move(hold)), buffers_(std::move(buffers)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = data_.Read(buf);
    if (n && *n == 0) Close();
    return n;
  }
  // The copy and its share of the bound go at once, not when the stream is destroyed.
  void Close() override {
    data_ = StringReader(std::string());
    hold_.reset();
    buffers_.reset();
  }

 private:
  StringReader data_;
  optionalHold hold_;
  optionalHold buffers_;
};

// A stored log read on in pieces, for a stream that may not copy it: each Read is one piece, read in a read
// transaction of its own on one of the plain read connections and straight into the caller's buffer, so the
// stream holds neither a transaction nor a copy between reads. The log of a finished run does not change; a
// piece that finds another log in the row (a new run replaced it) fails with errLogReplaced().
class piecewiseLog final : public ReadCloser {
 public:
  piecewiseLog(Database& db, std::string job, std::string project, logIdentity identity, std::size_t offset,
               std::string before, optionalHold buffers)
      : db_(db),
        job_(std::move(job)),
        project_(std::move(project)),
        identity_(std::move(identity)),
        offset_(offset),
        before_(std::move(before)),
        buffers_(std::move(buffers)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_ || offset_ == identity_.size || buf.empty()) return 0;
    auto lease = acquirePieceReader(db_);
    if (!lease) return Fail(Error::Wrap("read stored log", lease.error()));
    SqliteConnection& conn = **lease;
    if (auto st = conn.Exec("BEGIN"); !st) return Fail(Error::Wrap("read stored log", st.error()));
    ReadTransactionEnd end(conn);
    auto row = findLogRow(conn, job_, project_);
    if (!row) {
      if (Is(row.error(), ErrNotFound())) return Fail(errLogReplaced());
      return Fail(Error::Wrap("read stored log", row.error()));
    }
    if (row->null || row->rowid != identity_.rowid || row->updatedAt != identity_.updatedAt) {
      return Fail(errLogReplaced());
    }
    auto blob = SqliteBlob::Open(conn, "job_logs", "log_data", row->rowid);
    if (!blob) return Fail(Error::Wrap("read stored log", blob.error()));
    if (blob->Size() != identity_.size) return Fail(errLogReplaced());
    auto before = bytesBefore(*blob, offset_);
    if (!before) return Fail(Error::Wrap("read stored log", before.error()));
    if (*before != before_) return Fail(errLogReplaced());

    const std::size_t n = std::min(buf.size(), identity_.size - offset_);
    if (auto st = blob->Read(buf.first(n), offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    offset_ += n;
    before_.append(buf.data(), n);
    if (before_.size() > kOverlapBytes) before_.erase(0, before_.size() - kOverlapBytes);
    return n;
  }

  void Close() override {
    closed_ = true;
    buffers_.reset();
  }

 private:
  Database& db_;
  const std::string job_;
  const std::string project_;
  const logIdentity identity_;
  std::size_t offset_;
  std::string before_;  // the last bytes sent, at most kOverlapBytes
  optionalHold buffers_;
  bool closed_ = false;
};

// A stored log read in place from the database file, a piece per Read: a log of tens of MiB costs no copy of
// itself in memory. The stream holds one of the store's log connections and reads within one read
// transaction, so it sees the log as it was when the stream began even if a new run replaces it meanwhile.
// A client that takes longer than kLogSnapshotHold gets the rest of the log copied into memory when the
// streams' memory bound has room for it, or else reads on in pieces; either way the transaction ends and the
// connection goes back.
class storedLogReader final : public ReadCloser {
 public:
  storedLogReader(ReadConnectionPool::Lease lease, SqliteBlob blob, Database& db, StreamMemory& memory,
                  std::string job, std::string project, logIdentity identity, const Clock& clock)
      : lease_(std::move(lease)),
        blob_(std::move(blob)),
        db_(db),
        memory_(memory),
        job_(std::move(job)),
        project_(std::move(project)),
        identity_(std::move(identity)),
        clock_(clock),
        openedAt_(clock.Now()),
        buffers_(memory.TryHold(kStreamBufferBytes)) {}
  ~storedLogReader() override { Close(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (rest_) return rest_->Read(buf);
    if (!lease_) return 0;
    if (clock_.Now() - openedAt_ > kLogSnapshotHold) {
      if (auto st = letGo(); !st) return Fail(st.error());
      return rest_->Read(buf);
    }
    const std::size_t n = std::min(buf.size(), blob_.Size() - offset_);
    if (auto st = blob_.Read(buf.first(n), offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    offset_ += n;
    if (offset_ == blob_.Size()) giveBack();
    return n;
  }

  void Close() override {
    giveBack();
    if (rest_) rest_->Close();
    buffers_.reset();
  }

 private:
  // Hands what is left of the log to a copy or to a piece-wise reader, and gives the connection back.
  Status letGo() {
    const std::size_t left = blob_.Size() - offset_;
    if (auto hold = memory_.TryHold(static_cast<std::int64_t>(left))) {
      std::string rest(left, '\0');
      if (auto st = blob_.Read(rest, offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
      rest_ = std::make_unique<copiedLog>(std::move(rest), std::move(*hold), std::nullopt);
    } else {
      auto before = bytesBefore(blob_, offset_);
      if (!before) return Fail(Error::Wrap("read stored log", before.error()));
      rest_ = std::make_unique<piecewiseLog>(db_, job_, project_, identity_, offset_, std::move(*before), std::nullopt);
    }
    giveBack();
    return {};
  }

  void giveBack() {
    blob_.Close();
    if (lease_) {
      // The connection goes back without a transaction open.
      (void)(**lease_).Exec("ROLLBACK");
      lease_.reset();
    }
  }

  std::optional<ReadConnectionPool::Lease> lease_;
  SqliteBlob blob_;
  Database& db_;
  StreamMemory& memory_;
  const std::string job_;
  const std::string project_;
  const logIdentity identity_;
  const Clock& clock_;
  const Time openedAt_;
  std::size_t offset_ = 0;
  std::unique_ptr<ReadCloser> rest_;  // once the connection went back
  optionalHold buffers_;
};

std::unique_ptr<ReadCloser> emptyLog() { return std::make_unique<StringReader>(std::string()); }

}  // namespace

StreamMemory::Hold::~Hold() {
  if (held_ != nullptr) held_->fetch_sub(bytes_);
}

std::optional<StreamMemory::Hold> StreamMemory::TryHold(std::int64_t bytes) {
  std::int64_t held = held_->load();
  do {
    if (bytes > bound_ - held) return std::nullopt;
  } while (!held_->compare_exchange_weak(held, held + bytes));
  return Hold(held_, bytes);
}

SQLiteRunLogStore::SQLiteRunLogStore(Database& db, const Clock& clock, std::int64_t streamMemory)
    : db_(db),
      clock_(&clock),
      memory_(streamMemory > 0 ? streamMemory : config::kDefaultStreamMemoryBytes) {}

Status SQLiteRunLogStore::StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job,
                                           std::string_view project, std::string_view logs) {
  if (auto st = ContextStatus(ctx); !st) return st;
  return db_.ExecWrite(
      "INSERT OR REPLACE INTO job_logs (job_name, project_name, log_data, updated_at) VALUES (?, ?, ?, "
      "datetime('now'))",
      {std::string_view(job.Name), project, SqlBlob{logs}});
}

// One statement: the row is updated in place (its row ID stays), and the concatenation, which SQLite makes
// as text, is cast back so the value stays a BLOB that streams can open.
Status SQLiteRunLogStore::AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job,
                                            std::string_view project, std::string_view more) {
  if (auto st = ContextStatus(ctx); !st) return st;
  return db_.ExecWrite(
      "INSERT INTO job_logs (job_name, project_name, log_data, updated_at) VALUES (?1, ?2, ?3, datetime('now')) "
      "ON CONFLICT (job_name, project_name) DO UPDATE SET "
      "log_data = CAST(COALESCE(log_data, X'') || excluded.log_data AS BLOB), updated_at = excluded.updated_at",
      {std::string_view(job.Name), project, SqlBlob{more}});
}

Result<std::unique_ptr<ReadCloser>> SQLiteRunLogStore::StreamLogsForProject(const Context& ctx,
                                                                            const RenovateJobIdentifier& job,
                                                                            std::string_view project) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto lease = db_.LogReaders().TryAcquire();
  if (!lease) return Fail(lease.error());
  if (!*lease) return copyOrPieces(job, project);
  SqliteConnection& conn = ***lease;
  // Pieces of a log pass through once: a small page cache keeps a stream's memory small.
  if (auto st = conn.Exec("PRAGMA cache_size = -1024"); !st) return Fail(st.error());
  // The row is found and its blob opened in one transaction, which then lasts as long as the stream reads.
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  ReadTransactionEnd end(conn);
  auto row = findLogRow(conn, job.Name, project);
  if (!row) return Fail(row.error());
  if (row->null) return emptyLog();
  auto blob = SqliteBlob::Open(conn, "job_logs", "log_data", row->rowid);
  if (!blob) return Fail(Error::Wrap("open stored log", blob.error()));
  logIdentity identity{row->rowid, blob->Size(), std::move(row->updatedAt)};
  end.Dismiss();
  return std::unique_ptr<ReadCloser>(std::make_unique<storedLogReader>(
      std::move(**lease), std::move(*blob), db_, memory_, job.Name, std::string(project), std::move(identity),
      *clock_));
}

// For a stream that found every log connection busy: the whole log copied into memory when the bound has
// room for it, else read in pieces from the start.
Result<std::unique_ptr<ReadCloser>> SQLiteRunLogStore::copyOrPieces(const RenovateJobIdentifier& job,
                                                                    std::string_view project) {
  auto reader = acquirePieceReader(db_);
  if (!reader) return Fail(reader.error());
  SqliteConnection& conn = **reader;
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  ReadTransactionEnd end(conn);
  auto row = findLogRow(conn, job.Name, project);
  if (!row) return Fail(row.error());
  if (row->null) return emptyLog();
  auto blob = SqliteBlob::Open(conn, "job_logs", "log_data", row->rowid);
  if (!blob) return Fail(Error::Wrap("open stored log", blob.error()));
  const std::size_t size = blob->Size();
  optionalHold buffers = memory_.TryHold(kStreamBufferBytes);
  if (auto hold = memory_.TryHold(static_cast<std::int64_t>(size))) {
    std::string all(size, '\0');
    if (auto st = blob->Read(all, 0); !st) return Fail(Error::Wrap("read stored log", st.error()));
    return std::unique_ptr<ReadCloser>(std::make_unique<copiedLog>(std::move(all), std::move(*hold), std::move(buffers)));
  }
  return std::unique_ptr<ReadCloser>(
      std::make_unique<piecewiseLog>(db_, job.Name, std::string(project),
                                     logIdentity{row->rowid, size, std::move(row->updatedAt)}, 0, "", std::move(buffers)));
}

}  // namespace brasklet::statestore
