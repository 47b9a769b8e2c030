// CacheBudget: keeps each cache volume of the runs (Renovate's base directory, containerbase's cache) under a
// size budget. Every tick asks the Engine for the volumes' sizes; a volume over its budget is pruned to 80% of
// it, least recently used entries first, never the folders of a repository whose run is under way.
//
// What is pruned, as Renovate lays out its base directory (/tmp/renovate): a repository's clone
// (repos/<platform>/<owner>/<repo>, the folder holding .git) and its repository cache file
// (cache/renovate/repository/<platform>/<owner>/<repo>.json) are the repository's own entries; every other
// folder two levels under cache/ (Renovate's package lookup cache cache/renovate/renovate-cache-v1, the package
// managers' caches under cache/others) and every other top-level entry (containerbase's tool downloads) is a
// shared package cache. An entry's last use is the newest modification time of anything inside it.
//
// The volume's files are reached through a short-lived helper container of the runner image with the volume
// mounted, on the Engine the service talks to: the service itself may run on another host than the volumes.
// One container lists the entries with their sizes and last uses, a second removes the chosen ones. Helpers
// carry the labels brasklet/type=cache and brasklet/instance, so a helper a killed process left behind is
// removed at the next tick.
//
// Made by the service entry and ticked by one upkeep loop; Tick is called from that one thread. No lock is
// held here: the running repositories are asked of the executor (its own lock) right before each removal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "docker/DockerClient.h"
#include "supervise/Metrics.h"

namespace brasklet::executor {

inline constexpr std::string_view kTypeCache = "cache";
// Where a helper container mounts the volume.
inline constexpr std::string_view kCacheMountPoint = "/cache";

// Where the budget reports its figures; declared here, implemented by the metrics adapter of the entry.
class CacheBudgetMetrics {
 public:
  virtual ~CacheBudgetMetrics() = default;
  virtual void SetCacheVolume(std::string_view volume, std::int64_t sizeBytes, std::int64_t budgetBytes) = 0;
  virtual void AddCachePruned(std::string_view volume, std::int64_t bytes) = 0;
};

// One entry of a volume as the listing helper sees it.
struct CacheEntry {
  std::string kind{};        // "repository" or "package"
  std::string repository{};  // "owner/repo" for a repository's entries
  std::string path{};        // relative to the volume's root
  std::int64_t bytes = 0;
  std::int64_t lastUse = 0;  // seconds since the epoch
};

struct CacheBudgetSettings {
  std::vector<std::string> volumes{};
  std::int64_t maxBytes = 0;  // per volume; 0 or below: no budget (sizes are still reported)
  std::string image{};        // the runner image, which has a shell, find, stat and awk
  std::string user{"12021:0"};
  std::string instance{};
  Duration helperTimeout = std::chrono::minutes(10);
};

// The entries to remove to bring `size` down to `target`: oldest last use first (the larger first among
// equals), skipping the entries of `running` repositories; none when `size` is within `target`.
std::vector<CacheEntry> choosePruneVictims(std::vector<CacheEntry> entries, std::int64_t size, std::int64_t target,
                                           const std::vector<std::string>& running);
// Reads the listing helper's output: one tab-separated line per entry (kind, repository, bytes, last use,
// path); lines that do not read so, or whose path is not a plain relative path, are left out.
std::vector<CacheEntry> parseCacheListing(std::string_view output);

class CacheBudget {
 public:
  static constexpr Duration kInterval = std::chrono::minutes(10);

  using RunningProjects = std::function<std::vector<std::string>()>;

  CacheBudget(CacheBudgetSettings settings, std::shared_ptr<docker::DockerClient> engine, RunningProjects running,
              CacheBudgetMetrics* metrics, Logger logger);

  // Measures every volume and prunes those over budget. A volume the Engine does not report (not made yet)
  // is skipped. The first failure is returned after every volume had its turn.
  Status Tick(const Context& ctx);
  // The loop "cache-budget" until `ctx` ends; its first tick comes at once.
  void Run(const Context& ctx, supervise::Metrics* loopMetrics);

  // Prunes one volume whose size is `size`, to 80% of the budget; the bytes freed.
  Result<std::int64_t> Prune(const Context& ctx, const std::string& volume, std::int64_t size);
  // The volume's entries, through the listing helper.
  Result<std::vector<CacheEntry>> List(const Context& ctx, const std::string& volume);

 private:
  // Runs a helper on `volume` with a shell script and its arguments; its standard output.
  Result<std::string> runHelper(const Context& ctx, const std::string& volume, std::string_view script,
                                const std::vector<std::string>& args);
  void removeStrayHelpers(const Context& ctx);
  // The volumes' sizes from the Engine, asked again a few times while it is busy with another count.
  Result<std::map<std::string, std::int64_t>> measure(const Context& ctx, const std::vector<std::string>& volumes);

  CacheBudgetSettings settings_;
  std::shared_ptr<docker::DockerClient> engine_;
  RunningProjects running_;
  CacheBudgetMetrics* metrics_;
  Logger logger_;
};

}  // namespace brasklet::executor
