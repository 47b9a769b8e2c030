// A forge delivery body as the webhook intake reads it: decoded as a Forgejo, GitLab and GitHub delivery of
// every event kind, as JSON and (Forgejo, GitHub) as the form encoding that carries the JSON in its "payload"
// field, then judged by the event filter for each kind of event header. Besides memory and
// undefined-behaviour faults it checks:
//   - each decoder agrees with a second JSON reader on which bodies are deliveries and on every member it
//     reads (a member of the wrong type is an error, null and a missing key leave the zero value), GitLab's
//     actions and merge state mapped as the intake documents them;
//   - the same body sent form-encoded decodes to the same event, whatever the case of the media type;
//   - the filter's verdict is the one its rules give, and an ignored event always says why.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"
#include "webhook/GitHubEvent.h"
#include "webhook/GitLabEvent.h"

namespace {

using brasklet::fuzz::Require;
namespace wh = brasklet::webhook;
using Json = nlohmann::json;

bool sameEvent(const wh::ForgejoEvent& a, const wh::ForgejoEvent& b) {
  auto samePR = [](const wh::ForgejoPullRequest& x, const wh::ForgejoPullRequest& y) {
    return x.ID == y.ID && x.Merged == y.Merged && x.Number == y.Number && x.Body == y.Body &&
           x.User.has_value() == y.User.has_value() && (!x.User || x.User->Login == y.User->Login);
  };
  auto sameIssue = [](const wh::ForgejoIssue& x, const wh::ForgejoIssue& y) {
    return x.ID == y.ID && x.Number == y.Number && x.Title == y.Title && x.Body == y.Body;
  };
  return a.Action == b.Action && a.Ref == b.Ref && a.Before == b.Before && a.After == b.After &&
         a.Repository.ID == b.Repository.ID && a.Repository.Name == b.Repository.Name &&
         a.Repository.FullName == b.Repository.FullName && a.PullRequest.has_value() == b.PullRequest.has_value() &&
         (!a.PullRequest || samePR(*a.PullRequest, *b.PullRequest)) && a.Issue.has_value() == b.Issue.has_value() &&
         (!a.Issue || sameIssue(*a.Issue, *b.Issue));
}

// ---- the second reader: nlohmann's parser, and the member rules applied to its tree ----

struct Reference {
  wh::ForgejoEvent event;
  bool ok = true;
};

void member(const Json& object, const char* key, std::string& out, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (!it->is_string()) {
    ok = false;
    return;
  }
  out = it->get<std::string>();
}

void member(const Json& object, const char* key, std::int64_t& out, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
  } else {
    ok = false;
  }
}

void member(const Json& object, const char* key, bool& out, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (!it->is_boolean()) {
    ok = false;
    return;
  }
  out = it->get<bool>();
}

// The object under `key`, or null when the key is missing or null; `ok` false for any other value.
const Json* object(const Json& parent, const char* key, bool& ok) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    ok = false;
    return nullptr;
  }
  return &*it;
}

Reference readReference(const Json& root) {
  Reference ref;
  bool& ok = ref.ok;
  if (root.is_null()) return ref;
  if (!root.is_object()) return {{}, false};
  wh::ForgejoEvent& e = ref.event;
  member(root, "action", e.Action, ok);
  member(root, "ref", e.Ref, ok);
  member(root, "before", e.Before, ok);
  member(root, "after", e.After, ok);
  if (const Json* repo = object(root, "repository", ok)) {
    member(*repo, "id", e.Repository.ID, ok);
    member(*repo, "name", e.Repository.Name, ok);
    member(*repo, "full_name", e.Repository.FullName, ok);
  }
  if (const Json* pr = object(root, "pull_request", ok)) {
    wh::ForgejoPullRequest& p = e.PullRequest.emplace();
    member(*pr, "id", p.ID, ok);
    member(*pr, "merged", p.Merged, ok);
    member(*pr, "number", p.Number, ok);
    member(*pr, "body", p.Body, ok);
    if (const Json* user = object(*pr, "user", ok)) member(*user, "login", p.User.emplace().Login, ok);
  }
  if (const Json* issue = object(root, "issue", ok)) {
    wh::ForgejoIssue& i = e.Issue.emplace();
    member(*issue, "id", i.ID, ok);
    member(*issue, "number", i.Number, ok);
    member(*issue, "title", i.Title, ok);
    member(*issue, "body", i.Body, ok);
  }
  return ref;
}

constexpr wh::EventKind kKinds[] = {wh::EventKind::Push, wh::EventKind::PullRequest, wh::EventKind::Issues,
                                    wh::EventKind::Unsupported};

