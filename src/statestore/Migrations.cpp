#include "statestore/Migrations.h"

#include <array>

#include <fmt/format.h>

namespace brasklet::statestore {
namespace {

constexpr std::string_view kCreateSchemaMigrations = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql";

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS renovate_jobs (
    name TEXT PRIMARY KEY,
    schedule TEXT NOT NULL DEFAULT '0 */4 * * *',
    image TEXT NOT NULL DEFAULT 'renovate/renovate:latest',
    platform TEXT NOT NULL DEFAULT 'forgejo',
    endpoint TEXT NOT NULL DEFAULT '',
    discovery_filters TEXT NOT NULL DEFAULT '[]',
    discover_topics TEXT NOT NULL DEFAULT '[]',
    skip_forks INTEGER NOT NULL DEFAULT 0,
    skip_pending_deletion INTEGER NOT NULL DEFAULT 0,
    secret_ref TEXT NOT NULL DEFAULT '',
    extra_env TEXT NOT NULL DEFAULT '[]',
    parallelism INTEGER NOT NULL DEFAULT 2,
    webhook_enabled INTEGER NOT NULL DEFAULT 0,
    webhook_auth_enabled INTEGER NOT NULL DEFAULT 0,
    webhook_sync_enabled INTEGER NOT NULL DEFAULT 0,
    allowed_groups TEXT NOT NULL DEFAULT '[]',
    debug_mode INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name TEXT NOT NULL REFERENCES renovate_jobs(name) ON DELETE CASCADE,
    full_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'scheduled',
    priority INTEGER NOT NULL DEFAULT 0,
    last_run TEXT,
    duration TEXT,
    renovate_result_status TEXT,
    pr_activity TEXT,
    log_issues TEXT,
    current_container_id TEXT,
    generation INTEGER NOT NULL DEFAULT 0,
    UNIQUE(job_name, full_name)
);

CREATE TABLE IF NOT EXISTS webhook_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name TEXT NOT NULL REFERENCES renovate_jobs(name) ON DELETE CASCADE,
    token TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS execution_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name TEXT NOT NULL,
    project_name TEXT NOT NULL,
    container_id TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    exit_code INTEGER,
    status TEXT NOT NULL DEFAULT 'running',
    log_snippet TEXT
);

CREATE TABLE IF NOT EXISTS job_logs (
    job_name TEXT NOT NULL,
    project_name TEXT NOT NULL,
    log_data BLOB,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (job_name, project_name)
);

CREATE INDEX IF NOT EXISTS idx_projects_job_status ON projects(job_name, status);
CREATE INDEX IF NOT EXISTS idx_projects_job_name ON projects(job_name, full_name);
CREATE INDEX IF NOT EXISTS idx_execution_history_project ON execution_history(job_name, project_name);
)sql";

// SQLite cannot change a column default in place, hence the rebuild. The rename carries over into the
// REFERENCES clauses of projects and webhook_tokens, which then name renovate_jobs_old; this is harmless only
// because foreign-key enforcement stays off.
constexpr std::string_view kMigration2 = R"sql(
UPDATE renovate_jobs SET debug_mode = 1 WHERE debug_mode = 0;

ALTER TABLE renovate_jobs RENAME TO renovate_jobs_old;

CREATE TABLE renovate_jobs (
    name TEXT PRIMARY KEY,
    schedule TEXT NOT NULL DEFAULT '0 */4 * * *',
    image TEXT NOT NULL DEFAULT 'renovate/renovate:latest',
    platform TEXT NOT NULL DEFAULT 'forgejo',
    endpoint TEXT NOT NULL DEFAULT '',
    discovery_filters TEXT NOT NULL DEFAULT '[]',
    discover_topics TEXT NOT NULL DEFAULT '[]',
    skip_forks INTEGER NOT NULL DEFAULT 0,
    skip_pending_deletion INTEGER NOT NULL DEFAULT 0,
    secret_ref TEXT NOT NULL DEFAULT '',
    extra_env TEXT NOT NULL DEFAULT '[]',
    parallelism INTEGER NOT NULL DEFAULT 2,
    webhook_enabled INTEGER NOT NULL DEFAULT 0,
    webhook_auth_enabled INTEGER NOT NULL DEFAULT 0,
    webhook_sync_enabled INTEGER NOT NULL DEFAULT 0,
    allowed_groups TEXT NOT NULL DEFAULT '[]',
    debug_mode INTEGER NOT NULL DEFAULT 1
);

