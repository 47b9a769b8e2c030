/*
 * Turns the client's operations into HTTP requests to the Engine and the JSON answers into plain
 * structs. An operation builds a path and gives it to call, which reads the whole answer, or to
 * open, which returns the request with its body unread for logs, pulls and events. Both need an
 * API version in front of the path; when none is fixed or known yet, version() obtains it through
 * Ping, which alone sends an unversioned path. Answers with status 400 or above become errors
 * through EngineAnswerError. Threads share negotiated_, guarded by mu_, and closed_, which turns
 * new requests away once set.
 */
#include "docker/EngineClient.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brasklet::docker {

namespace {

using Json = nlohmann::json;

// The oldest version an Engine without an "Api-Version" header is assumed to speak.
constexpr std::string_view kFallbackAPIVersion = "1.24";

// Percent-encoding for query values (everything but the unreserved characters) and for path parts, where
// the Engine's router takes "/", ":" and "@" of image references as they are.
std::string PathPart(std::string_view text) {
  // A "?" or "#" is still encoded, so text put into a path cannot begin a query there.
  static constexpr boost::urls::grammar::lut_chars kPathPart = boost::urls::unreserved_chars + "/:@";
  return boost::urls::encode(text, kPathPart);
}
// Encodes "&", "=" and "+" too, so a value cannot end its parameter early: "a/b&c" becomes
// "a%2Fb%26c".
std::string QueryValue(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// {"label", {"brasklet/type"}} becomes {"label":{"brasklet/type":true}}. Repeated values fall
// together into one entry. The texts must be valid UTF-8, since dump() throws on anything else.
std::string FiltersJSON(const Filters& filters) {
  // The map-of-booleans form is the one every Engine version reads.
  Json out = Json::object();
  for (const auto& [key, values] : filters) {
    Json set = Json::object();
    for (const auto& v : values) set[v] = true;
    out[key] = std::move(set);
  }
  return out.dump();
}

// Versions are compared as numbers because as text "1.9" would sort after "1.24": here they give
// {1, 9} and {1, 24}. A part that does not start with a digit counts as 0, and digits followed by
// other text count up to that text. An empty version gives no parts, which sorts below any other.
std::vector<int> VersionParts(std::string_view v) {
  std::vector<int> parts;
  while (!v.empty()) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    int n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

// Builds the error for an answer with a failure status. A JSON object with a string "message"
// supplies the text, so {"message":"No such image: x"} reads "Error response from daemon: No such
// image: x". Wrapping the 404 and 409 sentinels is what lets callers recognise them through Is().
Error EngineAnswerError(long status, std::string_view body) {
  std::string message;
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which fails
  // is_object() and falls through to the plain text.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  } else {
    message = std::string(body);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // An empty body, also passed by open when the body could not be read, still gets a text, such
    // as "HTTP status 500".
    if (message.empty()) message = fmt::format("HTTP status {}", status);
  }
  std::string text = fmt::format("Error response from daemon: {}", message);
  if (status == 404) return Error::WrapText(std::move(text), ErrNotFound());
  if (status == 409) return Error::WrapText(std::move(text), ErrConflict());
  return Error(std::move(text));
}

// A missing key, a null and a value of another type all read as the empty string, so callers that
// need a value must check for empty themselves.
std::string String(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The Engine may write null for an empty list; that reads as an empty vector. Elements that are
// not strings are dropped, so positions can differ from those in the JSON.
std::vector<std::string> Strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const Json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Absent and 0 look the same to the caller. A fractional number passes is_number() and loses its
// fraction.
std::int64_t Integer(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// For answers that must be an object; `what` names the answer in the error, which quotes at most
// its first 200 bytes. Answers that are arrays cannot go through here.
Result<Json> ParseObject(std::string_view text, std::string_view what) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Fail(Errorf("decode {}: not a JSON object: {}", what, text.substr(0, 200)));
  }
  return parsed;
}

// Splits an image reference into the repository and the tag or digest the pull endpoint wants.
std::pair<std::string, std::string> SplitReference(std::string_view reference) {
  // The "@" is looked for first because a digest contains a colon of its own: "repo/app@sha256:ab"
  // gives "repo/app" and "sha256:ab".
  if (auto at = reference.rfind('@'); at != std::string_view::npos) {
    return {std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
  }
  // A colon marks a tag only after the last slash; before it, it belongs to a registry's port. In
  // "localhost:5000/app" the colon is at 9 and the slash at 14, so the tag is "latest"; in
  // "localhost:5000/app:2" the last colon is at 18, so the tag is "2".
  auto slash = reference.rfind('/');
  auto colon = reference.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  }
  return {std::string(reference), "latest"};
}

// The pull progress stream, passed through unchanged; a failure the Engine reports in it ({"error": ...},
// after the answer's status was already sent as 200) becomes a read error instead of a quiet end.
class PullStream final : public ReadCloser {
 public:
  PullStream(std::unique_ptr<EngineRequest> body, std::string reference)
      : body_(std::move(body)), reference_(std::move(reference)) {}

  // The caller gets the bytes as they came, while line_ gathers a copy of the current line for
  // inspect. A failure found in this chunk is reported by the next Read, since this one still has
  // bytes to deliver; from then on Read keeps returning it.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (failure_) return Fail(*failure_);
    auto n = body_->Read(buf);
    if (!n) return n;
    if (*n == 0) {
      // The last line may come without a newline. It is inspected before the end is reported, or
      // an error in it would pass for a completed pull.
      if (!line_.empty()) inspect(line_);
      line_.clear();
      if (failure_) return Fail(*failure_);
      return 0;
    }
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(chunk);
        break;
      }
      // Reads can cut a line anywhere: the start kept from an earlier chunk is joined with the
      // rest here before it is parsed.
      line_.append(chunk.substr(0, nl));
      inspect(line_);
      line_.clear();
      chunk.remove_prefix(nl + 1);
    }
    return n;
  }

  void Close() override { body_->Close(); }

 private:
  void inspect(std::string_view line) {
    // The text search spares ordinary progress lines a JSON parse. It only preselects: the failure
    // is set only when "error" is a non-empty string at the top level of the object. The first
    // failure found is kept.
    if (failure_ || line.find("\"error\"") == std::string_view::npos) return;
    Json parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object()) return;
    std::string message = String(parsed, "error");
    if (!message.empty()) failure_ = Errorf("pull {}: {}", reference_, message);
  }

  std::unique_ptr<EngineRequest> body_;
  std::string reference_;
  std::string line_;
  // Once set it is not cleared, so the stream cannot go back to looking complete.
  std::optional<Error> failure_;
};

