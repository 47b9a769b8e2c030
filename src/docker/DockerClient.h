// The Docker Engine client: the operations the executor needs of the Engine's HTTP API.
//
// DockerClient is the abstract interface the executor holds; NewClient/NewClientFromEnv make the real one,
// which speaks HTTP/1.1 to the Engine over its unix socket or over TCP (optionally TLS) with libcurl. Tests
// of the executor may put their own double behind the same interface.
//
// Every operation takes the caller's Context first: when it ends, a request in flight (and a stream being
// read) stops promptly and the context's error is returned. Failures are Error values; an answer "404 not
// found" of the Engine (no such container, no such image) is reachable as ErrNotFound() through Is(), so
// callers tell a missing object from an Engine that failed.
//
// One client serves the whole process: every operation is safe to call from many threads at once (each
// request has its own connection). Streams (pull progress, logs, events) belong to the one thread reading
// them. Close() ends the client; later operations fail. The API version is negotiated on first contact from
// the Engine's "Api-Version" answer to GET /_ping (the lower of the Engine's and ours), unless
// DOCKER_API_VERSION fixes one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"

namespace brasklet::docker {

// The Engine answered 404: no such container or image.
const Error& ErrNotFound();
// The Engine answered 409: the request conflicts with the object's state (kill of a stopped container, a
// container name in use).
const Error& ErrConflict();

// The highest API version this client speaks, and the oldest it accepts from an Engine.
inline constexpr std::string_view kMaxAPIVersion = "1.45";

// Filters of a list or events request: key to accepted values, e.g. {"label", {"brasklet/type"}}.
using Filters = std::map<std::string, std::vector<std::string>>;

struct PingResult {
  std::string APIVersion{};  // the Engine's "Api-Version" header
  std::string OSType{};      // the Engine's "Ostype" header, may be empty
};

struct ImageInfo {
  std::string ID{};
  std::vector<std::string> RepoTags{};
  std::vector<std::string> RepoDigests{};  // "name@sha256:..."; empty for images built or imported locally
};

struct ContainerCreateRequest {
  std::string Name{};                          // empty lets the Engine choose one
  std::string Image{};
  std::vector<std::string> Cmd{};              // the image's entrypoint is kept
  std::vector<std::string> Env{};              // "NAME=value"
  std::map<std::string, std::string> Labels{};
  std::string User{};                          // "12021:0"
  std::vector<std::string> Binds{};            // "volume:/container/path"
  std::string NetworkMode{};                   // empty: the Engine's default
  std::int64_t NanoCpus = 0;                   // HostConfig.NanoCpus; 0: no limit
  std::int64_t Memory = 0;                     // HostConfig.Memory in bytes; 0: no limit
};

struct ContainerCreateResult {
  std::string ID{};
  std::vector<std::string> Warnings{};
};

struct WaitResult {
  std::int64_t StatusCode = 0;
};

struct ContainerState {
  std::string Status{};  // "created", "running", "exited", "dead", ...
  bool Running = false;
  std::int64_t ExitCode = 0;
  std::string StartedAt{};   // RFC 3339 as the Engine writes it
  std::string FinishedAt{};  // not to be compared with StartedAt for short runs: the Engine may order them wrongly
  std::string Error{};
  bool OOMKilled = false;    // the kernel killed it for going over its memory limit
};

struct ContainerInfo {
  std::string ID{};
  std::string Name{};  // with the Engine's leading "/"
  std::string Image{};
  std::map<std::string, std::string> Labels{};
  std::optional<ContainerState> State{};  // absent when the Engine gave none
};

struct ContainerSummary {
  std::string ID{};
  std::vector<std::string> Names{};
  std::string Image{};
  std::map<std::string, std::string> Labels{};
  std::string State{};   // "running", "exited", "dead", "created", ...
  std::string Status{};  // the Engine's human text, "Up 5 minutes"
};

struct ContainerListOptions {
  bool All = false;
  docker::Filters Filters{};
};

struct LogsOptions {
  bool Stdout = true;
  bool Stderr = true;
  bool Follow = false;
  bool Timestamps = false;
};

struct RemoveOptions {
  bool Force = false;
  bool RemoveVolumes = false;
};

// One message of the event stream.
struct Event {
  std::string Type{};    // "container", "image", ...
  std::string Action{};  // "die", "start", ...
  std::string ActorID{};
  std::map<std::string, std::string> ActorAttributes{};  // labels, "exitCode", "name", ...
  std::int64_t TimeNano = 0;
};

// A subscription to the Engine's events. Next blocks until the next message; it fails when the stream
// breaks or ends ("docker events stream ended"), and with the context's error once the context given to
// Events ends. After a failure the stream is finished: subscribe again for more.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual Result<Event> Next() = 0;
  virtual void Close() = 0;
};

