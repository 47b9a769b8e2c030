/*
 * Keeps Renovate jobs, their projects, run logs, run history, discovery states and settings in one
 * SQLite database. Open connects a writer and a reader, brings the schema up to date, seeds a
 * first job and loads the webhook secret before it hands the store out. From then on writes take
 * turns on the one write connection under writeMu_, while reads lease connections from a pool and
 * log streams lease theirs from a second one. Steps that must agree share a transaction, which
 * rolls back when an error returns early. A project's status moves through SQL that tests the
 * stored state in the same statement that changes it, so triggers, runs and cancellations may
 * arrive in different orders.
 */
#include "statestore/SQLiteStore.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "core/Encoding.h"
#include "statestore/Migrations.h"
#include "statestore/StoreHelpers.h"
#include "statestore/WebhookSignatures.h"

namespace brasklet::statestore {
namespace {

// readJobs takes these columns by position, 0 for name up to 16 for debug_mode, so a column added
// in the middle shifts the numbers there. The text ends without a WHERE because readJobs may
// append one.
constexpr std::string_view kJobColumns =
    "SELECT name, schedule, image, platform, endpoint, discovery_filters, discover_topics, skip_forks, "
    "skip_pending_deletion, secret_ref, extra_env, parallelism, webhook_enabled, webhook_auth_enabled, "
    "webhook_sync_enabled, allowed_groups, debug_mode FROM renovate_jobs";

// loadProjects reads these by position, 0 to 8, and appends either a further condition or an ORDER
// BY, so the text has to end inside its WHERE clause.
constexpr std::string_view kProjectColumns =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success FROM projects WHERE job_name = ?";
// The job list's rows: the same columns with the row's key (ProjectRowKey) after them, a job's in name order
// or one by its id; and a job's keys alone, in the same order, which the index holds.
constexpr std::string_view kJobListRows =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success, id, rev FROM projects WHERE job_name = ? ORDER BY full_name";
// The columns stand in the same order as in kJobListRows, because one lambda in
// VisitRenovateJobsRaw turns the rows of both statements into views. A change to one list belongs
// in the other too.
constexpr std::string_view kJobListRowByID =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success, id, rev FROM projects WHERE id = ?";
// The ORDER BY has to match kJobListRows: a visitor then gets a job's projects in the same order
// whether they come from the full scan or key by key.
constexpr std::string_view kJobListKeys = "SELECT id, rev FROM projects WHERE job_name = ? ORDER BY full_name";

// Ends a read transaction on every way out, unless told the transaction has found an owner.
class readTransactionEnd {
 public:
  // To be created right after BEGIN has succeeded. The connection is kept as a bare pointer, so
  // its lease must be declared earlier and thus outlive this object.
  explicit readTransactionEnd(SqliteConnection& conn) : conn_(&conn) {}
  ~readTransactionEnd() {
    // A read transaction has nothing to lose, so ROLLBACK just ends its snapshot. The result is
    // dropped because a destructor has no caller to report to.
    if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
  }
  // A copy would send a second ROLLBACK for the same transaction.
  readTransactionEnd(const readTransactionEnd&) = delete;
  readTransactionEnd& operator=(const readTransactionEnd&) = delete;
  // After this call the new owner must end the transaction itself, as storedLogReader does in its
  // Close.
  void Dismiss() { conn_ = nullptr; }

 private:
  SqliteConnection* conn_;
};

// Every project update binds the same eight values: status, last_run, duration, renovate_result_status,
// pr_activity, log_issues, job_name, full_name. Which statement writes them depends on the status, so that
// the check of the current state and the write are one statement (SET expressions see the row as it was).
constexpr std::string_view kUpdateProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6 WHERE job_name = ?7 AND full_name = ?8";

// A trigger. A running project only takes note (its run's exit leaves it "scheduled"); any other is
// scheduled. One whose cancelled container may still be stopping keeps the note as well, so that the
// "cancelled" that run writes at its exit does not bury this trigger.
constexpr std::string_view kScheduleProject =
    "UPDATE projects SET "
    "rerun_requested = CASE WHEN status IN ('running', 'cancelled') THEN 1 ELSE 0 END, "
    "last_run = CASE WHEN status = 'running' THEN last_run ELSE ?2 END, "
    "duration = CASE WHEN status = 'running' THEN duration ELSE ?3 END, "
    "renovate_result_status = CASE WHEN status = 'running' THEN renovate_result_status ELSE ?4 END, "
    "pr_activity = CASE WHEN status = 'running' THEN pr_activity ELSE ?5 END, "
    "log_issues = CASE WHEN status = 'running' THEN log_issues ELSE ?6 END, "
    "status = CASE WHEN status = 'running' THEN status ELSE ?1 END "
    "WHERE job_name = ?7 AND full_name = ?8";

// The cron hand-over: a running project is left as it is, without a note (the schedule is not a trigger).
constexpr std::string_view kScheduleIdleProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6, "
    "rerun_requested = CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END "
    "WHERE job_name = ?7 AND full_name = ?8 AND status <> 'running'";

// A run starts: the note of the trigger it answers is used up. An adopted run (stored "running" already)
// keeps the note of a trigger that came while it ran.
constexpr std::string_view kStartProject =
    "UPDATE projects SET status = ?1, last_run = ?2, duration = ?3, renovate_result_status = ?4, "
    "pr_activity = ?5, log_issues = ?6, "
    "rerun_requested = CASE WHEN status = 'running' THEN rerun_requested ELSE 0 END "
    "WHERE job_name = ?7 AND full_name = ?8";

// A run's final status: its results are stored as usual, but a noted trigger leaves the project "scheduled"
// for one more run. The note stays until that run starts: a "cancelled" written twice for one run (the cancel
// is written again before its container is stopped) must not use it up.
constexpr std::string_view kFinishProject =
    "UPDATE projects SET status = CASE WHEN rerun_requested = 1 THEN 'scheduled' ELSE ?1 END, "
    "last_run = ?2, duration = ?3, renovate_result_status = ?4, pr_activity = ?5, log_issues = ?6 "
    "WHERE job_name = ?7 AND full_name = ?8";

// Chooses by the status to be written; the stored one is tested inside the SQL. Example: a running
// project gets a trigger, so kScheduleProject leaves it 'running' and sets rerun_requested to 1.
// Its run ends as completed, and kFinishProject stores 'scheduled' instead. The next run starts
// through kStartProject, which finds 'scheduled' and sets the note back to 0. The cron's
// kScheduleIdleProject is not chosen here; MarkProjectsScheduled uses it directly.
std::string_view updateStatementFor(const records::RenovateProjectStatus& status) {
  if (status == records::ProjectState::Scheduled) return kScheduleProject;
  if (status == records::ProjectState::Running) return kStartProject;
  // All three ways a run can end must honour the note of a trigger, or a trigger that came during
  // a failed or cancelled run would be lost.
  if (status == records::ProjectState::Completed || status == records::ProjectState::Failed ||
      status == records::ProjectState::Cancelled) {
    return kFinishProject;
  }
  // Any other status is written as given and leaves rerun_requested as it is.
  return kUpdateProject;
}

// The hint that ensureWebhookSecret logs spells this key out inside a shell command, so the two
// have to change together.
constexpr std::string_view kWebhookSecretKey = "webhook_secret";

// Looks at the context once. Methods call it before they lease a connection or take the write
// lock, so a request that is already cancelled costs no database work; a statement under way is
// not interrupted by it.
Status contextStatus(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// The time columns the service writes: RFC 3339 with seconds, UTC.
std::string nowColumn(const Clock& clock) { return FormatRFC3339(clock.Now()); }

// Two hex digits come out per random byte, so the 20 bytes asked for by ensureWebhookSecret give a
// secret of 40 characters. The byte count must fit an int, which is what RAND_bytes takes.
Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes reports success with 1 and failure with 0 or -1, so a plain test for non-zero would
  // take -1 as success.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Fail(Error(text));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // The high four bits go first: the byte 0xaf gives kHex[10] and then kHex[15], which is "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

}  // namespace

// One project row as read from the eight project columns, before it becomes either record type.
struct SQLiteStore::ProjectRow {
  std::string Name;
  std::string Status;
  std::int32_t Priority = 0;
  // kZeroTime stands both for a NULL column and for a time that could not be parsed; readers of
  // the row cannot tell the two apart.
  Time LastRun = kZeroTime;
  Time LastSuccess = kZeroTime;
  std::optional<std::string> Duration;
  std::optional<std::string> RenovateResultStatus;
  std::optional<records::PRActivity> PRActivity;
  std::optional<records::LogIssues> LogIssues;

  // Moves the strings and reports out, so the row is spent afterwards and can be converted once. A
  // caller that still needs the name copies it first, as UpdateProjectStatusBatched does.
  // LastSuccess has no place in this record and is left behind.
  records::ProjectStatus ToProjectStatus() && {
    records::ProjectStatus p;
    p.Name = std::move(Name);
    p.LastRun = LastRun;
    p.Duration = std::move(Duration);
    p.Status = records::RenovateProjectStatus(std::move(Status));
    p.Priority = Priority;
    p.RenovateResultStatus = std::move(RenovateResultStatus);
    p.PRActivity = std::move(PRActivity);
    p.LogIssues = std::move(LogIssues);
    return p;
  }

