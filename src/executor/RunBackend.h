// RunBackend: the run operations the executor needs of whatever runs its containers, declared here by the
// executor. Everything the executor does to a run goes through it: the executor's own logic (slots, the
// running table, statuses, exit handling, orphans, cancel, reporting) is the same over every backend.
//
// A run is one container of the runner image run to its end: on a single Docker Engine a container
// (DockerContainerBackend), on a swarm a replicated-job service with its one task, on Kubernetes a Job with
// its one pod. A run is named by the ID its backend gave it at Create (the container ID, the service ID);
// every other operation takes that ID. Runs carry labels (Labels.h); the backend keeps them on the run and
// hands them back in lists, inspections and exits, and selects on them in List and Exits.
//
// Every operation takes the caller's Context first and returns the context's error promptly once it ends.
// Failures are Error values; a run or image the backend does not know is reachable as ErrNotFound() through
// Is() (the error keeps the backend's own text). Every operation is safe to call from many threads at once;
// a stream belongs to the one thread reading it.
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

namespace brasklet::executor {

// No such run (or image) on the backend.
const Error& ErrNotFound();
// The run is not in the state the operation needs (RemoveUnstarted: it has started).
const Error& ErrConflict();

// The most a run may use; zero means no limit.
struct ResourceLimits {
  std::int64_t nanoCPUs = 0;     // CPUs in billionths: 1.5 CPUs is 1'500'000'000
  std::int64_t memoryBytes = 0;  // a run above it is killed ("OOMKilled")

  bool operator==(const ResourceLimits&) const = default;
};

// A named volume mounted into the run: the cache volumes. On a swarm a named volume is per node.
struct VolumeMount {
  std::string volume{};
  std::string target{};  // the path inside the run's container

  bool operator==(const VolumeMount&) const = default;
};

// What a run runs and how.
struct RunSpec {
  std::string name{};                          // unique among the backend's runs: the container or service name
  std::string image{};
  std::vector<std::string> command{};          // the image's entrypoint is kept
  std::vector<std::string> env{};              // "NAME=value"
  std::map<std::string, std::string> labels{};
  std::vector<VolumeMount> mounts{};
  std::string user{};                          // "12021:0"
  std::string network{};                       // empty: the backend's default
  ResourceLimits limits{};
};

// What Create gives back: the run's ID, used by every later operation.
struct RunHandle {
  std::string id{};
};

// Where a run is in its life.
enum class RunState {
  Created,  // made but never started (a Docker container in "created"; a task not yet placed or pulling)
  Running,
  Exited,   // ended, its exit code known (a dead container too); its log can still be read
  Other,    // anything else the backend reports (paused, restarting, being removed)
};

// A run as the backend sees it now.
struct RunInfo {
  std::string id{};
  std::string name{};                          // without the Engine's leading "/"
  std::map<std::string, std::string> labels{};
  RunState state = RunState::Other;
  std::string rawState{};                      // the backend's own word for the state ("running", "exited", "complete")
  std::int64_t exitCode = 0;                   // meaningful once Exited
  // Why it ended when the backend says more than the exit code: "OOMKilled" when the memory limit killed it;
  // empty otherwise.
  std::string exitReason{};
};

// One finished run, as the stream of exits reports it. The labels and exit code are those the backend
// attached to the exit (they may be empty: Inspect tells the whole story).
struct RunExit {
  std::string id{};
  std::int64_t exitCode = 0;
  std::map<std::string, std::string> labels{};
  std::string exitReason{};
};

// The stream of finished runs. Next blocks until the next exit; it fails when the stream breaks or ends, and
// with the context's error once the context given to Exits ends. After a failure the stream is finished:
// subscribe again (exits that happened in between are found by inspecting the runs the caller holds).
class ExitStream {
 public:
  virtual ~ExitStream() = default;
  virtual Result<RunExit> Next() = 0;
  virtual void Close() = 0;
};

// A run's log as read: without follow, everything written so far; with follow, until the run ends or the
// context ends.
struct LogRequest {
  bool follow = false;
};

// The image a run uses as the backend holds it.
struct ImageInfo {
  std::string id{};
  // "repository@sha256:..." for each repository the image was pulled from (on a swarm: the digest the
  // service resolved for the tag); empty for images built or imported locally.
  std::vector<std::string> repoDigests{};
};

class RunBackend {
 public:
  virtual ~RunBackend() = default;

  // The backend's name in logs and configuration: "docker", "swarm".
  virtual std::string_view Kind() const = 0;

  // Whether the backend answers and can run runs (a swarm backend: the Engine is a swarm manager).
  virtual Status Ping(const Context& ctx) = 0;

  // Makes the run. A backend whose runs start as soon as they exist (a swarm service) starts it here; one
  // that can hold a run back (a Docker container, a suspended Kubernetes Job) starts it at Start, so the
  // caller can record the run's ID before the run can end.
  virtual Result<RunHandle> Create(const Context& ctx, const RunSpec& spec) = 0;
  // Starts a run Create made; succeeds at once where Create started it already.
  virtual Status Start(const Context& ctx, std::string_view id) = 0;

  // The run now; ErrNotFound() when the backend no longer has it.
  virtual Result<RunInfo> Inspect(const Context& ctx, std::string_view id) = 0;
  // The runs (made or running or ended, not yet removed) whose labels match every selector: "key" (the label
  // is present) or "key=value".
  virtual Result<std::vector<RunInfo>> List(const Context& ctx, const std::vector<std::string>& selectors) = 0;
  // Subscribes to the exits of the runs whose labels match every selector (as in List), from now on.
  virtual Result<std::unique_ptr<ExitStream>> Exits(const Context& ctx, const std::vector<std::string>& selectors) = 0;
  // Blocks until the run has ended and gives its exit.
  virtual Result<RunExit> Wait(const Context& ctx, std::string_view id) = 0;

  // The run's output stream as the backend writes it: Docker's multiplexed frames (standard output and
  // standard error, see docker/Demultiplexer.h) for runs without a terminal, else plain bytes.
  virtual Result<std::unique_ptr<ReadCloser>> Logs(const Context& ctx, std::string_view id,
                                                   const LogRequest& request) = 0;

  // Asks the run to end (SIGTERM) and kills it after the grace period (the backend's default when absent).
  // Stopping a run that is not running succeeds.
  virtual Status Stop(const Context& ctx, std::string_view id, std::optional<Duration> grace) = 0;
  // Kills the run at once.
  virtual Status Kill(const Context& ctx, std::string_view id) = 0;
  // Removes the run, killing it first when it still runs; its log goes with it.
  virtual Status Remove(const Context& ctx, std::string_view id) = 0;
  // Removes a run that has not started. A run that has started is left alone and ErrConflict() returned: a
  // start asked for by a process that died right after can still be under way when another process finds the
  // run not yet started.
  virtual Status RemoveUnstarted(const Context& ctx, std::string_view id) = 0;

  // The image as present where runs start; ErrNotFound() when it is not there.
  virtual Result<ImageInfo> InspectImage(const Context& ctx, std::string_view reference) = 0;
  // Starts bringing the image up to date where runs start (a backend whose nodes pull for themselves may
  // return an empty stream). The stream carries the progress; the pull is complete once it is read to its
  // end, and a failure reported inside it is returned by Read.
  virtual Result<std::unique_ptr<ReadCloser>> PullImage(const Context& ctx, std::string_view reference) = 0;

  // Ends the backend: later operations fail. Streams already open keep working until closed.
  virtual Status Close() = 0;
};

}  // namespace brasklet::executor
