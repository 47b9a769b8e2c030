// The executor against the real Docker Engine, with the stand-in Renovate image of scripts/test-images.sh
// (its repository name chooses what the "renovate" command does) and a real SQLite store. Nothing is pulled
// from outside: the image is local and the pull policy is "never" unless a case says otherwise (then only the
// local registry on 127.0.0.1:5000 is asked). Every container a test creates carries a marker label of this
// test process; the executor's container lists and event subscriptions see only those, and only those are
// removed afterwards (with every volume a test names), so the service's own containers on the host and the
// containers of tests running beside are never touched. The executor runs on a ManualClock, which the tests
// move by hand where a duration is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "parser/RenovateLogParser.h"
#include "executor/ExecutorPeer.h"
#include "resilience/ForgePauses.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LinesWithMsg;
using testing::RecordingReporter;
using testing::ScriptedDockerClient;
using testing::TempStore;
using testing::ManualClock;
using testing::kMarkerLabel;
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

Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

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
                         .gracePeriod = 1s,  // the stand-in ignores SIGTERM: Stop at the end of a test kills soon
                         .imagePullPolicy = "never"};
    settings_.instance = "brasklet-test-" + suffix_;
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
    auto all = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {std::string(kMarkerLabel) + "=" + marker_}}}});
    ASSERT_TRUE(all) << all.error().Text();
    for (const auto& c : *all) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
  }

  std::vector<docker::ContainerSummary> ownContainers(const std::string& project = "") {
    std::vector<std::string> labels = {std::string(kMarkerLabel) + "=" + marker_};
    if (!project.empty()) labels.push_back("brasklet/project=" + project);
    auto all = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", labels}}});
    EXPECT_TRUE(all);
    return all ? *all : std::vector<docker::ContainerSummary>{};
  }

  // Each executor gets a client of its own (Stop closes it). The stand-in image reads its steps from the
  // repository name, joined by "+", which the Engine refuses in container names: the double swaps it for "-"
  // on the way to the Engine and changes nothing else.
  using Tweak = std::function<void(ScriptedDockerClient&, std::shared_ptr<docker::DockerClient> real)>;
  std::unique_ptr<Executor> newExecutor(const Tweak& tweak = {}, std::optional<ExecutorStores> store = std::nullopt) {
    auto real = docker::NewClientFromEnv();
    EXPECT_TRUE(real);
    auto scripted = std::make_shared<ScriptedDockerClient>(*real);
    scripted->marker = marker_;
    scripted->create = [real = *real](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      std::replace(copy.Name.begin(), copy.Name.end(), '+', '-');
      return real->ContainerCreate(ctx, copy);
    };
    if (tweak) tweak(*scripted, *real);
    auto exec = Executor::NewWithClient(settings_, scripted, store ? *store : ExecutorStores(*store_),
                                        Logger(sink_, LogLevel::Debug), clock_);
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

  // The project's run history, newest first.
  std::vector<records::RunHistoryEntry> history(const std::string& project) {
    auto runs = (*store_).GetProjectHistory(ctx_, {"default"}, project, 100, 0);
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<records::RunHistoryEntry>{};
  }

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

  // A project container as the service makes it, started `age` ago by the label; `repository` (the stand-in's
  // steps) defaults to the project. `instance` is its "brasklet/instance" label: by default the executors' own,
  // none at all with kUnlabelled (a container made before the label existed).
  static constexpr const char* kUnlabelled = "";
  std::string startContainer(const std::string& project, Duration age, const std::string& repository = "",
                             std::optional<std::string> instance = std::nullopt) {
    docker::ContainerCreateRequest r;
    r.Name = "renovate-" + sanitizeName(project) + "-" + suffix_ + std::to_string(++made_);
    std::replace(r.Name.begin(), r.Name.end(), '+', '-');
    r.Image = kImage;
    r.Cmd = {"renovate", repository.empty() ? project : repository};
    r.Labels = {{"brasklet/type", "executor"},
                {"brasklet/project", project},
                {"brasklet/job-name", "default"},
                {"brasklet/started-at", FormatRFC3339(clock_.Now() - age)},
                {kMarkerLabel, marker_}};
    if (!instance) instance = settings_.instance;
    if (!instance->empty()) r.Labels["brasklet/instance"] = *instance;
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
  void finishRunning(Executor& exec, const std::vector<std::string>& projects) {
    ASSERT_EQ(ExecutorPeer(exec).runningCount(), projects.size());
    for (const auto& p : projects) {
      auto [id, found] = exec.GetRunningContainerID(p);
      ASSERT_TRUE(found && !id.empty()) << p;
      ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));
      ExecutorPeer(exec).handleContainerExit(ctx_, id);
    }
  }

  std::vector<std::string> runningProjects(const std::vector<std::string>& candidates, Executor& exec) {
    std::vector<std::string> out;
    for (const auto& p : candidates) {
      if (exec.GetRunningContainerID(p).second) out.push_back(p);
    }
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  // One marker per test process: tests of other build trees may run on the same Engine at the same time.
  const std::string marker_ = "executor-" + std::to_string(::getpid());
  ManualClock clock_;
  TempStore store_{clock_};
  records::RenovateJob job_;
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

  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::UnorderedElementsAre("prio/p5a+exit-0", "prio/p5b+exit-0"));
  EXPECT_EQ(status("prio/p5a+exit-0"), "running");
  EXPECT_EQ(status("prio/p3+exit-0"), "scheduled");
  ExecutorPeer(*exec).doDispatch(ctx_);  // no free slot: nothing more starts
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 2u);

  finishRunning(*exec, {"prio/p5a+exit-0", "prio/p5b+exit-0"});
  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::UnorderedElementsAre("prio/p3+exit-0", "prio/p1+exit-0"));

  finishRunning(*exec, {"prio/p3+exit-0", "prio/p1+exit-0"});
  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_THAT(runningProjects(names, *exec), ::testing::ElementsAre("prio/p0+exit-0"));
  finishRunning(*exec, {"prio/p0+exit-0"});
  for (const auto& name : names) EXPECT_EQ(status(name), "completed") << name;
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
}