  // Spends the row in the same way, but carries LastSuccess along, for the callers that list
  // projects on their own rather than inside a job.
  RenovateProjectStatus ToRow() && {
    RenovateProjectStatus p;
    p.Name = std::move(Name);
    p.Status = records::RenovateProjectStatus(std::move(Status));
    p.LastRun = LastRun;
    p.LastSuccess = LastSuccess;
    p.Priority = Priority;
    p.RenovateResultStatus = std::move(RenovateResultStatus);
    p.Duration = std::move(Duration);
    p.PRActivity = std::move(PRActivity);
    p.LogIssues = std::move(LogIssues);
    return p;
  }
};

// ---- opening and closing ----

SQLiteStore::SQLiteStore(std::string path, Logger logger, const Clock& clock, SqliteConnection writeDB,
                         SqliteConnection firstReader)
    : path_(path),
      logger_(std::move(logger)),
      clock_(&clock),
      writeDB_(std::move(writeDB)),
      readDB_(path, kMaxReadConnections, std::move(firstReader)),
      logReaders_(std::move(path), kMaxLogConnections) {}

// The result of Close has nowhere to go from here. An owner that wants to see a close error calls
// Close itself first; the call here then finds closed_ set and does nothing.
SQLiteStore::~SQLiteStore() { (void)Close(); }

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& path) {
  return Open(path, DefaultLogger());
}

// The order of the steps matters. The writer opens before the reader, since a read-only SQLite
// connection cannot create a missing database file. Migrations run before the steps that touch
// tables. The webhook tokens are in memory before the store is handed out, so requests can be
// checked without reading the setting again.
Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& path, Logger logger, const Clock& clock) {
  // A missing folder is not created: it most likely means a data volume that is not mounted, and starting on
  // a new, empty database (with a new webhook secret) there would hide that.
  auto writeDB = SqliteConnection::Open(path, SqliteConnection::Mode::ReadWrite);
  if (!writeDB) return Fail(Error::Wrap("open write db", writeDB.error()));
  auto readDB = SqliteConnection::Open(path, SqliteConnection::Mode::ReadOnly);
  if (!readDB) return Fail(Error::Wrap("open read db", readDB.error()));  // writeDB closes on the way out

  std::unique_ptr<SQLiteStore> store(new SQLiteStore(path, std::move(logger), clock, std::move(*writeDB),
                                                     std::move(*readDB)));
  // From here on the store's destructor closes both connections on every failure path.
  if (auto st = RunMigrations(store->writeDB_, Migrations()); !st) {
    return Fail(Error::Wrap("run migrations", st.error()));
  }
  // SetHistoryKeep turns a value below 1 into the default, so BRASKLET_HISTORY_KEEP=0 does not
  // mean that no history is kept.
  store->SetHistoryKeep(envOrDefaultInt("BRASKLET_HISTORY_KEEP", kDefaultHistoryKeep));
  if (auto st = store->seedDefaultJob(); !st) return Fail(Error::Wrap("seed default job", st.error()));
  if (auto st = store->ensureWebhookSecret(); !st) return Fail(Error::Wrap("ensure webhook secret", st.error()));
  // A discovery found 'running' at this point is taken as left over from a process that has ended.
  // Unlike the steps above, a failure is only logged, because the store can work with a stale
  // discovery state.
  if (auto st = store->ResetOrphanedDiscoveryStatus(Context::Background()); !st) {
    store->logger_.Warn("failed to reset orphaned discovery status", {{"error", st.error()}});
  }
  return store;
}

// Closes the two reader pools and then the writer, going on when one of them fails, and reports
// the first error in that order. closed_ is set before the work starts, so a second call returns
// success at once, even after a first call that failed.
Status SQLiteStore::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  Status readStatus = readDB_.Close();
  // The log pool's error is kept only when the first pool closed without one; closing it is not
  // skipped in either case.
  if (Status logStatus = logReaders_.Close(); !logStatus && readStatus) readStatus = logStatus;
  Status writeStatus;
  {
    // Waits for a write in progress to finish, so the connection is not closed in the middle of a
    // transaction. closeMu_ is taken before writeMu_ here, and the write helpers take only
    // writeMu_, so the two locks cannot wait for each other.
    std::lock_guard lock(writeMu_);
    writeStatus = writeDB_.Close();
  }
  if (!readStatus) return readStatus;
  return writeStatus;
}

// The environment describes just the first job of an empty database. Once renovate_jobs has a row,
// changing these variables does not change a stored job.
Status SQLiteStore::seedDefaultJob() {
  std::string schedule = envOrDefault("BRASKLET_CRON_SCHEDULE", "0 */4 * * *");
  std::string image = envOrDefault("BRASKLET_IMAGE", "renovate/renovate:latest");
  std::string platform = envOrDefault("RENOVATE_PLATFORM", "forgejo");
  std::string endpoint = envOrDefault("BRASKLET_PLATFORM_ENDPOINT", "");
  // Lists are stored as JSON text, which readJobs turns back into a list with parseStringList.
  std::string filters = commaSepToJSON(envOrDefault("BRASKLET_DISCOVERY_FILTERS", ""));
  std::string topics = commaSepToJSON(envOrDefault("BRASKLET_DISCOVER_TOPICS", ""));
  std::int64_t skipForks = boolToInt(envOrDefault("BRASKLET_SKIP_FORKS", ""));
  std::int64_t parallelism = envOrDefaultInt("BRASKLET_PARALLELISM", 2);
  std::int64_t webhookEnabled = boolToIntDefault(envOrDefault("BRASKLET_WEBHOOK_ENABLED", ""), 1);

  bool seeded = false;
  // The count and the insert are one write transaction: a second process opening the same new database
  // waits for the first one's job and then finds it, instead of inserting "default" again.
  auto st = withWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    {
      // The block around this SELECT ends the statement before the insert and the commit, so no
      // read is still open on the connection by then.
      auto count = conn.Prepare("SELECT COUNT(*) FROM renovate_jobs");
      if (!count) return Fail(count.error());
      auto row = count->Step();
      if (!row) return Fail(row.error());
      if (*row && count->Int(0) > 0) return {};  // rolled back: nothing was written
    }
    // The columns not named here, such as secret_ref, extra_env and allowed_groups, take the
    // defaults of the schema.
    auto insert = conn.Prepare(
        "INSERT INTO renovate_jobs (name, schedule, image, platform, endpoint, discovery_filters, discover_topics, "
        "skip_forks, parallelism, webhook_enabled, webhook_auth_enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The values follow the order of the column list above. The closing 1 is webhook_auth_enabled:
    // the seeded job starts with webhook authentication on, whatever the environment says.
    Status inserted = insert ? insert->Bind({std::string_view("default"), std::string_view(schedule),
                                             std::string_view(image), std::string_view(platform),
                                             std::string_view(endpoint), std::string_view(filters),
                                             std::string_view(topics), skipForks, parallelism, webhookEnabled,
                                             std::int64_t{1}})
                             : Fail(insert.error());
    // inserted carries the first error of Prepare, Bind and Run, so that a later step is skipped
    // and one check below wraps them all with the same text.
    if (inserted) inserted = insert->Run();
    if (!inserted) return Fail(Error::Wrap("inserting default job", inserted.error()));
    if (auto committed = tx->Commit(); !committed) return Fail(Error::Wrap("inserting default job", committed.error()));
    // Set only after the commit, so the log message below speaks of a job that is really stored.
    seeded = true;
    return {};
  });
  if (!st) return st;
  if (seeded) {
    logger_.Info("seeded default renovate job", {{"platform", platform}, {"endpoint", endpoint}, {"image", image}});
  }
  return {};
}

