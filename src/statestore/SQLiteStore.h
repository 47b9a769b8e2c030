// SQLiteStore: the state store, everything the service remembers across restarts, in one SQLite file.
//
// The service entry opens it once at start-up (Open: connections, migrations, the default job, the webhook
// secret, the reset of interrupted discoveries) and closes it last; in between the executor, the discovery
// agent, the HTTP API and the webhook intake use it through RenovateJobManager.
//
// It owns one write connection and a small pool of read-only connections. Every statement that changes data
// and every transaction runs on the write connection while writeMu_ is held, so writes run one after another;
// reads borrow a pooled connection and run beside the writer (WAL) and beside each other. No lock of the
// store is held while the caller's code runs (the predicate of UpdateProjectStatusBatched runs before the
// write lock is taken). webhookTokens_ is filled before Open returns and only read afterwards, so the
// credential checks take no lock. All public members are safe to call from any thread; Close is idempotent and
// must not race with other calls (the service closes the store after everything that uses it has stopped).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logger.h"
#include "core/Time.h"
#include "statestore/ReadConnectionPool.h"
#include "statestore/RenovateJobManager.h"
#include "statestore/SqliteConnection.h"

namespace brasklet::statestore {

class SQLiteStore final : public RenovateJobManager {
 public:
  // How many read-only connections may be open at once.
  static constexpr std::size_t kMaxReadConnections = 4;
  // Connections kept for reading stored logs in place; a stream that finds them all busy gets a copy.
  static constexpr std::size_t kMaxLogConnections = 4;

  // Opens the database at `path` (creating the file and its folder when missing) and prepares it for use.
  // Errors carry the failing step's context ("open write db: ...", "run migrations: ...", ...); whatever was
  // opened is closed again. `clock` (the freshness of signature timestamps) must outlive the store.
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

  // A named setting; no value when there is no row.
  Result<std::optional<std::string>> GetSetting(std::string_view key);
  Status SetSetting(std::string_view key, std::string_view value);
  // Stores `value` under `key` unless the key has a value already, and returns the value the key now holds:
  // processes that do this at once on one database all get the same value.
  Result<std::string> EnsureSetting(std::string_view key, std::string_view value);

  // How many runs the history keeps per project (at least 1). Open reads BRASKLET_HISTORY_KEEP (default 100).
  void SetHistoryKeep(std::int64_t keep);

  // RenovateJobManager
  Status CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) override;
  Status CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) override;
  Result<std::optional<DiscoveryStatus>> GetDiscoveryStatus(const Context& ctx, std::string_view jobName) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsByStatus(const Context& ctx, const RenovateJobIdentifier& job,
                                                                 const records::RenovateProjectStatus& state) override;
  Result<std::vector<RenovateProjectStatus>> GetProjectsForRenovateJob(const Context& ctx,
                                                                       const RenovateJobIdentifier& job) override;
  Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) override;
  Result<bool> IsWebhookSignatureValid(const Context& ctx, const RenovateJobIdentifier& job,
                                       std::string_view signature, std::string_view body) override;
  Result<bool> IsWebhookStandardSignatureValid(const Context& ctx, const RenovateJobIdentifier& job,
                                               std::string_view messageId, std::string_view timestamp,
                                               std::string_view signatures, std::string_view body) override;
  Result<bool> IsWebhookTokenValid(const Context& ctx, const RenovateJobIdentifier& job,
                                   std::string_view token) override;
  Result<std::vector<RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) override;
  Status VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) override;
  Result<std::vector<records::RenovateJob>> ListRenovateJobSpecs(const Context& ctx) override;
  Status MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                               const std::vector<std::string>& projects) override;
  // One statement over the job rows and the projects' unique (job, name) index: the cost does not grow with
  // the number of projects or the size of their stored results.
  Result<std::vector<WebhookJobRoute>> ListWebhookRoutes(const Context& ctx, std::string_view project) override;
  Result<std::vector<std::string>> ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                     const std::vector<std::string>& discovered) override;
  Status ResetOrphanedDiscoveryStatus(const Context& ctx) override;
  Status SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                            std::optional<Time> startedAt, std::optional<Time> completedAt,
                            std::string_view errorMessage) override;
  Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                          std::string_view logs) override;
  Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                           std::string_view project) override;
  Status SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                      const std::vector<std::string>& removed) override;
  Status UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                const std::optional<records::RenovateExecutionOptions>& options) override;
  Status UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                             const RenovateStatusUpdate& update) override;
  Status UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                    const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) override;
  Status UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) override;
  Result<std::vector<records::RunHistoryEntry>> GetProjectHistory(const Context& ctx, const RenovateJobIdentifier& job,
                                                                  std::string_view project, int limit,
                                                                  std::int64_t beforeID) override;
  Result<records::HistorySummary> GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job, Time from,
                                                    Time to) override;
  // Job by job through the (job, finished) index, so the sweep reads only what it drops.
  Result<std::int64_t> PruneHistory(const Context& ctx, Time before) override;
  Result<std::vector<records::StaleCount>> CountStaleProjects(const Context& ctx, Time successBefore) override;

  static constexpr std::int64_t kDefaultHistoryKeep = 100;

 private:
  Result<std::unique_ptr<ReadCloser>> copyProjectLogs(const RenovateJobIdentifier& job, std::string_view project);
  struct ProjectRow;

  SQLiteStore(std::string path, Logger logger, const Clock& clock, SqliteConnection writeDB,
              SqliteConnection firstReader);

  Status seedDefaultJob();
  Status ensureWebhookSecret();

  // Runs `fn` with the write connection while holding writeMu_.
  template <class F>
  auto withWriter(F&& fn) -> decltype(fn(std::declval<SqliteConnection&>()));
  Status execWrite(std::string_view sql, std::initializer_list<SqlValue> values, std::int64_t* changed = nullptr);
  Status appendHistory(SqliteConnection& conn, std::string_view jobName, std::string_view project,
                       const records::RunHistoryEntry& run);

  Result<std::vector<ProjectRow>> loadProjects(SqliteConnection& conn, std::string_view jobName,
                                               const records::RenovateProjectStatus* state);
  Result<std::vector<records::RenovateJob>> readJobs(SqliteConnection& conn, const std::string* onlyName,
                                                bool withProjects = true);

  const std::string path_;
  const Logger logger_;
  const Clock* clock_;
  std::mutex writeMu_;
  SqliteConnection writeDB_;  // guarded by writeMu_
  ReadConnectionPool readDB_;
  ReadConnectionPool logReaders_;
  std::vector<std::string> webhookTokens_;  // written only inside Open
  std::atomic<std::int64_t> historyKeep_{kDefaultHistoryKeep};
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
};

}  // namespace brasklet::statestore
