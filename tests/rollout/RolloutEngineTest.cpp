// The image rollout with the real executor on the real Docker Engine and a real SQLite store. The stand-in
// Renovate of scripts/test-images.sh is taken under two versions (1.0.0 and 2.0.0) into tags of this test
// process; the configured tag is one more such tag, moved by hand between them as a registry pull would move
// it, after which the test tells the rollout of the pull (as the image refresher does). The repository names
// choose what each run does on each version ("fail-on-2.0.0": fails on the newer image only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ExecutorPeer.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "rollout/ExecutorTrialRunner.h"
#include "rollout/ImageRollout.h"

namespace brasklet::rollout {
namespace {

using namespace std::chrono_literals;
using executor::testing::Eventually;
using executor::testing::LinesWithMsg;
using executor::testing::ManualClock;
using executor::testing::RecordingReporter;
using executor::testing::ScriptedDockerClient;
using executor::testing::TempStore;
using ::testing::HasSubstr;

const std::string kTestRepository = "brasklet-test/rollout-" + std::to_string(::getpid());
const std::string kOld = kTestRepository + ":one";
const std::string kNew = kTestRepository + ":two";
const std::string kTag = kTestRepository + ":current";

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class RolloutEngineTest : public ::testing::Test {
 protected:
  // The test images are shared with every test run on this Engine (and rebuilt by whichever script version
  // ran last): this process takes its own tags of them at once and checks they hold the steps it uses.
  static void SetUpTestSuite() {
    const std::string build = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build";
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      (void)sh(build);
      ready = sh("docker tag brasklet-test/renovate:latest " + kOld) == 0 &&
              sh("docker tag brasklet-test/renovate:2.0.0 " + kNew) == 0 &&
              sh("docker run --rm " + kOld + " renovate x/version | grep -q 1.0.0") == 0 &&
              sh("docker run --rm " + kNew + " renovate x/version | grep -q 2.0.0") == 0;
    }
    ASSERT_TRUE(ready) << "the stand-in images with the version steps could not be taken";
  }
  static void TearDownTestSuite() { (void)sh("docker rmi " + kOld + " " + kNew + " " + kTag); }

  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client);
    client_ = *client;
    removeLabelledContainers();
    moveTag(kOld);
    oldID_ = imageID(kOld);
    newID_ = imageID(kNew);
    ASSERT_NE(oldID_, newID_);
    settings_ = executor::Settings{.image = kTag,
                                   .network = "none",
                                   .cacheVolume = "brasklet-rollout-test-cache-" + suffix_,
                                   .containerbaseCacheVolume = "brasklet-rollout-test-cb-" + suffix_,
                                   .parallelism = 2,
                                   .gracePeriod = 1s,
                                   .imagePullPolicy = "never"};
    settings_.instance = "brasklet-rollout-test-" + suffix_;
    auto job = (*store_).GetRenovateJob(ctx_, "default");
    ASSERT_TRUE(job);
    job_ = *job;
  }

  void TearDown() override {
    rollout_.reset();
    if (exec_) exec_->Stop();
    exec_.reset();
    removeLabelledContainers();
    (void)sh("docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume);
  }

  void removeLabelledContainers() {
    auto all = client_->ContainerList(
        ctx_, {.All = true, .Filters = {{"label", {std::string(executor::testing::kMarkerLabel) + "=" + marker_}}}});
    ASSERT_TRUE(all);
    for (const auto& c : *all) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
  }

  static void moveTag(const std::string& to) { ASSERT_EQ(sh("docker tag " + to + " " + kTag), 0); }

  std::string imageID(const std::string& ref) {
    auto image = client_->ImageInspect(ctx_, ref);
    EXPECT_TRUE(image);
    return image ? image->ID : std::string();
  }

  // A started executor and a rollout on it, as the service joins them.
  void startService(std::string_view policy) {
    auto real = docker::NewClientFromEnv();
    ASSERT_TRUE(real);
    auto scripted = std::make_shared<ScriptedDockerClient>(*real);
    scripted->marker = marker_;
    scripted->create = [real = *real](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      std::replace(copy.Name.begin(), copy.Name.end(), '+', '-');
      return real->ContainerCreate(ctx, copy);
    };
    exec_ = executor::Executor::NewWithClient(settings_, scripted, *store_, Logger(sink_, LogLevel::Debug), clock_);
    exec_->SetReporter(&reporter_);
    exec_->SetRecorder(&reporter_);
    runner_ = std::make_unique<ExecutorTrialRunner>(*exec_);
    Settings settings;
    settings.policy = std::string(policy);
    settings.canarySize = 5;
    rollout_ = std::make_unique<ImageRollout>(settings, *runner_, *store_, store_->Trials(), *store_,
                                              Logger(sink_, LogLevel::Debug), clock_);
    exec_->SetImageObserver(rollout_.get());
    exec_->SetTrialSink(rollout_.get());
    ASSERT_TRUE(rollout_->Start(ctx_));
    ASSERT_TRUE(exec_->Start(ctx_));
  }

  void addProjects(const std::vector<std::string>& projects) {
    ASSERT_TRUE((*store_).ReconcileProjects(ctx_, job_, projects));
  }

  // Schedules the projects and waits until each has finished a run.
  void runOnce(const std::vector<std::string>& projects) {
    std::map<std::string, std::size_t> before;
    for (const auto& p : projects) {
      before[p] = realRuns(p).size();
      statestore::RenovateStatusUpdate update;
      update.Status = records::ProjectState::Scheduled;
      ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, p, {"default"}, update));
    }
    exec_->WakeDispatch();
    for (const auto& p : projects) {
      ASSERT_TRUE(Eventually([&] { return realRuns(p).size() > before[p] && status(p) != "running"; }, 60s)) << p;
    }
  }

  std::vector<records::RunHistoryEntry> history(const std::string& project) {
    auto runs = (*store_).GetProjectHistory(ctx_, {"default"}, project, 100, 0);
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<records::RunHistoryEntry>{};
  }
  std::vector<records::RunHistoryEntry> realRuns(const std::string& project) {
    auto all = history(project);
    std::erase_if(all, [](const auto& r) { return r.Trial; });
    return all;
  }
  std::vector<records::RunHistoryEntry> trialRuns(const std::string& project) {
    auto all = history(project);
    std::erase_if(all, [](const auto& r) { return !r.Trial; });
    return all;
  }
  statestore::RenovateProjectStatus row(const std::string& project) {
    auto rows = (*store_).GetProjectsForRenovateJob(ctx_, {"default"});
    EXPECT_TRUE(rows);
    for (auto& r : *rows) {
      if (r.Name == project) return r;
    }
    return {};
  }
  std::string status(const std::string& project) { return row(project).Status.str(); }

  // Ticks the rollout until the candidate's trial has ended.
  void driveTrial() {
    ASSERT_TRUE(Eventually(
        [&] {
          EXPECT_TRUE(rollout_->Tick(ctx_));
          const auto state = rollout_->State().candidateState;
          return state != kStatePending && state != kStateTrial;
        },
        90s));
  }

  const TrialRun* trialOf(const RolloutState& state, const std::string& project) {
    if (!state.trial) return nullptr;
    for (const auto& run : state.trial->runs) {
      if (run.project == project) return &run;
    }
    return nullptr;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  const std::string marker_ = "rollout-" + std::to_string(::getpid());
  const std::string suffix_ = std::to_string(::getpid());
  ManualClock clock_;
  TempStore store_{clock_};
  records::RenovateJob job_;
  executor::Settings settings_;
  std::string oldID_;
  std::string newID_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  RecordingReporter reporter_;
  std::unique_ptr<executor::Executor> exec_;
  std::unique_ptr<ExecutorTrialRunner> runner_;
  std::unique_ptr<ImageRollout> rollout_;
};