// The environment variable wins over the stored secret, and a stored secret over a generated one.
// On a new database with the variable set, a random secret is stored first and then replaced by
// the variable's value. That value stays in the settings table, so it remains in force when the
// variable is taken away later.
Status SQLiteStore::ensureWebhookSecret() {
  std::string secret;
  bool generated = false;
  // Read and, when missing, generated and stored in one write transaction: of two processes opening the same
  // new database at once, the second finds the first one's secret instead of replacing it with its own.
  auto st = withWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(Error::Wrap("reading webhook_secret setting", tx.error()));
    {
      auto read = conn.Prepare("SELECT value FROM settings WHERE key = ?");
      // Each conditional hands an earlier error on, so the single check of row covers Prepare,
      // Bind and Step, and read is not used after a failed Prepare.
      Status bound = read ? read->Bind({kWebhookSecretKey}) : Fail(read.error());
      auto row = bound ? read->Step() : Result<bool>(Fail(bound.error()));
      if (!row) return Fail(Error::Wrap("reading webhook_secret setting", row.error()));
      if (*row) {
        secret = read->Text(0);
        return {};  // nothing written; the transaction rolls back
      }
    }
    auto fresh = randomHex(20);
    if (!fresh) return Fail(Error::Wrap("generating webhook secret", fresh.error()));
    auto store = conn.Prepare(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    Status stored = store ? store->Bind({kWebhookSecretKey, std::string_view(*fresh)}) : Fail(store.error());
    if (stored) stored = store->Run();
    if (stored) stored = tx->Commit();
    if (!stored) return Fail(Error::Wrap("storing generated webhook secret", stored.error()));
    // Handed out only after the commit: a secret that was not stored must not become active, as it
    // would be gone after a restart.
    secret = std::move(*fresh);
    generated = true;
    return {};
  });
  if (!st) return st;

  // An empty variable counts the same as one that is not set.
  std::string fromEnv = envOrDefault("BRASKLET_WEBHOOK_SECRET", "");
  if (!fromEnv.empty()) {
    // Has to stand outside the lambda above. SetSetting takes the write lock through execWrite,
    // and inside withWriter that lock is already held.
    if (auto st = SetSetting(kWebhookSecretKey, fromEnv); !st) {
      return Fail(Error::Wrap("storing envvar webhook secret", st.error()));
    }
    logger_.Warn("webhook secret overridden by BRASKLET_WEBHOOK_SECRET envvar");
    secret = fromEnv;
  }

  // A secret generated a moment ago but replaced by the variable falls into the second case and is
  // reported as "envvar". The generated secret is logged masked, with a command by which the
  // operator can read it in full.
  if (generated && fromEnv.empty()) {
    logger_.Info("webhook secret active",
                 {{"source", "auto-generated"},
                  {"secret", maskSecretList(secret)},
                  {"hint", fmt::format("retrieve with: sqlite3 {} \"SELECT value FROM settings WHERE key='webhook_secret'\"",
                                       path_)}});
  } else if (!fromEnv.empty()) {
    logger_.Info("webhook secret active", {{"source", "envvar"}});
  } else {
    logger_.Info("webhook secret active", {{"source", "database"}, {"secret", maskSecretList(secret)}});
  }

  // One setting can hold several tokens, which lets an old and a new one be accepted side by side.
  // The checks below go through this list and not through the settings table.
  webhookTokens_ = splitWebhookTokens(secret);
  return {};
}

// ---- settings ----

Result<std::optional<std::string>> SQLiteStore::GetSetting(std::string_view key) {
  // reader is declared before stmt, so the statement is finalized before its connection goes back
  // to the pool. The other read methods keep the same order for the same reason.
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({key}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // A missing key is an answer and not an error. The caller can tell it from a key stored with
  // empty text, which comes back as an optional that holds an empty string.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

// Inserts or overwrites in one statement, so no lookup is needed first. updated_at gets SQLite's
// own UTC text with a blank between date and time, not the RFC 3339 form of nowColumn; the two
// kinds do not compare correctly as text.
Status SQLiteStore::SetSetting(std::string_view key, std::string_view value) {
  return execWrite(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value});
}

// Returns the value in force, which is the caller's only when the key was not there before. Use
// SetSetting to replace a value.
Result<std::string> SQLiteStore::EnsureSetting(std::string_view key, std::string_view value) {
  // The insert and the read back share the write lock and connection, so the value read is the one that won,
  // whichever process inserted it.
  return withWriter([&](SqliteConnection& conn) -> Result<std::string> {
    // With OR IGNORE an existing row is left whole, including its updated_at, and the statement
    // still succeeds.
    auto insert = conn.Prepare("INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))");
    if (!insert) return Fail(insert.error());
    if (auto st = insert->Bind({key, value}); !st) return Fail(st.error());
    if (auto st = insert->Run(); !st) return Fail(st.error());
    auto read = conn.Prepare("SELECT value FROM settings WHERE key = ?");
    if (!read) return Fail(read.error());
    if (auto st = read->Bind({key}); !st) return Fail(st.error());
    auto row = read->Step();
    if (!row) return Fail(row.error());
    // No transaction spans the insert and the read, so another process could delete the row
    // between them; that case ends here instead of returning an empty value.
    if (!*row) return Fail(Errorf("setting {} vanished after it was stored", key));
    return read->Text(0);
  });
}

// ---- write helpers ----

template <class F>
auto SQLiteStore::withWriter(F&& fn) -> decltype(fn(std::declval<SqliteConnection&>())) {
  // The lock is held until fn returns, so a whole transaction inside fn keeps other writers of
  // this store out. fn must not call SetSetting, execWrite or anything else that comes back here,
  // because it would wait for a lock its own thread holds.
  std::lock_guard lock(writeMu_);
  return fn(writeDB_);
}

// Runs one statement, which SQLite commits by itself; work of several statements needs withWriter
// and a SqliteTransaction. changed is written only on success, so callers start it at 0.
Status SQLiteStore::execWrite(std::string_view sql, std::initializer_list<SqlValue> values, std::int64_t* changed) {
  return withWriter([&](SqliteConnection& conn) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind(values); !st) return st;
    if (auto st = stmt->Run(); !st) return st;
    // Read while the lock is still held: the count belongs to the connection, and the next write
    // would replace it.
    if (changed != nullptr) *changed = conn.Changes();
    return {};
  });
}

// ---- reading jobs and projects ----

Result<std::vector<SQLiteStore::ProjectRow>> SQLiteStore::loadProjects(SqliteConnection& conn, std::string_view jobName,
                                                                       const records::RenovateProjectStatus* state) {
  // A null state reads all projects of the job. With a state the rows are filtered, and no order
  // is asked for.
  std::string sql(kProjectColumns);
  // A job's whole list is in name order, as the job list's visit hands it out.
  sql += state != nullptr ? " AND status = ?" : " ORDER BY full_name";
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  Status bound = state != nullptr ? stmt->Bind({jobName, std::string_view(state->str())}) : stmt->Bind({jobName});
  if (!bound) return Fail(bound.error());

  std::vector<ProjectRow> rows;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    // The row is built anew in each round, so a column that is NULL or does not parse keeps its
    // default instead of a value from the row before.
    ProjectRow row;
    row.Name = stmt->Text(0);
    row.Status = stmt->Text(1);
    row.Priority = static_cast<std::int32_t>(stmt->Int(2));
    // Values that do not parse are dropped silently: a damaged column must not hide the project.
    if (!stmt->IsNull(3)) {
      if (auto t = ParseRFC3339(stmt->Bytes(3))) row.LastRun = *t;
    }
    // NULL stays distinct from empty text here: a project without a recorded duration has no value
    // at all.
    row.Duration = stmt->NullableTextColumn(4);
    row.RenovateResultStatus = stmt->NullableTextColumn(5);
    if (!stmt->IsNull(6)) {
      if (auto a = records::ParsePRActivity(stmt->Bytes(6))) row.PRActivity = std::move(*a);
    }
    if (!stmt->IsNull(7)) {
      if (auto l = records::ParseLogIssues(stmt->Bytes(7))) row.LogIssues = std::move(*l);
    }
    if (!stmt->IsNull(8)) {
      if (auto t = ParseRFC3339(stmt->Bytes(8))) row.LastSuccess = *t;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A null onlyName reads all jobs in the table's scan order, on which ListWebhookRoutes also
// counts. With withProjects false the projects stay empty, which saves one query per job.
Result<std::vector<records::RenovateJob>> SQLiteStore::readJobs(SqliteConnection& conn, const std::string* onlyName,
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

    // A list that does not parse leaves out as it was, which is empty in a new job, and logs a
    // warning that names the job. One damaged column thus does not take the job, or the whole
    // listing, away.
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
    // Handled like the lists: on bad JSON the job goes on without extra environment variables and
    // a warning is logged.
    if (auto env = parseEnvList(stmt->Bytes(10))) {
      spec.ExtraEnv = std::move(*env);
    } else {
      logger_.Warn("failed to unmarshal extra_env JSON", {{"job", job.Name}, {"error", env.error()}});
    }
    spec.Parallelism = static_cast<std::int32_t>(stmt->Int(11));
    // With webhooks off the Webhook record stays unset, so the authentication and sync switches do
    // not show, though their columns keep their values and count again once webhooks are turned
    // on.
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

  // No transaction is opened here, so a write may fall between the job query and the project
  // queries. A caller that needs both from the same moment opens one around the call, as
  // VisitRenovateJobsRaw does.
  if (!withProjects) return jobs;
  // Projects are read after the job rows so that only one statement is open on the connection at a time.
  for (auto& job : jobs) {
    auto rows = loadProjects(conn, job.Name, nullptr);
    if (!rows) return Fail(rows.error());
    job.Status.Projects.reserve(rows->size());
    for (auto& row : *rows) job.Status.Projects.push_back(std::move(row).ToProjectStatus());
  }
  return jobs;
}

Result<std::vector<RenovateJobIdentifier>> SQLiteStore::ListRenovateJobs(const Context& ctx) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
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

Result<std::vector<records::RenovateJob>> SQLiteStore::ListRenovateJobsFull(const Context& ctx) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  return readJobs(**reader, nullptr);
}

// The jobs come back without their projects. An empty project list in these records says nothing
// about how many a job has.
Result<std::vector<records::RenovateJob>> SQLiteStore::ListRenovateJobSpecs(const Context& ctx) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  return readJobs(**reader, nullptr, false);
}

// One query answers, for all jobs at once, whether the project belongs to them, without loading
// project lists. Jobs with webhooks off or without the project are in the result as well, with
// their flags false, so the caller does the choosing.
Result<std::vector<WebhookJobRoute>> SQLiteStore::ListWebhookRoutes(const Context& ctx, std::string_view project) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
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

