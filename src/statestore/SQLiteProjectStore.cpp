/*
 * Keeps the project rows of a job: it pages and counts the queue, lists projects, moves them
 * between states, and brings the rows in line with a discovery. Reads use a pooled reader; writes
 * run in a lambda on the database's writer and pass what they found out through captured
 * variables. The status statements come from ProjectTransitions, so the code here binds values in
 * the order those statements expect. Where several statements belong together they share one
 * transaction, which rolls back on any return before Commit. Writes aimed at a single project
 * report a count of zero changed rows as ErrProjectNotFound.
 */
#include "statestore/SQLiteProjectStore.h"

#include <unordered_set>

#include "statestore/ProjectRows.h"
#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {
namespace {

// Binds one status write: the eight values every statement of ProjectTransitions takes, and the class when
// the statement takes it.
Status bindUpdate(SqliteStatement& stmt, const RenovateStatusUpdate& update, std::string_view now,
                  const std::optional<std::string>& activity, const std::optional<std::string>& issues,
                  std::string_view job, std::string_view project) {
  // The class is a ninth parameter that only some statements have. SQLite refuses a value for a
  // parameter that the statement lacks, so the choice has to follow BindsClass for the same status
  // that StatementFor was given.
  if (ProjectTransitions::BindsClass(update.Status)) {
    return stmt.Bind({std::string_view(update.Status.str()), now, NullableText(update.Duration),
                      NullableText(update.RenovateResultStatus), NullableText(activity), NullableText(issues), job,
                      project, std::int64_t{records::PriorityOf(update.Class)}});
  }
  // The first eight values must stay in the same order as in the branch above, and
  // MarkProjectsScheduled binds by the same layout; a change of order has to be made in all three
  // places.
  return stmt.Bind({std::string_view(update.Status.str()), now, NullableText(update.Duration),
                    NullableText(update.RenovateResultStatus), NullableText(activity), NullableText(issues), job,
                    project});
}

// The queue order, read from idx_projects_queue as it is laid out: no sort, and a page reads only its rows.
constexpr std::string_view kQueuePage =
    "SELECT full_name, priority, scheduled_at FROM projects INDEXED BY idx_projects_queue "
    "WHERE job_name = ?1 AND status = 'scheduled' ORDER BY priority DESC, scheduled_at, id LIMIT ?2 OFFSET ?3";

// Expects name, priority and scheduled_at at positions 0, 1 and 2, as both queue queries select
// them. A time that is NULL or does not parse leaves ScheduledAt at its default, and the project
// is still returned.
QueuedProject queuedRow(SqliteStatement& stmt) {
  QueuedProject q;
  q.Name = stmt.Text(0);
  q.Priority = static_cast<std::int32_t>(stmt.Int(1));
  if (!stmt.IsNull(2)) {
    if (auto t = ParseRFC3339(stmt.Bytes(2))) q.ScheduledAt = *t;
  }
  return q;
}

}  // namespace

// Returns one page of the job's queue, highest priority first and, within a priority, the longest
// waiting first. An offset beyond the end gives an empty page, not an error. Pages are separate
// reads, so a project that leaves the queue between two calls moves the later ones up by a place.
Result<std::vector<QueuedProject>> SQLiteProjectStore::GetQueuedProjects(const Context& ctx,
                                                                        const RenovateJobIdentifier& job,
                                                                        std::size_t offset, std::size_t limit) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (**reader).Prepare(kQueuePage);
  if (!stmt) return Fail(stmt.error());
  // The limit is bound before the offset, the reverse of the method's arguments, because the query
  // numbers them ?2 and ?3.
  if (auto st = stmt->Bind({std::string_view(job.Name), static_cast<std::int64_t>(limit),
                            static_cast<std::int64_t>(offset)});
      !st) {
    return Fail(st.error());
  }
  std::vector<QueuedProject> out;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    out.push_back(queuedRow(*stmt));
  }
  return out;
}

