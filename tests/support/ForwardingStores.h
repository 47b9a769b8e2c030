// Test doubles of the store's narrow interfaces that hand every operation to a real store, for a test that
// watches or steers a few calls and overrides only those. Only the operations every store must implement
// are forwarded; the ones with a default (ListRenovateJobSpecs, VisitRenovateJobsRaw, ListWebhookRoutes,
// MarkProjectsScheduled) take that default, so they reach the real store through the forwarded operations
// and a double that watches ListRenovateJobsFull or UpdateProjectStatus sees them too. RequeueProject has a
// default as well but is forwarded: through the real store's rules that default would only note a re-run.
// Safe from any thread as far as the real store is.
#pragma once

#include "statestore/JobStore.h"
#include "statestore/ProjectStore.h"

namespace brasklet::testsupport {

class ForwardingJobStore : public statestore::JobStore {
 public:
  explicit ForwardingJobStore(statestore::JobStore& real) : realJobs_(real) {}

  Status CleanupWebhooks(const Context& ctx, const statestore::RenovateJobIdentifier& job) override {
    return realJobs_.CleanupWebhooks(ctx, job);
  }
  Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) override {
    return realJobs_.GetRenovateJob(ctx, jobName);
  }
  Result<std::vector<statestore::RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) override {
    return realJobs_.ListRenovateJobs(ctx);
  }
  Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) override {
    return realJobs_.ListRenovateJobsFull(ctx);
  }
  Status SyncWebhooks(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                      const std::vector<std::string>& removed) override {
    return realJobs_.SyncWebhooks(ctx, job, removed);
  }
  Status UpdateExecutionOptions(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                const std::optional<records::RenovateExecutionOptions>& options) override {
    return realJobs_.UpdateExecutionOptions(ctx, job, options);
  }
  Status UpdateWebhookEnabled(const Context& ctx, const statestore::RenovateJobIdentifier& job, bool enabled) override {
    return realJobs_.UpdateWebhookEnabled(ctx, job, enabled);
  }

 private:
  statestore::JobStore& realJobs_;
};

class ForwardingProjectStore : public statestore::ProjectStore {
 public:
  explicit ForwardingProjectStore(statestore::ProjectStore& real) : realProjects_(real) {}

  Status CancelProjectJob(const Context& ctx, std::string_view project,
                          const statestore::RenovateJobIdentifier& job) override {
    return realProjects_.CancelProjectJob(ctx, project, job);
  }
  Result<std::vector<statestore::RenovateProjectStatus>> GetProjectsByStatus(
      const Context& ctx, const statestore::RenovateJobIdentifier& job,
      const records::RenovateProjectStatus& state) override {
    return realProjects_.GetProjectsByStatus(ctx, job, state);
  }
  Result<std::vector<statestore::RenovateProjectStatus>> GetProjectsForRenovateJob(
      const Context& ctx, const statestore::RenovateJobIdentifier& job) override {
    return realProjects_.GetProjectsForRenovateJob(ctx, job);
  }
  Result<std::vector<statestore::QueuedProject>> GetQueuedProjects(const Context& ctx,
                                                                   const statestore::RenovateJobIdentifier& job,
                                                                   std::size_t offset, std::size_t limit) override {
    return realProjects_.GetQueuedProjects(ctx, job, offset, limit);
  }
  Result<std::vector<statestore::QueueCount>> CountQueuedProjects(const Context& ctx) override {
    return realProjects_.CountQueuedProjects(ctx);
  }
  Result<std::optional<statestore::QueuedProject>> GetQueuedProject(const Context& ctx,
                                                                    const statestore::RenovateJobIdentifier& job,
                                                                    std::string_view project) override {
    return realProjects_.GetQueuedProject(ctx, job, project);
  }
  Status RequeueProject(const Context& ctx, const statestore::RenovateJobIdentifier& job, std::string_view project,
                        records::QueueClass cls, std::optional<Time> scheduledAt) override {
    return realProjects_.RequeueProject(ctx, job, project, cls, scheduledAt);
  }
  Result<std::vector<std::string>> ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                     const std::vector<std::string>& discovered) override {
    return realProjects_.ReconcileProjects(ctx, job, discovered);
  }
  Status UpdateProjectStatus(const Context& ctx, std::string_view project, const statestore::RenovateJobIdentifier& job,
                             const statestore::RenovateStatusUpdate& update) override {
    return realProjects_.UpdateProjectStatus(ctx, project, job, update);
  }
  Status UpdateProjectStatusBatched(const Context& ctx, const statestore::ProjectPredicate& predicate,
                                    const statestore::RenovateJobIdentifier& job,
                                    const statestore::RenovateStatusUpdate& update) override {
    return realProjects_.UpdateProjectStatusBatched(ctx, predicate, job, update);
  }

 private:
  statestore::ProjectStore& realProjects_;
};

}  // namespace brasklet::testsupport
