// The cache budget on a real volume: the Engine measures it, a helper container lists and removes its entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "docker/DockerClient.h"
#include "executor/CacheBudget.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/RunRules.h"

namespace brasklet::executor {
namespace {

constexpr const char* kImage = "brasklet-test/renovate:latest";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

class recordingMetrics final : public CacheBudgetMetrics {
 public:
  void SetCacheVolume(std::string_view volume, std::int64_t sizeBytes, std::int64_t budgetBytes) override {
    std::lock_guard lock(mu);
    sizes[std::string(volume)] = {sizeBytes, budgetBytes};
  }
  void AddCachePruned(std::string_view volume, std::int64_t bytes) override {
    std::lock_guard lock(mu);
    pruned[std::string(volume)] += bytes;
  }
  std::mutex mu;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> sizes;
  std::map<std::string, std::int64_t> pruned;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    volume_ = "brasklet-cache-budget-test-" + suffix_;
    instance_ = "brasklet-cache-budget-test-" + suffix_;
    auto engine = docker::NewClientFromEnv();
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = *engine;
  }
  void TearDown() override {
    (void)std::system(("docker volume rm -f " + volume_ + " >/dev/null 2>&1").c_str());
  }

  // Fills the volume as Renovate lays out its base directory, 16 MiB in all: each entry holds its MiB of data,
  // every file and folder of it last changed at its date.
  void seed() {
    const std::string script = R"(set -e
cd /tmp/renovate
entry() { mkdir -p "$1/$4"; dd if=/dev/zero of="$1/$4/data" bs=1024 count=$(($2 * 1024)) 2>/dev/null; find "$1" -exec touch -d "$3" {} +; }
entry repos/gitea/old/a 3 '2020-01-01 00:00:00' .git
entry repos/gitea/busy/b 3 '2019-01-01 00:00:00' .git
entry repos/gitea/new/c 3 '2026-06-01 00:00:00' .git
entry repos/gitlab/group/sub/d 1 '2026-07-01 00:00:00' .git
mkdir -p cache/renovate/repository/gitea/old cache/renovate/repository/gitea/busy
echo '{}' > cache/renovate/repository/gitea/old/a.json; touch -d '2020-01-01 00:00:00' cache/renovate/repository/gitea/old/a.json
echo '{}' > cache/renovate/repository/gitea/busy/b.json; touch -d '2019-01-01 00:00:00' cache/renovate/repository/gitea/busy/b.json
entry cache/others/npm 3 '2021-01-01 00:00:00'
entry cache/renovate/renovate-cache-v1 3 '2025-01-01 00:00:00'
)";
    const std::string command = "docker run --rm --label brasklet-test/marker=cache-budget --user 12021:0 -v " +
                                volume_ + ":/tmp/renovate " + kImage + " sh -c \"$SEED\"";
    ASSERT_EQ(::setenv("SEED", script.c_str(), 1), 0);
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::unsetenv("SEED");
  }

  std::vector<std::string> remaining() {
    std::string out = run("docker run --rm --label brasklet-test/marker=cache-budget -v " + volume_ +
                          ":/v " + kImage + " sh -c 'cd /v && find repos cache -name data -o -name \"*.json\" | sort'");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  CacheBudget budget(std::int64_t maxBytes, std::vector<std::string> running) {
    return CacheBudget({.volumes = {volume_}, .maxBytes = maxBytes, .image = kImage, .instance = instance_}, engine_,
                       [running] { return running; }, &metrics_, Logger(sink_, LogLevel::Debug));
  }

  bool helpersLeft() {
    auto listed = engine_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {std::string(kLabelInstance) + "=" + instance_}}}});
    return !listed || !listed->empty();
  }

  Context ctx_ = Context::Background();
  std::string suffix_, volume_, instance_;
  std::shared_ptr<docker::DockerClient> engine_;
  recordingMetrics metrics_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
};

// The listing names each repository's clone and cache file, and the shared package caches.
TEST_F(CacheBudgetTest, ListsRenovatesLayout) {
  seed();
  auto b = budget(0, {});
  auto entries = b.List(ctx_, volume_);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::map<std::string, std::pair<std::string, std::string>> byPath;
  for (const auto& e : *entries) byPath[e.path] = {e.kind, e.repository};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(byPath, (std::map<std::string, P>{
                        {"repos/gitea/old/a", P{"repository", "old/a"}},
                        {"repos/gitea/busy/b", P{"repository", "busy/b"}},
                        {"repos/gitea/new/c", P{"repository", "new/c"}},
                        {"repos/gitlab/group/sub/d", P{"repository", "group/sub/d"}},
                        {"cache/renovate/repository/gitea/old/a.json", P{"repository", "old/a"}},
                        {"cache/renovate/repository/gitea/busy/b.json", P{"repository", "busy/b"}},
                        {"cache/others/npm", P{"package", ""}},
                        {"cache/renovate/renovate-cache-v1", P{"package", ""}},
                    }));
  for (const auto& e : *entries) {
    if (e.path == "repos/gitea/old/a") {
      EXPECT_EQ(e.bytes, 3 * kMiB);
      EXPECT_EQ(e.lastUse, 1577836800);  // 2020-01-01
    }
  }
  EXPECT_FALSE(helpersLeft());
}