// GitHub's decoder reads only what the filter reads for the kind.
Reference readGitHubReference(const Json& root, wh::EventKind kind) {
  Reference ref;
  bool& ok = ref.ok;
  if (root.is_null()) return ref;
  if (!root.is_object()) return {{}, false};
  wh::ForgejoEvent& e = ref.event;
  if (const Json* repo = object(root, "repository", ok)) member(*repo, "full_name", e.Repository.FullName, ok);
  if (kind == wh::EventKind::Push) {
    member(root, "ref", e.Ref, ok);
    member(root, "after", e.After, ok);
  }
  if (kind == wh::EventKind::PullRequest || kind == wh::EventKind::Issues) member(root, "action", e.Action, ok);
  if (kind == wh::EventKind::PullRequest) {
    if (const Json* pr = object(root, "pull_request", ok)) {
      wh::ForgejoPullRequest& p = e.PullRequest.emplace();
      member(*pr, "merged", p.Merged, ok);
      member(*pr, "body", p.Body, ok);
    }
  }
  if (kind == wh::EventKind::Issues) {
    if (const Json* issue = object(root, "issue", ok)) member(*issue, "body", e.Issue.emplace().Body, ok);
  }
  return ref;
}

std::string gitLabAction(const std::string& action) {
  if (action == "update") return "edited";
  if (action == "close") return "closed";
  if (action == "reopen") return "reopened";
  if (action == "open") return "opened";
  return action;
}

Reference readGitLabReference(const Json& root, wh::EventKind kind) {
  Reference ref;
  bool& ok = ref.ok;
  if (root.is_null()) return ref;
  if (!root.is_object()) return {{}, false};
  wh::ForgejoEvent& e = ref.event;
  if (const Json* project = object(root, "project", ok)) {
    member(*project, "path_with_namespace", e.Repository.FullName, ok);
  }
  if (kind == wh::EventKind::Push) {
    member(root, "ref", e.Ref, ok);
    member(root, "after", e.After, ok);
  }
  if (kind == wh::EventKind::PullRequest || kind == wh::EventKind::Issues) {
    if (const Json* attributes = object(root, "object_attributes", ok)) {
      std::string action, state, description;
      member(*attributes, "action", action, ok);
      member(*attributes, "description", description, ok);
      e.Action = gitLabAction(action);
      if (kind == wh::EventKind::PullRequest) {
        member(*attributes, "state", state, ok);
        wh::ForgejoPullRequest& p = e.PullRequest.emplace();
        p.Merged = action == "merge" || state == "merged";
        p.Body = description;
      } else {
        e.Issue.emplace().Body = description;
      }
    }
  }
  return ref;
}

// Whether a number of the tree is one the two readers may take differently (a fraction or exponent form, or
// an integer out of 64-bit range, which the second reader keeps as a floating-point value).
bool hasFloat(const Json& value, int depth = 0) {
  if (depth > 64) return true;
  if (value.is_number_float()) return true;
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (hasFloat(child, depth + 1)) return true;
    }
  }
  return false;
}

// Parses with the second reader; nothing for invalid JSON. Duplicate keys, deep nesting and NUL bytes are
// outside what the two readers are compared on (the decoder merges a repeated "repository" and caps the
// depth; the second reader stops at a NUL as if the text ended there).
std::optional<Json> parseReference(std::string_view text, bool& comparable) {
  std::size_t keys = 0;
  int depth = 0;
  Json::parser_callback_t count = [&](int d, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::key) ++keys;
    depth = std::max(depth, d);
    return true;
  };
  Json root = Json::parse(text.begin(), text.end(), count, false);
  if (root.is_discarded()) return std::nullopt;
  std::size_t stored = 0;
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) stored += v->size();
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  comparable = keys == stored && depth < 512 && !hasFloat(root) && text.find('\0') == std::string_view::npos;
  return root;
}

// ---- the filter's rules ----

constexpr std::string_view kMarkers[] = {
    "## Detected Dependencies", "<!-- rebase-check -->", "<!--renovate-debug:", "<!-- rebase-all-open-prs -->",
    "<!-- rebase-branch=", "<!-- approve-all-pending-prs -->", "<!-- approvePr-branch=", "<!-- approve-branch=",
    "<!-- recreate-branch=", "<!-- unschedule-branch=", "<!-- create-config-migration-pr -->",
    "<!-- create-all-awaiting-schedule-prs -->", "<!-- create-all-rate-limited-prs -->", "<!-- unlimit-branch=",
    "<!-- manual job -->"};

