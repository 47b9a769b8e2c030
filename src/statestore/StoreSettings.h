// StoreSettings: what the state store is opened with besides its file: the default job it seeds into a
// database without jobs, the webhook secret given from outside, how many runs the history keeps and the memory
// bound of the stored-log streams.
//
// The service entry builds it once at start-up from the configuration record (FromConfig) and hands it to
// SQLiteStore::Open; tests build it directly or from the environment. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "config/Config.h"
#include "statestore/ProjectTransitions.h"

namespace brasklet::statestore {

// The column values of the default job, as the seed writes them.
struct DefaultJobSeed {
  std::string Schedule = "0 */4 * * *";
  std::string Image = "renovate/renovate:latest";
  std::string Platform = "forgejo";
  std::string Endpoint;
  std::string DiscoveryFilters = "[]";  // JSON list of strings
  std::string DiscoverTopics = "[]";    // JSON list of strings
  std::int64_t SkipForks = 0;
  std::int64_t Parallelism = 2;
  std::int64_t WebhookEnabled = 1;
};

struct StoreSettings {
  DefaultJobSeed DefaultJob;
  // Replaces the stored webhook secret when not empty.
  std::string WebhookSecret;
  // How many runs the history keeps per project; below 1: ProjectTransitions::kDefaultHistoryKeep.
  std::int64_t HistoryKeep = ProjectTransitions::kDefaultHistoryKeep;
  // The bytes the copies of all stored-log streams may hold at once; 0 or below: the default (256 MiB).
  std::int64_t StreamMemoryBytes = config::kDefaultStreamMemoryBytes;

  // The default job and the webhook secret from the configuration's store seed (the column values as the seed
  // writes them: the filter lists as JSON, the flags as 0 or 1), with `historyKeep`.
  static StoreSettings FromSeed(const config::StoreSeed& seed, std::int64_t historyKeep);
  // The same from the configuration record: its store seed, its history bound and its stream memory bound.
  static StoreSettings FromConfig(const config::Config& cfg);
  // The same with a seed read from the environment now (config::ReadStoreSeed), for tools and tests that open
  // a store without loading the whole configuration.
  static StoreSettings FromEnvironment(std::int64_t historyKeep = ProjectTransitions::kDefaultHistoryKeep);
};

}  // namespace brasklet::statestore
