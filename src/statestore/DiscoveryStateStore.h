// DiscoveryStateStore: the state of each job's background discovery, written by the discovery agent and
// read by it and by the HTTP API.
//
// SQLiteDiscoveryStateStore implements it on the database. Every operation is safe to call from many
// threads at once.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class DiscoveryStateStore {
 public:
  virtual ~DiscoveryStateStore() = default;

  virtual Result<std::optional<DiscoveryStatus>> GetDiscoveryStatus(const Context& ctx, std::string_view jobName) = 0;
  virtual Status ResetOrphanedDiscoveryStatus(const Context& ctx) = 0;
  virtual Status SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                                    std::optional<Time> startedAt, std::optional<Time> completedAt,
                                    std::string_view errorMessage) = 0;
};

}  // namespace brasklet::statestore
