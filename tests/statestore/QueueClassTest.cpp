// The queue class and request time a project waits with, as the writers of its row leave them: a request
// raises the class and never lowers it, a re-run requested during a run keeps the class of its request, and
// the run's start clears both. Then the queue as the dispatch reads it, page by page from its index.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using namespace std::chrono_literals;
using records::QueueClass;
using testing::StoreTest;

const RenovateJobIdentifier kJob{"default"};
constexpr const char* kProject = "org/app";

// One writer's call, one second after the one before.
struct Step {
  enum Kind { Trigger, HandOver, RunAll, Start, Finish, Cancel } kind;
  QueueClass cls = QueueClass::OnDemand;  // of a Trigger
};

struct ClassCase {
  const char* name;
  std::vector<Step> steps;
  const char* status;       // afterwards
  int priority;             // the stored class afterwards
  int requestStep;          // the step whose time scheduled_at holds (1-based); 0: NULL
};

// GoogleTest finds this overload through the argument's type and prints the case name with a
// failure. Without it the struct would be shown as raw bytes.
void PrintTo(const ClassCase& row, std::ostream* os) { *os << row.name; }

class QueueClassTest : public StoreTest, public ::testing::WithParamInterface<ClassCase> {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    records::RenovateJob job;
    job.Name = "default";
    ASSERT_TRUE(store->ReconcileProjects(ctx, job, {kProject}));
    // A project that ran before: it waits for nothing.
    Exec("UPDATE projects SET status = 'completed', priority = 0, scheduled_at = NULL");
  }

  // Plays one step through the store's own calls. A Trigger during a run has to leave the row
  // running: the case that cancels after such a request depends on it, since CancelProjectJob
  // refuses a project that is not running.
  void apply(const Step& step) {
    RenovateStatusUpdate update;
    switch (step.kind) {
      case Step::Trigger:
        update.Status = records::ProjectState::Scheduled;
        update.Class = step.cls;
        ASSERT_TRUE(store->UpdateProjectStatus(ctx, kProject, kJob, update));
        return;
      case Step::HandOver:
        ASSERT_TRUE(store->MarkProjectsScheduled(ctx, kJob, {kProject}));
        return;
      case Step::RunAll:
        update.Status = records::ProjectState::Scheduled;
        update.Class = QueueClass::Routine;
        ASSERT_TRUE(store->UpdateProjectStatusBatched(ctx, [](const records::ProjectStatus&) { return true; }, kJob,
                                                      update));
        return;
      case Step::Start:
        update.Status = records::ProjectState::Running;
        ASSERT_TRUE(store->UpdateProjectStatus(ctx, kProject, kJob, update));
        return;
      // Success here does not mean that the row ends as completed. With a re-run requested during
      // the run it goes back to scheduled, and in the last case a finish that arrives after a
      // cancel and a new request leaves the project waiting.
      case Step::Finish:
        update.Status = records::ProjectState::Completed;
        ASSERT_TRUE(store->UpdateProjectStatus(ctx, kProject, kJob, update));
        return;
      case Step::Cancel:
        ASSERT_TRUE(store->CancelProjectJob(ctx, kProject, kJob));
        return;
    }
  }

  // The store is declared after the clock so that it is destroyed first. It keeps reading this
  // clock, which is how the steps get different times.
  Time start = testing::UnixSeconds(1'750'000'000);
  testing::ManualClock clock{start};
  std::unique_ptr<SQLiteStore> store;
};

TEST_P(QueueClassTest, LeavesTheClassAndRequestTimeTheRequestsMeant) {
  const auto& row = GetParam();
  for (const auto& step : row.steps) {
    // The clock moves before the step, so step n runs n seconds after start and the stored time
    // identifies the request behind it. Step 3, for example, is stored as 2025-06-15T15:06:43Z.
    clock.Advance(1s);
    apply(step);
  }
  EXPECT_EQ(Query("SELECT status FROM projects"), row.status);
  EXPECT_EQ(Query("SELECT priority FROM projects"), std::to_string(row.priority));
  const std::string expectedAt =
      row.requestStep == 0 ? "<null>" : FormatRFC3339(start + std::chrono::seconds(row.requestStep));
  EXPECT_EQ(Query("SELECT scheduled_at FROM projects"), expectedAt);
}

const Step kOnDemand{Step::Trigger, QueueClass::OnDemand};
const Step kReplay{Step::Trigger, QueueClass::Replay};
const Step kHandOver{Step::HandOver};
const Step kRunAll{Step::RunAll};
const Step kStart{Step::Start};
const Step kFinish{Step::Finish};
const Step kCancel{Step::Cancel};

