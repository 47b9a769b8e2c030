/*
 * Reads and writes the renovate_jobs rows and turns them into job records, bare names, webhook
 * routes or calls on a visitor. The reads check the context, borrow a pooled reader and step one
 * statement to its end; full records are all built by readJobs, which can also load each job's
 * projects. The raw visit goes another way: it holds one read transaction and hands project rows
 * to the visitor as they are stepped, so no list of them is built. Writes go through the
 * database's writer, and only the seed needs a transaction of its own, because its insert depends
 * on a count made just before.
 */
#include "statestore/SQLiteJobStore.h"

#include "statestore/ProjectRows.h"
#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {
namespace {

// readJobs reads these columns by position, 0 for name up to 16 for debug_mode. A column added in
// the middle shifts the numbers after it, so add new ones at the end or renumber the reads there.
// The text ends at the table name so that a WHERE clause can be appended.
constexpr std::string_view kJobColumns =
    "SELECT name, schedule, image, platform, endpoint, discovery_filters, discover_topics, skip_forks, "
    "skip_pending_deletion, secret_ref, extra_env, parallelism, webhook_enabled, webhook_auth_enabled, "
    "webhook_sync_enabled, allowed_groups, debug_mode FROM renovate_jobs";

// The job list's rows: the same columns with the row's key (ProjectRowKey) after them, a job's in name order
// or one by its id; and a job's keys alone, in the same order, which the index holds.
constexpr std::string_view kJobListRows =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success, id, rev, scheduled_at FROM projects WHERE job_name = ? ORDER BY full_name";
// The column positions must stay equal to those of kJobListRows: one lambda in
// VisitRenovateJobsRaw reads the rows of both statements, for example the id's neighbour rev at 10
// and scheduled_at at 11.
constexpr std::string_view kJobListRowByID =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success, id, rev, scheduled_at FROM projects WHERE id = ?";
constexpr std::string_view kJobListKeys = "SELECT id, rev FROM projects WHERE job_name = ? ORDER BY full_name";

}  // namespace

// A job of any name counts as present, so a database whose only job is called something else gets
// no "default". A database whose jobs were all deleted gets it again at the next call. Finding a
// job is a success, not an error.
Status SQLiteJobStore::SeedDefaultJob(const DefaultJobSeed& seed) {
  const std::string& schedule = seed.Schedule;
  const std::string& image = seed.Image;
  const std::string& platform = seed.Platform;
  const std::string& endpoint = seed.Endpoint;
  const std::string& filters = seed.DiscoveryFilters;
  const std::string& topics = seed.DiscoverTopics;
  const std::int64_t skipForks = seed.SkipForks;
  const std::int64_t parallelism = seed.Parallelism;
  const std::int64_t webhookEnabled = seed.WebhookEnabled;

  // Set inside the lambda and read after it, since the lambda's Status cannot tell "inserted" from
  // "there was a job already".
  bool seeded = false;
  // The count and the insert are one write transaction: a second process opening the same new database
  // waits for the first one's job and then finds it, instead of inserting "default" again.
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    {
      // The block around this statement ends it before the insert is prepared, and on the early
      // return before the transaction is rolled back.
      auto count = conn.Prepare("SELECT COUNT(*) FROM renovate_jobs");
      if (!count) return Fail(count.error());
      auto row = count->Step();
      if (!row) return Fail(row.error());
      if (*row && count->Int(0) > 0) return {};  // rolled back: nothing was written
    }
    // The columns not named here, such as secret_ref, extra_env and debug_mode, take the table's
    // defaults.
    auto insert = conn.Prepare(
        "INSERT INTO renovate_jobs (name, schedule, image, platform, endpoint, discovery_filters, discover_topics, "
        "skip_forks, parallelism, webhook_enabled, webhook_auth_enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The last value turns webhook authentication on even when the seed leaves webhooks off. It
    // has no effect until webhooks are enabled, and then authentication is already on. A failed
    // prepare is carried in the same Status, so it gets the same error prefix below as a failed
    // bind or run.
    Status inserted =
        insert ? insert->Bind({std::string_view("default"), std::string_view(schedule), std::string_view(image),
                               std::string_view(platform), std::string_view(endpoint), std::string_view(filters),
                               std::string_view(topics), skipForks, parallelism, webhookEnabled, std::int64_t{1}})
               : Fail(insert.error());
    if (inserted) inserted = insert->Run();
    if (!inserted) return Fail(Error::Wrap("inserting default job", inserted.error()));
    if (auto committed = tx->Commit(); !committed) return Fail(Error::Wrap("inserting default job", committed.error()));
    // Set only after the commit, so the log line below is never written for an insert that was
    // rolled back.
    seeded = true;
    return {};
  });
  if (!st) return st;
  if (seeded) {
    logger_.Info("seeded default renovate job", {{"platform", platform}, {"endpoint", endpoint}, {"image", image}});
  }
  return {};
}

