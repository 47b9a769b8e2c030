// The Engine's swarm calls: what a run backend on a Docker Swarm needs of a manager node's API.
//
// A run on a swarm is a service in replicated-job mode with one task; SwarmClient creates, inspects, lists and
// removes such services, lists their tasks and the swarm's nodes, and reads a service's log (the same
// multiplexed stream as a container's log). The one New makes speaks through the process's one EngineClient
// (same connection settings, same negotiated API version); every implementation is safe to use from many
// threads at once, and a stream belongs to the one thread reading it. Errors as in DockerClient.h: a 404 answer is ErrNotFound().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "docker/DockerClient.h"

namespace brasklet::docker {

// The Engine's own view of its swarm membership (GET /info, "Swarm").
struct SwarmInfo {
  std::string NodeID{};
  std::string LocalNodeState{};  // "inactive", "pending", "active", "error", "locked"
  bool ControlAvailable = false; // the node is a manager
};

struct ServiceMount {
  std::string Source{};  // a named volume
  std::string Target{};
};

// A replicated-job service of one task: MaxConcurrent 1, TotalCompletions 1, restart condition none.
struct ServiceCreateRequest {
  std::string Name{};
  std::string Image{};
  std::vector<std::string> Args{};                 // the image's entrypoint is kept
  std::vector<std::string> Env{};                  // "NAME=value"
  std::map<std::string, std::string> Labels{};     // on the service and on its task's container
  std::string User{};
  std::vector<ServiceMount> Mounts{};
  std::string Network{};                           // a swarm network's name or ID; empty: none
  std::vector<std::string> Constraints{};          // as `docker service create --constraint` takes them
  std::optional<Duration> StopGracePeriod{};
  std::int64_t NanoCPUs = 0;                       // Resources.Limits; 0: no limit
  std::int64_t MemoryBytes = 0;
};

struct ServiceInfo {
  std::string ID{};
  std::string Name{};
  std::map<std::string, std::string> Labels{};
  std::string Image{};      // the task template's image as the service holds it ("name:tag@sha256:..." once resolved)
  std::string CreatedAt{};  // RFC 3339
};

struct TaskInfo {
  std::string ID{};
  std::string ServiceID{};
  std::string NodeID{};        // empty until the task is placed
  std::string State{};         // "new", "pending", ..., "running", "complete", "failed", "rejected", "shutdown", "orphaned"
  std::string DesiredState{};
  std::string Message{};       // the Engine's word on the state ("started", "no suitable node ...")
  std::string Err{};           // why it failed
  std::string ContainerID{};
  std::optional<std::int64_t> ExitCode{};  // once the container has ended
  std::string CreatedAt{};     // RFC 3339
  std::string Timestamp{};     // when it reached its current state
};

struct NodeInfo {
  std::string ID{};
  std::string Hostname{};
  std::string State{};         // "ready", "down", "unknown", "disconnected"
  std::string Availability{};  // "active", "pause", "drain"
  std::string Role{};          // "manager", "worker"
};

struct ServiceLogsOptions {
  bool Follow = false;
};

// The JSON answers of the Engine's swarm calls decoded into the structures above: pure functions of the
// answer's text, used by the client and by tests. A text that is not JSON of the expected shape (an object,
// or an array for the lists) fails with "decode <what>: not a JSON <object|array>: <the text's first 200
// bytes>"; missing or mistyped fields are left empty. A task's ExitCode is set only when the Engine gave an
// integer.
Result<SwarmInfo> DecodeSwarmInfo(std::string_view answer);
Result<ServiceInfo> DecodeService(std::string_view answer);
Result<std::vector<ServiceInfo>> DecodeServices(std::string_view answer);
Result<std::vector<TaskInfo>> DecodeTasks(std::string_view answer);
Result<std::vector<NodeInfo>> DecodeNodes(std::string_view answer);

// The swarm calls as an interface: the swarm backend holds one, New makes the one that speaks to the Engine,
// and tests may give a scripted one (tests/executor/ScriptedSwarmClient.h) to make the swarm answer or fail
// on cue.
class SwarmClient {
 public:
  // `engine` must be the real client (NewClient); fails on any other DockerClient.
  static Result<std::shared_ptr<SwarmClient>> New(std::shared_ptr<DockerClient> engine);

  virtual ~SwarmClient() = default;

  virtual Result<SwarmInfo> Info(const Context& ctx) = 0;
  virtual Result<std::string> ServiceCreate(const Context& ctx, const ServiceCreateRequest& request) = 0;
  virtual Result<ServiceInfo> ServiceInspect(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<ServiceInfo>> ServiceList(const Context& ctx, const Filters& filters) = 0;
  // Removes the service; its task's container is stopped with the service's grace period.
  virtual Status ServiceRemove(const Context& ctx, std::string_view id) = 0;
  // The service's log: standard output and standard error as multiplexed frames (see Demultiplexer.h).
  virtual Result<std::unique_ptr<ReadCloser>> ServiceLogs(const Context& ctx, std::string_view id,
                                                          const ServiceLogsOptions& options) = 0;
  // Tasks matching the filters: "service", "label" (the service's labels), "desired-state", "node".
  virtual Result<std::vector<TaskInfo>> TaskList(const Context& ctx, const Filters& filters) = 0;
  virtual Result<std::vector<NodeInfo>> NodeList(const Context& ctx) = 0;
  // The digest the registry holds for the reference ("sha256:..."), as a manager resolves it for a service.
  virtual Result<std::string> DistributionDigest(const Context& ctx, std::string_view reference) = 0;
};

}  // namespace brasklet::docker
