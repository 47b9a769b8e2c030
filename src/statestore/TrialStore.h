// TrialStore: the trials of candidate runner images in the run history. A trial is a run of a project on a
// candidate image that leaves the project itself alone (status, results, last success, last log); its row
// sits in the project's history marked as a trial, and its log is kept apart from the project's own.
//
// The image rollout writes and reads it; the HTTP API reads the trials' logs. SQLiteTrialStore implements it
// on the database. Every operation is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

// A project's last run that was not a trial, as a trial's yardstick.
struct LastRealRun {
  std::string Job;
  std::string Project;
  records::RunHistoryEntry Run;
};

class TrialStore {
 public:
  virtual ~TrialStore() = default;

  // Appends the trial's row (marked as a trial whatever `run` says) and its log in one transaction; returns
  // the row's id. The project's row is not touched.
  virtual Result<std::int64_t> RecordTrialRun(const Context& ctx, const RenovateJobIdentifier& job,
                                              std::string_view project, const records::RunHistoryEntry& run,
                                              std::string_view log) = 0;
  // The log of a trial row; ErrNotFound() when there is none.
  virtual Result<std::string> GetTrialLog(const Context& ctx, std::int64_t historyID) = 0;
  // For every project of every job, its last run that was not a trial, when that run completed on `image`
  // and finished at or after `since`.
  virtual Result<std::vector<LastRealRun>> LastSuccessesOn(const Context& ctx, std::string_view image, Time since) = 0;
};

}  // namespace brasklet::statestore
