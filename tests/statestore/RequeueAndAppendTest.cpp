// A run that never got its turn going back to the queue, and a stored log that grows by what came after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using namespace std::chrono_literals;
using records::QueueClass;
using testing::StoreTest;

// The requeue tests walk a project through the queue with UpdateProjectStatus, hand it back with
// RequeueProject and then read the row with plain SQL, so they check what is stored and not only
// what the store reports. The append tests push the same byte strings through two RunLogStore
// implementations over one database. The last test keeps many streams of one log open at once,
// because the way a stream reads depends on which others are still open.
const RenovateJobIdentifier kJob{"default"};

class RequeueTest : public StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    // Reconciling already leaves both projects waiting: a later test expects "scheduled|1|" for
    // org/a with no call to Schedule.
    ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/b"}));
  }

  // ASSERT_TRUE returns only from this helper, so after a failed write the calling test still runs
  // on and may report follow-up failures.
  void Schedule(const std::string& project, QueueClass cls) {
    RenovateStatusUpdate update;
    update.Status = records::ProjectState::Scheduled;
    update.Class = cls;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, project, kJob, update));
  }
  void Write(const std::string& project, const records::RenovateProjectStatus& status) {
    RenovateStatusUpdate update;
    update.Status = status;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, project, kJob, update));
  }
  std::string Row(const std::string& project) {
    // In SQL, joining NULL with || makes the whole result NULL, so the two columns that may be
    // NULL go through coalesce. The project name is pasted into the statement unescaped and must
    // not contain a quote.
    return Query(
        "SELECT status || '|' || priority || '|' || coalesce(scheduled_at, 'NULL') || '|' || rerun_requested || '|' "
        "|| last_run || '|' || coalesce(current_container_id, 'NULL') FROM projects WHERE full_name = '" +
        project + "'");
  }

  // The order of these members matters: t0 initialises the clock, and the store, declared last, is
  // destroyed before the clock it was opened with.
  Time t0 = testing::UnixSeconds(1'800'000'000);
  testing::ManualClock clock{t0};
  std::unique_ptr<SQLiteStore> store;
};

struct RequeueCase {
  const char* name;
  std::optional<QueueClass> triggerDuringRun;  // a trigger of this class while the batch ran
  QueueClass cls;                              // the class the run was started for
  bool withRequestTime;                        // its original request time is given
  int priority;                                // afterwards
  const char* waitsFrom;                       // "request", "trigger" or "now"
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const RequeueCase& row, std::ostream* os) { *os << row.name; }

class RequeueCases : public RequeueTest, public ::testing::WithParamInterface<RequeueCase> {};

// The project was scheduled at t0, started at t0+10s, maybe triggered at t0+20s, and goes back at t0+30s.
TEST_P(RequeueCases, WaitsInTheHigherClassFromTheTimeOfItsRequest) {
  const auto& row = GetParam();
  Schedule("org/a", row.cls);
  clock.Set(t0 + 10s);
  Write("org/a", records::ProjectState::Running);
  // The status update in Write names no container, so the column is filled by hand; otherwise the
  // NULL expected at the end would prove nothing.
  Exec("UPDATE projects SET current_container_id = 'batch-container' WHERE full_name = 'org/a'");
  if (row.triggerDuringRun) {
    clock.Set(t0 + 20s);
    // The project is running here, so this trigger does not queue it at once. Its class and time
    // are what RequeueProject later has to weigh against the run's own.
    Schedule("org/a", *row.triggerDuringRun);
  }
  clock.Set(t0 + 30s);

  auto st = store->RequeueProject(ctx, kJob, "org/a", row.cls, row.withRequestTime ? std::optional(t0) : std::nullopt);
  ASSERT_TRUE(st) << st.error().Text();

  // The string_view makes this a comparison of text; two const char pointers would be compared by
  // address.
  const std::string waitsFrom = std::string_view(row.waitsFrom) == "request" ? FormatRFC3339(t0)
                                : std::string_view(row.waitsFrom) == "trigger" ? FormatRFC3339(t0 + 20s)
                                                                               : FormatRFC3339(t0 + 30s);
  // last_run stays the time the run was marked running; the batch's container is not the project's.
  EXPECT_EQ(Row("org/a"), fmt::format("scheduled|{}|{}|0|{}|NULL", row.priority, waitsFrom, FormatRFC3339(t0 + 10s)));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM execution_history"), "0");
}

