// ProjectTransitions: the rules of a project's status writes, as SQL that checks the row's current state and
// writes it in one statement, and the run history appended in the same transaction as a run's final status.
//
// SQLiteProjectStore holds one and runs its statements on the write connection it holds under the database's
// write lock. The rules (RenovateStatusUpdate says them whole): a trigger ("scheduled") over a running project
// only records a re-run request; a run's final status over a project with a request, or one set "scheduled"
// again meanwhile, leaves it "scheduled"; a run's start uses the request up; the cron hand-over leaves running
// projects alone; a "scheduled" carries its queue class, which raises a waiting project's and never lowers
// it, and a run's start clears it. The kept number of runs is an atomic, so SetHistoryKeep and AppendHistory are safe from any
// thread; the statements are constants.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "statestore/SqliteConnection.h"
#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class ProjectTransitions {
 public:
  static constexpr std::int64_t kDefaultHistoryKeep = 100;

  // `historyKeep`: how many runs the history keeps per project; below 1: kDefaultHistoryKeep.
  explicit ProjectTransitions(std::int64_t historyKeep = kDefaultHistoryKeep);

  void SetHistoryKeep(std::int64_t keep);

  // The statement that writes `status` over one project row. Each binds the same eight values: status,
  // last_run, duration, renovate_result_status, pr_activity, log_issues, job_name, full_name.
  static std::string_view StatementFor(const records::RenovateProjectStatus& status);
  // The cron hand-over's "scheduled", with the same eight values and the class: it changes no running project.
  static std::string_view ScheduleIdleStatement();
  // A run that never got its turn goes back to "scheduled": binds job_name, full_name, the class's priority
  // and the time it waits from when the stored priority is not the higher; changes only a "running" row.
  static std::string_view RequeueStatement();
  // Whether the statement for `status` binds a ninth value, the request's class (its stored priority).
  static bool BindsClass(const records::RenovateProjectStatus& status);

  // Appends `run` to the history of the project inside the caller's transaction on `conn`, counts it in its
  // day, makes a completed run the project's last success, and drops the project's runs beyond the kept
  // number.
  Status AppendHistory(SqliteConnection& conn, std::string_view jobName, std::string_view project,
                       const records::RunHistoryEntry& run) const;

 private:
  std::atomic<std::int64_t> historyKeep_{kDefaultHistoryKeep};
};

}  // namespace brasklet::statestore