// Cuts the answer's body into lines and decodes one JSON object from each. One read can bring
// several events or part of one; pending_ holds what has not been returned yet.
class EngineEventStream final : public EventStream {
 public:
  explicit EngineEventStream(std::unique_ptr<EngineRequest> body) : body_(std::move(body)) {}

  Result<Event> Next() override {
    for (;;) {
      // Lines already buffered are served before the connection is read again. Reading first could
      // block while an event that has arrived waits in pending_.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        // The line is copied out before the erase moves the buffer's contents, and removed before
        // decoding, so a line that fails to decode is not met again.
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        return decode(line);
      }
      char buf[16 * 1024];
      auto n = body_->Read(std::span<char>(buf, sizeof buf));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        // The stream ended without a final newline: what is left is decoded as a last event, and
        // the following call reaches the error below.
        if (pending_.find_first_not_of(" \t\r\n") != std::string::npos) {
          std::string line = std::move(pending_);
          // A moved-from string has an unspecified value; clearing it keeps the next call from
          // finding old text.
          pending_.clear();
          return decode(line);
        }
        return Fail(Error("docker events stream ended", ErrorKind::Network));
      }
      pending_.append(buf, *n);
    }
  }

  void Close() override { body_->Close(); }

 private:
  static Result<Event> decode(std::string_view line) {
    auto parsed = ParseObject(line, "docker event");
    if (!parsed) return Fail(parsed.error());
    const Json& j = *parsed;
    Event ev;
    ev.Type = String(j, "Type");
    ev.Action = String(j, "Action");
    // Events that lack "Action" or an actor ID fall back to the top-level "status" and "id".
    if (ev.Action.empty()) ev.Action = String(j, "status");
    if (auto actor = j.find("Actor"); actor != j.end() && actor->is_object()) {
      ev.ActorID = String(*actor, "ID");
      ev.ActorAttributes = StringMap(*actor, "Attributes");
    }
    if (ev.ActorID.empty()) ev.ActorID = String(j, "id");
    ev.TimeNano = Integer(j, "timeNano");
    return ev;
  }

  std::unique_ptr<EngineRequest> body_;
  std::string pending_;
};

}  // namespace

