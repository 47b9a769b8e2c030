// Projects, run logs and discovery states on a real database file.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::StoreTest;

const RenovateJobIdentifier kJob{"default"};

records::PRActivity SampleActivity() {
  records::PRActivity a;
  a.Created = 1;
  a.Unchanged = 1;
  a.PRs = {{"renovate/lodash", 12, "Update lodash", records::PRActions::Created},
           {"renovate/react", 9, "Update react", records::PRActions::Unchanged}};
  return a;
}

records::LogIssues SampleIssues() { return records::LogIssues{1, 1, {{40, "warned"}, {50, "failed"}}, false}; }

// Leaves the fields other than Status at their defaults. This is not a partial update: storing it
// also clears the results of an earlier run, as the first test checks.
RenovateStatusUpdate StateOnly(const records::RenovateProjectStatus& state) {
  RenovateStatusUpdate u;
  u.Status = state;
  return u;
}

// The fields are filled by position. Duration and result status both take string literals here, so
// swapping those two members in RenovateStatusUpdate could still compile and would put "1m30s"
// into the result status.
RenovateStatusUpdate CompletedUpdate() {
  return RenovateStatusUpdate{records::ProjectState::Completed, "1m30s", "done", SampleActivity(), SampleIssues()};
}

class ProjectStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    defaultJob = *job;
    // Drops the log lines written while the store was opened, so that a count from LogsWithMessage
    // covers just what the test itself caused.
    sink->Clear();
  }

  // The names are the complete wanted list, not an addition: a project absent from it is removed,
  // and an empty list removes all of them. A failed assertion here ends this helper but not the
  // calling test, which is still marked as failed.
  void Reconcile(const std::vector<std::string>& names) {
    auto removed = store->ReconcileProjects(ctx, defaultJob, names);
    ASSERT_TRUE(removed) << removed.error().Text();
  }
  // A failed read is reported and gives an empty map. Callers index the result with [], which
  // yields a default row for an unknown name, so a missing project shows up as mismatched fields.
  std::map<std::string, RenovateProjectStatus> Projects() {
    auto rows = store->GetProjectsForRenovateJob(ctx, kJob);
    EXPECT_TRUE(rows);
    std::map<std::string, RenovateProjectStatus> out;
    if (rows) {
      for (auto& r : *rows) out[r.Name] = r;
    }
    return out;
  }
  std::string Status(const std::string& project) {
    return Query("SELECT status FROM projects WHERE job_name = 'default' AND full_name = '" + project + "'");
  }

  // The order of these members matters: clock is built from now, and store comes after clock so
  // that it is destroyed before the clock it was opened with.
  Time now = testing::UnixSeconds(1'750'000'000);
  testing::ManualClock clock{now};
  std::unique_ptr<SQLiteStore> store;
  records::RenovateJob defaultJob;
};

TEST_F(ProjectStoreTest, UpdateWritesResultsAndAnUpdateWithoutThemClearsThem) {
  Reconcile({"org/a"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, CompletedUpdate()));
  auto row = Projects()["org/a"];
  EXPECT_EQ(row.Status, records::ProjectState::Completed);
  EXPECT_EQ(row.LastRun, now);
  EXPECT_EQ(row.Duration, "1m30s");
  EXPECT_EQ(row.RenovateResultStatus, "done");
  EXPECT_EQ(row.PRActivity, SampleActivity());
  EXPECT_EQ(row.LogIssues, SampleIssues());
  EXPECT_EQ(Query("SELECT last_run FROM projects"), "2025-06-15T15:06:40Z");
  EXPECT_EQ(Query("SELECT pr_activity FROM projects"), records::ToJSON(SampleActivity()).dump());

  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, StateOnly(records::ProjectState::Scheduled)));
  // Joining a NULL with || makes the whole result NULL, hence the coalesce around each result
  // column. Getting exactly "scheduled" means that the four columns before the status are empty or
  // NULL.
  EXPECT_EQ(Query("SELECT coalesce(duration, '') || coalesce(renovate_result_status, '') || "
                  "coalesce(pr_activity, '') || coalesce(log_issues, '') || status FROM projects"),
            "scheduled");
}