// The executor's forge gate joined to the resilience manager's forge pauses, as the service joins them.
class PausesGate final : public ForgeGate {
 public:
  explicit PausesGate(resilience::ForgePauses& pauses) : pauses_(pauses) {}
  void ReportRun(std::string_view job, Time startedAt, const resilience::Outcome& outcome,
                 const parser::RateLimitHit* rateLimit) override {
    pauses_.Report(job, startedAt, outcome, rateLimit != nullptr, rateLimit ? rateLimit->ResetAt : std::nullopt,
                   rateLimit ? rateLimit->Message : "");
  }
  std::optional<Time> PausedUntil(std::string_view job) override { return pauses_.PausedUntil(job); }

 private:
  resilience::ForgePauses& pauses_;
};

// The stand-in prints Renovate's rate-limit lines (the built fixtures): the job's forge is paused, its projects
// stay scheduled while another job's run, the pause doubles when the next run meets the limit again, ends with
// a successful run, and lasts until the reset time when the log gives one.
TEST_F(EngineTest, ARunEndedByTheForgesRateLimitPausesItsJob) {
  const Time t0 = At("2026-12-16T08:30:00Z");
  clock_.Set(t0);
  const std::string limited = "rl/fixture-built-v44-github-ratelimit-info";
  const std::string fine = "rl/exit-0";
  const std::string other = "other/exit-0";
  const std::string otherLimited = "other/fixture-built-v44-github-secondary-ratelimit-info";
  addProjects({{limited, 0}});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.Path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO renovate_jobs (name) VALUES ('other')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto otherJob = (*store_).GetRenovateJob(ctx_, "other");
  ASSERT_TRUE(otherJob);
  ASSERT_TRUE((*store_).ReconcileProjects(ctx_, *otherJob, {other}));
  auto schedule = [&](const std::string& job, const std::string& project) {
    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Scheduled;
    ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, project, {job}, update)) << project;
  };
  resilience::ForgePauses pauses(std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &clock_),
                                 Logger(sink_, LogLevel::Debug));
  PausesGate gate(pauses);
  // The rate-limit lines come from this tree's fixtures; the shared stand-in tag may meanwhile be rebuilt by
  // another build tree on this Engine whose fixtures lack them, so this test runs a copy of its own.
  const std::string image = "brasklet-test/renovate-ratelimit:" + suffix_;
  const std::string holder = "brasklet-ratelimit-image-" + suffix_;
  const std::string fixtures = std::string(BRASKLET_FIXTURES_DIR) + "/renovate/";
  const std::string build =
      "docker create --name " + holder + " --label " + std::string(kMarkerLabel) + "=" + marker_ + " " + kImage +
      " /bin/true >/dev/null && for f in " + fixtures + "built-*.jsonl; do docker cp \"$f\" " + holder +
      ":/fixtures/ >/dev/null || exit 1; done && docker commit " + holder + " " + image + " >/dev/null; rc=$?; docker rm -f " +
      holder + " >/dev/null 2>&1; exit $rc";
  ASSERT_EQ(std::system(("sh -c '" + build + "'").c_str()), 0) << build;
  struct removeImage {
    std::string image;
    ~removeImage() { (void)std::system(("docker image rm -f " + image + " >/dev/null 2>&1").c_str()); }
  } removeAfter{image};
  settings_.image = image;
  auto exec = newExecutor();
  exec->SetForgeGate(&gate);
  auto pass = [&] { ExecutorPeer(*exec).doDispatch(ctx_); };
  const std::vector<std::string> all = {limited, fine, other, otherLimited};

  // Start: the rate-limited run pauses "default" for 10 minutes (the log gives no reset time); "other" ran beside.
  pass();
  ASSERT_THAT(runningProjects(all, *exec), ::testing::UnorderedElementsAre(limited, other));
  finishRunning(*exec, {limited, other});
  auto paused = LinesWithMsg(*sink_, "forge paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["job"], "default");
  EXPECT_EQ(paused[0]["pauseFor"], std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(paused[0]["reason"], "Rate limit exceeded - aborting");
  EXPECT_EQ(pauses.PausedUntil("default"), t0 + 10min);
  EXPECT_EQ(pauses.PausedUntil("other"), std::nullopt);

  // Holding: nothing of "default" starts, the other job's project does.
  ASSERT_TRUE((*store_).ReconcileProjects(ctx_, job_, {limited, fine}));
  schedule("default", limited);
  schedule("other", other);
  clock_.Advance(9min + 59s);
  pass();
  ASSERT_THAT(runningProjects(all, *exec), ::testing::ElementsAre(other));
  finishRunning(*exec, {other});
  EXPECT_EQ(status(limited), "scheduled");
  EXPECT_EQ(status(fine), "scheduled");
  EXPECT_TRUE(LinesWithMsg(*sink_, "forge pause ended").empty());

  // Doubling: once the pause is over both start; the limit holds again, so the next pause is 20 minutes. The run
  // that started beside it says nothing of the new pause.
  clock_.Advance(1s);
  pass();
  ASSERT_THAT(runningProjects(all, *exec), ::testing::UnorderedElementsAre(limited, fine));
  auto ended = LinesWithMsg(*sink_, "forge pause ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["reason"], "expired");
  finishRunning(*exec, {limited, fine});
  paused = LinesWithMsg(*sink_, "forge paused");
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_EQ(paused[1]["pauseFor"], std::chrono::nanoseconds(20min).count());
  EXPECT_EQ(paused[1]["strikes"], 2);
  const Time secondPause = t0 + 10min;
  EXPECT_EQ(pauses.PausedUntil("default"), secondPause + 20min);

  // Clearing: the first run after the pause succeeds, and a later rate limit starts again at 10 minutes.
  schedule("default", fine);
  clock_.Advance(19min);
  pass();
  EXPECT_TRUE(runningProjects(all, *exec).empty());
  clock_.Advance(1min);
  pass();
  ASSERT_THAT(runningProjects(all, *exec), ::testing::ElementsAre(fine));
  finishRunning(*exec, {fine});
  EXPECT_TRUE(pauses.Snapshot().empty());
  schedule("default", limited);
  clock_.Advance(1min);
  pass();
  finishRunning(*exec, {limited});
  paused = LinesWithMsg(*sink_, "forge paused");
  ASSERT_EQ(paused.size(), 3u);
  EXPECT_EQ(paused[2]["pauseFor"], std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(paused[2]["strikes"], 1);

  // A reset time in the log: at 09:02 GitHub's retry-after of 60 s after the line of 09:10:01.730 holds "other"
  // until 09:11:01.730, less than the 10 minutes it would otherwise get.
  ASSERT_TRUE((*store_).ReconcileProjects(ctx_, *otherJob, {other, otherLimited}));
  schedule("other", otherLimited);
  clock_.Advance(1min);
  pass();
  finishRunning(*exec, {otherLimited});
  EXPECT_EQ(pauses.PausedUntil("other"), At("2026-12-16T09:11:01.73Z"));
  const auto shown = pauses.Snapshot();
  ASSERT_TRUE(shown.contains("other"));
  EXPECT_TRUE(shown.at("other").ResetFromLog);
  EXPECT_TRUE(shown.at("default").Paused);
  EXPECT_TRUE(exec->Stop());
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
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }, 10s));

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

  // Each run leaves one history row with what its log summary found.
  auto okRuns = history(ok);
  ASSERT_EQ(okRuns.size(), 1u);
  EXPECT_EQ(okRuns[0].Status.str(), "completed");
  EXPECT_EQ(okRuns[0].Outcome, "success");
  EXPECT_EQ(okRuns[0].ExitCode, 0);
  EXPECT_EQ(okRuns[0].PRCreated, parsed.PRActivity->Created);
  EXPECT_EQ(okRuns[0].PRUpdated, parsed.PRActivity->Updated);
  EXPECT_EQ(okRuns[0].PRMerged, parsed.PRActivity->Automerged);
  EXPECT_EQ(okRuns[0].Warnings, parsed.LogIssues ? parsed.LogIssues->WarnCount : 0);
  EXPECT_EQ(okRuns[0].LogSize, static_cast<std::int64_t>(okLog.size()));
  EXPECT_EQ(okRuns[0].LogSnippet, records::LogTail(okLog));
  EXPECT_EQ(okRuns[0].FinishedAt, row(ok).LastSuccess);
  auto badRuns = history(bad);
  ASSERT_EQ(badRuns.size(), 1u);
  EXPECT_EQ(badRuns[0].Status.str(), "failed");
  EXPECT_EQ(badRuns[0].Outcome, "rapid_failure");
  EXPECT_EQ(badRuns[0].ExitCode, 1);
  EXPECT_EQ(row(bad).LastSuccess, kZeroTime);
  EXPECT_TRUE(Eventually([&] {
    return ownContainers().empty();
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
    ExecutorPeer(*exec).doDispatch(ctx_);
    ExecutorPeer(*exec).doDispatch(ctx_);
    auto failures = LinesWithMsg(*sink_, "failed to dispatch project");
    ASSERT_EQ(failures.size(), 2u) << "logged once per pass";
    EXPECT_EQ(failures[0]["project"], "fail/exit-0");
    EXPECT_EQ(failures[0]["job"], "default");
    EXPECT_THAT(failures[0]["error"].get<std::string>(), MatchesRegex(c.errorPattern));
    EXPECT_EQ(status("fail/exit-0"), "scheduled");
    EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
    EXPECT_FALSE(exec->GetRunningContainerID("fail/exit-0").second);
  }
}

TEST_F(EngineTest, ARestartedServiceAdoptsFinishesAndKillsOrphans) {
  const std::string young = "rs/young+sleep-300", done = "rs/done+fixture-v44-local-info", old = "rs/old+sleep-300";
  addProjects({{young, 0}, {done, 0}, {old, 0}});
  for (const auto& p : {young, done, old}) {
    statestore::RenovateStatusUpdate running;
    running.Status = records::ProjectState::Running;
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
  // The first reconcile pass runs right after the start. A run is in the running table a moment before its
  // adoption is logged (the store is written between), so the pass is over when the line is there.
  ASSERT_TRUE(Eventually([&] {
    return !LinesWithMsg(*sink_, "re-adopted orphan container").empty() && status(done) == "completed" &&
           !LinesWithMsg(*sink_, "killing timed-out orphan container").empty();
  }, 15s));

  EXPECT_EQ(exec->GetRunningContainerID(young), std::make_pair(youngID, true)) << "re-adopted";
  EXPECT_EQ(status(young), "running");
  EXPECT_TRUE(history(young).empty()) << "re-adoption is no final status";
  EXPECT_EQ(LinesWithMsg(*sink_, "re-adopted orphan container").size(), 1u);
  EXPECT_EQ(status(done), "completed") << "the exited orphan is finished";
  EXPECT_EQ(storedLog(done), fixture("v44-local-info"));
  EXPECT_TRUE(containerGone(doneID));
  EXPECT_EQ(LinesWithMsg(*sink_, "killing timed-out orphan container").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return status(old) == "failed"; })) << "the killed orphan's exit is handled";
  EXPECT_TRUE(Eventually([&] { return containerGone(oldID); }));

  ASSERT_TRUE(client_->ContainerKill(ctx_, youngID, "SIGKILL"));
  ASSERT_TRUE(Eventually([&] { return status(young) == "failed" && ExecutorPeer(*exec).runningCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return containerGone(youngID); }));
  std::map<std::string, std::string> outcomes;
  for (const auto& r : reporter_.Reports()) outcomes[r.project] = r.outcome;
  EXPECT_EQ(outcomes[old], "slow_failure");
  EXPECT_EQ(outcomes[young], "slow_failure");
  EXPECT_EQ(outcomes[done], "success");
  // The timed-out orphan's history row: killed, so exit code 137, and a slow failure.
  auto oldRuns = history(old);
  ASSERT_EQ(oldRuns.size(), 1u);
  EXPECT_EQ(oldRuns[0].Status.str(), "failed");
  EXPECT_EQ(oldRuns[0].Outcome, "slow_failure");
  EXPECT_EQ(oldRuns[0].ExitCode, 137);
  EXPECT_EQ(oldRuns[0].ContainerID, oldID);
  EXPECT_EQ(history(young).size(), 1u);
  EXPECT_EQ(history(done).size(), 1u);
  cancel();
  exec->Stop();
}

TEST_F(EngineTest, StopGivesContainersTheGracePeriodAndTheNextStartFinishesThem) {
  const std::string project = "stop/stdout-2+sleep-300";
  addProjects({{project, 0}});
  settings_.gracePeriod = 2s;
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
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
  ASSERT_TRUE(ExecutorPeer(*next).reconcileOrphans(ctx_));
  EXPECT_EQ(status(project), "failed");
  auto log = storedLog(project);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("stand-in line 2 of 2"));
  EXPECT_TRUE(containerGone(id));
}

