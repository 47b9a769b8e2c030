#include "statestore/RenovateJobManager.h"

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
      if (p.PRActivity) row.PRActivityJSON = api::ToJSON(*p.PRActivity).dump(-1, ' ', false, api::Json::error_handler_t::replace);
      if (p.LogIssues) row.LogIssuesJSON = api::ToJSON(*p.LogIssues).dump(-1, ' ', false, api::Json::error_handler_t::replace);
      raw.Projects.push_back(std::move(row));
    }
    job.Status.Projects.clear();
    raw.Job = std::move(job);
    out.push_back(std::move(raw));
  }
  return out;
}

}  // namespace brasklet::statestore
