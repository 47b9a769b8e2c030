// SQLiteHistoryStore: the run history (tables execution_history and execution_history_days) on the state
// database: a project's runs, the daily summary, the age sweep and the stale counts. Runs are appended by
// ProjectTransitions with a run's final status.
//
// SQLiteStore owns it; it is used through HistoryStore. All members are safe from any thread. The database
// must outlive it.
#pragma once

#include "statestore/Database.h"
#include "statestore/HistoryStore.h"

namespace brasklet::statestore {

class SQLiteHistoryStore final : public HistoryStore {
 public:
  explicit SQLiteHistoryStore(Database& db) : db_(db) {}

  Result<std::vector<records::RunHistoryEntry>> GetProjectHistory(const Context& ctx, const RenovateJobIdentifier& job,
                                                                  std::string_view project, int limit,
                                                                  std::int64_t beforeID) override;
  Result<records::HistorySummary> GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job, Time from,
                                                    Time to) override;
  // Job by job through the (job, finished) index, so the sweep reads only what it drops.
  Result<std::int64_t> PruneHistory(const Context& ctx, Time before) override;
  Result<std::vector<records::StaleCount>> CountStaleProjects(const Context& ctx, Time successBefore) override;

 private:
  Database& db_;
};

}  // namespace brasklet::statestore
