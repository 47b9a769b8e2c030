// The JSON API under /api/v1: thin handlers over the store, the executor, the discovery agent and the
// resilience manager.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <simdjson.h>

#include "executor/DockerExecutor.h"
#include "server/EventLoop.h"
#include "server/JobList.h"
#include "server/Server.h"

namespace brasklet::server {
namespace {

using records::Json;

Json errorBody(std::string_view message) { return Json{{"error", message}}; }

// "scheduled" and nothing else: the previous run's results are cleared.
statestore::RenovateStatusUpdate scheduledUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  return update;
}

// ---- request bodies ----

// A body field found by its exact key, else by a key equal but for ASCII case (as lenient JSON decoders do).
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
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

bool readBool(const Json& object, std::string_view key, std::optional<bool>& out) {
  const Json* value = field(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

// Decodes the first JSON value of the request body (what follows it is not looked at). On failure the
// answer is written: 413 when the body passed the limit before the value was complete, else 400.
std::optional<Json> decodeBody(const http::Request& req, http::ResponseWriter& w, std::int64_t limit) {
  std::string_view body = req.Body;
  bool tooLarge = req.BodyTooLarge;
  if (limit > 0 && static_cast<std::int64_t>(body.size()) > limit) {
    body = body.substr(0, static_cast<std::size_t>(limit));
    tooLarge = true;
  }
  Json value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    // An error at the end of what was read means the value was cut by the limit.
    if (tooLarge && e.byte >= body.size()) {
      writeJSON(w, 413, errorBody("request body too large"));
    } else {
      writeJSON(w, 400, errorBody("invalid request body"));
    }
    return std::nullopt;
  }
  if (!value.is_object() && !value.is_null()) {
    writeJSON(w, 400, errorBody("invalid request body"));
    return std::nullopt;
  }
  return value;
}

struct jobActionRequest {
  std::string RenovateJob;
  std::string Project;
};

std::optional<jobActionRequest> decodeJobAction(const http::Request& req, http::ResponseWriter& w, std::int64_t limit) {
  auto body = decodeBody(req, w, limit);
  if (!body) return std::nullopt;
  jobActionRequest out;
  if (!readText(*body, "renovateJob", out.RenovateJob) || !readText(*body, "project", out.Project)) {
    writeJSON(w, 400, errorBody("invalid request body"));
    return std::nullopt;
  }
  return out;
}

// ---- server-sent events ----

void setEventStreamHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
}

void sendEvent(http::ResponseWriter& w, std::string_view text) {
  if (w.Write(text)) (void)w.Flush();
}

// ---- credentials ----

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool hasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// Equal texts in time that does not depend on where they differ (or on their lengths).
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text = htmlSafeJSON(std::move(text));
  text.push_back('\n');
  (void)w.Write(text);
}

std::string actorFromRequest(const http::Request& req) {
  std::string_view auth = req.Header.Get("Authorization");
  if (!hasPrefixFold(auth, "Basic ")) return "anonymous";
  auto decoded = base64Decode(auth.substr(6));
  if (!decoded) return "anonymous";
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return "anonymous";
  return decoded->substr(0, colon);
}

http::Handler Server::api(void (Server::*handler)(http::Request&, http::ResponseWriter&)) {
  return [this, handler](http::Request& req, http::ResponseWriter& w) {
    if (!apiToken_.empty()) {
      std::string_view auth = req.Header.Get("Authorization");
      bool ok = hasPrefixFold(auth, "Bearer ") && constantTimeEqual(auth.substr(7), apiToken_);
      if (!ok) {
        w.Header().Set("WWW-Authenticate", "Bearer");
        writeJSON(w, 401, errorBody("unauthorized"));
        return;
      }
    }
    (this->*handler)(req, w);
  };
}

void Server::wakeDispatch() {
  if (executor_ != nullptr) executor_->WakeDispatch();
}

void Server::getImageStatus(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, imageStatus_ != nullptr ? imageStatus_->Snapshot() : DisabledImageStatus());
}

