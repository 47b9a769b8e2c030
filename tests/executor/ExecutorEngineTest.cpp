// The executor against the real Docker Engine, with the stand-in Renovate image of scripts/test-images.sh
// (its repository name chooses what the "renovate" command does) and a real SQLite store. Nothing is pulled
// from outside: the image is local and the pull policy is "never" unless a case says otherwise (then only the
// local registry on 127.0.0.1:5000 is asked). Every container with the service's labels and every volume a
// test names is removed afterwards. Run one at a time (the orphan search sees every labelled container).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "docker/DockerClient.h"
#include "executor/DockerExecutor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "parser/RenovateLogParser.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LinesWithMsg;
using testing::RecordingReporter;
using testing::ScriptedDockerClient;
using testing::TempStore;
using ::testing::MatchesRegex;

constexpr const char* kImage = "brasklet-test/renovate:latest";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) {
  return readFile(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/" + name + ".jsonl");
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
    // The script is idempotent; a second try gets past a transient failure of one of its pipelines, and an
    // image that is already there is good enough when the script keeps failing for another reason.
    int rc = std::system(script.c_str());
    for (int attempt = 1; rc != 0 && attempt < 3; ++attempt) rc = std::system(script.c_str());
    if (rc != 0) {
      auto client = docker::NewClientFromEnv();
      ASSERT_TRUE(client && (*client)->ImageInspect(Context::Background(), kImage))
          << "the test images could not be built (scripts/test-images.sh exited " << rc << ")";
    }
  }

  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    ASSERT_TRUE(client_->Ping(ctx_)) << "no Docker Engine";
    removeLabelledContainers();
    std::random_device rd;
    suffix_ = std::to_string(rd() % 1000000);
    settings_ = Settings{.image = kImage,
                         .network = "none",
                         .cacheVolume = "brasklet-exec-test-cache-" + suffix_,
                         .containerbaseCacheVolume = "brasklet-exec-test-cb-" + suffix_,
                         .parallelism = 2,
                         .imagePullPolicy = "never"};
    auto job = (*store_).GetRenovateJob(ctx_, "default");
    ASSERT_TRUE(job);
    job_ = *job;
  }

  void TearDown() override {
    removeLabelledContainers();
    std::string rm = "docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }

  void removeLabelledContainers() {
    auto all = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {"brasklet/type"}}}});
    ASSERT_TRUE(all) << all.error().Text();
    for (const auto& c : *all) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
  }

  // Each executor gets a client of its own (Stop closes it). The stand-in image reads its steps from the
  // repository name, joined by "+", which the Engine refuses in container names: the double swaps it for "-"
  // on the way to the Engine and changes nothing else.
  using Tweak = std::function<void(ScriptedDockerClient&, std::shared_ptr<docker::DockerClient> real)>;
  std::unique_ptr<DockerExecutor> newExecutor(const Tweak& tweak = {}) {
    auto real = docker::NewClientFromEnv();
    EXPECT_TRUE(real);
    auto scripted = std::make_shared<ScriptedDockerClient>(*real);
    scripted->create = [real = *real](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      std::replace(copy.Name.begin(), copy.Name.end(), '+', '-');
      return real->ContainerCreate(ctx, copy);
    };
    if (tweak) tweak(*scripted, *real);
    auto exec = DockerExecutor::NewWithClient(settings_, scripted, *store_, Logger(sink_, LogLevel::Debug));
    exec->SetReporter(&reporter_);
    exec->SetRecorder(&reporter_);
    return exec;
  }

  void addProjects(const std::vector<std::pair<std::string, int>>& projects) {
    std::vector<std::string> names;
    for (const auto& p : projects) names.push_back(p.first);
    ASSERT_TRUE((*store_).ReconcileProjects(ctx_, job_, names));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.Path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    for (const auto& [name, priority] : projects) {
      std::string sql = "UPDATE projects SET priority = " + std::to_string(priority) + " WHERE full_name = '" + name + "'";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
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

  std::optional<std::string> storedLog(const std::string& project) {
    auto stream = (*store_).StreamLogsForProject(ctx_, {"default"}, project);
    if (!stream) return std::nullopt;
    auto all = ReadAll(**stream);
    EXPECT_TRUE(all);
    return all ? std::optional<std::string>(*all) : std::nullopt;
  }

  bool containerGone(const std::string& id) {
    auto info = client_->ContainerInspect(ctx_, id);
    return !info && Is(info.error(), docker::ErrNotFound());
  }

  // A project container as the service makes it, started `age` ago by the label.
  std::string startContainer(const std::string& project, Duration age) {
    docker::ContainerCreateRequest r;
    r.Name = "renovate-" + DockerExecutor::sanitizeName(project) + "-" + suffix_ + std::to_string(++made_);
    std::replace(r.Name.begin(), r.Name.end(), '+', '-');
    r.Image = kImage;
    r.Cmd = {"renovate", project};
    r.Labels = {{"brasklet/type", "executor"},
                {"brasklet/project", project},
                {"brasklet/job-name", "default"},
                {"brasklet/started-at", FormatRFC3339(Now() - age)}};
    r.User = "12021:0";
    r.NetworkMode = "none";
    auto created = client_->ContainerCreate(ctx_, r);
    if (!created) {
      ADD_FAILURE() << created.error().Text();
      return "";
    }
    EXPECT_TRUE(client_->ContainerStart(ctx_, created->ID));
    return created->ID;
  }

  // Waits for every recorded container to exit and handles each exit, as the listener would.
  void finishRunning(DockerExecutor& exec, const std::vector<std::string>& projects) {
    ASSERT_EQ(exec.runningCount(), projects.size());
    for (const auto& p : projects) {
      auto [id, found] = exec.GetRunningContainerID(p);
      ASSERT_TRUE(found && !id.empty()) << p;
      ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));
      exec.handleContainerExit(ctx_, id);
    }
  }

  std::vector<std::string> runningProjects(const std::vector<std::string>& candidates, DockerExecutor& exec) {
    std::vector<std::string> out;
    for (const auto& p : candidates) {
      if (exec.GetRunningContainerID(p).second) out.push_back(p);
    }
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  TempStore store_;
  api::RenovateJob job_;
  Settings settings_;
  std::string suffix_;
  int made_ = 0;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  RecordingReporter reporter_;
};

