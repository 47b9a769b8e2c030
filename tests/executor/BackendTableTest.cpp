// The executor's behaviour that matters for a run backend, against every backend of BackendRows() on the
// real Engine, with the stand-in Renovate image of scripts/test-images.sh (its repository name chooses what
// the "renovate" command does) and a real SQLite store. Each test runs under an instance name of its own:
// the executor then acts only on the test's runs, and the test removes only those (and the volumes it named).
// The steps of the executor are driven by hand (a dispatch pass, an exit handled, a reconcile pass), so no
// test waits for a loop's timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <optional>
#include <sstream>
#include <thread>

#include "discovery/Discoverer.h"
#include "executor/BackendRows.h"
#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/RunRules.h"
#include "executor/ExecutorPeer.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::BackendRow;
using testing::Eventually;
using testing::LinesWithMsg;
using testing::RecordingReporter;
using testing::TempStore;
using testing::ManualClock;

constexpr const char* kImage = "brasklet-test/renovate:latest";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/" + name + ".jsonl", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passes every operation on to the row's backend; the create of a run of one project may be changed on the
// way (a run that must do what the stand-in cannot, such as taking more memory than its limit).
class tweakedBackend final : public RunBackend {
 public:
  explicit tweakedBackend(std::shared_ptr<RunBackend> real) : real_(std::move(real)) {}
  std::function<void(RunSpec&)> onCreate;
  // Called with the run's ID before the removal is passed on.
  std::function<void(std::string_view)> onRemove;

  std::string_view Kind() const override { return real_->Kind(); }
  Status Ping(const Context& ctx) override { return real_->Ping(ctx); }
  Result<RunHandle> Create(const Context& ctx, const RunSpec& spec) override {
    RunSpec copy = spec;
    if (onCreate) onCreate(copy);
    return real_->Create(ctx, copy);
  }
  Status Start(const Context& ctx, std::string_view id) override { return real_->Start(ctx, id); }
  Result<RunInfo> Inspect(const Context& ctx, std::string_view id) override { return real_->Inspect(ctx, id); }
  Result<std::vector<RunInfo>> List(const Context& ctx, const std::vector<std::string>& s) override {
    return real_->List(ctx, s);
  }
  Result<std::unique_ptr<ExitStream>> Exits(const Context& ctx, const std::vector<std::string>& s) override {
    return real_->Exits(ctx, s);
  }
  Result<RunExit> Wait(const Context& ctx, std::string_view id) override { return real_->Wait(ctx, id); }
  Result<std::unique_ptr<ReadCloser>> Logs(const Context& ctx, std::string_view id, const LogRequest& r) override {
    return real_->Logs(ctx, id, r);
  }
  Status Stop(const Context& ctx, std::string_view id, std::optional<Duration> grace) override {
    return real_->Stop(ctx, id, grace);
  }
  Status Kill(const Context& ctx, std::string_view id) override { return real_->Kill(ctx, id); }
  Status Remove(const Context& ctx, std::string_view id) override {
    if (onRemove) onRemove(id);
    return real_->Remove(ctx, id);
  }
  Status RemoveUnstarted(const Context& ctx, std::string_view id) override {
    if (onRemove) onRemove(id);
    return real_->RemoveUnstarted(ctx, id);
  }
  Result<ImageInfo> InspectImage(const Context& ctx, std::string_view reference) override {
    return real_->InspectImage(ctx, reference);
  }
  Result<std::unique_ptr<ReadCloser>> PullImage(const Context& ctx, std::string_view reference) override {
    return real_->PullImage(ctx, reference);
  }
  Status Close() override { return real_->Close(); }

 private:
  std::shared_ptr<RunBackend> real_;
};

