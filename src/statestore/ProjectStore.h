// ProjectStore: the projects of the jobs and their statuses, as the executor, the discovery agent, the HTTP
// API, the webhook intake and the cron cycle read and write them.
//
// SQLiteProjectStore implements it on the database, with the rules of the conditional status writes in
// ProjectTransitions. Every operation takes the caller's Context first and is safe to call from many threads
// at once; records returned belong to the caller. Note the argument order: the project name comes before the
// job.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class ProjectStore {
 public:
  virtual ~ProjectStore() = default;

  // Also drops a pending re-run request: the user asked the project to stop.
  virtual Status CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) = 0;
  virtual Result<std::vector<RenovateProjectStatus>> GetProjectsByStatus(
      const Context& ctx, const RenovateJobIdentifier& job, const records::RenovateProjectStatus& state) = 0;
  // The job's "scheduled" projects in queue order (QueuedProject), `limit` of them from the `offset`-th on.
  // The store reads them from an index in that order, so a page costs the same however long the queue is.
  // This default reads every scheduled row and orders them by priority alone.
  virtual Result<std::vector<QueuedProject>> GetQueuedProjects(const Context& ctx, const RenovateJobIdentifier& job,
                                                               std::size_t offset, std::size_t limit);
  // The waiting projects of every job by class, for the queue's metrics; this default knows of none.
  virtual Result<std::vector<QueueCount>> CountQueuedProjects(const Context& ctx);
  // One project's place in the queue when it waits (nullopt when it does not); this default knows of none.
  virtual Result<std::optional<QueuedProject>> GetQueuedProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                                std::string_view project);
  virtual Result<std::vector<RenovateProjectStatus>> GetProjectsForRenovateJob(const Context& ctx,
                                                                               const RenovateJobIdentifier& job) = 0;
  // The cron hand-over: marks the named projects of the job "scheduled" (as UpdateProjectStatus does) in one
  // transaction, leaving alone those that are "running" at the time of the write (no re-run request: the
  // schedule is not a trigger). ErrProjectNotFound when a name matched no row; the others are written all
  // the same. This default reads the projects first and writes one after another, so it is neither atomic
  // nor free of the race the real store closes.
  virtual Status MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                       const std::vector<std::string>& projects);
  // A run that never got its turn (the process of its batch died or was stopped before it reached it) goes back
  // to "scheduled" as if it had not started: only a project stored "running" is touched. It keeps the higher
  // of its stored priority (a trigger that came while it ran raised it) and `cls`, and the time it waits
  // from is the stored one when that priority is the higher and has a time, else `scheduledAt` (the original
  // request's time, so it keeps its place in the queue), else now. A re-run request noted meanwhile is
  // answered by the run it now waits for. last_run stays the time the run was marked "running" and the
  // results stay as that write cleared them: what was there before is not known any more. No history row.
  // ErrProjectNotFound when no project of that name is "running". This default reads the project first and
  // then writes "scheduled" through UpdateProjectStatus, so it is not atomic, and on a store whose
  // "scheduled" only takes note of a trigger over a running project it only takes that note.
  virtual Status RequeueProject(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                records::QueueClass cls, std::optional<Time> scheduledAt);
  virtual Result<std::vector<std::string>> ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                             const std::vector<std::string>& discovered) = 0;
  virtual Status UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                                     const RenovateStatusUpdate& update) = 0;
  virtual Status UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                            const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) = 0;
};

}  // namespace brasklet::statestore
