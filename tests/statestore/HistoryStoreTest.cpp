// The run history on a real database file: the row a final status appends in its transaction, the drops by
// count and by age, the reads for the history page, the daily summary and the stale counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/Config.h"
#include "statestore/Migrations.h"
#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using ::testing::ElementsAre;
using testing::ManualClock;
using testing::StoreTest;
using testing::UnixSeconds;

// SetUp asks the store for a job named default without inserting it, so these tests lean on the
// job that opening a new database seeds.
const RenovateJobIdentifier kJob{"default"};

// 2026-12-17T12:00:00Z
const Time kNow = UnixSeconds(1797508800);

// Builds the run that a container with this status would leave. The start is derived from the
// finish: 60000 ms before 12:00:00 gives 11:59:00. Without a duration the start equals the finish
// and DurationMs stays empty, so the run time counts as unknown rather than zero.
records::RunHistoryEntry run(const records::RenovateProjectStatus& status, Time finished,
                             std::optional<std::int64_t> durationMs = 60000) {
  records::RunHistoryEntry r;
  r.ContainerID = "c0ffee";
  r.FinishedAt = finished;
  r.StartedAt = finished - std::chrono::milliseconds(durationMs.value_or(0));
  r.DurationMs = durationMs;
  r.ExitCode = status == records::ProjectState::Completed ? 0 : 1;
  r.Status = status;
  // A cancelled run keeps an empty outcome, which the store must write as NULL. Completed gives
  // success, and the other statuses passed here fall to rapid_failure.
  if (status != records::ProjectState::Cancelled) {
    r.Outcome = status == records::ProjectState::Completed ? "success" : "rapid_failure";
  }
  return r;
}

// A set History is what makes the store append a run together with the status write. The Duration
// text stays 1m0s whatever durationMs says, so a check on run times has to go through History.
RenovateStatusUpdate finalUpdate(const records::RenovateProjectStatus& status, Time finished,
                                 std::optional<std::int64_t> durationMs = 60000) {
  RenovateStatusUpdate u;
  u.Status = status;
  u.Duration = "1m0s";
  u.History = run(status, finished, durationMs);
  return u;
}

// The same kind of update with History left empty: it changes the project's status but carries no
// run to append.
RenovateStatusUpdate plain(const records::RenovateProjectStatus& status) {
  RenovateStatusUpdate u;
  u.Status = status;
  return u;
}

class HistoryTest : public StoreTest {
 protected:
  // The clock starts at kNow, so the store and the finish times built in the tests share one
  // present, independent of the day the tests run.
  HistoryTest() : clock(kNow) {}
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    // The three projects need rows before a status update can reach them; an update for a project
    // without one fails with ErrProjectNotFound.
    ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/b", "org/c"}));
  }
  // The default condition 1 is true for all rows, so a bare count() covers the whole table. The
  // result is text, as Query returns it, and is compared with strings.
  std::string count(const std::string& where = "1") {
    return Query("SELECT COUNT(*) FROM execution_history WHERE " + where);
  }
  // Appends runs to a project: `n` runs finishing an hour apart, ending at `last`.
  void addRuns(const std::string& project, int n, Time last, const records::RenovateProjectStatus& status) {
    // Goes from the oldest run to the newest, so that IDs rise with the finish times, as they
    // would in real use. With n = 3 and a last finish at 12:00 the runs end at 10:00, 11:00 and
    // 12:00.
    for (int i = n - 1; i >= 0; --i) {
      ASSERT_TRUE(store->UpdateProjectStatus(ctx, project, kJob, finalUpdate(status, last - std::chrono::hours(i))));
    }
  }

  // Declared before the store, so it is destroyed after it.
  ManualClock clock;
  std::unique_ptr<SQLiteStore> store;
};

