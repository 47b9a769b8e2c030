// A forge delivery body as the webhook intake reads it: decoded as a Forgejo, GitLab and GitHub delivery of
// every event kind, as JSON and (Forgejo, GitHub) as the form encoding that carries the JSON in its "payload"
// field, then judged by the event filter for each kind of event header. Besides memory and
// undefined-behaviour faults it checks:
//   - each decoder agrees with a second JSON reader on which bodies are deliveries and on every member it
//     reads (a member of the wrong type is an error, null and a missing key leave the zero value), GitLab's
//     actions and merge state mapped as the intake documents them;
//   - the same body sent form-encoded decodes to the same event, whatever the case of the media type;
//   - the filter's verdict is the one its rules give, and an ignored event always says why;
//   - a form delivery's Forgejo signature is checked over its decoded payload, never over the form as sent;
// and, through the whole intake over a real store file (a job that demands authentication):
//   - the body signed and sent form-encoded as Forgejo sends it is taken as its JSON would be; one signed over
//     the form body is never taken;
//   - an authenticated delivery sent again with its delivery id (the input's bytes) is answered as a duplicate
//     and schedules nothing, while a forged delivery that carried the id first leaves it unspent.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "core/Logger.h"
#include "http/Http.h"
#include "statestore/SQLiteStore.h"
#include "support/FormEncoding.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"
#include "webhook/GitHubEvent.h"
#include "webhook/GitLabEvent.h"
#include "webhook/Handler.h"
#include "webhook/WebhookSignatures.h"

using brasklet::testing::formEncode;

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


// ---- the intake over a real store ----

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kSecret = "fuzz-webhook-secret-6c1f0a9e2b7d";
constexpr std::string_view kProject = "acme/api-server";
constexpr std::string_view kPush =
    R"({"ref":"refs/heads/main","after":"ef98532add3b2feb7a137426bba1248724367df5",)"
    R"("repository":{"id":1,"name":"api-server","full_name":"acme/api-server"}})";

// Log lines go nowhere: kept in memory they would grow with every input of a long run.
class discardSink final : public brasklet::LogSink {
 public:
  void Write(std::string_view) override {}
};

// What a handler answered.
class answerWriter final : public brasklet::http::ResponseWriter {
 public:
  brasklet::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!statusSet_) status_ = status;
    statusSet_ = true;
  }
  brasklet::Status Write(std::string_view data) override {
    statusSet_ = true;
    body_ += data;
    return {};
  }
  brasklet::Status Flush() override { return {}; }
  brasklet::Status DisableWriteDeadline() override { return {}; }
  int StatusCode() const override { return status_; }
  const std::string& Body() const { return body_; }

 private:
  brasklet::http::Headers headers_;
  int status_ = 200;
  bool statusSet_ = false;
  std::string body_;
};

struct Answer {
  int status = 0;
  std::string body;
  int wakes = 0;  // how many projects it scheduled
};

// One store file and one handler for the whole run; the default job demands authentication and holds
// kProject.
struct Intake {
  std::filesystem::path dir;
  std::unique_ptr<brasklet::statestore::SQLiteStore> store;
  std::unique_ptr<wh::Handler> handler;
  int wakes = 0;
  std::uint64_t deliveries = 0;

  Intake() {
    // In memory where the machine has it: every delivery commits, and a disk's flushes would slow each input
    // down a hundredfold.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    dir = base / ("brasklet-fuzz-webhook-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    brasklet::Logger quiet(std::make_shared<discardSink>(), brasklet::LogLevel::Debug);
    brasklet::statestore::StoreSettings settings;
    settings.WebhookSecret = std::string(kSecret);
    auto opened = brasklet::statestore::SQLiteStore::Open((dir / "state.db").string(), settings, quiet);
    Require(opened.has_value(), "the store opens");
    store = std::move(*opened);
    brasklet::records::RenovateJob job;
    job.Name = "default";
    Require(store->ReconcileProjects(brasklet::Context::Background(), job, {std::string(kProject)}).has_value(),
            "the project is registered");
    handler = std::make_unique<wh::Handler>(*store, quiet, 1 << 20);
    handler->SetOnScheduled([this] { ++wakes; });
  }

  // A fresh delivery id made of the input's bytes.
  std::string freshID(std::string_view input) { return std::to_string(++deliveries) + ":" + std::string(input); }

