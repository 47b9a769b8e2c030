// The upkeep loops' ticks on a real database file and a clock that stands still years before the machine's:
// the age limit and the stale limit are measured from the clock they are given, what they find reaches the
// log and the metrics, and a tick cut short by shutdown is no failure.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/brasklet/UpkeepLoops.h"
#include "metrics/Recorder.h"
#include "statestore/StoreTestSupport.h"

namespace brasklet::service {
namespace {

using statestore::testing::FixedClock;
using statestore::testing::UnixSeconds;

const statestore::RenovateJobIdentifier kJob{"default"};
// 2020-06-01T00:00:00Z: every run below is months old by the machine's clock.
const Time kNow = UnixSeconds(1590969600);

class UpkeepLoops : public statestore::testing::StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/b", "org/c"}));
  }

  // One final status of `project` that finished at `finished`, with its run in the history.
  void finish(const std::string& project, const records::RenovateProjectStatus& status, Time finished) {
    statestore::RenovateStatusUpdate u;
    u.Status = status;
    u.Duration = "1m0s";
    records::RunHistoryEntry run;
    run.ContainerID = "c0ffee";
    run.StartedAt = finished - std::chrono::minutes(1);
    run.FinishedAt = finished;
    run.DurationMs = 60000;
    run.ExitCode = status == records::ProjectState::Completed ? 0 : 1;
    run.Status = status;
    u.History = run;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, project, kJob, u));
  }

  Logger logger() const { return Logger(sink, LogLevel::Debug); }

  FixedClock clock{kNow};
  std::unique_ptr<statestore::SQLiteStore> store;
};

// The value of the sample written exactly as `series`, or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST_F(UpkeepLoops, HistoryPruningDropsRunsPastTheAgeOfItsClockAndLogsOnlyWhatItDropped) {
  finish("org/a", records::ProjectState::Completed, kNow - std::chrono::days(100));
  finish("org/b", records::ProjectState::Failed, kNow - std::chrono::days(95));
  finish("org/c", records::ProjectState::Completed, kNow - std::chrono::days(1));

  struct Step {
    std::chrono::days maxAge;
    const char* runsLeft;
    std::size_t logLines;
  };
  // A year keeps everything; 90 days drops two; the same sweep again finds nothing more and logs nothing.
  for (const Step& step : {Step{std::chrono::days(365), "3", 0}, Step{std::chrono::days(90), "1", 1},
                           Step{std::chrono::days(90), "1", 1}}) {
    SCOPED_TRACE(step.maxAge.count());
    HistoryPruning pruning(*store, step.maxAge, clock, logger());
    ASSERT_TRUE(pruning.Tick(ctx));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM execution_history"), step.runsLeft);
    EXPECT_EQ(LogsWithMessage("pruned run history").size(), step.logLines);
  }
  auto lines = LogsWithMessage("pruned run history");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["runs"], 2);
  // Durations are written as nanoseconds.
  EXPECT_EQ(lines[0]["maxAge"], std::chrono::nanoseconds(std::chrono::days(90)).count());
}

TEST_F(UpkeepLoops, HistoryPruningFailsWithItsCauseUnlessShutdownCutItShort) {
  Exec("DROP TABLE execution_history");
  HistoryPruning pruning(*store, std::chrono::days(90), clock, logger());

  auto failed = pruning.Tick(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("prune run history: ", 0), 0u) << failed.error().Text();

  auto [stopping, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(pruning.Tick(stopping));
  EXPECT_TRUE(LogsWithMessage("pruned run history").empty());
}

TEST_F(UpkeepLoops, StaleProjectCountSetsTheGaugesFromItsClock) {
  finish("org/a", records::ProjectState::Completed, kNow - std::chrono::days(1));
  finish("org/b", records::ProjectState::Completed, kNow - std::chrono::days(10));
  finish("org/c", records::ProjectState::Failed, kNow - std::chrono::days(1));
  auto recorder = metrics::Recorder::New(metrics::ModeAll);
  ASSERT_TRUE(recorder);

  StaleProjectCount count(*store, **recorder, std::chrono::days(7), clock, logger());
  ASSERT_TRUE(count.Tick(ctx));
  auto text = (*recorder)->Render();
  ASSERT_TRUE(text);
  // org/b's last success is older than a week; org/c never had one. By the machine's clock org/a would be
  // stale too.
  EXPECT_EQ(sample(*text, "renovate_projects_stale{job=\"default\"}"), 1) << *text;
  EXPECT_EQ(sample(*text, "renovate_projects_never_succeeded{job=\"default\"}"), 1) << *text;
}

}  // namespace
}  // namespace brasklet::service
