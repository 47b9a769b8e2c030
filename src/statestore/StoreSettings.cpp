#include "statestore/StoreSettings.h"

#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {

StoreSettings StoreSettings::FromEnvironment(std::int64_t historyKeep) {
  StoreSettings settings;
  DefaultJobSeed& job = settings.DefaultJob;
  job.Schedule = envOrDefault("BRASKLET_CRON_SCHEDULE", "0 */4 * * *");
  job.Image = envOrDefault("BRASKLET_IMAGE", "renovate/renovate:latest");
  job.Platform = envOrDefault("RENOVATE_PLATFORM", "forgejo");
  job.Endpoint = envOrDefault("BRASKLET_PLATFORM_ENDPOINT", "");
  job.DiscoveryFilters = commaSepToJSON(envOrDefault("BRASKLET_DISCOVERY_FILTERS", ""));
  job.DiscoverTopics = commaSepToJSON(envOrDefault("BRASKLET_DISCOVER_TOPICS", ""));
  job.SkipForks = boolToInt(envOrDefault("BRASKLET_SKIP_FORKS", ""));
  job.Parallelism = envOrDefaultInt("BRASKLET_PARALLELISM", 2);
  job.WebhookEnabled = boolToIntDefault(envOrDefault("BRASKLET_WEBHOOK_ENABLED", ""), 1);
  settings.WebhookSecret = envOrDefault("BRASKLET_WEBHOOK_SECRET", "");
  settings.HistoryKeep = historyKeep;
  return settings;
}

}  // namespace brasklet::statestore
