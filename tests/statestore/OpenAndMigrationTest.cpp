// Opening the store on real database files: schema, migrations, seeding, the webhook secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "statestore/Migrations.h"
#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StoreTest;

// The schema as migration 1 left it in databases of earlier installations.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE renovate_jobs (
    name TEXT PRIMARY KEY, schedule TEXT NOT NULL DEFAULT '0 */4 * * *',
    image TEXT NOT NULL DEFAULT 'renovate/renovate:latest', platform TEXT NOT NULL DEFAULT 'forgejo',
    endpoint TEXT NOT NULL DEFAULT '', discovery_filters TEXT NOT NULL DEFAULT '[]',
    discover_topics TEXT NOT NULL DEFAULT '[]', skip_forks INTEGER NOT NULL DEFAULT 0,
    skip_pending_deletion INTEGER NOT NULL DEFAULT 0, secret_ref TEXT NOT NULL DEFAULT '',
    extra_env TEXT NOT NULL DEFAULT '[]', parallelism INTEGER NOT NULL DEFAULT 2,
    webhook_enabled INTEGER NOT NULL DEFAULT 0, webhook_auth_enabled INTEGER NOT NULL DEFAULT 0,
    webhook_sync_enabled INTEGER NOT NULL DEFAULT 0, allowed_groups TEXT NOT NULL DEFAULT '[]',
    debug_mode INTEGER NOT NULL DEFAULT 0);
CREATE TABLE projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name TEXT NOT NULL REFERENCES renovate_jobs(name) ON DELETE CASCADE,
    full_name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'scheduled', priority INTEGER NOT NULL DEFAULT 0,
    last_run TEXT, duration TEXT, renovate_result_status TEXT, pr_activity TEXT, log_issues TEXT,
    current_container_id TEXT, generation INTEGER NOT NULL DEFAULT 0, UNIQUE(job_name, full_name));
CREATE TABLE webhook_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name TEXT NOT NULL REFERENCES renovate_jobs(name) ON DELETE CASCADE, token TEXT NOT NULL);
CREATE TABLE execution_history (id INTEGER PRIMARY KEY AUTOINCREMENT, job_name TEXT NOT NULL,
    project_name TEXT NOT NULL, container_id TEXT, started_at TEXT NOT NULL, finished_at TEXT, exit_code INTEGER,
    status TEXT NOT NULL DEFAULT 'running', log_snippet TEXT);
CREATE TABLE job_logs (job_name TEXT NOT NULL, project_name TEXT NOT NULL, log_data BLOB,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (job_name, project_name));
CREATE INDEX idx_projects_job_status ON projects(job_name, status);
CREATE INDEX idx_projects_job_name ON projects(job_name, full_name);
CREATE INDEX idx_execution_history_project ON execution_history(job_name, project_name);
INSERT INTO schema_migrations (version, applied_at) VALUES (1, '2024-05-01 10:00:00');
)sql";

// Adds whole result sets to the fixture's Query, which gives a single value. Rows reads through a
// connection of its own, so it works before a store is opened as well as beside an open one, and a
// test can take the same rows before and after a migration.
class OpenTest : public StoreTest {
 protected:
  // All rows of a query, each column quoted, for before/after comparisons.
  std::vector<std::string> Rows(const std::string& sql, int columns) {
    auto conn = Raw();
    auto stmt = conn.Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Text();
    std::vector<std::string> rows;
    for (;;) {
      auto row = stmt->Step();
      EXPECT_TRUE(row);
      // Ends both on a failed step and after the last row. Without the first check a failed step
      // would be dereferenced, as EXPECT_TRUE only records the failure and goes on.
      if (!row || !*row) break;
      std::string line;
      // NULL stands without quotes, so it differs from a text that reads NULL. A comma follows the
      // last column too, which is why expected rows end in one.
      for (int c = 0; c < columns; ++c) line += (stmt->IsNull(c) ? "NULL" : "'" + stmt->Text(c) + "'") + ",";
      rows.push_back(line);
    }
    return rows;
  }
};

