#include "statestore/SQLiteRunLogStore.h"

#include <algorithm>

namespace brasklet::statestore {
namespace {

// How long a stored log's stream may keep its read transaction open. While it is open, checkpoints cannot
// move past it and the write-ahead log grows; a client reading at any useful speed is done long before.
constexpr Duration kLogSnapshotHold = std::chrono::seconds(2);

// A stored log read in place from the database file, a piece per Read: a log of tens of MiB costs no copy of
// itself in memory. The stream holds one of the store's log connections and reads within one read
// transaction, so it sees the log as it was when the stream began even if a new run replaces it meanwhile.
// A client that takes longer than kLogSnapshotHold gets the rest of the log copied into memory, and the
// transaction ends and the connection goes back.
class storedLogReader final : public ReadCloser {
 public:
  storedLogReader(ReadConnectionPool::Lease lease, SqliteBlob blob, const Clock& clock)
      : lease_(std::move(lease)), blob_(std::move(blob)), clock_(clock), openedAt_(clock.Now()) {}
  ~storedLogReader() override { Close(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!lease_) return rest_.Read(buf);
    if (clock_.Now() - openedAt_ > kLogSnapshotHold) {
      if (auto st = letGo(); !st) return Fail(st.error());
      return rest_.Read(buf);
    }
    const std::size_t n = std::min(buf.size(), blob_.Size() - offset_);
    if (auto st = blob_.Read(buf.first(n), offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    offset_ += n;
    if (offset_ == blob_.Size()) Close();
    return n;
  }

  void Close() override {
    blob_.Close();
    if (lease_) {
      // The connection goes back without a transaction open.
      (void)(**lease_).Exec("ROLLBACK");
      lease_.reset();
    }
  }

 private:
  // Copies what is left of the log and gives the connection back.
  Status letGo() {
    std::string rest(blob_.Size() - offset_, '\0');
    if (auto st = blob_.Read(rest, offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    Close();
    rest_ = StringReader(std::move(rest));
    return {};
  }

  std::optional<ReadConnectionPool::Lease> lease_;
  SqliteBlob blob_;
  const Clock& clock_;
  const Time openedAt_;
  std::size_t offset_ = 0;
  StringReader rest_{std::string()};
};

}  // namespace

Status SQLiteRunLogStore::StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job,
                                           std::string_view project, std::string_view logs) {
  if (auto st = ContextStatus(ctx); !st) return st;
  return db_.ExecWrite(
      "INSERT OR REPLACE INTO job_logs (job_name, project_name, log_data, updated_at) VALUES (?, ?, ?, "
      "datetime('now'))",
      {std::string_view(job.Name), project, SqlBlob{logs}});
}

Result<std::unique_ptr<ReadCloser>> SQLiteRunLogStore::StreamLogsForProject(const Context& ctx,
                                                                            const RenovateJobIdentifier& job,
                                                                            std::string_view project) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto lease = db_.LogReaders().TryAcquire();
  if (!lease) return Fail(lease.error());
  if (!*lease) return copyProjectLogs(job, project);
  SqliteConnection& conn = ***lease;
  // Pieces of a log pass through once: a small page cache keeps a stream's memory small.
  if (auto st = conn.Exec("PRAGMA cache_size = -1024"); !st) return Fail(st.error());
  // The row is found and its blob opened in one transaction, which then lasts as long as the stream reads.
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  ReadTransactionEnd end(conn);
  std::int64_t rowid = 0;
  {
    // typeof() reads the value's header only, not the value itself.
    auto stmt =
        conn.Prepare("SELECT rowid, typeof(log_data) = 'null' FROM job_logs WHERE job_name = ? AND project_name = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind({std::string_view(job.Name), project}); !st) return Fail(st.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound());
    if (stmt->Int(1) != 0) return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::string()));
    rowid = stmt->Int(0);
  }
  auto blob = SqliteBlob::Open(conn, "job_logs", "log_data", rowid);
  if (!blob) return Fail(Error::Wrap("open stored log", blob.error()));
  end.Dismiss();
  return std::unique_ptr<ReadCloser>(std::make_unique<storedLogReader>(std::move(**lease), std::move(*blob), *clock_));
}

// The whole log copied into memory, for a stream that found every log connection busy.
Result<std::unique_ptr<ReadCloser>> SQLiteRunLogStore::copyProjectLogs(const RenovateJobIdentifier& job,
                                                                       std::string_view project) {
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT log_data FROM job_logs WHERE job_name = ? AND project_name = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({std::string_view(job.Name), project}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound());
  return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::string(stmt->Bytes(0))));
}

}  // namespace brasklet::statestore
