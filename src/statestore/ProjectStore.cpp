/*
 * Builds scheduling and queue reads from the store's simpler operations,
 * GetProjectsForRenovateJob, GetProjectsByStatus and UpdateProjectStatus. Both writes end in
 * UpdateProjectStatus with a scheduled status and a queue class. The last two reads consult
 * nothing and report an empty queue.
 */
#include "statestore/ProjectStore.h"

#include <algorithm>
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
  update.Class = records::QueueClass::Routine;
  Status first;
  for (const auto& project : projects) {
    // A running project keeps its status; scheduling it here would overwrite the running state.
    if (running.contains(project)) continue;
    // One failure does not stop the rest: later projects are still updated, and `first` keeps the
    // earliest error because it is set only while it still holds success.
    if (auto st = UpdateProjectStatus(ctx, project, job, update); !st && first) first = st;
  }
  return first;
}

Status ProjectStore::RequeueProject(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                    records::QueueClass cls, std::optional<Time>) {
  auto rows = GetProjectsByStatus(ctx, job, records::ProjectState::Running);
  if (!rows) return Fail(rows.error());
  // Only running projects are searched, so one that exists in another state also ends in
  // ErrProjectNotFound.
  auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.Name == project; });
  if (row == rows->end()) return Fail(ErrProjectNotFound());
  RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  // A requeue can raise the class but not lower it: the higher of the requested class and that of
  // the row's priority wins.
  update.Class = std::max(cls, records::ClassOfPriority(row->Priority));
  return UpdateProjectStatus(ctx, project, job, update);
}

Result<std::vector<QueuedProject>> ProjectStore::GetQueuedProjects(const Context& ctx, const RenovateJobIdentifier& job,
                                                                  std::size_t offset, std::size_t limit) {
  auto rows = GetProjectsByStatus(ctx, job, records::ProjectState::Scheduled);
  if (!rows) return Fail(rows.error());
  // Equal priorities keep the order GetProjectsByStatus gave. Priorities 1, 3, 1, 2 sort to 3, 2,
  // 1, 1, and offset 1 with limit 2 then yields 2 and 1; an offset past the end yields an empty
  // list.
  std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
  std::vector<QueuedProject> out;
  for (std::size_t i = offset; i < rows->size() && out.size() < limit; ++i) {
    out.push_back({.Name = (*rows)[i].Name, .Priority = (*rows)[i].Priority, .ScheduledAt = std::nullopt});
  }
  return out;
}

Result<std::vector<QueueCount>> ProjectStore::CountQueuedProjects(const Context&) { return std::vector<QueueCount>{}; }

// No lookup is made: the empty optional is a success, not ErrProjectNotFound.
Result<std::optional<QueuedProject>> ProjectStore::GetQueuedProject(const Context&, const RenovateJobIdentifier&,
                                                                    std::string_view) {
  return std::optional<QueuedProject>{};
}

}  // namespace brasklet::statestore
