// SwarmBackend: runs as replicated-job services on a Docker Swarm, through a manager node's API.
//
// A run is a service of one task (at most one at a time, restart condition none) carrying the run's labels on
// the service and on its task's container; its ID is the service ID. The Engine's event stream carries no
// task events, so the exit stream polls this backend's tasks with a label filter, at most once per poll
// interval and only while runs are out (made by Create or found unfinished by List and Inspect, and not yet
// reported ended). A run's state comes from its task and the task's node:
//   - no task yet, or a task not yet placed on a node: Created; one still unplaced after the job timeout has
//     ended with exit code 1 (it can never run: no node meets its constraints or limits);
//   - a task running on a node that is down, disconnected or gone: ended with exit code 137, reason
//     "node lost" (its container may well be gone with the node);
//   - "complete", "failed", "rejected", "shutdown", "orphaned": ended with the container's exit code (1 when the
//     task failed without one); "OOMKilled" when the container, inspected on this node, says so;
//   - otherwise Running ("running") or Created (assigned, preparing, starting).
// Stop and Kill remove the service (a swarm task cannot be stopped on its own; its container gets SIGTERM
// and the service's stop grace period): the log written so far is read first and kept in this process, with
// the run ended (143 for a stop, 137 for a kill), until Remove, so the run's exit is handled like any other:
// this backend's Inspect, List, Logs and exit streams show it.
// The runner image is pulled by each node itself: PullImage resolves the tag's digest in the registry and
// later services pin it; InspectImage gives that digest.
//
// Called by the executor from its dispatch threads, exit handlers and reconciler at once: every member is safe
// to call concurrently. mu_ guards only the resolved digests; the runs out and the runs ended by removal are
// kept by watch_ and ended_ under their own locks (SwarmRunBook.h). No lock is held across an Engine call.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Time.h"
#include "docker/DockerClient.h"
#include "docker/SwarmClient.h"
#include "executor/RunBackend.h"
#include "executor/backend/SwarmRunBook.h"

namespace brasklet::executor {

struct SwarmSettings {
  std::vector<std::string> constraints{};  // placement constraints of every run
  Duration jobTimeout{};                   // a task unplaced this long has failed; <= 0: 30 min
  Duration stopGracePeriod{};              // the services' StopGracePeriod; <= 0: the Engine's default
  Duration pollInterval = std::chrono::seconds(1);
};

// "swarm backend: this Engine is not a swarm manager"
const Error& ErrNotSwarmManager();

class SwarmBackend;
// The swarm backend on the Engine that DOCKER_HOST and friends name. It does not contact the Engine: Ping
// tells whether it is a swarm manager. `ended`: see the constructor.
Result<std::shared_ptr<SwarmBackend>> NewSwarmBackend(SwarmSettings settings,
                                                      std::shared_ptr<SwarmEndedRuns> ended = nullptr);

class SwarmBackend final : public RunBackend {
 public:
  // `ended` is the book of the runs ended by removal; null gives the backend one of its own. Backends that
  // look at the same runs (a second view of the same swarm's runs, as tests make) share one, so that a run
  // one of them stopped shows as ended through the others too.
  SwarmBackend(std::shared_ptr<docker::DockerClient> engine, std::shared_ptr<docker::SwarmClient> swarm,
               SwarmSettings settings, const Clock& clock = SystemClock::Instance(),
               std::shared_ptr<SwarmEndedRuns> ended = nullptr);
  ~SwarmBackend() override;

  std::string_view Kind() const override { return "swarm"; }
  Status Ping(const Context& ctx) override;
  Result<RunHandle> Create(const Context& ctx, const RunSpec& spec) override;
  Status Start(const Context& ctx, std::string_view id) override;
  Result<RunInfo> Inspect(const Context& ctx, std::string_view id) override;
  Result<std::vector<RunInfo>> List(const Context& ctx, const std::vector<std::string>& selectors) override;
  Result<std::unique_ptr<ExitStream>> Exits(const Context& ctx, const std::vector<std::string>& selectors) override;
  Result<RunExit> Wait(const Context& ctx, std::string_view id) override;
  Result<std::unique_ptr<ReadCloser>> Logs(const Context& ctx, std::string_view id, const LogRequest& request) override;
  Status Stop(const Context& ctx, std::string_view id, std::optional<Duration> grace) override;
  Status Kill(const Context& ctx, std::string_view id) override;
  Status Remove(const Context& ctx, std::string_view id) override;
  Status RemoveUnstarted(const Context& ctx, std::string_view id) override;
  Result<ImageInfo> InspectImage(const Context& ctx, std::string_view reference) override;
  Result<std::unique_ptr<ReadCloser>> PullImage(const Context& ctx, std::string_view reference) override;
  Status Close() override;

  // The service create request a run spec makes.
  docker::ServiceCreateRequest createRequest(const RunSpec& spec) const;
  // The run as its service, its tasks and the swarm's nodes show it now (see the top of this file).
  RunInfo runInfoOf(const docker::ServiceInfo& service, const std::vector<docker::TaskInfo>& tasks,
                    const std::vector<docker::NodeInfo>& nodes) const;

  // Polls of the task list made by exit streams so far.
  std::uint64_t taskPolls() const;

 private:
  class pollingExits;
  friend class pollingExits;

  Status endByRemoval(const Context& ctx, std::string_view id, std::int64_t exitCode);
  // Adds the runs that are not ended to the ones the exit streams poll for.
  void watch(const RunInfo& info);
  Result<std::vector<RunInfo>> runsOf(const Context& ctx, const docker::Filters& filters);
  void addReason(const Context& ctx, RunInfo& info, const std::vector<docker::TaskInfo>& tasks);

  std::shared_ptr<docker::DockerClient> engine_;
  std::shared_ptr<docker::SwarmClient> swarm_;
  const SwarmSettings settings_;
  const Clock& clock_;

  // The runs out and the task polls, and the runs ended by removal: each with its own lock (SwarmRunBook.h).
  SwarmExitWatch watch_;
  const std::shared_ptr<SwarmEndedRuns> ended_;  // never null

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> digests_;  // guarded by mu_: reference -> resolved digest
};

}  // namespace brasklet::executor