// Hands jobs and project rows to the visitor while they are read, so the whole list is not held in
// memory. An error or a cancelled context can end the visit after BeginJob without the matching
// EndJob, so what a visitor has gathered is complete only when this returns success.
Status SQLiteStore::VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  SqliteConnection& conn = **reader;
  // One snapshot: the jobs and their rows agree.
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  // Declared after the lease and before the statements, so on the way out the statements end
  // first, then the snapshot, and then the connection goes back.
  readTransactionEnd end(conn);
  auto jobs = readJobs(conn, nullptr, false);
  if (!jobs) return Fail(jobs.error());
  // Keeps NULL apart from empty text without copying the column.
  auto nullable = [](SqliteStatement& stmt, int column) -> std::optional<std::string_view> {
    if (stmt.IsNull(column)) return std::nullopt;
    return stmt.Bytes(column);
  };
  auto rows = conn.Prepare(kJobListRows);
  if (!rows) return Fail(rows.error());
  // A reader that went away ends the visit within a few hundred rows.
  auto checkContext = [&](std::size_t n) -> Status {
    // The callers count from 1, so the context is looked at on rows 256, 512 and so on, and small
    // jobs do not pay for it.
    if (n % 256 == 0) return contextStatus(ctx);
    return {};
  };
  const bool keeps = visitor.KeepsRows();
  auto project = [&](SqliteStatement& stmt, const ProjectRowKey& key) {
    // The views point into the statement's current row, which SQLite keeps only until the next
    // Step or Bind. A visitor must copy whatever it wants to use after this call.
    visitor.Project(RawProjectView{.Name = stmt.Bytes(0),
                                   .Status = stmt.Bytes(1),
                                   .LastRun = stmt.Bytes(3),
                                   .LastSuccess = stmt.Bytes(8),
                                   .Priority = static_cast<std::int32_t>(stmt.Int(2)),
                                   .RenovateResultStatus = nullable(stmt, 5),
                                   .Duration = nullable(stmt, 4),
                                   .PRActivityJSON = nullable(stmt, 6),
                                   .LogIssuesJSON = nullable(stmt, 7),
                                   .Key = key});
  };
  // Every row of the job, read in one pass.
  auto scan = [&](const records::RenovateJob& job) -> Status {
    // One prepared statement serves all jobs; binding the next name starts it again.
    if (auto st = rows->Bind({std::string_view(job.Name)}); !st) return st;
    for (std::size_t n = 1;; ++n) {
      if (auto st = checkContext(n); !st) return st;
      auto more = rows->Step();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      const ProjectRowKey key{.Id = rows->Int(9), .Revision = rows->Int(10)};
      // A row the visitor already holds is announced by its key alone, in its place in the name
      // order, so the visitor can put its own copy there.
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
    // Prepared when the first job is visited and reused for the rest. A visitor that keeps no rows
    // does not come here, so these two statements are not prepared for it.
    if (!keys) {
      auto k = conn.Prepare(kJobListKeys);
      if (!k) return Fail(k.error());
      auto r = conn.Prepare(kJobListRowByID);
      if (!r) return Fail(r.error());
      keys.emplace(std::move(*k));
      rowByID.emplace(std::move(*r));
    }
    if (auto st = keys->Bind({std::string_view(job.Name)}); !st) return st;
    // The buffer is shared by all jobs to reuse its memory, so the keys of the job before must go
    // first.
    jobKeys.clear();
    std::size_t held = 0;
    for (std::size_t n = 1;; ++n) {
      if (auto st = checkContext(n); !st) return st;
      auto more = keys->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      const ProjectRowKey key{.Id = keys->Int(0), .Revision = keys->Int(1)};
      const bool holds = visitor.Holds(key);
      // The answer is stored with the key, so the loop below goes by the same answers that were
      // counted here.
      jobKeys.emplace_back(key, holds);
      if (holds) ++held;
    }
    // Goes row by row while at most a quarter of the rows is missing. With 100 rows and 75 held,
    // 25 * 4 is not above 100, so the 25 are fetched singly; with 74 held, 104 is above 100 and
    // one scan reads the job. A job without projects gives 0 > 0, and the loop below has nothing
    // to do.
    if ((jobKeys.size() - held) * 4 > jobKeys.size()) return scan(job);
    for (std::size_t n = 0; n < jobKeys.size(); ++n) {
      // n starts at 0 in this loop; adding 1 keeps the same rhythm of checks as in the loops that
      // count from 1.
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

// Reads one job with its projects. An unknown name gives ErrNotFound, in contrast to the list
// methods, where finding nothing is an empty result.
Result<records::RenovateJob> SQLiteStore::GetRenovateJob(const Context& ctx, std::string_view jobName) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  std::string name(jobName);
  auto jobs = readJobs(**reader, &name);
  if (!jobs) return Fail(jobs.error());
  if (jobs->empty()) return Fail(ErrNotFound());
  return std::move(jobs->front());
}

// No options at all counts as debug off. The number of changed rows is not asked for, so an
// unknown job name changes nothing and still returns success.
Status SQLiteStore::UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                           const std::optional<records::RenovateExecutionOptions>& options) {
  if (auto st = contextStatus(ctx); !st) return st;
  std::int64_t debug = (options && options->Debug) ? 1 : 0;
  return execWrite("UPDATE renovate_jobs SET debug_mode = ? WHERE name = ?", {debug, std::string_view(job.Name)});
}

// Switches webhooks alone and leaves the authentication and sync columns alone. As above, an
// unknown job is not reported.
Status SQLiteStore::UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) {
  if (auto st = contextStatus(ctx); !st) return st;
  return execWrite("UPDATE renovate_jobs SET webhook_enabled = ? WHERE name = ?",
                   {std::int64_t{enabled ? 1 : 0}, std::string_view(job.Name)});
}

Status SQLiteStore::SyncWebhooks(const Context&, const RenovateJobIdentifier& job,
                                 const std::vector<std::string>& removed) {
  logger_.Info("SyncWebhooks called (not implemented in state store)",
               {{"job", job.Name}, {"removed", removed.size()}});
  return {};
}

Status SQLiteStore::CleanupWebhooks(const Context&, const RenovateJobIdentifier& job) {
  logger_.Info("CleanupWebhooks called (not implemented in state store)", {{"job", job.Name}});
  return {};
}

// ---- projects ----

Result<std::vector<RenovateProjectStatus>> SQLiteStore::GetProjectsForRenovateJob(const Context& ctx,
                                                                                  const RenovateJobIdentifier& job) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  // An unknown job simply has no rows, so the caller gets an empty list and not ErrNotFound.
  auto rows = loadProjects(**reader, job.Name, nullptr);
  if (!rows) return Fail(rows.error());
  std::vector<RenovateProjectStatus> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row).ToRow());
  return out;
}

// Asks the database for the one status instead of filtering the full list. The order of the result
// is not fixed, in contrast to GetProjectsForRenovateJob.
Result<std::vector<RenovateProjectStatus>> SQLiteStore::GetProjectsByStatus(const Context& ctx,
                                                                            const RenovateJobIdentifier& job,
                                                                            const records::RenovateProjectStatus& state) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  auto rows = loadProjects(**reader, job.Name, &state);
  if (!rows) return Fail(rows.error());
  std::vector<RenovateProjectStatus> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row).ToRow());
  return out;
}

// Writes one project's status together with its results. With a history entry, the status and the
// run's records are committed as one, so a reader cannot see a finished project whose run is
// missing. The duration, result and reports are replaced rather than merged, except when a trigger
// meets a running project, whose values the SQL keeps.
Status SQLiteStore::UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                                        const RenovateStatusUpdate& update) {
  if (auto st = contextStatus(ctx); !st) return st;
  std::string now = nowColumn(*clock_);
  // Both reports are turned into JSON before the lock is taken: a report that cannot be encoded
  // fails with nothing written, and the writer is not held meanwhile.
  auto activity = nullableJSON(update.PRActivity);
  if (!activity) return Fail(activity.error());
  auto issues = nullableJSON(update.LogIssues);
  if (!issues) return Fail(issues.error());

  std::int64_t changed = 0;
  if (update.History) {
    auto st = withWriter([&](SqliteConnection& conn) -> Status {
      auto tx = SqliteTransaction::Begin(conn);
      if (!tx) return Fail(tx.error());
      auto stmt = conn.Prepare(updateStatementFor(update.Status));
      if (!stmt) return Fail(stmt.error());
      auto st = stmt->Bind({std::string_view(update.Status.str()), std::string_view(now),
                            NullableText(update.Duration), NullableText(update.RenovateResultStatus),
                            NullableText(*activity), NullableText(*issues), std::string_view(job.Name), project});
      if (st) st = stmt->Run();
      if (!st) return st;
      // Must be read before appendHistory, whose own inserts would replace the count.
      changed = conn.Changes();
      if (changed == 0) return {};  // no project row: the transaction rolls back as it goes out of scope
      if (st = appendHistory(conn, job.Name, project, *update.History); !st) return st;
      return tx->Commit();
    });
    if (!st) return st;
    // The lambda ends without an error when no row matched, so the missing project is turned into
    // one here. No history is written for it.
    if (changed == 0) return Fail(ErrProjectNotFound());
    return {};
  }
  // Without history a single statement does the work, so no explicit transaction is needed.
  auto st = execWrite(updateStatementFor(update.Status),
                      {std::string_view(update.Status.str()), std::string_view(now), NullableText(update.Duration),
                       NullableText(update.RenovateResultStatus), NullableText(*activity), NullableText(*issues),
                       std::string_view(job.Name), project},
                      &changed);
  if (!st) return st;
  // SQLite counts a matched row as changed even when its values stay the same. A trigger that only
  // sets the note on a running project therefore gives 1, and 0 means that no such project exists.
  if (changed == 0) return Fail(ErrProjectNotFound());
  return {};
}

