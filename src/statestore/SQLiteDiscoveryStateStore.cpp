/*
 * Keeps one row per job with the state of its latest discovery. Writes go through the database's
 * ExecWrite, reads through a connection leased from the read pool. Each operation checks the
 * caller's Context before it touches the database, and database errors come back wrapped with the
 * name of the operation.
 */
#include "statestore/SQLiteDiscoveryStateStore.h"

namespace brasklet::statestore {

Status SQLiteDiscoveryStateStore::SetDiscoveryStatus(const Context& ctx, std::string_view jobName,
                                                     std::string_view status, std::optional<Time> startedAt,
                                                     std::optional<Time> completedAt, std::string_view errorMessage) {
  if (auto st = ContextStatus(ctx); !st) return st;
  std::optional<std::string> started, completed;
  if (startedAt) started = FormatRFC3339(*startedAt);
  if (completedAt) completed = FormatRFC3339(*completedAt);
  // One statement inserts the job's first row or replaces each value of the existing one. A time
  // not given is stored as NULL, so writing "running" without a completion time clears that of the
  // previous discovery.
  auto st = db_.ExecWrite(
      "INSERT INTO discovery_status (job_name, status, started_at, completed_at, error_message) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(job_name) DO UPDATE SET status = excluded.status, "
      "started_at = excluded.started_at, completed_at = excluded.completed_at, "
      "error_message = excluded.error_message",
      {jobName, status, NullableText(started), NullableText(completed), errorMessage});
  if (!st) return Fail(Error::Wrap("set discovery status", st.error()));
  return {};
}

Result<std::optional<DiscoveryStatus>> SQLiteDiscoveryStateStore::GetDiscoveryStatus(const Context& ctx,
                                                                                     std::string_view jobName) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  // The steps that can fail sit in a lambda so that their errors are wrapped in one place below.
  // The lease and the statement end with it, which hands the connection back to the pool.
  auto read = [&]() -> Result<std::optional<DiscoveryStatus>> {
    auto reader = db_.Readers().Acquire();
    if (!reader) return Fail(reader.error());
    auto stmt = (*reader)->Prepare(
        "SELECT status, started_at, completed_at, error_message FROM discovery_status WHERE job_name = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind({jobName}); !st) return Fail(st.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // A job without a row is no error: the result holds an empty optional.
    if (!*row) return std::optional<DiscoveryStatus>();
    DiscoveryStatus status;
    status.Status = stmt->Text(0);
    auto readTime = [&](int column) -> std::optional<Time> {
      if (stmt->IsNull(column)) return std::nullopt;
      // NULL means the time was never set; text that does not parse becomes kZeroTime instead, so
      // one bad value does not fail the whole read.
      return ParseRFC3339(stmt->Bytes(column)).value_or(kZeroTime);
    };
    status.StartedAt = readTime(1);
    status.CompletedAt = readTime(2);
    status.Error = stmt->Text(3);
    return std::optional<DiscoveryStatus>(std::move(status));
  };
  auto result = read();
  if (!result) return Fail(Error::Wrap("get discovery status", result.error()));
  return result;
}

Status SQLiteDiscoveryStateStore::ResetOrphanedDiscoveryStatus(const Context& ctx) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // Only the status and the message change; the start time of the interrupted discovery stays in
  // the row.
  auto st = db_.ExecWrite(
      "UPDATE discovery_status SET status = 'idle', error_message = 'reset: server restarted during discovery' "
      "WHERE status = 'running'",
      {});
  if (!st) return Fail(Error::Wrap("reset orphaned discovery status", st.error()));
  return {};
}

}  // namespace brasklet::statestore
