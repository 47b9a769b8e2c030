// Orphan reconciliation of containers that were created but never started, on the real Docker Engine with
// the stand-in image. The executor's container list is narrowed to the containers this test made (a label
// only it sets), so the reconciler leaves every other container on the Engine alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "executor/ExecutorPeer.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::LinesWithMsg;
using testing::ScriptedDockerClient;
using testing::TempStore;

constexpr const char* kImage = "brasklet-test/renovate:latest";

class AbandonedContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    ASSERT_TRUE(client_->Ping(ctx_)) << "no Docker Engine";
    if (!client_->ImageInspect(ctx_, kImage)) GTEST_SKIP() << "no test image (scripts/test-images.sh build)";
    suffix_ = std::to_string(std::random_device{}() % 1000000);
  }

  // Everything this test made, found by its label: the executor's Stop closes the executor's own client, never
  // this one, so the removal still reaches the Engine.
  void TearDown() override {
    if (!client_ || suffix_.empty()) return;
    auto own = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {"brasklet-test/abandoned=" + suffix_}}}});
    ASSERT_TRUE(own) << own.error().Text();
    for (const auto& c : *own) {
      auto removed = client_->ContainerRemove(ctx_, c.ID, {.Force = true});
      EXPECT_TRUE(removed) << removed.error().Text();
    }
  }

  // A project container as a dispatch of `instance` (by default the executor's) creates it, before its start,
  // labelled as created at `createdAt`.
  std::string createContainer(const std::string& project, Time createdAt, const std::string& instance = "") {
    docker::ContainerCreateRequest r;
    r.Name = "renovate-abandoned-" + suffix_ + "-" + std::to_string(made_.size());
    r.Image = kImage;
    r.Cmd = {"renovate", project};
    r.Labels = {{"brasklet/type", "executor"},
                {"brasklet/project", project},
                {"brasklet/job-name", "default"},
                {"brasklet/started-at", FormatRFC3339(createdAt)},
                {"brasklet/instance", instance.empty() ? this->instance() : instance},
                {"brasklet-test/abandoned", suffix_}};
    r.NetworkMode = "none";
    auto created = client_->ContainerCreate(ctx_, r);
    if (!created) {
      ADD_FAILURE() << created.error().Text();
      return "";
    }
    made_.push_back(created->ID);
    return created->ID;
  }

  std::string instance() const { return "abandoned-test-" + suffix_; }
  bool exists(const std::string& id) { return client_->ContainerInspect(ctx_, id).has_value(); }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  TempStore store_;
  std::string suffix_;
  std::vector<std::string> made_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
};

TEST_F(AbandonedContainerTest, ContainersCreatedBeforeThisProcessAndNeverStartedAreRemoved) {
  // Left by a process that died between create and start.
  const std::string abandoned = createContainer("abandoned/exit-0", Now() - 2min);
  // The same, left by another instance on the same Engine: its own business.
  const std::string othersAbandoned = createContainer("abandoned/exit-0", Now() - 2min, "another-instance");
  // A client of the executor's own: its Stop closes it.
  auto real = docker::NewClientFromEnv();
  ASSERT_TRUE(real) << real.error().Text();
  auto scripted = std::make_shared<ScriptedDockerClient>(*real);
  scripted->list = [this, real = *real](const Context& ctx, const docker::ContainerListOptions& options) {
    auto own = options;
    own.Filters["label"].push_back("brasklet-test/abandoned=" + suffix_);
    return real->ContainerList(ctx, own);
  };
  auto exec = Executor::NewWithClient(Settings{.image = kImage, .network = "none", .imagePullPolicy = "never", .instance = instance()},
                                            scripted, *store_, Logger(sink_, LogLevel::Debug));
  std::this_thread::sleep_for(1100ms);  // the labels hold whole seconds
  // Created by this process's own dispatch, about to be started.
  const std::string inFlight = createContainer("inflight/exit-0", Now());

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_FALSE(exists(abandoned)) << "the never-started container of the earlier process is removed";
  EXPECT_TRUE(exists(inFlight)) << "a container this executor may still start is left alone";
  EXPECT_TRUE(exists(othersAbandoned)) << "another instance's container is left alone";
  auto removed = LinesWithMsg(*sink_, "removing orphaned container that never started");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["container"], abandoned.substr(0, 12));
  EXPECT_EQ(removed[0]["project"], "abandoned/exit-0");
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
}

// A process that asked for its container's start and died at once leaves the start under way: the next process
// may list the container as never started and then see the start land. Removing it by force would kill the run
// the start began (it ended as a failure with exit code 137 and no log); it is left to run, and its exit is
// recorded like any other.
TEST_F(AbandonedContainerTest, AContainerWhoseStartLandsAfterTheListIsLeftToRunAndItsExitIsRecorded) {
  const std::string project = "late/sleep-2+stdout-3+exit-0";
  auto job = (*store_).GetRenovateJob(ctx_, "default");
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE((*store_).ReconcileProjects(ctx_, *job, {project}));
  const std::string late = createContainer(project, Now() - 2min);
  auto real = docker::NewClientFromEnv();
  ASSERT_TRUE(real) << real.error().Text();
  auto scripted = std::make_shared<ScriptedDockerClient>(*real);
  bool started = false;
  // The reconciler's list still shows the container as created; its start lands right after.
  scripted->list = [&, real = *real](const Context& ctx, const docker::ContainerListOptions& options) {
    auto own = options;
    own.Filters["label"].push_back("brasklet-test/abandoned=" + suffix_);
    auto listed = real->ContainerList(ctx, own);
    if (listed && !started && std::ranges::any_of(*listed, [&](const auto& c) { return c.ID == late; })) {
      started = true;
      EXPECT_TRUE(real->ContainerStart(ctx, late));
    }
    return listed;
  };
  auto exec = Executor::NewWithClient(Settings{.image = kImage, .network = "none", .imagePullPolicy = "never", .instance = instance()},
                                            scripted, *store_, Logger(sink_, LogLevel::Debug));

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  ASSERT_TRUE(started);
  ASSERT_TRUE(exists(late)) << "the run the late start began is not killed";
  EXPECT_EQ(LinesWithMsg(*sink_, "orphaned container started meanwhile; left to run").size(), 1u);
  auto waited = client_->ContainerWait(ctx_, late);
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(waited->StatusCode, 0);

  ExecutorPeer(*exec).handleContainerExit(ctx_, late);
  auto rows = (*store_).GetProjectsForRenovateJob(ctx_, {"default"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status.str(), "completed");
  auto runs = (*store_).GetProjectHistory(ctx_, {"default"}, project, 10, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ExitCode, 0);
  auto log = (*store_).StreamLogsForProject(ctx_, {"default"}, project);
  ASSERT_TRUE(log) << "the run's log is stored";
  auto text = ReadAll(**log);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  EXPECT_FALSE(exists(late)) << "the finished run's container is removed";
}

}  // namespace
}  // namespace brasklet::executor