class BackendTableTest : public ::testing::TestWithParam<BackendRow> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::random_device rd;
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    settings_ = Settings{.image = kImage,
                         .cacheVolume = "brasklet-backend-test-cache-" + suffix_,
                         .containerbaseCacheVolume = "brasklet-backend-test-cb-" + suffix_,
                         .parallelism = 4,
                         .jobTimeout = 10min,
                         .gracePeriod = 1s,  // the stand-in ignores SIGTERM: a stop kills it after a second
                         .imagePullPolicy = "never"};
    settings_.instance = "brasklet-backend-test-" + suffix_;
    GetParam().adjust(settings_);
    auto backend = GetParam().make();
    ASSERT_TRUE(backend) << backend.error().Text();
    backend_ = *backend;
    auto job = (*store_).GetRenovateJob(ctx_, "default");
    ASSERT_TRUE(job);
    job_ = *job;
  }

  void TearDown() override {
    if (!backend_) return;
    for (const char* type : {"executor", "discovery"}) {
      auto runs = backend_->List(ctx_, {std::string(kLabelType) + "=" + type,
                                        std::string(kLabelInstance) + "=" + settings_.instance});
      if (!runs) continue;
      for (const auto& run : *runs) (void)backend_->Remove(ctx_, run.id);
    }
    (void)backend_->Close();
    std::string rm = "docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume +
                     " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }

  // An executor over a fresh backend of the row (Stop closes it); `tweak` sees that backend's creates.
  std::unique_ptr<Executor> newExecutor(std::function<void(RunSpec&)> tweak = {},
                                              std::function<void(std::string_view)> onRemove = {}) {
    auto backend = GetParam().make();
    EXPECT_TRUE(backend);
    auto tweaked = std::make_shared<tweakedBackend>(*backend);
    tweaked->onCreate = std::move(tweak);
    tweaked->onRemove = std::move(onRemove);
    auto exec = Executor::NewWithBackend(settings_, tweaked, *store_, Logger(sink_, LogLevel::Debug), clock_);
    exec->SetReporter(&reporter_);
    exec->SetRecorder(&reporter_);
    return exec;
  }

  void addProjects(const std::vector<std::string>& names) {
    ASSERT_TRUE((*store_).ReconcileProjects(ctx_, job_, names));
  }

  statestore::RenovateProjectStatus row(const std::string& project) {
    auto rows = (*store_).GetProjectsForRenovateJob(ctx_, {"default"});
    EXPECT_TRUE(rows);
    for (auto& r : *rows) {
      if (r.Name == project) return r;
    }
    ADD_FAILURE() << "no row for " << project;
    return {};
  }
  std::string status(const std::string& project) { return row(project).Status.str(); }
  std::vector<records::RunHistoryEntry> history(const std::string& project) {
    auto runs = (*store_).GetProjectHistory(ctx_, {"default"}, project, 100, 0);
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<records::RunHistoryEntry>{};
  }
  std::string storedLog(const std::string& project) {
    auto stream = (*store_).StreamLogsForProject(ctx_, {"default"}, project);
    if (!stream) return "";
    auto all = ReadAll(**stream);
    return all ? *all : "";
  }
  bool gone(const std::string& id) {
    auto info = backend_->Inspect(ctx_, id);
    return !info && Is(info.error(), ErrNotFound());
  }

  // One dispatch pass that starts `project`; its run's ID.
  std::string dispatch(Executor& exec, const std::string& project) {
    ExecutorPeer(exec).doDispatch(ctx_);
    auto [id, found] = exec.GetRunningContainerID(project);
    EXPECT_TRUE(found && !id.empty()) << project;
    EXPECT_EQ(status(project), "running");
    return id;
  }

  // Routine runs of `projects` in batches of up to 4 on one slot (so that they are not shared out over several),
  // and the dispatch pass that starts them as one batch.
  std::unique_ptr<Executor> startBatch(const std::vector<std::string>& projects) {
    settings_.batchSize = 4;
    settings_.parallelism = 1;
    addProjects(projects);
    auto exec = newExecutor();
    ExecutorPeer(*exec).doDispatch(ctx_);
    return exec;
  }

  // Waits for the run to end and handles its exit, as the exit stream's handler would.
  void finish(Executor& exec, const std::string& id) {
    auto waited = backend_->Wait(ctx_, id);
    ASSERT_TRUE(waited) << waited.error().Text();
    ExecutorPeer(exec).handleContainerExit(ctx_, id);
  }

  Context ctx_ = Context::Background();
  ManualClock clock_;
  TempStore store_{clock_};
  records::RenovateJob job_;
  Settings settings_;
  std::string suffix_;
  std::shared_ptr<RunBackend> backend_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  RecordingReporter reporter_;
};

// Each way a run ends: its final status, the outcome reported, the exit code and run time in its history,
// and the run gone from the backend once its exit is handled.
TEST_P(BackendTableTest, ARunEndsWithEachOutcome) {
  struct Case {
    std::string project;
    Duration runTime;  // the clock is moved by this much before the exit is handled
    std::string status;
    std::string outcome;
    std::int64_t exitCode;
  } cases[] = {
      {"ok/fixture-v44-local-info", 10s, "completed", "success", 0},
      {"rapid/exit-3", 20s, "failed", "rapid_failure", 3},
      {"slow/exit-1", 45min, "failed", "slow_failure", 1},
  };
  auto exec = newExecutor();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.project);
    addProjects({tc.project});
    const std::string id = dispatch(*exec, tc.project);
    clock_.Advance(tc.runTime);
    finish(*exec, id);
    EXPECT_EQ(status(tc.project), tc.status);
    auto runs = history(tc.project);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ExitCode, tc.exitCode);
    EXPECT_EQ(runs[0].Outcome, tc.outcome);
    EXPECT_EQ(row(tc.project).Duration, FormatDuration(tc.runTime));
    auto reports = reporter_.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().project, tc.project);
    EXPECT_EQ(reports.back().outcome, tc.outcome);
    EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
    EXPECT_TRUE(gone(id));
  }
}

// The stored log is the run's standard output byte for byte; standard error is left out.
TEST_P(BackendTableTest, TheStoredLogIsTheStandardOutputByteForByte) {
  const std::string project = "log/fixture-v44-local-info+stderr-2";
  addProjects({project});
  auto exec = newExecutor();
  finish(*exec, dispatch(*exec, project));
  const std::string expected = fixture("v44-local-info");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(storedLog(project), expected);
  EXPECT_EQ(status(project), "completed");
}

