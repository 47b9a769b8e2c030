// The order in which a dispatch pass takes waiting projects, through the real store: the higher class first
// over all jobs, within a class the jobs in turn, each with its oldest request first. The Engine refuses
// every container, so one pass at parallelism 1 tries every waiting project once, one after another, in the
// order it takes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "executor/Executor.h"
#include "executor/ExecutorPeer.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "statestore/SqliteConnection.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using records::QueueClass;
using testing::ManualClock;
using testing::ScriptedDockerClient;
using testing::TempStore;

// One request to queue: `second` is an offset from the test clock's start, not a time of day. The
// pass is checked by project name alone, so the names within a case have to differ even across
// jobs.
struct Request {
  const char* job;
  const char* project;
  QueueClass cls;
  int second;  // when it was asked for
};

// `order` has to name every project of `requests` exactly once, because the whole list is compared
// with what the pass tried.
struct OrderCase {
  const char* name;
  std::vector<Request> requests;
  std::vector<std::string> order;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name as the parameter
// instead of a dump of its bytes.
void PrintTo(const OrderCase& row, std::ostream* os) { *os << row.name; }

class QueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(QueueOrder, APassTakesTheWaitingProjectsInQueueOrder) {
  const auto& row = GetParam();
  ManualClock clock(Time(std::chrono::seconds(1'750'000'000)));
  TempStore store(clock);
  {
    // A second connection to the store's own database file, scoped so that it closes before the
    // store is used again. Only "other" is inserted here; "default" is used below without an
    // insert.
    auto conn = statestore::SqliteConnection::Open(store.Path(), statestore::SqliteConnection::Mode::ReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("INSERT INTO renovate_jobs (name) VALUES ('other')"));
  }
  Context ctx = Context::Background();
  // Both jobs are reconciled in every case. A job without requests gets an empty list, as "other"
  // does in TheHigherClassFirst.
  for (const char* jobName : {"default", "other"}) {
    records::RenovateJob job;
    job.Name = jobName;
    std::vector<std::string> names;
    for (const auto& r : row.requests) {
      if (std::string_view(r.job) == jobName) names.push_back(r.project);
    }
    ASSERT_TRUE(store->ReconcileProjects(ctx, job, names));
  }
  {
    auto conn = statestore::SqliteConnection::Open(store.Path(), statestore::SqliteConnection::Mode::ReadWrite);
    // Reconciling already leaves new projects waiting as routine. This clears that state, so class
    // and waiting time come only from the updates below.
    ASSERT_TRUE(conn->Exec("UPDATE projects SET status = 'completed', priority = 0, scheduled_at = NULL"));
  }
  auto requests = row.requests;
  // Requests are made in time order, so the clock never steps back, whatever order the case lists
  // them in: a/late (2), z/early (0), m/middle (1) are requested as z/early, m/middle, a/late. The
  // stable sort keeps requests of the same second as listed.
  std::stable_sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const Time start = clock.Now();
  for (const auto& r : requests) {
    // Set from the fixed start rather than advanced, so the offsets don't add up: 0, 1 and 5 stay
    // 0, 1 and 5 seconds.
    clock.Set(start + std::chrono::seconds(r.second));
    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Scheduled;
    update.Class = r.cls;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, r.project, {r.job}, update));
  }

  auto client = std::make_shared<ScriptedDockerClient>();
  // A create that succeeded would take the only slot, and the pass would show just the first
  // project of the order.
  client->create = [](const Context&, const docker::ContainerCreateRequest&) -> Result<docker::ContainerCreateResult> {
    return Fail(Error("engine refuses"));
  };
  auto sink = std::make_shared<MemoryLogSink>();
  auto exec = Executor::NewWithClient(Settings{.image = "x:1", .parallelism = 1, .imagePullPolicy = "never"}, client,
                                      *store, Logger(sink, LogLevel::Info), clock);
  // The records are read as soon as this returns, so the pass has to have logged all its attempts
  // by then.
  ExecutorPeer(*exec).doDispatch(ctx);

  std::vector<std::string> tried;
  for (const auto& line : sink->Records()) {
    // The order is read back from the executor's log, so the message and the "project" key must
    // match what it writes; if either is reworded there, every case fails.
    if (line.value("msg", "") == "dispatching project") tried.push_back(line.value("project", ""));
  }
  EXPECT_EQ(tried, row.order);
}

// In JobsTakeTurnsWithinAClass age alone would put d/one, d/two and d/three first; the turns put
// o/one second although it was asked for later than all three. In the last case the turns are
// taken within OnDemand before Replay and Routine get theirs. The names become part of the test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueOrder,
    ::testing::Values(
        OrderCase{"TheHigherClassFirst",
                  {{"default", "a/routine", QueueClass::Routine, 0},
                   {"default", "b/replay", QueueClass::Replay, 1},
                   {"default", "c/asked", QueueClass::OnDemand, 2}},
                  {"c/asked", "b/replay", "a/routine"}},
        OrderCase{"TheOldestRequestFirstWithinAClassWhateverTheName",
                  {{"default", "a/late", QueueClass::OnDemand, 2},
                   {"default", "z/early", QueueClass::OnDemand, 0},
                   {"default", "m/middle", QueueClass::OnDemand, 1}},
                  {"z/early", "m/middle", "a/late"}},
        OrderCase{"JobsTakeTurnsWithinAClass",
                  {{"default", "d/one", QueueClass::Routine, 0},
                   {"default", "d/two", QueueClass::Routine, 1},
                   {"default", "d/three", QueueClass::Routine, 2},
                   {"other", "o/one", QueueClass::Routine, 3},
                   {"other", "o/two", QueueClass::Routine, 4}},
                  {"d/one", "o/one", "d/two", "o/two", "d/three"}},
        OrderCase{"AnotherJobsHigherClassGoesFirst",
                  {{"default", "d/one", QueueClass::Routine, 0},
                   {"default", "d/two", QueueClass::Routine, 1},
                   {"other", "o/asked", QueueClass::OnDemand, 5}},
                  {"o/asked", "d/one", "d/two"}},
        OrderCase{"TurnsWithinEachClassInTurn",
                  {{"default", "d/routine", QueueClass::Routine, 0},
                   {"default", "d/asked", QueueClass::OnDemand, 1},
                   {"default", "d/asked-too", QueueClass::OnDemand, 2},
                   {"other", "o/replay", QueueClass::Replay, 3},
                   {"other", "o/asked", QueueClass::OnDemand, 4}},
                  {"d/asked", "o/asked", "d/asked-too", "o/replay", "d/routine"}}),
    [](const auto& info) { return std::string(info.param.name); });

class WaitRecorder final : public MetricsRecorder {
 public:
  void ObserveContainerDuration(std::string_view, std::string_view, Duration) override {}
  // Keeps each wait with its class in the order reported, so the test can check both the number of
  // waits and their values.
  void ObserveQueueWait(records::QueueClass queueClass, Duration wait) override {
    waits.emplace_back(queueClass, wait);
  }
  std::vector<std::pair<records::QueueClass, Duration>> waits;
};

// The project a pass starts is taken in queue order, and its wait from the request to the container's start
// reaches the metrics in its class.
TEST(QueueWait, TheStartedProjectsWaitIsObservedInItsClass) {
  ManualClock clock(Time(std::chrono::seconds(1'750'000'000)));
  TempStore store(clock);
  Context ctx = Context::Background();
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(store->ReconcileProjects(ctx, job, {"a/routine", "b/asked"}));  // routine, waiting from now
  clock.Advance(30s);
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  update.Class = QueueClass::OnDemand;
  // Asks again, 30 seconds in, for a project that already waits as routine: this raises its class
  // and restarts its wait.
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "b/asked", {"default"}, update));
  clock.Advance(90s);

  auto client = std::make_shared<ScriptedDockerClient>();
  client->create = [](const Context&, const docker::ContainerCreateRequest&) -> Result<docker::ContainerCreateResult> {
    return docker::ContainerCreateResult{.ID = "c-asked", .Warnings = {}};
  };
  // Create and start both have to succeed for a wait to be observed. The double has no real client
  // behind it, so without this hook the start would fail with "no engine".
  client->start = [](const Context&, std::string_view) -> Status { return {}; };
  auto exec = Executor::NewWithClient(Settings{.image = "x:1", .parallelism = 1, .imagePullPolicy = "never"}, client,
                                      *store, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Info), clock);
  WaitRecorder recorder;
  exec->SetRecorder(&recorder);
  ExecutorPeer(*exec).doDispatch(ctx);

  // One slot means one start, so a/routine, though waiting longer, adds no wait of its own.
  ASSERT_EQ(recorder.waits.size(), 1u);
  EXPECT_EQ(recorder.waits[0].first, QueueClass::OnDemand);
  // The pass runs at 120 seconds and b/asked was asked for at 30, which gives 90; counting from
  // the reconcile would give 120.
  EXPECT_EQ(recorder.waits[0].second, 90s);
  auto running = store->GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Running);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(running->front().Name, "b/asked");
  EXPECT_EQ(running->front().Priority, 0) << "the start clears the class";
}

}  // namespace
}  // namespace brasklet::executor
