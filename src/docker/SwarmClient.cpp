#include "docker/SwarmClient.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "docker/EngineClient.h"

namespace brasklet::docker {

namespace {

using Json = nlohmann::json;

// Percent-encoding of everything but the unreserved characters: query values and the path parts used here
// (IDs and service names, which never hold "/").
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: isalnum is undefined for negative values, and the format must give
  // exactly two hex digits, as in "/" to "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The Engine takes filters as a JSON object of sets. The label filter "a=b" becomes
// {"label":{"a=b":true}}, and repeated values collapse into one key. The result brings its own
// "?", so it can only follow a path that has no query yet.
std::string FiltersQuery(const Filters& filters) {
  if (filters.empty()) return {};
  Json out = Json::object();
  for (const auto& [key, values] : filters) {
    Json set = Json::object();
    for (const auto& v : values) set[v] = true;
    out[key] = std::move(set);
  }
  return "?filters=" + Escaped(out.dump());
}

// Walks nested objects without throwing or copying. A missing key, or a step into something that
// is not an object, gives a shared null value, so callers test the type before they convert. The
// reference points into obj and must not outlive it.
const Json& Field(const Json& obj, std::initializer_list<const char*> path) {
  static const Json null;
  const Json* at = &obj;
  for (const char* key : path) {
    if (!at->is_object()) return null;
    auto it = at->find(key);
    if (it == at->end()) return null;
    at = &*it;
  }
  return *at;
}

std::string Text(const Json& obj, std::initializer_list<const char*> path) {
  const Json& v = Field(obj, path);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Entries whose value is not a string are dropped; a missing or null object gives an empty map.
std::map<std::string, std::string> TextMap(const Json& obj, std::initializer_list<const char*> path) {
  std::map<std::string, std::string> out;
  const Json& v = Field(obj, path);
  if (!v.is_object()) return out;
  for (const auto& [k, value] : v.items()) {
    if (value.is_string()) out[k] = value.get<std::string>();
  }
  return out;
}

Result<Json> Parse(std::string_view text, std::string_view what, bool array) {
  // With exceptions turned off, bad input gives a discarded value, which the next test turns into
  // an Error. A bare null fails there too, even where a list is expected.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || (array ? !parsed.is_array() : !parsed.is_object())) {
    return Fail(Errorf("decode {}: not a JSON {}: {}", what, array ? "array" : "object", text.substr(0, 200)));
  }
  return parsed;
}

// Missing fields become empty strings rather than errors, so a caller that depends on one must
// check it.
ServiceInfo ServiceOf(const Json& j) {
  ServiceInfo info;
  info.ID = Text(j, {"ID"});
  info.Name = Text(j, {"Spec", "Name"});
  info.Labels = TextMap(j, {"Spec", "Labels"});
  info.Image = Text(j, {"Spec", "TaskTemplate", "ContainerSpec", "Image"});
  info.CreatedAt = Text(j, {"CreatedAt"});
  return info;
}

TaskInfo TaskOf(const Json& j) {
  TaskInfo task;
  task.ID = Text(j, {"ID"});
  task.ServiceID = Text(j, {"ServiceID"});
  task.NodeID = Text(j, {"NodeID"});
  task.State = Text(j, {"Status", "State"});
  task.DesiredState = Text(j, {"DesiredState"});
  task.Message = Text(j, {"Status", "Message"});
  task.Err = Text(j, {"Status", "Err"});
  task.ContainerID = Text(j, {"Status", "ContainerStatus", "ContainerID"});
  // The Engine writes the exit code once the container has ended (and 0 before, sometimes): only a task in
  // a final state has a meaningful one.
  if (const Json& code = Field(j, {"Status", "ContainerStatus", "ExitCode"}); code.is_number_integer()) {
    task.ExitCode = code.get<std::int64_t>();
  }
  task.CreatedAt = Text(j, {"CreatedAt"});
  task.Timestamp = Text(j, {"Status", "Timestamp"});
  return task;
}

// The client on the Engine's API.
class engineSwarmClient final : public SwarmClient {
 public:
  explicit engineSwarmClient(std::shared_ptr<EngineClient> engine) : engine_(std::move(engine)) {}

