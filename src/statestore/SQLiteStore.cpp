/*
 * Opens the state database, prepares it and passes later operations on to the unit for their
 * concern. Open builds the store first and then seeds through its units, so a failed seeding step
 * only has to drop the store. The units work on one Database, and some are tied more closely:
 * projects_ and trials_ are given the same transitions_, and credentials_ is given settings_. The
 * forwarding methods add no checks, locks or error context, so what callers see is the unit's own
 * result.
 */
#include "statestore/SQLiteStore.h"

namespace brasklet::statestore {

// Members are initialised in the order the header declares them, whatever the order here, so
// logger_, db_, transitions_ and settings_ must stay declared ahead of the units built from them.
// The units take *db_, the member, because the parameter db has been moved from and is null by
// then. Destruction runs in reverse, so the units go before the database. The parameter settings
// is the start-up configuration; settings_ is the store of the settings table.
SQLiteStore::SQLiteStore(std::unique_ptr<Database> db, const StoreSettings& settings, Logger logger,
                         const Clock& clock)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      transitions_(settings.HistoryKeep),
      settings_(*db_),
      jobs_(*db_, logger_),
      projects_(*db_, transitions_, logger_, clock),
      logs_(*db_, clock, settings.StreamMemoryBytes),
      history_(*db_),
      discovery_(*db_),
      credentials_(*db_, settings_, logger_),
      deliveries_(*db_),
      trials_(*db_, transitions_) {}

// A destructor cannot report the error, so it is dropped; a caller that needs it calls Close
// first, which makes this call a harmless repeat. The body runs before the members are destroyed,
// so the units still exist while the connections close.
SQLiteStore::~SQLiteStore() { (void)Close(); }

// Goes through the overload that takes a Logger, so the settings still come from the environment
// and the clock is the system clock.
Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& path) { return Open(path, DefaultLogger()); }

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& path, Logger logger, const Clock& clock) {
  return Open(path, StoreSettings::FromEnvironment(), std::move(logger), clock);
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& path, const StoreSettings& settings,
                                                       Logger logger, const Clock& clock) {
  // This error goes back unwrapped, while the seeding steps below add their own context to theirs.
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  // The constructor is private and out of reach of std::make_unique, hence the plain new, owned at
  // once. The logger is moved away here, so later steps must log through store->logger_.
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(std::move(*db), settings, std::move(logger), clock));
  // From here on the store's destructor closes the database on every failure path.
  if (auto st = store->jobs_.SeedDefaultJob(settings.DefaultJob); !st) {
    return Fail(Error::Wrap("seed default job", st.error()));
  }
  // As with the default job, a failure here ends Open: no store is returned without its webhook
  // secret ensured.
  if (auto st = store->credentials_.EnsureWebhookSecret(settings.WebhookSecret); !st) {
    return Fail(Error::Wrap("ensure webhook secret", st.error()));
  }
  // The one step whose failure does not stop Open: it is logged and the store is returned, perhaps
  // with discoveries still in the state an earlier process left. Open takes no Context, so the
  // step runs on the background one and no caller can cancel it.
  if (auto st = store->ResetOrphanedDiscoveryStatus(Context::Background()); !st) {
    store->logger_.Warn("failed to reset orphaned discovery status", {{"error", st.error()}});
  }
  return store;
}

// The Database object stays in place after closing, so the units' references to it remain valid
// and a late call gets an error instead of reaching a destroyed object.
Status SQLiteStore::Close() { return db_->Close(); }

// Changes the bound in the transitions_ object that the constructor filled from
// settings.HistoryKeep and handed to projects_ and trials_.
void SQLiteStore::SetHistoryKeep(std::int64_t keep) { transitions_.SetHistoryKeep(keep); }

// ---- settings ----

Result<std::optional<std::string>> SQLiteStore::GetSetting(std::string_view key) { return settings_.GetSetting(key); }

