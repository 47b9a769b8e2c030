// SQLiteTrialStore: TrialStore on the state database (rows of execution_history with trial = 1, logs in
// trial_logs). Rows are appended through ProjectTransitions, so a trial is pruned like any run of its project.
//
// SQLiteStore owns it. All members are safe from any thread. The database and the transitions must outlive it.
#pragma once

#include "statestore/Database.h"
#include "statestore/ProjectTransitions.h"
#include "statestore/TrialStore.h"

namespace brasklet::statestore {

class SQLiteTrialStore final : public TrialStore {
 public:
  SQLiteTrialStore(Database& db, const ProjectTransitions& transitions) : db_(db), transitions_(transitions) {}

  Result<std::int64_t> RecordTrialRun(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                      const records::RunHistoryEntry& run, std::string_view log) override;
  Result<std::string> GetTrialLog(const Context& ctx, std::int64_t historyID) override;
  Result<std::vector<LastRealRun>> LastSuccessesOn(const Context& ctx, std::string_view image, Time since) override;

 private:
  Database& db_;
  const ProjectTransitions& transitions_;
};

}  // namespace brasklet::statestore
