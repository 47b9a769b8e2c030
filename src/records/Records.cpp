/*
 * Turns job, project and log-summary records into JSON and reads three kinds back: env vars
 * through nlohmann's DOM, pull-request activity and log issues through simdjson. Larger records
 * are written by nesting the objects of smaller ones, and many empty, zero or false members are
 * left out. The readers match this by keeping the default for a missing key. Inside the readers a
 * bad value throws, and parseJSON or parseObject turns the exception into a failed Result that
 * names what was being parsed. The only state kept between calls is simdjson's per-thread parser.
 */
#include "records/Records.h"

#include <limits>
#include <stdexcept>

#include <simdjson.h>

namespace brasklet::records {
namespace {

// Leaving the key out means a reader cannot tell an empty string from one that was not set.
void putString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Reading stored JSON: a missing or null key keeps the zero value; a key of the wrong type is an error.
template <class T>
void readField(const Json& j, const char* key, T& out) {
  // On a value that is not an object, find gives end(), so such a value reads as one with no keys
  // instead of failing.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// The build(Json()) in the return type is never run; it only names the type that build gives.
// Syntax errors from parse and type errors from build's reads end in the same catch.
template <class F>
auto parseJSON(std::string_view text, std::string_view what, F&& build) -> Result<decltype(build(Json()))> {
  try {
    return build(Json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Errorf("parse {}: {}", what, e.what()));
  }
}

}  // namespace

// An action not compared here falls through to 0, so in ascending order it comes before created
// (1) and the rest.
int PRActionRank(const PRAction& action) {
  if (action == PRActions::Created) return 1;
  if (action == PRActions::Updated) return 2;
  if (action == PRActions::NeedsApproval) return 3;
  if (action == PRActions::Unchanged) return 4;
  return 0;  // automerged, none, and anything unknown
}

std::string TimeText(Time t) { return FormatRFC3339Nano(t); }

Json ToJSON(const EnvVar& v) { return Json{{"name", v.Name}, {"value", v.Value}}; }

Json ToJSON(const std::vector<EnvVar>& v) {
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
  // With debug off the result is an empty object, which still shows that options were set.
  if (v.Debug) j["debug"] = true;
  return j;
}

Json ToJSON(const RenovateJobSpec& v) {
  Json j = Json::object();
  j["schedule"] = v.Schedule;
  j["image"] = v.Image;
  // The provider key is written even when there is none, as null, while an absent webhook loses
  // its key.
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
  Json j = Json::object();
  j["automerged"] = v.Automerged;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["needsApproval"] = v.NeedsApproval;
  j["unchanged"] = v.Unchanged;
  if (!v.PRs.empty()) {
    Json prs = Json::array();
    for (const auto& d : v.PRs) prs.push_back(ToJSON(d));
    // Moved so that the whole list is not copied a second time.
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
  // A present but empty string is treated like an absent one; renovateResultStatus below follows
  // the same rule.
  if (v.Duration && !v.Duration->empty()) j["duration"] = *v.Duration;
  j["status"] = v.Status.str();
  if (v.Priority != 0) j["priority"] = v.Priority;
  if (v.RenovateResultStatus && !v.RenovateResultStatus->empty()) j["renovateResultStatus"] = *v.RenovateResultStatus;
  if (v.PRActivity) j["prActivity"] = ToJSON(*v.PRActivity);
  if (v.LogIssues) j["logIssues"] = ToJSON(*v.LogIssues);
  return j;
}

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
    // The text "null" gives an empty list, but empty text is a parse error.
    if (j.is_null()) return out;
    // get_ref throws unless the value is an array, so an object is refused rather than walked
    // value by value.
    for (const auto& item : j.get_ref<const Json::array_t&>()) {
      EnvVar e;
      readField(item, "name", e.Name);
      readField(item, "value", e.Value);
      out.push_back(std::move(e));
    }
    return out;
  });
}

// The two result columns are read for every project of every job list, so they go through simdjson rather
// than a DOM of nlohmann's: a job with 10,000 projects reads 20,000 of these.
namespace {

using simdjson::dom::element;

// simdjson reports errors as codes. Throwing this instead lets a helper deep inside a nested list
// abandon the whole parse, and parseObject catches it as a std::exception.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(simdjson::error_code code) {
  if (code != simdjson::SUCCESS) throw ShapeError(simdjson::error_message(code));
}

