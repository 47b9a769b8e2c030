/*
 * Reads the run history page by page, sums it up per day, prunes it by age and counts the projects
 * without a recent success. The summary works from the daily counts in execution_history_days and
 * not from the runs themselves, so it still covers runs whose rows were dropped because a project
 * had too many. Reads lease a pooled connection; pruning writes through ExecWrite. Times are
 * stored as FormatRFC3339 text and compared as text, with their first ten characters serving as
 * the day.
 */
#include "statestore/SQLiteHistoryStore.h"

#include <algorithm>

namespace brasklet::statestore {
namespace {

// GetProjectHistory reads these columns by position, so a column added or moved here must be
// matched by the indexes there. ?1 and ?2 are the job and the project; the caller appends the rest
// of the query.
constexpr std::string_view kHistoryColumns =
    "SELECT id, container_id, started_at, finished_at, exit_code, status, log_snippet, duration_ms, outcome, "
    "pr_created, pr_updated, pr_automerged, pr_needs_approval, pr_unchanged, warn_count, error_count, log_size, "
    "image, renovate_version, dependencies, result_status, trial "
    "FROM execution_history WHERE job_name = ?1 AND project_name = ?2";

// A missing or unreadable time becomes kZeroTime, so one bad row does not fail the whole read.
Time timeColumn(const SqliteStatement& stmt, int column) {
  if (stmt.IsNull(column)) return kZeroTime;
  auto t = ParseRFC3339(stmt.Bytes(column));
  return t ? *t : kZeroTime;
}

// Keeps NULL apart from 0: an exit code of 0 is a result, a NULL one is not known.
std::optional<std::int64_t> intColumn(const SqliteStatement& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  return stmt.Int(column);
}

// The UTC day of a time, as YYYY-MM-DD.
std::string dayText(Time t) { return FormatRFC3339(t).substr(0, 10); }

}  // namespace

// Returns the newest runs first. To get the next page, a caller passes the smallest ID of the page
// it has as beforeID; with 0 or less it starts from the newest. Paging by ID rather than by offset
// keeps pages from shifting when new runs are added in between. SQLite takes a negative limit as
// no limit.
Result<std::vector<records::RunHistoryEntry>> SQLiteHistoryStore::GetProjectHistory(const Context& ctx,
                                                                                    const RenovateJobIdentifier& job,
                                                                                    std::string_view project, int limit,
                                                                                    std::int64_t beforeID) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  std::string sql(kHistoryColumns);
  if (beforeID > 0) sql += " AND id < ?4";
  sql += " ORDER BY id DESC LIMIT ?3";
  auto stmt = (*reader)->Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  // ?4 stands in the text only when a page bound was asked for, so the number of values follows
  // the same condition.
  Status bound = beforeID > 0 ? stmt->Bind({std::string_view(job.Name), project, std::int64_t{limit}, beforeID})
                              : stmt->Bind({std::string_view(job.Name), project, std::int64_t{limit}});
  if (!bound) return Fail(bound.error());
  std::vector<records::RunHistoryEntry> runs;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    records::RunHistoryEntry run;
    run.ID = stmt->Int(0);
    run.Job = job.Name;
    run.Project = std::string(project);
    run.ContainerID = stmt->IsNull(1) ? std::string() : stmt->Text(1);
    run.StartedAt = timeColumn(*stmt, 2);
    run.FinishedAt = timeColumn(*stmt, 3);
    run.ExitCode = intColumn(*stmt, 4);
    run.Status = records::RenovateProjectStatus(stmt->Text(5));
    run.LogSnippet = stmt->IsNull(6) ? std::string() : stmt->Text(6);
    run.DurationMs = intColumn(*stmt, 7);
    run.Outcome = stmt->NullableTextColumn(8);
    run.PRCreated = static_cast<int>(stmt->Int(9));
    run.PRUpdated = static_cast<int>(stmt->Int(10));
    run.PRMerged = static_cast<int>(stmt->Int(11));
    run.PRNeedsApproval = static_cast<int>(stmt->Int(12));
    run.PRUnchanged = static_cast<int>(stmt->Int(13));
    run.Warnings = static_cast<int>(stmt->Int(14));
    run.Errors = static_cast<int>(stmt->Int(15));
    run.LogSize = stmt->Int(16);
    run.Image = stmt->IsNull(17) ? std::string() : stmt->Text(17);
    run.RenovateVersion = stmt->NullableTextColumn(18);
    if (auto dependencies = intColumn(*stmt, 19)) run.Dependencies = static_cast<int>(*dependencies);
    run.RenovateResultStatus = stmt->NullableTextColumn(20);
    run.Trial = stmt->Int(21) != 0;
    runs.push_back(std::move(run));
  }
  return runs;
}