TEST_F(EngineTest, PassesStartHighestPrioritiesFirstWithinTheLimit) {
  const std::vector<std::pair<std::string, int>> projects = {
      {"prio/p1+exit-0", 1}, {"prio/p5a+exit-0", 5}, {"prio/p3+exit-0", 3}, {"prio/p5b+exit-0", 5}, {"prio/p0+exit-0", 0}};
  addProjects(projects);
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.first);
  auto exec = newExecutor();

  exec->doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::UnorderedElementsAre("prio/p5a+exit-0", "prio/p5b+exit-0"));
  EXPECT_EQ(status("prio/p5a+exit-0"), "running");
  EXPECT_EQ(status("prio/p3+exit-0"), "scheduled");
  exec->doDispatch(ctx_);  // no free slot: nothing more starts
  EXPECT_EQ(exec->runningCount(), 2u);

  finishRunning(*exec, {"prio/p5a+exit-0", "prio/p5b+exit-0"});
  exec->doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::UnorderedElementsAre("prio/p3+exit-0", "prio/p1+exit-0"));

  finishRunning(*exec, {"prio/p3+exit-0", "prio/p1+exit-0"});
  exec->doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::ElementsAre("prio/p0+exit-0"));
  finishRunning(*exec, {"prio/p0+exit-0"});
  for (const auto& name : names) EXPECT_EQ(status(name), "completed") << name;
  EXPECT_EQ(exec->runningCount(), 0u);
}

