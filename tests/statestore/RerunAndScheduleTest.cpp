// A trigger that meets a running project, the cron hand-over beside the dispatch, and reconciliations of one
// job at once: the orders in which these writers can reach the store, and what each order leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// One writer's call, as the component that makes it does.
enum class Step {
  Trigger,        // API, "run all", webhook, schedule call, breaker replay: "scheduled"
  CycleHandOver,  // the cron cycle: MarkProjectsScheduled
  Start,          // the dispatch: "running" once the container started
  Finish,         // exit handling: "completed" with the run's results
  Cancel,         // the API's cancel: CancelProjectJob
  CancelledExit,  // exit handling of a cancelled run (and the cancel written again before the stop)
};

struct Interleaving {
  const char* name;
  const char* initial;  // the project's status before the steps
  std::vector<Step> steps;
  const char* status;   // afterwards
  bool resultsKept;     // the run's results are stored (only after a Finish)
};

void PrintTo(const Interleaving& row, std::ostream* os) { *os << row.name; }

class ConditionalSchedule : public StoreTest, public ::testing::WithParamInterface<Interleaving> {
 protected:
  void apply(SQLiteStore& store, Step step) {
    const RenovateJobIdentifier job{"default"};
    RenovateStatusUpdate update;
    switch (step) {
      case Step::Trigger:
        update.Status = records::ProjectState::Scheduled;
        ASSERT_TRUE(store.UpdateProjectStatus(ctx, kProject, job, update));
        return;
      case Step::CycleHandOver:
        ASSERT_TRUE(store.MarkProjectsScheduled(ctx, job, {kProject}));
        return;
      case Step::Start:
        update.Status = records::ProjectState::Running;
        ASSERT_TRUE(store.UpdateProjectStatus(ctx, kProject, job, update));
        return;
      case Step::Finish:
        update.Status = records::ProjectState::Completed;
        update.Duration = "1m2s";
        update.RenovateResultStatus = "done";
        ASSERT_TRUE(store.UpdateProjectStatus(ctx, kProject, job, update));
        return;
      case Step::Cancel:
        ASSERT_TRUE(store.CancelProjectJob(ctx, kProject, job));
        return;
      case Step::CancelledExit:
        update.Status = records::ProjectState::Cancelled;
        ASSERT_TRUE(store.UpdateProjectStatus(ctx, kProject, job, update));
        return;
    }
  }
  static constexpr const char* kProject = "org/app";
};

TEST_P(ConditionalSchedule, LeavesWhatTheWritersMeant) {
  const auto& row = GetParam();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(store->ReconcileProjects(ctx, job, {kProject}));
  Exec(fmt::format("UPDATE projects SET status = '{}'", row.initial));

  for (Step step : row.steps) apply(*store, step);

  EXPECT_EQ(Query("SELECT status FROM projects"), row.status);
  EXPECT_EQ(Query("SELECT renovate_result_status FROM projects"), row.resultsKept ? "done" : "<null>");
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, ConditionalSchedule,
    ::testing::Values(
        Interleaving{"TriggerOnIdleSchedules", "completed", {Step::Trigger}, "scheduled", false},
        Interleaving{"TriggerDuringRunKeepsItRunning", "running", {Step::Trigger}, "running", false},
        Interleaving{"TriggerDuringRunRunsOnceMore", "running", {Step::Trigger, Step::Finish}, "scheduled", true},
        Interleaving{"ThreeTriggersGiveOneRerun", "running",
                     {Step::Trigger, Step::Trigger, Step::Trigger, Step::Finish, Step::Start, Step::Finish},
                     "completed", true},
        Interleaving{"RunWithoutTriggerCompletes", "running", {Step::Finish}, "completed", true},
        Interleaving{"TriggerAfterTheRerunStartedIsANewRequest", "running",
                     {Step::Trigger, Step::Finish, Step::Start, Step::Trigger, Step::Finish}, "scheduled", true},
        // The cycle read "completed" before discovery; the dispatch started the project in between.
        Interleaving{"CycleAfterDispatchStartedLeavesItRunning", "scheduled", {Step::Start, Step::CycleHandOver},
                     "running", false},
        Interleaving{"CycleIsNoTriggerForARunningProject", "running", {Step::CycleHandOver, Step::Finish},
                     "completed", true},
        Interleaving{"CycleOnIdleSchedules", "failed", {Step::CycleHandOver}, "scheduled", false},
        // A cancel drops the request: the user asked the project to stop.
        Interleaving{"CancelDropsTheRequest", "running", {Step::Trigger, Step::Cancel, Step::CancelledExit},
                     "cancelled", false},
        // A trigger after the cancel, while the container still stops, survives the exit's "cancelled".
        Interleaving{"TriggerAfterCancelSurvivesTheExit", "running",
                     {Step::Cancel, Step::Trigger, Step::CancelledExit, Step::CancelledExit}, "scheduled", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both reconciliations read before they write; the later one must see the earlier one's insertions instead
// of inserting the same names again and failing on the unique constraint.
TEST_F(StoreTest, TwoReconciliationsOfOneJobAtOnceBothSucceed) {
  auto first = OpenStore();
  auto second = OpenStore();
  ASSERT_TRUE(first && second);
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(first->ReconcileProjects(ctx, job, {"org/kept", "org/gone"}));
  const std::vector<std::string> discovered{"org/kept", "org/new-1", "org/new-2"};

  // Another writer holds the database's write lock, so both reconciliations get as far as their write
  // transaction and wait there; they run one after the other once it is released.
  auto blocker = Raw();
  ASSERT_TRUE(blocker.Exec("BEGIN IMMEDIATE"));
  auto a = std::async(std::launch::async, [&] { return first->ReconcileProjects(ctx, job, discovered); });
  auto b = std::async(std::launch::async, [&] { return second->ReconcileProjects(ctx, job, discovered); });
  // No seam lies between a reconciliation's read and its write; this pause lets both reach the lock.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(blocker.Exec("COMMIT"));

  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  // One of them removed "org/gone", the other found nothing left to remove.
  EXPECT_EQ(ra->size() + rb->size(), 1u);
  EXPECT_EQ(Query("SELECT group_concat(full_name, ',') FROM (SELECT full_name FROM projects ORDER BY full_name)"),
            "org/kept,org/new-1,org/new-2");
}

}  // namespace
}  // namespace brasklet::statestore
