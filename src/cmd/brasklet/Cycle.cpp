#include "cmd/brasklet/Cycle.h"

#include <string>
#include <vector>

namespace brasklet::service {

void runScheduledCycle(const Context& ctx, discovery::Agent& agent, statestore::JobStore& jobStore,
                       statestore::ProjectStore& projectStore,
                       executor::Executor& executor, const scheduler::ScheduleApprover& approver,
                       const Logger& logger, bool skipDiscovery) {
  if (skipDiscovery) {
    logger.Info("cron fired but discovery is skipped (BRASKLET_CRON_SKIP_DISCOVERY=true)");
    return;
  }
  logger.Info("cron triggered: running discovery cycle");

  auto jobs = jobStore.ListRenovateJobsFull(ctx);
  if (!jobs) {
    logger.Error("failed to list jobs for scheduled cycle", {{"error", jobs.error()}});
    return;
  }

  for (const auto& job : *jobs) {
    if (auto discovered = agent.RunDiscovery(ctx, job); !discovered) {
      logger.Error("discovery failed for job", {{"job", job.Name}, {"error", discovered.error()}});
      continue;
    }

    // The projects as read before discovery: ones it has just added come with the next firing (they are
    // "scheduled" already); ones it has just removed fail their hand-over with "project not found". A project
    // running then, or by now (the job list is minutes old once discovery is done), is no candidate: the gate
    // is not asked about it, so a manual bypass or a replay entry is not spent on a project that is skipped.
    std::vector<std::string> candidates;
    for (const auto& project : job.Status.Projects) {
      if (project.Status == records::ProjectState::Running) continue;
      if (executor.GetRunningContainerID(project.Name).second) continue;
      candidates.push_back(project.Name);
    }
    logger.Info("dispatching projects after discovery", {{"job", job.Name}, {"candidates", candidates.size()}});

    auto handOver = [&](const std::vector<std::string>& approved) -> Status {
      for (const auto& project : approved) executor.SetProjectSource(project, resilience::SourceCron);
      // One transaction for the whole list; a project that the dispatch loop has started since the check
      // above keeps its "running" state (and its container), decided by the store under its write lock.
      return projectStore.MarkProjectsScheduled(ctx, {job.Name}, approved);
    };
    auto result = approver.HandOverProjects(candidates, resilience::SourceCron, handOver);
    // A bypass is someone asking for the run: the project waits on demand, not with the routine backlog.
    for (const auto& project : result.bypassed) {
      statestore::RenovateStatusUpdate update;
      update.Status = records::ProjectState::Scheduled;
      update.Class = records::QueueClass::OnDemand;
      if (auto raised = projectStore.UpdateProjectStatus(ctx, project, {job.Name}, update); !raised) {
        logger.Error("failed to schedule bypassed project", {{"project", project}, {"error", raised.error()}});
      }
    }
    // The dispatch loop would find the marked projects, and those discovery has just added, at its next
    // 10 s poll; start them now.
    executor.WakeDispatch();

    if (result.firstError) {
      logger.Error("error during project dispatch", {{"job", job.Name}, {"error", *result.firstError}});
    }
    logger.Info("dispatch complete",
                {{"job", job.Name}, {"dispatched", result.dispatched}, {"total", candidates.size()}});
  }
  logger.Info("discovery cycle complete");
}

}  // namespace brasklet::service
