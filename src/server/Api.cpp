// The JSON API under /api/v1: thin handlers over the store, the executor, the discovery agent and the
// resilience manager.
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <simdjson.h>

#include "core/Encoding.h"
#include "core/Text.h"
#include "server/EventLoop.h"
#include "server/JobList.h"
#include "server/Server.h"
#include "http/Middleware.h"
#include "http/RequestBody.h"

namespace brasklet::server {
namespace {

using http::WriteJSON;
using records::Json;

// The JSON failure answers of this file share this shape, {"error": "..."}, so a client can read
// the message the same way whatever the status code.
Json errorBody(std::string_view message) { return Json{{"error", message}}; }

// A name the client sent, as a log line carries it.
std::string logged(std::string_view name) { return http::loggedRequestValue(name); }

// ---- project names ----

// The longest project name any route takes. Forges name repositories in far fewer bytes; the bound keeps a
// client from parking megabytes in the breaker's bypasses or the store's lookups with one request.
constexpr std::size_t kMaxProjectNameBytes = 512;

// A project name no forge gives: over the bound, or with a control character (C0, DEL, or C1 written in UTF-8),
// which no repository name holds and which would only reach the store and the log lines.
bool invalidProjectName(std::string_view name) {
  if (name.size() > kMaxProjectNameBytes) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Answers 400 {"error":"invalid project name"} and returns true for a name invalidProjectName refuses.
bool refuseProjectName(http::ResponseWriter& w, std::string_view name) {
  if (!invalidProjectName(name)) return false;
  WriteJSON(w, 400, errorBody("invalid project name"));
  return true;
}

// "scheduled" and nothing else: the previous run's results are cleared. A request of one project, on demand
// unless the caller says otherwise.
statestore::RenovateStatusUpdate scheduledUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  update.Class = records::QueueClass::OnDemand;
  return update;
}

// ---- request bodies ----

// A body field found by its exact key, else by a key equal but for ASCII case (as lenient JSON decoders do).
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads a text field; false when it holds a value of another type. Absent and null leave it empty.
bool readText(const Json& object, std::string_view key, std::string& out) {
  const Json* value = field(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Like readText, but the result has three states: absent or null leaves out without a value, so a
// caller can tell "not sent" from an explicit false. updateExecutionOptions relies on this to
// leave the webhook setting alone.
bool readBool(const Json& object, std::string_view key, std::optional<bool>& out) {
  const Json* value = field(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

// The request body's first JSON value, which must be an object or null. On failure the answer is written:
// 413 when the value was cut by the body limit, else 400; neither writes a log line.
std::optional<Json> decodeBody(const http::Request& req, http::ResponseWriter& w, std::int64_t limit) {
  auto value = http::DecodeJSONBody(req, limit);
  if (!value) {
    if (http::isMaxBytesError(value.error())) {
      WriteJSON(w, 413, errorBody("request body too large"));
    } else {
      WriteJSON(w, 400, errorBody("invalid request body"));
    }
    return std::nullopt;
  }
  // Arrays, numbers and strings are valid JSON but have no named fields to read, so they get the
  // same 400 as text that does not parse.
  if (!value->is_object() && !value->is_null()) {
    WriteJSON(w, 400, errorBody("invalid request body"));
    return std::nullopt;
  }
  return std::move(*value);
}

// The body shared by the run, run-all, cancel and discovery handlers. Either field may be empty
// after decoding; each handler checks the ones it needs.
struct jobActionRequest {
  std::string RenovateJob;
  std::string Project;
};

// No value means the error answer has already been written, so the caller must return without
// writing another. Empty or missing fields are not an error here, but a wrong type is:
// {"renovateJob":5} gets a 400.
std::optional<jobActionRequest> decodeJobAction(const http::Request& req, http::ResponseWriter& w, std::int64_t limit) {
  auto body = decodeBody(req, w, limit);
  if (!body) return std::nullopt;
  jobActionRequest out;
  if (!readText(*body, "renovateJob", out.RenovateJob) || !readText(*body, "project", out.Project)) {
    WriteJSON(w, 400, errorBody("invalid request body"));
    return std::nullopt;
  }
  return out;
}

// ---- server-sent events ----

void setEventStreamHeaders(http::ResponseWriter& w) {
  // These must be set before the first event is written, because the headers leave with the first
  // bytes of the body.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Asks a reverse proxy that honours this header to pass data on as it arrives; a buffering proxy
  // would hold live lines back.
  w.Header().Set("X-Accel-Buffering", "no");
}

// Sends one ready-made event and pushes it out at once. The log handlers use it for their closing
// events, after which they write nothing more, so a failed write needs no handling.
void sendEvent(http::ResponseWriter& w, std::string_view text) {
  if (w.Write(text)) (void)w.Flush();
}

// ---- credentials ----

}  // namespace

std::string actorFromRequest(const http::Request& req) {
  std::string_view auth = req.Header.Get("Authorization");
  if (!HasPrefixFoldASCII(auth, "Basic ")) return "anonymous";
  auto decoded = DecodeBase64(auth.substr(6));
  if (!decoded) return "anonymous";
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return "anonymous";
  // The name only labels log lines; the client chose it, so it is cut as any header value in a log line is.
  return http::loggedHeaderValue(std::string_view(*decoded).substr(0, colon));
}

// Call this after the store has accepted the "scheduled" update, not before: a dispatcher woken
// earlier could look before there is anything new to find. Without an executor it does nothing,
// and the update stays in the store.
void Server::wakeDispatch() {
  if (executor_ != nullptr) executor_->WakeDispatch();
}

void Server::getImageStatus(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  records::Json status = imageStatus_ != nullptr ? imageStatus_->Snapshot() : DisabledImageStatus();
  if (rollout_ != nullptr) {
    // Held in a variable: the loop over the items of a returned temporary would read it after its end.
    const records::Json rollout = rollout_->RolloutStatus();
    for (const auto& [key, value] : rollout.items()) status[key] = value;
  }
  WriteJSON(w, 200, status);
}

void Server::getRenovateJobs(http::Request& req, http::ResponseWriter& w) {
  JobListExtras extras;
  extras.nextSchedule = nextRun_;
  // The jobs' discovery states first: the store holds a connection while it hands out the rows.
  if (auto jobs = jobs_.ListRenovateJobs(req.Ctx)) {
    for (const auto& job : *jobs) {
      auto status = discoveryStates_.GetDiscoveryStatus(req.Ctx, job.Name);
      if (status && *status) extras.discovery.emplace(job.Name, std::move(**status));
    }
  }
  // A small answer goes out whole with its length. A large one goes out piece by piece while the rows are
  // read, so that sending overlaps reading and each piece's memory serves the next; the pieces are not
  // waited for, so a slow client never holds the store's snapshot (what it has not taken waits in memory).
  std::string body;
  bool streaming = false;
  auto send = [&](std::string&& piece) {
    if (!streaming) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      streaming = true;
    }
    return w.WriteOwned(std::move(piece)) && w.Send();
  };
  if (auto st = AppendJobList(req.Ctx, jobs_, extras, body, send, &jobList_); !st) {
    if (streaming) {
      // Part of the answer is out: the client must see it cut, not complete.
      w.Abort();
      return;
    }
    WriteJSON(w, 500, errorBody("failed to load jobs"));
    return;
  }
  if (!streaming) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
  }
  (void)w.WriteOwned(std::move(body));
}

void Server::runRenovateForProject(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty() || body->Project.empty()) {
    WriteJSON(w, 400, errorBody("missing required parameters"));
    return;
  }
  if (refuseProjectName(w, body->Project)) return;
  statestore::RenovateStatusUpdate update = scheduledUpdate();
  if (auto st = projects_.UpdateProjectStatus(req.Ctx, body->Project, {body->RenovateJob}, update); !st) {
    logger_.Error("failed to schedule project", {{"project", logged(body->Project)}, {"error", st.error()}});
    WriteJSON(w, 500, errorBody("failed to schedule project"));
    return;
  }
  wakeDispatch();
  WriteJSON(w, 200, Json{{"message", "renovate job triggered"}});
}

void Server::runRenovateForAllProjects(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty()) {
    WriteJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  statestore::RenovateStatusUpdate update = scheduledUpdate();
  update.Class = records::QueueClass::Routine;
  auto idle = [](const records::ProjectStatus& p) {
    return p.Status != records::ProjectState::Running && p.Status != records::ProjectState::Scheduled;
  };
  if (auto st = projects_.UpdateProjectStatusBatched(req.Ctx, idle, {body->RenovateJob}, update); !st) {
    logger_.Error("failed to trigger all projects", {{"error", st.error()}});
    WriteJSON(w, 500, errorBody("failed to trigger all projects"));
    return;
  }
  wakeDispatch();
  WriteJSON(w, 200, Json{{"message", "all projects triggered"}});
}

void Server::cancelRenovateForProject(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty() || body->Project.empty()) {
    WriteJSON(w, 400, errorBody("missing required parameters"));
    return;
  }
  if (refuseProjectName(w, body->Project)) return;
  if (auto st = projects_.CancelProjectJob(req.Ctx, body->Project, {body->RenovateJob}); !st) {
    logger_.Error("failed to cancel project", {{"project", logged(body->Project)}, {"error", st.error()}});
    WriteJSON(w, 500, errorBody("failed to cancel project"));
    return;
  }
  // A cancelled run should also stop: the executor stops the container off this thread, so the answer stays
  // immediate. A slot that is only reserved has no container to stop yet.
  if (executor_ != nullptr) {
    auto [id, found] = executor_->GetRunningContainerID(body->Project);
    if (found && !id.empty()) {
      if (auto st = executor_->CancelRun(Context::Background(), body->Project); !st) {
        logger_.Warn("failed to stop cancelled project's container",
                     {{"project", logged(body->Project)}, {"error", st.error()}});
      }
    }
  }
  WriteJSON(w, 200, Json{{"message", "project cancelled"}});
}

namespace {

// A log stream's place among the open ones, given back when the stream ends. Streams hold a worker and
// often an Engine connection for as long as a client keeps them, so only so many may be open at once.
class streamSlot {
 public:
  streamSlot(std::atomic<int>& open, int max) : open_(open) {
    // fetch_add returns the count before the addition. With a bound of 2, the callers that see 0
    // and 1 hold a place; one that sees 2 does not and gives its count back. Adding first and
    // testing after keeps two simultaneous requests from both taking the last place. A bound of
    // zero or less counts as one.
    held_ = open_.fetch_add(1) < std::max(max, 1);
    if (!held_) open_.fetch_sub(1);
  }
  ~streamSlot() {
    if (held_) open_.fetch_sub(1);
  }
  // A copy would give the same place back twice and let the count drift below the number of open
  // streams.
  streamSlot(const streamSlot&) = delete;
  streamSlot& operator=(const streamSlot&) = delete;
  // False when the bound was reached; the request has been answered 503 then.
  bool take(http::ResponseWriter& w) {
    if (held_) return true;
    w.Header().Set("Retry-After", "1");
    WriteJSON(w, 503, errorBody("too many log streams"));
    return false;
  }

