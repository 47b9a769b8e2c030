// Reading jobs and their projects, and the two job settings the API changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using testing::StoreTest;

// Puts rows into the jobs and projects tables by plain SQL and checks what the store's reads make
// of them, then changes the two job settings and reads them back. Each test starts with a new
// database that already holds the seeded "default" job, so lists contain it besides the rows a
// test adds. The log is cleared after opening, because opening writes lines of its own and several
// tests count the lines or expect none. Broken JSON in a job's columns must cost one warning, and
// in a project's columns nothing at all, but neither may fail the read.
class JobStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore();
    ASSERT_TRUE(store);
    sink->Clear();
  }
  std::unique_ptr<SQLiteStore> store;
};

TEST_F(JobStoreTest, JobRowIsReadIntoEveryMember) {
  // The values differ from the column defaults where possible, so a member that is not read would
  // show. For example, debug_mode is 0 because its default is 1, and parallelism is 7 because its
  // default is 2.
  Exec(R"sql(INSERT INTO renovate_jobs (name, schedule, image, platform, endpoint, discovery_filters,
      discover_topics, skip_forks, skip_pending_deletion, secret_ref, extra_env, parallelism, webhook_enabled,
      webhook_auth_enabled, webhook_sync_enabled, allowed_groups, debug_mode)
    VALUES ('full', '*/10 * * * *', 'img:2', 'gitea', 'https://g.example', '["org/*","!org/x"]', '["renovate"]',
      1, 1, 'sec', '[{"name":"LOG_LEVEL","value":"debug"},{"name":"EMPTY","value":""}]', 7, 1, 0, 1,
      '["admins"]', 0))sql");

  auto job = store->GetRenovateJob(ctx, "full");
  ASSERT_TRUE(job) << job.error().Text();
  records::RenovateJob expected;
  expected.Name = "full";
  expected.Spec.Schedule = "*/10 * * * *";
  expected.Spec.Image = "img:2";
  expected.Spec.Provider = records::RenovateProvider{"gitea", "https://g.example"};
  expected.Spec.DiscoveryFilters = {"org/*", "!org/x"};
  expected.Spec.DiscoverTopics = {"renovate"};
  expected.Spec.SkipForks = true;
  expected.Spec.SkipPendingDeletion = true;
  expected.Spec.SecretRef = "sec";
  expected.Spec.ExtraEnv = {{"LOG_LEVEL", "debug"}, {"EMPTY", ""}};
  expected.Spec.Parallelism = 7;
  // With webhooks enabled, authentication and sync are present as objects even when switched off;
  // their `false` is a stored value and not a missing one.
  expected.Spec.Webhook = records::RenovateWebhook{true, records::RenovateWebhookAuth{false, std::nullopt},
                                               records::RenovateWebhookSync{true, std::nullopt}};
  expected.Spec.AllowedGroups = {"admins"};
  expected.Status.ExecutionOptions = records::RenovateExecutionOptions{false};
  EXPECT_EQ(*job, expected);
  // Well-formed columns must read without a warning; BadJsonColumnTest covers the opposite case.
  EXPECT_TRUE(sink->Lines().empty());
  // Without projects the JSON form leaves "projects" out.
  EXPECT_FALSE(records::ToJSON(*job)["status"].contains("projects"));
}

// One JSON column of renovate_jobs, a value that does not fit it, and the warning expected for it.
struct BadColumnCase {
  std::string column;
  std::string value;
  std::string message;
};

// Takes the parameter through WithParamInterface because JobStoreTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class BadJsonColumnTest : public JobStoreTest, public ::testing::WithParamInterface<BadColumnCase> {};