TEST_F(RolloutEngineTest, CanaryPromotesACandidateWhoseTrialShowsNoRegression) {
  const std::vector<std::string> projects = {"t/a+version+dryrun", "t/b+version+dryrun"};
  const std::string routine = "t/routine+version+sleep-2";
  addProjects({projects[0], projects[1], routine});
  startService(kPolicyCanary);
  EXPECT_EQ(rollout_->State().inForce, oldID_);  // the first start promotes what the tag names
  runOnce(projects);
  EXPECT_EQ(realRuns(projects[0]).front().Image, oldID_);
  EXPECT_EQ(realRuns(projects[0]).front().RenovateVersion, "1.0.0");
  const auto before = row(projects[0]);
  const auto reportsBefore = reporter_.Reports().size();

  moveTag(kNew);
  rollout_->TagPulled(ctx_);
  EXPECT_EQ(rollout_->State().candidate, newID_);
  // A routine run while a candidate waits runs the image in force.
  runOnce({routine});
  driveTrial();

  const auto state = rollout_->State();
  EXPECT_EQ(state.inForce, newID_);
  EXPECT_EQ(state.promotedBy, "trial");
  ASSERT_TRUE(state.trial);
  EXPECT_EQ(state.trial->outcome, "passed");
  for (const auto& p : projects) {
    const TrialRun* run = trialOf(state, p);
    ASSERT_NE(run, nullptr) << p;
    EXPECT_EQ(run->state, "passed") << run->reason;
    auto trials = trialRuns(p);
    ASSERT_EQ(trials.size(), 1u) << p;
    EXPECT_EQ(trials[0].Image, newID_);
    EXPECT_EQ(trials[0].RenovateVersion, "2.0.0");
    auto log = store_->Trials().GetTrialLog(ctx_, trials[0].ID);
    ASSERT_TRUE(log);
    EXPECT_THAT(*log, HasSubstr(R"("dryRun":"lookup")"));
  }
  // The trial left the projects alone: status, results, last run, and nothing reported to the resilience side.
  EXPECT_EQ(row(projects[0]), before);
  EXPECT_EQ(reporter_.Reports().size(), reportsBefore + 1);  // the routine run only
  for (const auto& run : realRuns(routine)) EXPECT_EQ(run.Image, oldID_);

  // After the promotion routine runs use the new image and report its version.
  runOnce({projects[0]});
  EXPECT_EQ(realRuns(projects[0]).front().Image, newID_);
  EXPECT_EQ(realRuns(projects[0]).front().RenovateVersion, "2.0.0");
  EXPECT_EQ(LinesWithMsg(*sink_, "image promoted").size(), 2u);
}