 private:
  std::atomic<int>& open_;
  bool held_ = false;
};

}  // namespace

void Server::getRenovateJobLogs(http::Request& req, http::ResponseWriter& w) {
  std::string job = req.Query("renovate");
  std::string project = req.Query("project");
  if (job.empty() || project.empty()) {
    WriteJSON(w, 400, errorBody("missing renovate or project parameter"));
    return;
  }
  if (refuseProjectName(w, project)) return;
  streamSlot slot(openStreams_, limits_.maxStreams);
  if (!slot.take(w)) return;
  auto stream = logs_.StreamLogsForProject(req.Ctx, {job}, project);
  if (!stream) {
    logger_.Error("failed to get logs", {{"project", logged(project)}, {"error", stream.error()}});
    WriteJSON(w, 500, errorBody("failed to get logs"));
    return;
  }
  std::unique_ptr<ReadCloser> logs = std::move(*stream);
  setEventStreamHeaders(w);
  eventLoop loop(req, w);
  loopResult result = loop.run(*logs);
  logs->Close();
  if (result.end == loopEnd::clientGone) return;
  if (result.end == loopEnd::readFailed) {
    logger_.Error("error reading log stream", {{"project", logged(project)}, {"error", *result.err}});
    sendEvent(w, "event: error\ndata: {\"error\":\"stream read error\"}\n\n");
    return;
  }
  sendEvent(w, "event: done\ndata: {}\n\n");
}

void Server::getLiveRenovateJobLogs(http::Request& req, http::ResponseWriter& w) {
  std::string project = req.Query("project");
  if (project.empty()) {
    WriteJSON(w, 400, errorBody("missing project parameter"));
    return;
  }
  if (refuseProjectName(w, project)) return;
  std::string containerID;
  if (executor_ != nullptr) {
    auto [id, found] = executor_->GetRunningContainerID(project);
    if (found) containerID = std::move(id);
  }
  // A reservation (an entry without a container yet) has nothing to follow.
  if (containerID.empty()) {
    WriteJSON(w, 404, errorBody("no running container for project"));
    return;
  }
  streamSlot slot(openStreams_, limits_.maxStreams);
  if (!slot.take(w)) return;
  if (auto lifted = w.DisableWriteDeadline(); !lifted) {
    logger_.Warn("failed to disable write deadline for live logs", {{"error", lifted.error()}});
  }
  setEventStreamHeaders(w);
  auto stream = executor_->StreamContainerLogs(req.Ctx, project, containerID);
  if (!stream) {
    logger_.Error("failed to start live log stream", {{"project", logged(project)}, {"error", stream.error()}});
    sendEvent(w, "event: error\ndata: {\"error\":\"failed to start stream\"}\n\n");
    return;
  }
  std::unique_ptr<ReadCloser> logs = std::move(*stream);
  eventLoop loop(req, w);
  loopResult result = loop.run(*logs);
  logs->Close();
  if (result.end == loopEnd::clientGone) return;
  if (result.end == loopEnd::readFailed) {
    logger_.Error("error reading live log stream", {{"project", logged(project)}, {"error", *result.err}});
  }
  sendEvent(w, "event: done\ndata: {}\n\n");
}

void Server::runDiscovery(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty()) {
    WriteJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  auto job = jobs_.GetRenovateJob(req.Ctx, body->RenovateJob);
  if (!job) {
    WriteJSON(w, 404, errorBody("job not found"));
    return;
  }
  if (discovery_ == nullptr) {
    logger_.Error("failed to start async discovery",
                  {{"job", logged(body->RenovateJob)}, {"error", Error("discovery agent not configured")}});
    WriteJSON(w, 500, errorBody("failed to start discovery"));
    return;
  }
  if (auto started = discovery_->RunDiscoveryAsync(req.Ctx, *job); !started) {
    if (started.error().Is(ErrDiscoveryRunning())) {
      WriteJSON(w, 409, errorBody("discovery is already running"));
      return;
    }
    logger_.Error("failed to start async discovery", {{"job", logged(body->RenovateJob)}, {"error", started.error()}});
    WriteJSON(w, 500, errorBody("failed to start discovery"));
    return;
  }
  WriteJSON(w, 202, Json{{"status", "started"}});
}

void Server::updateExecutionOptions(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeBody(req, w, maxRequestBody_);
  if (!body) return;
  std::string jobName;
  std::optional<bool> debug;
  std::optional<bool> webhookEnabled;
  if (!readText(*body, "renovateJob", jobName) || !readBool(*body, "debug", debug) ||
      !readBool(*body, "webhookEnabled", webhookEnabled)) {
    WriteJSON(w, 400, errorBody("invalid request body"));
    return;
  }
  if (jobName.empty()) {
    WriteJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  records::RenovateExecutionOptions options{.Debug = debug.value_or(false)};
  if (auto st = jobs_.UpdateExecutionOptions(req.Ctx, {jobName}, options); !st) {
    logger_.Error("failed to update execution options", {{"error", st.error()}});
    WriteJSON(w, 500, errorBody("failed to update"));
    return;
  }
  if (webhookEnabled) {
    if (auto st = jobs_.UpdateWebhookEnabled(req.Ctx, {jobName}, *webhookEnabled); !st) {
      logger_.Error("failed to update webhook_enabled", {{"error", st.error()}});
      WriteJSON(w, 500, errorBody("failed to update webhook_enabled"));
      return;
    }
  }
  WriteJSON(w, 200, Json{{"message", "execution options updated"}});
}

void Server::getBreakerState(http::Request&, http::ResponseWriter& w) {
  // The resilience manager is optional, and the three breaker handlers test for it before anything
  // else.
  if (resilience_ == nullptr) {
    WriteJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  WriteJSON(w, 200, resilience_->Snapshot().ToJSON());
}

void Server::resetBreaker(http::Request& req, http::ResponseWriter& w) {
  if (resilience_ == nullptr) {
    WriteJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  const std::string actor = actorFromRequest(req);
  resilience::ResetSummary summary = resilience_->Reset(actor);
  logger_.Info("breaker reset via API", {{"actor", actor},
                                         {"previousState", summary.PreviousState.str()},
                                         {"replayedProjects", summary.ReplayedProjects.size()},
                                         {"clearedBackoffs", summary.ClearedBackoffs}});
  auto jobs = jobs_.ListRenovateJobsFull(req.Ctx);
  if (!jobs) {
    logger_.Error("failed to list jobs during breaker reset replay", {{"error", jobs.error()}});
  } else if (!summary.ReplayedProjects.empty()) {
    // Each replayed project goes back to the job that holds it, the first in store order when several do.
    std::unordered_map<std::string_view, const records::RenovateJob*> owner;
    for (const auto& job : *jobs) {
      for (const auto& project : job.Status.Projects) owner.try_emplace(project.Name, &job);
    }
    bool scheduled = false;
    for (const auto& project : summary.ReplayedProjects) {
      auto it = owner.find(project);
      if (it == owner.end()) {
        logger_.Warn("replayed project belongs to no job, dropped", {{"project", logged(project)}});
        continue;
      }
      statestore::RenovateStatusUpdate update = scheduledUpdate();
      update.Class = records::QueueClass::Replay;
      if (auto st = projects_.UpdateProjectStatus(req.Ctx, project, {it->second->Name}, update); !st) {
        logger_.Error("failed to reschedule replayed project", {{"project", logged(project)}, {"error", st.error()}});
        continue;
      }
      scheduled = true;
    }
    if (scheduled) wakeDispatch();
  }
  if (metrics_ != nullptr) metrics_->SetQueueDepth(0);
  Json answer = Json::object();
  answer["clearedBackoffs"] = summary.ClearedBackoffs;
  answer["previousState"] = summary.PreviousState.str();
  answer["replayedProjects"] = summary.ReplayedProjects.empty() ? Json(nullptr) : Json(summary.ReplayedProjects);
  WriteJSON(w, 200, answer);
}

void Server::bypassBreaker(http::Request& req, http::ResponseWriter& w) {
  if (resilience_ == nullptr) {
    WriteJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  std::string project = req.Var("project");
  if (project.empty()) {
    WriteJSON(w, 400, errorBody("missing project"));
    return;
  }
  if (refuseProjectName(w, project)) return;
  resilience_->MarkManual(project);
  logger_.Info("manual bypass set via API", {{"actor", actorFromRequest(req)}, {"project", logged(project)}});
  w.WriteHeader(204);
}

// The environment variable, when set and not empty, decides over the stored options and is
// reported as the override. The match is exact: "debug" enables, while "DEBUG" or "trace" shows as
// disabled with the override still named. Without the variable the stored flag counts, and a job
// with no stored options shows as enabled. The job list calls this for each job.
records::DebugModeInfo buildDebugModeInfo(const std::optional<records::RenovateExecutionOptions>& options) {
  records::DebugModeInfo info;
  const char* level = std::getenv("RENOVATE_LOG_LEVEL");
  if (level != nullptr && *level != '\0') {
    info.Enabled = std::string_view(level) == "debug";
    info.EnvOverride = records::EnvOverrideInfo{"RENOVATE_LOG_LEVEL", level};
    return info;
  }
  info.Enabled = options ? options->Debug : true;
  return info;
}

// ---- run history ----

namespace {

// Values outside these bounds are refused, not clamped: limit=500 is served, limit=501 gets a 400.
constexpr int kDefaultHistoryLimit = 50;
constexpr int kMaxHistoryLimit = 500;
constexpr int kDefaultSummaryDays = 30;
constexpr int kMaxSummaryDays = 365;

// A query parameter holding a whole decimal number within [min, max]; the fallback when it is absent. No
// value when it is present and anything else (blanks, signs and fractions included).
std::optional<std::int64_t> boundedQueryInt(const http::Request& req, std::string_view key, std::int64_t fallback,
                                            std::int64_t min, std::int64_t max) {
  std::string text = req.Query(key);
  // An empty value counts as absent, so "limit=" gives the default. The fallback is returned
  // without the range check, which lets a caller pick one outside the range.
  if (text.empty()) return fallback;
  // Eighteen digits reach at most 999999999999999999, well below the 64-bit maximum of about
  // 9.2e18, so the loop cannot overflow. Leading zeros count towards the length.
  if (text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

void Server::getProjectHistory(http::Request& req, http::ResponseWriter& w) {
  std::string job = req.Query("renovateJob");
  std::string project = req.Query("project");
  if (job.empty() || project.empty()) {
    WriteJSON(w, 400, errorBody("missing renovateJob or project parameter"));
    return;
  }
  if (refuseProjectName(w, project)) return;
  auto limit = boundedQueryInt(req, "limit", kDefaultHistoryLimit, 1, kMaxHistoryLimit);
  if (!limit) {
    WriteJSON(w, 400, errorBody("invalid limit parameter"));
    return;
  }
  auto before = boundedQueryInt(req, "before", 0, 1, std::numeric_limits<std::int64_t>::max());
  if (!before) {
    WriteJSON(w, 400, errorBody("invalid before parameter"));
    return;
  }
  // One more than asked tells whether an older page exists.
  auto runs = history_.GetProjectHistory(req.Ctx, {job}, project, static_cast<int>(*limit) + 1, *before);
  if (!runs) {
    logger_.Error("failed to get history", {{"project", logged(project)}, {"error", runs.error()}});
    WriteJSON(w, 500, errorBody("failed to get history"));
    return;
  }
  bool more = runs->size() > static_cast<std::size_t>(*limit);
  if (more) runs->resize(static_cast<std::size_t>(*limit));
  Json list = Json::array();
  for (const auto& run : *runs) list.push_back(records::ToJSON(run));
  Json body{{"renovateJob", job}, {"project", project}};
  // A project waiting for its next run says in which class and since when.
  auto queued = projects_.GetQueuedProject(req.Ctx, {job}, project);
  if (!queued) {
    logger_.Error("failed to get history", {{"project", project}, {"error", queued.error()}});
    WriteJSON(w, 500, errorBody("failed to get history"));
    return;
  }
  if (*queued) {
    if ((*queued)->ScheduledAt) body["scheduledAt"] = records::TimeText(*(*queued)->ScheduledAt);
    body["queueClass"] = records::QueueClassName(records::ClassOfPriority((*queued)->Priority));
  }
  body["runs"] = std::move(list);
  if (more && !runs->empty()) body["nextBefore"] = runs->back().ID;
  w.Header().Set("Cache-Control", "no-store");
  WriteJSON(w, 200, body);
}

void Server::getHistorySummary(http::Request& req, http::ResponseWriter& w) {
  std::string job = req.Query("renovateJob");
  if (job.empty()) {
    WriteJSON(w, 400, errorBody("missing renovateJob parameter"));
    return;
  }
  auto days = boundedQueryInt(req, "days", kDefaultSummaryDays, 1, kMaxSummaryDays);
  if (!days) {
    WriteJSON(w, 400, errorBody("invalid days parameter"));
    return;
  }
  if (auto known = jobs_.GetRenovateJob(req.Ctx, job); !known) {
    WriteJSON(w, 404, errorBody("job not found"));
    return;
  }
  const Time now = clock_->Now();
  const Time from = now - std::chrono::days(*days - 1);
  auto summary = history_.GetHistorySummary(req.Ctx, {job}, from, now);
  if (!summary) {
    logger_.Error("failed to get history summary", {{"job", logged(job)}, {"error", summary.error()}});
    WriteJSON(w, 500, errorBody("failed to get history summary"));
    return;
  }
  Json daily = Json::array();
  for (const auto& day : summary->Daily) daily.push_back(records::ToJSON(day));
  Json projects = Json::array();
  for (const auto& p : summary->Projects) projects.push_back(records::ToJSON(p));
  w.Header().Set("Cache-Control", "no-store");
  WriteJSON(w, 200,
            Json{{"renovateJob", job},
                 {"days", *days},
                 {"from", records::TimeText(summary->From)},
                 {"daily", std::move(daily)},
                 {"projects", std::move(projects)}});
}

}  // namespace brasklet::server
