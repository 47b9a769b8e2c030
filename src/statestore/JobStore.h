// JobStore: the store's jobs, as the executor's dispatch, the HTTP API, the webhook intake and the cron
// cycle read and change them.
//
// SQLiteJobStore implements it on the database; SQLiteStore hands that out. Every operation takes the
// caller's Context first and is safe to call from many threads at once; records returned belong to the caller.
// The defaults here derive the cheaper reads from ListRenovateJobsFull, so a test double need only list jobs.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class JobStore {
 public:
  virtual ~JobStore() = default;

  virtual Status CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) = 0;
  virtual Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) = 0;
  virtual Result<std::vector<RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) = 0;
  virtual Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) = 0;
  // Every job in the order of ListRenovateJobsFull without its projects (Status.Projects empty): the dispatch
  // pass reads this on every pass, so an implementation should not read the projects for it; this default
  // derives it from ListRenovateJobsFull.
  virtual Result<std::vector<records::RenovateJob>> ListRenovateJobSpecs(const Context& ctx);
  // Every job with its projects as raw rows, handed to `visitor` as they are read; ends early with the
  // context's error when `ctx` ends meanwhile. The HTTP job list reads this on every UI refresh; this default
  // derives it from ListRenovateJobsFull, encoding the parsed results.
  virtual Status VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor);
  // Every job in the order of ListRenovateJobsFull, with HasProject telling whether the job holds a project
  // named exactly `project`. The webhook intake asks this on every delivery, so an implementation should not
  // read the projects' results for it; this default derives it from ListRenovateJobsFull.
  virtual Result<std::vector<WebhookJobRoute>> ListWebhookRoutes(const Context& ctx, std::string_view project);
  virtual Status SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                              const std::vector<std::string>& removed) = 0;
  virtual Status UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                        const std::optional<records::RenovateExecutionOptions>& options) = 0;
  virtual Status UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) = 0;
};

}  // namespace brasklet::statestore
