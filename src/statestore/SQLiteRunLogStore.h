// SQLiteRunLogStore: the last run log of each project (table job_logs) on the state database.
//
// SQLiteStore owns it; it is used through RunLogStore. A stream reads the log in place on one of the
// database's log connections, within one read transaction, or gets a copy when all of them are busy. All
// members are safe from any thread. The database and the clock must outlive it and every stream it returned.
#pragma once

#include "core/Time.h"
#include "statestore/Database.h"
#include "statestore/RunLogStore.h"

namespace brasklet::statestore {

class SQLiteRunLogStore final : public RunLogStore {
 public:
  SQLiteRunLogStore(Database& db, const Clock& clock) : db_(db), clock_(&clock) {}

  Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                          std::string_view logs) override;
  Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                           std::string_view project) override;

 private:
  Result<std::unique_ptr<ReadCloser>> copyProjectLogs(const RenovateJobIdentifier& job, std::string_view project);

  Database& db_;
  const Clock* clock_;
};

}  // namespace brasklet::statestore