void Server::getRenovateJobs(http::Request& req, http::ResponseWriter& w) {
  auto jobs = store_.ListRenovateJobsRaw(req.Ctx);
  if (!jobs) {
    writeJSON(w, 500, errorBody("failed to load jobs"));
    return;
  }
  std::string body;
  body.reserve(256);
  body.push_back('[');
  bool first = true;
  for (const auto& job : *jobs) {
    if (!first) body.push_back(',');
    first = false;
    std::optional<statestore::DiscoveryStatus> discovery;
    if (auto status = store_.GetDiscoveryStatus(req.Ctx, job.Job.Name)) discovery = std::move(*status);
    Time next = nextRun_ ? nextRun_(job.Job.Spec.Schedule) : kZeroTime;
    AppendJobInfo(body, job, next, buildDebugModeInfo(job.Job.Status.ExecutionOptions), discovery);
  }
  body.push_back(']');
  body = htmlSafeJSON(std::move(body));
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Server::runRenovateForProject(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty() || body->Project.empty()) {
    writeJSON(w, 400, errorBody("missing required parameters"));
    return;
  }
  statestore::RenovateStatusUpdate update = scheduledUpdate();
  if (auto st = store_.UpdateProjectStatus(req.Ctx, body->Project, {body->RenovateJob}, update); !st) {
    logger_.Error("failed to schedule project", {{"project", body->Project}, {"error", st.error()}});
    writeJSON(w, 500, errorBody("failed to schedule project"));
    return;
  }
  wakeDispatch();
  writeJSON(w, 200, Json{{"message", "renovate job triggered"}});
}

void Server::runRenovateForAllProjects(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty()) {
    writeJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  statestore::RenovateStatusUpdate update = scheduledUpdate();
  auto idle = [](const records::ProjectStatus& p) {
    return p.Status != records::ProjectState::Running && p.Status != records::ProjectState::Scheduled;
  };
  if (auto st = store_.UpdateProjectStatusBatched(req.Ctx, idle, {body->RenovateJob}, update); !st) {
    logger_.Error("failed to trigger all projects", {{"error", st.error()}});
    writeJSON(w, 500, errorBody("failed to trigger all projects"));
    return;
  }
  wakeDispatch();
  writeJSON(w, 200, Json{{"message", "all projects triggered"}});
}

void Server::cancelRenovateForProject(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty() || body->Project.empty()) {
    writeJSON(w, 400, errorBody("missing required parameters"));
    return;
  }
  if (auto st = store_.CancelProjectJob(req.Ctx, body->Project, {body->RenovateJob}); !st) {
    logger_.Error("failed to cancel project", {{"project", body->Project}, {"error", st.error()}});
    writeJSON(w, 500, errorBody("failed to cancel project"));
    return;
  }
  // A cancelled run should also stop: the executor stops the container off this thread, so the answer stays
  // immediate. A slot that is only reserved has no container to stop yet.
  if (executor_ != nullptr) {
    auto [id, found] = executor_->GetRunningContainerID(body->Project);
    if (found && !id.empty()) {
      if (auto st = executor_->CancelRun(Context::Background(), body->Project); !st) {
        logger_.Warn("failed to stop cancelled project's container", {{"project", body->Project}, {"error", st.error()}});
      }
    }
  }
  writeJSON(w, 200, Json{{"message", "project cancelled"}});
}