TEST_F(EngineTest, ARunIsRecordedEndToEnd) {
  const std::string ok = "e2e/fixture-v44-mockgitea-run1-debug+stderr-2";
  const std::string bad = "e2e/fixture-v44-local-info+exit-1";
  addProjects({{ok, 0}, {bad, 0}});
  auto exec = newExecutor();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  // The first pass comes with the first tick (10 s).
  ASSERT_TRUE(Eventually([&] { return status(ok) == "completed" && status(bad) == "failed"; }, 60s))
      << status(ok) << " " << status(bad);
  ASSERT_TRUE(Eventually([&] { return exec->runningCount() == 0; }, 10s));

  const std::string okLog = fixture("v44-mockgitea-run1-debug");
  EXPECT_EQ(storedLog(ok), okLog) << "the stored log is the container's standard output, byte for byte";
  EXPECT_EQ(storedLog(bad), fixture("v44-local-info"));
  auto stored = row(ok);
  auto parsed = parser::ParseRenovateLogs(okLog);
  EXPECT_EQ(stored.RenovateResultStatus, parsed.RenovateResultStatus);
  EXPECT_EQ(stored.PRActivity, parsed.PRActivity);
  EXPECT_EQ(stored.LogIssues, parsed.LogIssues);
  ASSERT_TRUE(stored.PRActivity);
  EXPECT_GT(stored.PRActivity->Created, 0);
  ASSERT_TRUE(stored.Duration);
  EXPECT_THAT(*stored.Duration, MatchesRegex("[0-9]+s"));

  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.source, "cron");
    EXPECT_EQ(r.outcome, r.project == ok ? "success" : "rapid_failure");
    EXPECT_EQ(r.exitCode, r.project == ok ? 0 : 1);
  }
  EXPECT_EQ(reporter_.Observed().size(), 2u);
  EXPECT_EQ(LinesWithMsg(*sink_, "container exited").size(), 2u);
  EXPECT_TRUE(Eventually([&] {
    auto left = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {"brasklet/type=executor"}}}});
    return left && left->empty();
  }, 10s)) << "containers are removed";
  cancel();
  EXPECT_TRUE(exec->Stop());
}

TEST_F(EngineTest, AFailedPullOrCreateLeavesTheProjectScheduled) {
  struct Case {
    std::string name, image, policy, errorPattern;
  } cases[] = {
      {"missing image, never pulled", "brasklet-test/absent:none", "never", "create container: .*"},
      {"pull from the local registry fails", "127.0.0.1:5000/brasklet-test/absent:1", "always",
       "pull image: pull image 127.0.0.1:5000/brasklet-test/absent:1: .*"},
  };
  addProjects({{"fail/exit-0", 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    settings_.image = c.image;
    settings_.imagePullPolicy = c.policy;
    auto exec = newExecutor();
    exec->doDispatch(ctx_);
    exec->doDispatch(ctx_);
    auto failures = LinesWithMsg(*sink_, "failed to dispatch project");
    ASSERT_EQ(failures.size(), 2u) << "logged once per pass";
    EXPECT_EQ(failures[0]["project"], "fail/exit-0");
    EXPECT_EQ(failures[0]["job"], "default");
    EXPECT_THAT(failures[0]["error"].get<std::string>(), MatchesRegex(c.errorPattern));
    EXPECT_EQ(status("fail/exit-0"), "scheduled");
    EXPECT_EQ(exec->runningCount(), 0u);
    EXPECT_FALSE(exec->GetRunningContainerID("fail/exit-0").second);
  }
}

TEST_F(EngineTest, ARestartedServiceAdoptsFinishesAndKillsOrphans) {
  const std::string young = "rs/young+sleep-300", done = "rs/done+fixture-v44-local-info", old = "rs/old+sleep-300";
  addProjects({{young, 0}, {done, 0}, {old, 0}});
  for (const auto& p : {young, done, old}) {
    statestore::RenovateStatusUpdate running;
    running.Status = api::ProjectState::Running;
    ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, p, {"default"}, running));
  }
  // What a service that died while its containers ran leaves behind.
  const std::string youngID = startContainer(young, 10min);
  const std::string doneID = startContainer(done, 2min);
  const std::string oldID = startContainer(old, 31min);
  ASSERT_TRUE(client_->ContainerWait(ctx_, doneID, "not-running"));

  settings_.parallelism = 4;
  auto exec = newExecutor();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  ASSERT_TRUE(exec->reconcileOrphans(ctx));

  EXPECT_EQ(exec->GetRunningContainerID(young), std::make_pair(youngID, true)) << "re-adopted";
  EXPECT_EQ(status(young), "running");
  EXPECT_EQ(LinesWithMsg(*sink_, "re-adopted orphan container").size(), 1u);
  EXPECT_EQ(status(done), "completed") << "the exited orphan is finished";
  EXPECT_EQ(storedLog(done), fixture("v44-local-info"));
  EXPECT_TRUE(containerGone(doneID));
  EXPECT_EQ(LinesWithMsg(*sink_, "killing timed-out orphan container").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return status(old) == "failed"; })) << "the killed orphan's exit is handled";
  EXPECT_TRUE(Eventually([&] { return containerGone(oldID); }));

  ASSERT_TRUE(client_->ContainerKill(ctx_, youngID, "SIGKILL"));
  ASSERT_TRUE(Eventually([&] { return status(young) == "failed" && exec->runningCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return containerGone(youngID); }));
  std::map<std::string, std::string> outcomes;
  for (const auto& r : reporter_.Reports()) outcomes[r.project] = r.outcome;
  EXPECT_EQ(outcomes[old], "slow_failure");
  EXPECT_EQ(outcomes[young], "slow_failure");
  EXPECT_EQ(outcomes[done], "success");
  cancel();
  exec->Stop();
}