// What a start-up that fails after Start does: Halt ends the executor's threads at once and leaves the
// running containers as they are, where Stop would give each of them the grace period. The next start adopts
// them.
TEST_F(EngineTest, HaltLeavesRunningContainersForTheNextStart) {
  const std::string project = "halt/sleep-300";
  addProjects({{project, 0}});
  settings_.gracePeriod = 120s;  // the stand-in ignores SIGTERM: a stop would take this long
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));

  cancel();  // the root token ends first
  const auto began = std::chrono::steady_clock::now();
  exec->Halt();
  EXPECT_TRUE(exec->Stop()) << "nothing is left to stop";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "no grace period is waited for";
  EXPECT_TRUE(LinesWithMsg(*sink_, "stopping running containers").empty());
  EXPECT_TRUE(LinesWithMsg(*sink_, "stopping container").empty());
  auto info = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->State->Status, "running");
  EXPECT_EQ(status(project), "running");

  settings_.gracePeriod = 1s;
  auto next = newExecutor();
  ASSERT_TRUE(ExecutorPeer(*next).reconcileOrphans(ctx_));
  EXPECT_EQ(next->GetRunningContainerID(project), std::make_pair(id, true)) << "adopted";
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
  ExecutorPeer(*exec).doDispatch(ctx_);
  ASSERT_EQ(ExecutorPeer(*exec).runningCount(), 1u);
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
  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0; }, 30s)) << "the slot is freed after the reconnect";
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
  ExecutorPeer(*exec).doDispatch(ctx_);
  ASSERT_EQ(ExecutorPeer(*exec).runningCount(), 2u);
  auto [goneID, g] = exec->GetRunningContainerID(gone);
  auto [exitedID, e] = exec->GetRunningContainerID(exited);
  ASSERT_FALSE(goneID.empty());
  ASSERT_FALSE(exitedID.empty());
  ASSERT_TRUE(client_->ContainerWait(ctx_, exitedID, "not-running"));
  ASSERT_TRUE(client_->ContainerRemove(ctx_, goneID, {.Force = true}));  // behind the executor's back
  clock_.Advance(42s);

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
  auto vanished = LinesWithMsg(*sink_, "running container vanished");
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(vanished[0]["level"], "WARN");
  EXPECT_EQ(vanished[0]["project"], gone);
  EXPECT_EQ(status(exited), "completed");
  EXPECT_TRUE(containerGone(exitedID));
  EXPECT_EQ(status(gone), "failed") << "a run whose container is gone is over";
  EXPECT_EQ(row(gone).Duration, "42s");
  // A vanished container's run: failed, with neither exit code nor outcome.
  auto goneRuns = history(gone);
  ASSERT_EQ(goneRuns.size(), 1u) << "finished once, not again by the check of the stored running rows";
  EXPECT_EQ(goneRuns[0].Status.str(), "failed");
  EXPECT_EQ(goneRuns[0].ExitCode, std::nullopt);
  EXPECT_EQ(goneRuns[0].Outcome, std::nullopt);
  EXPECT_EQ(goneRuns[0].DurationMs, 42000);
  EXPECT_EQ(goneRuns[0].ContainerID, goneID);
  for (const auto& r : reporter_.Reports()) EXPECT_NE(r.project, gone) << "a vanished container says nothing of the forge";
}