// Null leaves the target untouched. The value is read as 64 bits and then range-checked: with a
// 32-bit int, 3000000000 is an error rather than a wrapped negative count. A fraction or a quoted
// number fails in check.
void readInt(element value, int& out) {
  if (value.is_null()) return;
  std::int64_t v = 0;
  check(value.get_int64().get(v));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) throw ShapeError("number out of range");
  out = static_cast<int>(v);
}

void readBool(element value, bool& out) {
  if (value.is_null()) return;
  check(value.get_bool().get(out));
}

void readString(element value, std::string& out) {
  if (value.is_null()) return;
  std::string_view v;
  check(value.get_string().get(v));
  // The view points into the parser's own buffer, which the next parse on this thread reuses, so
  // the text has to be copied out.
  out.assign(v);
}

// A null list counts as empty, but a null or any other non-object inside the list fails the whole
// parse.
template <class F>
void forEachArrayObject(element value, F&& each) {
  if (value.is_null()) return;
  simdjson::dom::array items;
  check(value.get_array().get(items));
  for (element item : items) {
    simdjson::dom::object fields;
    check(item.get_object().get(fields));
    each(fields);
  }
}

template <class T, class F>
Result<T> parseObject(std::string_view text, std::string_view what, F&& fill) {
  // Reusing the parser keeps its buffers from one call to the next. Parsed elements are views into
  // it, so fill must copy what it needs and keep no element after it returns. Each instantiation
  // of this template has its own parser.
  thread_local simdjson::dom::parser parser;
  try {
    element doc;
    // Given a pointer and a length, simdjson copies the text where it needs padding after the end,
    // so callers can pass any view.
    check(parser.parse(text.data(), text.size()).get(doc));
    simdjson::dom::object fields;
    // A top-level null fails here, unlike in ParseEnvVars, where it means an empty list.
    check(doc.get_object().get(fields));
    // Filled locally, so an error halfway through discards the partly read record.
    T out{};
    fill(fields, out);
    return out;
  } catch (const std::exception& e) {
    return Fail(Errorf("parse {}: {}", what, e.what()));
  }
}

}  // namespace

Result<PRActivity> ParsePRActivity(std::string_view text) {
  return parseObject<PRActivity>(text, "pr activity", [](simdjson::dom::object fields, PRActivity& a) {
    for (auto field : fields) {
      // Keys with no branch here are ignored. If a number key is repeated the last value wins,
      // though a later null keeps the earlier one: created 2 and then created null stays 2.
      std::string_view key = field.key;
      if (key == "automerged") readInt(field.value, a.Automerged);
      else if (key == "created") readInt(field.value, a.Created);
      else if (key == "updated") readInt(field.value, a.Updated);
      else if (key == "needsApproval") readInt(field.value, a.NeedsApproval);
      else if (key == "unchanged") readInt(field.value, a.Unchanged);
      else if (key == "truncated") readBool(field.value, a.Truncated);
      else if (key == "prs") {
        // Makes a repeated prs key replace the earlier list instead of adding to it; a later null
        // leaves the list empty.
        a.PRs.clear();
        forEachArrayObject(field.value, [&a](simdjson::dom::object item) {
          PRDetail d;
          std::string action;
          for (auto f : item) {
            if (f.key == "branch") readString(f.value, d.Branch);
            else if (f.key == "number") readInt(f.value, d.Number);
            else if (f.key == "title") readString(f.value, d.Title);
            else if (f.key == "action") readString(f.value, action);
          }
          // Built after the loop because the fields can come in any order.
          d.Action = PRAction(std::move(action));
          a.PRs.push_back(std::move(d));
        });
      }
    }
  });
}

// Works like ParsePRActivity. The counts are taken as stored and not compared with the length of
// the issue list, so a shortened list can stand beside larger counts.
Result<LogIssues> ParseLogIssues(std::string_view text) {
  return parseObject<LogIssues>(text, "log issues", [](simdjson::dom::object fields, LogIssues& l) {
    for (auto field : fields) {
      std::string_view key = field.key;
      if (key == "warnCount") readInt(field.value, l.WarnCount);
      else if (key == "errorCount") readInt(field.value, l.ErrorCount);
      else if (key == "truncated") readBool(field.value, l.Truncated);
      else if (key == "issues") {
        l.Issues.clear();
        forEachArrayObject(field.value, [&l](simdjson::dom::object item) {
          LogIssue i;
          for (auto f : item) {
            // The level has to be a JSON number: 40 is read, while "40" in quotes fails the whole
            // parse.
            if (f.key == "level") readInt(f.value, i.Level);
            else if (f.key == "message") readString(f.value, i.Message);
          }
          l.Issues.push_back(std::move(i));
        });
      }
    }
  });
}

}  // namespace brasklet::records