TEST_F(OpenTest, NewDatabaseHasFullSchemaAndOneDefaultJob) {
  auto store = OpenStore();
  ASSERT_TRUE(store);

  // The highest version is 11 but only ten rows exist, so the version numbers have a gap and the
  // count can't be derived from the maximum. A new migration changes both numbers, here and in the
  // tests below.
  EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "11");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM schema_migrations"), "10");
  // SQLite's own tables, such as the one it keeps for AUTOINCREMENT, are left out of the list.
  EXPECT_THAT(Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", 1),
              ElementsAre("'discovery_status',", "'execution_history',", "'execution_history_days',", "'job_logs',", "'projects',",
                          "'renovate_jobs',", "'schema_migrations',", "'settings',", "'trial_logs',", "'webhook_deliveries',", "'webhook_tokens',"));
  EXPECT_THAT(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name", 1),
              ElementsAre("'idx_execution_history_job_finished',", "'idx_execution_history_project',", "'idx_projects_job_name',", "'idx_projects_job_rev',", "'idx_projects_job_status',", "'idx_projects_queue',", "'idx_webhook_deliveries_received',"));
  // The first schema had 0 as the default of this column; a new database must end up with the same
  // default as a migrated one.
  EXPECT_EQ(Query("SELECT dflt_value FROM pragma_table_info('renovate_jobs') WHERE name = 'debug_mode'"), "1");
  // The journal mode is stored in the file, so it can be checked from outside the store's own
  // connections.
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");

  // The seeded row has webhooks and their authentication turned on, although the first schema
  // defaults both columns to 0.
  EXPECT_THAT(Rows("SELECT name, schedule, image, platform, endpoint, discovery_filters, discover_topics, skip_forks, "
                   "parallelism, webhook_enabled, webhook_auth_enabled, debug_mode FROM renovate_jobs",
                   12),
              ElementsAre("'default','0 */4 * * *','renovate/renovate:latest','forgejo','','[]','[]','0','2','1','1','1',"));
  auto seeded = LogsWithMessage("seeded default renovate job");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0]["platform"], "forgejo");
  EXPECT_EQ(seeded[0]["image"], "renovate/renovate:latest");
}

TEST_F(OpenTest, GeneratedSecretIsStoredOnceAndNeverLoggedWhole) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string secret = Query("SELECT value FROM settings WHERE key = 'webhook_secret'");
  // Forty lowercase hex digits, which is 20 bytes of data.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{40}"))) << secret;

  auto active = LogsWithMessage("webhook secret active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["source"], "auto-generated");
  // Of the 40 characters the log shows the first four and the last four, from position 36 on.
  EXPECT_EQ(active[0]["secret"], secret.substr(0, 4) + "..." + secret.substr(36));
  EXPECT_EQ(active[0]["hint"],
            "retrieve with: sqlite3 " + dbPath + " \"SELECT value FROM settings WHERE key='webhook_secret'\"");
  // Checks all captured lines, not just the one about the secret. The hint passes too, because it
  // holds the query and not its result.
  for (const auto& line : sink->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));

  // The stored value must also work as a token for the seeded job, not merely look right.
  auto valid = testing::HandsOutToken(*store, ctx, {"default"}, secret);
  ASSERT_TRUE(valid);
  EXPECT_TRUE(*valid);
}

TEST_F(OpenTest, ReopeningRunsNoMigrationSeedsNothingAndKeepsSecret) {
  {
    // The inner scope closes the first store, so the next open starts from the file alone.
    auto store = OpenStore();
    ASSERT_TRUE(store);
  }
  // Marks the rows of the first open. A migration that ran again would record a time of its own,
  // and fewer than ten markers or another row would show it.
  Exec("UPDATE schema_migrations SET applied_at = 'marker'");
  std::string secret = Query("SELECT value FROM settings WHERE key = 'webhook_secret'");
  sink->Clear();

  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 'marker'"), "10");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM renovate_jobs"), "1");
  EXPECT_TRUE(LogsWithMessage("seeded default renovate job").empty());
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'webhook_secret'"), secret);
  auto active = LogsWithMessage("webhook secret active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["source"], "database");
  EXPECT_EQ(active[0]["secret"], secret.substr(0, 4) + "..." + secret.substr(36));
  // The hint on how to read the secret comes only with the open that generated it.
  EXPECT_FALSE(active[0].contains("hint"));
}

