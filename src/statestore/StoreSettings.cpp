/*
 * Builds the settings the store is opened with from the configuration's texts and numbers.
 * FromConfig and FromEnvironment both go through FromSeed, so lists and flags are converted in one
 * place.
 */
#include "statestore/StoreSettings.h"

#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {

StoreSettings StoreSettings::FromSeed(const config::StoreSeed& seed, std::int64_t historyKeep) {
  StoreSettings settings;
  DefaultJobSeed& job = settings.DefaultJob;
  job.Schedule = seed.CronSchedule;
  job.Image = seed.Image;
  job.Platform = seed.Platform;
  job.Endpoint = seed.PlatformEndpoint;
  job.DiscoveryFilters = commaSepToJSON(seed.DiscoveryFilters);
  job.DiscoverTopics = commaSepToJSON(seed.DiscoverTopics);
  job.SkipForks = boolToInt(seed.SkipForks);
  job.Parallelism = seed.Parallelism;
  // Blank text keeps the webhook on, while "off" gives 0; SkipForks has no fallback, so blank
  // gives 0 there.
  job.WebhookEnabled = boolToIntDefault(seed.WebhookEnabled, 1);
  settings.WebhookSecret = seed.WebhookSecret;
  settings.HistoryKeep = historyKeep;
  return settings;
}

StoreSettings StoreSettings::FromConfig(const config::Config& cfg) {
  StoreSettings settings = FromSeed(cfg.Store, cfg.HistoryKeep);
  // FromSeed leaves this at its default, which FromEnvironment therefore keeps.
  settings.StreamMemoryBytes = cfg.StreamMemoryBytes;
  return settings;
}

StoreSettings StoreSettings::FromEnvironment(std::int64_t historyKeep) {
  return FromSeed(config::ReadStoreSeed(), historyKeep);
}

}  // namespace brasklet::statestore
