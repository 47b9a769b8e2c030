#include "cmd/brasklet/Cycle.h"

#include <string>
#include <vector>

namespace brasklet::service {

void runScheduledCycle(const Context& ctx, discovery::Agent& agent, statestore::RenovateJobManager& store,
                       executor::DockerExecutor& executor, const scheduler::Dispatcher& dispatcher,
                       const Logger& logger, bool skipDiscovery) {
  if (skipDiscovery) {
    logger.Info("cron fired but discovery is skipped (BRASKLET_CRON_SKIP_DISCOVERY=true)");
    return;
  }
  logger.Info("cron triggered: running discovery cycle");

  auto jobs = store.ListRenovateJobsFull(ctx);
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
    // "scheduled" already); ones it has just removed fail their hand-over with "project not found".
    std::vector<std::string> candidates;
    for (const auto& project : job.Status.Projects) {
      if (project.Status != api::ProjectState::Running) candidates.push_back(project.Name);
    }
    logger.Info("dispatching projects after discovery", {{"job", job.Name}, {"candidates", candidates.size()}});

    auto handOver = [&](const std::string& project) -> Status {
      // The job list is minutes old once discovery is done: a project that the dispatch loop has started
      // since must keep its "running" state (and its container), not go back to "scheduled".
      if (executor.GetRunningContainerID(project).second) {
        logger.Debug("project is running, not marked scheduled", {{"project", project}, {"job", job.Name}});
        return {};
      }
      executor.SetProjectSource(project, resilience::SourceCron);
      statestore::RenovateStatusUpdate update;
      update.Status = api::ProjectState::Scheduled;
      return store.UpdateProjectStatus(ctx, project, {job.Name}, update);
    };
    auto result = dispatcher.DispatchProjects(candidates, resilience::SourceCron, handOver);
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
