// The swarm run backend against the real Engine made a single-node swarm manager (scripts/docker-engine.sh
// swarm, run once by the suite and left in place) and the stand-in Renovate image. Every service made here
// carries the label "brasklet-test/run" with this process's value and is removed at the end.
#include "executor/backend/SwarmBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "docker/Demultiplexer.h"
#include "executor/backend/DockerContainerBackend.h"
#include "support/ManualClock.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// By its local registry name: a swarm node tries a pull before every task, and the name must not send it to an
// outside registry (127.0.0.1:5000 is scripts/test-images.sh's registry).
constexpr std::string_view kImage = "127.0.0.1:5000/brasklet-test/renovate:latest";
constexpr std::string_view kTestLabel = "brasklet-test/run";

std::string TestRun() { return fmt::format("swarm-backend-{}", ::getpid()); }

struct Output {
  std::string out;
  std::string err;
};

Result<Output> Demux(ReadCloser& stream) {
  Output o;
  auto st = docker::Demultiplex(
      stream,
      [&](std::string_view p) -> Status {
        o.out.append(p);
        return {};
      },
      [&](std::string_view p) -> Status {
        o.err.append(p);
        return {};
      });
  if (!st) return Fail(st.error());
  return o;
}

class SwarmBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/docker-engine.sh swarm";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
  }

  void SetUp() override {
    auto engine = docker::NewClientFromEnv();
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = *engine;
    auto swarm = docker::SwarmClient::New(engine_);
    ASSERT_TRUE(swarm) << swarm.error().Text();
    swarm_ = *swarm;
  }

  void TearDown() override {
    auto left = swarm_->ServiceList(Context::Background(), {{"label", {fmt::format("{}={}", kTestLabel, TestRun())}}});
    if (left) {
      for (const auto& s : *left) (void)swarm_->ServiceRemove(Context::Background(), s.ID);
    }
  }

  std::unique_ptr<SwarmBackend> Backend(SwarmSettings settings = {}, const Clock& clock = SystemClock::Instance()) {
    auto engine = docker::NewClientFromEnv();
    EXPECT_TRUE(engine);
    return std::make_unique<SwarmBackend>(*engine, swarm_, std::move(settings), clock);
  }

  RunSpec Spec(std::string name, std::vector<std::string> command) {
    RunSpec spec;
    spec.name = fmt::format("{}-{}-{}", TestRun(), name, ++counter_);
    spec.image = std::string(kImage);
    spec.command = std::move(command);
    spec.env = {"RENOVATE_BASE_DIR=/tmp/renovate"};
    spec.labels = {{std::string(kTestLabel), TestRun()}, {"brasklet/type", "executor"}, {"brasklet/case", name}};
    spec.user = "12021:0";
    return spec;
  }

  std::vector<std::string> Selectors() const { return {fmt::format("{}={}", kTestLabel, TestRun())}; }

  // Waits (polling Inspect) until the run is in `state`.
  void AwaitState(RunBackend& backend, const std::string& id, RunState state) {
    for (int i = 0; i < 300; ++i) {
      auto info = backend.Inspect(Context::Background(), id);
      ASSERT_TRUE(info) << info.error().Text();
      if (info->state == state) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "run " << id << " never reached the state";
  }

  std::shared_ptr<docker::DockerClient> engine_;
  std::shared_ptr<docker::SwarmClient> swarm_;
  int counter_ = 0;
};