// Gives one entry per UTC day from the day of `from` to the day of `to`, both included, also for
// days without runs, and then each project of the job with its last success. Entries are addressed
// by their distance in days from the first day.
Result<records::HistorySummary> SQLiteHistoryStore::GetHistorySummary(const Context& ctx,
                                                                      const RenovateJobIdentifier& job, Time from,
                                                                      Time to) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  using std::chrono::days;
  const auto firstDay = std::chrono::floor<days>(from);
  const auto lastDay = std::chrono::floor<days>(to);
  records::HistorySummary summary;
  summary.From = Time(firstDay);
  // From 1 May 23:00 to 3 May 01:00 gives 3 - 1 + 1 = 3 days, though only 26 hours lie between.
  // When `to` falls on an earlier day than `from`, there are no days.
  const auto dayCount = lastDay >= firstDay ? (lastDay - firstDay).count() + 1 : 0;
  summary.Daily.resize(static_cast<std::size_t>(dayCount));
  for (std::int64_t i = 0; i < dayCount; ++i)
    summary.Daily[static_cast<std::size_t>(i)].Date = dayText(Time(firstDay + days(i)));
  // Per day: (run time in seconds, runs) pairs of the runs whose run time is known.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> durations(summary.Daily.size());

  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  {
    auto stmt = (*reader)->Prepare(
        "SELECT day, status, duration_s, runs FROM execution_history_days "
        "WHERE job_name = ? AND day >= ? AND day <= ?");
    if (!stmt) return Fail(stmt.error());
    // front() and back() need at least one day, hence the check.
    const std::string lower = summary.Daily.empty() ? std::string() : summary.Daily.front().Date;
    const std::string upper = summary.Daily.empty() ? std::string() : summary.Daily.back().Date;
    if (auto st = stmt->Bind({std::string_view(job.Name), std::string_view(lower), std::string_view(upper)}); !st) {
      return Fail(st.error());
    }
    std::string_view lastDate;
    std::int64_t index = -1;
    for (;;) {
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      std::string_view date = stmt->Bytes(0);
      // A day has several rows, one per status and run time. The date is parsed only when it
      // differs from that of the row before, so the rows may come in any order.
      if (index < 0 || date != lastDate) {
        auto parsed = ParseRFC3339(std::string(date) + "T00:00:00Z");
        index = parsed ? (std::chrono::floor<days>(*parsed) - firstDay).count() : -1;
        // A date that does not parse or lies outside the range is skipped. The index goes back to
        // -1 so that the next row is parsed afresh and cannot be added to a wrong day.
        if (index < 0 || index >= dayCount) {
          index = -1;
          continue;
        }
        // Points at the summary's own string, not at `date`: the bytes of a column are valid only
        // until the statement steps again. Daily is not resized after this, so the view stays
        // good.
        lastDate = summary.Daily[static_cast<std::size_t>(index)].Date;
      }
      auto& day = summary.Daily[static_cast<std::size_t>(index)];
      const auto runs = static_cast<int>(stmt->Int(3));
      std::string_view status = stmt->Bytes(1);
      if (status == records::ProjectState::Completed.str()) {
        day.Completed += runs;
      } else if (status == records::ProjectState::Failed.str()) {
        day.Failed += runs;
      } else if (status == records::ProjectState::Cancelled.str()) {
        day.Cancelled += runs;
      } else if (status == records::kOutcomeOutOfMemory) {
        day.OutOfMemory += runs;
      }
      // Also counts a row whose status matched none of the branches.
      day.Total += runs;
      // countRun stores -1 when the run time is not known; such runs count in the totals but not
      // in the median.
      if (const std::int64_t seconds = stmt->Int(2); seconds >= 0) {
        durations[static_cast<std::size_t>(index)].emplace_back(seconds, stmt->Int(3));
      }
    }
  }
  for (std::size_t i = 0; i < durations.size(); ++i) {
    auto& d = durations[i];
    if (d.empty()) continue;
    // Sorted by run time for the walk below. The same run time can appear more than once, under
    // different statuses.
    std::sort(d.begin(), d.end());
    std::int64_t timed = 0;
    for (const auto& [seconds, runs] : d) timed += runs;
    // The lower middle of an even count: a run time that some run really took.
    std::int64_t wanted = (timed - 1) / 2;
    // Finds the run at position `wanted`, counted from 0, without listing the runs one by one.
    // With (10 s, 1 run), (30 s, 2 runs) and (60 s, 1 run), timed is 4 and wanted 1; the first
    // pair leaves 0, which is below 2, so the median is 30000 ms. The stored times are rounded to
    // whole seconds, and so is the median.
    for (const auto& [seconds, runs] : d) {
      if (wanted < runs) {
        summary.Daily[i].MedianDurationMs = seconds * 1000;
        break;
      }
      wanted -= runs;
    }
  }

  auto stmt = (*reader)->Prepare("SELECT full_name, last_success FROM projects WHERE job_name = ? ORDER BY full_name");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({std::string_view(job.Name)}); !st) return Fail(st.error());
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    summary.Projects.push_back({stmt->Text(0), timeColumn(*stmt, 1)});
  }
  return summary;
}