// The live log follows a running run to its end, standard error wrapped as JSON lines.
TEST_P(BackendTableTest, TheLiveLogFollowsTheRunToItsEnd) {
  const std::string project = "live/stdout-2+stderr-1+sleep-1";
  addProjects({project});
  auto exec = newExecutor();
  const std::string id = dispatch(*exec, project);
  auto stream = exec->StreamContainerLogs(ctx_, id);
  ASSERT_TRUE(stream) << stream.error().Text();
  auto all = ReadAll(**stream);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::istringstream lines(*all);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    (j["level"] == 60 ? err : out).push_back(j["msg"]);
  }
  EXPECT_THAT(out, ::testing::ElementsAre("stand-in line 1 of 2", "stand-in line 2 of 2"));
  EXPECT_THAT(err, ::testing::ElementsAre("[stderr] stand-in renovate: " + project, "[stderr] stand-in warning 1 of 1"));
  finish(*exec, id);
}

// A cancelled run is stopped (killed after the grace period) and stays "cancelled"; nothing is reported.
TEST_P(BackendTableTest, ACancelledRunStopsAndStaysCancelled) {
  const std::string project = "cancel/sleep-300";
  addProjects({project});
  auto exec = newExecutor();
  const std::string id = dispatch(*exec, project);
  ASSERT_TRUE((*store_).CancelProjectJob(ctx_, project, {"default"}));
  ASSERT_TRUE(exec->CancelRun(ctx_, project));
  auto began = std::chrono::steady_clock::now();
  finish(*exec, id);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(status(project), "cancelled");
  EXPECT_TRUE(reporter_.Reports().empty());
  EXPECT_TRUE(gone(id));
}

// After a restart the new executor adopts a run that is still within the job timeout and kills one that is
// not; the killed run's exit is then finished like any other.
TEST_P(BackendTableTest, ARestartAdoptsRunningOrphansAndKillsTimedOutOnes) {
  const std::string young = "adopt/sleep-300";
  const std::string old = "timeout/sleep-300";
  addProjects({old});
  std::string youngID;
  std::string oldID;
  {
    auto first = newExecutor();
    oldID = dispatch(*first, old);
    clock_.Advance(settings_.jobTimeout + 1min);  // `old` is now past the job timeout
    addProjects({old, young});
    youngID = dispatch(*first, young);
    // Both are under way when the process ends (a swarm task runs a moment after its service is made; until
    // then a restart would take it for a run that never started).
    for (const auto& id : {oldID, youngID}) {
      EXPECT_TRUE(Eventually([&] {
        auto info = backend_->Inspect(ctx_, id);
        return info && info->state == RunState::Running;
      }));
    }
    first->Halt();  // the process ends at once: its runs go on
  }
  auto second = newExecutor();
  ASSERT_TRUE(ExecutorPeer(*second).reconcileOrphans(ctx_));
  EXPECT_EQ(second->GetRunningContainerID(young), std::make_pair(youngID, true));
  EXPECT_EQ(status(young), "running");
  EXPECT_EQ(LinesWithMsg(*sink_, "re-adopted orphan container").size(), 1u);
  EXPECT_EQ(LinesWithMsg(*sink_, "killing timed-out orphan container").size(), 1u);
  EXPECT_FALSE(second->GetRunningContainerID(old).second);

  // The killed one has ended; the next pass finishes it.
  ASSERT_TRUE(backend_->Wait(ctx_, oldID));
  ASSERT_TRUE(ExecutorPeer(*second).reconcileOrphans(ctx_));
  EXPECT_EQ(status(old), "failed");
  EXPECT_TRUE(gone(oldID));

  // The adopted one is this executor's run like any other.
  ASSERT_TRUE(backend_->Kill(ctx_, youngID));
  finish(*second, youngID);
  EXPECT_EQ(status(young), "failed");
  EXPECT_EQ(ExecutorPeer(*second).runningCount(), 0u);
}