// Over budget, the volume is pruned to 80% of it: least recently used entries first, never those of a
// repository whose run is under way; its size and the bytes freed are reported.
TEST_F(CacheBudgetTest, PrunesTheLeastRecentlyUsedEntriesButNotRunningRepositories) {
  seed();
  // 16 MiB over a budget of 10 MiB: at most 8 MiB may stay.
  auto b = budget(10 * kMiB, {"busy/b"});
  auto status = b.Tick(ctx_);
  ASSERT_TRUE(status) << status.error().Text();
  // Gone, oldest first: old/a's clone and cache file (2020), npm's cache (2021), Renovate's package cache
  // (2025). busy/b is older still but its run is under way; new/c (2026) and d are not needed.
  EXPECT_THAT(remaining(), ::testing::ElementsAre("cache/renovate/repository/gitea/busy/b.json",
                                                  "repos/gitea/busy/b/.git/data", "repos/gitea/new/c/.git/data",
                                                  "repos/gitlab/group/sub/d/.git/data"));
  std::lock_guard lock(metrics_.mu);
  EXPECT_EQ(metrics_.pruned[volume_], 9 * kMiB + 3);
  EXPECT_EQ(metrics_.sizes[volume_], std::make_pair(7 * kMiB + 3, 10 * kMiB));
  EXPECT_EQ(testing::LinesWithMsg(*sink_, "pruned cache volume").size(), 1u);
  EXPECT_TRUE(testing::LinesWithMsg(*sink_, "cache volume over budget after prune").empty());
  EXPECT_FALSE(helpersLeft());
}

// Within its budget (or without one) a volume is only measured.
TEST_F(CacheBudgetTest, WithinBudgetNothingIsRemoved) {
  seed();
  for (std::int64_t maxBytes : {std::int64_t{0}, 64 * kMiB}) {
    auto b = budget(maxBytes, {});
    ASSERT_TRUE(b.Tick(ctx_));
    EXPECT_EQ(remaining().size(), 8u);
    std::lock_guard lock(metrics_.mu);
    EXPECT_EQ(metrics_.sizes[volume_], std::make_pair(16 * kMiB + 6, maxBytes));
    EXPECT_EQ(metrics_.pruned[volume_], 0);
  }
}

// The choice of entries: oldest first, larger first among equals, running repositories skipped, and no more
// than needed to reach the target.
TEST(ChoosePruneVictims, OldestFirstSkippingRunningRepositories) {
  std::vector<CacheEntry> entries{
      {"repository", "a/a", "repos/g/a/a", 5, 100}, {"package", "", "cache/others/npm", 5, 50},
      {"repository", "b/b", "repos/g/b/b", 5, 10},  {"package", "", "cache/others/pip", 7, 100},
      {"repository", "c/c", "repos/g/c/c", 5, 300},
  };
  auto paths = [](const std::vector<CacheEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.path);
    return out;
  };
  EXPECT_THAT(paths(choosePruneVictims(entries, 27, 10, {"b/b"})),
              ::testing::ElementsAre("cache/others/npm", "cache/others/pip", "repos/g/a/a"));
  EXPECT_THAT(paths(choosePruneVictims(entries, 27, 20, {})), ::testing::ElementsAre("repos/g/b/b", "cache/others/npm"));
  EXPECT_TRUE(choosePruneVictims(entries, 20, 20, {}).empty());
}

// Lines that do not read as an entry, or whose path could leave the volume, are dropped.
TEST(ParseCacheListing, KeepsOnlyPlainEntries) {
  auto entries = parseCacheListing(
      "repository\towner/repo\t10\t20\trepos/gitea/owner/repo\n"
      "package\t\t5\t6\tcache/others/npm\n"
      "package\t\t5\t6\t../etc\n"
      "package\t\t5\t6\t/etc\n"
      "package\t\t5\t6\tcache/../..\n"
      "package\t\tfive\t6\tcache/x\n"
      "other\t\t5\t6\tcache/x\n"
      "truncated\tline\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].repository, "owner/repo");
  EXPECT_EQ(entries[0].bytes, 10);
  EXPECT_EQ(entries[1].path, "cache/others/npm");
}

}  // namespace
}  // namespace brasklet::executor