// Inside the transaction of the project's final write: the run's row, the project's last success, and the
// drop of its runs beyond the kept number. The drop walks the (job, project) index from the newest run, so it
// reads at most the kept number of entries.
Status SQLiteStore::appendHistory(SqliteConnection& conn, std::string_view jobName, std::string_view project,
                                  const records::RunHistoryEntry& run) {
  // The caller owns the transaction. Each step here returns its error at once, and the caller then
  // rolls back the status write together with the steps already done.
  std::string started = FormatRFC3339(run.StartedAt);
  std::string finished = FormatRFC3339(run.FinishedAt);
  // Keeps an unknown exit code or run time as NULL, since 0 is a real value for both.
  auto opt = [](const std::optional<std::int64_t>& v) -> SqlValue {
    if (!v) return SqlNull{};
    return *v;
  };
  // The names, the placeholders and the bound values are three lists of 18 that must stay in step.
  // Note that PRMerged goes into the column pr_automerged.
  auto ins = conn.Prepare(
      "INSERT INTO execution_history (job_name, project_name, container_id, started_at, finished_at, exit_code, "
      "status, log_snippet, duration_ms, outcome, pr_created, pr_updated, pr_automerged, pr_needs_approval, "
      "pr_unchanged, warn_count, error_count, log_size) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return Fail(ins.error());
  auto st = ins->Bind({jobName, project, std::string_view(run.ContainerID), std::string_view(started),
                       std::string_view(finished), opt(run.ExitCode), std::string_view(run.Status.str()),
                       std::string_view(run.LogSnippet), opt(run.DurationMs), NullableText(run.Outcome),
                       std::int64_t{run.PRCreated}, std::int64_t{run.PRUpdated}, std::int64_t{run.PRMerged},
                       std::int64_t{run.PRNeedsApproval}, std::int64_t{run.PRUnchanged}, std::int64_t{run.Warnings},
                       std::int64_t{run.Errors}, run.LogSize});
  if (st) st = ins->Run();
  if (!st) return st;

  // Counts runs per job, UTC day, status and rounded run time. The drop at the end of this method
  // does not touch these counts, so GetHistorySummary still counts runs whose own rows are gone;
  // PruneHistory removes them by age.
  auto day = conn.Prepare(
      "INSERT INTO execution_history_days (job_name, day, status, duration_s, runs) VALUES (?, ?, ?, ?, 1) "
      "ON CONFLICT (job_name, day, status, duration_s) DO UPDATE SET runs = runs + 1");
  if (!day) return Fail(day.error());
  // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. An unknown run time is
  // stored as -1, which GetHistorySummary leaves out of the median.
  const std::int64_t seconds = run.DurationMs ? (*run.DurationMs + 500) / 1000 : -1;
  // The first ten characters of the finish time are its day, so a run that crosses midnight UTC
  // counts on the day it ended.
  st = day->Bind({jobName, std::string_view(finished).substr(0, 10), std::string_view(run.Status.str()), seconds});
  if (st) st = day->Run();
  if (!st) return st;

  // Failed and cancelled runs leave last_success alone. The times are compared as text, which
  // orders them correctly because they share one format: UTC with whole seconds.
  if (run.Status == records::ProjectState::Completed) {
    // The latest finish counts, whatever order runs are written in.
    auto success = conn.Prepare(
        "UPDATE projects SET last_success = ?1 WHERE job_name = ?2 AND full_name = ?3 "
        "AND (last_success IS NULL OR last_success < ?1)");
    if (!success) return Fail(success.error());
    st = success->Bind({std::string_view(finished), jobName, project});
    if (st) st = success->Run();
    if (!st) return st;
  }

  // Finds the newest run that is too many and deletes it with all older ones. With 3 to keep and
  // the ids 1 to 5, the order is 5, 4, 3, 2, 1; offset 3 lands on 2, so 2 and 1 go. With 3 runs or
  // fewer the inner SELECT yields NULL, the comparison is not true for any row, and nothing is
  // deleted.
  auto prune = conn.Prepare(
      "DELETE FROM execution_history WHERE job_name = ?1 AND project_name = ?2 AND id <= ("
      "SELECT id FROM execution_history WHERE job_name = ?1 AND project_name = ?2 ORDER BY id DESC "
      "LIMIT 1 OFFSET ?3)");
  if (!prune) return Fail(prune.error());
  // SetHistoryKeep lets no value below 1 through, so the offset skips at least the run just
  // inserted and that one stays.
  st = prune->Bind({jobName, project, historyKeep_.load()});
  if (st) st = prune->Run();
  return st;
}

// Picks the projects by the predicate in a read first and writes them afterwards. A project's
// state may change in between; the chosen statement looks at the stored state again, and a project
// deleted meanwhile matches no row and is passed over without an error. update.History is not used
// here.
Status SQLiteStore::UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                               const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) {
  if (auto st = contextStatus(ctx); !st) return st;
  std::vector<std::string> accepted;
  {
    // The block gives the read connection back before the write lock is waited for.
    auto reader = readDB_.Acquire();
    if (!reader) return Fail(reader.error());
    auto rows = loadProjects(**reader, job.Name, nullptr);
    if (!rows) return Fail(rows.error());
    for (auto& row : *rows) {
      // Copied first, because the conversion on the next line moves the name out of the row.
      std::string name = row.Name;
      if (predicate(std::move(row).ToProjectStatus())) accepted.push_back(std::move(name));
    }
  }
  // With nothing accepted there is no need to wait for the writer or to open a transaction.
  if (accepted.empty()) return {};

  std::string now = nowColumn(*clock_);
  auto activity = nullableJSON(update.PRActivity);
  if (!activity) return Fail(activity.error());
  auto issues = nullableJSON(update.LogIssues);
  if (!issues) return Fail(issues.error());

  return withWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    // One statement is prepared and bound again per project, and one commit covers them all:
    // either the whole batch is stored or none of it.
    auto stmt = conn.Prepare(updateStatementFor(update.Status));
    if (!stmt) return Fail(stmt.error());
    for (const auto& name : accepted) {
      auto st = stmt->Bind({std::string_view(update.Status.str()), std::string_view(now),
                            NullableText(update.Duration), NullableText(update.RenovateResultStatus),
                            NullableText(*activity), NullableText(*issues), std::string_view(job.Name),
                            std::string_view(name)});
      if (st) st = stmt->Run();
      if (!st) return st;  // the transaction rolls back as it goes out of scope
    }
    return tx->Commit();
  });
}

// Makes the job's projects match the discovered list. With a and b stored and b, c, c discovered,
// a is deleted, c is inserted once as scheduled, and b keeps its row untouched. An empty list
// removes all projects of the job. The returned names of removed projects come from a hash set, so
// their order means nothing.
Result<std::vector<std::string>> SQLiteStore::ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                                const std::vector<std::string>& discovered) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  std::vector<std::string> removed;
  // The current names are read inside the write transaction: two reconciliations of one job at once (a cron
  // discovery and one from the API, or overlapping firings) then see each other's work instead of both
  // inserting the same new name, which would fail the later one on the unique constraint.
  auto st = withWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    std::unordered_set<std::string> current;
    {
      // The block ends this SELECT before the table it reads is changed.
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

    // Holds views into discovered, which outlives the transaction; as a set it makes the test
    // below cheap for long lists.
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
      // insert reports false for a name already in adding, which is how a second mention is
      // dropped while the order of the list is kept.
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
      std::string now = nowColumn(*clock_);
      // A repository discovered again finds the history it left behind.
      auto ins = conn.Prepare(
          "INSERT INTO projects (job_name, full_name, status, last_run, last_success) VALUES (?1, ?2, ?3, ?4, "
          "(SELECT MAX(finished_at) FROM execution_history "
          "WHERE job_name = ?1 AND project_name = ?2 AND status = 'completed'))");
      if (!ins) return Fail(ins.error());
      for (auto name : added) {
        // A new project starts out scheduled. Its last_run is set to the time of this discovery,
        // though no run has taken place yet.
        auto st = ins->Bind({std::string_view(job.Name), name, std::string_view(records::ProjectState::Scheduled.str()),
                             std::string_view(now)});
        if (st) st = ins->Run();
        if (!st) return st;
      }
    }
    return tx->Commit();
  });
  // The removed names are given out only after the commit, so a caller does not act on deletions
  // that were rolled back.
  if (!st) return Fail(st.error());
  return removed;
}