namespace {

// A log stream's place among the open ones, given back when the stream ends. Streams hold a worker and
// often an Engine connection for as long as a client keeps them, so only so many may be open at once.
class streamSlot {
 public:
  streamSlot(std::atomic<int>& open, int max) : open_(open) {
    held_ = open_.fetch_add(1) < std::max(max, 1);
    if (!held_) open_.fetch_sub(1);
  }
  ~streamSlot() {
    if (held_) open_.fetch_sub(1);
  }
  streamSlot(const streamSlot&) = delete;
  streamSlot& operator=(const streamSlot&) = delete;
  // False when the bound was reached; the request has been answered 503 then.
  bool take(http::ResponseWriter& w) {
    if (held_) return true;
    w.Header().Set("Retry-After", "1");
    writeJSON(w, 503, errorBody("too many log streams"));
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
    writeJSON(w, 400, errorBody("missing renovate or project parameter"));
    return;
  }
  streamSlot slot(openStreams_, limits_.maxStreams);
  if (!slot.take(w)) return;
  auto stream = store_.StreamLogsForProject(req.Ctx, {job}, project);
  if (!stream) {
    logger_.Error("failed to get logs", {{"project", project}, {"error", stream.error()}});
    writeJSON(w, 500, errorBody("failed to get logs"));
    return;
  }
  std::unique_ptr<ReadCloser> logs = std::move(*stream);
  setEventStreamHeaders(w);
  eventLoop loop(req, w);
  loopResult result = loop.run(*logs);
  logs->Close();
  if (result.end == loopEnd::clientGone) return;
  if (result.end == loopEnd::readFailed) {
    logger_.Error("error reading log stream", {{"project", project}, {"error", *result.err}});
    sendEvent(w, "event: error\ndata: {\"error\":\"stream read error\"}\n\n");
    return;
  }
  sendEvent(w, "event: done\ndata: {}\n\n");
}

void Server::getLiveRenovateJobLogs(http::Request& req, http::ResponseWriter& w) {
  std::string project = req.Query("project");
  if (project.empty()) {
    writeJSON(w, 400, errorBody("missing project parameter"));
    return;
  }
  std::string containerID;
  if (executor_ != nullptr) {
    auto [id, found] = executor_->GetRunningContainerID(project);
    if (found) containerID = std::move(id);
  }
  // A reservation (an entry without a container yet) has nothing to follow.
  if (containerID.empty()) {
    writeJSON(w, 404, errorBody("no running container for project"));
    return;
  }
  streamSlot slot(openStreams_, limits_.maxStreams);
  if (!slot.take(w)) return;
  if (auto lifted = w.DisableWriteDeadline(); !lifted) {
    logger_.Warn("failed to disable write deadline for live logs", {{"error", lifted.error()}});
  }
  setEventStreamHeaders(w);
  auto stream = executor_->StreamContainerLogs(req.Ctx, containerID);
  if (!stream) {
    logger_.Error("failed to start live log stream", {{"project", project}, {"error", stream.error()}});
    sendEvent(w, "event: error\ndata: {\"error\":\"failed to start stream\"}\n\n");
    return;
  }
  std::unique_ptr<ReadCloser> logs = std::move(*stream);
  eventLoop loop(req, w);
  loopResult result = loop.run(*logs);
  logs->Close();
  if (result.end == loopEnd::clientGone) return;
  if (result.end == loopEnd::readFailed) {
    logger_.Error("error reading live log stream", {{"project", project}, {"error", *result.err}});
  }
  sendEvent(w, "event: done\ndata: {}\n\n");
}

void Server::runDiscovery(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeJobAction(req, w, maxRequestBody_);
  if (!body) return;
  if (body->RenovateJob.empty()) {
    writeJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  auto job = store_.GetRenovateJob(req.Ctx, body->RenovateJob);
  if (!job) {
    writeJSON(w, 404, errorBody("job not found"));
    return;
  }
  if (discovery_ == nullptr) {
    logger_.Error("failed to start async discovery",
                  {{"job", body->RenovateJob}, {"error", Error("discovery agent not configured")}});
    writeJSON(w, 500, errorBody("failed to start discovery"));
    return;
  }
  if (auto started = discovery_->RunDiscoveryAsync(req.Ctx, *job); !started) {
    if (started.error().Is(executor::ErrDiscoveryRunning())) {
      writeJSON(w, 409, errorBody("discovery is already running"));
      return;
    }
    logger_.Error("failed to start async discovery", {{"job", body->RenovateJob}, {"error", started.error()}});
    writeJSON(w, 500, errorBody("failed to start discovery"));
    return;
  }
  writeJSON(w, 202, Json{{"status", "started"}});
}

void Server::updateExecutionOptions(http::Request& req, http::ResponseWriter& w) {
  auto body = decodeBody(req, w, maxRequestBody_);
  if (!body) return;
  std::string jobName;
  std::optional<bool> debug;
  std::optional<bool> webhookEnabled;
  if (!readText(*body, "renovateJob", jobName) || !readBool(*body, "debug", debug) ||
      !readBool(*body, "webhookEnabled", webhookEnabled)) {
    writeJSON(w, 400, errorBody("invalid request body"));
    return;
  }
  if (jobName.empty()) {
    writeJSON(w, 400, errorBody("missing renovateJob"));
    return;
  }
  records::RenovateExecutionOptions options{.Debug = debug.value_or(false)};
  if (auto st = store_.UpdateExecutionOptions(req.Ctx, {jobName}, options); !st) {
    logger_.Error("failed to update execution options", {{"error", st.error()}});
    writeJSON(w, 500, errorBody("failed to update"));
    return;
  }
  if (webhookEnabled) {
    if (auto st = store_.UpdateWebhookEnabled(req.Ctx, {jobName}, *webhookEnabled); !st) {
      logger_.Error("failed to update webhook_enabled", {{"error", st.error()}});
      writeJSON(w, 500, errorBody("failed to update webhook_enabled"));
      return;
    }
  }
  writeJSON(w, 200, Json{{"message", "execution options updated"}});
}

void Server::getBreakerState(http::Request&, http::ResponseWriter& w) {
  if (resilience_ == nullptr) {
    writeJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  writeJSON(w, 200, resilience_->Snapshot().ToJSON());
}

void Server::resetBreaker(http::Request& req, http::ResponseWriter& w) {
  if (resilience_ == nullptr) {
    writeJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  const std::string actor = actorFromRequest(req);
  resilience::ResetSummary summary = resilience_->Reset(actor);
  logger_.Info("breaker reset via API", {{"actor", actor},
                                         {"previousState", summary.PreviousState.str()},
                                         {"replayedProjects", summary.ReplayedProjects.size()},
                                         {"clearedBackoffs", summary.ClearedBackoffs}});
  auto jobs = store_.ListRenovateJobsFull(req.Ctx);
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
        logger_.Warn("replayed project belongs to no job, dropped", {{"project", project}});
        continue;
      }
      statestore::RenovateStatusUpdate update = scheduledUpdate();
      if (auto st = store_.UpdateProjectStatus(req.Ctx, project, {it->second->Name}, update); !st) {
        logger_.Error("failed to reschedule replayed project", {{"project", project}, {"error", st.error()}});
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
  writeJSON(w, 200, answer);
}

void Server::bypassBreaker(http::Request& req, http::ResponseWriter& w) {
  if (resilience_ == nullptr) {
    writeJSON(w, 501, errorBody("resilience not configured"));
    return;
  }
  std::string project = req.Var("project");
  if (project.empty()) {
    writeJSON(w, 400, errorBody("missing project"));
    return;
  }
  resilience_->MarkManual(project);
  logger_.Info("manual bypass set via API", {{"actor", actorFromRequest(req)}, {"project", project}});
  w.WriteHeader(204);
}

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

constexpr int kDefaultHistoryLimit = 50;
constexpr int kMaxHistoryLimit = 500;
constexpr int kDefaultSummaryDays = 30;
constexpr int kMaxSummaryDays = 365;

// A query parameter holding a whole decimal number within [min, max]; the fallback when it is absent. No
// value when it is present and anything else (blanks, signs and fractions included).
std::optional<std::int64_t> boundedQueryInt(const http::Request& req, std::string_view key, std::int64_t fallback,
                                            std::int64_t min, std::int64_t max) {
  std::string text = req.Query(key);
  if (text.empty()) return fallback;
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
    writeJSON(w, 400, errorBody("missing renovateJob or project parameter"));
    return;
  }
  auto limit = boundedQueryInt(req, "limit", kDefaultHistoryLimit, 1, kMaxHistoryLimit);
  if (!limit) {
    writeJSON(w, 400, errorBody("invalid limit parameter"));
    return;
  }
  auto before = boundedQueryInt(req, "before", 0, 1, std::numeric_limits<std::int64_t>::max());
  if (!before) {
    writeJSON(w, 400, errorBody("invalid before parameter"));
    return;
  }
  // One more than asked tells whether an older page exists.
  auto runs = store_.GetProjectHistory(req.Ctx, {job}, project, static_cast<int>(*limit) + 1, *before);
  if (!runs) {
    logger_.Error("failed to get history", {{"project", project}, {"error", runs.error()}});
    writeJSON(w, 500, errorBody("failed to get history"));
    return;
  }
  bool more = runs->size() > static_cast<std::size_t>(*limit);
  if (more) runs->resize(static_cast<std::size_t>(*limit));
  Json list = Json::array();
  for (const auto& run : *runs) list.push_back(records::ToJSON(run));
  Json body{{"renovateJob", job}, {"project", project}, {"runs", std::move(list)}};
  if (more && !runs->empty()) body["nextBefore"] = runs->back().ID;
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, body);
}

void Server::getHistorySummary(http::Request& req, http::ResponseWriter& w) {
  std::string job = req.Query("renovateJob");
  if (job.empty()) {
    writeJSON(w, 400, errorBody("missing renovateJob parameter"));
    return;
  }
  auto days = boundedQueryInt(req, "days", kDefaultSummaryDays, 1, kMaxSummaryDays);
  if (!days) {
    writeJSON(w, 400, errorBody("invalid days parameter"));
    return;
  }
  if (auto known = store_.GetRenovateJob(req.Ctx, job); !known) {
    writeJSON(w, 404, errorBody("job not found"));
    return;
  }
  const Time now = clock_->Now();
  const Time from = now - std::chrono::days(*days - 1);
  auto summary = store_.GetHistorySummary(req.Ctx, {job}, from, now);
  if (!summary) {
    logger_.Error("failed to get history summary", {{"job", job}, {"error", summary.error()}});
    writeJSON(w, 500, errorBody("failed to get history summary"));
    return;
  }
  Json daily = Json::array();
  for (const auto& day : summary->Daily) daily.push_back(records::ToJSON(day));
  Json projects = Json::array();
  for (const auto& p : summary->Projects) projects.push_back(records::ToJSON(p));
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200,
            Json{{"renovateJob", job},
                 {"days", *days},
                 {"from", records::TimeText(summary->From)},
                 {"daily", std::move(daily)},
                 {"projects", std::move(projects)}});
}

}  // namespace brasklet::server
