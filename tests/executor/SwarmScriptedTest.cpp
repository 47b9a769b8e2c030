// The swarm backend's logic over a scripted swarm (ScriptedSwarmClient.h): how a task's state makes a run's
// state, that every run's end is reported once, and that a failed swarm call's error reaches the caller. The
// same backend runs on a real swarm in SwarmBackendTest.cpp and SwarmTwoNodeTest.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "executor/ScriptedSwarmClient.h"
#include "executor/backend/SwarmBackend.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDockerClient;
using testing::ScriptedSwarmClient;

// Each test gets its own fixture, so nodes, tasks and logs scripted in one test are not seen by
// the next. The scripted clients are member initialisers and so exist before SetUp hands them to
// the backend. The tests change the script through swarm_ and engine_ and read the effect through
// backend_.
class SwarmScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swarm_->SetNode("node-1", "ready");
    // Tests that wait for a run's end go through the backend's polling, so a short interval keeps
    // them quick.
    backend_ = std::make_unique<SwarmBackend>(engine_, swarm_, SwarmSettings{.pollInterval = 10ms});
  }

  // Makes a run and returns its id. A failure is recorded but does not stop the caller, which then
  // goes on with an empty id. The type label is what the tests filter on in Exits and List; the
  // project label carries the name, so that a test can tell whose labels came back.
  std::string Create(const std::string& name) {
    RunSpec spec;
    spec.name = name;
    spec.image = "renovate/renovate:41";
    spec.labels = {{"brasklet/type", "executor"}, {"brasklet/project", name}};
    auto run = backend_->Create(Context::Background(), spec);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? run->id : std::string();
  }

  std::shared_ptr<ScriptedDockerClient> engine_ = std::make_shared<ScriptedDockerClient>();
  std::shared_ptr<ScriptedSwarmClient> swarm_ = std::make_shared<ScriptedSwarmClient>();
  std::unique_ptr<SwarmBackend> backend_;
};

TEST_F(SwarmScriptedTest, TaskStatesMakeTheRunsState) {
  struct Case {
    const char* name;
    const char* taskState;  // nullptr: the service has no task yet
    const char* node;       // the task's node; "" unplaced, "node-2" a node that is down, "node-9" one gone
    std::optional<std::int64_t> exitCode;
    bool oomKilled;         // the task's container, inspected, says so
    RunState state;
    std::int64_t wantExit;
    const char* reason;
    const char* rawState;
  };
  // Rows with no exit code show the fallback: "complete" gives 0, "failed" and "orphaned" give 1.
  // "rejected" carries a 0 and must still end with 1, so that a run that never started does not
  // look like a success.
  const std::vector<Case> cases = {
      {"no task yet", nullptr, "", std::nullopt, false, RunState::Created, 0, "", "new"},
      {"unplaced", "pending", "", std::nullopt, false, RunState::Created, 0, "", "pending"},
      {"assigned", "assigned", "node-1", std::nullopt, false, RunState::Created, 0, "", "assigned"},
      {"starting", "starting", "node-1", std::nullopt, false, RunState::Created, 0, "", "starting"},
      {"running", "running", "node-1", std::nullopt, false, RunState::Running, 0, "", "running"},
      {"complete", "complete", "node-1", 0, false, RunState::Exited, 0, "", "complete"},
      {"complete without a code", "complete", "node-1", std::nullopt, false, RunState::Exited, 0, "", "complete"},
      {"failed with its code", "failed", "node-1", 3, false, RunState::Exited, 3, "", "failed"},
      {"failed without a code", "failed", "node-1", std::nullopt, false, RunState::Exited, 1, "", "failed"},
      {"rejected", "rejected", "", 0, false, RunState::Exited, 1, "", "rejected"},
      {"shutdown", "shutdown", "node-1", 143, false, RunState::Exited, 143, "", "shutdown"},
      {"orphaned", "orphaned", "node-1", std::nullopt, false, RunState::Exited, 1, "", "orphaned"},
      {"killed for memory", "failed", "node-1", 137, true, RunState::Exited, 137, "OOMKilled", "failed"},
      {"killed otherwise", "failed", "node-1", 137, false, RunState::Exited, 137, "", "failed"},
      {"on a node that is down", "running", "node-2", std::nullopt, false, RunState::Exited, 137, "node lost",
       "running"},
      {"on a node that is gone", "running", "node-9", std::nullopt, false, RunState::Exited, 137, "node lost",
       "running"},
  };
  // Only node-1 and node-2 are ever set, so node-9 is unknown to the swarm. Down and unknown must
  // come out alike: the task still says "running", yet the run is Exited with 137 and "node lost",
  // while rawState keeps the task's own word.
  swarm_->SetNode("node-2", "down");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Create(c.name);
    // The first row sets no task at all, which must read as Created with the raw state "new". The
    // container's id is built from the run's id so that the engine's handler below can tell it was
    // asked about the right container.
    if (c.taskState != nullptr) swarm_->SetTask(id, c.taskState, c.node, c.exitCode, "container-" + id);
    // Set anew in each pass because it captures that pass's id and row by reference. It gives 137
    // whatever the row says: "failed with its code" wants 3, so the exit code has to come from the
    // task, and only the OOMKilled flag from the container.
    engine_->inspect = [&](const Context&, std::string_view container) -> Result<docker::ContainerInfo> {
      EXPECT_EQ(container, "container-" + id);
      docker::ContainerInfo info;
      info.State = docker::ContainerState{.Status = "exited", .ExitCode = 137, .OOMKilled = c.oomKilled};
      return info;
    };
    auto info = backend_->Inspect(Context::Background(), id);
    // An assertion here ends the whole test, since the checks below read through info; the EXPECT
    // lines let the remaining rows run.
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->id, id);
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->exitCode, c.wantExit);
    EXPECT_EQ(info->exitReason, c.reason);
    EXPECT_EQ(info->rawState, c.rawState);
    EXPECT_EQ(info->labels.at("brasklet/project"), c.name);
  }
}