INSERT INTO renovate_jobs SELECT * FROM renovate_jobs_old;

DROP TABLE renovate_jobs_old;
)sql";

constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS discovery_status (
    job_name TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'idle',
    started_at TEXT,
    completed_at TEXT,
    error_message TEXT
);
)sql";

// A trigger that arrives while its project runs is noted here, not as a status of its own, so that every
// reader of `status` keeps its meaning; the run's exit then leaves the project "scheduled" once more.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE projects ADD COLUMN rerun_requested INTEGER NOT NULL DEFAULT 0;
)sql";

// The run history: one row per finished run with what its log summary found, and the time of each project's
// last completed run beside its row, so that the job list and the stale counts need not search the history.
// execution_history_days counts a job's runs per UTC day, final status and run time in whole seconds (-1 when
// unknown): the daily summary and its medians read these few rows instead of every run, and they keep
// counting runs that the per-project limit has dropped from the history.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE execution_history ADD COLUMN duration_ms INTEGER;
ALTER TABLE execution_history ADD COLUMN outcome TEXT;
ALTER TABLE execution_history ADD COLUMN pr_created INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN pr_updated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN pr_automerged INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN pr_needs_approval INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN pr_unchanged INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN warn_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN error_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE execution_history ADD COLUMN log_size INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS idx_execution_history_job_finished ON execution_history(job_name, finished_at);

CREATE TABLE IF NOT EXISTS execution_history_days (
    job_name TEXT NOT NULL,
    day TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_s INTEGER NOT NULL,
    runs INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (job_name, day, status, duration_s)
) WITHOUT ROWID;

INSERT INTO execution_history_days (job_name, day, status, duration_s, runs)
    SELECT job_name, substr(finished_at, 1, 10), status, COALESCE((duration_ms + 500) / 1000, -1), COUNT(*)
    FROM execution_history
    WHERE finished_at IS NOT NULL AND status IN ('completed', 'failed', 'cancelled')
    GROUP BY 1, 2, 3, 4;

ALTER TABLE projects ADD COLUMN last_success TEXT;

UPDATE projects SET last_success = (
    SELECT MAX(h.finished_at) FROM execution_history h
    WHERE h.job_name = projects.job_name AND h.project_name = projects.full_name AND h.status = 'completed');
)sql";

// Each project row's revision, raised by every write of the row: a reader that keeps what it built from a row
// (the job list keeps each project's text) knows by it whether the row changed since. A trigger raises it, so
// that every statement and every process sharing the file counts, whatever it knows of the column; row ids
// are never given out again (AUTOINCREMENT), so an id and a revision name one state of one row. The index
// holds both in the job's list order, so a reader learns which rows changed without reading them.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE projects ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS idx_projects_job_rev ON projects(job_name, full_name, rev);

CREATE TRIGGER IF NOT EXISTS projects_rev AFTER UPDATE ON projects FOR EACH ROW WHEN NEW.rev = OLD.rev
BEGIN
    UPDATE projects SET rev = OLD.rev + 1 WHERE id = OLD.id;
END;
)sql";

// The dispatch queue: the class of a waiting project is its priority (records/QueueClass.h) and scheduled_at
// the time of the request that gave it; the index holds a job's waiting projects in dispatch order, so a pass
// reads the head of each job's queue without sorting it. Projects waiting already keep their place: as
// routine ones since they were scheduled (last_run), a noted re-run as an on-demand request.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE projects ADD COLUMN scheduled_at TEXT;