TEST_F(OpenTest, DeletedDefaultJobIsSeededAgain) {
  { ASSERT_TRUE(OpenStore()); }
  // Leaves the jobs table empty, which is when an open seeds. A table with other jobs but no
  // default is left alone, as the migration of the version 1 database shows.
  Exec("DELETE FROM renovate_jobs");
  { ASSERT_TRUE(OpenStore()); }
  EXPECT_EQ(Query("SELECT name FROM renovate_jobs"), "default");
}

TEST_F(OpenTest, Version1DatabaseIsMigratedWithoutLosingRows) {
  // Opening does not create the folder, so it has to exist before the first connection.
  std::filesystem::create_directories(std::filesystem::path(dbPath).parent_path());
  Exec(kVersion1Schema);
  // The three jobs cover both values of debug_mode, and the projects cover full columns as well as
  // NULL ones. The log holds a zero byte and an FF byte, so a copy that treated it as text would
  // show.
  Exec(R"sql(
    INSERT INTO renovate_jobs (name, platform, endpoint, debug_mode, webhook_enabled) VALUES
      ('alpha', 'gitea', 'https://git.example/api/v1', 0, 1), ('beta', 'forgejo', '', 0, 0),
      ('gamma', 'forgejo', '', 1, 0);
    INSERT INTO projects (job_name, full_name, status, last_run, duration, renovate_result_status, pr_activity,
                          log_issues, current_container_id, generation) VALUES
      ('alpha', 'org/one', 'completed', '2024-05-01T10:00:00Z', '1m30s', 'done',
       '{"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[{"branch":"renovate/x","number":7,"title":"Update x","action":"created"}]}',
       '{"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"slow"}]}', 'abc', 3),
      ('beta', 'org/two', 'failed', NULL, NULL, NULL, NULL, NULL, NULL, 0);
    INSERT INTO job_logs (job_name, project_name, log_data, updated_at) VALUES
      ('alpha', 'org/one', X'7B226D7367223A226869227D0A00FF', '2024-05-01 10:01:00');
  )sql");
  // The 12 columns read are those of the first schema. Later migrations may append columns to the
  // table without touching this comparison, as long as the old ones keep their order.
  const std::string projectsSql = "SELECT * FROM projects ORDER BY id";
  // Read as hex, because the zero byte in the log could end a plain text value early.
  const std::string logsSql = "SELECT job_name, project_name, hex(log_data), updated_at FROM job_logs";
  auto projectsBefore = Rows(projectsSql, 12);
  auto logsBefore = Rows(logsSql, 4);
  // Leaves out debug_mode, the one setting of the jobs that the migration is meant to change.
  auto jobsBefore = Rows("SELECT name, platform, endpoint, webhook_enabled FROM renovate_jobs ORDER BY name", 4);

  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "11");
  // The old time shows that version 1 was taken as applied and not run again.
  EXPECT_EQ(Query("SELECT applied_at FROM schema_migrations WHERE version = 1"), "2024-05-01 10:00:00");
  // All three jobs have debug mode on afterwards: alpha and beta change from 0 to 1, gamma had it
  // already.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM renovate_jobs WHERE debug_mode = 1"), "3");
  EXPECT_EQ(Query("SELECT dflt_value FROM pragma_table_info('renovate_jobs') WHERE name = 'debug_mode'"), "1");
  EXPECT_EQ(Rows("SELECT name, platform, endpoint, webhook_enabled FROM renovate_jobs ORDER BY name", 4), jobsBefore);
  EXPECT_EQ(Rows(projectsSql, 12), projectsBefore);
  EXPECT_EQ(Rows(logsSql, 4), logsBefore);
  // The file already has jobs, so no default job is added to them.
  EXPECT_TRUE(LogsWithMessage("seeded default renovate job").empty());

  // The rebuilt table leaves the projects' reference naming the dropped table; new rows must still go in.
  auto job = store->GetRenovateJob(ctx, "beta");
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->Status.ExecutionOptions->Debug);
  // Keeps org/two and inserts org/three, which makes the two rows counted below. The insert is the
  // part that would fail on a broken reference to the jobs table.
  auto removed = store->ReconcileProjects(ctx, *job, {"org/two", "org/three"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM projects WHERE job_name = 'beta'"), "2");
}

// Files written at version 1 (the first schema) and version 2 (after the jobs table's rebuild) keep every run
// that earlier versions left in the history, gain the history columns with zero values, and give each project
// the last completed run found there.
TEST_F(OpenTest, Version1And2DatabasesKeepTheirHistory) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Removes the whole folder rather than just the database, so that side files of the
    // write-ahead log from the first round can't meet the new file.
    std::filesystem::remove_all(std::filesystem::path(dbPath).parent_path());
    std::filesystem::create_directories(std::filesystem::path(dbPath).parent_path());
    if (version == 1) {
      Exec(kVersion1Schema);
    } else {
      auto conn = Raw();
      // Runs only the first two entries of the real migration list, so this state comes from the
      // program's own SQL. The connection closes with the block, before the rows are inserted.
      ASSERT_TRUE(RunMigrations(conn, Migrations().first(2)));
    }
    // One completed run, a later failed run of the same project, and a run that has not finished.
    // Together they tell whether the last success skips failures and whether the daily counts skip
    // open runs.
    Exec(R"sql(
      INSERT INTO renovate_jobs (name) VALUES ('alpha');
      INSERT INTO projects (job_name, full_name, status) VALUES ('alpha', 'org/one', 'completed'),
        ('alpha', 'org/two', 'failed');
      INSERT INTO execution_history (job_name, project_name, container_id, started_at, finished_at, exit_code,
                                     status, log_snippet) VALUES
        ('alpha', 'org/one', 'c1', '2024-05-01T10:00:00Z', '2024-05-01T10:01:00Z', 0, 'completed', 'ok'),
        ('alpha', 'org/one', 'c2', '2024-05-02T10:00:00Z', '2024-05-02T10:01:00Z', 1, 'failed', 'boom'),
        ('alpha', 'org/two', 'c3', '2024-05-02T10:00:00Z', NULL, NULL, 'running', NULL);
    )sql");
    // Nine columns are those the table had at the start; the ones added later are checked
    // separately.
    const std::string historySql = "SELECT * FROM execution_history ORDER BY id";
    auto before = Rows(historySql, 9);

    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "11");
    EXPECT_EQ(Rows(historySql, 9), before);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM execution_history WHERE pr_created = 0 AND warn_count = 0 AND "
                    "log_size = 0 AND duration_ms IS NULL AND outcome IS NULL"),
              "3");
    // The finish of the completed run, not that of the failed run a day later.
    EXPECT_EQ(Query("SELECT last_success FROM projects WHERE full_name = 'org/one'"), "2024-05-01T10:01:00Z");
    EXPECT_EQ(Query("SELECT last_success FROM projects WHERE full_name = 'org/two'"), "<null>");
    // The daily counts take the finished runs, their run time unknown.
    EXPECT_THAT(Rows("SELECT * FROM execution_history_days ORDER BY day", 5),
                ElementsAre("'alpha','2024-05-01','completed','-1','1',", "'alpha','2024-05-02','failed','-1','1',"));
    auto runs = store->GetProjectHistory(ctx, {"alpha"}, "org/one", 10, 0);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 2u);
    // Runs come newest first, so the failed one of May 2 leads.
    EXPECT_EQ(runs->front().LogSnippet, "boom");
  }
}

