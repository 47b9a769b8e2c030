// StoreSettings: what the state store is opened with besides its file: the default job it seeds into a
// database without jobs, the webhook secret given from outside, and how many runs the history keeps.
//
// The service entry builds it once at start-up (FromEnvironment, with the history bound of the
// configuration) and hands it to SQLiteStore::Open; tests build it directly. Plain values.
#pragma once

#include <cstdint>
#include <string>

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

  // The store's own readings of the process environment: the default job from BRASKLET_CRON_SCHEDULE,
  // BRASKLET_IMAGE, RENOVATE_PLATFORM, BRASKLET_PLATFORM_ENDPOINT, BRASKLET_DISCOVERY_FILTERS,
  // BRASKLET_DISCOVER_TOPICS, BRASKLET_SKIP_FORKS, BRASKLET_PARALLELISM and BRASKLET_WEBHOOK_ENABLED, and the
  // secret from BRASKLET_WEBHOOK_SECRET. They follow rules of their own (StoreHelpers: untrimmed texts, "yes"
  // as true), which can read a text differently from the configuration, so they are not taken from it.
  // `historyKeep` comes from the configuration.
  static StoreSettings FromEnvironment(std::int64_t historyKeep = ProjectTransitions::kDefaultHistoryKeep);
};

}  // namespace brasklet::statestore
