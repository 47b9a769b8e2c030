#include "statestore/RenovateJobManager.h"

#include <unordered_set>

namespace brasklet::statestore {

Result<std::vector<RenovateJobRaw>> RenovateJobManager::ListRenovateJobsRaw(const Context& ctx) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  std::vector<RenovateJobRaw> out;
  out.reserve(jobs->size());
  for (auto& job : *jobs) {
    RenovateJobRaw raw;
    raw.Projects.reserve(job.Status.Projects.size());
    for (auto& p : job.Status.Projects) {
      RawProjectRow row{.Name = std::move(p.Name),
                        .Status = std::move(p.Status),
                        .LastRun = p.LastRun,
                        .Priority = p.Priority,
                        .RenovateResultStatus = std::move(p.RenovateResultStatus),
                        .Duration = std::move(p.Duration)};
      if (p.PRActivity) row.PRActivityJSON = records::ToJSON(*p.PRActivity).dump(-1, ' ', false, records::Json::error_handler_t::replace);
      if (p.LogIssues) row.LogIssuesJSON = records::ToJSON(*p.LogIssues).dump(-1, ' ', false, records::Json::error_handler_t::replace);
      raw.Projects.push_back(std::move(row));
    }
    job.Status.Projects.clear();
    raw.Job = std::move(job);
    out.push_back(std::move(raw));
  }
  return out;
}

Result<std::vector<records::RenovateJob>> RenovateJobManager::ListRenovateJobSpecs(const Context& ctx) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  for (auto& job : *jobs) job.Status.Projects.clear();
  return jobs;
}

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
