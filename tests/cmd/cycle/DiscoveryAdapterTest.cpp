// The discovery agent behind the HTTP API: a real agent, joined by the service's adapter to a real server
// over loopback, on the Engine with the stand-in image and a real store. A start refused because the job's
// discovery already runs answers 409, whichever part refuses it (the stored state or the executor holding
// one); a start the agent takes answers 202 and runs.
#include "cmd/brasklet/ServerAdapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "discovery/DiscoveryTestSupport.h"
#include "server/Server.h"
#include "support/HttpClient.h"

namespace brasklet::service {
namespace {

using namespace std::chrono_literals;
using discovery::testing::Eventually;
using ::testing::IsEmpty;

class DiscoveryAPI : public discovery::testing::DiscoveryTest {
 protected:
  void TearDown() override {
    server_.reset();
    adapter_.reset();
    DiscoveryTest::TearDown();
  }

  void startServer() {
    adapter_ = std::make_unique<DiscoveryAdapter>(*agent_);
    server_ = std::make_unique<server::Server>(*store_, adapter_.get(), server::NextRunFunc{}, nullptr,
                                               Logger(sink_, LogLevel::Debug), "v1", 0);
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir("/nonexistent-brasklet-static");
    server_->SetExitFunc([](int status) { FAIL() << "listener failed with exit status " << status; });
    server_->Start();
    ASSERT_GT(server_->Port(), 0);
  }

  testing::HttpResponse startDiscovery() {
    auto r = testing::HttpDo(server_->Port(), "POST", "/api/v1/discovery/start", {}, R"({"renovateJob":"default"})");
    EXPECT_TRUE(r);
    return r ? *r : testing::HttpResponse{};
  }

  std::unique_ptr<DiscoveryAdapter> adapter_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(DiscoveryAPI, ADiscoveryAlreadyRecordedAsRunningAnswers409) {
  newExecutor();
  startServer();
  ASSERT_TRUE((*store_).SetDiscoveryStatus(ctx_, "default", "running", Now() - 1h, std::nullopt, ""));
  auto r = startDiscovery();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(records::Json::parse(r.body), (records::Json{{"error", "discovery is already running"}}));
  EXPECT_THAT(created(), IsEmpty());
}

TEST_F(DiscoveryAPI, ADiscoveryHeldByTheExecutorAnswers409ThenAFreshStartRuns) {
  newExecutor();
  startServer();
  setExtraEnv("default", {{"RENOVATE_TEST_DISCOVERED", R"(["org/a"])"}});
  std::promise<Result<std::vector<std::string>>> outcome;
  ASSERT_TRUE(agent_->discoverer().DispatchDiscoveryAsync(
      ctx_, jobWith({{"RENOVATE_TEST_DISCOVERY_SLEEP", "3"}}),
      [&](const Result<std::vector<std::string>>& r) { outcome.set_value(r); }));
  auto refused = startDiscovery();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(records::Json::parse(refused.body), (records::Json{{"error", "discovery is already running"}}));
  ASSERT_EQ(outcome.get_future().wait_for(60s), std::future_status::ready);

  auto started = startDiscovery();
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(records::Json::parse(started.body), (records::Json{{"status", "started"}}));
  EXPECT_TRUE(Eventually([&] { return discoveryState()->Status == "completed"; }));
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/a", "scheduled"}}));
}

}  // namespace
}  // namespace brasklet::service