TEST_P(BadJsonColumnTest, BadJsonColumnGivesEmptyMemberAndOneWarning) {
  const auto& c = GetParam();
  // All four JSON columns start out valid and filled, so that after one of them is spoilt the
  // other three can be seen to keep their values.
  Exec("INSERT INTO renovate_jobs (name, discovery_filters, discover_topics, extra_env, allowed_groups) VALUES "
       "('bad', '[\"f\"]', '[\"t\"]', '[{\"name\":\"A\",\"value\":\"1\"}]', '[\"g\"]')");
  auto conn = Raw();
  // A column name cannot be a bound parameter, so it is put into the text from the fixed cases
  // below. The value is bound, which lets quotes and braces through unchanged.
  auto stmt = conn.Prepare("UPDATE renovate_jobs SET " + c.column + " = ? WHERE name = 'bad'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->Bind({std::string_view(c.value)}));
  ASSERT_TRUE(stmt->Run());

  // The read as a whole succeeds: one bad column may not hide the job, nor the other jobs in the
  // list.
  auto jobs = store->ListRenovateJobsFull(ctx);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  auto it = std::find_if(jobs->begin(), jobs->end(), [](const auto& j) { return j.Name == "bad"; });
  ASSERT_NE(it, jobs->end());
  const auto& spec = it->Spec;
  EXPECT_EQ(spec.DiscoveryFilters, c.column == "discovery_filters" ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{"f"});
  EXPECT_EQ(spec.DiscoverTopics, c.column == "discover_topics" ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"t"});
  EXPECT_EQ(spec.AllowedGroups, c.column == "allowed_groups" ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"g"});
  EXPECT_EQ(spec.ExtraEnv.size(), c.column == "extra_env" ? 0u : 1u);

  auto records = sink->Records();
  // Exactly one line also means that the intact columns and the default job caused no warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], c.message);
  EXPECT_EQ(records[0]["job"], "bad");
  EXPECT_FALSE(records[0]["error"].get<std::string>().empty());
}

// Some values are not JSON, others are valid JSON of the wrong shape: an object in place of a
// list, numbers in place of strings, a string in place of a name and value pair. Both kinds must
// end in the same warning.
INSTANTIATE_TEST_SUITE_P(
    Columns, BadJsonColumnTest,
    ::testing::Values(
        BadColumnCase{"discovery_filters", "", "failed to unmarshal discovery_filters JSON"},
        BadColumnCase{"discovery_filters", "{\"a\":1}", "failed to unmarshal discovery_filters JSON"},
        BadColumnCase{"discover_topics", "[1,2]", "failed to unmarshal discover_topics JSON"},
        BadColumnCase{"extra_env", "not json", "failed to unmarshal extra_env JSON"},
        BadColumnCase{"extra_env", "[\"x\"]", "failed to unmarshal extra_env JSON"},
        BadColumnCase{"allowed_groups", "[", "failed to unmarshal allowed_groups JSON"}));

