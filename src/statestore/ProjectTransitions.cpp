#include "statestore/ProjectTransitions.h"

namespace brasklet::statestore {
namespace {

// Every project update binds the same eight values: status, last_run, duration, renovate_result_status,
// pr_activity, log_issues, job_name, full_name. Which statement writes them depends on the status, so that
// the check of the current state and the write are one statement (SET expressions see the row as it was).
constexpr std::string_view kUpdateProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6 WHERE job_name = ?7 AND full_name = ?8";

// A trigger. A running project only takes note (its run's exit leaves it "scheduled"); any other is
// scheduled. One whose cancelled container may still be stopping keeps the note as well, so that the
// "cancelled" that run writes at its exit does not bury this trigger. The trigger binds its class as ?9: a
// project that waits (or has a re-run noted) keeps the higher of its class and this one, and the time of the
// request that gave it the class it ends with; any other starts waiting now in this class.
constexpr std::string_view kScheduleProject =
    "UPDATE projects SET "
    "rerun_requested = CASE WHEN status IN ('running', 'cancelled') THEN 1 ELSE 0 END, "
    "scheduled_at = CASE WHEN status IN ('scheduled', 'running') AND priority >= ?9 AND scheduled_at IS NOT NULL "
    "THEN scheduled_at ELSE ?2 END, "
    "priority = CASE WHEN status IN ('scheduled', 'running') THEN MAX(priority, ?9) ELSE ?9 END, "
    "last_run = CASE WHEN status = 'running' THEN last_run ELSE ?2 END, "
    "duration = CASE WHEN status = 'running' THEN duration ELSE ?3 END, "
    "renovate_result_status = CASE WHEN status = 'running' THEN renovate_result_status ELSE ?4 END, "
    "pr_activity = CASE WHEN status = 'running' THEN pr_activity ELSE ?5 END, "
    "log_issues = CASE WHEN status = 'running' THEN log_issues ELSE ?6 END, "
    "status = CASE WHEN status = 'running' THEN status ELSE ?1 END "
    "WHERE job_name = ?7 AND full_name = ?8";

// The cron hand-over: a running project is left as it is, without a note (the schedule is not a trigger).
// Its class (?9) raises a waiting project's as a trigger's does.
constexpr std::string_view kScheduleIdleProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6, "
    "rerun_requested = CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END, "
    "scheduled_at = CASE WHEN status = 'scheduled' AND priority >= ?9 AND scheduled_at IS NOT NULL "
    "THEN scheduled_at ELSE ?2 END, "
    "priority = CASE WHEN status = 'scheduled' THEN MAX(priority, ?9) ELSE ?9 END "
    "WHERE job_name = ?7 AND full_name = ?8 AND status <> 'running'";

// A run starts: the note of the trigger it answers is used up. An adopted run (stored "running" already)
// keeps the note of a trigger that came while it ran.
constexpr std::string_view kStartProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6, "
    "rerun_requested = CASE WHEN status = 'running' THEN rerun_requested ELSE 0 END, "
    "priority = CASE WHEN status = 'running' THEN priority ELSE 0 END, "
    "scheduled_at = CASE WHEN status = 'running' THEN scheduled_at ELSE NULL END "
    "WHERE job_name = ?7 AND full_name = ?8";

// A run's final status: its results are stored as usual, but a noted trigger leaves the project "scheduled"
// for one more run. The note stays until that run starts: a "cancelled" written twice for one run (the cancel
// is written again before its container is stopped) must not use it up. The re-run keeps the class and the
// request time of the trigger that asked for it; without one the project waits for nothing.
constexpr std::string_view kFinishProject =
    "UPDATE projects SET status = CASE WHEN rerun_requested = 1 THEN 'scheduled' ELSE ?1 END, "
    "last_run = ?2, duration = ?3, renovate_result_status = ?4, pr_activity = ?5, log_issues = ?6, "
    "priority = CASE WHEN rerun_requested = 1 THEN priority ELSE 0 END, "
    "scheduled_at = CASE WHEN rerun_requested = 1 THEN scheduled_at ELSE NULL END "
    "WHERE job_name = ?7 AND full_name = ?8";

// A run whose batch ended before its turn came waits again as if it had not started. A trigger that came
// while it was "running" raised its priority and noted a re-run; the higher priority stays with the time of
// that trigger, while an equal or lower one gives way to the class and request time the run was started
// for. The noted re-run is the run it now waits for. The batch's container is not the project's any more.
constexpr std::string_view kRequeueProject =
    "UPDATE projects SET status = 'scheduled', "
    "scheduled_at = CASE WHEN priority > ?3 AND scheduled_at IS NOT NULL THEN scheduled_at ELSE ?4 END, "
    "priority = MAX(priority, ?3), rerun_requested = 0, current_container_id = NULL "
    "WHERE job_name = ?1 AND full_name = ?2 AND status = 'running'";

}  // namespace

ProjectTransitions::ProjectTransitions(std::int64_t historyKeep) { SetHistoryKeep(historyKeep); }

void ProjectTransitions::SetHistoryKeep(std::int64_t keep) { historyKeep_ = keep >= 1 ? keep : kDefaultHistoryKeep; }

std::string_view ProjectTransitions::StatementFor(const records::RenovateProjectStatus& status) {
  if (status == records::ProjectState::Scheduled) return kScheduleProject;
  if (status == records::ProjectState::Running) return kStartProject;
  if (status == records::ProjectState::Completed || status == records::ProjectState::Failed ||
      status == records::ProjectState::Cancelled) {
    return kFinishProject;
  }
  return kUpdateProject;
}

std::string_view ProjectTransitions::ScheduleIdleStatement() { return kScheduleIdleProject; }

std::string_view ProjectTransitions::RequeueStatement() { return kRequeueProject; }

bool ProjectTransitions::BindsClass(const records::RenovateProjectStatus& status) {
  return status == records::ProjectState::Scheduled;
}

// The daily counts and the project's last success of a run that is not a trial.
static Status countRun(SqliteConnection& conn, std::string_view jobName, std::string_view project,
                       const records::RunHistoryEntry& run, const std::string& finished) {
  Status st;
  auto day = conn.Prepare(
      "INSERT INTO execution_history_days (job_name, day, status, duration_s, runs) VALUES (?, ?, ?, ?, 1) "
      "ON CONFLICT (job_name, day, status, duration_s) DO UPDATE SET runs = runs + 1");
  if (!day) return Fail(day.error());
  const std::int64_t seconds = run.DurationMs ? (*run.DurationMs + 500) / 1000 : -1;
  // Runs the memory limit killed are counted apart from the other failures.
  const std::string_view dayStatus =
      run.Outcome == records::kOutcomeOutOfMemory ? records::kOutcomeOutOfMemory : std::string_view(run.Status.str());
  st = day->Bind({jobName, std::string_view(finished).substr(0, 10), dayStatus, seconds});
  if (st) st = day->Run();
  if (!st) return st;

  if (run.Status == records::ProjectState::Completed) {
    // The latest finish counts, whatever order runs are written in.
    auto success = conn.Prepare(
        "UPDATE projects SET last_success = ?1 WHERE job_name = ?2 AND full_name = ?3 "
        "AND (last_success IS NULL OR last_success < ?1)");
    if (!success) return Fail(success.error());
    st = success->Bind({std::string_view(finished), jobName, project});
    if (st) st = success->Run();
    if (!st) return st;
  }
  return st;
}

// Inside the transaction of the project's final write: the run's row, the project's last success, and the
// drop of its runs beyond the kept number. The drop walks the (job, project) index from the newest run, so it
// reads at most the kept number of entries.

Status ProjectTransitions::AppendHistory(SqliteConnection& conn, std::string_view jobName, std::string_view project,
                                         const records::RunHistoryEntry& run) const {
  std::string started = FormatRFC3339(run.StartedAt);
  std::string finished = FormatRFC3339(run.FinishedAt);
  auto opt = [](const std::optional<std::int64_t>& v) -> SqlValue {
    if (!v) return SqlNull{};
    return *v;
  };
  auto ins = conn.Prepare(
      "INSERT INTO execution_history (job_name, project_name, container_id, started_at, finished_at, exit_code, "
      "status, log_snippet, duration_ms, outcome, pr_created, pr_updated, pr_automerged, pr_needs_approval, "
      "pr_unchanged, warn_count, error_count, log_size, image, renovate_version, dependencies, result_status, trial) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return Fail(ins.error());
  auto st = ins->Bind({jobName, project, std::string_view(run.ContainerID), std::string_view(started),
                       std::string_view(finished), opt(run.ExitCode), std::string_view(run.Status.str()),
                       std::string_view(run.LogSnippet), opt(run.DurationMs), NullableText(run.Outcome),
                       std::int64_t{run.PRCreated}, std::int64_t{run.PRUpdated}, std::int64_t{run.PRMerged},
                       std::int64_t{run.PRNeedsApproval}, std::int64_t{run.PRUnchanged}, std::int64_t{run.Warnings},
                       std::int64_t{run.Errors}, run.LogSize, std::string_view(run.Image),
                       NullableText(run.RenovateVersion),
                       run.Dependencies ? SqlValue(std::int64_t{*run.Dependencies}) : SqlValue(SqlNull{}),
                       NullableText(run.RenovateResultStatus), std::int64_t{run.Trial ? 1 : 0}});
  if (st) st = ins->Run();
  if (!st) return st;
  // A trial leaves the project's last success and the daily counts alone; it is pruned like any run.
  if (!run.Trial) {
    if (auto counted = countRun(conn, jobName, project, run, finished); !counted) return counted;
  }

  auto prune = conn.Prepare(
      "DELETE FROM execution_history WHERE job_name = ?1 AND project_name = ?2 AND id <= ("
      "SELECT id FROM execution_history WHERE job_name = ?1 AND project_name = ?2 ORDER BY id DESC "
      "LIMIT 1 OFFSET ?3)");
  if (!prune) return Fail(prune.error());
  st = prune->Bind({jobName, project, historyKeep_.load()});
  if (st) st = prune->Run();
  if (!st || !run.Trial) return st;
  // The logs of the project's trials go with their rows.
  auto logs = conn.Prepare(
      "DELETE FROM trial_logs WHERE job_name = ?1 AND project_name = ?2 AND history_id NOT IN ("
      "SELECT id FROM execution_history WHERE job_name = ?1 AND project_name = ?2)");
  if (!logs) return Fail(logs.error());
  st = logs->Bind({jobName, project});
  if (st) st = logs->Run();
  return st;
}

}  // namespace brasklet::statestore
