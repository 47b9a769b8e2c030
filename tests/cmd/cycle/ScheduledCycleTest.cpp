// The discovery-and-dispatch cycle with real discovery (the Engine and the stand-in image), a real store,
// the real resilience manager as gate and a recording stand-in for the dispatch metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "cmd/brasklet/Cycle.h"
#include "cmd/brasklet/ExecutorReporting.h"
#include "discovery/DiscoveryTestSupport.h"
#include "resilience/Manager.h"

namespace brasklet::service {
namespace {

using namespace std::chrono_literals;
using discovery::testing::Eventually;
using discovery::testing::LinesWithMsg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class recordingMetrics final : public scheduler::DispatchMetrics {
 public:
  void RecordDispatch(std::string_view project, std::string_view result) override {
    std::lock_guard lock(mu_);
    records_[std::string(project)] = std::string(result);
  }
  void SetQueueDepth(int) override {}
  std::map<std::string, std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> records_;
};

class ScheduledCycle : public discovery::testing::DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    resilience::Config config;
    config.RapidFailThreshold = 1;
    manager_ = std::make_unique<resilience::Manager>(config, Logger(sink_, LogLevel::Debug));
    gate_ = std::make_unique<resilienceGate>(*manager_);
    reporter_ = std::make_unique<ResilienceReporterAdapter>(*manager_);
  }

  void runCycle(bool skipDiscovery = false) {
    auto approver = scheduler::NewScheduleApprover(gate_.get(), &metrics_, Logger(sink_, LogLevel::Debug));
    runScheduledCycle(ctx_, *agent_, *store_, *store_, *executor_, approver, Logger(sink_, LogLevel::Debug),
                      skipDiscovery);
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : sink_->Records()) out.push_back(line["msg"]);
    return out;
  }

  std::unique_ptr<resilience::Manager> manager_;
  std::unique_ptr<resilienceGate> gate_;
  std::unique_ptr<ResilienceReporterAdapter> reporter_;
  recordingMetrics metrics_;
};

TEST_F(ScheduledCycle, DiscoversThenMarksTheProjectsReadBeforeDiscovery) {
  newExecutor();
  seed({"org/done", "org/running", "org/gone"});
  setStatus("org/done", records::ProjectState::Completed);
  setStatus("org/running", records::ProjectState::Running);
  setExtraEnv("default", {{"RENOVATE_TEST_DISCOVERED", R"(["org/done","org/running","org/new"])"}});
  addJob("broken");
  setExtraEnv("broken", {{"RENOVATE_TEST_DISCOVERY_EXIT", "1"}});
  addJob("empty");
  setExtraEnv("empty", {{"RENOVATE_TEST_DISCOVERED", "[]"}});

  runCycle();

  // Candidates are the projects read before discovery that were not running: "org/gone" was among them and
  // its hand-over failed, since discovery had removed it; "org/new" waits, "scheduled", for the dispatch loop.
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{
                            {"org/done", "scheduled"}, {"org/new", "scheduled"}, {"org/running", "running"}}));
  EXPECT_EQ(metrics_.Records(), (std::map<std::string, std::string>{{"org/done", "dispatched"}, {"org/gone", "dispatched"}}));

  auto msgs = messages();
  EXPECT_EQ(msgs.front(), "cron triggered: running discovery cycle");
  EXPECT_EQ(msgs.back(), "discovery cycle complete");
  auto failed = LinesWithMsg(*sink_, "discovery failed for job");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["job"], "broken");
  EXPECT_THAT(failed[0]["error"].get<std::string>(), ::testing::StartsWith("dispatch discovery: parse discovery output: "));

  auto dispatching = LinesWithMsg(*sink_, "dispatching projects after discovery");
  auto complete = LinesWithMsg(*sink_, "dispatch complete");
  ASSERT_EQ(dispatching.size(), 2u);
  ASSERT_EQ(complete.size(), 2u);
  std::map<std::string, std::pair<int, int>> perJob;
  for (const auto& line : complete) perJob[line["job"]] = {line["dispatched"], line["total"]};
  EXPECT_EQ(perJob, (std::map<std::string, std::pair<int, int>>{{"default", {2, 2}}, {"empty", {0, 0}}}));
  for (const auto& line : dispatching) EXPECT_EQ(line["candidates"], line["job"] == "default" ? 2 : 0);
  auto errors = LinesWithMsg(*sink_, "error during project dispatch");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["job"], "default");
  EXPECT_EQ(errors[0]["error"], "project not found");
}

