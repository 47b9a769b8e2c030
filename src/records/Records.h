// Job and project records: the vocabulary every component speaks.
//
// Plain values without behaviour (beyond Fullname). Optional parts are std::optional; lists may be empty.
// Each record with a JSON form has ToJSON writing the keys in field order under the rules "always",
// "omitted when empty" (false, 0, "", empty list or absent) and "null when absent". The same JSON is what the
// store keeps in its extra_env, pr_activity and log_issues columns and what the HTTP API answers.
// The value sets (project states, pull-request actions) are distinct string types so that an unknown stored
// text survives a round trip.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Error.h"
#include "core/StringValue.h"
#include "core/Time.h"

namespace brasklet::records {

using Json = nlohmann::ordered_json;

using brasklet::StringValue;

struct ProjectStateTag {};
// The state of a project: "scheduled", "running", "completed", "failed", "cancelled".
using RenovateProjectStatus = StringValue<ProjectStateTag>;
namespace ProjectState {
inline const RenovateProjectStatus Scheduled{"scheduled"};
inline const RenovateProjectStatus Running{"running"};
inline const RenovateProjectStatus Completed{"completed"};
inline const RenovateProjectStatus Failed{"failed"};
inline const RenovateProjectStatus Cancelled{"cancelled"};
}  // namespace ProjectState

struct PRActionTag {};
// What happened to one pull request in a run; the empty value means nothing was recorded.
using PRAction = StringValue<PRActionTag>;
namespace PRActions {
inline const PRAction None{""};
inline const PRAction Automerged{"automerged"};
inline const PRAction Created{"created"};
inline const PRAction Updated{"updated"};
inline const PRAction NeedsApproval{"needs-approval"};
inline const PRAction Unchanged{"unchanged"};
}  // namespace PRActions

// Order of details in a PRActivity: automerged (and no action) 0, created 1, updated 2, needs-approval 3,
// unchanged 4; anything unknown ranks 0 as well.
int PRActionRank(const PRAction& action);

struct EnvVar {
  std::string Name;
  std::string Value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct RenovateProvider {
  std::string Name;
  std::string Endpoint;
  friend bool operator==(const RenovateProvider&, const RenovateProvider&) = default;
};

struct RenovateSecretKeyReference {
  std::string Name;
  std::string Key;
  friend bool operator==(const RenovateSecretKeyReference&, const RenovateSecretKeyReference&) = default;
};

struct RenovateWebhookAuth {
  bool Enabled = false;
  std::optional<RenovateSecretKeyReference> SecretRef;
  friend bool operator==(const RenovateWebhookAuth&, const RenovateWebhookAuth&) = default;
};

// Same shape as RenovateWebhookAuth; stored and returned only.
using RenovateWebhookSync = RenovateWebhookAuth;

struct RenovateWebhook {
  bool Enabled = false;
  std::optional<RenovateWebhookAuth> Authentication;
  std::optional<RenovateWebhookSync> Sync;
  friend bool operator==(const RenovateWebhook&, const RenovateWebhook&) = default;
};

struct RenovateExecutionOptions {
  bool Debug = false;
  friend bool operator==(const RenovateExecutionOptions&, const RenovateExecutionOptions&) = default;
};

struct RenovateJobSpec {
  std::string Schedule;
  std::string Image;
  std::optional<RenovateProvider> Provider;
  std::vector<std::string> DiscoveryFilters;
  std::vector<std::string> DiscoverTopics;
  bool SkipForks = false;
  bool SkipPendingDeletion = false;
  std::string SecretRef;
  std::vector<EnvVar> ExtraEnv;
  std::int32_t Parallelism = 0;
  std::optional<RenovateWebhook> Webhook;
  std::vector<std::string> AllowedGroups;
  friend bool operator==(const RenovateJobSpec&, const RenovateJobSpec&) = default;
};

struct PRDetail {
  std::string Branch;
  int Number = 0;
  std::string Title;
  PRAction Action;
  friend bool operator==(const PRDetail&, const PRDetail&) = default;
};

struct PRActivity {
  int Automerged = 0;
  int Created = 0;
  int Updated = 0;
  int NeedsApproval = 0;
  int Unchanged = 0;
  std::vector<PRDetail> PRs;
  bool Truncated = false;
  friend bool operator==(const PRActivity&, const PRActivity&) = default;
};

struct LogIssue {
  int Level = 0;
  std::string Message;
  friend bool operator==(const LogIssue&, const LogIssue&) = default;
};

struct LogIssues {
  int WarnCount = 0;
  int ErrorCount = 0;
  std::vector<LogIssue> Issues;
  bool Truncated = false;
  friend bool operator==(const LogIssues&, const LogIssues&) = default;
};

struct ProjectStatus {
  std::string Name;
  Time LastRun = kZeroTime;
  std::optional<std::string> Duration;
  RenovateProjectStatus Status;
  std::int32_t Priority = 0;
  std::optional<std::string> RenovateResultStatus;
  std::optional<::brasklet::records::PRActivity> PRActivity;
  std::optional<::brasklet::records::LogIssues> LogIssues;
  friend bool operator==(const ProjectStatus&, const ProjectStatus&) = default;
};

struct RenovateJobStatus {
  std::vector<ProjectStatus> Projects;
  std::optional<RenovateExecutionOptions> ExecutionOptions;
  friend bool operator==(const RenovateJobStatus&, const RenovateJobStatus&) = default;
};

struct RenovateJob {
  std::string Name;
  RenovateJobSpec Spec;
  RenovateJobStatus Status;
  const std::string& Fullname() const { return Name; }
  friend bool operator==(const RenovateJob&, const RenovateJob&) = default;
};

struct EnvOverrideInfo {
  std::string Name;
  std::string Value;
};

struct DebugModeInfo {
  bool Enabled = false;
  std::optional<EnvOverrideInfo> EnvOverride;
};

// JSON forms.
Json ToJSON(const EnvVar& v);
Json ToJSON(const RenovateProvider& v);
Json ToJSON(const RenovateSecretKeyReference& v);
Json ToJSON(const RenovateWebhookAuth& v);
Json ToJSON(const RenovateWebhook& v);
Json ToJSON(const RenovateExecutionOptions& v);
Json ToJSON(const RenovateJobSpec& v);
Json ToJSON(const PRDetail& v);
Json ToJSON(const PRActivity& v);
Json ToJSON(const LogIssue& v);
Json ToJSON(const LogIssues& v);
Json ToJSON(const ProjectStatus& v);
Json ToJSON(const RenovateJobStatus& v);
Json ToJSON(const RenovateJob& v);
Json ToJSON(const EnvOverrideInfo& v);
Json ToJSON(const DebugModeInfo& v);
Json ToJSON(const std::vector<EnvVar>& v);

// Readers for the JSON texts the store keeps. They accept what ToJSON writes (and Go-style JSON of the same
// records: missing keys take their zero value) and fail on anything that is not that shape.
Result<std::vector<EnvVar>> ParseEnvVars(std::string_view text);
Result<PRActivity> ParsePRActivity(std::string_view text);
Result<LogIssues> ParseLogIssues(std::string_view text);

// The time text of records: RFC 3339 with nanoseconds, UTC, zero time as 0001-01-01T00:00:00Z.
std::string TimeText(Time t);

}  // namespace brasklet::records