TEST_F(HistoryTest, FinalStatusAppendsTheRunWithTheProjectWrite) {
  // The run ends five minutes before the clock's time and lasts 20 s, so a store that put its own
  // time or the Duration text into the row would fail the comparison below.
  auto update = finalUpdate(records::ProjectState::Failed, kNow - std::chrono::minutes(5), 20000);
  update.History->PRCreated = 2;
  update.History->PRUpdated = 1;
  update.History->PRMerged = 3;
  update.History->Warnings = 4;
  update.History->Errors = 5;
  update.History->LogSize = 12345;
  update.History->LogSnippet = "last line\n";
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, update));

  EXPECT_EQ(Query("SELECT status FROM projects WHERE full_name = 'org/a'"), "failed");
  auto runs = store->GetProjectHistory(ctx, kJob, "org/a", 10, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  records::RunHistoryEntry want = *update.History;
  // The ID is given out by the database, so it is taken from the row read back. Job and Project
  // are not set in the update; the store fills them from the arguments of the call.
  want.ID = runs->front().ID;
  want.Job = "default";
  want.Project = "org/a";
  EXPECT_EQ(runs->front(), want);
  // A failure is no success.
  EXPECT_EQ(Query("SELECT last_success FROM projects WHERE full_name = 'org/a'"), "<null>");
}

TEST_F(HistoryTest, EachFinalStatusIsKeptAsTheRunsOwn) {
  struct Case {
    records::RenovateProjectStatus status;
    const char* outcome;
    bool success;
  };
  for (const Case& c : {Case{records::ProjectState::Completed, "success", true},
                        Case{records::ProjectState::Failed, "rapid_failure", false},
                        Case{records::ProjectState::Cancelled, nullptr, false}}) {
    SCOPED_TRACE(c.status.str());
    // All three cases write to org/b, so the run and the last success of the case before must go
    // first. Otherwise the completed case would leave its last success for the failed one.
    Exec("DELETE FROM execution_history; UPDATE projects SET last_success = NULL");
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob, finalUpdate(c.status, kNow)));
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(Query("SELECT status FROM execution_history"), c.status.str());
    EXPECT_EQ(Query("SELECT outcome FROM execution_history"), c.outcome ? c.outcome : "<null>");
    EXPECT_EQ(Query("SELECT last_success FROM projects WHERE full_name = 'org/b'"),
              c.success ? "2026-12-17T12:00:00Z" : "<null>");
  }
}

// Walks through the writes that carry no run: start, cancel request, plain final status, single
// and batched scheduling. Even the Cancelled write at the end of a cancel appends nothing, because
// it is History and not the status that asks for a row.
TEST_F(HistoryTest, OtherStatusWritesAppendNothing) {
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, plain(records::ProjectState::Running)));
  ASSERT_TRUE(store->CancelProjectJob(ctx, "org/a", kJob));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, plain(records::ProjectState::Cancelled)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, plain(records::ProjectState::Scheduled)));
  ASSERT_TRUE(store->MarkProjectsScheduled(ctx, kJob, {"org/b"}));
  ASSERT_TRUE(store->UpdateProjectStatusBatched(ctx, [](const records::ProjectStatus&) { return true; }, kJob,
                                                plain(records::ProjectState::Scheduled)));
  EXPECT_EQ(count(), "0");
}

// The project is scheduled again while its run is still going. The late final update must not
// overwrite that new request, or the next run would be lost, yet the finished run is still
// recorded as completed and moves the last success.
TEST_F(HistoryTest, RunWhoseProjectWasTriggeredAgainKeepsItsOwnStatus) {
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, plain(records::ProjectState::Running)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, plain(records::ProjectState::Scheduled)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, finalUpdate(records::ProjectState::Completed, kNow)));
  EXPECT_EQ(Query("SELECT status FROM projects WHERE full_name = 'org/a'"), "scheduled");
  EXPECT_EQ(Query("SELECT status FROM execution_history"), "completed");
  EXPECT_EQ(Query("SELECT last_success FROM projects WHERE full_name = 'org/a'"), "2026-12-17T12:00:00Z");
}