TEST_F(JobStoreTest, ProjectColumnsThatDoNotParseAreDroppedSilently) {
  // Three rows: one with each column filled, one with NULL wherever it is allowed, and one with
  // text that does not parse. The job_name must exist in renovate_jobs, hence the seeded default.
  Exec(R"sql(INSERT INTO projects (job_name, full_name, status, priority, last_run, duration,
      renovate_result_status, pr_activity, log_issues) VALUES
    ('default', 'org/good', 'completed', 3, '2024-05-01T10:00:00Z', '2m5s', 'done',
     '{"automerged":1,"created":0,"updated":0,"needsApproval":0,"unchanged":0}',
     '{"warnCount":0,"errorCount":1,"issues":[{"level":50,"message":"boom"}]}'),
    ('default', 'org/null', 'scheduled', 0, NULL, NULL, NULL, NULL, NULL),
    ('default', 'org/junk', 'weird-state', 0, 'yesterday', '', NULL, 'not json', '{"warnCount":"many"}'))sql");

  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_EQ(job->Status.Projects.size(), 3u);
  // Looked up by name, so the test does not depend on the order in which projects are returned.
  std::map<std::string, records::ProjectStatus> byName;
  for (const auto& p : job->Status.Projects) byName[p.Name] = p;

  const auto& good = byName["org/good"];
  // 2024-05-01T10:00:00Z in Unix seconds.
  EXPECT_EQ(good.LastRun, testing::UnixSeconds(1714557600));
  EXPECT_EQ(good.Priority, 3);
  EXPECT_EQ(good.Duration, "2m5s");
  EXPECT_EQ(good.RenovateResultStatus, "done");
  ASSERT_TRUE(good.PRActivity);
  EXPECT_EQ(good.PRActivity->Automerged, 1);
  ASSERT_TRUE(good.LogIssues);
  EXPECT_EQ(good.LogIssues->Issues, (std::vector<records::LogIssue>{{50, "boom"}}));

  const auto& null = byName["org/null"];
  EXPECT_EQ(null.LastRun, kZeroTime);
  EXPECT_EQ(null.Duration, std::nullopt);
  EXPECT_EQ(null.RenovateResultStatus, std::nullopt);
  EXPECT_EQ(null.PRActivity, std::nullopt);
  EXPECT_EQ(null.LogIssues, std::nullopt);

  const auto& junk = byName["org/junk"];
  // An unknown status is passed on as it is stored, not replaced by a default.
  EXPECT_EQ(junk.Status.str(), "weird-state");
  EXPECT_EQ(junk.LastRun, kZeroTime);
  // Empty text is a value and stays apart from NULL, which org/null reads as no duration.
  EXPECT_EQ(junk.Duration, std::optional<std::string>(""));
  EXPECT_EQ(junk.PRActivity, std::nullopt);
  // Valid JSON whose warnCount has the wrong type is dropped as a whole, just like text that is no
  // JSON.
  EXPECT_EQ(junk.LogIssues, std::nullopt);
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(JobStoreTest, ExecutionOptionsRoundTrip) {
  struct Step {
    std::optional<records::RenovateExecutionOptions> options;
    bool debug;
  };
  // The order matters: the empty options come after `true`, so reading back false shows that they
  // reset the stored flag and do not leave it alone.
  for (const auto& step : {Step{records::RenovateExecutionOptions{false}, false},
                           Step{records::RenovateExecutionOptions{true}, true}, Step{std::nullopt, false}}) {
    ASSERT_TRUE(store->UpdateExecutionOptions(ctx, {"default"}, step.options));
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->Status.ExecutionOptions);
    EXPECT_EQ(job->Status.ExecutionOptions->Debug, step.debug);
  }
  // Changing an unknown job is no error, it simply matches no row. Callers that must know whether
  // the job exists have to read it first.
  EXPECT_TRUE(store->UpdateExecutionOptions(ctx, {"nobody"}, records::RenovateExecutionOptions{true}));
}

TEST_F(JobStoreTest, WebhookSwitchKeepsStoredAuthenticationSettings) {
  Exec("INSERT INTO renovate_jobs (name, webhook_enabled, webhook_auth_enabled) VALUES ('hooks', 0, 1)");
  auto job = store->GetRenovateJob(ctx, "hooks");
  ASSERT_TRUE(job);
  // A job with webhooks off has no Webhook member at all, although authentication is stored as 1.
  // That stored value must survive until webhooks are switched on.
  EXPECT_EQ(job->Spec.Webhook, std::nullopt);

  ASSERT_TRUE(store->UpdateWebhookEnabled(ctx, {"hooks"}, true));
  job = store->GetRenovateJob(ctx, "hooks");
  ASSERT_TRUE(job && job->Spec.Webhook);
  EXPECT_TRUE(job->Spec.Webhook->Enabled);
  ASSERT_TRUE(job->Spec.Webhook->Authentication);
  // The switch writes its own column only; the 1 inserted above comes back untouched.
  EXPECT_TRUE(job->Spec.Webhook->Authentication->Enabled);
  ASSERT_TRUE(job->Spec.Webhook->Sync);
  EXPECT_FALSE(job->Spec.Webhook->Sync->Enabled);

  ASSERT_TRUE(store->UpdateWebhookEnabled(ctx, {"hooks"}, false));
  job = store->GetRenovateJob(ctx, "hooks");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Spec.Webhook, std::nullopt);
  EXPECT_TRUE(store->UpdateWebhookEnabled(ctx, {"nobody"}, true));
}