// Each outcome: the exit stream reports the run with its exit code and labels, and the service's log is
// byte for byte the log of the same command run as a plain container.
TEST_F(SwarmBackendTest, RunEndsWithItsExitCodeLabelsAndTheContainersLog) {
  struct Case {
    std::string name;
    std::string repo;
    std::int64_t exitCode;
  };
  const std::vector<Case> cases = {
      {"success", "test/stdout-3+exit-0", 0},
      {"failure", "test/stdout-2+stderr-2+exit-3", 3},
      {"fixture", "test/fixture-v44-local-info+stderr-2+exit-1", 1},
  };
  auto backend = Backend();
  auto exits = backend->Exits(Context::Background(), Selectors());
  ASSERT_TRUE(exits) << exits.error().Text();
  std::map<std::string, const Case*> byID;
  for (const auto& c : cases) {
    auto run = backend->Create(Context::Background(), Spec(c.name, {"renovate", c.repo}));
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_TRUE(backend->Start(Context::Background(), run->id));
    byID[run->id] = &c;
  }

  DockerContainerBackend plain(engine_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto exit = (*exits)->Next();
    ASSERT_TRUE(exit) << exit.error().Text();
    ASSERT_TRUE(byID.contains(exit->id)) << exit->id;
    const Case& c = *byID[exit->id];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit->exitCode, c.exitCode);
    EXPECT_EQ(exit->labels["brasklet/case"], c.name);

    auto logs = backend->Logs(Context::Background(), exit->id, {.follow = false});
    ASSERT_TRUE(logs) << logs.error().Text();
    auto got = Demux(**logs);
    ASSERT_TRUE(got) << got.error().Text();

    auto container = plain.Create(Context::Background(), Spec(c.name + "-plain", {"renovate", c.repo}));
    ASSERT_TRUE(container) << container.error().Text();
    ASSERT_TRUE(plain.Start(Context::Background(), container->id));
    auto waited = plain.Wait(Context::Background(), container->id);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->exitCode, c.exitCode);
    auto plainLogs = plain.Logs(Context::Background(), container->id, {.follow = false});
    ASSERT_TRUE(plainLogs);
    auto want = Demux(**plainLogs);
    ASSERT_TRUE(want);
    (void)plain.Remove(Context::Background(), container->id);
    EXPECT_FALSE(want->out.empty());
    EXPECT_EQ(got->out, want->out);
    EXPECT_EQ(got->err, want->err);

    auto info = backend->Inspect(Context::Background(), exit->id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, RunState::Exited);
    EXPECT_EQ(info->exitCode, c.exitCode);
    ASSERT_TRUE(backend->Remove(Context::Background(), exit->id));
    EXPECT_TRUE(Is(backend->Inspect(Context::Background(), exit->id).error(), ErrNotFound()));
  }
}

// The service carries the run's settings: labels on service and task, user, environment, mounts, limits,
// the grace period; a local network name means the swarm's default.
TEST_F(SwarmBackendTest, ServiceCarriesTheRunsSettings) {
  auto backend = Backend({.constraints = {"node.role==manager"}, .stopGracePeriod = 7s});
  RunSpec spec = Spec("settings", {"renovate", "test/id+env"});
  spec.network = "bridge";
  spec.mounts = {{"brasklet-test-swarm-cache", "/tmp/renovate"}};
  spec.limits = {.nanoCPUs = 1'500'000'000, .memoryBytes = 256 << 20};
  auto request = backend->createRequest(spec);
  EXPECT_TRUE(request.Network.empty());
  EXPECT_EQ(request.Constraints, std::vector<std::string>{"node.role==manager"});
  EXPECT_EQ(request.StopGracePeriod, Duration(7s));
  EXPECT_EQ(request.NanoCPUs, 1'500'000'000);
  ASSERT_EQ(request.Mounts.size(), 1u);
  EXPECT_EQ(request.Mounts[0].Source, "brasklet-test-swarm-cache");
  EXPECT_EQ(request.Mounts[0].Target, "/tmp/renovate");

  spec.mounts.clear();  // a named volume would outlive the test
  auto run = backend->Create(Context::Background(), spec);
  ASSERT_TRUE(run) << run.error().Text();
  auto exit = backend->Wait(Context::Background(), run->id);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exitCode, 0);
  auto logs = backend->Logs(Context::Background(), run->id, {});
  ASSERT_TRUE(logs);
  auto out = Demux(**logs);
  ASSERT_TRUE(out);
  EXPECT_THAT(out->out, HasSubstr("12021:0"));
  EXPECT_THAT(out->out, HasSubstr("RENOVATE_BASE_DIR=/tmp/renovate"));
  auto tasks = swarm_->TaskList(Context::Background(), {{"service", {run->id}}});
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  auto container = engine_->ContainerInspect(Context::Background(), (*tasks)[0].ContainerID);
  ASSERT_TRUE(container) << container.error().Text();
  EXPECT_EQ(container->Labels["brasklet/case"], "settings");
  ASSERT_TRUE(backend->Remove(Context::Background(), run->id));
}

// A stop removes the service; the run is then ended (143) with the log it wrote, until it is removed.
TEST_F(SwarmBackendTest, StopEndsTheRunAndKeepsItsLog) {
  auto backend = Backend();
  auto exits = backend->Exits(Context::Background(), Selectors());
  ASSERT_TRUE(exits);
  auto run = backend->Create(Context::Background(), Spec("stop", {"renovate", "test/stdout-1+sleep-60"}));
  ASSERT_TRUE(run) << run.error().Text();
  AwaitState(*backend, run->id, RunState::Running);
  // The first lines are out once the run is running for a moment.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(backend->Stop(Context::Background(), run->id, 1s));
  EXPECT_TRUE(Is(swarm_->ServiceInspect(Context::Background(), run->id).error(), docker::ErrNotFound()));
  auto exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, run->id);
  EXPECT_EQ(exit->exitCode, 143);
  EXPECT_EQ(exit->labels["brasklet/case"], "stop");
  auto info = backend->Inspect(Context::Background(), run->id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, RunState::Exited);
  auto logs = backend->Logs(Context::Background(), run->id, {});
  ASSERT_TRUE(logs);
  auto out = Demux(**logs);
  ASSERT_TRUE(out);
  EXPECT_THAT(out->err, HasSubstr("stand-in renovate: test/stdout-1+sleep-60"));
  EXPECT_THAT(out->out, HasSubstr("stand-in line 1 of 1"));
  ASSERT_TRUE(backend->Remove(Context::Background(), run->id));
  EXPECT_TRUE(Is(backend->Inspect(Context::Background(), run->id).error(), ErrNotFound()));
  // A stop of a run that has ended does nothing.
  auto done = backend->Create(Context::Background(), Spec("ended", {"renovate", "test/exit-0"}));
  ASSERT_TRUE(done);
  ASSERT_TRUE(backend->Wait(Context::Background(), done->id));
  EXPECT_TRUE(backend->Stop(Context::Background(), done->id, 1s));
  EXPECT_TRUE(swarm_->ServiceInspect(Context::Background(), done->id));
}

