#include "statestore/ProjectStore.h"

#include <unordered_set>

namespace brasklet::statestore {

Status ProjectStore::MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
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

}  // namespace brasklet::statestore
