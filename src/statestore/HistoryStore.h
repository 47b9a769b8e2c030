// HistoryStore: the run history, read by the HTTP API and swept and counted by the cron cycle. Runs are
// written with a run's final status (RenovateStatusUpdate::History, ProjectStore).
//
// SQLiteHistoryStore implements it on the database. Every operation is safe to call from many threads at
// once. The defaults keep no history: empty answers, nothing pruned.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // A project's runs, newest first: at most `limit` of them, and only those with an id below `beforeID`
  // when it is above 0.
  virtual Result<std::vector<records::RunHistoryEntry>> GetProjectHistory(const Context& ctx,
                                                                          const RenovateJobIdentifier& job,
                                                                          std::string_view project, int limit,
                                                                          std::int64_t beforeID);
  // The job's runs that finished from the UTC day of `from` to that of `to`, counted per day (every day
  // present, oldest first), and the last success of each of its current projects.
  virtual Result<records::HistorySummary> GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job,
                                                            Time from, Time to);
  // Drops every run that finished before `before` (removed projects' runs included); returns how many.
  virtual Result<std::int64_t> PruneHistory(const Context& ctx, Time before);
  // For every job: its projects whose last success is before `successBefore`, and those without one.
  virtual Result<std::vector<records::StaleCount>> CountStaleProjects(const Context& ctx, Time successBefore);
};

}  // namespace brasklet::statestore