// Take LowerTriggerGivesWayToTheRunsClass: a Replay run requested at t0 meets a Routine trigger at
// t0+20s, and the row ends with priority 2 waiting since t0. With an OnDemand trigger over a
// Routine run it ends with priority 3 waiting since t0+20s. The names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequeueCases,
    ::testing::Values(
        RequeueCase{"Untouched", std::nullopt, QueueClass::Routine, true, 1, "request"},
        RequeueCase{"NoRequestTimeWaitsFromNow", std::nullopt, QueueClass::Routine, false, 1, "now"},
        RequeueCase{"HigherTriggerKeepsItsClassAndTime", QueueClass::OnDemand, QueueClass::Routine, true, 3, "trigger"},
        RequeueCase{"EqualTriggerGivesWayToTheEarlierRequest", QueueClass::Routine, QueueClass::Routine, true, 1,
                    "request"},
        RequeueCase{"LowerTriggerGivesWayToTheRunsClass", QueueClass::Routine, QueueClass::Replay, true, 2, "request"}),
    [](const auto& info) { return std::string(info.param.name); });

// Back in the queue it goes ahead of a request that came after its own, and its next run is its only one:
// the re-run a trigger noted during the batch is the run it waits for.
TEST_F(RequeueTest, ItsNextRunIsAsIfTheBatchHadNeverStartedIt) {
  Schedule("org/a", QueueClass::Routine);
  clock.Set(t0 + 10s);
  Write("org/a", records::ProjectState::Running);
  clock.Set(t0 + 20s);
  Schedule("org/a", QueueClass::Routine);  // noted as a re-run
  Schedule("org/b", QueueClass::Routine);
  ASSERT_TRUE(store->RequeueProject(ctx, kJob, "org/a", QueueClass::Routine, t0));

  auto queue = store->GetQueuedProjects(ctx, kJob, 0, 10);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].Name, "org/a");
  EXPECT_EQ((*queue)[1].Name, "org/b");

  Write("org/a", records::ProjectState::Running);
  Write("org/a", records::ProjectState::Completed);
  // A re-run request surviving the requeue would turn this completion into "scheduled" again.
  // Instead the priority is back at 0, with no waiting time and no re-run noted.
  EXPECT_THAT(Row("org/a"), ::testing::StartsWith("completed|0|NULL|0|"));
}

TEST_F(RequeueTest, OnlyARunningProjectGoesBack) {
  Write("org/b", records::ProjectState::Running);
  Write("org/b", records::ProjectState::Completed);
  // Both rows are captured before the refused calls, so the comparisons after the loop show that a
  // refusal changes no column that Row reads.
  const std::string waiting = Row("org/a");
  const std::string completed = Row("org/b");
  struct Miss {
    RenovateJobIdentifier job;
    const char* project;
  };
  // Waiting, completed, unknown, and a name of another job.
  for (const auto& miss :
       {Miss{kJob, "org/a"}, Miss{kJob, "org/b"}, Miss{kJob, "org/none"}, Miss{{"other"}, "org/a"}}) {
    auto st = store->RequeueProject(ctx, miss.job, miss.project, QueueClass::Routine, t0);
    ASSERT_FALSE(st) << miss.project;
    EXPECT_TRUE(Is(st.error(), ErrProjectNotFound())) << st.error().Text();
  }
  EXPECT_THAT(waiting, ::testing::StartsWith("scheduled|1|"));
  EXPECT_EQ(Row("org/a"), waiting);
  EXPECT_EQ(Row("org/b"), completed);

  // A cancel that comes before the requeue wins: the project is no longer running, so it is
  // refused and stays cancelled.
  Write("org/a", records::ProjectState::Running);
  ASSERT_TRUE(store->CancelProjectJob(ctx, "org/a", kJob));
  auto cancelled = store->RequeueProject(ctx, kJob, "org/a", QueueClass::Routine, t0);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrProjectNotFound()));
  EXPECT_EQ(Query("SELECT status FROM projects WHERE full_name = 'org/a'"), "cancelled");
}

// The store's own append and the interface's default (read, then store the two together) against one file.
class DefaultAppend final : public RunLogStore {
 public:
  explicit DefaultAppend(RunLogStore& real) : real_(real) {}
  // AppendProjectLogs is deliberately not overridden. Forwarding it would run the store's own
  // append twice, while this way the inherited default does its work through the two methods here.
  Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                          std::string_view logs) override {
    return real_.StoreProjectLogs(ctx, job, project, logs);
  }
  Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                           std::string_view project) override {
    return real_.StreamLogsForProject(ctx, job, project);
  }

 private:
  RunLogStore& real_;
};

class AppendTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Errors come back in angle brackets as ordinary text, so a failed read shows up as a mismatch
  // in the caller's comparison.
  std::string Stored(RunLogStore& logs, const RenovateJobIdentifier& job, const std::string& project) {
    auto stream = logs.StreamLogsForProject(ctx, job, project);
    if (!stream) return "<" + stream.error().Text() + ">";
    auto all = ReadAll(**stream);
    return all ? *all : "<" + all.error().Text() + ">";
  }
};