// Has three outcomes: an error when the read fails, an empty optional when the project is absent
// or not scheduled, and otherwise its queue entry. The two cases behind the empty optional are not
// told apart.
Result<std::optional<QueuedProject>> SQLiteProjectStore::GetQueuedProject(const Context& ctx,
                                                                          const RenovateJobIdentifier& job,
                                                                          std::string_view project) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (**reader).Prepare(
      "SELECT full_name, priority, scheduled_at FROM projects WHERE job_name = ? AND full_name = ? "
      "AND status = 'scheduled'");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({std::string_view(job.Name), project}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<QueuedProject>{};
  return std::optional<QueuedProject>{queuedRow(*stmt)};
}

// A job with nothing queued has no entry in the result, since the join yields no row for it; a
// caller that wants zeros has to add them.
Result<std::vector<QueueCount>> SQLiteProjectStore::CountQueuedProjects(const Context& ctx) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // Job by job through the queue index, which holds every column read here.
  auto stmt = (**reader).Prepare(
      "SELECT j.name, p.priority, COUNT(*), MIN(p.scheduled_at) FROM renovate_jobs j "
      "JOIN projects p INDEXED BY idx_projects_queue ON p.job_name = j.name AND p.status = 'scheduled' "
      "GROUP BY j.name, p.priority ORDER BY j.name, p.priority DESC");
  if (!stmt) return Fail(stmt.error());
  std::vector<QueueCount> out;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    const std::string job = stmt->Text(0);
    const auto cls = records::ClassOfPriority(static_cast<std::int32_t>(stmt->Int(1)));
    std::optional<Time> oldest;
    // MIN skips NULL, so the column is NULL only when no project of the group has a time. The
    // group is then still counted, with Oldest empty.
    if (!stmt->IsNull(3)) oldest = ParseRFC3339(stmt->Bytes(3));
    // Stored priorities beyond the classes fold into the nearest class.
    if (!out.empty() && out.back().Job == job && out.back().Class == cls) {
      // SQL groups by the stored priority and sorts by it, so groups that fold into one class
      // follow each other and comparing with the last entry is enough. If two priorities of a job
      // map to one class with counts 2 and 3, the result is one entry of 5 with the earlier of
      // their two times. Without the ORDER BY a class could appear twice.
      out.back().Count += stmt->Int(2);
      if (oldest && (!out.back().Oldest || *oldest < *out.back().Oldest)) out.back().Oldest = oldest;
      continue;
    }
    out.push_back({.Job = job, .Class = cls, .Count = stmt->Int(2), .Oldest = oldest});
  }
  return out;
}

Result<std::vector<RenovateProjectStatus>> SQLiteProjectStore::GetProjectsForRenovateJob(
    const Context& ctx, const RenovateJobIdentifier& job) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // The null state means no filter; GetProjectsByStatus passes a state to the same loader.
  auto rows = LoadProjects(**reader, job.Name, nullptr);
  if (!rows) return Fail(rows.error());
  std::vector<RenovateProjectStatus> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row).ToRow());
  return out;
}

// Two types share a name here: the argument is records::RenovateProjectStatus, a state, while the
// result holds the store's own RenovateProjectStatus, a whole project row.
Result<std::vector<RenovateProjectStatus>> SQLiteProjectStore::GetProjectsByStatus(
    const Context& ctx, const RenovateJobIdentifier& job, const records::RenovateProjectStatus& state) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto rows = LoadProjects(**reader, job.Name, &state);
  if (!rows) return Fail(rows.error());
  std::vector<RenovateProjectStatus> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row).ToRow());
  return out;
}

