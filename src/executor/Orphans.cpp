// Orphans and reconcile: the periodic pass over this instance's runs that adopts, kills, finishes or removes
// what no slot names, and the check of the runs the running table holds.

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/RunRules.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

constexpr Duration kReconcileInterval = 60s;

}  // namespace

void Executor::reconcileLoop(const Context& ctx) {
  // The first pass runs at once: what a crash left behind (a discovery container holds the forge token in
  // its environment) is cleaned up right after start-up, not a minute later.
  do {
    if (auto reconciled = reconcileOrphans(ctx); !reconciled) {
      logger_.Error("orphan reconciliation failed", {{"error", reconciled.error()}});
    }
  } while (ctx.SleepFor(kReconcileInterval));
}

Status Executor::reconcileOrphans(const Context& ctx) {
  // On the first pass, the runs the store holds as "running", read before the Engine's list so that a run
  // dispatched meanwhile is seen in the list or in `running`.
  const bool first = firstReconcile_.load();
  std::vector<std::pair<std::string, statestore::RenovateProjectStatus>> storedRunning;
  if (first) {
    auto jobs = jobs_.ListRenovateJobs(ctx);
    if (!jobs) return Fail(Error::Wrap("list jobs", jobs.error()));
    for (const auto& job : *jobs) {
      auto rows = projects_.GetProjectsByStatus(ctx, job, records::ProjectState::Running);
      if (!rows) return Fail(Error::Wrap("list running projects", rows.error()));
      for (auto& row : *rows) storedRunning.emplace_back(job.Name, std::move(row));
    }
  }

  removeStrayDiscoveryContainers(ctx);
  removeStrayTrialContainers(ctx);

  // Every project container, so that those of an older version (without the instance label) are seen too;
  // only this instance's are kept.
  auto listed = backend_->List(ctx, {fmt::format("{}={}", kLabelType, kTypeExecutor)});
  if (!listed) return Fail(Error::Wrap("list containers", listed.error()));
  std::unordered_set<std::string> listedIDs;
  for (const auto& c : *listed) listedIDs.insert(c.id);
  {
    std::lock_guard lock(mu_);
    std::erase_if(reportedForeign_, [&](const std::string& id) { return !listedIDs.contains(id); });
  }
  std::vector<RunInfo> mine;
  for (auto& c : *listed) {
    if (ownsContainer(ctx, c.id, c.labels)) mine.push_back(std::move(c));
  }

  std::unordered_set<std::string> known;
  std::unordered_set<std::string> finished;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project, slot] : running_) known.insert(slot.containerID);
    for (const auto& [key, batch] : batches_) known.insert(batch->containerID);
    // Finished exits the Engine no longer lists cannot come back; the rest stay until they are gone.
    std::erase_if(finished_, [&](const std::string& id) { return !listedIDs.contains(id); });
    finished = finished_;
  }
  for (const auto& container : mine) {
    if (ctx.Done()) return {};
    if (known.contains(container.id)) continue;
    if (finished.contains(container.id)) {
      // Its exit is recorded; only the removal failed (or is under way).
      (void)backend_->Remove(ctx, container.id);
      continue;
    }
    const std::string project = label(container.labels, kLabelProject);
    logger_.Warn("found orphaned container",
                 {{"container", shortID(container.id)}, {"project", project}, {"state", container.rawState}});
    const bool batch = !label(container.labels, kLabelBatch).empty();
    if (container.state == RunState::Running) {
      auto startedAt = ParseRFC3339(label(container.labels, kLabelStartedAt));
      if (!startedAt) continue;  // reported only; it stays an orphan
      // A batch has the job timeout for each of its projects.
      const auto limit = batch ? settings_.jobTimeout * static_cast<Duration::rep>(std::max<std::size_t>(batchMembers(container.labels).size(), 1))
                               : settings_.jobTimeout;
      if (clock_.Now() - *startedAt <= limit) {
        if (project.empty()) continue;
        // The list may be stale: the container may have exited, and its exit been handled, since.
        auto fresh = backend_->Inspect(ctx, container.id);
        if (!fresh) continue;  // gone, or the Engine failed: the next pass looks again
        if (fresh->state == RunState::Exited) {
          handleContainerExit(ctx, container.id);
          continue;
        }
        if (fresh->state != RunState::Running) continue;
        if (batch) {
          adoptBatch(ctx, *fresh);
          continue;
        }
        const std::string job = label(container.labels, kLabelJobName);
        {
          std::lock_guard lock(mu_);
          if (handling_.contains(container.id) || finished_.contains(container.id)) continue;
          running_[project] = runSlot{.containerID = container.id, .job = job, .startedAt = startedAt, .cancelled = false, .queuePriority = 0, .scheduledAt = std::nullopt, .trial = false, .image = {}};
        }
        (void)markRunning(ctx, project, container.id);
        logger_.Info("re-adopted orphan container", {{"container", shortID(container.id)}, {"project", project}});
        continue;
      }
      logger_.Warn("killing timed-out orphan container", {{"container", shortID(container.id)}, {"project", project}});
      (void)backend_->Kill(ctx, container.id);
      continue;
    }
    if (container.state == RunState::Exited) handleContainerExit(ctx, container.id);
    if (container.state == RunState::Created) removeAbandonedContainer(ctx, container, project);
  }
  checkRunningContainers(ctx);
  checkBatchTimeouts(ctx);
  if (first) {
    failRunsWithoutContainers(ctx, storedRunning, mine);
    firstReconcile_ = false;
  }
  return {};
}