TEST_F(OpenTest, FailedMigrationRollsBackItselfAndKeepsEarlierOnes) {
  std::filesystem::create_directories(std::filesystem::path(dbPath).parent_path());
  // The second migration makes a table and a row before its last statement fails, so there is
  // something to roll back. The third is valid and must not run after the failure.
  const Migration broken[] = {
      {1, "CREATE TABLE first_table (x INTEGER);"},
      {2, "CREATE TABLE second_table (y INTEGER); INSERT INTO second_table VALUES (1); NOT VALID SQL;"},
      {3, "CREATE TABLE third_table (z INTEGER);"},
  };
  {
    // A scope of its own, so this connection is closed before the file is checked and the
    // migrations are run again.
    auto conn = Raw();
    auto st = RunMigrations(conn, broken);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("applying migration 2: "));
  }
  // Version 1 stays recorded with its table. The failed one leaves neither a table nor a version
  // row, so a later run takes it up again.
  EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'first_table'"), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('second_table', 'third_table')"), "0");

  // The first migration is passed unchanged. Its CREATE TABLE would fail if it ran twice, so
  // success also shows that recorded versions are skipped.
  const Migration fixed[] = {
      broken[0],
      {2, "CREATE TABLE second_table (y INTEGER);"},
      broken[2],
  };
  auto conn = Raw();
  ASSERT_TRUE(RunMigrations(conn, fixed));
  EXPECT_EQ(Query("SELECT group_concat(version) FROM schema_migrations"), "1,2,3");
}