// A run an earlier process made but never started (it died in between) is removed; nothing is recorded, even
// when the removal reaches the exit handler as an exit (the Engine reports a "die" for a created container it
// removes), so the project stays scheduled and runs again.
TEST_P(BackendTableTest, ARunThatNeverStartedIsRemoved) {
  const std::string project = "abandoned/exit-0";
  addProjects({project});
  Executor* handler = nullptr;
  auto exec = newExecutor({}, [&](std::string_view id) {
    if (handler != nullptr) ExecutorPeer(*handler).handleContainerExit(ctx_, std::string(id));
  });
  handler = exec.get();
  RunSpec spec = ExecutorPeer(*exec).runSpec("renovate-abandoned-" + suffix_, {"renovate", project}, {},
                               {{std::string(kLabelType), std::string(kTypeExecutor)},
                                {std::string(kLabelProject), project},
                                {std::string(kLabelJobName), "default"},
                                {std::string(kLabelStartedAt), FormatRFC3339(clock_.Now() - 1h)},
                                {std::string(kLabelInstance), settings_.instance}});
  auto created = backend_->Create(ctx_, spec);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(LinesWithMsg(*sink_, "removing orphaned container that never started").size(), 1u);
  if (!LinesWithMsg(*sink_, "orphaned container started meanwhile; left to run").empty()) {
    // A swarm places a service's task on its own: when it started between the list and the removal, it is a
    // run like any other, finished by the next pass once it has ended.
    ASSERT_EQ(GetParam().name, "swarm");
    ASSERT_TRUE(backend_->Wait(ctx_, created->id));
    ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
    EXPECT_TRUE(Eventually([&] { return gone(created->id); }, 10s));
    EXPECT_EQ(history(project).size(), 1u);
    return;
  }
  EXPECT_TRUE(Eventually([&] { return gone(created->id); }, 10s));
  EXPECT_EQ(status(project), "scheduled");
  EXPECT_TRUE(history(project).empty());
}

// A discovery run: run to its end, its standard output read, the run removed.
TEST_P(BackendTableTest, ADiscoveryRunsToItsEndAndIsRemoved) {
  auto exec = newExecutor();
  DiscoveryContainerSpec spec{.name = "renovate-discovery-" + suffix_,
                              .cmd = {"renovate", "discover/stdout-2+stderr-1"},
                              .labels = {{std::string(kLabelJobName), "default"}},
                              .started = Now()};
  std::string started;
  auto exit = exec->RunDiscoveryContainer(ctx_, spec, [&](const std::string& id) { started = id; });
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exitCode, 0);
  ASSERT_TRUE(exit->output) << exit->output.error().Text();
  EXPECT_EQ(*exit->output,
            "{\"level\":30,\"msg\":\"stand-in line 1 of 2\",\"repository\":\"discover/stdout-2+stderr-1\"}\n"
            "{\"level\":30,\"msg\":\"stand-in line 2 of 2\",\"repository\":\"discover/stdout-2+stderr-1\"}\n");
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(gone(started));
}

// A run over its memory limit is killed by the backend and recorded as failed with the outcome "out_of_memory"
// (in its history entry, the day counts and the run metrics, apart from plain failures); its stored log says
// why, and the run was handed a Node heap limit below its memory limit.
TEST_P(BackendTableTest, ARunOverItsMemoryLimitIsRecordedAsOutOfMemory) {
  const std::string project = "oom/alloc";
  settings_.limits.memoryBytes = 8 << 20;
  addProjects({project});
  std::vector<std::string> env;
  // The stand-in has no step that takes memory: this run's shell doubles a string until the limit kills it.
  auto exec = newExecutor([&](RunSpec& spec) {
    if (spec.labels[std::string(kLabelProject)] != project) return;
    env = spec.env;
    spec.command = {"sh", "-c", "echo '{\"level\":30,\"msg\":\"allocating\"}'; x=0123456789; while :; do x=$x$x; done"};
  });
  const std::string id = dispatch(*exec, project);
  finish(*exec, id);
  EXPECT_EQ(status(project), "failed");
  const std::string log = storedLog(project);
  EXPECT_THAT(log, ::testing::StartsWith("{\"level\":30,\"msg\":\"allocating\"}\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("OOMKilled"));
  auto runs = history(project);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ExitCode, 137);
  EXPECT_EQ(runs[0].Status.str(), "failed");
  EXPECT_EQ(runs[0].Outcome, "out_of_memory");
  EXPECT_EQ(LinesWithMsg(*sink_, "run killed by its memory limit").size(), 1u);
  EXPECT_THAT(env, ::testing::Contains("NODE_OPTIONS=--max-old-space-size=6"));

  auto summary = (*store_).GetHistorySummary(ctx_, {"default"}, clock_.Now() - 24h, clock_.Now());
  ASSERT_TRUE(summary) << summary.error().Text();
  ASSERT_FALSE(summary->Daily.empty());
  EXPECT_EQ(summary->Daily.back().OutOfMemory, 1);
  EXPECT_EQ(summary->Daily.back().Failed, 0);
  EXPECT_EQ(summary->Daily.back().Total, 1);
  const auto observed = reporter_.Observed();
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].outcome, "out_of_memory");
  // The resilience manager is told of the failure it is.
  const auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].outcome, "success");
  EXPECT_NE(reports[0].outcome, "out_of_memory");
}