TEST_F(RolloutEngineTest, CanaryHoldsACandidateThatFailsWhereTheLastRunSucceeded) {
  const std::string good = "t/good+version";
  const std::string bad = "t/bad+version+fail-on-2.0.0";
  addProjects({good, bad});
  startService(kPolicyCanary);
  runOnce({good, bad});
  ASSERT_EQ(status(bad), "completed");

  moveTag(kNew);
  rollout_->TagPulled(ctx_);
  driveTrial();
  auto state = rollout_->State();
  EXPECT_EQ(state.candidateState, kStateHeld);
  EXPECT_EQ(state.inForce, oldID_);
  EXPECT_EQ(state.held, newID_);
  ASSERT_NE(trialOf(state, good), nullptr);
  EXPECT_EQ(trialOf(state, good)->state, "passed");
  const TrialRun* failed = trialOf(state, bad);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->state, "regressed");
  EXPECT_THAT(failed->reason, HasSubstr("failed with exit code 1 where the last run succeeded"));
  EXPECT_THAT(failed->reason, HasSubstr("1 errors, the last run 0"));
  EXPECT_EQ(status(bad), "completed");  // the failed trial did not fail the project
  auto held = LinesWithMsg(*sink_, "image candidate held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_THAT(held[0]["reasons"].get<std::string>(), HasSubstr("default/" + bad));
  auto json = rollout_->StatusJSON();
  EXPECT_EQ(json["candidate"]["state"], "held");
  EXPECT_THAT(json["trial"]["repositories"][0]["log"].get<std::string>(), HasSubstr("/api/v1/image/trial-logs/"));

  // Runs after the hold use the image in force; the same candidate seen again is not tried again.
  runOnce({bad});
  EXPECT_EQ(status(bad), "completed");
  EXPECT_EQ(realRuns(bad).front().Image, oldID_);
  rollout_->TagPulled(ctx_);
  EXPECT_EQ(rollout_->State().candidateState, kStateHeld);
  EXPECT_EQ(trialRuns(bad).size(), 1u);
  // An operator's retry tries it afresh.
  ASSERT_TRUE(rollout_->Retry(ctx_, "test"));
  driveTrial();
  EXPECT_EQ(trialRuns(bad).size(), 2u);
  EXPECT_EQ(rollout_->State().candidateState, kStateHeld);
}