TEST_F(OpenTest, DatabaseAboveKnownVersionOpensWithoutMigrating) {
  { ASSERT_TRUE(OpenStore()); }
  // Stands for a file that a later release has written. The marker set next covers this row too,
  // so a row without it could only come from the open below.
  Exec("INSERT INTO schema_migrations (version) VALUES (1000)");
  Exec("UPDATE schema_migrations SET applied_at = 'marker'");
  ASSERT_TRUE(OpenStore());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM schema_migrations WHERE applied_at <> 'marker'"), "0");
  EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "1000");
}

// A data volume that is not mounted must be noticed, not replaced by a new database with a new secret.
TEST_F(OpenTest, MissingFolderFailsTheOpenAndIsNotCreated) {
  testing::TempDir other;
  // Only the path is made here; the folder itself is never created by the test.
  const std::string folder = other.File("unmounted");
  auto store = SQLiteStore::Open(folder + "/renovate.db", Logger(sink, LogLevel::Debug));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), ::testing::StartsWith("open write db: "));
  // The error alone is not enough: an open that first made the folder and then failed would hide
  // the missing volume at the next start.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(OpenTest, UnopenablePathFailsWithStepContext) {
  testing::TempDir other;
  // A plain file in the place of the folder, so the path below it can't be opened.
  std::string blocker = other.File("not-a-folder");
  { std::ofstream(blocker) << "x"; }
  auto store = SQLiteStore::Open(blocker + "/renovate.db", Logger(sink, LogLevel::Debug));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), ::testing::StartsWith("open write db: "));

  // A file that is not a database fails at the migrations.
  std::string garbage = other.File("garbage.db");
  { std::ofstream(garbage) << std::string(4096, 'g'); }
  store = SQLiteStore::Open(garbage, Logger(sink, LogLevel::Debug));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), ::testing::StartsWith("open write db: "));
}

// One environment and the text expected in one column of the seeded job. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits or underscores.
struct SeedCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string column;
  std::string expected;
};

class SeedTest : public StoreTest, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedTest, DefaultJobTakesItsValuesFromTheEnvironment) {
  // The variables must be set before the open, because that is when the default job is written;
  // the column name goes into the SQL as it stands.
  for (const auto& [name, value] : GetParam().env) env.Set(name, value);
  ASSERT_TRUE(OpenStore());
  EXPECT_EQ(Query("SELECT " + GetParam().column + " FROM renovate_jobs WHERE name = 'default'"), GetParam().expected);
}