  Answer deliver(std::string_view event, std::string_view body, std::string_view contentType,
                 const std::string& signature, const std::string& deliveryID) {
    brasklet::http::Request request;
    request.Method = "POST";
    request.Path = "/webhook/v1/forgejo";
    request.Target = request.Path;
    request.Header.Set("X-Forgejo-Event", event);
    request.Header.Set("Content-Type", contentType);
    request.Header.Set("X-Forgejo-Signature", signature);
    request.Header.Set("X-Forgejo-Delivery", deliveryID);
    request.Body = std::string(body);
    request.RemoteAddr = "127.0.0.1:1";
    answerWriter writer;
    const int before = wakes;
    handler->HandleForgejo(request, writer);
    return {writer.StatusCode(), writer.Body(), wakes - before};
  }
};

// The intake lives until the process ends: destroying it among the other statics at exit could race
// libFuzzer's own exit. Only its files are removed then.
Intake& theIntake() {
  static Intake* intake = [] {
    auto* i = new Intake;
    static const std::filesystem::path dir = i->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return i;
  }();
  return *intake;
}

const std::string kDuplicate = "{\"message\":\"duplicate delivery ignored\"}\n";

// A delivery taken once is a duplicate when sent again with its id, and schedules nothing then.
void checkReplay(Intake& intake, std::string_view event, std::string_view form, const std::string& signature,
                 const std::string& id) {
  const Answer again = intake.deliver(event, form, kFormType, signature, id);
  Require(again.status == 200 && again.body == kDuplicate, "a delivery sent again is a duplicate", again.body);
  Require(again.wakes == 0, "a duplicate schedules nothing");
}

void checkIntake(std::string_view body, const std::optional<wh::ForgejoEvent>& decoded) {
  Intake& intake = theIntake();
  const std::string key(kSecret);

  // A push of the registered project, under a delivery id made of the input.
  const std::string pushForm = "payload=" + formEncode(kPush);
  const std::string pushSignature = wh::computeHMAC256(kPush, key);
  const std::string id = intake.freshID(body);
  const Answer first = intake.deliver("push", pushForm, kFormType, pushSignature, id);
  Require(first.status == 202 && first.wakes == 1, "a signed form delivery with a fresh id is scheduled", first.body);
  checkReplay(intake, "push", pushForm, pushSignature, id);

  // A forged delivery that carries an id first does not spend it.
  const std::string next = intake.freshID(body);
  const Answer forged = intake.deliver("push", pushForm, kFormType, wh::computeHMAC256(kPush, "guessed"), next);
  Require(forged.status == 401 && forged.wakes == 0, "a forged delivery is refused", forged.body);
  const Answer real = intake.deliver("push", pushForm, kFormType, pushSignature, next);
  Require(real.status == 202 && real.wakes == 1, "a forged delivery leaves its id unspent", real.body);

  // The input as the payload of a form delivery, for each event type it is valid for.
  if (!decoded) return;
  const std::string form = "payload=" + formEncode(body);
  for (std::string_view event : {"push", "pull_request", "issues"}) {
    if (!wh::isValidForgejoEvent(event, *decoded).valid) continue;
    const std::string deliveryID = intake.freshID(body);
    const Answer overForm = intake.deliver(event, form, kFormType, wh::computeHMAC256(form, key), deliveryID);
    Require(overForm.status == 401 || overForm.status == 404, "a signature over the form body is never taken",
            overForm.body);
    const std::string signature = wh::computeHMAC256(body, key);
    const Answer taken = intake.deliver(event, form, kFormType, signature, deliveryID);
    const bool registered = decoded->Repository.FullName == kProject;
    Require(taken.status == (registered ? 202 : 404), "a form delivery signed over its payload is taken", taken.body);
    if (registered) checkReplay(intake, event, form, signature, deliveryID);
  }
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

  // What the Forgejo signature headers cover: the decoded payload of a form, the body of anything else.
  for (std::string_view type : {kFormType, std::string_view("Application/X-WWW-Form-URLEncoded; charset=utf-8")}) {
    const auto signedContent = wh::forgejoSignedContent(type, form);
    Require(signedContent && *signedContent == body, "a form delivery is signed over its payload", type);
  }
  Require(!wh::forgejoSignedContent("application/json", form), "a JSON delivery is signed as sent");
  {
    const auto value = wh::formValue(body, "payload");
    const auto signedContent = wh::forgejoSignedContent(kFormType, body);
    Require(signedContent.has_value() == (value && *value), "a form without a payload field is signed as sent");
    if (signedContent) Require(*signedContent == **value, "the signed payload is the form's first payload field");
  }

  if (decoded) checkFilter(*decoded);
  checkIntake(body, decoded ? std::optional<wh::ForgejoEvent>(*decoded) : std::nullopt);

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
