// SQLiteDiscoveryStateStore: each job's discovery state (table discovery_status) on the state database.
//
// SQLiteStore owns it and resets the states a stopped process left "running" through it while it opens;
// afterwards it is used through DiscoveryStateStore. All members are safe from any thread. The database must
// outlive it.
#pragma once

#include "statestore/Database.h"
#include "statestore/DiscoveryStateStore.h"

namespace brasklet::statestore {

class SQLiteDiscoveryStateStore final : public DiscoveryStateStore {
 public:
  explicit SQLiteDiscoveryStateStore(Database& db) : db_(db) {}

  Result<std::optional<DiscoveryStatus>> GetDiscoveryStatus(const Context& ctx, std::string_view jobName) override;
  Status ResetOrphanedDiscoveryStatus(const Context& ctx) override;
  Status SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                            std::optional<Time> startedAt, std::optional<Time> completedAt,
                            std::string_view errorMessage) override;

 private:
  Database& db_;
};

}  // namespace brasklet::statestore