// The settings differ in how strictly they read their text. A number with a blank on either side
// falls back to 2. A blank webhook setting counts as not set and stays on, and no or off turn it
// off. Forks are skipped for true in any case and with blanks around it, but not for on. Lists are
// trimmed and lose their empty parts, so " a , ,b," gives a and b. The image is taken over with
// its blanks.
INSTANTIATE_TEST_SUITE_P(
    Env, SeedTest,
    ::testing::Values(
        SeedCase{"ParallelismNumber", {{"BRASKLET_PARALLELISM", "5"}}, "parallelism", "5"},
        SeedCase{"ParallelismWithBlank", {{"BRASKLET_PARALLELISM", " 5"}}, "parallelism", "2"},
        SeedCase{"ParallelismTrailingBlank", {{"BRASKLET_PARALLELISM", "5 "}}, "parallelism", "2"},
        SeedCase{"ParallelismNotANumber", {{"BRASKLET_PARALLELISM", "four"}}, "parallelism", "2"},
        SeedCase{"WebhookEmpty", {{"BRASKLET_WEBHOOK_ENABLED", ""}}, "webhook_enabled", "1"},
        SeedCase{"WebhookBlanks", {{"BRASKLET_WEBHOOK_ENABLED", "   "}}, "webhook_enabled", "1"},
        SeedCase{"WebhookNo", {{"BRASKLET_WEBHOOK_ENABLED", "no"}}, "webhook_enabled", "0"},
        SeedCase{"WebhookOff", {{"BRASKLET_WEBHOOK_ENABLED", "off"}}, "webhook_enabled", "0"},
        SeedCase{"WebhookYes", {{"BRASKLET_WEBHOOK_ENABLED", "Yes"}}, "webhook_enabled", "1"},
        SeedCase{"SkipForksTrue", {{"BRASKLET_SKIP_FORKS", " TRUE "}}, "skip_forks", "1"},
        SeedCase{"SkipForksOther", {{"BRASKLET_SKIP_FORKS", "on"}}, "skip_forks", "0"},
        SeedCase{"FiltersCleaned", {{"BRASKLET_DISCOVERY_FILTERS", " a , ,b,"}}, "discovery_filters", R"(["a","b"])"},
        SeedCase{"FiltersOnlyCommas", {{"BRASKLET_DISCOVERY_FILTERS", " , ,"}}, "discovery_filters", "[]"},
        SeedCase{"FiltersEmpty", {{"BRASKLET_DISCOVERY_FILTERS", ""}}, "discovery_filters", "[]"},
        SeedCase{"Topics", {{"BRASKLET_DISCOVER_TOPICS", "renovate"}}, "discover_topics", R"(["renovate"])"},
        SeedCase{"Schedule", {{"BRASKLET_CRON_SCHEDULE", "*/5 * * * *"}}, "schedule", "*/5 * * * *"},
        SeedCase{"ImageUntrimmed", {{"BRASKLET_IMAGE", " img:1 "}}, "image", " img:1 "},
        SeedCase{"Platform", {{"RENOVATE_PLATFORM", "gitea"}}, "platform", "gitea"},
        SeedCase{"Endpoint", {{"BRASKLET_PLATFORM_ENDPOINT", "https://f.example/api/v1"}}, "endpoint",
                 "https://f.example/api/v1"},
        SeedCase{"SecretEnvDoesNotTouchJob", {{"BRASKLET_WEBHOOK_SECRET", "whatever-1234"}}, "webhook_auth_enabled",
                 "1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(OpenTest, SecretFromEnvironmentOverridesAndStays) {
  { ASSERT_TRUE(OpenStore()); }
  sink->Clear();
  // Blanks around the tokens and a comma at the end: the value is stored exactly like this, and
  // trimming and splitting happen only when tokens are looked up.
  env.Set("BRASKLET_WEBHOOK_SECRET", " token-one , token-two ,");
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'webhook_secret'"), " token-one , token-two ,");
    EXPECT_EQ(LogsWithMessage("webhook secret overridden by BRASKLET_WEBHOOK_SECRET envvar").size(), 1u);
    auto active = LogsWithMessage("webhook secret active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["source"], "envvar");
    // A secret from the environment is logged by its source alone, not even masked.
    EXPECT_FALSE(active[0].contains("secret"));
    for (std::string token : {"token-one", "token-two"}) {
      auto ok = testing::HandsOutToken(*store, ctx, {"default"}, token);
      EXPECT_TRUE(ok && *ok) << token;
    }
    // The stored text as a whole is not a token; only its trimmed parts are.
    auto bad = testing::HandsOutToken(*store, ctx, {"default"}, " token-one , token-two ,");
    EXPECT_FALSE(bad && *bad);
  }
  // With the variable gone, the value written by the last open stays in force. Neither the secret
  // generated at first nor a new one takes its place, and the source is now the database.
  env.Set("BRASKLET_WEBHOOK_SECRET", std::nullopt);
  sink->Clear();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto ok = testing::HandsOutToken(*store, ctx, {"default"}, "token-two");
  EXPECT_TRUE(ok && *ok);
  auto active = LogsWithMessage("webhook secret active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["source"], "database");
}

// A secret under 24 characters shows none of its characters, only its length and a short fingerprint.
TEST_F(OpenTest, ShortSecretIsMaskedEntirely) {
  struct Case {
    std::string secret;
    std::string masked;
  };
  // The text in brackets is the length and the first eight hex digits of the SHA-256 hash, enough
  // to tell two secrets apart.
  for (const auto& [secret, masked] :
       {Case{"abc", "****(3 chars sha256:ba7816bf)"}, Case{"abcdefgh", "****(8 chars sha256:9c56cc51)"},
        Case{"s3cr3t-12chr", "****(12 chars sha256:18242b79)"}}) {
    // Two opens are needed. The first stores the secret but logs only that it came from the
    // environment; the second, without the variable, reads it from the database and logs it
    // masked.
    env.Set("BRASKLET_WEBHOOK_SECRET", secret);
    { ASSERT_TRUE(OpenStore()); }
    env.Set("BRASKLET_WEBHOOK_SECRET", std::nullopt);
    sink->Clear();
    { ASSERT_TRUE(OpenStore()); }
    auto active = LogsWithMessage("webhook secret active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["secret"], masked);
    // Not even three characters in a row of the secret.
    for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
      EXPECT_THAT(active[0]["secret"].get<std::string>(), ::testing::Not(HasSubstr(secret.substr(at, 3))));
    }
    for (const auto& line : sink->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(OpenTest, InterruptedDiscoveryIsResetAtOpen) {
  auto started = testing::UnixSeconds(1'700'000'000);
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // The store closes while this discovery is still marked as running, as after a crash. No
    // process is left to finish it, so without the reset it would look busy for good.
    ASSERT_TRUE(store->SetDiscoveryStatus(ctx, "default", "running", started, std::nullopt, ""));
    ASSERT_TRUE(store->SetDiscoveryStatus(ctx, "other", "completed", started, started, ""));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto status = store->GetDiscoveryStatus(ctx, "default");
  ASSERT_TRUE(status && *status);
  // Only the state and the error text change. The start is kept, and there is still no end time,
  // because the discovery did not complete.
  EXPECT_EQ(**status, (DiscoveryStatus{"idle", started, std::nullopt, "reset: server restarted during discovery"}));
  auto other = store->GetDiscoveryStatus(ctx, "other");
  ASSERT_TRUE(other && *other);
  // A finished discovery passes the open untouched, so the reset goes by the state and not by mere
  // presence of a row.
  EXPECT_EQ((*other)->Status, "completed");
  EXPECT_EQ((*other)->Error, "");
}

TEST_F(OpenTest, CloseIsIdempotentAndLaterCallsFail) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  // A second Close succeeds as well, so an owner may close a store without knowing whether that
  // has been done.
  ASSERT_TRUE(store->Close());
  auto jobs = store->ListRenovateJobs(ctx);
  ASSERT_FALSE(jobs);
  // After closing, reads and writes give an error instead of crashing or opening the file again.
  EXPECT_EQ(jobs.error().Text(), "sql: database is closed");
  EXPECT_FALSE(store->UpdateWebhookEnabled(ctx, {"default"}, true));
}

}  // namespace
}  // namespace brasklet::statestore