// The project row and the run are written together or not at all: with no project to update, the
// call reports the error and no run stays behind.
TEST_F(HistoryTest, RunOfAProjectWithoutRowWritesNothing) {
  auto st = store->UpdateProjectStatus(ctx, "org/gone", kJob, finalUpdate(records::ProjectState::Completed, kNow));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrProjectNotFound()));
  EXPECT_EQ(count(), "0");
}

TEST_F(HistoryTest, KeepsTheNewestRunsPerProject) {
  // The limit holds per project. Of org/a's runs at 08:00 to 12:00 those at 10:00, 11:00 and 12:00
  // stay, while org/b with two runs is under the limit and loses none.
  store->SetHistoryKeep(3);
  addRuns("org/a", 5, kNow, records::ProjectState::Failed);
  addRuns("org/b", 2, kNow, records::ProjectState::Failed);
  EXPECT_EQ(count("project_name = 'org/a'"), "3");
  EXPECT_EQ(count("project_name = 'org/b'"), "2");
  auto runs = store->GetProjectHistory(ctx, kJob, "org/a", 10, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ(runs->front().FinishedAt, kNow);
  EXPECT_EQ(runs->back().FinishedAt, kNow - std::chrono::hours(2));
  // The daily counts still count the dropped runs.
  auto summary = store->GetHistorySummary(ctx, kJob, kNow, kNow);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->Daily.size(), 1u);
  // Five runs of org/a and two of org/b give 7, though only 3 + 2 = 5 rows are left. All of them
  // finish between 08:00 and 12:00 UTC, hence the single day.
  EXPECT_EQ(summary->Daily[0].Failed, 7);
}

TEST_F(HistoryTest, KeepComesFromTheEnvironment) {
  // Closes the fixture's store before another one opens the same file.
  store.reset();
  env.Set("BRASKLET_HISTORY_KEEP", "2");
  env.Set("BRASKLET_PLATFORM_ENDPOINT", "https://forge.example/api/v1");
  env.Set("RENOVATE_TOKEN", "token");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto opened = SQLiteStore::Open(dbPath, StoreSettings::FromEnvironment(cfg->HistoryKeep),
                                  Logger(sink, LogLevel::Debug), clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The new store takes the fixture's place, so addRuns writes through the limit of 2. The
  // projects reconciled in SetUp are still in the file.
  store = std::move(*opened);
  addRuns("org/a", 4, kNow, records::ProjectState::Completed);
  EXPECT_EQ(count(), "2");
}

TEST_F(HistoryTest, AgeSweepDropsOldRunsOfEveryJobAndRemovedProject) {
  addRuns("org/a", 3, kNow - std::chrono::days(100), records::ProjectState::Completed);
  addRuns("org/a", 2, kNow, records::ProjectState::Completed);
  addRuns("org/c", 2, kNow - std::chrono::days(95), records::ProjectState::Failed);
  // org/c is no longer discovered: its runs stay until they age out.
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/b"}));
  // Written straight to the table, since the store has no such job to update. These rows also
  // bypass the daily counts, which is why the run of 2026-12-01 that survives does not show in the
  // smallest day at the end.
  Exec("INSERT INTO execution_history (job_name, project_name, started_at, finished_at, status) VALUES "
       "('deleted-job', 'x/y', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'failed'), "
       "('deleted-job', 'x/y', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', 'failed')");
  EXPECT_EQ(count("project_name = 'org/c'"), "2");

  // The cutoff is 2026-09-18T12:00:00Z. Three old runs of org/a, two of org/c and one of the
  // deleted job lie before it, which makes the 6 dropped rows.
  auto dropped = store->PruneHistory(ctx, kNow - std::chrono::days(90));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 6);
  EXPECT_EQ(count("project_name = 'org/a'"), "2");
  EXPECT_EQ(count("project_name = 'org/c'"), "0");
  EXPECT_EQ(Query("SELECT finished_at FROM execution_history WHERE job_name = 'deleted-job'"), "2026-12-01T00:00:00Z");
  // The daily counts of those days go too.
  EXPECT_EQ(Query("SELECT MIN(day) FROM execution_history_days"), "2026-12-17");
}