TEST_F(EngineTest, StopGivesContainersTheGracePeriodAndTheNextStartFinishesThem) {
  const std::string project = "stop/stdout-2+sleep-300";
  addProjects({{project, 0}});
  settings_.gracePeriod = 2s;
  auto exec = newExecutor();
  exec->doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  std::this_thread::sleep_for(1s);

  cancel();  // the service's token ends before Stop
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(exec->Stop());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 1500ms) << "the container ignores SIGTERM and is killed after the grace period";
  EXPECT_LT(took, 60s);
  ASSERT_EQ(LinesWithMsg(*sink_, "stopping running containers").size(), 1u);
  EXPECT_EQ(LinesWithMsg(*sink_, "stopping running containers")[0]["count"], 1);
  EXPECT_EQ(LinesWithMsg(*sink_, "stopping container").size(), 1u);
  auto info = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(info) << "a stopped container is left for the next start";
  EXPECT_EQ(info->State->Status, "exited");
  EXPECT_EQ(info->State->ExitCode, 137);
  EXPECT_EQ(status(project), "running");

  auto next = newExecutor();
  ASSERT_TRUE(next->reconcileOrphans(ctx_));
  EXPECT_EQ(status(project), "failed");
  auto log = storedLog(project);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("stand-in line 2 of 2"));
  EXPECT_TRUE(containerGone(id));
}

TEST_F(EngineTest, LiveLogsWrapStandardErrorAndEndWithTheContainer) {
  auto exec = newExecutor();
  const std::string id = startContainer("live/stdout-2+stderr-2+sleep-1", 0s);
  auto stream = exec->StreamContainerLogs(ctx_, id);
  ASSERT_TRUE(stream) << stream.error().Text();
  auto all = ReadAll(**stream);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> stdoutLines, stderrMsgs;
  std::istringstream lines(*all);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["level"] == 60) {
      stderrMsgs.push_back(j["msg"]);
      EXPECT_THAT(j["time"].get<std::string>(), MatchesRegex("[0-9-]+T[0-9:.]+Z"));
    } else {
      stdoutLines.push_back(line);
    }
  }
  EXPECT_THAT(stdoutLines,
              ::testing::ElementsAre(
                  R"({"level":30,"msg":"stand-in line 1 of 2","repository":"live/stdout-2+stderr-2+sleep-1"})",
                  R"({"level":30,"msg":"stand-in line 2 of 2","repository":"live/stdout-2+stderr-2+sleep-1"})"));
  EXPECT_THAT(stderrMsgs, ::testing::ElementsAre("[stderr] stand-in renovate: live/stdout-2+stderr-2+sleep-1",
                                                 "[stderr] stand-in warning 1 of 2", "[stderr] stand-in warning 2 of 2"));

  // A reader that goes away ends the follow stream of a container that keeps running.
  const std::string longID = startContainer("live/stdout-1+sleep-300", 0s);
  auto follow = exec->StreamContainerLogs(ctx_, longID);
  ASSERT_TRUE(follow);
  char buf[256];
  ASSERT_TRUE((*follow)->Read(std::span<char>(buf, sizeof buf)));
  auto began = std::chrono::steady_clock::now();
  (*follow)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// An event stream that the test can break once, the way a restarted or unreachable Engine breaks it.