// Returns one of the two texts unchanged: "1.47" and "1.45" give "1.45", "1.9" and "1.24" give
// "1.9". When they are equal as numbers, the first is returned.
std::string LowerAPIVersion(std::string_view a, std::string_view b) {
  return VersionParts(a) <= VersionParts(b) ? std::string(a) : std::string(b);
}

EngineClient::EngineClient(EngineEndpoint endpoint, std::string fixedAPIVersion)
    : endpoint_(std::move(endpoint)), fixedVersion_(std::move(fixedAPIVersion)) {}

std::string EngineClient::APIVersion() const {
  // A fixed version is set in the constructor and only read here, so it needs no lock; negotiated_
  // can be written by a Ping in another thread.
  if (!fixedVersion_.empty()) return fixedVersion_;
  std::lock_guard lock(mu_);
  return negotiated_;
}

Result<PingResult> EngineClient::Ping(const Context& ctx) {
  if (closed_) return Fail(Error("docker client is closed"));
  // Goes to EngineRequest directly: open would ask version() for a version, which calls Ping
  // again.
  auto req = EngineRequest::Open(ctx, endpoint_, {"GET", "/_ping", {}});
  if (!req) return Fail(req.error());
  PingResult result{(*req)->Header("api-version"), (*req)->Header("ostype")};
  auto body = ReadAll(**req);
  if (!body) return Fail(body.error());
  // The status is checked after the body is read because the body carries the Engine's message.
  if ((*req)->StatusCode() >= 400) return Fail(EngineAnswerError((*req)->StatusCode(), *body));
  if (fixedVersion_.empty()) {
    // The fallback serves the negotiation only; the result still shows the header as empty. A
    // later Ping negotiates afresh and replaces the stored version.
    std::string server = result.APIVersion.empty() ? std::string(kFallbackAPIVersion) : result.APIVersion;
    std::lock_guard lock(mu_);
    negotiated_ = LowerAPIVersion(server, kMaxAPIVersion);
  }
  return result;
}

Result<std::string> EngineClient::version(const Context& ctx) {
  if (!fixedVersion_.empty()) return fixedVersion_;
  {
    // The lock ends with this block because Ping takes mu_ itself and waits on the network. Two
    // threads making first contact may therefore both ping, and the later one stores over the
    // earlier.
    std::lock_guard lock(mu_);
    if (!negotiated_.empty()) return negotiated_;
  }
  // A failed ping leaves negotiated_ empty, so the next operation tries again.
  if (auto ping = Ping(ctx); !ping) return Fail(ping.error());
  std::lock_guard lock(mu_);
  return negotiated_;
}

// `path` starts with "/" and has its parts encoded already; with version 1.41, "/containers/json"
// is sent as "/v1.41/containers/json". On success the status is below 400, which includes 304, and
// the body is still to be read by the caller.
Result<std::unique_ptr<EngineRequest>> EngineClient::open(const Context& ctx, std::string method,
                                                          std::string_view path, std::string body) {
  if (closed_) return Fail(Error("docker client is closed"));
  auto v = version(ctx);
  if (!v) return Fail(v.error());
  auto req = EngineRequest::Open(ctx, endpoint_, {std::move(method), fmt::format("/v{}{}", *v, path), std::move(body)});
  if (!req) return Fail(req.error());
  long status = (*req)->StatusCode();
  if (status >= 400) {
    auto text = ReadAll(**req);
    return Fail(EngineAnswerError(status, text ? *text : std::string()));
  }
  return req;
}