// Schedules a list of projects for the cron. A name without a project does not stop the others:
// they are committed, and ErrProjectNotFound comes afterwards. That error therefore does not mean
// that nothing was scheduled.
Status SQLiteStore::MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                          const std::vector<std::string>& projects) {
  if (auto st = contextStatus(ctx); !st) return st;
  if (projects.empty()) return {};
  std::string now = nowColumn(*clock_);
  bool missing = false;
  auto st = withWriter([&](SqliteConnection& conn) -> Status {
    // One transaction, so one commit (and one sync) for the whole list.
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    auto stmt = conn.Prepare(kScheduleIdleProject);
    if (!stmt) return Fail(stmt.error());
    // The update changes no row both for a running project and for a missing one; this query tells
    // the two cases apart within the same transaction.
    auto exists = conn.Prepare("SELECT 1 FROM projects WHERE job_name = ? AND full_name = ?");
    if (!exists) return Fail(exists.error());
    for (const auto& name : projects) {
      // The four NULLs clear the duration, result and reports of the last run, so a scheduled
      // project does not show old results.
      auto st = stmt->Bind({std::string_view(records::ProjectState::Scheduled.str()), std::string_view(now), SqlNull{},
                            SqlNull{}, SqlNull{}, SqlNull{}, std::string_view(job.Name), std::string_view(name)});
      if (st) st = stmt->Run();
      if (!st) return st;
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
  if (missing) return Fail(ErrProjectNotFound());
  return {};
}

// Marks a running project as cancelled; stopping its container is not done here. A project that
// exists but is not running gives ErrProjectNotFound, just like one that does not exist.
Status SQLiteStore::CancelProjectJob(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job) {
  if (auto st = contextStatus(ctx); !st) return st;
  std::string containerID;
  auto st = withWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(Error::Wrap("begin cancel transaction", tx.error()));
    {
      // Only informative: without the id the cancellation still goes ahead.
      auto sel = conn.Prepare(
          "SELECT current_container_id FROM projects WHERE job_name = ? AND full_name = ? AND status = 'running'");
      // Has to come before the update, which clears current_container_id. Errors are passed over,
      // since the id is used only for the log message.
      if (sel && sel->Bind({std::string_view(job.Name), project})) {
        if (auto row = sel->Step(); row && *row && !sel->IsNull(0)) containerID = sel->Text(0);
      }
    }
    // Clearing rerun_requested drops a trigger noted before the cancel. One that comes afterwards
    // finds 'cancelled', schedules the project and sets the note again, so when the stopping run
    // writes its own "cancelled", kFinishProject still leaves the project scheduled.
    auto upd = conn.Prepare(
        "UPDATE projects SET status = ?, current_container_id = NULL, rerun_requested = 0 WHERE job_name = ? AND "
        "full_name = ? AND status = 'running'");
    if (!upd) return Fail(upd.error());
    auto run = upd->Bind({std::string_view(records::ProjectState::Cancelled.str()), std::string_view(job.Name), project});
    if (run) run = upd->Run();
    if (!run) return run;
    if (conn.Changes() == 0) return Fail(ErrProjectNotFound());  // rolled back by the transaction's destructor
    if (auto c = tx->Commit(); !c) return Fail(Error::Wrap("commit cancel transaction", c.error()));
    return {};
  });
  if (!st) return st;
  if (!containerID.empty()) {
    logger_.Info("project cancelled, container should be stopped",
                 {{"project", std::string(project)}, {"containerID", containerID}});
  }
  return {};
}

// ---- run logs ----

Status SQLiteStore::StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                     std::string_view logs) {
  if (auto st = contextStatus(ctx); !st) return st;
  // OR REPLACE swaps the old row for the new one, so a project keeps one log, that of the latest
  // store. A stream already open goes on reading the old log from its snapshot. Binding as a blob
  // stores the bytes as they are, whether or not they are valid text.
  return execWrite(
      "INSERT OR REPLACE INTO job_logs (job_name, project_name, log_data, updated_at) VALUES (?, ?, ?, "
      "datetime('now'))",
      {std::string_view(job.Name), project, SqlBlob{logs}});
}

namespace {

// How long a stored log's stream may keep its read transaction open. While it is open, checkpoints cannot
// move past it and the write-ahead log grows; a client reading at any useful speed is done long before.
constexpr Duration kLogSnapshotHold = std::chrono::seconds(2);

// A stored log read in place from the database file, a piece per Read: a log of tens of MiB costs no copy of
// itself in memory. The stream holds one of the store's log connections and reads within one read
// transaction, so it sees the log as it was when the stream began even if a new run replaces it meanwhile.
// A client that takes longer than kLogSnapshotHold gets the rest of the log copied into memory, and the
// transaction ends and the connection goes back.
class storedLogReader final : public ReadCloser {
 public:
  // Expects a lease whose connection has a read transaction open and a blob opened on that same
  // connection. From here on this object ends the transaction.
  storedLogReader(ReadConnectionPool::Lease lease, SqliteBlob blob, const Clock& clock)
      : lease_(std::move(lease)), blob_(std::move(blob)), clock_(clock), openedAt_(clock.Now()) {}
  ~storedLogReader() override { Close(); }

  // Serves from one of two places: the blob while the lease is held, and rest_ afterwards. rest_
  // holds the remainder after letGo, or nothing after Close, so a finished stream reads as ended.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (!lease_) return rest_.Read(buf);
    // The age counts from the opening and not from the last Read, so a client that reads steadily
    // but slowly is moved to memory as well.
    if (clock_.Now() - openedAt_ > kLogSnapshotHold) {
      if (auto st = letGo(); !st) return Fail(st.error());
      return rest_.Read(buf);
    }
    // offset_ does not pass the blob's size, so the subtraction cannot wrap around. The last piece
    // is shorter than the buffer.
    const std::size_t n = std::min(buf.size(), blob_.Size() - offset_);
    if (auto st = blob_.Read(buf.first(n), offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    offset_ += n;
    // The connection goes back together with the last piece, without waiting for another Read or
    // for the client to close. An empty log gets here on its first Read.
    if (offset_ == blob_.Size()) Close();
    return n;
  }

  // The blob closes first because an open blob handle is a read still in progress on the
  // connection; the ROLLBACK and the return of the lease follow in that order. It can run more
  // than once, since the destructor calls it again after a stream has closed itself; an empty
  // lease_ marks that there is nothing left to end.
  void Close() override {
    blob_.Close();
    if (lease_) {
      // The connection goes back without a transaction open.
      (void)(**lease_).Exec("ROLLBACK");
      lease_.reset();
    }
  }

 private:
  // Copies what is left of the log and gives the connection back.
  Status letGo() {
    // The copy is complete before Close gives up the blob. If the read fails, the lease and the
    // offset are unchanged and the error goes to the client.
    std::string rest(blob_.Size() - offset_, '\0');
    if (auto st = blob_.Read(rest, offset_); !st) return Fail(Error::Wrap("read stored log", st.error()));
    Close();
    rest_ = StringReader(std::move(rest));
    return {};
  }

  // Empty once the connection has gone back, which is how Read knows where to take its bytes from.
  std::optional<ReadConnectionPool::Lease> lease_;
  SqliteBlob blob_;
  // Only a reference, so the clock has to outlive the stream.
  const Clock& clock_;
  const Time openedAt_;
  // The number of bytes already handed out from the blob, and thus where letGo starts its copy.
  std::size_t offset_ = 0;
  StringReader rest_{std::string()};
};

}  // namespace

// Streams a project's stored log in place when a log connection is free. No row gives ErrNotFound,
// and a row whose log is NULL gives an empty stream.
Result<std::unique_ptr<ReadCloser>> SQLiteStore::StreamLogsForProject(const Context& ctx,
                                                                      const RenovateJobIdentifier& job,
                                                                      std::string_view project) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto lease = logReaders_.TryAcquire();
  if (!lease) return Fail(lease.error());
  // An empty lease means that all log connections are busy. Rather than wait for a stream of
  // unknown length, the log is copied through the ordinary read pool.
  if (!*lease) return copyProjectLogs(job, project);
  SqliteConnection& conn = ***lease;
  // Pieces of a log pass through once: a small page cache keeps a stream's memory small.
  if (auto st = conn.Exec("PRAGMA cache_size = -1024"); !st) return Fail(st.error());
  // The row is found and its blob opened in one transaction, which then lasts as long as the stream reads.
  if (auto st = conn.Exec("BEGIN"); !st) return Fail(st.error());
  // Covers the returns between BEGIN and the hand-over below, so the connection does not go back
  // to the pool with a transaction open.
  readTransactionEnd end(conn);
  std::int64_t rowid = 0;
  {
    // typeof() reads the value's header only, not the value itself.
    auto stmt = conn.Prepare(
        "SELECT rowid, typeof(log_data) = 'null' FROM job_logs WHERE job_name = ? AND project_name = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind({std::string_view(job.Name), project}); !st) return Fail(st.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound());
    // Answered here because SQLite's incremental blob reading cannot open a NULL value. The stream
    // needs no connection, so the lease goes back at once.
    if (stmt->Int(1) != 0) return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::string()));
    rowid = stmt->Int(0);
  }
  // The open transaction guarantees that the rowid still names the row just found, even if a new
  // log has replaced it in the meantime.
  auto blob = SqliteBlob::Open(conn, "job_logs", "log_data", rowid);
  if (!blob) return Fail(Error::Wrap("open stored log", blob.error()));
  // Only after the blob is open does the stream take the transaction over; before that point an
  // error still has to end it here.
  end.Dismiss();
  return std::unique_ptr<ReadCloser>(
      std::make_unique<storedLogReader>(std::move(**lease), std::move(*blob), *clock_));
}