TEST_F(SwarmScriptedTest, EveryRunsEndIsReportedOnce) {
  // Opened before any run exists and used to the end of the test: what it has already reported is
  // what keeps an ended run from coming back.
  auto exits = backend_->Exits(Context::Background(), {"brasklet/type=executor"});
  ASSERT_TRUE(exits) << exits.error().Text();
  const std::string first = Create("first");
  const std::string second = Create("second");
  const std::string stopped = Create("stopped");
  // All three run before the first Next, and just one is ended ahead of each Next, so the order of
  // the exits is fixed and does not depend on how a poll lists the tasks.
  swarm_->SetTask(first, "running");
  swarm_->SetTask(second, "running");
  swarm_->SetTask(stopped, "running");
  // Must be set before the stop, after which the log can only come from what the backend kept.
  swarm_->SetLog(stopped, "the log so far\n");

  swarm_->SetTask(first, "complete", "node-1", 0);
  auto exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, first);
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_EQ(exit->labels.at("brasklet/project"), "first");

  // The first run's task stays "complete" on every later poll: only the second run's end comes next.
  swarm_->SetTask(second, "failed", "node-1", 5);
  exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, second);
  EXPECT_EQ(exit->exitCode, 5);

  // A stop removes the service: the run ends with 143 and its log is kept until Remove.
  ASSERT_TRUE(backend_->Stop(Context::Background(), stopped, 1s));
  exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, stopped);
  // 143 is 128 + 15, the usual code for a process ended by SIGTERM. The test scripts no exit code
  // for this run.
  EXPECT_EQ(exit->exitCode, 143);
  // The labels must outlive the service too, or a stopped run's exit could not be matched to its
  // project.
  EXPECT_EQ(exit->labels.at("brasklet/project"), "stopped");
  auto log = backend_->Logs(Context::Background(), stopped, {});
  ASSERT_TRUE(log);
  EXPECT_EQ(*ReadAll(**log), "the log so far\n");
  ASSERT_TRUE(backend_->Remove(Context::Background(), stopped));
  // Remove also drops what was kept after the stop, so from here the id is unknown.
  auto gone = backend_->Inspect(Context::Background(), stopped);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound()));

  // A run made after all that is the next exit, not any of the three again.
  const std::string third = Create("third");
  // Rejected before it had a node: such a run never ran, but its end must still be reported.
  swarm_->SetTask(third, "rejected", "");
  exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, third);
  EXPECT_EQ(exit->exitCode, 1);
  (*exits)->Close();
}