// A task no node can take stays unplaced; after the job timeout its run has failed.
TEST_F(SwarmBackendTest, UnplacedTaskFailsAfterTheJobTimeout) {
  auto clock = brasklet::testing::ManualClock::Following(SystemClock::Instance());
  auto backend = Backend({.constraints = {"node.labels.brasklet-test-nowhere==yes"}, .jobTimeout = 10min}, clock);
  auto run = backend->Create(Context::Background(), Spec("unplaced", {"renovate", "test/exit-0"}));
  ASSERT_TRUE(run) << run.error().Text();
  auto info = backend->Inspect(Context::Background(), run->id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, RunState::Created);
  clock.Advance(std::chrono::minutes(9));
  info = backend->Inspect(Context::Background(), run->id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, RunState::Created);
  clock.Advance(std::chrono::minutes(2));
  auto exits = backend->Exits(Context::Background(), Selectors());
  ASSERT_TRUE(exits);
  auto exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, run->id);
  EXPECT_EQ(exit->exitCode, 1);
}

// The live log follows the run and ends once it has ended.
TEST_F(SwarmBackendTest, LiveLogEndsWhenTheRunEnds) {
  auto backend = Backend({.pollInterval = 200ms});
  auto run = backend->Create(Context::Background(), Spec("live", {"renovate", "test/stdout-1+sleep-2+stdout-2"}));
  ASSERT_TRUE(run) << run.error().Text();
  auto logs = backend->Logs(Context::Background(), run->id, {.follow = true});
  ASSERT_TRUE(logs) << logs.error().Text();
  auto read = std::async(std::launch::async, [&] { return Demux(**logs); });
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto out = read.get();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_THAT(out->out, HasSubstr("stand-in line 1 of 1"));
  EXPECT_THAT(out->out, HasSubstr("stand-in line 2 of 2"));
}

// No task polls while no run is out; once one is, at most one per interval.
TEST_F(SwarmBackendTest, PollsTasksOnlyWhileRunsAreOut) {
  auto backend = Backend({.pollInterval = 1s});
  auto exits = backend->Exits(Context::Background(), Selectors());
  ASSERT_TRUE(exits);
  auto next = std::async(std::launch::async, [&] { return (*exits)->Next(); });
  EXPECT_EQ(next.wait_for(1500ms), std::future_status::timeout);
  EXPECT_EQ(backend->taskPolls(), 0u);
  const auto started = std::chrono::steady_clock::now();
  auto run = backend->Create(Context::Background(), Spec("polls", {"renovate", "test/sleep-2"}));
  ASSERT_TRUE(run);
  auto exit = next.get();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, run->id);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(backend->taskPolls(), static_cast<std::uint64_t>(seconds.count()) + 1);
  EXPECT_GE(backend->taskPolls(), 2u);
}

// A run over its memory limit is killed, and the exit says why.
TEST_F(SwarmBackendTest, RunOverItsMemoryLimitEndsOOMKilled) {
  auto backend = Backend();
  RunSpec spec = Spec("oom", {"sh", "-c", "x=0123456789abcdef; while :; do x=$x$x; done"});
  spec.limits.memoryBytes = 32 << 20;
  auto run = backend->Create(Context::Background(), spec);
  ASSERT_TRUE(run) << run.error().Text();
  auto exit = backend->Wait(Context::Background(), run->id);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exitCode, 137);
  EXPECT_EQ(exit->exitReason, "OOMKilled");
}

}  // namespace
}  // namespace brasklet::executor