// Returns only when the body has ended and holds all of it in memory, so it suits finite answers;
// endpoints that stream use open.
Result<std::string> EngineClient::call(const Context& ctx, std::string method, std::string_view path,
                                       std::string body) {
  auto req = open(ctx, std::move(method), path, std::move(body));
  if (!req) return Fail(req.error());
  return ReadAll(**req);
}

Result<ImageInfo> EngineClient::ImageInspect(const Context& ctx, std::string_view reference) {
  auto body = call(ctx, "GET", fmt::format("/images/{}/json", PathPart(reference)));
  if (!body) return Fail(body.error());
  auto j = ParseObject(*body, "image inspect");
  if (!j) return Fail(j.error());
  return ImageInfo{String(*j, "Id"), Strings(*j, "RepoTags"), Strings(*j, "RepoDigests")};
}

Result<std::unique_ptr<ReadCloser>> EngineClient::ImagePull(const Context& ctx, std::string_view reference) {
  auto [name, tag] = SplitReference(reference);
  // A refusal known at once fails here through open's status check; failures during the download
  // surface from PullStream's Read.
  auto req = open(ctx, "POST", fmt::format("/images/create?fromImage={}&tag={}", QueryValue(name), QueryValue(tag)));
  if (!req) return Fail(req.error());
  // The reference is copied because the stream outlives this call and names it in its error.
  return std::unique_ptr<ReadCloser>(std::make_unique<PullStream>(std::move(*req), std::string(reference)));
}

Result<ContainerCreateResult> EngineClient::ContainerCreate(const Context& ctx,
                                                            const ContainerCreateRequest& request) {
  Json body = Json::object();
  body["Image"] = request.Image;
  // Optional fields are left out rather than sent empty, so the image's command and user and the
  // Engine's default network apply.
  if (!request.Cmd.empty()) body["Cmd"] = request.Cmd;
  body["Env"] = request.Env;
  body["Labels"] = request.Labels;
  if (!request.User.empty()) body["User"] = request.User;
  // Without a terminal the Engine sends logs as multiplexed frames, the form Demultiplexer splits.
  // Setting this to true would break that reading.
  body["Tty"] = false;
  body["AttachStdin"] = false;
  body["AttachStdout"] = false;
  body["AttachStderr"] = false;
  Json host = Json::object();
  host["Binds"] = request.Binds;
  // The container stays after it exits, so its state and logs can still be read; it goes away
  // through ContainerRemove.
  host["AutoRemove"] = false;
  if (!request.NetworkMode.empty()) host["NetworkMode"] = request.NetworkMode;
  if (request.NanoCpus > 0) host["NanoCpus"] = request.NanoCpus;
  if (request.Memory > 0) host["Memory"] = request.Memory;
  body["HostConfig"] = std::move(host);
  std::string path = "/containers/create";
  if (!request.Name.empty()) path += "?name=" + QueryValue(request.Name);
  auto answer = call(ctx, "POST", path, body.dump());
  if (!answer) return Fail(answer.error());
  auto j = ParseObject(*answer, "container create");
  if (!j) return Fail(j.error());
  ContainerCreateResult result{String(*j, "Id"), Strings(*j, "Warnings")};
  // An empty ID would turn later paths into "/containers//start", so it is refused here.
  if (result.ID.empty()) return Fail(Error("decode container create: no container ID in the answer"));
  return result;
}

Status EngineClient::ContainerStart(const Context& ctx, std::string_view id) {
  auto answer = call(ctx, "POST", fmt::format("/containers/{}/start", PathPart(id)));
  // The Engine answers 304 for a container that is already running; being below 400, it counts as
  // success.
  if (!answer) return Fail(answer.error());
  return {};
}