TEST_F(EngineTest, AContainerThatVanishesFailsItsRunWhenItsExitIsHandled) {
  const std::string project = "vanish/sleep-300";
  addProjects({{project, 0}});
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  ASSERT_EQ(status(project), "running");
  clock_.Advance(3min + 7s);
  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, {.Force = true}));  // pruned behind the executor's back

  ExecutorPeer(*exec).handleContainerExit(ctx_, id);  // its "die" event
  EXPECT_EQ(status(project), "failed");
  EXPECT_EQ(row(project).Duration, "3m7s");
  ASSERT_EQ(history(project).size(), 1u);
  EXPECT_EQ(history(project)[0].DurationMs, 187000);
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
  EXPECT_EQ(LinesWithMsg(*sink_, "running container vanished").size(), 1u);
  EXPECT_TRUE(reporter_.Reports().empty());
}

TEST_F(EngineTest, TheFirstPassAfterStartFailsRunsWhoseContainerWasPrunedMeanwhile) {
  const std::string pruned = "pruned/sleep-300", alive = "alive/sleep-300", later = "later/sleep-300";
  addProjects({{pruned, 0}, {alive, 0}, {later, 0}});
  statestore::RenovateStatusUpdate running;
  running.Status = records::ProjectState::Running;
  for (const auto& p : {pruned, alive}) ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, p, {"default"}, running));
  const std::string aliveID = startContainer(alive, 1min);
  clock_.Advance(5min);

  auto exec = newExecutor();
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(status(pruned), "failed");
  EXPECT_EQ(row(pruned).Duration, "5m0s") << "the time since \"running\" was written";
  ASSERT_EQ(history(pruned).size(), 1u);
  EXPECT_EQ(history(pruned)[0].Status.str(), "failed");
  EXPECT_TRUE(history(alive).empty());
  auto lines = LinesWithMsg(*sink_, "running project has no container");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["project"], pruned);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(status(alive), "running");
  EXPECT_EQ(exec->GetRunningContainerID(alive), std::make_pair(aliveID, true)) << "adopted, not failed";

  // Later passes leave the store's "running" rows to the runs themselves.
  ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, later, {"default"}, running));
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(status(later), "running");
  EXPECT_TRUE(reporter_.Reports().empty());
}