bool renovateContent(std::string_view text) {
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool ticked(std::string_view text) {
  return text.find("- [x]") != std::string_view::npos || text.find("- [X]") != std::string_view::npos;
}

// The reason the rules give, empty for a valid event.
std::string expectedReason(std::string_view type, const wh::ForgejoEvent& e) {
  if (type == "push") {
    if (e.Ref.empty()) return "no ref in push payload";
    if (!e.Ref.starts_with("refs/heads/")) return "not a branch push";
    if (e.After == std::string(40, '0')) return "branch deletion";
    return {};
  }
  if (type == "issues") {
    if (e.Action != "edited") return "issue action is not edited";
    if (!e.Issue || e.Issue->Body.empty()) return "no issue body";
    if (!renovateContent(e.Issue->Body) || !ticked(e.Issue->Body)) return "not a valid renovate checkbox change";
    return {};
  }
  if (type == "pull_request") {
    if (!e.PullRequest) return "no pull request in payload";
    if (e.PullRequest->Merged) return {};
    if (e.PullRequest->Body.empty()) return "no pull request body";
    if (!renovateContent(e.PullRequest->Body)) return "not a Renovate pull request";
    if (e.Action == "closed" || e.Action == "reopened") return {};
    if (e.Action != "edited") return "pull request action is not edited, closed, or reopened";
    if (!ticked(e.PullRequest->Body)) return "no checked checkbox";
    return {};
  }
  return "unsupported event type: " + std::string(type);
}

void checkFilter(const wh::ForgejoEvent& event) {
  for (std::string_view type : {"push", "issues", "pull_request", "Push", "issue_comment", ""}) {
    const wh::EventVerdict verdict = wh::isValidForgejoEvent(type, event);
    const std::string want = expectedReason(type, event);
    Require(verdict.valid == want.empty(), "the verdict follows the rules", type);
    Require(verdict.reason == want, "an ignored event says why, a valid one says nothing", verdict.reason);
  }
}

// GitLab's event headers reach the same rules under the filter's own kind names; any other is unsupported.
void checkGitLabFilter(const wh::ForgejoEvent& event) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Push Hook", "push"}, {"Merge Request Hook", "pull_request"}, {"Issue Hook", "issues"},
      {"push", ""},          {"Note Hook", ""},                      {"", ""}};
  for (const auto& [header, type] : headers) {
    const wh::EventVerdict verdict = wh::isValidEvent(wh::gitLabEventKind(header), header, event);
    const std::string want =
        type.empty() ? "unsupported event type: " + std::string(header) : expectedReason(type, event);
    Require(verdict.valid == want.empty() && verdict.reason == want, "a GitLab event follows the same rules", header);
  }
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto decoded = wh::decodeForgejoEventJSON(body);
  if (!decoded) Require(!decoded.error().Text().empty(), "a decoding error says what failed");

  bool comparable = false;
  const auto reference = parseReference(body, comparable);
  if (decoded) Require(reference.has_value(), "only JSON decodes", body);
  if (reference && comparable) {
    const Reference want = readReference(*reference);
    Require(decoded.has_value() == want.ok, "the decoder takes exactly the well-typed deliveries", body);
    if (decoded) Require(sameEvent(*decoded, want.event), "the decoder reads every member as written", body);
  }

  // The same delivery in the form encoding, behind another field, under differently written media types.
  const std::string form = "hook=1&payload=" + formEncode(body) + "&payload=ignored";
  for (std::string_view type : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-URLEncoded; charset=utf-8"}) {
    const auto viaForm = wh::decodeForgejoEvent(form, type);
    Require(viaForm.has_value() == decoded.has_value(), "a form-encoded delivery decodes like its JSON", type);
    if (decoded) Require(sameEvent(*viaForm, *decoded), "a form-encoded delivery reads the same", type);
  }
  const auto asJSON = wh::decodeForgejoEvent(body, "application/json; charset=utf-8");
  Require(asJSON.has_value() == decoded.has_value() && (!decoded || sameEvent(*asJSON, *decoded)),
          "the JSON media type decodes the body as it stands");

  // The body itself as a form: any field layout and escape is refused or read, never misread.
  if (const auto value = wh::formValue(body, "payload"); value && *value) {
    const auto again = wh::formValue("payload=" + formEncode(**value), "payload");
    Require(again && *again && **again == **value, "a form value reads back after encoding it", **value);
  }
  (void)wh::decodeForgejoEvent(body, "application/x-www-form-urlencoded");

  if (decoded) checkFilter(*decoded);

  // The GitLab and GitHub decoders, for every kind of event.
  for (const wh::EventKind kind : kKinds) {
    const auto github = wh::decodeGitHubEventJSON(kind, body);
    const auto gitlab = wh::decodeGitLabEvent(kind, body);
    if (github) Require(reference.has_value(), "only JSON decodes as a GitHub delivery", body);
    if (gitlab) Require(reference.has_value(), "only JSON decodes as a GitLab delivery", body);
    if (reference && comparable) {
      const Reference wantGitHub = readGitHubReference(*reference, kind);
      Require(github.has_value() == wantGitHub.ok, "the GitHub decoder takes exactly the well-typed deliveries", body);
      if (github) Require(sameEvent(*github, wantGitHub.event), "the GitHub decoder reads every member", body);
      const Reference wantGitLab = readGitLabReference(*reference, kind);
      Require(gitlab.has_value() == wantGitLab.ok, "the GitLab decoder takes exactly the well-typed deliveries", body);
      if (gitlab) Require(sameEvent(*gitlab, wantGitLab.event), "the GitLab decoder reads every member", body);
    }
    const auto githubForm = wh::decodeGitHubEvent(kind, form, "application/x-www-form-urlencoded");
    Require(githubForm.has_value() == github.has_value() && (!github || sameEvent(*githubForm, *github)),
            "a form-encoded GitHub delivery reads like its JSON");
    if (github) checkFilter(*github);
    if (gitlab) checkGitLabFilter(*gitlab);
  }
  return 0;
}
