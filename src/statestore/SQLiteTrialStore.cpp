/*
 * Stores trial runs with their logs, and finds the projects whose last real run succeeded on a
 * given image. A trial is a row of execution_history marked as such, plus a row of trial_logs
 * under the same id; RecordTrialRun writes both in one transaction and returns that id, which
 * GetTrialLog takes. LastSuccessesOn leaves trials out, so recording one does not change which run
 * counts as a project's last.
 */
#include "statestore/SQLiteTrialStore.h"

#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {

Result<std::int64_t> SQLiteTrialStore::RecordTrialRun(const Context& ctx, const RenovateJobIdentifier& job,
                                                      std::string_view project, const records::RunHistoryEntry& run,
                                                      std::string_view log) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  // Works on a copy so that the row is marked as a trial whatever the caller set in run.
  records::RunHistoryEntry trial = run;
  trial.Trial = true;
  std::int64_t id = 0;
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    if (auto appended = transitions_.AppendHistory(conn, job.Name, project, trial); !appended) return appended;
    // The new row's id is read back as the project's highest. This holds because the write lock
    // and the transaction keep other writers from adding a row in between.
    auto last = conn.Prepare("SELECT MAX(id) FROM execution_history WHERE job_name = ? AND project_name = ?");
    if (!last) return Fail(last.error());
    if (auto bound = last->Bind({std::string_view(job.Name), project}); !bound) return bound;
    auto row = last->Step();
    if (!row) return Fail(row.error());
    // MAX without GROUP BY yields a row even when nothing matches, with NULL in it, so the IsNull
    // test is what catches a missing history row.
    if (!*row || last->IsNull(0)) return Fail(Error("trial row not written"));
    id = last->Int(0);
    auto ins = conn.Prepare("INSERT OR REPLACE INTO trial_logs (history_id, job_name, project_name, log) VALUES (?, ?, ?, ?)");
    if (!ins) return Fail(ins.error());
    auto written = ins->Bind({id, std::string_view(job.Name), project, SqlBlob{log}});
    if (written) written = ins->Run();
    if (!written) return written;
    return tx->Commit();
  });
  // id is set before the commit, so it counts only once st shows that the commit succeeded.
  if (!st) return Fail(st.error());
  return id;
}

Result<std::string> SQLiteTrialStore::GetTrialLog(const Context& ctx, std::int64_t historyID) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT log FROM trial_logs WHERE history_id = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto bound = stmt->Bind({historyID}); !bound) return Fail(bound.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // An empty log has a row and comes back as an empty string; only an unknown id is not found.
  if (!*row) return Fail(ErrNotFound());
  return std::string(stmt->Bytes(0));
}

// A project whose run 5 completed on the image but whose run 8 failed is left out: run 8 is its
// last, and the status filter then drops it without falling back to run 5.
Result<std::vector<LastRealRun>> SQLiteTrialStore::LastSuccessesOn(const Context& ctx, std::string_view image,
                                                                    Time since) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // The last run of each project that is not a trial, then only those that completed on the image lately.
  auto stmt = (*reader)->Prepare(
      "SELECT h.job_name, h.project_name, h.id, h.finished_at, h.duration_ms, h.exit_code, h.status, "
      "h.error_count, h.warn_count, h.result_status, h.dependencies, h.renovate_version, h.image "
      "FROM execution_history h JOIN ("
      "  SELECT job_name, project_name, MAX(id) AS id FROM execution_history WHERE trial = 0 "
      "  GROUP BY job_name, project_name) last ON last.id = h.id "
      "WHERE h.status = 'completed' AND h.image = ? AND h.finished_at >= ? "
      "ORDER BY h.job_name, h.project_name");
  if (!stmt) return Fail(stmt.error());
  // The query compares times as text, which matches time order only while both sides use the same
  // zone and precision. A run finished exactly at since is included.
  const std::string cutoff = FormatRFC3339(since);
  if (auto bound = stmt->Bind({image, std::string_view(cutoff)}); !bound) return Fail(bound.error());
  std::vector<LastRealRun> runs;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    LastRealRun last;
    // Column numbers follow the select list, from 0 for job_name to 12 for image; a column added
    // in the middle shifts the later ones.
    last.Job = stmt->Text(0);
    last.Project = stmt->Text(1);
    auto& run = last.Run;
    run.ID = stmt->Int(2);
    run.Job = last.Job;
    run.Project = last.Project;
    // A time that does not parse leaves FinishedAt at its default, and the run is still returned.
    if (auto t = ParseRFC3339(stmt->Bytes(3))) run.FinishedAt = *t;
    if (!stmt->IsNull(4)) run.DurationMs = stmt->Int(4);
    if (!stmt->IsNull(5)) run.ExitCode = stmt->Int(5);
    run.Status = records::RenovateProjectStatus(stmt->Text(6));
    run.Errors = static_cast<int>(stmt->Int(7));
    run.Warnings = static_cast<int>(stmt->Int(8));
    run.RenovateResultStatus = stmt->NullableTextColumn(9);
    if (!stmt->IsNull(10)) run.Dependencies = static_cast<int>(stmt->Int(10));
    run.RenovateVersion = stmt->NullableTextColumn(11);
    run.Image = stmt->Text(12);
    // run refers into last, so it must not be used after this move.
    runs.push_back(std::move(last));
  }
  return runs;
}

}  // namespace brasklet::statestore
