// A service process killed while a discovery container runs leaves that container (with the forge token in
// its environment) on the Engine; the next start removes it in its first reconcile pass, right after start-up.
// The real binary, the real Engine and the stand-in Renovate image.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Context.h"
#include "docker/DockerClient.h"
#include "support/Process.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::ChildProcess;

const std::string kBinary = std::string(BRASKLET_BINARY_DIR) + "/brasklet";

class DiscoveryCrashProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / ("brasklet-discovery-crash-" + id_);
    std::filesystem::create_directories(dir_);
    cacheVolume_ = "brasklet-discovery-crash-cache-" + id_;
    cbVolume_ = "brasklet-discovery-crash-cb-" + id_;
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
  }

  // Only this test's containers mount its volumes: those are removed, then the volumes.
  void TearDown() override {
    for (const auto& c : discoveryContainers()) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
    std::string rm = "docker volume rm -f " + cacheVolume_ + " " + cbVolume_ + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
    std::filesystem::remove_all(dir_);
  }

  std::map<std::string, std::string> env(const std::string& schedule) const {
    auto e = testing::ServiceEnv(dir_ / "state.db");
    e.insert({
        {"BRASKLET_INSTANCE", "discovery-crash-" + id_},
        {"BRASKLET_CONTAINER_NETWORK", "none"},
        {"BRASKLET_CACHE_VOLUME", cacheVolume_},
        {"BRASKLET_CONTAINERBASE_CACHE_VOLUME", cbVolume_},
        {"BRASKLET_SHUTDOWN_GRACE_PERIOD", "1"},
        {"BRASKLET_CRON_SCHEDULE", schedule},
        // The stand-in's discovery hangs long past the test.
        {"RENOVATE_TEST_DISCOVERY_SLEEP", "300"},
    });
    return e;
  }

  std::vector<docker::ContainerSummary> discoveryContainers() {
    auto listed = client_->ContainerList(
        ctx_, {.All = true, .Filters = {{"label", {"brasklet/type=discovery"}}, {"volume", {cacheVolume_}}}});
    EXPECT_TRUE(listed) << listed.error().Text();
    return listed ? *listed : std::vector<docker::ContainerSummary>{};
  }

  static bool logged(ChildProcess& p, const std::string& msg) {
    for (const auto& line : p.StdoutLines()) {
      if (!line.empty() && nlohmann::json::parse(line).value("msg", "") == msg) return true;
    }
    return false;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  std::string id_;
  std::filesystem::path dir_;
  std::string cacheVolume_;
  std::string cbVolume_;
};

TEST_F(DiscoveryCrashProcess, ARestartRemovesTheDiscoveryContainerOfAKilledProcessAtOnce) {
  ASSERT_EQ(std::system((std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null").c_str()), 0);
  {
    ChildProcess p(kBinary, {}, env("@every 2s"));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (discoveryContainers().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(discoveryContainers().empty()) << p.Stdout() << p.Stderr();
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(30s));
  }
  auto left = discoveryContainers();
  ASSERT_EQ(left.size(), 1u) << "the killed process left its discovery container";

  // A schedule that does not fire during the test: only the reconcile pass can remove the container.
  ChildProcess restarted(kBinary, {}, env("0 0 1 1 *"));
  ASSERT_TRUE(restarted.WaitForOutput("waiting for signals", 60s)) << restarted.Stdout() << restarted.Stderr();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!discoveryContainers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(discoveryContainers().empty()) << "removed by the first reconcile pass, right after start-up";
  EXPECT_TRUE(logged(restarted, "removing stray discovery container")) << restarted.Stdout();
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.Wait(60s), 0) << restarted.Stderr();
  EXPECT_EQ(restarted.Stdout().find("token-never-logged"), std::string::npos);
}

}  // namespace
}  // namespace brasklet