bool Executor::ownsContainer(const Context& ctx, const std::string& containerID,
                                   const std::map<std::string, std::string>& labels) {
  if (auto it = labels.find(std::string(kLabelInstance)); it != labels.end()) return it->second == settings_.instance;
  // Made before containers carried the instance label: it belongs to the instance that holds its project.
  const std::string project = label(labels, kLabelProject);
  const std::string job = label(labels, kLabelJobName);
  if (!project.empty()) {
    auto routes = jobs_.ListWebhookRoutes(ctx, project);
    if (!routes) {
      // Not known now; the next pass asks again.
      logger_.Warn("cannot tell whose container it is", {{"container", shortID(containerID)}, {"error", routes.error()}});
      return false;
    }
    for (const auto& route : *routes) {
      if (route.HasProject && (job.empty() || route.Name == job)) return true;
    }
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = reportedForeign_.insert(containerID).second;
  }
  if (first) {
    logger_.Warn("leaving alone a container whose project this instance does not hold",
                 {{"container", shortID(containerID)}, {"project", project}, {"job", job}});
  }
  return false;
}

void Executor::failRunsWithoutContainers(
    const Context& ctx, const std::vector<std::pair<std::string, statestore::RenovateProjectStatus>>& stored,
    const std::vector<RunInfo>& listed) {
  std::unordered_set<std::string> withContainer;
  for (const auto& c : listed) {
    withContainer.insert(label(c.labels, kLabelProject));
    for (auto& member : batchMembers(c.labels)) withContainer.insert(std::move(member));
  }
  // The rows were read before this pass finished the runs whose containers vanished: a run finished since is
  // not finished a second time (with a second history entry). Each job's running projects are read again, once.
  std::map<std::string, std::optional<std::unordered_set<std::string>>> stillRunning;
  for (const auto& [job, row] : stored) {
    if (withContainer.contains(row.Name)) continue;
    {
      std::lock_guard lock(mu_);
      if (running_.contains(row.Name)) continue;
    }
    auto [it, fresh] = stillRunning.try_emplace(job);
    if (fresh) {
      if (auto rows = projects_.GetProjectsByStatus(ctx, {job}, records::ProjectState::Running)) {
        it->second.emplace();
        for (const auto& r : *rows) it->second->insert(r.Name);
      }
    }
    // When the second read failed, the first one counts.
    if (it->second && !it->second->contains(row.Name)) continue;
    logger_.Warn("running project has no container", {{"project", row.Name}, {"job", job}});
    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Failed;
    const Time now = clock_.Now();
    // The run started when "running" was written.
    if (!IsZero(row.LastRun)) update.Duration = FormatDuration(roundToSecond(now - row.LastRun));
    records::RunHistoryEntry& run = update.History.emplace();
    run.StartedAt = IsZero(row.LastRun) ? now : row.LastRun;
    run.FinishedAt = now;
    if (!IsZero(row.LastRun)) {
      run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.LastRun).count();
    }
    run.Status = update.Status;
    if (auto updated = projects_.UpdateProjectStatus(ctx, row.Name, {job}, update); !updated) {
      logger_.Error("failed to update project status after exit", {{"project", row.Name}, {"error", updated.error()}});
    }
  }
}

// A process that dies between creating a container and starting it leaves the container behind in the state
// "created"; it never ran, so there is no run to finish, and nothing else would ever remove it. Containers this
// executor created itself are left alone: one of them may be on its way to being started.
void Executor::removeAbandonedContainer(const Context& ctx, const RunInfo& container,
                                              const std::string& project) {
  auto createdAt = ParseRFC3339(label(container.labels, kLabelStartedAt));
  if (!createdAt || *createdAt >= createdAt_) return;
  logger_.Warn("removing orphaned container that never started",
               {{"container", shortID(container.id)}, {"project", project}});
  // There was no run, so there is no exit to record: the Engine reports the removal of a created container
  // as its death, and the exit handler would otherwise finish the project's run with it. The project keeps
  // the status it had and runs again.
  {
    std::lock_guard lock(mu_);
    finished_.insert(container.id);
  }
  // Never by force: a start the dead process asked for just before it died can still be under way (the list
  // above may be older than that start), and a forced removal would kill the run it began.
  auto removed = backend_->RemoveUnstarted(ctx, container.id);
  if (removed) return;
  // Not removed: the next pass looks at it afresh (adopting it if it runs, finishing it if it ended), and its
  // exit is handled like any other run's.
  {
    std::lock_guard lock(mu_);
    finished_.erase(container.id);
  }
  if (Is(removed.error(), ErrConflict())) {
    logger_.Warn("orphaned container started meanwhile; left to run",
                 {{"container", shortID(container.id)}, {"project", project}});
    return;
  }
  logger_.Warn("failed to remove container", {{"container", container.id}, {"error", removed.error()}});
}

void Executor::checkRunningContainers(const Context& ctx) {
  std::vector<std::string> recorded;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project, slot] : running_) {
      if (!slot.containerID.empty() && !handling_.contains(slot.containerID)) recorded.push_back(slot.containerID);
    }
  }
  for (const auto& id : recorded) {
    if (ctx.Done()) return;
    auto info = backend_->Inspect(ctx, id);
    if (!info) {
      if (!Is(info.error(), ErrNotFound())) continue;  // the Engine failed; look again next time
    } else {
      if (info->state != RunState::Exited) continue;
    }
    // Exited, or gone without a trace: the exit handling records either.
    handleContainerExit(ctx, id);
    wake();
  }
}

}  // namespace brasklet::executor