TEST_F(EngineTest, AFailedCreateGivesItsSlotToTheNextProjectInTheSamePass) {
  // Priorities 5 and 4 fail to be created; with two slots the same pass must start 3 and 2.
  const std::vector<std::pair<std::string, int>> projects = {
      {"fill/a+sleep-300", 5}, {"fill/b+sleep-300", 4}, {"fill/c+sleep-300", 3}, {"fill/d+sleep-300", 2},
      {"fill/e+sleep-300", 1}};
  addProjects(projects);
  testing::PassCountingStore counting(*store_);
  auto exec = newExecutor(
      [](ScriptedDockerClient& scripted, auto) {
        auto create = scripted.create;
        scripted.create = [create](const Context& ctx, const docker::ContainerCreateRequest& r)
            -> Result<docker::ContainerCreateResult> {
          if (r.Cmd.at(1).starts_with("fill/a") || r.Cmd.at(1).starts_with("fill/b")) {
            return Fail(Error("no space left on device"));
          }
          return create(ctx, r);
        };
      },
      counting.Stores());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  exec->WakeDispatch();
  ASSERT_TRUE(Eventually([&] { return status("fill/c+sleep-300") == "running" && status("fill/d+sleep-300") == "running"; }, 60s));
  auto written = counting.RunningWrittenInPass();
  EXPECT_EQ(written["fill/c+sleep-300"], 1) << "started by the first pass";
  EXPECT_EQ(written["fill/d+sleep-300"], 1) << "started by the first pass";
  EXPECT_EQ(status("fill/a+sleep-300"), "scheduled");
  EXPECT_EQ(status("fill/e+sleep-300"), "scheduled");
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 2u);
  cancel();
  exec->Stop();
}

TEST_F(EngineTest, AStaleContainerListDoesNotBringAFinishedRunBack) {
  enum class Meanwhile { handledAndRemoved, handledRemovalFailed, exitedOnly };
  struct Case {
    std::string name;
    Meanwhile meanwhile;
  } cases[] = {
      {"the exit was handled and the container removed", Meanwhile::handledAndRemoved},
      {"the exit was handled, the removal failed", Meanwhile::handledRemovalFailed},
      {"the container exited, nobody handled it yet", Meanwhile::exitedOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    removeLabelledContainers();
    const std::string project = "stale/sleep-300";
    addProjects({{project, 0}});
    statestore::RenovateStatusUpdate running;
    running.Status = records::ProjectState::Running;
    ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, project, {"default"}, running));
    const std::string id = startContainer(project, 1min);  // left by the previous service

    Executor* self = nullptr;
    RecordingReporter reporter;
    bool once = true;
    bool failRemoval = c.meanwhile == Meanwhile::handledRemovalFailed;
    auto exec = newExecutor([&](ScriptedDockerClient& scripted, std::shared_ptr<docker::DockerClient> real) {
      // The Engine lists the container as running; right after, it exits and (for the first two cases) its
      // "die" event is handled, before the reconciler acts on the list.
      scripted.list = [&, real](const Context& ctx, const docker::ContainerListOptions& o)
          -> Result<std::vector<docker::ContainerSummary>> {
        auto listed = real->ContainerList(ctx, o);
        if (once) {
          once = false;
          EXPECT_TRUE(real->ContainerKill(ctx, id, "SIGKILL"));
          EXPECT_TRUE(real->ContainerWait(ctx, id, "not-running"));
          if (c.meanwhile != Meanwhile::exitedOnly) ExecutorPeer(*self).handleContainerExit(ctx, id);
        }
        return listed;
      };
      scripted.remove = [&, real](const Context& ctx, std::string_view cid, const docker::RemoveOptions& o) -> Status {
        if (failRemoval) {
          failRemoval = false;
          return Fail(Error("removal of container is already in progress"));
        }
        return real->ContainerRemove(ctx, cid, o);
      };
    });
    self = exec.get();
    exec->SetReporter(&reporter);
    ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));

    EXPECT_EQ(status(project), "failed") << "killed: exit 137";
    EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
    EXPECT_TRUE(LinesWithMsg(*sink_, "re-adopted orphan container").empty());
    EXPECT_EQ(reporter.Reports().size(), 1u) << "the exit is handled once";
    EXPECT_EQ(LinesWithMsg(*sink_, "container exited").size(), 1u);
    EXPECT_TRUE(Eventually([&] { return containerGone(id); }, 10s));
  }
}