UPDATE projects SET priority = MAX(priority, 1), scheduled_at = COALESCE(last_run, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
    WHERE status = 'scheduled';
UPDATE projects SET priority = MAX(priority, 3), scheduled_at = COALESCE(last_run, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
    WHERE status <> 'scheduled' AND rerun_requested = 1;

CREATE INDEX IF NOT EXISTS idx_projects_queue ON projects(job_name, status, priority DESC, scheduled_at, id);
)sql";

// The delivery ids of authenticated webhook deliveries, kept for a day so that a delivery sent again is
// recognised after a restart too. seq orders the rows by insertion for the bound on their count; received_at
// is in Unix milliseconds.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE IF NOT EXISTS webhook_deliveries (
    seq INTEGER PRIMARY KEY,
    delivery_id TEXT NOT NULL UNIQUE,
    received_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_received ON webhook_deliveries(received_at);
)sql";

// The image of each run and what its log reports, the trials of candidate images (rows that leave their
// project alone) and the logs of those trials, apart from the projects' own last logs.
constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE execution_history ADD COLUMN image TEXT NOT NULL DEFAULT '';
ALTER TABLE execution_history ADD COLUMN renovate_version TEXT;
ALTER TABLE execution_history ADD COLUMN dependencies INTEGER;
ALTER TABLE execution_history ADD COLUMN result_status TEXT;
ALTER TABLE execution_history ADD COLUMN trial INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS trial_logs (
    history_id INTEGER PRIMARY KEY,
    job_name TEXT NOT NULL,
    project_name TEXT NOT NULL,
    log BLOB NOT NULL
);
)sql";

constexpr std::array<Migration, 10> kMigrations{{
    {1, kMigration1},
    {2, kMigration2},
    {3, kMigration3},
    {4, kMigration4},
    {5, kMigration5},
    {6, kMigration6},
    {7, kMigration7},
    {8, kMigration8},
    {9, kMigration9},
    {11, kMigration11},
}};

Status applyMigration(SqliteConnection& conn, const Migration& migration) {
  auto tx = SqliteTransaction::Begin(conn);
  if (!tx) return Fail(Error::Wrap(fmt::format("begin migration {}", migration.Version), tx.error()));
  // Another process opening the same new database may have applied it while this one waited for the write
  // lock: the version is read again under the lock, and an applied migration is not run twice.
  auto current = CurrentSchemaVersion(conn);
  if (!current) return Fail(Error::Wrap("reading current schema version", current.error()));
  if (*current >= migration.Version) return {};  // the transaction rolls back as it goes out of scope
  if (auto st = conn.Exec(migration.Script); !st) {
    tx->Rollback();
    return Fail(Error::Wrap(fmt::format("applying migration {}", migration.Version), st.error()));
  }
  auto record = conn.Prepare("INSERT INTO schema_migrations (version) VALUES (?)");
  Status recorded = record ? record->Bind({std::int64_t{migration.Version}}) : Fail(record.error());
  if (recorded) recorded = record->Run();
  if (!recorded) {
    tx->Rollback();
    return Fail(Error::Wrap(fmt::format("recording migration {}", migration.Version), recorded.error()));
  }
  if (auto st = tx->Commit(); !st) {
    return Fail(Error::Wrap(fmt::format("commit migration {}", migration.Version), st.error()));
  }
  return {};
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

Result<int> CurrentSchemaVersion(SqliteConnection& conn) {
  auto stmt = conn.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return 0;
  return static_cast<int>(stmt->Int(0));
}

Status RunMigrations(SqliteConnection& conn, std::span<const Migration> migrations) {
  if (auto st = conn.Exec(kCreateSchemaMigrations); !st) {
    return Fail(Error::Wrap("creating schema_migrations table", st.error()));
  }
  auto current = CurrentSchemaVersion(conn);
  if (!current) return Fail(Error::Wrap("reading current schema version", current.error()));
  for (const auto& migration : migrations) {
    if (migration.Version <= *current) continue;
    if (auto st = applyMigration(conn, migration); !st) return st;
  }
  return {};
}

}  // namespace brasklet::statestore