TEST_F(ProjectStoreTest, UpdateOfUnknownProjectIsProjectNotFound) {
  Reconcile({"org/a"});
  // One pair names an unknown project in a known job, the other a known project under a different
  // job. Both must miss, because a project is identified by job and name together.
  for (auto [project, job] : {std::pair{"org/none", "default"}, std::pair{"org/a", "other-job"}}) {
    auto st = store->UpdateProjectStatus(ctx, project, {job}, CompletedUpdate());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrProjectNotFound()));
    EXPECT_EQ(st.error().Text(), "project not found");
  }
}

TEST_F(ProjectStoreTest, ProjectsByStatus) {
  Reconcile({"org/a", "org/b", "org/c"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/b", kJob, StateOnly(records::ProjectState::Running)));
  auto running = store->GetProjectsByStatus(ctx, kJob, records::ProjectState::Running);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].Name, "org/b");
  auto scheduled = store->GetProjectsByStatus(ctx, kJob, records::ProjectState::Scheduled);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->size(), 2u);
  auto none = store->GetProjectsByStatus(ctx, {"other"}, records::ProjectState::Scheduled);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ProjectStoreTest, BatchedUpdateWritesOnlyAcceptedProjects) {
  Reconcile({"org/done", "org/failed", "org/running", "org/scheduled"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/done", kJob, CompletedUpdate()));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/failed", kJob, StateOnly(records::ProjectState::Failed)));
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/running", kJob, StateOnly(records::ProjectState::Running)));
  // Plants a marker in place of a timestamp. A row that the batch updates gets a real time again,
  // so the marker shows which rows were left alone.
  Exec("UPDATE projects SET last_run = 'before'");

  std::vector<std::string> asked;
  // Records each name it is asked about, so the check below can prove that the store offers every
  // project of the job once, including those the predicate then rejects.
  auto notActive = [&](const records::ProjectStatus& p) {
    asked.push_back(p.Name);
    return p.Status != records::ProjectState::Running && p.Status != records::ProjectState::Scheduled;
  };
  ASSERT_TRUE(store->UpdateProjectStatusBatched(ctx, notActive, kJob, StateOnly(records::ProjectState::Scheduled)));
  EXPECT_THAT(asked, UnorderedElementsAre("org/done", "org/failed", "org/running", "org/scheduled"));
  EXPECT_EQ(Status("org/done"), "scheduled");
  EXPECT_EQ(Status("org/failed"), "scheduled");
  EXPECT_EQ(Status("org/running"), "running");
  // The status of org/scheduled is the same before and after, so it could not show a needless
  // write. The surviving marker does: a rejected row is not touched at all.
  EXPECT_EQ(Query("SELECT group_concat(full_name) FROM projects WHERE last_run = 'before' ORDER BY full_name"),
            "org/running,org/scheduled");
  EXPECT_EQ(Query("SELECT pr_activity FROM projects WHERE full_name = 'org/done'"), "<null>");

  // A predicate that accepts nothing writes nothing.
  ASSERT_TRUE(store->UpdateProjectStatusBatched(ctx, [](const records::ProjectStatus&) { return false; }, kJob,
                                                CompletedUpdate()));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM projects WHERE status = 'completed'"), "0");
}