// The whole log copied into memory, for a stream that found every log connection busy.
Result<std::unique_ptr<ReadCloser>> SQLiteStore::copyProjectLogs(const RenovateJobIdentifier& job,
                                                                  std::string_view project) {
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT log_data FROM job_logs WHERE job_name = ? AND project_name = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({std::string_view(job.Name), project}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound());
  // The bytes belong to the statement, which ends with this method, so the stream gets its own
  // copy.
  return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::string(stmt->Bytes(0))));
}

// ---- discovery states ----

Status SQLiteStore::SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                                       std::optional<Time> startedAt, std::optional<Time> completedAt,
                                       std::string_view errorMessage) {
  if (auto st = contextStatus(ctx); !st) return st;
  std::optional<std::string> started, completed;
  if (startedAt) started = FormatRFC3339(*startedAt);
  if (completedAt) completed = FormatRFC3339(*completedAt);
  // There is one row per job, and the whole state is replaced. A time that is not given clears the
  // stored one, so a caller that reports the end of a discovery passes the start time again if it
  // is to be kept.
  auto st = execWrite(
      "INSERT INTO discovery_status (job_name, status, started_at, completed_at, error_message) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(job_name) DO UPDATE SET status = excluded.status, "
      "started_at = excluded.started_at, completed_at = excluded.completed_at, "
      "error_message = excluded.error_message",
      {jobName, status, NullableText(started), NullableText(completed), errorMessage});
  if (!st) return Fail(Error::Wrap("set discovery status", st.error()));
  return {};
}

// An empty optional means that no discovery state has been stored for the job, which is not an
// error.
Result<std::optional<DiscoveryStatus>> SQLiteStore::GetDiscoveryStatus(const Context& ctx, std::string_view jobName) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  // The query sits in a lambda so that its several ways to fail get the same prefix in one place.
  auto read = [&]() -> Result<std::optional<DiscoveryStatus>> {
    auto reader = readDB_.Acquire();
    if (!reader) return Fail(reader.error());
    auto stmt = (*reader)->Prepare(
        "SELECT status, started_at, completed_at, error_message FROM discovery_status WHERE job_name = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind({jobName}); !st) return Fail(st.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<DiscoveryStatus>();
    DiscoveryStatus status;
    status.Status = stmt->Text(0);
    auto readTime = [&](int column) -> std::optional<Time> {
      if (stmt->IsNull(column)) return std::nullopt;
      // A time that is stored but does not parse becomes kZeroTime and not an empty optional, so
      // the caller can still see that a time was recorded.
      return ParseRFC3339(stmt->Bytes(column)).value_or(kZeroTime);
    };
    status.StartedAt = readTime(1);
    status.CompletedAt = readTime(2);
    status.Error = stmt->Text(3);
    return std::optional<DiscoveryStatus>(std::move(status));
  };
  auto result = read();
  if (!result) return Fail(Error::Wrap("get discovery status", result.error()));
  return result;
}

// Sets the 'running' discoveries of all jobs to 'idle' and leaves their times as they are. It
// cannot tell a live discovery from a dead one, so it belongs at opening, before any discovery
// starts.
Status SQLiteStore::ResetOrphanedDiscoveryStatus(const Context& ctx) {
  if (auto st = contextStatus(ctx); !st) return st;
  auto st = execWrite(
      "UPDATE discovery_status SET status = 'idle', error_message = 'reset: server restarted during discovery' "
      "WHERE status = 'running'",
      {});
  if (!st) return Fail(Error::Wrap("reset orphaned discovery status", st.error()));
  return {};
}

// ---- webhook credentials ----

Result<bool> SQLiteStore::IsWebhookTokenValid(const Context&, const RenovateJobIdentifier&, std::string_view token) {
  // The tokens belong to the store and not to one job, so the job argument plays no part. The
  // comparison takes the same time wherever the first difference lies, so the response time does
  // not tell how much of a guess was right. Without tokens the answer is no.
  for (const auto& entry : webhookTokens_) {
    if (ConstantTimeEqual(token, entry)) return true;
  }
  return false;
}

// The HMAC covers the body byte for byte, so the caller must pass it as it was received, not
// parsed and written out again. The signature has to be in the form that computeHMAC256 returns,
// without any prefix around it.
Result<bool> SQLiteStore::IsWebhookSignatureValid(const Context&, const RenovateJobIdentifier&,
                                                  std::string_view signature, std::string_view body) {
  for (const auto& entry : webhookTokens_) {
    if (ConstantTimeEqual(signature, computeHMAC256(body, entry))) return true;
  }
  return false;
}

// Checks the scheme in which the message id and the time are signed along with the body. The cheap
// tests come first, so a request with missing parts or an old timestamp is turned away before an
// HMAC is computed.
Result<bool> SQLiteStore::IsWebhookStandardSignatureValid(const Context&, const RenovateJobIdentifier&,
                                                          std::string_view messageId, std::string_view timestamp,
                                                          std::string_view signatures, std::string_view body) {
  if (messageId.empty() || signatures.empty()) return false;
  // A signature stays valid for its content for good; the time limit is what keeps a recorded
  // request from being accepted again much later.
  if (!isStandardWebhookTimestampFresh(timestamp, clock_->Now())) {
    logger_.Info("rejecting webhook: signature timestamp outside tolerance", {{"timestamp", std::string(timestamp)}});
    return false;
  }
  std::string content;
  // The 2 is for the two dots: with the id m1, the timestamp 17 and the body {} the signed text is
  // m1.17.{}, which is 8 characters.
  content.reserve(messageId.size() + timestamp.size() + body.size() + 2);
  content.append(messageId).append(".").append(timestamp).append(".").append(body);
  for (const auto& entry : webhookTokens_) {
    auto key = decodeStandardWebhookSigningKey(entry);
    // The list may mix plain tokens with signing keys, so an entry that does not decode as a key
    // is passed over and not treated as an error.
    if (!key) continue;
    if (matchesAnyStandardWebhookSignature(signatures, computeStandardWebhookSignature(*key, content))) return true;
  }
  return false;
}

// ---- run history ----

void SQLiteStore::SetHistoryKeep(std::int64_t keep) { historyKeep_ = keep >= 1 ? keep : kDefaultHistoryKeep; }

namespace {

// GetProjectHistory reads these by position, 0 to 16, and appends conditions that use the
// parameters ?3 and ?4.
constexpr std::string_view kHistoryColumns =
    "SELECT id, container_id, started_at, finished_at, exit_code, status, log_snippet, duration_ms, outcome, "
    "pr_created, pr_updated, pr_automerged, pr_needs_approval, pr_unchanged, warn_count, error_count, log_size "
    "FROM execution_history WHERE job_name = ?1 AND project_name = ?2";

// A run with a missing or damaged time stays in the list, with kZeroTime in its place.
Time timeColumn(const SqliteStatement& stmt, int column) {
  if (stmt.IsNull(column)) return kZeroTime;
  auto t = ParseRFC3339(stmt.Bytes(column));
  return t ? *t : kZeroTime;
}

// Reads NULL as no value, the counterpart of how appendHistory stores an unknown exit code or run
// time.
std::optional<std::int64_t> intColumn(const SqliteStatement& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  return stmt.Int(column);
}

// The UTC day of a time, as YYYY-MM-DD.
std::string dayText(Time t) { return FormatRFC3339(t).substr(0, 10); }

}  // namespace

// Pages through a project's runs from the newest back. With the ids 1 to 5 and a limit of 2,
// beforeID 0 gives 5 and 4; passing the last one, 4, gives 3 and 2. Paging by id does not skip or
// repeat runs when new ones are added in between. A negative limit means no limit to SQLite.
Result<std::vector<records::RunHistoryEntry>> SQLiteStore::GetProjectHistory(const Context& ctx,
                                                                             const RenovateJobIdentifier& job,
                                                                             std::string_view project, int limit,
                                                                             std::int64_t beforeID) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  std::string sql(kHistoryColumns);
  // ?4 stands before ?3 in the finished text. The parameters are numbered, so the values still
  // bind in the order given below.
  if (beforeID > 0) sql += " AND id < ?4";
  sql += " ORDER BY id DESC LIMIT ?3";
  auto stmt = (*reader)->Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  Status bound = beforeID > 0 ? stmt->Bind({std::string_view(job.Name), project, std::int64_t{limit}, beforeID})
                              : stmt->Bind({std::string_view(job.Name), project, std::int64_t{limit}});
  if (!bound) return Fail(bound.error());
  std::vector<records::RunHistoryEntry> runs;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    records::RunHistoryEntry run;
    run.ID = stmt->Int(0);
    // Job and project are not selected, since the query fixes both; they are filled in from the
    // arguments.
    run.Job = job.Name;
    run.Project = std::string(project);
    run.ContainerID = stmt->IsNull(1) ? std::string() : stmt->Text(1);
    run.StartedAt = timeColumn(*stmt, 2);
    run.FinishedAt = timeColumn(*stmt, 3);
    run.ExitCode = intColumn(*stmt, 4);
    run.Status = records::RenovateProjectStatus(stmt->Text(5));
    run.LogSnippet = stmt->IsNull(6) ? std::string() : stmt->Text(6);
    run.DurationMs = intColumn(*stmt, 7);
    run.Outcome = stmt->NullableTextColumn(8);
    run.PRCreated = static_cast<int>(stmt->Int(9));
    run.PRUpdated = static_cast<int>(stmt->Int(10));
    run.PRMerged = static_cast<int>(stmt->Int(11));
    run.PRNeedsApproval = static_cast<int>(stmt->Int(12));
    run.PRUnchanged = static_cast<int>(stmt->Int(13));
    run.Warnings = static_cast<int>(stmt->Int(14));
    run.Errors = static_cast<int>(stmt->Int(15));
    run.LogSize = stmt->Int(16);
    runs.push_back(std::move(run));
  }
  return runs;
}