// Returns how many run rows were deleted; logs and daily counts are not included. Each delete is a
// write of its own, so an error part way leaves the earlier ones done, and a later call carries on
// with what remains.
Result<std::int64_t> SQLiteHistoryStore::PruneHistory(const Context& ctx, Time before) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  const std::string cutoff = FormatRFC3339(before);
  std::int64_t dropped = 0;
  // The job names of the history, each found by one seek of the (job, ...) index: a job deleted since keeps
  // its runs until they age out like any other.
  std::vector<std::string> jobs;
  {
    // The lease ends with this block, so no pooled connection is held during the deletes.
    auto reader = db_.Readers().Acquire();
    if (!reader) return Fail(reader.error());
    auto next = (*reader)->Prepare("SELECT MIN(job_name) FROM execution_history WHERE job_name > ?");
    if (!next) return Fail(next.error());
    std::string last;
    for (;;) {
      if (auto st = next->Bind({std::string_view(last)}); !st) return Fail(st.error());
      auto more = next->Step();
      if (!more) return Fail(more.error());
      // MIN without GROUP BY yields one row even when nothing matches; its NULL is what ends the
      // loop.
      if (!*more || next->IsNull(0)) break;
      last = next->Text(0);
      jobs.push_back(last);
    }
  }
  for (const auto& job : jobs) {
    std::int64_t changed = 0;
    // One write per job rather than one for the whole table. A run that finished exactly at the
    // cutoff stays.
    auto st = db_.ExecWrite("DELETE FROM execution_history WHERE job_name = ? AND finished_at < ?",
                            {std::string_view(job), std::string_view(cutoff)}, &changed);
    if (!st) return Fail(st.error());
    dropped += changed;
  }
  // The stored logs of projects that discovery removed go by the same limit: a project still listed keeps its
  // last log however old, one no longer listed keeps it only as long as its runs would be kept.
  if (auto st = db_.ExecWrite(
          "DELETE FROM job_logs WHERE datetime(updated_at) < datetime(?) AND NOT EXISTS (SELECT 1 FROM projects p "
          "WHERE p.job_name = job_logs.job_name AND p.full_name = job_logs.project_name)",
          {std::string_view(cutoff)});
      !st) {
    return Fail(st.error());
  }
  // The logs of trials whose rows are gone.
  if (auto st = db_.ExecWrite("DELETE FROM trial_logs WHERE history_id NOT IN (SELECT id FROM execution_history)", {});
      !st) {
    return Fail(st.error());
  }
  // The pages freed go back to the file system (a no-op on a file made without incremental auto-vacuum).
  if (auto st = db_.ExecWrite("PRAGMA incremental_vacuum", {}); !st) return Fail(st.error());
  // The daily counts go by the same limit, a day at a time.
  if (auto st =
          db_.ExecWrite("DELETE FROM execution_history_days WHERE day < ?", {std::string_view(cutoff).substr(0, 10)});
      !st) {
    return Fail(st.error());
  }
  return dropped;
}

// Returns one entry per job: the projects whose last success is older than the given time, and
// those that never had one. No project is in both counts.
Result<std::vector<records::StaleCount>> SQLiteHistoryStore::CountStaleProjects(const Context& ctx,
                                                                                Time successBefore) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // The left join keeps jobs without projects, as a single row of NULLs: COALESCE turns their
  // empty sum into 0, and the p.id check keeps that row from counting as a project without
  // success. A NULL last_success makes the first comparison NULL, which SUM skips. A job with one
  // old, one recent and one missing success gives 1 and 1.
  auto stmt = (*reader)->Prepare(
      "SELECT j.name, "
      "COALESCE(SUM(p.last_success < ?), 0), "
      "COALESCE(SUM(p.id IS NOT NULL AND p.last_success IS NULL), 0) "
      "FROM renovate_jobs j LEFT JOIN projects p ON p.job_name = j.name GROUP BY j.name ORDER BY j.name");
  if (!stmt) return Fail(stmt.error());
  std::string cutoff = FormatRFC3339(successBefore);
  if (auto st = stmt->Bind({std::string_view(cutoff)}); !st) return Fail(st.error());
  std::vector<records::StaleCount> counts;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    counts.push_back({stmt->Text(0), static_cast<int>(stmt->Int(1)), static_cast<int>(stmt->Int(2))});
  }
  return counts;
}

}  // namespace brasklet::statestore