TEST_F(EngineTest, AContainerThatExitsAtOnceIsNotLeftRunning) {
  const std::string project = "quick/stdout-1+exit-0";
  addProjects({{project, 0}});
  Executor* self = nullptr;
  auto exec = newExecutor([&](ScriptedDockerClient& scripted, std::shared_ptr<docker::DockerClient> real) {
    // The container ends before the dispatch gets to write "running", and the listener handles its exit
    // first.
    scripted.start = [&, real](const Context& ctx, std::string_view id) -> Status {
      auto started = real->ContainerStart(ctx, id);
      if (!started) return started;
      EXPECT_TRUE(real->ContainerWait(ctx, id, "not-running"));
      ExecutorPeer(*self).handleContainerExit(ctx, std::string(id));
      return {};
    };
  });
  self = exec.get();
  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_EQ(status(project), "completed");
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u) << "the slot is free";
  EXPECT_TRUE(ownContainers(project).empty());
}

TEST_F(EngineTest, AFinalStatusThatCannotBeStoredIsFinishedByTheNextPass) {
  const std::string project = "busy/stdout-1+exit-0";
  addProjects({{project, 0}});
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));

  // Another process holds the database's write lock past the busy timeout.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store_.Path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ExecutorPeer(*exec).handleContainerExit(ctx_, id);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  // The log is the first write; without it the status is not written either, and the run stays unrecorded.
  EXPECT_EQ(LinesWithMsg(*sink_, "failed to store project logs").size(), 1u);
  EXPECT_EQ(status(project), "running");
  EXPECT_FALSE(containerGone(id)) << "the container is kept so the result is not lost";
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(status(project), "completed");
  auto log = storedLog(project);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("stand-in line 1 of 1"));
  EXPECT_TRUE(containerGone(id));
  EXPECT_EQ(reporter_.Reports().size(), 1u) << "reported once";
}

TEST_F(EngineTest, ARunWhoseProjectWasRemovedMeanwhileEndsAndLeavesNoContainer) {
  const std::string project = "gone/stdout-1+exit-0";
  const std::string kept = "kept/sleep-300";
  addProjects({{project, 0}, {kept, 1}});
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));

  // Discovery no longer lists the project while its container runs.
  auto removed = (*store_).ReconcileProjects(ctx_, job_, {kept});
  ASSERT_TRUE(removed);
  ASSERT_EQ(*removed, std::vector<std::string>{project});

  ExecutorPeer(*exec).handleContainerExit(ctx_, id);
  EXPECT_EQ(LinesWithMsg(*sink_, "failed to update project status after exit").size(), 1u);
  EXPECT_TRUE(containerGone(id)) << "no row can ever take the result, so the container is not kept for a retry";
  EXPECT_FALSE(exec->GetRunningContainerID(project).second);

  // The next pass has nothing left of it to finish.
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(LinesWithMsg(*sink_, "failed to update project status after exit").size(), 1u);
  EXPECT_EQ(reporter_.Reports().size(), 1u) << "reported once";
  EXPECT_EQ(status(kept), "running");
}

TEST_F(EngineTest, AnOldOrphanDoesNotOverwriteTheNewerRunOfItsProject) {
  const std::string project = "twice/sleep-300";
  addProjects({{project, 0}});
  // The old run of the project, left exited by an earlier service.
  const std::string oldID = startContainer(project, 20min, "old/stdout-3");
  ASSERT_TRUE(client_->ContainerWait(ctx_, oldID, "not-running"));
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [newID, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !newID.empty());

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_TRUE(containerGone(oldID));
  EXPECT_EQ(status(project), "running") << "the newer run's status stays";
  EXPECT_FALSE(storedLog(project)) << "the old run's log is not stored over the newer run's";
  EXPECT_EQ(exec->GetRunningContainerID(project), std::make_pair(newID, true));
  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 1u) << "the old run is still reported";
  EXPECT_EQ(reports[0].outcome, "success");
}

TEST_F(EngineTest, ACancelledRunStopsAndStaysCancelled) {
  const std::string project = "cancel/stdout-2+sleep-30";
  addProjects({{project, 0}});
  settings_.gracePeriod = 2s;
  auto exec = newExecutor();
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  ASSERT_TRUE(Eventually([&] {
    auto logs = client_->ContainerLogs(ctx_, id, {.Stdout = true});
    auto all = logs ? ReadAll(**logs) : Result<std::string>(std::string());
    return all && all->find("line 2 of 2") != std::string::npos;
  }));
  clock_.Advance(75s);

  ASSERT_TRUE((*store_).CancelProjectJob(ctx_, project, {"default"}));  // what the API does first
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(exec->CancelRun(ctx_, project));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the stop runs on a thread of the executor";

  ASSERT_TRUE(Eventually([&] { return ExecutorPeer(*exec).runningCount() == 0 && containerGone(id); }, 60s));
  auto stored = row(project);
  EXPECT_EQ(stored.Status.str(), "cancelled");
  EXPECT_EQ(stored.Duration, "1m15s");
  auto log = storedLog(project);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("stand-in line 2 of 2"));
  EXPECT_TRUE(reporter_.Reports().empty()) << "a cancel is no failure of the forge";
  auto exited = LinesWithMsg(*sink_, "container exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["status"], "cancelled");
  // The cancelled run's history row tells no outcome: nothing was reported.
  auto runs = history(project);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status.str(), "cancelled");
  EXPECT_EQ(runs[0].Outcome, std::nullopt);
  EXPECT_EQ(runs[0].DurationMs, 75000);
  EXPECT_THAT(runs[0].LogSnippet, ::testing::HasSubstr("stand-in line 2 of 2"));

  EXPECT_FALSE(exec->CancelRun(ctx_, project)) << "no run any more";
  cancel();
  exec->Stop();
}