class DockerClient {
 public:
  virtual ~DockerClient() = default;

  // GET /_ping; records the negotiated API version.
  virtual Result<PingResult> Ping(const Context& ctx) = 0;
  // The API version used for requests ("1.41"); empty before the first contact when it is negotiated.
  virtual std::string APIVersion() const = 0;

  virtual Result<ImageInfo> ImageInspect(const Context& ctx, std::string_view reference) = 0;
  // Starts a pull of the reference (its tag, "latest" when none, or its digest). The stream carries the
  // Engine's JSON progress lines; the pull is complete once the stream is read to its end. A failure the
  // Engine reports inside the stream ({"error": ...}) is returned by Read as an error.
  virtual Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view reference) = 0;

  virtual Result<ContainerCreateResult> ContainerCreate(const Context& ctx, const ContainerCreateRequest& request) = 0;
  virtual Status ContainerStart(const Context& ctx, std::string_view id) = 0;
  // Blocks until the container reaches the condition ("not-running", "next-exit", "removed"). An error the
  // Engine reports for the wait is returned as an error.
  virtual Result<WaitResult> ContainerWait(const Context& ctx, std::string_view id,
                                           std::string_view condition = "not-running") = 0;
  virtual Result<ContainerInfo> ContainerInspect(const Context& ctx, std::string_view id) = 0;
  // The raw log stream: multiplexed frames for containers without a terminal (see Demultiplexer.h). With
  // Follow it lasts until the container stops or the context ends.
  virtual Result<std::unique_ptr<ReadCloser>> ContainerLogs(const Context& ctx, std::string_view id,
                                                            const LogsOptions& options) = 0;
  virtual Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                              const ContainerListOptions& options) = 0;
  // Signals the container and kills it after timeoutSeconds (the Engine's default when absent). Stopping a
  // container that is not running succeeds.
  virtual Status ContainerStop(const Context& ctx, std::string_view id,
                               std::optional<int> timeoutSeconds) = 0;
  // Fails with ErrConflict() when the container is not running.
  virtual Status ContainerKill(const Context& ctx, std::string_view id, std::string_view signal = "SIGKILL") = 0;
  virtual Status ContainerRemove(const Context& ctx, std::string_view id, const RemoveOptions& options) = 0;

  // Subscribes to the Engine's events matching the filters, from now on. The stream lives until `ctx` ends
  // or it is closed.
  virtual Result<std::unique_ptr<EventStream>> Events(const Context& ctx, const Filters& filters) = 0;

  // The bytes the Engine counts in each named volume (GET /system/df): name to size, for the names given that
  // exist and whose size the Engine knows (a volume of another driver may have none). The Engine walks every
  // volume's files for it: a call costs about as much as listing them all.
  virtual Result<std::map<std::string, std::int64_t>> VolumeSizes(const Context& ctx,
                                                                   const std::vector<std::string>& names) = 0;

  // Ends the client: later operations fail. Streams already open keep working until closed.
  virtual Status Close() = 0;
};

// How to reach the Engine.
struct ClientConfig {
  // "unix:///var/run/docker.sock" or "tcp://host:port".
  std::string Host = "unix:///var/run/docker.sock";
  // A fixed API version ("1.41"); empty negotiates.
  std::string APIVersion{};
  // TLS for tcp:// hosts: the folder with ca.pem, cert.pem and key.pem. The Engine's certificate is always
  // verified when TLS is on.
  bool TLS = false;
  std::string CertPath{};
};

// DOCKER_HOST, DOCKER_API_VERSION, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH (default ~/.docker). TLS is on when
// DOCKER_TLS_VERIFY or DOCKER_CERT_PATH is set. Fails on a malformed DOCKER_HOST.
Result<ClientConfig> ClientConfigFromEnv();

// The real client. Fails on a host it cannot speak to (an unknown scheme); it does not contact the Engine.
Result<std::shared_ptr<DockerClient>> NewClient(ClientConfig config);
// NewClient(ClientConfigFromEnv()).
Result<std::shared_ptr<DockerClient>> NewClientFromEnv();

}  // namespace brasklet::docker