// With onlyName null all jobs are read, otherwise the one of that name, and an unknown name gives
// an empty vector, not an error. There is no ORDER BY, so callers get the jobs in the order SQLite
// scans them. Without withProjects the Status.Projects list of each job stays empty, while its
// execution options are still filled.
Result<std::vector<records::RenovateJob>> SQLiteJobStore::readJobs(SqliteConnection& conn, const std::string* onlyName,
                                                                   bool withProjects) {
  std::string sql(kJobColumns);
  if (onlyName != nullptr) sql += " WHERE name = ?";
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (onlyName != nullptr) {
    if (auto st = stmt->Bind({std::string_view(*onlyName)}); !st) return Fail(st.error());
  }

  std::vector<records::RenovateJob> jobs;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    records::RenovateJob job;
    job.Name = stmt->Text(0);
    auto& spec = job.Spec;
    spec.Schedule = stmt->Text(1);
    spec.Image = stmt->Text(2);
    spec.Provider = records::RenovateProvider{stmt->Text(3), stmt->Text(4)};

    // A stored list that does not parse costs only that field: the problem is logged with the
    // job's name, the field keeps its default and the job is still returned. Failing here instead
    // would let one bad cell hide all jobs from the listing.
    auto readList = [&](int column, const char* message, std::vector<std::string>& out) {
      auto list = parseStringList(stmt->Bytes(column));
      if (!list) {
        logger_.Warn(message, {{"job", job.Name}, {"error", list.error()}});
        return;
      }
      out = std::move(*list);
    };
    readList(5, "failed to unmarshal discovery_filters JSON", spec.DiscoveryFilters);
    readList(6, "failed to unmarshal discover_topics JSON", spec.DiscoverTopics);
    spec.SkipForks = stmt->Int(7) != 0;
    spec.SkipPendingDeletion = stmt->Int(8) != 0;
    spec.SecretRef = stmt->Text(9);
    // The same leniency as readList: variables that do not parse are logged and left out, and the
    // job is kept.
    if (auto env = parseEnvList(stmt->Bytes(10))) {
      spec.ExtraEnv = std::move(*env);
    } else {
      logger_.Warn("failed to unmarshal extra_env JSON", {{"job", job.Name}, {"error", env.error()}});
    }
    spec.Parallelism = static_cast<std::int32_t>(stmt->Int(11));
    // With webhooks off spec.Webhook is left unset, so the stored authentication and sync switches
    // cannot be seen in the record. For a row with 0, 1, 1 in columns 12 to 14 the caller finds no
    // webhook settings at all; with 1, 1, 0 it finds webhooks and authentication on and sync off.
    if (stmt->Int(12) != 0) {
      records::RenovateWebhook webhook;
      webhook.Enabled = true;
      webhook.Authentication = records::RenovateWebhookAuth{stmt->Int(13) != 0, std::nullopt};
      webhook.Sync = records::RenovateWebhookSync{stmt->Int(14) != 0, std::nullopt};
      spec.Webhook = std::move(webhook);
    }
    readList(15, "failed to unmarshal allowed_groups JSON", spec.AllowedGroups);
    job.Status.ExecutionOptions = records::RenovateExecutionOptions{stmt->Int(16) != 0};
    jobs.push_back(std::move(job));
  }

  if (!withProjects) return jobs;
  // Projects are read after the job rows so that only one statement is open on the connection at a time.
  for (auto& job : jobs) {
    // One query for each job; the null state asks for the projects of all states. A failure here
    // drops the whole result, jobs already filled included.
    auto rows = LoadProjects(conn, job.Name, nullptr);
    if (!rows) return Fail(rows.error());
    job.Status.Projects.reserve(rows->size());
    for (auto& row : *rows) job.Status.Projects.push_back(std::move(row).ToProjectStatus());
  }
  return jobs;
}

// Reads the name column alone, so no stored JSON is parsed. It has no ORDER BY either.
Result<std::vector<RenovateJobIdentifier>> SQLiteJobStore::ListRenovateJobs(const Context& ctx) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT name FROM renovate_jobs");
  if (!stmt) return Fail(stmt.error());
  std::vector<RenovateJobIdentifier> names;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    names.push_back(RenovateJobIdentifier{stmt->Text(0)});
  }
  return names;
}

