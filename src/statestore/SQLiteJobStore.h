// SQLiteJobStore: the jobs (table renovate_jobs) on the state database, and the seed of the default job.
//
// SQLiteStore owns it and seeds the default job through it while it opens; afterwards it is used through
// JobStore. Reads borrow a pooled read connection, writes go through the database's write lock; the logger is
// only written to. All members are safe from any thread. The database must outlive it.
#pragma once

#include "core/Logger.h"
#include "statestore/Database.h"
#include "statestore/JobStore.h"
#include "statestore/StoreSettings.h"

namespace brasklet::statestore {

class SQLiteJobStore final : public JobStore {
 public:
  SQLiteJobStore(Database& db, Logger logger) : db_(db), logger_(std::move(logger)) {}

  // Inserts the default job when the database has no job; the count and the insert are one transaction.
  Status SeedDefaultJob(const DefaultJobSeed& seed);

  Status CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) override;
  Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) override;
  Result<std::vector<RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobSpecs(const Context& ctx) override;
  Status VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) override;
  // One statement over the job rows and the projects' unique (job, name) index: the cost does not grow with
  // the number of projects or the size of their stored results.
  Result<std::vector<WebhookJobRoute>> ListWebhookRoutes(const Context& ctx, std::string_view project) override;
  Status SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                      const std::vector<std::string>& removed) override;
  Status UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                const std::optional<records::RenovateExecutionOptions>& options) override;
  Status UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) override;

 private:
  Result<std::vector<records::RenovateJob>> readJobs(SqliteConnection& conn, const std::string* onlyName,
                                                     bool withProjects = true);

  Database& db_;
  const Logger logger_;
};

}  // namespace brasklet::statestore