// Overwrites an existing value. For a value that is made once and then relied on, use
// EnsureSetting, which leaves the first one in place.
Status SQLiteStore::SetSetting(std::string_view key, std::string_view value) {
  return settings_.SetSetting(key, value);
}

Result<std::string> SQLiteStore::EnsureSetting(std::string_view key, std::string_view value) {
  return settings_.EnsureSetting(key, value);
}

// ---- jobs ----

Status SQLiteStore::CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) {
  return jobs_.CleanupWebhooks(ctx, job);
}

Result<records::RenovateJob> SQLiteStore::GetRenovateJob(const Context& ctx, std::string_view jobName) {
  return jobs_.GetRenovateJob(ctx, jobName);
}

Result<std::vector<RenovateJobIdentifier>> SQLiteStore::ListRenovateJobs(const Context& ctx) {
  return jobs_.ListRenovateJobs(ctx);
}

Result<std::vector<records::RenovateJob>> SQLiteStore::ListRenovateJobsFull(const Context& ctx) {
  return jobs_.ListRenovateJobsFull(ctx);
}

Result<std::vector<records::RenovateJob>> SQLiteStore::ListRenovateJobSpecs(const Context& ctx) {
  return jobs_.ListRenovateJobSpecs(ctx);
}

// The jobs go to the visitor instead of into a returned vector, so the Status tells only whether
// the visit succeeded.
Status SQLiteStore::VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) {
  return jobs_.VisitRenovateJobsRaw(ctx, visitor);
}

Result<std::vector<WebhookJobRoute>> SQLiteStore::ListWebhookRoutes(const Context& ctx, std::string_view project) {
  return jobs_.ListWebhookRoutes(ctx, project);
}

Status SQLiteStore::SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                                 const std::vector<std::string>& removed) {
  return jobs_.SyncWebhooks(ctx, job, removed);
}

Status SQLiteStore::UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                           const std::optional<records::RenovateExecutionOptions>& options) {
  return jobs_.UpdateExecutionOptions(ctx, job, options);
}

Status SQLiteStore::UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) {
  return jobs_.UpdateWebhookEnabled(ctx, job, enabled);
}

// ---- projects ----

Status SQLiteStore::CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) {
  // The project comes ahead of the job here and in UpdateProjectStatus, the reverse of
  // RequeueProject and GetQueuedProject.
  return projects_.CancelProjectJob(ctx, project, job);
}

// Two types share a name here: records::RenovateProjectStatus is the state to filter by, while the
// unqualified RenovateProjectStatus is the element type of the result.
Result<std::vector<RenovateProjectStatus>> SQLiteStore::GetProjectsByStatus(
    const Context& ctx, const RenovateJobIdentifier& job, const records::RenovateProjectStatus& state) {
  return projects_.GetProjectsByStatus(ctx, job, state);
}

Result<std::vector<RenovateProjectStatus>> SQLiteStore::GetProjectsForRenovateJob(const Context& ctx,
                                                                                  const RenovateJobIdentifier& job) {
  return projects_.GetProjectsForRenovateJob(ctx, job);
}

Status SQLiteStore::MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                          const std::vector<std::string>& projects) {
  return projects_.MarkProjectsScheduled(ctx, job, projects);
}

Status SQLiteStore::RequeueProject(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                   records::QueueClass cls, std::optional<Time> scheduledAt) {
  return projects_.RequeueProject(ctx, job, project, cls, scheduledAt);
}

// Takes the whole job record, where the neighbouring methods make do with its identifier.
Result<std::vector<std::string>> SQLiteStore::ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                                const std::vector<std::string>& discovered) {
  return projects_.ReconcileProjects(ctx, job, discovered);
}

Status SQLiteStore::UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                                        const RenovateStatusUpdate& update) {
  return projects_.UpdateProjectStatus(ctx, project, job, update);
}