  Result<SwarmInfo> Info(const Context& ctx) override;
  Result<std::string> ServiceCreate(const Context& ctx, const ServiceCreateRequest& request) override;
  Result<ServiceInfo> ServiceInspect(const Context& ctx, std::string_view id) override;
  Result<std::vector<ServiceInfo>> ServiceList(const Context& ctx, const Filters& filters) override;
  Status ServiceRemove(const Context& ctx, std::string_view id) override;
  Result<std::unique_ptr<ReadCloser>> ServiceLogs(const Context& ctx, std::string_view id,
                                                  const ServiceLogsOptions& options) override;
  Result<std::vector<TaskInfo>> TaskList(const Context& ctx, const Filters& filters) override;
  Result<std::vector<NodeInfo>> NodeList(const Context& ctx) override;
  Result<std::string> DistributionDigest(const Context& ctx, std::string_view reference) override;

 private:
  std::shared_ptr<EngineClient> engine_;
};

}  // namespace

Result<SwarmInfo> DecodeSwarmInfo(std::string_view answer) {
  auto j = Parse(answer, "info", false);
  if (!j) return Fail(j.error());
  SwarmInfo info;
  info.NodeID = Text(*j, {"Swarm", "NodeID"});
  info.LocalNodeState = Text(*j, {"Swarm", "LocalNodeState"});
  const Json& control = Field(*j, {"Swarm", "ControlAvailable"});
  info.ControlAvailable = control.is_boolean() && control.get<bool>();
  return info;
}

Result<ServiceInfo> DecodeService(std::string_view answer) {
  auto j = Parse(answer, "service inspect", false);
  if (!j) return Fail(j.error());
  return ServiceOf(*j);
}

Result<std::vector<ServiceInfo>> DecodeServices(std::string_view answer) {
  auto j = Parse(answer, "service list", true);
  if (!j) return Fail(j.error());
  std::vector<ServiceInfo> out;
  for (const auto& s : *j) out.push_back(ServiceOf(s));
  return out;
}

Result<std::vector<TaskInfo>> DecodeTasks(std::string_view answer) {
  auto j = Parse(answer, "task list", true);
  if (!j) return Fail(j.error());
  std::vector<TaskInfo> out;
  for (const auto& t : *j) out.push_back(TaskOf(t));
  return out;
}

Result<std::vector<NodeInfo>> DecodeNodes(std::string_view answer) {
  auto j = Parse(answer, "node list", true);
  if (!j) return Fail(j.error());
  std::vector<NodeInfo> out;
  for (const auto& n : *j) {
    out.push_back({Text(n, {"ID"}), Text(n, {"Description", "Hostname"}), Text(n, {"Status", "State"}),
                   Text(n, {"Spec", "Availability"}), Text(n, {"Spec", "Role"})});
  }
  return out;
}

Result<std::shared_ptr<SwarmClient>> SwarmClient::New(std::shared_ptr<DockerClient> engine) {
  auto real = std::dynamic_pointer_cast<EngineClient>(std::move(engine));
  if (!real) return Fail(Error("swarm client: the Docker client is not an Engine client"));
  return std::shared_ptr<SwarmClient>(std::make_shared<engineSwarmClient>(std::move(real)));
}

Result<SwarmInfo> engineSwarmClient::Info(const Context& ctx) {
  auto answer = engine_->Call(ctx, "GET", "/info");
  if (!answer) return Fail(answer.error());
  return DecodeSwarmInfo(*answer);
}

Result<std::string> engineSwarmClient::ServiceCreate(const Context& ctx, const ServiceCreateRequest& request) {
  Json container = Json::object();
  container["Image"] = request.Image;
  if (!request.Args.empty()) container["Args"] = request.Args;
  container["Env"] = request.Env;
  container["Labels"] = request.Labels;
  if (!request.User.empty()) container["User"] = request.User;
  if (!request.Mounts.empty()) {
    Json mounts = Json::array();
    for (const auto& m : request.Mounts) mounts.push_back({{"Type", "volume"}, {"Source", m.Source}, {"Target", m.Target}});
    container["Mounts"] = std::move(mounts);
  }
  if (request.StopGracePeriod) {
    container["StopGracePeriod"] = std::chrono::duration_cast<std::chrono::nanoseconds>(*request.StopGracePeriod).count();
  }
  Json task = Json::object();
  task["ContainerSpec"] = std::move(container);
  task["RestartPolicy"] = {{"Condition", "none"}, {"MaxAttempts", 0}};
  if (!request.Constraints.empty()) task["Placement"] = {{"Constraints", request.Constraints}};
  Json limits = Json::object();
  if (request.NanoCPUs > 0) limits["NanoCPUs"] = request.NanoCPUs;
  if (request.MemoryBytes > 0) limits["MemoryBytes"] = request.MemoryBytes;
  if (!limits.empty()) task["Resources"] = {{"Limits", std::move(limits)}};
  if (!request.Network.empty()) task["Networks"] = Json::array({{{"Target", request.Network}}});

  Json body = Json::object();
  body["Name"] = request.Name;
  body["Labels"] = request.Labels;
  body["TaskTemplate"] = std::move(task);
  body["Mode"] = {{"ReplicatedJob", {{"MaxConcurrent", 1}, {"TotalCompletions", 1}}}};

  auto answer = engine_->Call(ctx, "POST", "/services/create", body.dump());
  if (!answer) return Fail(answer.error());
  auto j = Parse(*answer, "service create", false);
  if (!j) return Fail(j.error());
  std::string id = Text(*j, {"ID"});
  if (id.empty()) return Fail(Error("decode service create: no service ID in the answer"));
  return id;
}

Result<ServiceInfo> engineSwarmClient::ServiceInspect(const Context& ctx, std::string_view id) {
  auto answer = engine_->Call(ctx, "GET", fmt::format("/services/{}", Escaped(id)));
  if (!answer) return Fail(answer.error());
  return DecodeService(*answer);
}

Result<std::vector<ServiceInfo>> engineSwarmClient::ServiceList(const Context& ctx, const Filters& filters) {
  auto answer = engine_->Call(ctx, "GET", "/services" + FiltersQuery(filters));
  if (!answer) return Fail(answer.error());
  return DecodeServices(*answer);
}

Status engineSwarmClient::ServiceRemove(const Context& ctx, std::string_view id) {
  auto answer = engine_->Call(ctx, "DELETE", fmt::format("/services/{}", Escaped(id)));
  if (!answer) return Fail(answer.error());
  return {};
}

Result<std::unique_ptr<ReadCloser>> engineSwarmClient::ServiceLogs(const Context& ctx, std::string_view id,
                                                             const ServiceLogsOptions& options) {
  auto req = engine_->Open(ctx, "GET",
                           fmt::format("/services/{}/logs?stdout=1&stderr=1&follow={}&timestamps=0&details=0",
                                       Escaped(id), options.Follow ? "1" : "0"));
  if (!req) return Fail(req.error());
  return std::unique_ptr<ReadCloser>(std::move(*req));
}

Result<std::vector<TaskInfo>> engineSwarmClient::TaskList(const Context& ctx, const Filters& filters) {
  auto answer = engine_->Call(ctx, "GET", "/tasks" + FiltersQuery(filters));
  if (!answer) return Fail(answer.error());
  return DecodeTasks(*answer);
}

Result<std::vector<NodeInfo>> engineSwarmClient::NodeList(const Context& ctx) {
  auto answer = engine_->Call(ctx, "GET", "/nodes");
  if (!answer) return Fail(answer.error());
  return DecodeNodes(*answer);
}

Result<std::string> engineSwarmClient::DistributionDigest(const Context& ctx, std::string_view reference) {
  // The reference goes into the path as it is: the Engine's router takes its "/" and ":" there.
  std::string path;
  for (unsigned char c : reference) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == ':' || c == '@') {
      path.push_back(static_cast<char>(c));
    } else {
      path += fmt::format("%{:02X}", c);
    }
  }
  auto answer = engine_->Call(ctx, "GET", fmt::format("/distribution/{}/json", path));
  if (!answer) return Fail(answer.error());
  auto j = Parse(*answer, "distribution inspect", false);
  if (!j) return Fail(j.error());
  std::string digest = Text(*j, {"Descriptor", "digest"});
  if (digest.empty()) return Fail(Error("decode distribution inspect: no digest in the answer"));
  return digest;
}

}  // namespace brasklet::docker