Result<std::vector<records::RenovateJob>> SQLiteJobStore::ListRenovateJobsFull(const Context& ctx) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  return readJobs(**reader, nullptr);
}

// For callers that need settings only: the cost of loading each job's projects is saved, and an
// empty Status.Projects here does not mean that the job has none.
Result<std::vector<records::RenovateJob>> SQLiteJobStore::ListRenovateJobSpecs(const Context& ctx) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  return readJobs(**reader, nullptr, false);
}

// Gives one route for each job, also for jobs that do not hold the project; those have HasProject
// false. The caller can thus tell "no such job" from "job without this project" with a single
// read.
Result<std::vector<WebhookJobRoute>> SQLiteJobStore::ListWebhookRoutes(const Context& ctx, std::string_view project) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // The same plain scan of renovate_jobs as readJobs, so the jobs come in the same order.
  auto stmt = (*reader)->Prepare(
      "SELECT name, webhook_enabled, webhook_auth_enabled, EXISTS (SELECT 1 FROM projects "
      "WHERE projects.job_name = renovate_jobs.name AND projects.full_name = ?) FROM renovate_jobs");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({project}); !st) return Fail(st.error());
  std::vector<WebhookJobRoute> routes;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    WebhookJobRoute route{.Name = stmt->Text(0)};
    route.WebhookEnabled = stmt->Int(1) != 0;
    // As readJobs: the authentication switch counts only while webhooks are on.
    route.AuthenticationEnabled = route.WebhookEnabled && stmt->Int(2) != 0;
    route.HasProject = stmt->Int(3) != 0;
    routes.push_back(std::move(route));
  }
  return routes;
}

// For each job the visitor gets BeginJob, then Project or ProjectKept once for each row in name
// order, then EndJob; a job without projects gets the two outer calls alone. An error or a
// cancelled context stops the visit at once, without EndJob for the job at hand, so a visitor must
// be ready to throw away a partial result.
Status SQLiteJobStore::VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  SqliteConnection& conn = **reader;
  // One snapshot: the jobs and their rows agree.
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  // Declared after the reader and before the statements, so on every return the statements are
  // destroyed first, then this, and the connection goes back to the pool last.
  ReadTransactionEnd end(conn);
  // Only the job rows are held in memory; their projects are streamed below from the same
  // transaction.
  auto jobs = readJobs(conn, nullptr, false);
  if (!jobs) return Fail(jobs.error());
  // Keeps SQL NULL apart from an empty text, which a plain Bytes call would leave to the visitor
  // to guess.
  auto nullable = [](SqliteStatement& stmt, int column) -> std::optional<std::string_view> {
    if (stmt.IsNull(column)) return std::nullopt;
    return stmt.Bytes(column);
  };
  auto rows = conn.Prepare(kJobListRows);
  if (!rows) return Fail(rows.error());
  // A reader that went away ends the visit within a few hundred rows.
  auto checkContext = [&](std::size_t n) -> Status {
    // Each pass counts its rows from 1, so the first check falls on row 256 and a pass over 255
    // rows makes none.
    if (n % 256 == 0) return ContextStatus(ctx);
    return {};
  };
  const bool keeps = visitor.KeepsRows();
  // The views point into the statement's current row and die when it is stepped or bound again. A
  // visitor that wants to keep a value must copy it before it returns.
  auto project = [&](SqliteStatement& stmt, const ProjectRowKey& key) {
    visitor.Project(RawProjectView{.Name = stmt.Bytes(0),
                                   .Status = stmt.Bytes(1),
                                   .LastRun = stmt.Bytes(3),
                                   .LastSuccess = stmt.Bytes(8),
                                   .Priority = static_cast<std::int32_t>(stmt.Int(2)),
                                   .RenovateResultStatus = nullable(stmt, 5),
                                   .Duration = nullable(stmt, 4),
                                   .PRActivityJSON = nullable(stmt, 6),
                                   .LogIssuesJSON = nullable(stmt, 7),
                                   .Key = key,
                                   .ScheduledAt = stmt.Bytes(11)});
  };
  // Every row of the job, read in one pass.
  auto scan = [&](const records::RenovateJob& job) -> Status {
    if (auto st = rows->Bind({std::string_view(job.Name)}); !st) return st;
    for (std::size_t n = 1;; ++n) {
      if (auto st = checkContext(n); !st) return st;
      auto more = rows->Step();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      const ProjectRowKey key{.Id = rows->Int(9), .Revision = rows->Int(10)};
      // Holds is asked only of a visitor that keeps rows. After the fallback in visitKept it is
      // asked a second time for the same keys, so its answer must not change in between.
      if (keeps && visitor.Holds(key)) {
        visitor.ProjectKept(key);
      } else {
        project(*rows, key);
      }
    }
  };
  // For a visitor that keeps rows: the keys first, from the index alone. When it holds most of the rows, only
  // those it does not hold are read, one by one; else one pass over all of them costs less.
  std::optional<SqliteStatement> keys, rowByID;
  std::vector<std::pair<ProjectRowKey, bool>> jobKeys;  // each row's key, and whether the visitor holds it
  auto visitKept = [&](const records::RenovateJob& job) -> Status {
    // Prepared at the first job and reused for the later ones, so a visit without jobs, or by a
    // visitor that keeps nothing, does not pay for them.
    if (!keys) {
      auto k = conn.Prepare(kJobListKeys);
      if (!k) return Fail(k.error());
      auto r = conn.Prepare(kJobListRowByID);
      if (!r) return Fail(r.error());
      keys.emplace(std::move(*k));
      rowByID.emplace(std::move(*r));
    }
    if (auto st = keys->Bind({std::string_view(job.Name)}); !st) return st;
    jobKeys.clear();
    std::size_t held = 0;
    for (std::size_t n = 1;; ++n) {
      if (auto st = checkContext(n); !st) return st;
      auto more = keys->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      const ProjectRowKey key{.Id = keys->Int(0), .Revision = keys->Int(1)};
      const bool holds = visitor.Holds(key);
      jobKeys.emplace_back(key, holds);
      if (holds) ++held;
    }
    // One pass is taken when more than a quarter of the rows are not held. With 100 rows and 80
    // held, 20 * 4 = 80 is not above 100 and the 20 are read by id; with 70 held, 30 * 4 = 120 is,
    // and all are scanned. A job without rows gives 0 > 0 and falls through to an empty loop.
    if ((jobKeys.size() - held) * 4 > jobKeys.size()) return scan(job);
    for (std::size_t n = 0; n < jobKeys.size(); ++n) {
      if (auto st = checkContext(n + 1); !st) return st;
      const auto& [key, holds] = jobKeys[n];
      if (holds) {
        visitor.ProjectKept(key);
        continue;
      }
      if (auto st = rowByID->Bind({key.Id}); !st) return st;
      auto found = rowByID->Step();
      if (!found) return Fail(found.error());
      if (*found) project(*rowByID, key);  // always found: the key came from the same snapshot
    }
    return {};
  };
  for (const auto& job : *jobs) {
    visitor.BeginJob(job);
    if (auto st = keeps ? visitKept(job) : scan(job); !st) return Fail(st.error());
    visitor.EndJob(job);
  }
  return {};
}