// Projects of 100 characters whose first 60 are the same: each run gets a name the Engine takes (a swarm
// service name is at most 63 characters) that is its own, both run in the same second, and a restart still
// finds both by their labels: the one still running is adopted, the one that ended meanwhile is finished.
TEST_P(BackendTableTest, ProjectsWithLongNamesRunAndAreFoundAfterARestart) {
  const std::string owner = "a-very-long-organisation-name-on-a-forge-that-likes-long-names";  // 62 characters
  auto padded = [&](std::string steps) { return owner + "/" + steps + std::string(100 - owner.size() - 1 - steps.size(), 'x'); };
  const std::string running = padded("sleep-300+");
  const std::string ended = padded("stdout-1+");
  ASSERT_EQ(running.size(), 100u);
  ASSERT_EQ(ended.size(), 100u);
  std::vector<std::string> names;
  auto first = newExecutor([&](RunSpec& spec) { names.push_back(spec.name); });
  addProjects({running, ended});
  ExecutorPeer(*first).doDispatch(ctx_);
  auto [runningID, runningFound] = first->GetRunningContainerID(running);
  auto [endedID, endedFound] = first->GetRunningContainerID(ended);
  ASSERT_TRUE(runningFound && endedFound);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const auto& name : names) {
    EXPECT_LE(name.size(), 63u) << name;
    EXPECT_THAT(name, ::testing::StartsWith("renovate-a-very-long-organisation-name-")) << name;
  }
  EXPECT_TRUE(Eventually([&] {
    auto info = backend_->Inspect(ctx_, runningID);
    return info && info->state == RunState::Running;
  }));
  first->Halt();
  ASSERT_TRUE(backend_->Wait(ctx_, endedID));

  auto second = newExecutor();
  ASSERT_TRUE(ExecutorPeer(*second).reconcileOrphans(ctx_));
  EXPECT_EQ(second->GetRunningContainerID(running), std::make_pair(runningID, true));
  EXPECT_EQ(status(running), "running");
  EXPECT_EQ(status(ended), "completed");
  EXPECT_THAT(storedLog(ended), ::testing::HasSubstr("stand-in line 1 of 1"));
  EXPECT_TRUE(gone(endedID));

  ASSERT_TRUE(backend_->Kill(ctx_, runningID));
  finish(*second, runningID);
  EXPECT_EQ(status(running), "failed");
  EXPECT_TRUE(gone(runningID));
}

// Two instances on one Engine that start the same project in the same second would give their runs the same
// name; the second takes another and runs too, as does a discovery of a job both instances name alike.
TEST_P(BackendTableTest, TwoInstancesStartingTheSameProjectInTheSameSecondBothRun) {
  const std::string project = "org/sleep-300";
  addProjects({project});
  auto mine = newExecutor();
  const std::string myID = dispatch(*mine, project);

  Settings otherSettings = settings_;
  otherSettings.instance = settings_.instance + "-other";
  TempStore otherStore{clock_};
  ASSERT_TRUE((*otherStore).ReconcileProjects(ctx_, job_, {project}));
  auto otherBackend = GetParam().make();
  ASSERT_TRUE(otherBackend) << otherBackend.error().Text();
  std::vector<std::string> names;
  auto tweaked = std::make_shared<tweakedBackend>(*otherBackend);
  tweaked->onCreate = [&](RunSpec& spec) { names.push_back(spec.name); };
  auto other = Executor::NewWithBackend(otherSettings, tweaked, *otherStore, Logger(sink_, LogLevel::Debug), clock_);
  auto removeOthers = [&] {
    for (const char* type : {"executor", "discovery"}) {
      auto runs = backend_->List(ctx_, {std::string(kLabelType) + "=" + type,
                                        std::string(kLabelInstance) + "=" + otherSettings.instance});
      if (!runs) continue;
      for (const auto& run : *runs) (void)backend_->Remove(ctx_, run.id);
    }
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } cleanup{removeOthers};

  ExecutorPeer(*other).doDispatch(ctx_);  // the manual clock has not moved: the same second as `mine`
  auto [otherID, found] = other->GetRunningContainerID(project);
  EXPECT_TRUE(found && !otherID.empty());
  EXPECT_NE(otherID, myID);
  ASSERT_EQ(names.size(), 2u);  // the taken name, then another
  EXPECT_NE(names[1], names[0]);
  EXPECT_LE(names[1].size(), 63u);
  EXPECT_THAT(names[1], ::testing::StartsWith(names[0] + "-"));

  discovery::Discoverer mineDiscovers(*mine, Logger(sink_, LogLevel::Debug));
  discovery::Discoverer otherDiscovers(*other, Logger(sink_, LogLevel::Debug));
  records::RenovateJob job = job_;
  job.Spec.ExtraEnv.push_back({"RENOVATE_TEST_DISCOVERED", R"(["org/one"])"});
  std::optional<Result<std::vector<std::string>>> otherRepos;
  {
    std::jthread alongside([&] { otherRepos = otherDiscovers.DispatchDiscovery(ctx_, job); });
    auto repos = mineDiscovers.DispatchDiscovery(ctx_, job);
    ASSERT_TRUE(repos) << repos.error().Text();
  }
  ASSERT_TRUE(otherRepos && *otherRepos) << otherRepos->error().Text();
  EXPECT_THAT(**otherRepos, ::testing::ElementsAre("org/one"));
  other->Halt();
}