// Builds one entry per UTC day from the daily counts, with a median run time, and adds the last
// success of each project the job has now.
Result<records::HistorySummary> SQLiteStore::GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job,
                                                               Time from, Time to) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  using std::chrono::days;
  // Both ends are cut to whole days and both days count: from 22:00 on one day until 01:00 two
  // days later gives three entries. Runs before 22:00 on the first day are included too.
  const auto firstDay = std::chrono::floor<days>(from);
  const auto lastDay = std::chrono::floor<days>(to);
  records::HistorySummary summary;
  summary.From = Time(firstDay);
  // When to lies before from there are no days, and Daily stays empty.
  const auto dayCount = lastDay >= firstDay ? (lastDay - firstDay).count() + 1 : 0;
  summary.Daily.resize(static_cast<std::size_t>(dayCount));
  // The days are laid out in advance, so a day without runs appears with zeros instead of leaving
  // a gap.
  for (std::int64_t i = 0; i < dayCount; ++i) summary.Daily[static_cast<std::size_t>(i)].Date = dayText(Time(firstDay + days(i)));
  // Per day: (run time in seconds, runs) pairs of the runs whose run time is known.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> durations(summary.Daily.size());

  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  {
    auto stmt = (*reader)->Prepare(
        "SELECT day, status, duration_s, runs FROM execution_history_days "
        "WHERE job_name = ? AND day >= ? AND day <= ?");
    if (!stmt) return Fail(stmt.error());
    const std::string lower = summary.Daily.empty() ? std::string() : summary.Daily.front().Date;
    const std::string upper = summary.Daily.empty() ? std::string() : summary.Daily.back().Date;
    if (auto st = stmt->Bind({std::string_view(job.Name), std::string_view(lower), std::string_view(upper)}); !st) {
      return Fail(st.error());
    }
    std::string_view lastDate;
    std::int64_t index = -1;
    for (;;) {
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      std::string_view date = stmt->Bytes(0);
      // Several rows share a day, so the day is parsed only when it differs from the row before.
      // The query fixes no order; if days were to alternate, the result would be the same with
      // more parsing.
      if (index < 0 || date != lastDate) {
        auto parsed = ParseRFC3339(std::string(date) + "T00:00:00Z");
        index = parsed ? (std::chrono::floor<days>(*parsed) - firstDay).count() : -1;
        // A day that does not parse or falls outside the range is left out. Setting index to -1
        // makes the next row look its day up afresh.
        if (index < 0 || index >= dayCount) {
          index = -1;
          continue;
        }
        // Points at the text in summary.Daily and not at the statement's column, whose bytes are
        // gone after the next Step. Daily is not resized any more, so the view stays good.
        lastDate = summary.Daily[static_cast<std::size_t>(index)].Date;
      }
      auto& day = summary.Daily[static_cast<std::size_t>(index)];
      const auto runs = static_cast<int>(stmt->Int(3));
      std::string_view status = stmt->Bytes(1);
      if (status == records::ProjectState::Completed.str()) {
        day.Completed += runs;
      } else if (status == records::ProjectState::Failed.str()) {
        day.Failed += runs;
      } else if (status == records::ProjectState::Cancelled.str()) {
        day.Cancelled += runs;
      }
      // A run with a status other than the three above still counts in the total, so the total can
      // exceed their sum.
      day.Total += runs;
      // The -1 that appendHistory writes for an unknown run time counts in the totals above but
      // not in the median.
      if (const std::int64_t seconds = stmt->Int(2); seconds >= 0) {
        durations[static_cast<std::size_t>(index)].emplace_back(seconds, stmt->Int(3));
      }
    }
  }
  for (std::size_t i = 0; i < durations.size(); ++i) {
    auto& d = durations[i];
    if (d.empty()) continue;
    // Pairs sort by their seconds first, which is the order the median needs. The same seconds can
    // appear more than once, under different statuses.
    std::sort(d.begin(), d.end());
    std::int64_t timed = 0;
    for (const auto& [seconds, runs] : d) timed += runs;
    // The lower middle of an even count: a run time that some run really took.
    std::int64_t wanted = (timed - 1) / 2;
    // Walks the groups until the wanted run lies inside one. Example: 10 s once, 20 s twice and 60
    // s once make 4 runs, so wanted is 1. The first group holds only one run, which leaves 0; that
    // lies in the second group, and the median is 20000 ms.
    for (const auto& [seconds, runs] : d) {
      if (wanted < runs) {
        summary.Daily[i].MedianDurationMs = seconds * 1000;
        break;
      }
      wanted -= runs;
    }
  }

  auto stmt = (*reader)->Prepare(
      "SELECT full_name, last_success FROM projects WHERE job_name = ? ORDER BY full_name");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({std::string_view(job.Name)}); !st) return Fail(st.error());
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    // A project without a success yet is listed as well, with kZeroTime.
    summary.Projects.push_back({stmt->Text(0), timeColumn(*stmt, 1)});
  }
  return summary;
}

// Deletes what finished before the given time, and returns the number of runs deleted, without the
// daily counts. Each job's delete commits by itself, so after an error the jobs done earlier stay
// pruned and a new call takes up the rest.
Result<std::int64_t> SQLiteStore::PruneHistory(const Context& ctx, Time before) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  const std::string cutoff = FormatRFC3339(before);
  std::int64_t dropped = 0;
  // The job names of the history, each found by one seek of the (job, ...) index: a job deleted since keeps
  // its runs until they age out like any other.
  std::vector<std::string> jobs;
  {
    auto reader = readDB_.Acquire();
    if (!reader) return Fail(reader.error());
    auto next = (*reader)->Prepare("SELECT MIN(job_name) FROM execution_history WHERE job_name > ?");
    if (!next) return Fail(next.error());
    std::string last;
    for (;;) {
      if (auto st = next->Bind({std::string_view(last)}); !st) return Fail(st.error());
      auto more = next->Step();
      if (!more) return Fail(more.error());
      // MIN over no rows still returns one row, holding NULL, so NULL is the normal end of the
      // walk. With history for the jobs a and c, the query finds a, then c, and then NULL.
      if (!*more || next->IsNull(0)) break;
      last = next->Text(0);
      jobs.push_back(last);
    }
  }
  for (const auto& job : jobs) {
    std::int64_t changed = 0;
    // One statement per job lets other writers in between the deletes. A run that finished in the
    // very second of the cutoff stays.
    auto st = execWrite("DELETE FROM execution_history WHERE job_name = ? AND finished_at < ?",
                        {std::string_view(job), std::string_view(cutoff)}, &changed);
    if (!st) return Fail(st.error());
    dropped += changed;
  }
  // The daily counts go by the same limit, a day at a time.
  if (auto st = execWrite("DELETE FROM execution_history_days WHERE day < ?",
                          {std::string_view(cutoff).substr(0, 10)});
      !st) {
    return Fail(st.error());
  }
  return dropped;
}

// Returns per job how many projects last succeeded before the given time, and how many have no
// success at all. A project is counted in at most one of the two.
Result<std::vector<records::StaleCount>> SQLiteStore::CountStaleProjects(const Context& ctx, Time successBefore) {
  if (auto st = contextStatus(ctx); !st) return Fail(st.error());
  auto reader = readDB_.Acquire();
  if (!reader) return Fail(reader.error());
  // A comparison in SQLite gives 1, 0 or NULL, and SUM passes over NULL, so a project without a
  // success does not count as stale. The LEFT JOIN keeps a job without projects as one row of
  // NULLs; the test of p.id stops that row from counting as a project, and COALESCE turns the
  // empty sum into 0.
  auto stmt = (*reader)->Prepare(
      "SELECT j.name, "
      "COALESCE(SUM(p.last_success < ?), 0), "
      "COALESCE(SUM(p.id IS NOT NULL AND p.last_success IS NULL), 0) "
      "FROM renovate_jobs j LEFT JOIN projects p ON p.job_name = j.name GROUP BY j.name ORDER BY j.name");
  if (!stmt) return Fail(stmt.error());
  std::string cutoff = FormatRFC3339(successBefore);
  if (auto st = stmt->Bind({std::string_view(cutoff)}); !st) return Fail(st.error());
  std::vector<records::StaleCount> counts;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    counts.push_back({stmt->Text(0), static_cast<int>(stmt->Int(1)), static_cast<int>(stmt->Int(2))});
  }
  return counts;
}

}  // namespace brasklet::statestore