// With a history entry the status write and the history rows are one transaction, so a run cannot
// show its final status without its record, or the reverse. Without one a single statement is
// enough and no transaction is opened.
Status SQLiteProjectStore::UpdateProjectStatus(const Context& ctx, std::string_view project,
                                               const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // The time and the JSON are prepared before the write lock is taken. That keeps the lock short,
  // and a value that cannot be encoded fails the call before anything is written.
  std::string now = NowColumn(*clock_);
  auto activity = nullableJSON(update.PRActivity);
  if (!activity) return Fail(activity.error());
  auto issues = nullableJSON(update.LogIssues);
  if (!issues) return Fail(issues.error());

  std::int64_t changed = 0;
  if (update.History) {
    auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
      auto tx = SqliteTransaction::Begin(conn);
      if (!tx) return Fail(tx.error());
      auto stmt = conn.Prepare(ProjectTransitions::StatementFor(update.Status));
      if (!stmt) return Fail(stmt.error());
      auto st = bindUpdate(*stmt, update, now, *activity, *issues, job.Name, project);
      if (st) st = stmt->Run();
      if (!st) return st;
      // Must be read right after the update: AppendHistory runs statements on the same connection,
      // and the count would then be theirs.
      changed = conn.Changes();
      if (changed == 0) return {};  // no project row: the transaction rolls back as it goes out of scope
      if (st = transitions_.AppendHistory(conn, job.Name, project, *update.History); !st) return st;
      return tx->Commit();
    });
    if (!st) return st;
    // The lambda returns success when no row matched, so this is where the missing project becomes
    // an error.
    if (changed == 0) return Fail(ErrProjectNotFound());
    return {};
  }
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto stmt = conn.Prepare(ProjectTransitions::StatementFor(update.Status));
    if (!stmt) return Fail(stmt.error());
    auto bound = bindUpdate(*stmt, update, now, *activity, *issues, job.Name, project);
    if (bound) bound = stmt->Run();
    // Taken only after a successful run; a failed statement leaves changed at 0, but the error is
    // returned before that is looked at.
    if (bound) changed = conn.Changes();
    return bound;
  });
  if (!st) return st;
  if (changed == 0) return Fail(ErrProjectNotFound());
  return {};
}

// Inside the transaction of the project's final write: the run's row, the project's last success, and the
// drop of its runs beyond the kept number. The drop walks the (job, project) index from the newest run, so it

Status SQLiteProjectStore::UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                                      const RenovateJobIdentifier& job,
                                                      const RenovateStatusUpdate& update) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // Works in two steps: the predicate picks names from a read, then one transaction writes them.
  // The predicate, which is the caller's code, therefore runs without the write lock, and the
  // inner block gives the reader back before the writer is asked for.
  std::vector<std::string> accepted;
  {
    auto reader = db_.Readers().Acquire();
    if (!reader) return Fail(reader.error());
    auto rows = LoadProjects(**reader, job.Name, nullptr);
    if (!rows) return Fail(rows.error());
    for (auto& row : *rows) {
      // Copied first, because the next line turns the row into a status as an rvalue and may take
      // its strings along.
      std::string name = row.Name;
      if (predicate(std::move(row).ToProjectStatus())) accepted.push_back(std::move(name));
    }
  }
  // Nothing to change is a success, reached without taking the write lock.
  if (accepted.empty()) return {};

  std::string now = NowColumn(*clock_);
  auto activity = nullableJSON(update.PRActivity);
  if (!activity) return Fail(activity.error());
  auto issues = nullableJSON(update.LogIssues);
  if (!issues) return Fail(issues.error());

  return db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    auto stmt = conn.Prepare(ProjectTransitions::StatementFor(update.Status));
    if (!stmt) return Fail(stmt.error());
    // One prepared statement is bound again for each name, and all rows get the same time. The
    // number of changed rows is not looked at, so a project removed since the read is passed over,
    // while a real error undoes the whole batch.
    for (const auto& name : accepted) {
      auto st = bindUpdate(*stmt, update, now, *activity, *issues, job.Name, name);
      if (st) st = stmt->Run();
      if (!st) return st;  // the transaction rolls back as it goes out of scope
    }
    return tx->Commit();
  });
}