TEST_F(ProjectStoreTest, ReconcileAddsRemovesAndLeavesTheRestUntouched) {
  Reconcile({"org/keep", "org/gone"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/keep", kJob, CompletedUpdate()));
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/gone", "old log"));
  // The id is included so that deleting and reinserting the row would be noticed. The completed
  // update above fills these columns; a single NULL among them would turn the joined text into
  // NULL.
  auto keepBefore = Query("SELECT id || status || last_run || duration || pr_activity FROM projects "
                          "WHERE full_name = 'org/keep'");

  auto removed = store->ReconcileProjects(ctx, defaultJob, {"org/new2", "org/keep", "org/new1"});
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ElementsAre("org/gone"));
  EXPECT_EQ(Query("SELECT id || status || last_run || duration || pr_activity FROM projects "
                  "WHERE full_name = 'org/keep'"),
            keepBefore);
  // The inner query sorts the rows before group_concat joins them, so the text shows insertion
  // order. org/new2 comes first because it was given first, not because of its name.
  EXPECT_EQ(Query("SELECT group_concat(full_name || ':' || status || ':' || last_run) FROM "
                  "(SELECT * FROM projects WHERE full_name LIKE 'org/new%' ORDER BY id)"),
            "org/new2:scheduled:2025-06-15T15:06:40Z,org/new1:scheduled:2025-06-15T15:06:40Z");
  // The run log of a removed project stays.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM job_logs WHERE project_name = 'org/gone'"), "1");

  auto again = store->ReconcileProjects(ctx, defaultJob, {"org/new2", "org/keep", "org/new1"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  auto all = store->ReconcileProjects(ctx, defaultJob, {});
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, UnorderedElementsAre("org/keep", "org/new1", "org/new2"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM projects"), "0");
}

// Covers a run that is still going when its project disappears from the list. Its final update
// finds no row, so code that finishes runs has to expect ErrProjectNotFound.
TEST_F(ProjectStoreTest, RemovedRunningProjectLaterUpdatesAsNotFound) {
  Reconcile({"org/a"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", kJob, StateOnly(records::ProjectState::Running)));
  Reconcile({});
  auto st = store->UpdateProjectStatus(ctx, "org/a", kJob, CompletedUpdate());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrProjectNotFound()));
}

TEST_F(ProjectStoreTest, ReconcileDropsRepeatedNamesKeepingTheFirst) {
  Reconcile({"org/old", "org/keep"});
  auto removed = store->ReconcileProjects(ctx, defaultJob, {"org/x", "org/keep", "org/x", "org/y", "org/keep", "org/y"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_THAT(*removed, ElementsAre("org/old"));
  EXPECT_EQ(Query("SELECT group_concat(full_name) FROM (SELECT full_name FROM projects ORDER BY id)"),
            "org/keep,org/x,org/y");
}

TEST_F(ProjectStoreTest, CancelActsOnRunningProjectsOnly) {
  Reconcile({"org/run", "org/wait"});
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/run", kJob, StateOnly(records::ProjectState::Running)));
  Exec("UPDATE projects SET current_container_id = 'c0ffee', last_run = 'started' WHERE full_name = 'org/run'");

  ASSERT_TRUE(store->CancelProjectJob(ctx, "org/run", kJob));
  EXPECT_EQ(Query("SELECT status || '/' || coalesce(current_container_id, 'NULL') || '/' || last_run "
                  "FROM projects WHERE full_name = 'org/run'"),
            "cancelled/NULL/started");
  auto lines = LogsWithMessage("project cancelled, container should be stopped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["project"], "org/run");
  // The row's container id is NULL by now, so this log line is where the id can still be found.
  // Cancelling must therefore read the id before it clears the column.
  EXPECT_EQ(lines[0]["containerID"], "c0ffee");

  // Three different refusals: org/wait is scheduled, org/run has just been cancelled and org/none
  // does not exist. They share one error, so a caller cannot tell them apart by it.
  for (const char* project : {"org/wait", "org/run", "org/none"}) {
    auto st = store->CancelProjectJob(ctx, project, kJob);
    ASSERT_FALSE(st) << project;
    EXPECT_TRUE(Is(st.error(), ErrProjectNotFound()));
  }
  EXPECT_EQ(Status("org/wait"), "scheduled");
  EXPECT_EQ(LogsWithMessage("project cancelled, container should be stopped").size(), 1u);
}

TEST_F(ProjectStoreTest, LogsAreReplacedAndStreamed) {
  auto missing = store->StreamLogsForProject(ctx, kJob, "org/a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  // The length is needed: built from the literal alone, the string would stop at the zero byte and
  // hold just "first". The 12 bytes are 5 + 1 + 4 + 1 + 1. With the zero byte and \xff, which is
  // not valid UTF-8, they show that logs are kept as raw bytes.
  std::string binary("first\0line\xff\n", 12);
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/a", binary));
  auto stream = store->StreamLogsForProject(ctx, kJob, "org/a");
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(**stream).value(), binary);
  EXPECT_EQ(Query("SELECT typeof(log_data) FROM job_logs"), "blob");

  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/a", "second"));
  stream = store->StreamLogsForProject(ctx, kJob, "org/a");
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(**stream).value(), "second");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM job_logs"), "1");

  // Logs are kept per job as well as per project.
  ASSERT_FALSE(store->StreamLogsForProject(ctx, {"other"}, "org/a"));

  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/empty", ""));
  Exec("INSERT INTO job_logs (job_name, project_name, log_data) VALUES ('default', 'org/null', NULL)");
  // A stored log without content, whether empty or NULL, gives a stream that ends at once. A log
  // that was not stored is different: it gives ErrNotFound, as at the top of this test.
  for (const char* project : {"org/empty", "org/null"}) {
    auto s = store->StreamLogsForProject(ctx, kJob, project);
    ASSERT_TRUE(s) << project;
    EXPECT_EQ(ReadAll(**s).value(), "");
  }
}

// A clock moved by hand.
// A log of `lines` JSON lines, each naming its number and `tag`.
std::string LogOfLines(int lines, std::string_view tag) {
  std::string log;
  for (int i = 0; i < lines; ++i) log += fmt::format("{{\"msg\":\"{} line {}\",\"pad\":\"{}\"}}\n", tag, i, std::string(200, 'x'));
  return log;
}

// The frames of the write-ahead log and how many of them a passive checkpoint could copy into the database.
std::pair<std::string, std::string> PassiveCheckpoint(SqliteConnection& conn) {
  auto stmt = conn.Prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return {"error", stmt.error().Text()};
  auto row = stmt->Step();
  if (!row || !*row) return {"error", "no row"};
  return {stmt->Text(1), stmt->Text(2)};
}

// A log stream reads one snapshot of the log, however long it is and whatever is written meanwhile; and it
// holds the database's read transaction no longer than its hold, after which a checkpoint can pass it.
TEST_F(StoreTest, AStoredLogIsReadAsItWasWhenTheStreamBeganAndLetsGoOfItsSnapshotAfterTheHold) {
  testing::ManualClock clock(testing::UnixSeconds(1'800'000'000));
  auto store = OpenStore(clock);
  ASSERT_TRUE(store);
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/big"}));
  const std::string first = LogOfLines(20'000, "first");  // about 4.7 MB, many database pages
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", first));

  for (bool slowClient : {false, true}) {
    SCOPED_TRACE(slowClient ? "slow client" : "fast client");
    auto stream = store->StreamLogsForProject(ctx, kJob, "org/big");
    ASSERT_TRUE(stream);
    // Takes at most 100,000 bytes of about 4.7 MB, so most of the log is still unread when it is
    // replaced. Read may fill less than the buffer, hence the resize.
    std::string read(100'000, '\0');
    auto n = (*stream)->Read(read);
    ASSERT_TRUE(n);
    read.resize(*n);

    // A new run replaces the log while the client is reading the old one.
    const std::string second = LogOfLines(10'000, slowClient ? "third" : "second");
    ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", second));
    auto raw = Raw();
    // The frames of the new log lie behind the stream's snapshot. Copying them into the database
    // could overwrite pages which that snapshot still reads, so the checkpoint has to stop short.
    auto [frames, copied] = PassiveCheckpoint(raw);
    EXPECT_NE(frames, copied) << "the stream's snapshot holds the checkpoint back";

    if (slowClient) {
      clock.Advance(std::chrono::seconds(3));
      std::string more(1000, '\0');
      // The clock is now past the hold, and this Read gives the stream its chance to act on that.
      // The table already holds the new log, so once the snapshot is gone the remaining bytes must
      // come from somewhere else, and they must still be those of the first log.
      auto m = (*stream)->Read(more);
      ASSERT_TRUE(m);
      read.append(more, 0, *m);
      auto [after, copiedAfter] = PassiveCheckpoint(raw);
      EXPECT_EQ(after, copiedAfter) << "past the hold the stream no longer holds a snapshot";
    }
    auto rest = ReadAll(**stream);
    ASSERT_TRUE(rest) << rest.error().Text();
    read += *rest;
    EXPECT_EQ(read.size(), first.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two logs of several megabytes.
    EXPECT_TRUE(read == first) << "the stream read the log it began with";
    (*stream)->Close();
    // The next reader sees the new log; the first log is written back for the next round.
    auto next = store->StreamLogsForProject(ctx, kJob, "org/big");
    ASSERT_TRUE(next);
    EXPECT_TRUE(ReadAll(**next).value() == second);
    ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", first));
  }
}

// Streams that may not copy a log within the streams' memory bound read it in pieces: one that finds every
// log connection busy reads in pieces from the start, and a log replaced meanwhile ends it with an error. The
// bound is shared: the first such stream still gets its copy (and reads the log it began with to its end, as
// before), the next one does not.
TEST_F(StoreTest, StreamsBeyondTheMemoryBoundReadInPiecesAndEndWhenTheLogIsReplaced) {
  const std::string first = LogOfLines(2'000, "first");  // about 450 kB
  const std::string second = LogOfLines(2'000, "second");
  auto settings = StoreSettings::FromEnvironment();
  // Room for one and a half logs, so one copy fits and a second does not. The first log has
  // 468,890 bytes, which makes the bound 703,335, while two copies would need 937,780.
  settings.StreamMemoryBytes = static_cast<std::int64_t>(first.size() + first.size() / 2);
  testing::ManualClock clock(testing::UnixSeconds(1'800'000'000));
  auto opened = SQLiteStore::Open(dbPath, settings, Logger(sink, LogLevel::Debug), clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& store = *opened;
  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/big"}));
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", first));

  // Every log connection is taken by a stream reading in place.
  std::vector<std::unique_ptr<ReadCloser>> inPlace;
  // The streams stay open in the vector. If one were dropped, its connection could become free and
  // the next stream could read in place instead of falling back to a copy.
  for (std::size_t i = 0; i < SQLiteStore::kMaxLogConnections; ++i) {
    auto stream = store->StreamLogsForProject(ctx, kJob, "org/big");
    ASSERT_TRUE(stream);
    inPlace.push_back(std::move(*stream));
  }
  // The order of the next three calls decides how each stream reads. This one claims the memory
  // first and stays open through the test, which leaves too little for the other two.
  auto copied = store->StreamLogsForProject(ctx, kJob, "org/big");  // within the bound: a copy
  ASSERT_TRUE(copied);
  auto pieces = store->StreamLogsForProject(ctx, kJob, "org/big");  // past it: pieces
  ASSERT_TRUE(pieces);
  auto replaced = store->StreamLogsForProject(ctx, kJob, "org/big");
  ASSERT_TRUE(replaced);

  std::string read(4096, '\0');
  auto n = (*pieces)->Read(read);
  ASSERT_TRUE(n);
  read.resize(*n);
  auto rest = ReadAll(**pieces);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_TRUE(read + *rest == first) << "pieces read the whole log";

  std::string head(4096, '\0');
  // Reading the head first puts the stream in the middle of the log when it is replaced. Going on
  // would join the start of one log to the end of another, so the stream has to fail.
  ASSERT_TRUE((*replaced)->Read(head));
  ASSERT_TRUE(store->StoreProjectLogs(ctx, kJob, "org/big", second));
  auto after = ReadAll(**replaced);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "stored log was replaced while it was read");

  auto copy = ReadAll(**copied);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == first) << "the copy is the log the stream began with";
  // These streams were not read before the replacement and still return the first log, so their
  // snapshots date from when they were opened. The clock stands still here, so the hold does not
  // run out.
  for (auto& stream : inPlace) {
    auto all = ReadAll(*stream);
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all == first);
  }
}

TEST_F(ProjectStoreTest, DiscoveryStatusRoundTrips) {
  auto none = store->GetDiscoveryStatus(ctx, "default");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  Time started = testing::UnixSeconds(1'700'000'000);
  Time completed = testing::UnixSeconds(1'700'000'090);
  ASSERT_TRUE(store->SetDiscoveryStatus(ctx, "default", "failed", started, completed, "exit code 1"));
  auto got = store->GetDiscoveryStatus(ctx, "default");
  ASSERT_TRUE(got && *got);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(**got, (DiscoveryStatus{"failed", started, completed, "exit code 1"}));
  EXPECT_EQ(Query("SELECT started_at FROM discovery_status"), "2023-11-14T22:13:20Z");

  ASSERT_TRUE(store->SetDiscoveryStatus(ctx, "default", "running", std::nullopt, std::nullopt, ""));
  // Missing times are stored as NULL, but an empty error is stored as empty text. error_message
  // has no coalesce here, so a NULL in it would make the whole result NULL.
  EXPECT_EQ(Query("SELECT coalesce(started_at, 'NULL') || coalesce(completed_at, 'NULL') || '[' || "
                  "error_message || ']' FROM discovery_status"),
            "NULLNULL[]");

  Exec("UPDATE discovery_status SET started_at = 'garbage', error_message = NULL");
  got = store->GetDiscoveryStatus(ctx, "default");
  ASSERT_TRUE(got && *got);
  // A time that cannot be parsed is neither an error nor std::nullopt. It reads as kZeroTime, so
  // code that checks whether a start time is present still finds one.
  EXPECT_EQ((*got)->StartedAt, std::optional<Time>(kZeroTime));
  EXPECT_EQ((*got)->Error, "");

  ASSERT_TRUE(store->ResetOrphanedDiscoveryStatus(ctx));
  EXPECT_EQ(Query("SELECT status || ' ' || error_message FROM discovery_status"),
            "idle reset: server restarted during discovery");
}

}  // namespace
}  // namespace brasklet::statestore
