// SQLiteStore: the state store, everything the service remembers across restarts, in one SQLite file.
//
// The service entry opens it once at start-up (Open: the database and its migrations, the default job, the
// webhook secret, the reset of interrupted discoveries) and closes it last; in between the executor, the
// discovery agent, the HTTP API, the webhook intake and the cron cycle use it through the narrow interfaces
// they hold (JobStore, ProjectStore, RunLogStore, HistoryStore, DiscoveryStateStore, WebhookCredentialStore,
// WebhookDeliveryStore, SettingsStore), all of which it implements, as RenovateJobManager and SettingsStore.
//
// It owns the Database (one write connection under its write lock, pools of read connections beside it) and
// one unit per concern on it, and forwards each operation to its unit. It holds no lock of its own but the
// one that makes Close idempotent; the units' locking is stated with them. No lock of the store is held while
// the caller's code runs. All public members are safe to call from any thread; Close is idempotent and must
// not race with other calls (the service closes the store after everything that uses it has stopped).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logger.h"
#include "core/Time.h"
#include "statestore/Database.h"
#include "statestore/ProjectTransitions.h"
#include "statestore/RenovateJobManager.h"
#include "statestore/SQLiteDiscoveryStateStore.h"
#include "statestore/SQLiteHistoryStore.h"
#include "statestore/SQLiteJobStore.h"
#include "statestore/SQLiteProjectStore.h"
#include "statestore/SQLiteRunLogStore.h"
#include "statestore/SQLiteSettingsStore.h"
#include "statestore/SQLiteTrialStore.h"
#include "statestore/SQLiteWebhookCredentialStore.h"
#include "statestore/SQLiteWebhookDeliveryStore.h"
#include "statestore/SettingsStore.h"
#include "statestore/StoreSettings.h"

namespace brasklet::statestore {

class SQLiteStore final : public RenovateJobManager, public SettingsStore {
 public:
  // How many read-only connections may be open at once.
  static constexpr std::size_t kMaxReadConnections = Database::kMaxReadConnections;
  // Connections kept for reading stored logs in place; a stream that finds them all busy gets a copy.
  static constexpr std::size_t kMaxLogConnections = Database::kMaxLogConnections;
  static constexpr std::int64_t kDefaultHistoryKeep = ProjectTransitions::kDefaultHistoryKeep;

  // Opens the database at `path` (creating the file when missing, not its folder) and prepares it for use
  // with `settings`. Errors carry the failing step's context ("open write db: ...", "run migrations: ...",
  // ...); whatever was opened is closed again. `clock` (the time columns, the hold of a log stream's snapshot)
  // must outlive the store.
  static Result<std::unique_ptr<SQLiteStore>> Open(const std::string& path, const StoreSettings& settings,
                                                   Logger logger, const Clock& clock = SystemClock::Instance());
  // The same with the settings of StoreSettings::FromEnvironment() (the default history bound).
  static Result<std::unique_ptr<SQLiteStore>> Open(const std::string& path, Logger logger,
                                                   const Clock& clock = SystemClock::Instance());
  // The same with the process-wide default logger.
  static Result<std::unique_ptr<SQLiteStore>> Open(const std::string& path);

  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Closes the read connections, then the write connection; returns the first error of the reads' close,
  // else the write connection's. Idempotent; operations after it fail with "sql: database is closed".
  Status Close();

  // How many runs the history keeps per project (at least 1; below: kDefaultHistoryKeep).
  void SetHistoryKeep(std::int64_t keep);

  // The trials of candidate runner images, for the image rollout and the API.
  TrialStore& Trials() { return trials_; }

  // SettingsStore
  Result<std::optional<std::string>> GetSetting(std::string_view key) override;
  Status SetSetting(std::string_view key, std::string_view value) override;
  Result<std::string> EnsureSetting(std::string_view key, std::string_view value) override;

  // JobStore
  Status CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) override;
  Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) override;
  Result<std::vector<RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobSpecs(const Context& ctx) override;
  Status VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) override;
  Result<std::vector<WebhookJobRoute>> ListWebhookRoutes(const Context& ctx, std::string_view project) override;
  Status SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                      const std::vector<std::string>& removed) override;
  Status UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                const std::optional<records::RenovateExecutionOptions>& options) override;
  Status UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) override;

  // ProjectStore
  Status CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) override;
  Result<std::vector<QueuedProject>> GetQueuedProjects(const Context& ctx, const RenovateJobIdentifier& job,
                                                       std::size_t offset, std::size_t limit) override;
  Result<std::vector<QueueCount>> CountQueuedProjects(const Context& ctx) override;
  Result<std::optional<QueuedProject>> GetQueuedProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                        std::string_view project) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsByStatus(const Context& ctx, const RenovateJobIdentifier& job,
                                                                 const records::RenovateProjectStatus& state) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsForRenovateJob(const Context& ctx,
                                                                       const RenovateJobIdentifier& job) override;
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

  // RunLogStore
  Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                          std::string_view logs) override;
  Status AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                           std::string_view more) override;
  Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                           std::string_view project) override;

  // HistoryStore
  Result<std::vector<records::RunHistoryEntry>> GetProjectHistory(const Context& ctx, const RenovateJobIdentifier& job,
                                                                  std::string_view project, int limit,
                                                                  std::int64_t beforeID) override;
  Result<records::HistorySummary> GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job, Time from,
                                                    Time to) override;
  Result<std::int64_t> PruneHistory(const Context& ctx, Time before) override;
  Result<std::vector<records::StaleCount>> CountStaleProjects(const Context& ctx, Time successBefore) override;

  // DiscoveryStateStore
  Result<std::optional<DiscoveryStatus>> GetDiscoveryStatus(const Context& ctx, std::string_view jobName) override;
  Status ResetOrphanedDiscoveryStatus(const Context& ctx) override;
  Status SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                            std::optional<Time> startedAt, std::optional<Time> completedAt,
                            std::string_view errorMessage) override;

  // WebhookCredentialStore
  Result<std::vector<std::string>> WebhookTokens(const Context& ctx, const RenovateJobIdentifier& job) override;

  // WebhookDeliveryStore
  Result<bool> RememberDelivery(const Context& ctx, std::string_view id, Time at, Time forgetBefore,
                                std::int64_t capacity) override;
  Status ForgetDelivery(const Context& ctx, std::string_view id) override;

 private:
  SQLiteStore(std::unique_ptr<Database> db, const StoreSettings& settings, Logger logger, const Clock& clock);

  const Logger logger_;
  std::unique_ptr<Database> db_;
  ProjectTransitions transitions_;
  SQLiteSettingsStore settings_;
  SQLiteJobStore jobs_;
  SQLiteProjectStore projects_;
  SQLiteRunLogStore logs_;
  SQLiteHistoryStore history_;
  SQLiteDiscoveryStateStore discovery_;
  SQLiteWebhookCredentialStore credentials_;
  SQLiteWebhookDeliveryStore deliveries_;
  SQLiteTrialStore trials_;
};

}  // namespace brasklet::statestore