// A discovery of a job whose name is far longer than a swarm service name may be runs under a name the
// Engine takes, and gives the job's repositories.
TEST_P(BackendTableTest, ADiscoveryOfAJobWithALongNameRuns) {
  std::vector<std::string> names;
  auto exec = newExecutor([&](RunSpec& spec) { names.push_back(spec.name); });
  discovery::Discoverer discoverer(*exec, Logger(sink_, LogLevel::Debug));
  records::RenovateJob job = job_;
  job.Name = "the-nightly-renovate-job-of-the-platform-team-for-every-repository-it-owns";
  job.Spec.ExtraEnv.push_back({"RENOVATE_TEST_DISCOVERED", R"(["org/one","org/two"])"});
  auto repos = discoverer.DispatchDiscovery(ctx_, job);
  ASSERT_TRUE(repos) << repos.error().Text();
  EXPECT_THAT(*repos, ::testing::ElementsAre("org/one", "org/two"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_LE(names[0].size(), 63u) << names[0];
  EXPECT_THAT(names[0], ::testing::StartsWith("renovate-discovery-the-nightly-")) << names[0];
}

// ---- Batches: routine runs of one job in one container, each repository recorded as its own run.

// The lines a stand-in batch writes before its first and after its last repository.
const std::string kBatchHead =
    "{\"level\":30,\"msg\":\"Renovate started\",\"renovateVersion\":\"1.0.0\"}\n"
    "{\"level\":20,\"msg\":\"stand-in batch head\"}\n";
const std::string kBatchTail =
    "{\"level\":30,\"msg\":\"stand-in batch tail\"}\n"
    "{\"level\":20,\"msg\":\"Renovate exiting\"}\n";

// The part the stand-in writes for a repository whose steps are `stdout-N` lines and end with `exitCode`.
std::string standInPart(const std::string& repo, int lines, int exitCode, bool error = false) {
  std::string out = "{\"level\":30,\"msg\":\"Repository started\",\"repository\":\"" + repo + "\"}\n";
  for (int i = 1; i <= lines; ++i) {
    out += "{\"level\":30,\"msg\":\"stand-in line " + std::to_string(i) + " of " + std::to_string(lines) +
           "\",\"repository\":\"" + repo + "\"}\n";
  }
  if (error) out += "{\"level\":50,\"msg\":\"stand-in error\",\"repository\":\"" + repo + "\"}\n";
  out += "{\"level\":30,\"msg\":\"Repository finished\",\"repository\":\"" + repo +
         "\",\"result\":\"done\",\"status\":\"activated\",\"exitCode\":" + std::to_string(exitCode) +
         ",\"durationMs\":0}\n";
  return out;
}

// A stored batch log with the stand-in's measured "durationMs" values written as 0.
std::string zeroDurations(std::string log) {
  const std::string key = "\"durationMs\":";
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const auto digits = at + key.size();
    auto end = log.find_first_not_of("0123456789", digits);
    log.replace(digits, end - digits, "0");
  }
  return log;
}

// Three routine runs go as one container; each repository's stored log is the shared head, its own part and
// the shared tail; each gets its own status, outcome, history row and report.
TEST_P(BackendTableTest, ABatchRecordsEachRepositoryAsItsOwnRun) {
  settings_.batchSize = 4;
  settings_.parallelism = 1;  // one slot: the routine runs are not shared out over several
  const std::vector<std::string> projects = {"batch/stdout-2", "batch/stdout-1+exit-3", "batch/stdout-1+error"};
  addProjects(projects);
  std::vector<std::vector<std::string>> commands;
  auto exec = newExecutor([&](RunSpec& spec) { commands.push_back(spec.command); });
  ExecutorPeer(*exec).doDispatch(ctx_);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], ::testing::ElementsAre("renovate", projects[0], projects[1], projects[2]));
  const std::string id = exec->GetRunningContainerID(projects[0]).first;
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));

  struct Expect {
    std::string status;
    std::int64_t exitCode;
    std::string part;
  } expected[] = {
      {"completed", 0, standInPart(projects[0], 2, 0)},
      {"failed", 3, standInPart(projects[1], 1, 3)},
      {"failed", 1, standInPart(projects[2], 1, 1, true)},
  };
  for (std::size_t i = 0; i < projects.size(); ++i) {
    SCOPED_TRACE(projects[i]);
    EXPECT_EQ(status(projects[i]), expected[i].status);
    EXPECT_EQ(zeroDurations(storedLog(projects[i])), kBatchHead + expected[i].part + kBatchTail);
    auto runs = history(projects[i]);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ContainerID, id);
    EXPECT_EQ(runs[0].ExitCode, expected[i].exitCode);
    EXPECT_EQ(runs[0].Status.str(), expected[i].status);
    EXPECT_EQ(runs[0].RenovateVersion, "1.0.0");
  }
  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].project, projects[0]);
  EXPECT_EQ(reports[0].outcome, "success");
  EXPECT_EQ(reports[1].outcome, "rapid_failure");
  EXPECT_TRUE(Eventually([&] { return gone(id); }));
}