// The stored classes are 1 for routine, 2 for replay and 3 for on demand; 0 means that nothing is
// waiting. Class and time change together, and just when a request has a higher class. A hand-over
// at second 1 followed by an on-demand request at second 2 gives 3 and 2, but on demand followed
// by replay stays at 3 and 1. Requests made during a run follow the same rule, and the result
// appears once the run finishes.
INSTANTIATE_TEST_SUITE_P(
    Requests, QueueClassTest,
    ::testing::Values(
        ClassCase{"HandOverWaitsAsRoutine", {kHandOver}, "scheduled", 1, 1},
        ClassCase{"RunAllWaitsAsRoutine", {kRunAll}, "scheduled", 1, 1},
        ClassCase{"ReplayWaitsAsReplay", {kReplay}, "scheduled", 2, 1},
        ClassCase{"OnDemandRaisesARoutineWaitFromItsOwnTime", {kHandOver, kOnDemand}, "scheduled", 3, 2},
        ClassCase{"ReplayRaisesARoutineWait", {kRunAll, kReplay}, "scheduled", 2, 2},
        ClassCase{"HandOverNeverLowersOnDemand", {kOnDemand, kHandOver}, "scheduled", 3, 1},
        ClassCase{"RunAllNeverLowersReplay", {kReplay, kRunAll}, "scheduled", 2, 1},
        ClassCase{"ReplayNeverLowersOnDemand", {kOnDemand, kReplay}, "scheduled", 3, 1},
        ClassCase{"ASecondRequestOfTheClassKeepsTheFirstOnesTime", {kOnDemand, kOnDemand}, "scheduled", 3, 1},
        ClassCase{"TheStartClearsTheClass", {kOnDemand, kStart}, "running", 0, 0},
        ClassCase{"ARerunKeepsTheClassOfItsRequest", {kHandOver, kStart, kOnDemand, kFinish}, "scheduled", 3, 3},
        ClassCase{"AReplayRerunStaysReplay", {kHandOver, kStart, kReplay, kFinish}, "scheduled", 2, 3},
        ClassCase{"ARerunIsRaisedByALaterRequest", {kStart, kReplay, kOnDemand, kFinish}, "scheduled", 3, 3},
        ClassCase{"ARerunIsNotLoweredByALaterRequest", {kStart, kOnDemand, kReplay, kFinish}, "scheduled", 3, 2},
        ClassCase{"TheRerunsStartClearsItsClass", {kStart, kOnDemand, kFinish, kStart}, "running", 0, 0},
        ClassCase{"AFinishWithoutRequestWaitsForNothing", {kHandOver, kStart, kFinish}, "completed", 0, 0},
        ClassCase{"ACancelDropsTheRerunAndItsClass", {kStart, kOnDemand, kCancel}, "cancelled", 0, 0},
        ClassCase{"ARequestAfterACancelWaitsInItsClass", {kStart, kCancel, kReplay, kFinish}, "scheduled", 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

class QueueReadTest : public StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
  }
  Time start = testing::UnixSeconds(1'750'000'000);
  testing::ManualClock clock{start};
  std::unique_ptr<SQLiteStore> store;
};

// A discovered project waits as routine from its discovery; the queue comes in class order, oldest request
// first, not in name order, one page after the other; the counts give each class and its oldest request.
TEST_F(QueueReadTest, TheQueueComesInClassAndRequestOrderPageByPage) {
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(store->ReconcileProjects(ctx, job, {"z/found-first"}));
  clock.Advance(1s);
  // z/found-first must be listed again or this call would remove it. It keeps its first request
  // time, while a/found-later starts waiting one second after it.
  ASSERT_TRUE(store->ReconcileProjects(ctx, job, {"z/found-first", "a/found-later"}));
  for (const auto& [name, cls] : std::vector<std::pair<std::string, QueueClass>>{
           {"m/replay", QueueClass::Replay}, {"b/asked", QueueClass::OnDemand}, {"c/asked-later", QueueClass::OnDemand}}) {
    // The row is inserted as completed, so it is not waiting until the request below. Adding it
    // through ReconcileProjects would already queue it as routine.
    Exec(fmt::format("INSERT INTO projects (job_name, full_name, status) VALUES ('default', '{}', 'completed')", name));
    clock.Advance(1s);
    RenovateStatusUpdate update;
    update.Status = records::ProjectState::Scheduled;
    update.Class = cls;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, name, kJob, update));
  }

  std::vector<std::string> order;
  for (std::size_t offset = 0;; offset += 2) {
    auto page = store->GetQueuedProjects(ctx, kJob, offset, 2);
    ASSERT_TRUE(page) << page.error().Text();
    for (const auto& q : *page) order.push_back(fmt::format("{} {}", q.Name, q.Priority));
    // A short page ends the loop. Five projects come as pages of 2, 2 and 1; with an even number,
    // one empty page would end it.
    if (page->size() < 2) break;
  }
  // m/replay has waited since second 2, longer than b/asked and c/asked-later from seconds 3 and
  // 4, yet it comes after them because the class is compared before the time.
  EXPECT_THAT(order, ::testing::ElementsAre("b/asked 3", "c/asked-later 3", "m/replay 2", "z/found-first 1",
                                            "a/found-later 1"));

  auto one = store->GetQueuedProject(ctx, kJob, "m/replay");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->ScheduledAt, start + 2s);

  // This call takes no job, so each count names its own. The time is that of the oldest request in
  // the class: second 3 for on demand comes from b/asked, not from c/asked-later.
  auto counts = store->CountQueuedProjects(ctx);
  ASSERT_TRUE(counts);
  EXPECT_THAT(*counts, ::testing::ElementsAre(QueueCount{"default", QueueClass::OnDemand, 2, start + 3s},
                                              QueueCount{"default", QueueClass::Replay, 1, start + 2s},
                                              QueueCount{"default", QueueClass::Routine, 2, start}));
}

}  // namespace
}  // namespace brasklet::statestore
