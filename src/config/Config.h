// Configuration: every setting of the service, read once from the environment at start-up.
//
// Load fills the Config record (defaults for unset or malformed values, a generated session secret, the two
// required settings checked) and publishes the value table read by GetValue; Validate checks the settings of
// the runner image update watch. Load runs before any background thread exists; afterwards the record and
// the table are only read, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Duration.h"
#include "core/Error.h"

namespace brasklet::config {

inline constexpr std::int64_t kDefaultHistoryKeep = 100;
inline constexpr std::int64_t kDefaultCacheMaxBytes = std::int64_t{20} << 30;

// What the state store seeds a database without jobs with (its default job) and the webhook secret given from
// outside, as the store has always read them: each text the variable's value when it is set and not empty,
// untrimmed, else the default below; the parallelism a decimal integer that must parse whole with no blanks
// around it (a leading '+' is taken), else 2. The flags stay texts, which the store reads its own way ("yes" is
// true). These rules can read a variable differently from the record's own fields (Parallelism, SkipForks...),
// so they are kept apart.
struct StoreSeed {
  std::string CronSchedule = "0 */4 * * *";        // BRASKLET_CRON_SCHEDULE
  std::string Image = "renovate/renovate:latest";  // BRASKLET_IMAGE
  std::string Platform = "forgejo";                // RENOVATE_PLATFORM
  std::string PlatformEndpoint;                    // BRASKLET_PLATFORM_ENDPOINT
  std::string DiscoveryFilters;                    // BRASKLET_DISCOVERY_FILTERS, comma-separated
  std::string DiscoverTopics;                      // BRASKLET_DISCOVER_TOPICS, comma-separated
  std::string SkipForks;                           // BRASKLET_SKIP_FORKS
  std::int64_t Parallelism = 2;                    // BRASKLET_PARALLELISM
  std::string WebhookEnabled;                      // BRASKLET_WEBHOOK_ENABLED; blank: enabled
  std::string WebhookSecret;                       // BRASKLET_WEBHOOK_SECRET
};

// Reads the StoreSeed from the environment. Safe from any thread.
StoreSeed ReadStoreSeed();

struct Config {
  std::string SQLitePath;
  std::string RenovateImage;
  std::string CacheVolume;
  std::string ContainerbaseCacheVolume;
  // The budget of each cache volume in bytes (BRASKLET_CACHE_MAX_SIZE, a size as BRASKLET_RUN_MEMORY takes it;
  // malformed: the default); 0: no budget.
  std::int64_t CacheMaxBytes = kDefaultCacheMaxBytes;
  std::string ContainerNetwork;
  // Placement constraints of every run on a swarm, as `docker service create --constraint` takes them
  // (BRASKLET_SWARM_CONSTRAINTS, comma-separated; blanks around each dropped, empty ones skipped).
  std::vector<std::string> SwarmConstraints;
  std::string ImagePullPolicy;
  int Parallelism = 0;
  Duration JobTimeout{};
  Duration GracePeriod{};
  std::string Platform;
  std::string PlatformEndpoint;
  std::string PlatformToken;
  std::string CronSchedule;
  bool CronSkipDiscovery = false;
  std::string ServerPort;
  bool WebhookEnabled = false;
  std::string OIDCIssuerURL;
  std::string OIDCClientID;
  std::string OIDCClientSecret;
  std::string OIDCRedirectURL;
  std::string SessionSecret;
  std::string DiscoveryFilters;
  std::string DiscoverTopics;
  bool SkipForks = false;
  std::string LogLevel;
  std::int64_t MaxRequestBody = 0;
  Duration ImageCacheTTL{};
  bool CheckUpdateRunnerImage = false;
  Duration ImageUpdatePollInterval{};
  int RapidFailThreshold = 0;
  Duration RapidFailWindow{};
  Duration HistoryMaxAge{};  // runs that finished longer ago leave the run history
  // How many runs the history keeps per project (BRASKLET_HISTORY_KEEP, read as the state store always read
  // it: a decimal integer without blanks, else 100; the store takes 0 or below as 100 too).
  std::int64_t HistoryKeep = kDefaultHistoryKeep;
  Duration StaleAfter{};     // a project without a completed run for this long counts as stale
  Duration FailureMinRuntime{};
  Duration BackoffBase{};
  Duration BackoffMax{};
  int ReplayQueueCap = 0;
  std::string MetricsProjectLabel;
  // When set, every /api/v1 request must carry it as a bearer token.
  std::string APIToken;
  // This instance's name, the "brasklet/instance" label of its containers; empty: the name kept in the
  // database (made there once).
  std::string Instance;
  // The most bytes of a run log that are stored; 0 or below: kDefaultMaxLogBytes.
  std::int64_t MaxLogBytes = 0;
  // The bytes the copies of all stored-log streams may hold at once (BRASKLET_STREAM_MEMORY); 0 or below:
  // kDefaultStreamMemoryBytes.
  std::int64_t StreamMemoryBytes = 0;
  // The address the HTTP listener binds (an IP literal); empty: every interface.
  std::string ListenAddress;
  // Host names, besides IP literals, "localhost" and the machine's own names, that requests to the UI and the
  // API may name the service by (BRASKLET_ALLOWED_HOSTS, comma-separated; blanks around each dropped, empty
  // ones skipped; "*" allows every name).
  std::vector<std::string> AllowedHosts;
  // Most HTTP connections open at once; 0 or below: 4096.
  int MaxConnections = 0;
  // Most log streams (stored and live) open at once; 0 or below: 64.
  int MaxStreams = 0;
  // What runs the runs: "docker" (containers on the Engine) or "swarm" (services on a swarm).
  std::string Backend;
  // How a newer runner image under the tag comes into force: "immediate", "canary" or "manual".
  std::string ImageRollout;
  // How many repositories a candidate image is tried on; below 1: 5.
  int CanarySize = 0;
  // How many routine runs of one job may share a container, one Renovate process given their repositories
  // in order (BRASKLET_BATCH_SIZE); below 1: 1 (each run alone), above kMaxBatchSize: kMaxBatchSize.
  int BatchSize = 1;
  // The most each run may use: CPUs in billionths and memory in bytes; 0: no limit.
  std::int64_t RunNanoCPUs = 0;
  std::int64_t RunMemoryBytes = 0;
  // The state store's seed (ReadStoreSeed).
  StoreSeed Store;
};

// The most runs one container may hold (BRASKLET_BATCH_SIZE is brought down to it).
inline constexpr int kMaxBatchSize = 100;
inline constexpr std::int64_t kDefaultMaxLogBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t kDefaultStreamMemoryBytes = std::int64_t{256} << 20;

// A CPU count as `docker run --cpus` takes it ("1.5", "2", "0.25"; at most nine decimals), in billionths.
Result<std::int64_t> ParseCPUs(std::string_view text);
// A memory size as `docker run --memory` takes it: a number with an optional unit b, k, m, g or t (any case,
// "2g", "512m", "1.5G", "2gb"; the units are powers of 1024), in bytes.
Result<std::int64_t> ParseMemory(std::string_view text);
// The Engine refuses a memory limit below this.
inline constexpr std::int64_t kMinRunMemoryBytes = std::int64_t{6} << 20;

// Reads the environment. Fails on the required settings missing and on a run limit or backend that cannot
// be understood. On failure nothing is published.
Result<Config> Load();

// Checks an image reference; returns an error when it is not valid.
using ImageParser = std::function<Status(std::string_view reference)>;

// Checks the image update watch settings. `parseImage` may be empty: the reference is then not checked.
Status Validate(const Config* cfg, const ImageParser& parseImage);

// The text form of the named variable's effective value; empty for an unknown name or before Load succeeded.
std::string GetValue(std::string_view name);

// The lowest image update poll interval Validate accepts (other than zero or below).
inline constexpr Duration kMinImageUpdatePollInterval = std::chrono::minutes(15);

}  // namespace brasklet::config
