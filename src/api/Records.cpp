/*
 * Turns job records into JSON and reads three of them back from text: env variables, PR activity
 * and log issues. The writers nest, so a job's JSON is built from its spec and status, and those
 * from the smaller records below them. They leave out many empty or false fields, and the readers
 * restore a left-out field as its zero value. The readers run inside one helper that turns a
 * thrown exception into a failed Result, so a caller gets a whole record or an error.
 */
#include "api/Records.h"

namespace brasklet::api {
namespace {

void putString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Reading stored JSON: a missing or null key keeps the zero value; a key of the wrong type is an error.
template <class T>
void readField(const Json& j, const char* key, T& out) {
  // On a value that is not an object, find returns end(), so it reads like an object with no keys.
  // Callers that must refuse such a value check for it first.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// The result type comes from what `build` returns. Errors in the JSON syntax and exceptions thrown
// by `build` share one message form: ParsePRActivity on "[]" gives "parse pr activity: not an
// object".
template <class F>
auto parseJSON(std::string_view text, std::string_view what, F&& build) -> Result<decltype(build(Json()))> {
  try {
    return build(Json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Errorf("parse {}: {}", what, e.what()));
  }
}

}  // namespace

// ParsePRActivity accepts any action text, so a stored action may be unlisted here. Its rank 0
// puts it ahead of created (1) in ascending order.
int PRActionRank(const PRAction& action) {
  if (action == PRActions::Created) return 1;
  if (action == PRActions::Updated) return 2;
  if (action == PRActions::NeedsApproval) return 3;
  if (action == PRActions::Unchanged) return 4;
  return 0;  // automerged, none, and anything unknown
}

std::string TimeText(Time t) { return FormatRFC3339Nano(t); }

// Both keys are written even when empty. Each inner pair starts with a string, which makes the
// library build an object and not an array of arrays.
Json ToJSON(const EnvVar& v) { return Json{{"name", v.Name}, {"value", v.Value}}; }

Json ToJSON(const std::vector<EnvVar>& v) {
  // A default Json would be null; starting from array() makes an empty list come out as [].
  Json out = Json::array();
  for (const auto& e : v) out.push_back(ToJSON(e));
  return out;
}

Json ToJSON(const RenovateProvider& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  putString(j, "endpoint", v.Endpoint);
  return j;
}

Json ToJSON(const RenovateSecretKeyReference& v) {
  // Starting from object() gives {} when both fields are empty, where a default Json would give
  // null.
  Json j = Json::object();
  putString(j, "name", v.Name);
  putString(j, "key", v.Key);
  return j;
}

Json ToJSON(const RenovateWebhookAuth& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  if (v.SecretRef) j["secretRef"] = ToJSON(*v.SecretRef);
  return j;
}

Json ToJSON(const RenovateWebhook& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  if (v.Authentication) j["authentication"] = ToJSON(*v.Authentication);
  if (v.Sync) j["sync"] = ToJSON(*v.Sync);
  return j;
}

Json ToJSON(const RenovateExecutionOptions& v) {
  Json j = Json::object();
  if (v.Debug) j["debug"] = true;
  return j;
}

Json ToJSON(const RenovateJobSpec& v) {
  Json j = Json::object();
  j["schedule"] = v.Schedule;
  j["image"] = v.Image;
  // An absent provider is written as an explicit null, unlike an absent webhook, whose key is left
  // out.
  j["provider"] = v.Provider ? ToJSON(*v.Provider) : Json(nullptr);
  putList(j, "discoveryFilters", v.DiscoveryFilters);
  putList(j, "discoverTopics", v.DiscoverTopics);
  if (v.SkipForks) j["skipForks"] = true;
  if (v.SkipPendingDeletion) j["skipPendingDeletion"] = true;
  putString(j, "secretRef", v.SecretRef);
  if (!v.ExtraEnv.empty()) j["extraEnv"] = ToJSON(v.ExtraEnv);
  j["parallelism"] = v.Parallelism;
  if (v.Webhook) j["webhook"] = ToJSON(*v.Webhook);
  putList(j, "allowedGroups", v.AllowedGroups);
  return j;
}

Json ToJSON(const PRDetail& v) {
  Json j = Json::object();
  j["branch"] = v.Branch;
  if (v.Number != 0) j["number"] = v.Number;
  putString(j, "title", v.Title);
  j["action"] = v.Action.str();
  return j;
}

Json ToJSON(const PRActivity& v) {
  // The five counts are written even at zero and come from their own fields, not from the length
  // of PRs, so they need not match the list.
  Json j = Json::object();
  j["automerged"] = v.Automerged;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["needsApproval"] = v.NeedsApproval;
  j["unchanged"] = v.Unchanged;
  if (!v.PRs.empty()) {
    Json prs = Json::array();
    for (const auto& d : v.PRs) prs.push_back(ToJSON(d));
    j["prs"] = std::move(prs);
  }
  if (v.Truncated) j["truncated"] = true;
  return j;
}

Json ToJSON(const LogIssue& v) { return Json{{"level", v.Level}, {"message", v.Message}}; }

Json ToJSON(const LogIssues& v) {
  Json j = Json::object();
  j["warnCount"] = v.WarnCount;
  j["errorCount"] = v.ErrorCount;
  if (!v.Issues.empty()) {
    Json issues = Json::array();
    for (const auto& i : v.Issues) issues.push_back(ToJSON(i));
    j["issues"] = std::move(issues);
  }
  if (v.Truncated) j["truncated"] = true;
  return j;
}

Json ToJSON(const ProjectStatus& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["lastRun"] = TimeText(v.LastRun);
  // An unset duration and an empty one both leave the key out, so the JSON does not tell them
  // apart.
  if (v.Duration && !v.Duration->empty()) j["duration"] = *v.Duration;
  j["status"] = v.Status.str();
  if (v.Priority != 0) j["priority"] = v.Priority;
  if (v.RenovateResultStatus && !v.RenovateResultStatus->empty()) j["renovateResultStatus"] = *v.RenovateResultStatus;
  if (v.PRActivity) j["prActivity"] = ToJSON(*v.PRActivity);
  if (v.LogIssues) j["logIssues"] = ToJSON(*v.LogIssues);
  return j;
}

// With no projects and no execution options this gives {}, so a job's "status" is an object even
// then.
Json ToJSON(const RenovateJobStatus& v) {
  Json j = Json::object();
  if (!v.Projects.empty()) {
    Json projects = Json::array();
    for (const auto& p : v.Projects) projects.push_back(ToJSON(p));
    j["projects"] = std::move(projects);
  }
  if (v.ExecutionOptions) j["executionOptions"] = ToJSON(*v.ExecutionOptions);
  return j;
}

Json ToJSON(const RenovateJob& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["spec"] = ToJSON(v.Spec);
  j["status"] = ToJSON(v.Status);
  return j;
}

Json ToJSON(const EnvOverrideInfo& v) { return Json{{"name", v.Name}, {"value", v.Value}}; }

Json ToJSON(const DebugModeInfo& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  if (v.EnvOverride) j["envOverride"] = ToJSON(*v.EnvOverride);
  return j;
}

Result<std::vector<EnvVar>> ParseEnvVars(std::string_view text) {
  return parseJSON(text, "extra env", [](const Json& j) {
    std::vector<EnvVar> out;
    // Stored null means no variables. For example, [{"name":"A"}] gives one entry with name A and
    // an empty value.
    if (j.is_null()) return out;
    // get_ref throws unless j is an array. A plain loop over j would also walk the values of an
    // object, or visit a lone number once.
    for (const auto& item : j.get_ref<const Json::array_t&>()) {
      EnvVar e;
      readField(item, "name", e.Name);
      readField(item, "value", e.Value);
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<PRActivity> ParsePRActivity(std::string_view text) {
  return parseJSON(text, "pr activity", [](const Json& j) {
    PRActivity a;
    // Needed because readField finds no keys in an array or number and would yield an all-zero
    // record. Null is refused too, unlike in ParseEnvVars.
    if (!j.is_object()) throw std::runtime_error("not an object");
    readField(j, "automerged", a.Automerged);
    readField(j, "created", a.Created);
    readField(j, "updated", a.Updated);
    readField(j, "needsApproval", a.NeedsApproval);
    readField(j, "unchanged", a.Unchanged);
    readField(j, "truncated", a.Truncated);
    if (auto it = j.find("prs"); it != j.end() && !it->is_null()) {
      // One entry with a field of the wrong type throws and fails the whole activity; the entries
      // read before it are dropped.
      for (const auto& item : it->get_ref<const Json::array_t&>()) {
        PRDetail d;
        std::string action;
        readField(item, "branch", d.Branch);
        readField(item, "number", d.Number);
        readField(item, "title", d.Title);
        readField(item, "action", action);
        // The text is wrapped without a check against the known actions, and a missing action
        // becomes an empty one.
        d.Action = PRAction(std::move(action));
        a.PRs.push_back(std::move(d));
      }
    }
    return a;
  });
}

Result<LogIssues> ParseLogIssues(std::string_view text) {
  return parseJSON(text, "log issues", [](const Json& j) {
    LogIssues l;
    // As in ParsePRActivity, a value that is not an object must fail here. {"warnCount":2} then
    // reads as two warnings with no issues, while {"warnCount":"2"} is an error.
    if (!j.is_object()) throw std::runtime_error("not an object");
    readField(j, "warnCount", l.WarnCount);
    readField(j, "errorCount", l.ErrorCount);
    readField(j, "truncated", l.Truncated);
    if (auto it = j.find("issues"); it != j.end() && !it->is_null()) {
      for (const auto& item : it->get_ref<const Json::array_t&>()) {
        LogIssue i;
        readField(item, "level", i.Level);
        readField(item, "message", i.Message);
        l.Issues.push_back(std::move(i));
      }
    }
    return l;
  });
}

}  // namespace brasklet::api