TEST_F(ScheduledCycle, GateRefusalsAreSkippedAndLeaveProjectsAlone) {
  newExecutor();
  executor_->SetReporter(reporter_.get());
  seed({"org/a", "org/b"});
  setStatus("org/a", records::ProjectState::Completed);
  setStatus("org/b", records::ProjectState::Failed);
  setExtraEnv("default", {{"RENOVATE_TEST_DISCOVERED", R"(["org/a","org/b"])"}});

  // One project in backoff after a failed run.
  manager_->Report("org/b", resilience::SourceCron, resilience::OutcomeSlowFailure, 5min, 1);
  runCycle();
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/a", "scheduled"}, {"org/b", "failed"}}));
  EXPECT_EQ(metrics_.Records(),
            (std::map<std::string, std::string>{{"org/a", "dispatched"}, {"org/b", "skipped_project_backoff"}}));
  auto skipped = LinesWithMsg(*sink_, "dispatch skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["project"], "org/b");
  EXPECT_EQ(skipped[0]["reason"], "project_backoff");
  EXPECT_GT(skipped[0]["retryAfter"].get<std::int64_t>(), 0);
  EXPECT_EQ(LinesWithMsg(*sink_, "dispatch complete")[0]["dispatched"], 1);

  // The breaker opens: every candidate is skipped with a zero retry-after.
  setStatus("org/a", records::ProjectState::Completed);
  manager_->Report("org/x", resilience::SourceCron, resilience::OutcomeRapidFailure, 1s, 1);
  ASSERT_EQ(manager_->Snapshot().State, resilience::StateOpen);
  sink_->Clear();
  runCycle();
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/a", "completed"}, {"org/b", "failed"}}));
  EXPECT_EQ(metrics_.Records(),
            (std::map<std::string, std::string>{{"org/a", "skipped_breaker_open"}, {"org/b", "skipped_breaker_open"}}));
  skipped = LinesWithMsg(*sink_, "dispatch skipped");
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& line : skipped) {
    EXPECT_EQ(line["reason"], "breaker_open");
    EXPECT_EQ(line["retryAfter"], 0);
  }
  EXPECT_EQ(LinesWithMsg(*sink_, "dispatch complete")[0]["dispatched"], 0);
  EXPECT_EQ(LinesWithMsg(*sink_, "dispatch complete")[0]["total"], 2);
}

TEST_F(ScheduledCycle, SkipDiscoveryWritesOneLineAndChangesNothing) {
  newExecutor();
  seed({"org/a"});
  setStatus("org/a", records::ProjectState::Completed);
  runCycle(/*skipDiscovery=*/true);
  EXPECT_THAT(messages(), ElementsAre("cron fired but discovery is skipped (BRASKLET_CRON_SKIP_DISCOVERY=true)"));
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/a", "completed"}}));
  EXPECT_THAT(created(), IsEmpty());
  EXPECT_TRUE(metrics_.Records().empty());
}

// A project that the dispatch loop starts while discovery runs keeps its "running" state: the cycle's job
// list, read before discovery, still says "completed".
TEST_F(ScheduledCycle, ProjectStartedDuringDiscoveryIsNotMarkedAgain) {
  auto& exec = newExecutor();
  ASSERT_TRUE(exec.Start(ctx_));
  seed({"test/sleep-30"});
  setStatus("test/sleep-30", records::ProjectState::Completed);
  setExtraEnv("default", {{"RENOVATE_TEST_DISCOVERED", R"(["test/sleep-30"])"}, {"RENOVATE_TEST_DISCOVERY_SLEEP", "4"}});

  auto cycle = std::async(std::launch::async, [&] { runCycle(); });
  ASSERT_TRUE(Eventually([&] { return !created().empty(); }));
  // Meanwhile someone (the API, a webhook) schedules the project, and the dispatch loop starts it.
  setStatus("test/sleep-30", records::ProjectState::Scheduled);
  exec.WakeDispatch();
  ASSERT_TRUE(Eventually([&] { return !exec.GetRunningContainerID("test/sleep-30").first.empty(); }));
  ASSERT_TRUE(Eventually([&] { return projects()["test/sleep-30"] == "running"; }));
  cycle.get();

  EXPECT_EQ(projects()["test/sleep-30"], "running");
  // Running by the time the candidates are made, it is none: the gate is not asked about it, so nothing of
  // the gate's (a manual bypass, a replay entry) is spent on it, and nothing is recorded.
  EXPECT_EQ(LinesWithMsg(*sink_, "dispatch complete")[0]["total"], 0);
  EXPECT_TRUE(metrics_.Records().empty());
}

}  // namespace
}  // namespace brasklet::service