Result<WaitResult> EngineClient::ContainerWait(const Context& ctx, std::string_view id, std::string_view condition) {
  std::string path = fmt::format("/containers/{}/wait", PathPart(id));
  if (!condition.empty()) path += "?condition=" + QueryValue(condition);
  // This blocks for as long as the wait lasts, since call reads to the end of the body and the
  // Engine completes it when the condition is met.
  auto answer = call(ctx, "POST", path);
  if (!answer) return Fail(answer.error());
  auto j = ParseObject(*answer, "container wait");
  if (!j) return Fail(j.error());
  // This error concerns the wait itself. A container that exited with a non-zero code is a success
  // here: {"StatusCode":137} returns 137.
  if (auto err = j->find("Error"); err != j->end() && err->is_object()) {
    std::string message = String(*err, "Message");
    if (!message.empty()) return Fail(Errorf("wait for container: {}", message));
  }
  return WaitResult{Integer(*j, "StatusCode")};
}

Result<ContainerInfo> EngineClient::ContainerInspect(const Context& ctx, std::string_view id) {
  auto answer = call(ctx, "GET", fmt::format("/containers/{}/json", PathPart(id)));
  if (!answer) return Fail(answer.error());
  auto j = ParseObject(*answer, "container inspect");
  if (!j) return Fail(j.error());
  ContainerInfo info;
  info.ID = String(*j, "Id");
  info.Name = String(*j, "Name");
  info.Image = String(*j, "Image");
  // Labels sit under "Config" in an inspect answer, unlike in the list answer, where they are at
  // the top level.
  if (auto config = j->find("Config"); config != j->end() && config->is_object()) {
    info.Labels = StringMap(*config, "Labels");
  }
  // Without a "State" object the optional stays empty; a default ContainerState would look like a
  // container that exited with code 0.
  if (auto state = j->find("State"); state != j->end() && state->is_object()) {
    ContainerState s;
    s.Status = String(*state, "Status");
    // The type is checked first because get<bool>() throws on any other JSON type.
    if (auto running = state->find("Running"); running != state->end() && running->is_boolean()) {
      s.Running = running->get<bool>();
    }
    s.ExitCode = Integer(*state, "ExitCode");
    s.StartedAt = String(*state, "StartedAt");
    s.FinishedAt = String(*state, "FinishedAt");
    s.Error = String(*state, "Error");
    if (auto oom = state->find("OOMKilled"); oom != state->end() && oom->is_boolean()) s.OOMKilled = oom->get<bool>();
    info.State = std::move(s);
  }
  return info;
}

Result<std::unique_ptr<ReadCloser>> EngineClient::ContainerLogs(const Context& ctx, std::string_view id,
                                                                const LogsOptions& options) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  auto req = open(ctx, "GET",
                  fmt::format("/containers/{}/logs?stdout={}&stderr={}&follow={}&timestamps={}", PathPart(id),
                              flag(options.Stdout), flag(options.Stderr), flag(options.Follow),
                              flag(options.Timestamps)));
  if (!req) return Fail(req.error());
  // The request is itself a ReadCloser, so it is handed over unwrapped and the caller reads the
  // raw frames.
  return std::unique_ptr<ReadCloser>(std::move(*req));
}