// The live log of a member, read to its end: the repositories its lines name (empty for shared lines).
std::vector<std::string> repositoriesOf(const std::string& log) {
  std::vector<std::string> names;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", 0) != 60) names.push_back(j.value("repository", ""));
  }
  return names;
}

// A member's status is written when its own part ends, while the batch goes on; its live log shows the
// shared head and its own part only; a cancel of the member under way stops the batch, keeps that member
// "cancelled" and puts the one whose turn had not come back into the queue as routine.
TEST_P(BackendTableTest, BatchMembersEndOneByOneAndACancelPutsTheRestBack) {
  const std::vector<std::string> projects = {"cb/stdout-1", "cb/stdout-1+sleep-300", "cb/stdout-2"};
  auto exec = startBatch(projects);
  const std::string id = exec->GetRunningContainerID(projects[1]).first;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return status(projects[0]) == "completed"; }));
  EXPECT_EQ(status(projects[1]), "running");
  EXPECT_EQ(status(projects[2]), "running");
  EXPECT_FALSE(exec->GetRunningContainerID(projects[0]).second);
  EXPECT_EQ(exec->GetRunningContainerID(projects[1]), std::make_pair(id, true));
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 1u);  // one slot: the container
  ASSERT_TRUE(Eventually([&] { return LinesWithMsg(*sink_, "batch member started").size() == 2; }));

  // A new image in force meanwhile is not the one this batch runs: its rows name the image it was made with.
  exec->SetImageInForce("brasklet-test/renovate:2.0.0");
  auto live = exec->StreamProjectLogs(ctx_, projects[1], id);
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_TRUE((*store_).CancelProjectJob(ctx_, projects[1], {"default"}));
  ASSERT_TRUE(exec->CancelRun(ctx_, projects[1]));
  auto all = ReadAll(**live);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(repositoriesOf(*all), ::testing::ElementsAre("", "", projects[1], projects[1]));

  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));
  EXPECT_EQ(status(projects[0]), "completed");
  EXPECT_EQ(status(projects[1]), "cancelled");
  EXPECT_EQ(status(projects[2]), "scheduled");
  auto queued = (*store_).GetQueuedProject(ctx_, {"default"}, projects[2]);
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(records::ClassOfPriority((*queued)->Priority), records::QueueClass::Routine);
  EXPECT_TRUE(history(projects[2]).empty());
  auto cancelled = history(projects[1]);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].Status.str(), "cancelled");
  EXPECT_EQ(cancelled[0].Image, settings_.image);
  EXPECT_THAT(storedLog(projects[1]), ::testing::HasSubstr("stand-in line 1 of 1"));
  // Only the finished member says anything about the forge.
  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].project, projects[0]);
  // Stopped by the cancel, the process wrote no tail: the finished member's log is its head and part.
  EXPECT_EQ(zeroDurations(storedLog(projects[0])), kBatchHead + standInPart(projects[0], 1, 0));
  EXPECT_TRUE(Eventually([&] { return gone(id); }));
}

// The process dies in the middle of a repository: that one fails with the process's exit code as a single
// run would, the one before it keeps its result, the one after goes back to the queue.
TEST_P(BackendTableTest, ABatchWhoseProcessDiesFailsTheRepositoryUnderWayOnly) {
  const std::vector<std::string> projects = {"die/stdout-1", "die/stdout-1+die-7", "die/stdout-2"};
  auto exec = startBatch(projects);
  const std::string id = exec->GetRunningContainerID(projects[0]).first;
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));
  EXPECT_EQ(status(projects[0]), "completed");
  EXPECT_EQ(status(projects[1]), "failed");
  EXPECT_EQ(status(projects[2]), "scheduled");
  auto failed = history(projects[1]);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ExitCode, 7);
  EXPECT_EQ(failed[0].Outcome, "rapid_failure");
  EXPECT_EQ(storedLog(projects[1]),
            kBatchHead + "{\"level\":30,\"msg\":\"Repository started\",\"repository\":\"" + projects[1] + "\"}\n" +
                "{\"level\":30,\"msg\":\"stand-in line 1 of 1\",\"repository\":\"" + projects[1] + "\"}\n");
  EXPECT_TRUE(history(projects[2]).empty());
  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].project, projects[1]);
  EXPECT_EQ(reports[1].exitCode, 7);
  EXPECT_TRUE(Eventually([&] { return gone(id); }));
}

// The job timeout holds for each repository's part: the one that passes it fails, the batch is stopped, the
// rest waits again.
TEST_P(BackendTableTest, AMemberPastTheJobTimeoutFailsAndTheRestWaitsAgain) {
  const std::vector<std::string> projects = {"to/stdout-1", "to/sleep-300", "to/stdout-2"};
  auto exec = startBatch(projects);
  ASSERT_TRUE(Eventually([&] { return LinesWithMsg(*sink_, "batch member started").size() == 2; }));
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));  // within its time: nothing happens
  EXPECT_EQ(status(projects[1]), "running");
  clock_.Advance(settings_.jobTimeout + 1min);
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));
  EXPECT_EQ(status(projects[0]), "completed");
  EXPECT_EQ(status(projects[1]), "failed");
  EXPECT_EQ(status(projects[2]), "scheduled");
  EXPECT_EQ(LinesWithMsg(*sink_, "batch member timed out").size(), 1u);
  auto runs = history(projects[1]);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Outcome, "slow_failure");
}

