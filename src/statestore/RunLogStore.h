// RunLogStore: the last run log of each project, written by the executor when a run ends and streamed by
// the HTTP API.
//
// SQLiteRunLogStore implements it on the database. All operations are safe to call from many threads at
// once; a stream returned belongs to the caller and may be read on any one thread.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class RunLogStore {
 public:
  virtual ~RunLogStore() = default;

  virtual Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                  std::string_view logs) = 0;
  // Adds `more` to the end of the project's stored log, byte for byte (a run that shared its process with
  // others gets the process's last lines after its own part was stored); with no stored log, `more` becomes
  // the log. This default reads the stored log and stores the two together, so it is not atomic.
  virtual Status AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                   std::string_view more);
  virtual Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                                   std::string_view project) = 0;
};

}  // namespace brasklet::statestore