// The cancel of an adopted run lands just before the adoption writes "running" (the stored status was
// "running" already, so the cancel is accepted), and CancelRun comes after the adoption's own cancel check:
// "cancelled" is written again before the container is stopped, and the exit keeps it.
TEST_F(EngineTest, ACancelThatARunningWriteOverlaidIsWrittenAgain) {
  const std::string project = "adopted/sleep-300";
  addProjects({{project, 0}});
  statestore::RenovateStatusUpdate running;
  running.Status = records::ProjectState::Running;
  ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, project, {"default"}, running));  // the earlier process's run
  const std::string id = startContainer(project, 1min);

  testing::PassCountingStore store(*store_);
  std::atomic<bool> cancelledInStore{false};
  store.beforeUpdate = [&](std::string_view name, const statestore::RenovateStatusUpdate& update) {
    if (update.Status == records::ProjectState::Running && !cancelledInStore.exchange(true)) {
      EXPECT_TRUE((*store_).CancelProjectJob(ctx_, name, {"default"}));  // what the API does first
    }
  };
  std::promise<void> stopReached;
  std::atomic<bool> stopSeen{false};
  std::promise<void> releaseStop;
  std::shared_future<void> stopReleased = releaseStop.get_future().share();
  settings_.gracePeriod = 1s;
  auto exec = newExecutor(
      [&](ScriptedDockerClient& scripted, std::shared_ptr<docker::DockerClient> real) {
        scripted.stop = [&, real](const Context& ctx, std::string_view cid, std::optional<int> timeout) {
          if (!stopSeen.exchange(true)) {
            stopReached.set_value();
            stopReleased.wait();
          }
          return real->ContainerStop(ctx, cid, timeout);
        };
      },
      store.Stores());

  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  ASSERT_EQ(exec->GetRunningContainerID(project), std::make_pair(id, true)) << "adopted";
  ASSERT_TRUE(cancelledInStore.load());
  EXPECT_EQ(status(project), "running") << "the adoption's write lies on the cancel";

  ASSERT_TRUE(exec->CancelRun(ctx_, project));
  stopReached.get_future().wait();
  EXPECT_EQ(status(project), "cancelled") << "written again before the container is stopped";
  releaseStop.set_value();

  ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));
  ExecutorPeer(*exec).handleContainerExit(ctx_, id);
  EXPECT_EQ(status(project), "cancelled");
  EXPECT_TRUE(reporter_.Reports().empty());
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
}

TEST_F(EngineTest, ARunCancelledWhileItIsDispatchedNeverRuns) {
  const std::string project = "early/sleep-300";
  addProjects({{project, 0}});
  Executor* self = nullptr;
  auto exec = newExecutor([&](ScriptedDockerClient& scripted, auto) {
    auto create = scripted.create;
    scripted.create = [&, create](const Context& ctx, const docker::ContainerCreateRequest& r) {
      // The cancel arrives while the slot is only reserved.
      statestore::RenovateStatusUpdate cancelled;
      cancelled.Status = records::ProjectState::Cancelled;
      EXPECT_TRUE((*store_).UpdateProjectStatus(ctx, project, {"default"}, cancelled));
      EXPECT_TRUE(self->CancelRun(ctx, project));
      return create(ctx, r);
    };
  });
  self = exec.get();
  ExecutorPeer(*exec).doDispatch(ctx_);
  EXPECT_EQ(status(project), "cancelled");
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
  EXPECT_TRUE(ownContainers(project).empty()) << "the container is removed at once";
  EXPECT_TRUE(LinesWithMsg(*sink_, "failed to dispatch project").empty());
  EXPECT_EQ(LinesWithMsg(*sink_, "run cancelled before its container started").size(), 1u);
}

