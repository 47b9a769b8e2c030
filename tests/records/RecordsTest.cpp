/*
 * Pins the JSON text of the records byte for byte and checks that stored text reads back to the
 * same values. The first tests build a record and compare the whole dump, so a changed key, order
 * or omission fails here. The later ones feed text to the Parse functions, which give a result
 * without a value when the text does not fit the record. The last test fixes the rank that each
 * action sorts by.
 */
#include <gtest/gtest.h>

#include "records/Records.h"

namespace brasklet::records {
namespace {

TEST(RecordsJSON, EmptyJobStillWritesSpecAndStatus) {
  // Schedule, image, provider and parallelism are written even when unset, the missing provider as
  // null, while empty topics, environment and webhook leave no key at all.
  RenovateJob job;
  job.Name = "default";
  EXPECT_EQ(ToJSON(job).dump(),
            R"({"name":"default","spec":{"schedule":"","image":"","provider":null,"parallelism":0},"status":{}})");
}

TEST(RecordsJSON, SpecKeysInFieldOrderWithOmissions) {
  RenovateJobSpec spec;
  spec.Schedule = "0 */4 * * *";
  spec.Image = "renovate/renovate:latest";
  // The empty second member gives no key in the expected text, and neither do the two nullopt
  // members of the webhook below.
  spec.Provider = RenovateProvider{"forgejo", ""};
  spec.DiscoverTopics = {"renovate"};
  spec.ExtraEnv = {{"A", "1"}};
  spec.Parallelism = 2;
  spec.Webhook = RenovateWebhook{true, RenovateWebhookAuth{true, std::nullopt}, std::nullopt};
  EXPECT_EQ(ToJSON(spec).dump(),
            R"({"schedule":"0 */4 * * *","image":"renovate/renovate:latest","provider":{"name":"forgejo"},)"
            R"("discoverTopics":["renovate"],"extraEnv":[{"name":"A","value":"1"}],"parallelism":2,)"
            R"("webhook":{"enabled":true,"authentication":{"enabled":true}}})");
}

TEST(RecordsJSON, ActivityAndIssuesForms) {
  PRActivity empty;
  EXPECT_EQ(ToJSON(empty).dump(), R"({"automerged":0,"created":0,"updated":0,"needsApproval":0,"unchanged":0})");

  PRActivity activity;
  activity.Created = 1;
  // Number 0 and an empty title are left out for the first entry, but its action is still written,
  // as an empty string.
  activity.PRs = {PRDetail{"renovate/a", 0, "", PRActions::None}, PRDetail{"renovate/b", 7, "Update b", PRActions::Created}};
  activity.Truncated = true;
  EXPECT_EQ(ToJSON(activity).dump(),
            R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[)"
            R"({"branch":"renovate/a","action":""},{"branch":"renovate/b","number":7,"title":"Update b","action":"created"}],)"
            R"("truncated":true})");

  LogIssues issues;
  issues.WarnCount = 2;
  issues.Issues = {LogIssue{40, "careful"}};
  EXPECT_EQ(ToJSON(issues).dump(), R"({"warnCount":2,"errorCount":0,"issues":[{"level":40,"message":"careful"}]})");
}

TEST(RecordsJSON, ProjectZeroTimeAndOptionalMembers) {
  ProjectStatus p;
  p.Name = "org/repo";
  p.Status = ProjectState::Scheduled;
  EXPECT_EQ(ToJSON(p).dump(), R"({"name":"org/repo","lastRun":"0001-01-01T00:00:00Z","status":"scheduled"})");
  p.Duration = "2m5s";
  p.Priority = 3;
  p.RenovateResultStatus = "done";
  // Setting the optional is enough to get the key: both counts appear as 0, while the empty list
  // and the false truncated flag are left out.
  p.LogIssues = LogIssues{};
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"name":"org/repo","lastRun":"0001-01-01T00:00:00Z","duration":"2m5s","status":"scheduled",)"
            R"("priority":3,"renovateResultStatus":"done","logIssues":{"warnCount":0,"errorCount":0}})");
}

TEST(RecordsJSON, StoredColumnsRoundTrip) {
  PRActivity activity;
  activity.Updated = 1;
  activity.PRs = {PRDetail{"renovate/x", 12, "Update x", PRActions::Updated}};
  auto back = ParsePRActivity(ToJSON(activity).dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, activity);

  // The truncated flag is set so that a parser that forgot it would fail the comparison.
  LogIssues issues{1, 2, {LogIssue{50, "boom"}}, true};
  auto issuesBack = ParseLogIssues(ToJSON(issues).dump());
  ASSERT_TRUE(issuesBack.has_value());
  EXPECT_EQ(*issuesBack, issues);

  auto env = ParseEnvVars(R"([{"name":"A","value":"1"},{"name":"B"}])");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (std::vector<EnvVar>{{"A", "1"}, {"B", ""}}));
}

TEST(RecordsJSON, MalformedStoredColumnsAreErrors) {
  EXPECT_FALSE(ParsePRActivity("{not json").has_value());
  // This is valid JSON, but an array where an object is needed.
  EXPECT_FALSE(ParsePRActivity("[1,2]").has_value());
  EXPECT_FALSE(ParseLogIssues(R"({"warnCount":"many"})").has_value());
  EXPECT_FALSE(ParseEnvVars(R"({"name":"A"})").has_value());
  EXPECT_FALSE(ParsePRActivity(R"({"prs":[1]})").has_value());
  // A fraction is refused, not rounded to 1 or 2.
  EXPECT_FALSE(ParsePRActivity(R"({"created":1.5})").has_value());
  // This is 2^32, which would wrap to 0 in a 32-bit integer, so the range must be checked before
  // narrowing.
  EXPECT_FALSE(ParsePRActivity(R"({"created":4294967296})").has_value());
  EXPECT_FALSE(ParseLogIssues(R"({"issues":[{"level":"warn"}]})").has_value());
  // Empty text is an error too, not an empty record.
  EXPECT_FALSE(ParseLogIssues("").has_value());

  // Missing and null members keep their zero values; unknown members are ignored.
  auto sparse = ParsePRActivity(R"({"created":null,"updated":2,"future":{"x":1},"prs":[{"branch":"b"}]})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->Created, 0);
  EXPECT_EQ(sparse->Updated, 2);
  ASSERT_EQ(sparse->PRs.size(), 1u);
  EXPECT_EQ(sparse->PRs[0].Branch, "b");
  EXPECT_EQ(sparse->PRs[0].Action, PRActions::None);
}

TEST(PRActions, RankOrder) {
  EXPECT_EQ(PRActionRank(PRActions::Automerged), 0);
  EXPECT_EQ(PRActionRank(PRActions::None), 0);
  EXPECT_EQ(PRActionRank(PRActions::Created), 1);
  EXPECT_EQ(PRActionRank(PRActions::Updated), 2);
  EXPECT_EQ(PRActionRank(PRActions::NeedsApproval), 3);
  EXPECT_EQ(PRActionRank(PRActions::Unchanged), 4);
  // An action outside the known set ranks 0, level with Automerged and None.
  EXPECT_EQ(PRActionRank(PRAction("superseded")), 0);
}

}  // namespace
}  // namespace brasklet::records