TEST_F(SwarmScriptedTest, AFailedSwarmCallsErrorReachesTheCaller) {
  // Is() is checked against this one value, so an error counts as passed on also when text was put
  // in front of it.
  const Error engineDown = Error::Sentinel("engine down");
  struct Case {
    const char* failing;
    // Turns each method's own result type into a plain Status, so that one loop can check them
    // all.
    std::function<Status(SwarmBackend&, const std::string& id)> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"ServiceCreate",
       [](SwarmBackend& b, const std::string&) -> Status {
         auto r = b.Create(Context::Background(), RunSpec{.name = "x", .image = "i"});
         return r ? Status{} : Fail(r.error());
       },
       "engine down"},
      {"ServiceInspect",
       [](SwarmBackend& b, const std::string& id) -> Status {
         auto r = b.Inspect(Context::Background(), id);
         return r ? Status{} : Fail(r.error());
       },
       "engine down"},
      {"TaskList",
       [](SwarmBackend& b, const std::string&) -> Status {
         auto r = b.List(Context::Background(), {"brasklet/type=executor"});
         return r ? Status{} : Fail(r.error());
       },
       "engine down"},
      {"NodeList",
       [](SwarmBackend& b, const std::string& id) -> Status {
         // The task stays "running" throughout, so Wait has no end to return; it comes back only
         // because the failed node listing breaks it off.
         auto r = b.Wait(Context::Background(), id);
         return r ? Status{} : Fail(r.error());
       },
       "engine down"},
      {"ServiceList",
       [](SwarmBackend& b, const std::string&) -> Status {
         auto exits = b.Exits(Context::Background(), {"brasklet/type=executor"});
         // The error may come from opening the stream or from its first Next; either way it has
         // reached the caller.
         if (!exits) return Fail(exits.error());
         auto r = (*exits)->Next();
         return r ? Status{} : Fail(r.error());
       },
       "engine down"},
      {"ServiceRemove",
       [](SwarmBackend& b, const std::string& id) { return b.Kill(Context::Background(), id); }, "engine down"},
      {"DistributionDigest",
       [](SwarmBackend& b, const std::string&) -> Status {
         // The one row whose text is extended: the message names the image, and Is() must still
         // find the cause beneath it.
         auto r = b.PullImage(Context::Background(), "renovate/renovate:41");
         return r ? Status{} : Fail(r.error());
       },
       "pull renovate/renovate:41: engine down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string id = Create(c.failing);
    swarm_->SetTask(id, "running");
    // Installed after Create and SetTask so that the setup itself succeeds. It fails just the
    // row's operation, so the error can have no other source.
    swarm_->fail = [&](std::string_view operation) -> std::optional<Error> {
      if (operation == c.failing) return engineDown;
      return std::nullopt;
    };
    auto st = c.call(*backend_, id);
    // Cleared before the assertions: the hook refers to this pass's row, and the next pass's
    // Create needs a working swarm.
    swarm_->fail = nullptr;
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), engineDown));
    EXPECT_EQ(st.error().Text(), c.text);
  }
  // A kill whose removal failed leaves the run as it was, not ended.
  const std::string kept = Create("kept");
  swarm_->SetTask(kept, "running");
  swarm_->fail = [&](std::string_view operation) -> std::optional<Error> {
    if (operation == "ServiceRemove") return engineDown;
    return std::nullopt;
  };
  ASSERT_FALSE(backend_->Kill(Context::Background(), kept));
  swarm_->fail = nullptr;
  // The hook is gone by now, so this shows the state the failed kill left behind and not another
  // error.
  auto info = backend_->Inspect(Context::Background(), kept);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->state, RunState::Running);
}

// On a swarm the image in force is the tag's registry digest, so every node runs the same image: a run made
// with it names the image by digest alone, not by the tag.
TEST_F(SwarmScriptedTest, TheImageInForceIsPinnedByTheTagsRegistryDigest) {
  const Context ctx = Context::Background();
  testing::TempStore store;
  // Ownership of the backend moves to the executor, leaving backend_ empty for the rest of this
  // test. The swarm client is shared, so the service can still be looked at directly.
  auto exec = Executor::NewWithBackend(Settings{.image = "renovate/renovate:41", .imagePullPolicy = "always"},
                                       std::shared_ptr<RunBackend>(std::move(backend_)), *store,
                                       Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
  EXPECT_FALSE(exec->TagImage(ctx));  // not resolved yet, and the manager holds no copy
  ASSERT_TRUE(exec->RefreshImage(ctx));
  auto pinned = exec->TagImage(ctx);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  // Only the ending is compared, which leaves room for a registry host in front. The digest
  // follows the repository name directly, so a leftover ":41" would fail here.
  EXPECT_TRUE(pinned->ends_with("renovate/renovate@sha256:0123456789abcdef")) << *pinned;
  exec->SetImageInForce(*pinned);
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(exec->StartTrial(ctx, *job, "acme/app", *pinned));
  // The trial is the first run this test makes, so its service is expected under the first id.
  auto service = swarm_->ServiceInspect(ctx, "svc-1");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Image, *pinned);
  exec->Halt();
}

}  // namespace
}  // namespace brasklet::executor
