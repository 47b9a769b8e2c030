// RunLogStore: the last run log of each project, written by the executor when a run ends and streamed by
// the HTTP API.
//
// SQLiteRunLogStore implements it on the database. Both operations are safe to call from many threads at
// once; a stream returned belongs to the caller and may be read on any one thread.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class RunLogStore {
 public:
  virtual ~RunLogStore() = default;

  virtual Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                  std::string_view logs) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                                   std::string_view project) = 0;
};

}  // namespace brasklet::statestore
