// SQLiteProjectStore: the projects (table projects) on the state database: their lists, their status
// writes, the reconciliation with a discovery's list and cancellation.
//
// SQLiteStore owns it; it is used through ProjectStore. The conditional status writes and the history that
// goes with a run's final status are ProjectTransitions' statements, run here in one transaction on the
// write connection. Reads borrow a pooled read connection; no lock is held while a caller's predicate runs.
// All members are safe from any thread. The database, the transitions and the clock must outlive it.
#pragma once

#include "core/Logger.h"
#include "core/Time.h"
#include "statestore/Database.h"
#include "statestore/ProjectStore.h"
#include "statestore/ProjectTransitions.h"

namespace brasklet::statestore {

class SQLiteProjectStore final : public ProjectStore {
 public:
  SQLiteProjectStore(Database& db, const ProjectTransitions& transitions, Logger logger, const Clock& clock)
      : db_(db), transitions_(transitions), logger_(std::move(logger)), clock_(&clock) {}

  Status CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsByStatus(const Context& ctx, const RenovateJobIdentifier& job,
                                                                 const records::RenovateProjectStatus& state) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsForRenovateJob(const Context& ctx,
                                                                       const RenovateJobIdentifier& job) override;
  Result<std::vector<QueuedProject>> GetQueuedProjects(const Context& ctx, const RenovateJobIdentifier& job,
                                                       std::size_t offset, std::size_t limit) override;
  Result<std::vector<QueueCount>> CountQueuedProjects(const Context& ctx) override;
  Result<std::optional<QueuedProject>> GetQueuedProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                        std::string_view project) override;
  Status MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                               const std::vector<std::string>& projects) override;
  Status RequeueProject(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                        records::QueueClass cls, std::optional<Time> scheduledAt) override;
  Result<std::vector<std::string>> ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                     const std::vector<std::string>& discovered) override;
  Status UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                             const RenovateStatusUpdate& update) override;
  Status UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                    const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) override;

 private:
  Database& db_;
  const ProjectTransitions& transitions_;
  const Logger logger_;
  const Clock* clock_;
};

}  // namespace brasklet::statestore