TEST_P(AppendTest, AddsTheBytesToTheStoredLogOrStartsOne) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  DefaultAppend byDefault(*store);
  // The cast gives both branches the common type RunLogStore; the two classes are otherwise
  // unrelated to the conditional operator.
  RunLogStore& logs = GetParam() ? static_cast<RunLogStore&>(*store) : byDefault;

  // The explicit lengths, 11 and 17, keep the bytes from the embedded NUL onwards; without them
  // each string would end there.
  const std::string own("own part\0\xff\n", 11);
  const std::string tail("{\"msg\":\"tail\"}\n\0\xfe", 17);
  ASSERT_TRUE(logs.StoreProjectLogs(ctx, kJob, "org/a", own));
  ASSERT_TRUE(logs.StoreProjectLogs(ctx, {"other"}, "org/a", "other job's"));
  ASSERT_TRUE(logs.AppendProjectLogs(ctx, kJob, "org/a", tail));
  ASSERT_TRUE(logs.AppendProjectLogs(ctx, kJob, "org/a", ""));
  ASSERT_TRUE(logs.AppendProjectLogs(ctx, kJob, "org/new", tail));
  // A row whose log is NULL differs from a missing row: a plain SQL concatenation would leave it
  // NULL and lose the tail.
  Exec("INSERT INTO job_logs (job_name, project_name, log_data) VALUES ('default', 'org/null', NULL)");
  ASSERT_TRUE(logs.AppendProjectLogs(ctx, kJob, "org/null", tail));

  EXPECT_TRUE(Stored(logs, kJob, "org/a") == own + tail);
  EXPECT_EQ(Stored(logs, {"other"}, "org/a"), "other job's");
  EXPECT_TRUE(Stored(logs, kJob, "org/new") == tail);
  EXPECT_TRUE(Stored(logs, kJob, "org/null") == tail);
  // One row each for org/a in both jobs, org/new and org/null. SQLite's || yields text, so an
  // append that joined values without casting back would show up here.
  EXPECT_EQ(Query("SELECT group_concat(typeof(log_data)) FROM job_logs"), "blob,blob,blob,blob");
}

INSTANTIATE_TEST_SUITE_P(Stores, AppendTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Store" : "InterfaceDefault"; });

// An appended log is read whole by every way a stream reads: in place, as a copy when every log connection
// is taken, and in pieces past the streams' memory bound.
TEST_F(StoreTest, EveryStreamReadsAnAppendedLogWhole) {
  std::string own;
  for (int i = 0; i < 1'000; ++i) {
    own += fmt::format("{{\"msg\":\"own line {}\",\"pad\":\"{}\"}}\n", i, std::string(200, 'x'));
  }
  const std::string tail = "{\"msg\":\"stand-in batch tail\"}\n{\"msg\":\"Renovate exiting\"}\n";
  auto settings = StoreSettings::FromEnvironment();
  // The log is about 232 KB and the bound about 348 KB, so one copy fits in memory but a second
  // does not.
  settings.StreamMemoryBytes = static_cast<std::int64_t>(own.size() + own.size() / 2);
  auto opened = SQLiteStore::Open(dbPath, settings, Logger(sink, LogLevel::Debug), SystemClock::Instance());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& store = *opened;
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", own));
  ASSERT_TRUE(store->AppendProjectLogs(ctx, kJob, "org/big", tail));

  // These streams must stay open until the end, since each one occupies a log connection; closing
  // one early would let a later stream read in place.
  std::vector<std::unique_ptr<ReadCloser>> inPlace;
  for (std::size_t i = 0; i < SQLiteStore::kMaxLogConnections; ++i) {
    auto stream = store->StreamLogsForProject(ctx, kJob, "org/big");
    ASSERT_TRUE(stream);
    inPlace.push_back(std::move(*stream));
  }
  // The order of these two calls decides their kind: the first takes up most of the memory bound,
  // which leaves the second to read in pieces.
  auto copied = store->StreamLogsForProject(ctx, kJob, "org/big");
  ASSERT_TRUE(copied);
  auto pieces = store->StreamLogsForProject(ctx, kJob, "org/big");
  ASSERT_TRUE(pieces);

  // The pointers here do not own the streams; copied, pieces and inPlace do, and they outlive the
  // loop.
  std::vector<std::pair<std::string, ReadCloser*>> streams{{"copy", copied->get()}, {"pieces", pieces->get()}};
  for (std::size_t i = 0; i < inPlace.size(); ++i) {
    streams.emplace_back(fmt::format("in place {}", i), inPlace[i].get());
  }
  for (auto& [name, stream] : streams) {
    std::string read;
    std::string buf(4096, '\0');
    for (;;) {
      auto n = stream->Read(buf);
      ASSERT_TRUE(n) << name << ": " << n.error().Text();
      if (*n == 0) break;
      // A read may fill only part of the buffer, so just the reported count is appended; a count
      // of zero marks the end.
      read.append(buf, 0, *n);
    }
    EXPECT_EQ(read.size(), own.size() + tail.size()) << name;
    EXPECT_TRUE(read == own + tail) << name;
  }
}

}  // namespace
}  // namespace brasklet::statestore