Result<std::vector<QueuedProject>> SQLiteStore::GetQueuedProjects(const Context& ctx, const RenovateJobIdentifier& job,
                                                                 std::size_t offset, std::size_t limit) {
  return projects_.GetQueuedProjects(ctx, job, offset, limit);
}

Result<std::vector<QueueCount>> SQLiteStore::CountQueuedProjects(const Context& ctx) {
  return projects_.CountQueuedProjects(ctx);
}

Result<std::optional<QueuedProject>> SQLiteStore::GetQueuedProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                                   std::string_view project) {
  return projects_.GetQueuedProject(ctx, job, project);
}

Status SQLiteStore::UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                               const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) {
  return projects_.UpdateProjectStatusBatched(ctx, predicate, job, update);
}

// ---- run logs ----

Status SQLiteStore::StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                     std::string_view logs) {
  return logs_.StoreProjectLogs(ctx, job, project, logs);
}

Status SQLiteStore::AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                      std::string_view more) {
  return logs_.AppendProjectLogs(ctx, job, project, more);
}

// The returned stream may read from this store's database as it goes, so it must be closed before
// the store is destroyed.
Result<std::unique_ptr<ReadCloser>> SQLiteStore::StreamLogsForProject(const Context& ctx,
                                                                      const RenovateJobIdentifier& job,
                                                                      std::string_view project) {
  return logs_.StreamLogsForProject(ctx, job, project);
}

// ---- run history ----

Result<std::vector<records::RunHistoryEntry>> SQLiteStore::GetProjectHistory(const Context& ctx,
                                                                             const RenovateJobIdentifier& job,
                                                                             std::string_view project, int limit,
                                                                             std::int64_t beforeID) {
  return history_.GetProjectHistory(ctx, job, project, limit, beforeID);
}

// Both bounds have the type Time, so swapping from and to still compiles; keep the order when
// forwarding.
Result<records::HistorySummary> SQLiteStore::GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job,
                                                               Time from, Time to) {
  return history_.GetHistorySummary(ctx, job, from, to);
}

Result<std::int64_t> SQLiteStore::PruneHistory(const Context& ctx, Time before) {
  return history_.PruneHistory(ctx, before);
}

Result<std::vector<records::StaleCount>> SQLiteStore::CountStaleProjects(const Context& ctx, Time successBefore) {
  return history_.CountStaleProjects(ctx, successBefore);
}

// ---- discovery states ----

Result<std::optional<DiscoveryStatus>> SQLiteStore::GetDiscoveryStatus(const Context& ctx, std::string_view jobName) {
  return discovery_.GetDiscoveryStatus(ctx, jobName);
}

// Open runs this once for each store it opens, and treats a failure as a warning; other callers
// get the Status and decide for themselves.
Status SQLiteStore::ResetOrphanedDiscoveryStatus(const Context& ctx) {
  return discovery_.ResetOrphanedDiscoveryStatus(ctx);
}

// The three text arguments share one type and so do the two optional times, so the compiler will
// not notice a swapped pair.
Status SQLiteStore::SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                                       std::optional<Time> startedAt, std::optional<Time> completedAt,
                                       std::string_view errorMessage) {
  return discovery_.SetDiscoveryStatus(ctx, jobName, status, startedAt, completedAt, errorMessage);
}

// ---- webhook credentials ----

Result<std::vector<std::string>> SQLiteStore::WebhookTokens(const Context& ctx, const RenovateJobIdentifier& job) {
  return credentials_.WebhookTokens(ctx, job);
}

// Here too at and forgetBefore are both of type Time, and only their position tells them apart.
Result<bool> SQLiteStore::RememberDelivery(const Context& ctx, std::string_view id, Time at, Time forgetBefore,
                                           std::int64_t capacity) {
  return deliveries_.RememberDelivery(ctx, id, at, forgetBefore, capacity);
}

Status SQLiteStore::ForgetDelivery(const Context& ctx, std::string_view id) {
  return deliveries_.ForgetDelivery(ctx, id);
}

}  // namespace brasklet::statestore