TEST_F(RolloutEngineTest, ImmediatePromotesAtTheFirstPullAndTriesNothing) {
  const std::string project = "t/imm+version";
  addProjects({project});
  startService(kPolicyImmediate);
  runOnce({project});
  moveTag(kNew);
  rollout_->TagPulled(ctx_);
  EXPECT_EQ(rollout_->State().inForce, newID_);
  EXPECT_EQ(exec_->ImageInForce(), newID_);
  EXPECT_TRUE(rollout_->Tick(ctx_));
  runOnce({project});
  auto runs = history(project);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Image, newID_);
  EXPECT_EQ(runs[0].RenovateVersion, "2.0.0");
  EXPECT_EQ(runs[1].Image, oldID_);
  EXPECT_FALSE(runs[0].Trial || runs[1].Trial);
}

TEST_F(RolloutEngineTest, ManualWaitsForTheOperatorAfterAPassedTrial) {
  const std::string project = "t/man+version";
  addProjects({project});
  startService(kPolicyManual);
  runOnce({project});
  moveTag(kNew);
  rollout_->TagPulled(ctx_);
  driveTrial();
  EXPECT_EQ(rollout_->State().candidateState, kStatePassed);
  EXPECT_EQ(rollout_->State().inForce, oldID_);
  runOnce({project});
  EXPECT_EQ(realRuns(project).front().Image, oldID_);
  ASSERT_TRUE(rollout_->Promote(ctx_, "test"));
  EXPECT_EQ(rollout_->State().inForce, newID_);
  EXPECT_EQ(rollout_->State().promotedBy, "operator");
  EXPECT_FALSE(rollout_->Promote(ctx_, "test"));  // no candidate any more
  runOnce({project});
  EXPECT_EQ(realRuns(project).front().Image, newID_);
}

TEST_F(RolloutEngineTest, ARestartDuringATrialRunsItAgainAndPromotesOnlyWhatItSaw) {
  const std::string project = "t/slow+version+sleep-4";
  addProjects({project});
  startService(kPolicyCanary);
  runOnce({project});
  moveTag(kNew);
  rollout_->TagPulled(ctx_);
  ASSERT_TRUE(rollout_->Tick(ctx_));
  ASSERT_EQ(rollout_->State().candidateState, kStateTrial);
  ASSERT_TRUE(Eventually([&] { return exec_->GetRunningContainerID(project).first.size() > 0; }));

  // The process dies with the trial run under way: its container stays behind.
  rollout_.reset();
  exec_->Halt();
  exec_.reset();
  startService(kPolicyCanary);
  auto resumed = rollout_->State();
  EXPECT_EQ(resumed.candidateState, kStateTrial);
  EXPECT_EQ(resumed.inForce, oldID_);
  ASSERT_NE(trialOf(resumed, project), nullptr);
  EXPECT_EQ(trialOf(resumed, project)->state, "pending");
  EXPECT_EQ(exec_->ImageInForce(), oldID_);
  EXPECT_EQ(LinesWithMsg(*sink_, "image trial resumed").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return !LinesWithMsg(*sink_, "removing stray trial container").empty(); }));

  driveTrial();
  EXPECT_EQ(rollout_->State().inForce, newID_);
  EXPECT_EQ(trialRuns(project).size(), 1u);  // the run cut short left no row
  EXPECT_EQ(status(project), "completed");
}

}  // namespace
}  // namespace brasklet::rollout