Result<records::RenovateJob> SQLiteJobStore::GetRenovateJob(const Context& ctx, std::string_view jobName) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  // readJobs takes a pointer to a std::string, hence the copy of the view.
  std::string name(jobName);
  auto jobs = readJobs(**reader, &name);
  if (!jobs) return Fail(jobs.error());
  // Only here does an absent job become an error; readJobs reports it as an empty list.
  if (jobs->empty()) return Fail(ErrNotFound());
  return std::move(jobs->front());
}

Status SQLiteJobStore::UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                              const std::optional<records::RenovateExecutionOptions>& options) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // Missing options count as debug off, so passing nullopt clears a debug mode set earlier.
  std::int64_t debug = (options && options->Debug) ? 1 : 0;
  return db_.ExecWrite("UPDATE renovate_jobs SET debug_mode = ? WHERE name = ?", {debug, std::string_view(job.Name)});
}

Status SQLiteJobStore::UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) {
  if (auto st = ContextStatus(ctx); !st) return st;
  // Only the main switch changes. The authentication and sync columns keep their values, so
  // switching webhooks off and on again brings back the settings they had.
  return db_.ExecWrite("UPDATE renovate_jobs SET webhook_enabled = ? WHERE name = ?",
                       {std::int64_t{enabled ? 1 : 0}, std::string_view(job.Name)});
}

Status SQLiteJobStore::SyncWebhooks(const Context&, const RenovateJobIdentifier& job,
                                    const std::vector<std::string>& removed) {
  logger_.Info("SyncWebhooks called (not implemented in state store)",
               {{"job", job.Name}, {"removed", removed.size()}});
  return {};
}

Status SQLiteJobStore::CleanupWebhooks(const Context&, const RenovateJobIdentifier& job) {
  logger_.Info("CleanupWebhooks called (not implemented in state store)", {{"job", job.Name}});
  return {};
}

}  // namespace brasklet::statestore
