// The service on its own: started on an empty database with a short cron schedule, it discovers the forge's
// repositories (the stand-in image's list), marks them due and runs them to completion; and a schedule that
// does not parse ends start-up. The real binary, the real Engine and the stand-in Renovate image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "core/Error.h"
#include "support/Process.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::ChildProcess;

const std::string kBinary = std::string(BRASKLET_BINARY_DIR) + "/brasklet";

class CronProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / ("brasklet-cron-" + id_ + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cacheVolume_ = "brasklet-cron-test-cache-" + id_;
    cbVolume_ = "brasklet-cron-test-cb-" + id_;
  }

  // Only this test's containers mount its volumes: those are removed, then the volumes.
  void TearDown() override {
    for (const auto& volume : {cacheVolume_, cbVolume_}) {
      std::string rm = "docker ps -aq --filter volume=" + volume + " | xargs -r docker rm -f >/dev/null 2>&1";
      (void)std::system(rm.c_str());
    }
    std::string rm = "docker volume rm -f " + cacheVolume_ + " " + cbVolume_ + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
    std::filesystem::remove_all(dir_);
  }

  std::map<std::string, std::string> env(const std::string& schedule) const {
    auto e = testing::ServiceEnv(dir_ / "state.db");
    e.insert({
        {"BRASKLET_CONTAINER_NETWORK", "none"},
        {"BRASKLET_CACHE_VOLUME", cacheVolume_},
        {"BRASKLET_CONTAINERBASE_CACHE_VOLUME", cbVolume_},
        {"BRASKLET_SHUTDOWN_GRACE_PERIOD", "1"},
        {"BRASKLET_CRON_SCHEDULE", schedule},
        // What the stand-in's discovery lists; RENOVATE_* settings reach every container.
        {"RENOVATE_TEST_DISCOVERED", "[\"cron-" + id_ + "/one\",\"cron-" + id_ + "/two\"]"},
    });
    return e;
  }

  static std::vector<nlohmann::json> records(ChildProcess& p) { return testing::LogRecords(p); }

  std::string id_;
  std::filesystem::path dir_;
  std::string cacheVolume_;
  std::string cbVolume_;
};

TEST_F(CronProcess, DiscoveredProjectsRunToCompletionOnTheSchedule) {
  ASSERT_EQ(std::system((std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null").c_str()), 0);
  ChildProcess p(kBinary, {}, env("@every 2s"));
  const std::set<std::string> projects = {"cron-" + id_ + "/one", "cron-" + id_ + "/two"};
  auto completed = [&] {
    std::set<std::string> done;
    for (const auto& r : records(p)) {
      if (r["msg"] == "container exited" && r["status"] == "completed") done.insert(r["project"].get<std::string>());
    }
    return done;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (completed() != projects && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(90s), 0) << p.Stderr();
  EXPECT_EQ(completed(), projects) << p.Stdout();

  auto lines = records(p);
  std::vector<std::string> cycle;
  for (const auto& r : lines) {
    const std::string msg = r["msg"];
    if (msg == "adding cron schedule") {
      EXPECT_EQ(r["name"], "discovery+dispatch");
      EXPECT_EQ(r["schedule"], "@every 2s");
    }
    if (msg == "discovery found repos") {
      EXPECT_EQ(r["count"], 2);
    }
    if (msg == "cron triggered: running discovery cycle" || msg == "discovery found repos" ||
        msg == "dispatch complete" || msg == "discovery cycle complete") {
      cycle.push_back(msg);
    }
  }
  // Firings overlap when a cycle outlasts the 2 s period; the first of each line still comes in cycle order.
  auto first = [&](const std::string& msg) { return std::find(cycle.begin(), cycle.end(), msg) - cycle.begin(); };
  EXPECT_EQ(first("cron triggered: running discovery cycle"), 0);
  EXPECT_LT(first("cron triggered: running discovery cycle"), first("discovery found repos"));
  EXPECT_LT(first("discovery found repos"), first("dispatch complete"));
  EXPECT_LT(first("dispatch complete"), first("discovery cycle complete"));
  EXPECT_LT(first("discovery cycle complete"), static_cast<long>(cycle.size()));
  EXPECT_EQ(p.Stdout().find("token-never-logged"), std::string::npos);
}

TEST_F(CronProcess, ScheduleThatDoesNotParseEndsStartUpAfterTheExecutorStarted) {
  const std::pair<std::string, std::string> cases[] = {
      {"every five minutes", "expected exactly 5 fields, found 3: every five minutes"},
      // It parses, but no year has such a day: accepted, it would never fire.
      {"0 0 30 2 *", "schedule never fires: day of month \"30\" does not occur in month \"2\""},
  };
  for (const auto& [schedule, reason] : cases) {
    SCOPED_TRACE(schedule);
    ChildProcess p(kBinary, {}, env(schedule));
    EXPECT_EQ(p.Wait(60s), 1);
    EXPECT_EQ(p.Stderr(), "fatal: failed to add cron schedule " + Quote(schedule) + ": " + reason + "\n");
    bool executorStarted = false;
    for (const auto& r : records(p)) executorStarted = executorStarted || r["msg"] == "starting docker executor";
    EXPECT_TRUE(executorStarted);
  }
}

}  // namespace
}  // namespace brasklet
