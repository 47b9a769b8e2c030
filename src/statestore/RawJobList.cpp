/*
 * Default bodies for the manager operations that an implementation may leave as they are, built on
 * its other virtual calls. The visit and the spec listing both start from ListRenovateJobsFull and
 * reshape the records they now own; the scheduling call reads the project rows once, then writes
 * through UpdateProjectStatus. A failed first read ends the call before anything is visited or
 * written. The history operations read nothing and ignore their arguments.
 */
#include "statestore/RenovateJobManager.h"

#include <unordered_set>

namespace brasklet::statestore {

Status RenovateJobManager::VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  // Compact JSON on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
  // dump would otherwise throw.
  auto encode = [](const auto& record) {
    return records::ToJSON(record).dump(-1, ' ', false, records::Json::error_handler_t::replace);
  };
  for (auto& job : *jobs) {
    // BeginJob and EndJob must both see the job without projects, so the list is moved out first;
    // the clear is needed because a moved-from vector has no guaranteed content.
    std::vector<records::ProjectStatus> projects = std::move(job.Status.Projects);
    job.Status.Projects.clear();
    visitor.BeginJob(job);
    for (const auto& p : projects) {
      // The row below holds only views, so these locals own the texts and must live until Project
      // returns.
      const std::string lastRun = records::TimeText(p.LastRun);
      const std::string lastSuccess = records::TimeText(kZeroTime);
      std::optional<std::string> activity, issues;
      if (p.PRActivity) activity = encode(*p.PRActivity);
      if (p.LogIssues) issues = encode(*p.LogIssues);
      RawProjectView row{.Name = p.Name, .Status = p.Status.str(), .LastRun = lastRun, .LastSuccess = lastSuccess,
                         .Priority = p.Priority};
      if (p.RenovateResultStatus) row.RenovateResultStatus = *p.RenovateResultStatus;
      if (p.Duration) row.Duration = *p.Duration;
      if (activity) row.PRActivityJSON = *activity;
      if (issues) row.LogIssuesJSON = *issues;
      visitor.Project(row);
    }
    visitor.EndJob(job);
  }
  return {};
}

Result<std::vector<records::RenovateJob>> RenovateJobManager::ListRenovateJobSpecs(const Context& ctx) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  for (auto& job : *jobs) job.Status.Projects.clear();
  return jobs;
}

// With projects a, b and c and b running, a and c are written and b is skipped, since "scheduled"
// over a running project would record a re-run request. The update's optional members stay absent,
// which clears those columns.
Status RenovateJobManager::MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                                 const std::vector<std::string>& projects) {
  auto rows = GetProjectsForRenovateJob(ctx, job);
  if (!rows) return Fail(rows.error());
  std::unordered_set<std::string> running;
  for (const auto& row : *rows) {
    if (row.Status == records::ProjectState::Running) running.insert(row.Name);
  }
  RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  Status first;
  for (const auto& project : projects) {
    if (running.contains(project)) continue;
    // A failure does not stop the loop: later projects are still written, and the earliest error
    // is the one returned.
    if (auto st = UpdateProjectStatus(ctx, project, job, update); !st && first) first = st;
  }
  return first;
}

Result<std::vector<records::RunHistoryEntry>> RenovateJobManager::GetProjectHistory(const Context&,
                                                                                    const RenovateJobIdentifier&,
                                                                                    std::string_view, int,
                                                                                    std::int64_t) {
  return std::vector<records::RunHistoryEntry>{};
}

Result<records::HistorySummary> RenovateJobManager::GetHistorySummary(const Context&, const RenovateJobIdentifier&,
                                                                      Time, Time) {
  return records::HistorySummary{};
}

Result<std::int64_t> RenovateJobManager::PruneHistory(const Context&, Time) { return std::int64_t{0}; }

Result<std::vector<records::StaleCount>> RenovateJobManager::CountStaleProjects(const Context&, Time) {
  return std::vector<records::StaleCount>{};
}

}  // namespace brasklet::statestore