// After a restart the new executor takes up a batch still running: the members the old one recorded are not
// recorded again, the others are recorded as they finish.
TEST_P(BackendTableTest, ABatchIsAdoptedAfterARestart) {
  settings_.batchSize = 4;
  settings_.parallelism = 1;  // one slot: the routine runs are not shared out over several
  const std::vector<std::string> projects = {"ad/stdout-1", "ad/sleep-6+stdout-1", "ad/stdout-2"};
  addProjects(projects);
  std::string id;
  {
    auto first = newExecutor();
    ExecutorPeer(*first).doDispatch(ctx_);
    id = first->GetRunningContainerID(projects[1]).first;
    ASSERT_TRUE(Eventually([&] { return status(projects[0]) == "completed"; }));
    // A swarm task is "starting" for a while after its first lines (on a loaded machine it may even end
    // before it is seen "running": the next executor then takes up a batch that has ended, just as well).
    EXPECT_TRUE(Eventually([&] {
      auto info = backend_->Inspect(ctx_, id);
      return info && (info->state == RunState::Running || info->state == RunState::Exited);
    }));
    first->Halt();  // the process ends at once: its batch goes on
  }
  auto second = newExecutor();
  ASSERT_TRUE(ExecutorPeer(*second).reconcileOrphans(ctx_));
  EXPECT_EQ(LinesWithMsg(*sink_, "re-adopted batch container").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*second).runningCount() == 0; }, 60s));
  for (const auto& project : projects) {
    SCOPED_TRACE(project);
    EXPECT_EQ(status(project), "completed");
    EXPECT_EQ(history(project).size(), 1u);
  }
  EXPECT_EQ(zeroDurations(storedLog(projects[2])), kBatchHead + standInPart(projects[2], 2, 0) + kBatchTail);
  EXPECT_TRUE(Eventually([&] { return gone(id); }));
}

// A run someone asked for runs alone; a slot is a container, so parallelism counts batches.
TEST_P(BackendTableTest, OnlyRoutineRunsGoInBatchesAndABatchTakesOneSlot) {
  settings_.batchSize = 2;
  settings_.parallelism = 1;
  const std::vector<std::string> routine = {"rt/stdout-1", "rt/stdout-2", "rt/stdout-3"};
  const std::string asked = "od/stdout-1";
  addProjects(routine);
  addProjects({routine[0], routine[1], routine[2], asked});
  statestore::RenovateStatusUpdate trigger;
  trigger.Status = records::ProjectState::Scheduled;
  trigger.Class = records::QueueClass::OnDemand;
  ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, asked, {"default"}, trigger));
  std::vector<std::vector<std::string>> commands;
  auto exec = newExecutor([&](RunSpec& spec) { commands.push_back(spec.command); });
  for (int pass = 0; pass < 3; ++pass) {
    ExecutorPeer(*exec).doDispatch(ctx_);
    ExecutorPeer(*exec).doDispatch(ctx_);  // the slot is taken: nothing more starts
    ASSERT_EQ(commands.size(), static_cast<std::size_t>(pass + 1));
    for (const auto& p : {asked, routine[0], routine[2]}) {
      auto [cid, found] = exec->GetRunningContainerID(p);
      if (found) finish(*exec, cid);
    }
    ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));
  }
  EXPECT_THAT(commands[0], ::testing::ElementsAre("renovate", asked));
  EXPECT_THAT(commands[1], ::testing::ElementsAre("renovate", routine[0], routine[1]));
  EXPECT_THAT(commands[2], ::testing::ElementsAre("renovate", routine[2]));
  for (const auto& p : {asked, routine[0], routine[1], routine[2]}) EXPECT_EQ(status(p), "completed") << p;
}

// The routine runs of a job are shared out over the free slots rather than one batch taking them all while
// another slot stays idle; the batch size stays the most per container.
TEST_P(BackendTableTest, RoutineRunsAreSharedOutOverTheFreeSlots) {
  settings_.batchSize = 4;
  settings_.parallelism = 2;
  std::vector<std::string> projects;
  for (int i = 1; i <= 6; ++i) projects.push_back("share/stdout-" + std::to_string(i));
  addProjects(projects);
  std::vector<std::size_t> sizes;
  auto exec = newExecutor([&](RunSpec& spec) { sizes.push_back(spec.command.size() - 1); });
  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_THAT(sizes, ::testing::ElementsAre(3u, 3u));
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }));
  for (const auto& p : projects) EXPECT_EQ(status(p), "completed") << p;
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTableTest, ::testing::ValuesIn(testing::BackendRows()),
                         [](const ::testing::TestParamInfo<BackendRow>& info) { return info.param.name; });

}  // namespace
}  // namespace brasklet::executor