TEST_F(JobStoreTest, ListsAndLookups) {
  Exec("INSERT INTO renovate_jobs (name) VALUES ('second')");
  // Each job gets a different project, so projects attached to the wrong job would be noticed
  // below.
  Exec("INSERT INTO projects (job_name, full_name) VALUES ('second', 'org/a'), ('default', 'org/b')");

  auto names = store->ListRenovateJobs(ctx);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre(RenovateJobIdentifier{"default"}, RenovateJobIdentifier{"second"}));

  auto jobs = store->ListRenovateJobsFull(ctx);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  for (const auto& job : *jobs) {
    ASSERT_EQ(job.Status.Projects.size(), 1u);
    EXPECT_EQ(job.Status.Projects[0].Name, job.Name == "second" ? "org/a" : "org/b");
  }

  auto missing = store->GetRenovateJob(ctx, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  // A quote in a name is data, never SQL.
  auto injected = store->GetRenovateJob(ctx, "x' OR '1'='1");
  // Joined into the statement as text, this name would make the condition true for each job and
  // return one. Bound as a value it matches none.
  ASSERT_FALSE(injected);
  EXPECT_TRUE(Is(injected.error(), ErrNotFound()));
}

TEST_F(JobStoreTest, WebhookHousekeepingOnlyLogs) {
  ASSERT_TRUE(store->SyncWebhooks(ctx, {"default"}, {"a", "b"}));
  ASSERT_TRUE(store->CleanupWebhooks(ctx, {"default"}));
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "SyncWebhooks called (not implemented in state store)");
  EXPECT_EQ(records[0]["job"], "default");
  // The logged number is the length of the list passed in.
  EXPECT_EQ(records[0]["removed"], 2);
  EXPECT_EQ(records[1]["msg"], "CleanupWebhooks called (not implemented in state store)");
  EXPECT_EQ(records[1]["job"], "default");
}

TEST_F(JobStoreTest, CancelledContextFailsReads) {
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the read begins, so the result does not depend on timing. The error must
  // still be recognisable with Is, not only by its text.
  cancel();
  auto jobs = store->ListRenovateJobsFull(cancelled);
  ASSERT_FALSE(jobs);
  EXPECT_TRUE(Is(jobs.error(), Context::ErrCanceled()));
}

// The lean read behind webhook routing must answer exactly what the full job list implies, job by job and in
// the same order, for names that differ from a stored one only in case, a trailing space or a prefix.
TEST_F(JobStoreTest, WebhookRoutesAgreeWithTheFullJobList) {
  // The names are not in alphabetical order, so a read that sorts by name would differ from the
  // full list.
  Exec(R"sql(INSERT INTO renovate_jobs (name, webhook_enabled, webhook_auth_enabled) VALUES
      ('zeta', 1, 1), ('alpha', 1, 0), ('off-but-auth', 0, 1), ('empty', 1, 1))sql");
  Exec(R"sql(INSERT INTO projects (job_name, full_name, pr_activity) VALUES
      ('zeta', 'acme/api-server', '{"created":1}'), ('zeta', 'acme/web', NULL),
      ('alpha', 'acme/api-server', NULL), ('alpha', 'Acme/Web', NULL),
      ('off-but-auth', 'acme/web', NULL), ('default', 'acme/api', NULL))sql");

  for (std::string project : {"acme/api-server", "acme/web", "Acme/Web", "acme/api", "acme/api-server ", "acme/",
                              "", "nobody/none"}) {
    SCOPED_TRACE(project);
    auto lean = store->ListWebhookRoutes(ctx, project);
    // The qualified name calls the base class's version and bypasses the store's override, which
    // gives the expected answer for the same database.
    auto full = store->RenovateJobManager::ListWebhookRoutes(ctx, project);
    ASSERT_TRUE(lean) << lean.error().Text();
    ASSERT_TRUE(full) << full.error().Text();
    EXPECT_EQ(*lean, *full);
  }
  auto routes = store->ListWebhookRoutes(ctx, "acme/web");
  ASSERT_TRUE(routes);
  // One route for each job, the seeded default included, whether or not the job has the project or
  // has webhooks enabled.
  ASSERT_EQ(routes->size(), 5u);
  EXPECT_EQ((*routes)[1], (WebhookJobRoute{"zeta", true, true, true}));
  // alpha holds only "Acme/Web", and names are compared with regard to case, so its last flag is
  // false.
  EXPECT_EQ((*routes)[2], (WebhookJobRoute{"alpha", true, false, false}));
  // Authentication is stored as 1 here but reported as false, because the full list has no Webhook
  // member for a job whose webhooks are off.
  EXPECT_EQ((*routes)[3], (WebhookJobRoute{"off-but-auth", false, false, true}));
}

}  // namespace
}  // namespace brasklet::statestore