struct BreakableEvents {
  std::mutex mu;
  int subscriptions = 0;
  CancelFunc breakFirst;
  void install(ScriptedDockerClient& client, const std::shared_ptr<docker::DockerClient>& real) {
    client.events = [this, real](const Context& ctx, const docker::Filters& f) -> Result<std::unique_ptr<docker::EventStream>> {
      std::lock_guard lock(mu);
      if (++subscriptions > 1) return real->Events(ctx, f);
      auto [child, cancel] = Context::WithCancel(ctx);
      breakFirst = cancel;
      return real->Events(child, f);
    };
  }
};

TEST_F(EngineTest, AnExitLostWhileTheEventStreamReconnectsFreesItsSlot) {
  const std::string project = "lost/stdout-1+sleep-2";
  addProjects({{project, 0}});
  settings_.parallelism = 1;
  BreakableEvents events;
  auto exec = newExecutor([&](ScriptedDockerClient& scripted, auto real) { events.install(scripted, real); });
  exec->doDispatch(ctx_);
  ASSERT_EQ(exec->runningCount(), 1u);
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(events.mu);
    return events.subscriptions == 1;
  }));
  {
    std::lock_guard lock(events.mu);
    events.breakFirst();  // the container exits while the listener waits to reconnect
  }
  ASSERT_TRUE(Eventually([&] { return exec->runningCount() == 0; }, 30s)) << "the slot is freed after the reconnect";
  EXPECT_EQ(status(project), "completed");
  EXPECT_EQ(LinesWithMsg(*sink_, "docker events error, reconnecting").size(), 1u);
  EXPECT_GE(events.subscriptions, 2);
  cancel();
  exec->Stop();
}

TEST_F(EngineTest, ReconciliationFreesSlotsWhoseExitWasNeverSeen) {
  const std::string gone = "gone/sleep-300", exited = "gone/stdout-1+exit-0";
  addProjects({{gone, 1}, {exited, 0}});
  auto exec = newExecutor([](ScriptedDockerClient& scripted, auto) {
    scripted.events = [](const Context&, const docker::Filters&) -> Result<std::unique_ptr<docker::EventStream>> {
      return Fail(Error("events unavailable"));
    };
  });
  exec->doDispatch(ctx_);
  ASSERT_EQ(exec->runningCount(), 2u);
  auto [goneID, g] = exec->GetRunningContainerID(gone);
  auto [exitedID, e] = exec->GetRunningContainerID(exited);
  ASSERT_FALSE(goneID.empty());
  ASSERT_FALSE(exitedID.empty());
  ASSERT_TRUE(client_->ContainerWait(ctx_, exitedID, "not-running"));
  ASSERT_TRUE(client_->ContainerRemove(ctx_, goneID, {.Force = true}));  // behind the executor's back

  ASSERT_TRUE(exec->reconcileOrphans(ctx_));
  EXPECT_EQ(exec->runningCount(), 0u);
  EXPECT_EQ(LinesWithMsg(*sink_, "running container vanished, freeing its slot").size(), 1u);
  EXPECT_EQ(status(exited), "completed");
  EXPECT_TRUE(containerGone(exitedID));
  EXPECT_EQ(status(gone), "running") << "nothing is known of the vanished run; the slot alone is freed";
}

}  // namespace
}  // namespace brasklet::executor