// The stored log of a project that discovery removed goes once it is older than the history's age limit; a
// listed project keeps its log however old, and a removed one keeps a recent log.
TEST_F(HistoryTest, AgeSweepDropsOldLogsOfRemovedProjects) {
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a"}));
  // Log times use SQLite's datetime form with a blank, unlike the T and Z form of the run history,
  // so the cutoff must be compared in a way that fits both. The last row shares its project name
  // with a listed project but not its job, so the match needs both columns.
  Exec("INSERT INTO job_logs (job_name, project_name, log_data, updated_at) VALUES "
       "('default', 'org/a', 'listed, old', '2026-01-01 00:00:00'), "
       "('default', 'org/gone', 'removed, old', '2026-01-01 00:00:00'), "
       "('default', 'org/recent', 'removed, recent', '2026-12-10 00:00:00'), "
       "('deleted-job', 'org/a', 'job removed, old', '2026-01-01 00:00:00')");
  ASSERT_TRUE(store->PruneHistory(ctx, kNow - std::chrono::days(90)));
  // The inner query sorts first, which gives group_concat a fixed order to join.
  EXPECT_EQ(Query("SELECT group_concat(job_name || ':' || project_name, ' ') FROM "
                  "(SELECT job_name, project_name FROM job_logs ORDER BY job_name, project_name)"),
            "default:org/a default:org/recent");
}

// A new database frees the pages of a large deletion at the sweep: none are left on its free list.
TEST_F(HistoryTest, AgeSweepGivesFreedPagesBack) {
  EXPECT_EQ(Query("PRAGMA auto_vacuum"), "2");  // incremental
  // Fifty logs of 64 KiB come to 3,276,800 bytes, far more than the rest of the database. Their
  // projects are not listed and their date is old, so the sweep deletes them all.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 50; ++i) {
    Exec("INSERT INTO job_logs (job_name, project_name, log_data, updated_at) VALUES ('default', 'gone/" +
         std::to_string(i) + "', '" + big + "', '2026-01-01 00:00:00')");
  }
  const std::int64_t before = std::stoll(Query("PRAGMA page_count"));
  ASSERT_TRUE(store->PruneHistory(ctx, kNow - std::chrono::days(90)));
  EXPECT_EQ(Query("PRAGMA freelist_count"), "0");
  // An empty free list alone could also mean that nothing was deleted; the file must have shrunk
  // to under a quarter as well.
  EXPECT_LT(std::stoll(Query("PRAGMA page_count")), before / 4);
}

TEST_F(HistoryTest, PagesBackByID) {
  addRuns("org/a", 5, kNow, records::ProjectState::Completed);
  auto first = store->GetProjectHistory(ctx, kJob, "org/a", 2, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  // The last ID of one page is the cursor for the next and is itself left out; 0 starts at the
  // newest run. The first page holds 12:00 and 11:00, the second 10:00, 09:00 and 08:00.
  auto second = store->GetProjectHistory(ctx, kJob, "org/a", 10, first->back().ID);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 3u);
  EXPECT_LT(second->front().ID, first->back().ID);
  EXPECT_EQ(second->back().FinishedAt, kNow - std::chrono::hours(4));
  auto other = store->GetProjectHistory(ctx, {"other"}, "org/a", 10, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(HistoryTest, SummaryCountsEachDayAndGivesItsMedian) {
  const Time today = kNow;
  const Time yesterday = kNow - std::chrono::days(1);
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, finalUpdate(records::ProjectState::Completed, today, 1000)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob, finalUpdate(records::ProjectState::Failed, today, 9000)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob, finalUpdate(records::ProjectState::Cancelled, today, 5000)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/c", kJob,
                                         finalUpdate(records::ProjectState::Failed, today, std::nullopt)));
  // Yesterday's runs of org/a are written after today's. Its last success must still be today at
  // the end, so an older finish does not move it back.
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, finalUpdate(records::ProjectState::Completed, yesterday, 4000)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, finalUpdate(records::ProjectState::Completed, yesterday, 1600)));
  // Outside the window.
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/c", kJob,
                                         finalUpdate(records::ProjectState::Completed, kNow - std::chrono::days(3))));

  // The start, 2026-12-15T12:00, is taken back to midnight so that the first day counts in full.
  auto summary = store->GetHistorySummary(ctx, kJob, kNow - std::chrono::days(2), kNow);
  ASSERT_TRUE(summary);
  EXPECT_EQ(records::TimeText(summary->From), "2026-12-15T00:00:00Z");
  // A day without runs still gets an entry, with no median. For the 17th the known times 1, 5 and
  // 9 s give 5000; the run without a duration counts in the total of 4 but not in the median. For
  // the 16th, 1.6 s rounds to 2 s, and of the two times 2 and 4 s the lower is taken, not their
  // mean.
  EXPECT_THAT(summary->Daily,
              ElementsAre(records::DailyRuns{"2026-12-15", 0, 0, 0, 0, 0, std::nullopt},
                          records::DailyRuns{"2026-12-16", 2, 0, 0, 0, 2, 2000},  // 1.6 s, to the second
                          records::DailyRuns{"2026-12-17", 1, 2, 1, 0, 4, 5000}));
  std::map<std::string, Time> last;
  for (const auto& p : summary->Projects) last[p.Name] = p.LastSuccess;
  EXPECT_EQ(last["org/a"], today);
  EXPECT_EQ(last["org/b"], kZeroTime);
  // The last success is not bound to the window: org/c's lies before it and is reported all the
  // same.
  EXPECT_EQ(last["org/c"], kNow - std::chrono::days(3));
}

