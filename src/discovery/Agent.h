// The discovery agent: finds out which repositories a job covers and reconciles the job's projects with them.
//
// Its discoverer runs the discovery container and returns the names; the agent hands them to the store's
// ReconcileProjects (new repositories become "scheduled" projects, vanished ones are deleted; an empty list
// for a job that holds projects is refused as a failed discovery). The cron cycle
// calls RunDiscovery for each job and waits; the HTTP API calls RunDiscoveryAsync, which returns at once and
// records the discovery's progress in the store as the job's discovery state ("running", then "completed" or
// "failed"; a failed write of the final state is retried). Synchronous discoveries record nothing.
//
// The agent holds references to the executor (as its DiscoveryRunner) and the store, which must outlive it,
// and owns the discoverer, whose background discoveries it ends and joins when it goes away. Every member is safe to call from any
// thread. mu_ guards only the sets of jobs whose background discovery is being started, is under way, is asked
// for once more or whose final state was not stored, and is never held across a store or executor call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "discovery/Discoverer.h"
#include "executor/DiscoveryRunner.h"
#include "statestore/DiscoveryStateStore.h"
#include "statestore/ProjectStore.h"
#include "statestore/RenovateJobManager.h"

namespace brasklet::discovery {

// The parts of the state store the agent uses: the projects it reconciles and the discovery states it
// records. Both must outlive the agent.
struct AgentStores {
  // Both from one store (implicit: the service and most tests hand over the whole store).
  AgentStores(statestore::RenovateJobManager& store)  // NOLINT(google-explicit-constructor)
      : Projects(store), Discovery(store) {}
  AgentStores(statestore::ProjectStore& projects, statestore::DiscoveryStateStore& discovery)
      : Projects(projects), Discovery(discovery) {}
  statestore::ProjectStore& Projects;
  statestore::DiscoveryStateStore& Discovery;
};

class Agent {
 public:
  // A missing logger means the process default logger.
  static std::unique_ptr<Agent> New(executor::DiscoveryRunner& executor, AgentStores store,
                                    std::optional<Logger> logger = std::nullopt);
  Agent(executor::DiscoveryRunner& executor, AgentStores store,
        std::optional<Logger> logger = std::nullopt);

  // Ends the retries of final states and joins the background discoveries.
  ~Agent();

  // Called after a background discovery has reconciled its job's projects (those it added wait "scheduled"),
  // so that they start without waiting for the dispatch loop's next tick. Before the first discovery only.
  void SetOnScheduled(std::function<void()> onScheduled) { onScheduled_ = std::move(onScheduled); }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs discovery for the job on this thread and reconciles its projects; returns the names of the projects
  // that were removed. "dispatch discovery: <cause>", "discovery returned no repositories; keeping <n>
  // projects" or "reconcile projects: <cause>" on failure, when the projects are left as they were.
  Result<std::vector<std::string>> RunDiscovery(const Context& ctx, const records::RenovateJob& job);

  // Starts a background discovery of the job and returns at once. executor::ErrDiscoveryRunning when one of
  // the job is already running, by the stored state or by the executor.
  Status RunDiscoveryAsync(const Context& ctx, const records::RenovateJob& job) {
    return startAsync(ctx, job, false);
  }

  // What RequestDiscovery did.
  enum class Request { Started, Queued };
  // For events that ask for a discovery (a repository created on the forge): starts a background discovery
  // of the job, or, while one that this agent started is under way, asks for one more after it; requests
  // made meanwhile make that one more, never several. executor::ErrDiscoveryRunning when a discovery of the
  // job that this agent did not start is running (a "running" state stored by an earlier process), other
  // errors as RunDiscoveryAsync. The projects its reconciliation adds wait in the on-demand class (someone
  // is waiting for them), not in the routine class of projects that other discoveries add.
  Result<Request> RequestDiscovery(const Context& ctx, const records::RenovateJob& job);

  // The discoverer that runs the discovery containers.
  Discoverer& discoverer() { return discoverer_; }

 private:
  std::function<void()> onScheduled_;
  // `onDemand`: the projects it adds wait in the on-demand class.
  Status startAsync(const Context& ctx, const records::RenovateJob& job, bool onDemand);
  void finishAsync(const records::RenovateJob& job, Time started, const Result<std::vector<std::string>>& result,
                   bool onDemand);
  // Raises the projects of `names` that were not among `before` to the on-demand class.
  void raiseNewProjects(const Context& ctx, const records::RenovateJob& job, const std::vector<std::string>& names,
                        const std::vector<std::string>& before);
  // After a background discovery of the job is over: starts the one more that was asked for meanwhile.
  void followUp(const std::string& job);
  // An empty list for a job that holds projects: "discovery returned no repositories; keeping %d projects".
  Status refuseEmptyList(const Context& ctx, const records::RenovateJob& job, const std::vector<std::string>& names);
  // Writes a background discovery's final state, retrying a failed write with backoff until it lands, the
  // attempts are used up or the agent goes away; a state that never lands is remembered in unrecorded_.
  void recordFinal(const std::string& job, std::string_view status, Time started, Time completed,
                   const std::string& error);

  statestore::ProjectStore& projects_;
  statestore::DiscoveryStateStore& discovery_;
  Logger logger_;

  // Jobs between the stored-state check and the executor's answer: a second request for the same job in
  // that window is refused at once instead of racing the first through the store.
  std::mutex mu_;
  std::unordered_set<std::string> starting_;  // guarded by mu_
  // Jobs whose last background discovery here has ended but whose final state could not be stored: the
  // "running" the store still shows for them is stale.
  std::unordered_set<std::string> unrecorded_;  // guarded by mu_
  // Jobs with a background discovery of this agent under way (from its start to its end), and those asked for
  // once more meanwhile, with the job record to run it with.
  std::unordered_set<std::string> underWay_;                       // guarded by mu_
  std::unordered_map<std::string, records::RenovateJob> again_;    // guarded by mu_

  // Ended when the agent goes away.
  std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());

  // Last: its background discoveries call back into the agent until they are joined.
  Discoverer discoverer_;
};

}  // namespace brasklet::discovery