Result<std::vector<ContainerSummary>> EngineClient::ContainerList(const Context& ctx,
                                                                  const ContainerListOptions& options) {
  // With all=0 the Engine lists running containers only.
  std::string path = fmt::format("/containers/json?all={}", options.All ? "1" : "0");
  if (!options.Filters.empty()) path += "&filters=" + QueryValue(FiltersJSON(options.Filters));
  auto answer = call(ctx, "GET", path);
  if (!answer) return Fail(answer.error());
  Json list = Json::parse(*answer, nullptr, false);
  // An empty array is a valid answer and gives an empty list; anything but an array is an error,
  // so a bad answer cannot pass for "no containers".
  if (!list.is_array()) return Fail(Errorf("decode container list: not a JSON array: {}", answer->substr(0, 200)));
  std::vector<ContainerSummary> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    if (!c.is_object()) continue;
    out.push_back({String(c, "Id"), Strings(c, "Names"), String(c, "Image"), StringMap(c, "Labels"),
                   String(c, "State"), String(c, "Status")});
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> EngineClient::VolumeSizes(const Context& ctx,
                                                                       const std::vector<std::string>& names) {
  // Engines from API 1.42 on count the volumes alone when asked; older ones ignore the parameter.
  auto answer = call(ctx, "GET", "/system/df?type=volume");
  if (!answer) return Fail(answer.error());
  Json usage = Json::parse(*answer, nullptr, false);
  if (!usage.is_object()) return Fail(Errorf("decode disk usage: not a JSON object: {}", answer->substr(0, 200)));
  std::map<std::string, std::int64_t> out;
  auto volumes = usage.find("Volumes");
  // No "Volumes" array, as when the Engine sends null for it, means no sizes and is not an error.
  if (volumes == usage.end() || !volumes->is_array()) return out;
  for (const auto& v : *volumes) {
    if (!v.is_object()) continue;
    const std::string name = String(v, "Name");
    // The Engine reports volumes nobody asked for; they are dropped here. A name listed twice
    // still gives one entry.
    if (std::ranges::find(names, name) == names.end()) continue;
    auto data = v.find("UsageData");
    if (data == v.end() || !data->is_object()) continue;
    auto size = data->find("Size");
    // -1: the Engine does not know.
    if (size == data->end() || !size->is_number_integer() || size->get<std::int64_t>() < 0) continue;
    // Volumes of unknown size were skipped above, so callers must take a missing name as "not
    // known" and not as 0 bytes.
    out[name] = size->get<std::int64_t>();
  }
  return out;
}

Status EngineClient::ContainerStop(const Context& ctx, std::string_view id, std::optional<int> timeoutSeconds) {
  std::string path = fmt::format("/containers/{}/stop", PathPart(id));
  // A timeout of 0 is still sent, as "?t=0"; only an absent one leaves the choice to the Engine.
  if (timeoutSeconds) path += fmt::format("?t={}", *timeoutSeconds);
  // 304 (already stopped) is a success: the container is not running either way.
  auto answer = call(ctx, "POST", path);
  if (!answer) return Fail(answer.error());
  return {};
}

Status EngineClient::ContainerKill(const Context& ctx, std::string_view id, std::string_view signal) {
  std::string path = fmt::format("/containers/{}/kill", PathPart(id));
  // An empty signal leaves the parameter out, and the Engine then uses its own default.
  if (!signal.empty()) path += "?signal=" + QueryValue(signal);
  auto answer = call(ctx, "POST", path);
  if (!answer) return Fail(answer.error());
  return {};
}

Status EngineClient::ContainerRemove(const Context& ctx, std::string_view id, const RemoveOptions& options) {
  // force=1 also removes a running container, and v=1 removes the anonymous volumes that belong to
  // it.
  auto answer = call(ctx, "DELETE",
                     fmt::format("/containers/{}?force={}&v={}", PathPart(id), options.Force ? "1" : "0",
                                 options.RemoveVolumes ? "1" : "0"));
  if (!answer) return Fail(answer.error());
  return {};
}

Result<std::unique_ptr<EventStream>> EngineClient::Events(const Context& ctx, const Filters& filters) {
  std::string path = "/events";
  if (!filters.empty()) path += "?filters=" + QueryValue(FiltersJSON(filters));
  // Returns once the Engine has answered with a status; the events themselves are read later by
  // Next. Without filters the stream carries events of all kinds.
  auto req = open(ctx, "GET", path);
  if (!req) return Fail(req.error());
  return std::unique_ptr<EventStream>(std::make_unique<EngineEventStream>(std::move(*req)));
}

Status EngineClient::Close() {
  // Only sets the flag that Ping and open check at their start. Requests past that check and open
  // streams go on, and a repeated Close succeeds.
  closed_ = true;
  return {};
}

}  // namespace brasklet::docker