// Makes the job's rows match the discovered names and returns the names it deleted. With a and b
// stored and b, c, c discovered, a is deleted, c is inserted once, and b keeps its status and
// times. An empty discovered list deletes all projects of the job.
Result<std::vector<std::string>> SQLiteProjectStore::ReconcileProjects(const Context& ctx,
                                                                       const records::RenovateJob& job,
                                                                       const std::vector<std::string>& discovered) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  std::vector<std::string> removed;
  // The current names are read inside the write transaction: two reconciliations of one job at once (a cron
  // discovery and one from the API, or overlapping firings) then see each other's work instead of both
  // inserting the same new name, which would fail the later one on the unique constraint.
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    std::unordered_set<std::string> current;
    {
      // The block closes this statement before the rows it reads are deleted or added to.
      auto stmt = conn.Prepare("SELECT full_name FROM projects WHERE job_name = ?");
      if (!stmt) return Fail(stmt.error());
      if (auto bound = stmt->Bind({std::string_view(job.Name)}); !bound) return bound;
      for (;;) {
        auto more = stmt->Step();
        if (!more) return Fail(more.error());
        if (!*more) break;
        current.insert(stmt->Text(0));
      }
    }

    // Holds views into the strings of discovered, which outlives the lambda. The set makes each
    // lookup below constant in time on average, so a large job does not cost names times names.
    std::unordered_set<std::string_view> given(discovered.begin(), discovered.end());
    removed.clear();
    for (const auto& name : current) {
      if (!given.contains(name)) removed.push_back(name);
    }
    // A list that names a repository twice must not fail the whole reconciliation on the unique constraint:
    // the first mention counts, later ones are dropped.
    std::vector<std::string_view> added;
    std::unordered_set<std::string_view> adding;
    for (const auto& name : discovered) {
      // insert().second is true only at the first mention of a name. The vector beside the set
      // keeps the order of the discovery, which the set alone would lose.
      if (!current.contains(name) && adding.insert(name).second) added.push_back(name);
    }

    if (!removed.empty()) {
      auto del = conn.Prepare("DELETE FROM projects WHERE job_name = ? AND full_name = ?");
      if (!del) return Fail(del.error());
      for (const auto& name : removed) {
        auto st = del->Bind({std::string_view(job.Name), std::string_view(name)});
        if (st) st = del->Run();
        if (!st) return st;
      }
    }
    if (!added.empty()) {
      // One time for the whole batch, so projects found together have waited equally long and none
      // goes ahead of another by the time of its insert.
      std::string now = NowColumn(*clock_);
      // A repository discovered again finds the history it left behind.
      // A new project waits for its first run in the routine class.
      auto ins = conn.Prepare(
          "INSERT INTO projects (job_name, full_name, status, last_run, last_success, priority, scheduled_at) "
          "VALUES (?1, ?2, ?3, ?4, (SELECT MAX(finished_at) FROM execution_history "
          "WHERE job_name = ?1 AND project_name = ?2 AND status = 'completed'), ?5, ?4)");
      if (!ins) return Fail(ins.error());
      for (auto name : added) {
        auto st = ins->Bind({std::string_view(job.Name), name, std::string_view(records::ProjectState::Scheduled.str()),
                             std::string_view(now), std::int64_t{records::PriorityOf(records::QueueClass::Routine)}});
        if (st) st = ins->Run();
        if (!st) return st;
      }
    }
    return tx->Commit();
  });
  // On failure the names gathered in removed are not returned, since their deletion was rolled
  // back.
  if (!st) return Fail(st.error());
  return removed;
}

// Puts the listed projects in the queue in the routine class. Running projects are left as they
// are and do not count as an error. A name without a row is remembered and reported at the end,
// and does not keep the others from being scheduled.
Status SQLiteProjectStore::MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                                 const std::vector<std::string>& projects) {
  if (auto st = ContextStatus(ctx); !st) return st;
  if (projects.empty()) return {};
  std::string now = NowColumn(*clock_);
  bool missing = false;
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    // One transaction, so one commit (and one sync) for the whole list.
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    auto stmt = conn.Prepare(ProjectTransitions::ScheduleIdleStatement());
    if (!stmt) return Fail(stmt.error());
    auto exists = conn.Prepare("SELECT 1 FROM projects WHERE job_name = ? AND full_name = ?");
    if (!exists) return Fail(exists.error());
    for (const auto& name : projects) {
      // The layout of bindUpdate: state, time, then NULL for duration, result status, activity and
      // issues, then job, project and class.
      auto st = stmt->Bind({std::string_view(records::ProjectState::Scheduled.str()), std::string_view(now), SqlNull{},
                            SqlNull{}, SqlNull{}, SqlNull{}, std::string_view(job.Name), std::string_view(name),
                            std::int64_t{records::PriorityOf(records::QueueClass::Routine)}});
      if (st) st = stmt->Run();
      if (!st) return st;
      // A changed row proves that the project exists, so the second lookup is paid only for names
      // the update did not touch.
      if (conn.Changes() > 0) continue;
      // Nothing changed: the project is running (left alone) or gone.
      if (auto bound = exists->Bind({std::string_view(job.Name), std::string_view(name)}); !bound) return bound;
      auto row = exists->Step();
      if (!row) return Fail(row.error());
      if (!*row) missing = true;
      (void)exists->Bind({});  // resets the statement, so it holds no read while the loop goes on
    }
    return tx->Commit();
  });
  if (!st) return st;
  // Comes after the commit: a caller that gets ErrProjectNotFound must expect the other projects
  // of its list to be scheduled already.
  if (missing) return Fail(ErrProjectNotFound());
  return {};
}