// Instances share the Engine. A container labelled with another instance's name is never touched, even when
// its project has a name this instance holds too; one from before the label existed belongs to the instance
// whose store holds its project, and any other instance leaves it alone and says so once.
TEST_F(EngineTest, ContainersOfOtherInstancesAreLeftAlone) {
  const std::string held = "legacy/sleep-300", shared = "shared/sleep-300", mine = "mine/sleep-300";
  const std::string stranger = "stranger/sleep-300", strangerDone = "stranger/exit-0";
  addProjects({{held, 0}, {shared, 0}, {mine, 0}});
  for (const auto& p : {held, shared, mine}) {
    statestore::RenovateStatusUpdate running;
    running.Status = records::ProjectState::Running;
    ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, p, {"default"}, running));
  }
  const std::string heldID = startContainer(held, 1min, "", kUnlabelled);
  const std::string mineID = startContainer(mine, 1min);
  const std::string strangerID = startContainer(stranger, 1min, "", kUnlabelled);
  const std::string strangerDoneID = startContainer(strangerDone, 1min, "", kUnlabelled);
  const std::string otherID = startContainer(shared, 1min, "", std::string("another-instance"));
  const std::string otherOldID = startContainer(shared + "-old", 31min, "old/sleep-300", std::string("another-instance"));
  ASSERT_TRUE(client_->ContainerWait(ctx_, strangerDoneID, "not-running"));

  auto exec = newExecutor();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ASSERT_TRUE(exec->Start(ctx));
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx));
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx));

  EXPECT_EQ(exec->GetRunningContainerID(held), std::make_pair(heldID, true)) << "an older version's run of a held project";
  EXPECT_EQ(exec->GetRunningContainerID(mine), std::make_pair(mineID, true));
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 2u) << "nothing of another instance is adopted";
  EXPECT_EQ(status(held), "running");
  // The first pass fails runs stored as "running" without a container: another instance's container of a
  // project of the same name is not this run's.
  EXPECT_EQ(status(shared), "failed");
  auto reported = LinesWithMsg(*sink_, "leaving alone a container whose project this instance does not hold");
  std::multiset<std::string> reportedIDs;
  for (const auto& line : reported) reportedIDs.insert(line["container"].get<std::string>());
  EXPECT_EQ(reportedIDs, (std::multiset<std::string>{strangerID.substr(0, 12), strangerDoneID.substr(0, 12)}))
      << "once each over two passes, and only the unlabelled ones";

  // Another instance's exit reaches neither the listener nor exit handling: a later exit of this instance's
  // own container is handled while the other's stays as it is.
  ASSERT_TRUE(client_->ContainerKill(ctx_, otherID, "SIGKILL"));
  ASSERT_TRUE(client_->ContainerWait(ctx_, otherID, "not-running"));
  ASSERT_TRUE(client_->ContainerKill(ctx_, mineID, "SIGKILL"));
  ASSERT_TRUE(Eventually([&] { return status(mine) == "failed" && containerGone(mineID); }));
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx));
  for (const auto& line : LinesWithMsg(*sink_, "container exited")) EXPECT_NE(line["container"], otherID);
  EXPECT_TRUE(reporter_.Reports().size() == 1u && reporter_.Reports()[0].project == mine);
  cancel();
  exec->Stop();

  auto state = [&](const std::string& id) {
    auto info = client_->ContainerInspect(ctx_, id);
    return info && info->State ? info->State->Status : std::string("gone");
  };
  EXPECT_EQ(state(otherID), "exited") << "left for its own instance to handle";
  EXPECT_EQ(state(otherOldID), "running") << "past the job timeout, but not this instance's to kill";
  EXPECT_EQ(state(strangerID), "running") << "not stopped at shutdown";
  EXPECT_EQ(state(strangerDoneID), "exited") << "not finished, not removed";
  EXPECT_NE(state(heldID), "running") << "the adopted one is stopped at shutdown";
}

// The store on a small tmpfs that fills up: the run's log cannot be stored, so the run stays unrecorded and
// its container stays; once there is room again the next reconcile pass stores the whole log.
TEST_F(EngineTest, ALogThatCannotBeStoredKeepsTheContainerUntilThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brasklet-fulldisk-" + suffix_);
  std::filesystem::create_directories(dir);
  if (::mount("brasklet-fulldisk", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
    const int err = errno;
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(err);
  }
  struct unmountOnExit {
    std::filesystem::path dir;
    ~unmountOnExit() {
      ::umount2(dir.c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } unmount{dir};
  auto opened = statestore::SQLiteStore::Open((dir / "state.db").string(),
                                              Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<statestore::SQLiteStore> store = std::move(*opened);
  const std::string project = "disk/stdout-4000+exit-0";
  auto job = store->GetRenovateJob(ctx_, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store->ReconcileProjects(ctx_, *job, {project}));
  auto statusOf = [&] {
    auto rows = store->GetProjectsForRenovateJob(ctx_, {"default"});
    return rows && rows->size() == 1 ? (*rows)[0].Status.str() : std::string("?");
  };

  auto exec = newExecutor({}, ExecutorStores(*store));
  ExecutorPeer(*exec).doDispatch(ctx_);
  auto [id, found] = exec->GetRunningContainerID(project);
  ASSERT_TRUE(found && !id.empty());
  ASSERT_TRUE(client_->ContainerWait(ctx_, id, "not-running"));
  auto whole = ExecutorPeer(*exec).getContainerLogs(ctx_, id);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 256u * 1024);

  // The write-ahead log keeps room for a small write (a status) but not for the run's log: it is emptied of
  // what opening and migrating the store left in it, grown by 64 KiB once and then checkpointed, so the next
  // write starts again at its beginning.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "state.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA wal_checkpoint(TRUNCATE)",
                          "INSERT INTO job_logs (job_name, project_name, log_data) VALUES ('default', 'slack', "
                          "zeroblob(65536))",
                          "DELETE FROM job_logs WHERE project_name = 'slack'", "PRAGMA wal_checkpoint(RESTART)"}) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  // Every free byte of the tmpfs taken.
  {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  ExecutorPeer(*exec).handleContainerExit(ctx_, id);
  EXPECT_EQ(LinesWithMsg(*sink_, "failed to store project logs").size(), 1u);
  EXPECT_FALSE(containerGone(id)) << "kept until its log is stored";
  EXPECT_EQ(statusOf(), "running") << "not recorded without its log";
  EXPECT_FALSE(store->StreamLogsForProject(ctx_, {"default"}, project));

  std::filesystem::remove(dir / "filler");
  ASSERT_TRUE(ExecutorPeer(*exec).reconcileOrphans(ctx_));
  EXPECT_EQ(statusOf(), "completed");
  auto stream = store->StreamLogsForProject(ctx_, {"default"}, project);
  ASSERT_TRUE(stream);
  auto stored = ReadAll(**stream);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == *whole) << "the whole log, " << stored->size() << " of " << whole->size() << " bytes";
  EXPECT_TRUE(containerGone(id));
  EXPECT_EQ(reporter_.Reports().size(), 1u) << "reported once";
  exec->Stop();
  exec.reset();
  store.reset();
}

}  // namespace
}  // namespace brasklet::executor