TEST_F(HistoryTest, StaleCountsPerJob) {
  Exec("INSERT INTO renovate_jobs (name) VALUES ('empty')");
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, finalUpdate(records::ProjectState::Completed, kNow)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob,
                                         finalUpdate(records::ProjectState::Completed, kNow - std::chrono::days(8))));
  // A later failure does not make org/b fresh.
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob, finalUpdate(records::ProjectState::Failed, kNow)));
  // The limit is seven days back, so org/b's success of eight days ago is stale and org/a's is
  // not. A job without projects is still listed, with zeros.
  auto counts = store->CountStaleProjects(ctx, kNow - std::chrono::days(7));
  ASSERT_TRUE(counts);
  // org/b is stale, org/c never succeeded (and is no stale one: it may be new).
  EXPECT_THAT(*counts, ElementsAre(records::StaleCount{"default", 1, 1}, records::StaleCount{"empty", 0, 0}));
}

TEST_F(HistoryTest, RediscoveredProjectFindsItsLastSuccess) {
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/c", kJob, finalUpdate(records::ProjectState::Completed, kNow)));
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  // Takes org/c off the list and then puts it back. Its runs outlive the removal, and that is
  // where the returning project gets its last success; org/a never ran and stays at zero.
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a"}));
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/c"}));
  auto rows = store->GetProjectsForRenovateJob(ctx, kJob);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.LastSuccess, row.Name == "org/c" ? kNow : kZeroTime) << row.Name;
  }
}

TEST(LogTailTest, CutsAtALineStart) {
  struct Case {
    const char* name;
    std::string log;
    std::size_t limit;
    std::string want;
  };
  // The tail starts at the first full line within the limit. In the second case the last 10 bytes
  // are "ond", a line end and "third" with its own, so the torn line is dropped. In the third the
  // cut falls on a line start and nothing more is lost. Where no full line fits, the torn one is
  // kept, since an empty tail would tell less.
  for (const Case& c : {
           Case{"short log whole", "a\nb\n", 10, "a\nb\n"},
           Case{"cut inside a line", "first line\nsecond\nthird\n", 10, "third\n"},
           Case{"cut right after a line end", "0123\n56789\n", 6, "56789\n"},
           Case{"last line longer than the limit", "x\n0123456789\n", 5, "6789\n"},
           Case{"no line end at all", "0123456789", 4, "6789"},
       }) {
    EXPECT_EQ(records::LogTail(c.log, c.limit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brasklet::statestore