// Puts a project in the queue with a class and a waiting time chosen by the caller.
// ErrProjectNotFound means that the statement changed no row.
Status SQLiteProjectStore::RequeueProject(const Context& ctx, const RenovateJobIdentifier& job,
                                          std::string_view project, records::QueueClass cls,
                                          std::optional<Time> scheduledAt) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // Within a priority the queue is sorted by this time, so a caller can keep a project's old place
  // by passing the time it had. One passed as 10:00 stands before a project of the same priority
  // queued at 10:05; without a time it would join behind that one.
  const std::string since = scheduledAt ? FormatRFC3339(*scheduledAt) : NowColumn(*clock_);
  std::int64_t changed = 0;
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto stmt = conn.Prepare(ProjectTransitions::RequeueStatement());
    if (!stmt) return Fail(stmt.error());
    auto run = stmt->Bind({std::string_view(job.Name), project, std::int64_t{records::PriorityOf(cls)},
                           std::string_view(since)});
    if (run) run = stmt->Run();
    if (run) changed = conn.Changes();
    return run;
  });
  if (!st) return st;
  if (changed == 0) return Fail(ErrProjectNotFound());
  return {};
}

// Cancels a running project only. One that is scheduled or finished gives the same
// ErrProjectNotFound as a name that does not exist, and its row is left unchanged.
Status SQLiteProjectStore::CancelProjectJob(const Context& ctx, std::string_view project,
                                            const RenovateJobIdentifier& job) {
  if (auto st = ContextStatus(ctx); !st) return st;
  std::string containerID;
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(Error::Wrap("begin cancel transaction", tx.error()));
    {
      // Only informative: without the id the cancellation still goes ahead.
      auto sel = conn.Prepare(
          "SELECT current_container_id FROM projects WHERE job_name = ? AND full_name = ? AND status = 'running'");
      // Has to come before the update, which clears the id. Both statements are in one
      // transaction, so the id belongs to the run being cancelled. A failed prepare, bind or step
      // is ignored and leaves containerID empty.
      if (sel && sel->Bind({std::string_view(job.Name), project})) {
        if (auto row = sel->Step(); row && *row && !sel->IsNull(0)) containerID = sel->Text(0);
      }
    }
    // Besides the state this clears the rerun request and the place in the queue, so nothing left
    // over from the cancelled run can start the project again. The test for 'running' is repeated
    // here because it decides whether there is anything to cancel.
    auto upd = conn.Prepare(
        "UPDATE projects SET status = ?, current_container_id = NULL, rerun_requested = 0, priority = 0, "
        "scheduled_at = NULL WHERE job_name = ? AND "
        "full_name = ? AND status = 'running'");
    if (!upd) return Fail(upd.error());
    auto run =
        upd->Bind({std::string_view(records::ProjectState::Cancelled.str()), std::string_view(job.Name), project});
    if (run) run = upd->Run();
    if (!run) return run;
    if (conn.Changes() == 0) return Fail(ErrProjectNotFound());  // rolled back by the transaction's destructor
    if (auto c = tx->Commit(); !c) return Fail(Error::Wrap("commit cancel transaction", c.error()));
    return {};
  });
  if (!st) return st;
  // Logged only after the commit. The container itself is not stopped here: the method changes the
  // row and names the container in the log.
  if (!containerID.empty()) {
    logger_.Info("project cancelled, container should be stopped",
                 {{"project", std::string(project)}, {"containerID", containerID}});
  }
  return {};
}

}  // namespace brasklet::statestore
