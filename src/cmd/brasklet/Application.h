// Application: the running service, from the first signal mask to the last line of shutdown. run() makes one,
// starts it, waits for a termination signal and stops it; nothing else calls it, and its members are written
// by that one thread only. The loops, the cron firings and the server's handlers read members from threads
// of their own: every member they read is set before they start and outlives them (the order below).
//
// The members are declared in start-up order, so destruction is the shutdown order: a component is made after
// everything it uses and goes away before any of it. Start() fills them in one step at a time; a step that
// fails returns its error at once, and the destructor then closes what the earlier steps opened, in reverse,
// and nothing else (members of steps not reached are still empty). The scope guards sit between the members
// for the same reason: each runs at the point of the way out that its place in the list gives it. Keep this
// rule when adding a member: its place in the list is its place in both orders.
//
// The orderly shutdown (Stop) comes first, only after a finished start-up: the HTTP server, the cron
// scheduler, the root token, the executor; the destructor then releases what is left in the same reverse
// order as after a failed start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brasklet/Cycle.h"
#include "cmd/brasklet/ExecutorAPIAdapter.h"
#include "cmd/brasklet/ExecutorReporting.h"
#include "cmd/brasklet/ResilienceAPIAdapter.h"
#include "cmd/brasklet/RolloutAdapters.h"
#include "cmd/brasklet/ScopeGuard.h"
#include "cmd/brasklet/ServerAdapters.h"
#include "cmd/brasklet/SignalWatcher.h"
#include "config/Config.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "discovery/Agent.h"
#include "executor/Executor.h"
#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/Poller.h"
#include "metrics/Recorder.h"
#include "resilience/Manager.h"
#include "rollout/ExecutorTrialRunner.h"
#include "rollout/ImageRollout.h"
#include "scheduler/ScheduleApprover.h"
#include "scheduler/Scheduler.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "webhook/Handler.h"

namespace brasklet::service {

class Application {
 public:
  // Blocks SIGTERM and SIGINT and starts watching for them; `exitFn` ends the process (an invalid
  // configuration, a start-up that outlives a signal by the grace period).
  explicit Application(std::function<void(int)> exitFn);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Every start-up step in order, up to the ready line. Returns the first failing step's error (or that a
  // signal interrupted start-up); the object is then only to be destroyed.
  Status Start();
  // Blocks until a termination signal (one that came during start-up counts) and logs it.
  void WaitForSignal();
  // The orderly shutdown after a finished start-up, up to "shutdown complete".
  void Stop();

 private:
  std::optional<Error> interrupted() const;
  Status loadConfig();
  void startLogging();
  Status makeRecorder();
  void makeResilienceManager();
  Status openStore();
  Status makeExecutor();
  void makeRootToken();
  Status checkDocker();
  Status startImageRollout();
  Status startExecutor();
  void startUpkeepLoops();
  void startCacheBudget();
  void startImageUpdatePoller();
  Status startCron();
  void startServer();

  // The signal watcher comes first: the mask it sets must be in place before any other thread starts, and a
  // signal is taken from the first moment to the last. Start-up steps run under the start-up token, which a
  // signal during start-up ends.
  std::function<void(int)> exitFn_;
  SignalWatcher watcher_;
  Context startupCtx_ = Context::Background();
  CancelFunc cancelStartup_;

  // Configuration and logger: read by every component below, so they go last but the watcher.
  config::Config cfg_;
  Logger logger_;
  // Ends start-up for the watcher on every way out; after the logger, so the start-up handler that logs is
  // cleared before the logger goes away.
  ScopeGuard endStartup_;

  // Components without threads of their own that the executor and the server report to.
  std::unique_ptr<metrics::Recorder> recorder_;
  std::unique_ptr<resilience::Manager> manager_;

  // The state store, closed last of the components that use it, on every way out.
  std::unique_ptr<statestore::SQLiteStore> store_;
  ScopeGuard closeStore_;

  // The executor reports each finished run through these; they sit before it so that they outlive it.
  std::unique_ptr<ResilienceReporterAdapter> executorReporter_;
  std::unique_ptr<ContainerMetricsAdapter> executorMetrics_;
  std::unique_ptr<ForgeGateAdapter> executorForgeGate_;
  std::unique_ptr<CacheMetricsAdapter> cacheMetrics_;
  std::string instance_;
  std::unique_ptr<executor::Executor> executor_;

  // The root token: ended on every way out (the guard), and by a signal during start-up (the registration,
  // dropped once start-up is over).
  Context rootCtx_ = Context::Background();
  CancelFunc cancelRoot_;
  ScopeGuard cancelRootOnExit_;
  std::optional<Context::Registration> startupEndsRoot_;

  // The image rollout pins the executor's image and takes its trial runs' ends: made before the executor
  // starts, it outlives the executor's threads (they are joined before these go away).
  std::unique_ptr<rollout::ExecutorTrialRunner> trialRunner_;
  std::unique_ptr<RolloutMetricsAdapter> rolloutMetrics_;
  std::unique_ptr<rollout::ImageRollout> rollout_;

  std::unique_ptr<discovery::Agent> agent_;

  // A start-up that fails once the executor's loops run ends without the orderly shutdown: the executor's
  // threads end, but running Renovate containers are not stopped one by one with the grace period (the next
  // start adopts them). Dismissed at the ready line.
  ScopeGuard haltOnFailure_;

  // The registry client and the poller are made after the upkeep loops start but declared before them: the
  // poller's loop uses them until it is joined.
  std::string userAgent_;
  std::unique_ptr<imageupdate::AnonymousAuth> registryAuth_;
  std::unique_ptr<imageupdate::Client> registry_;
  std::unique_ptr<imageupdate::LocalDigester> localDigest_;
  std::unique_ptr<imageupdate::Poller> poller_;

  // Supervised loops, each on a thread of its own; they end with the root token and are joined (the guard
  // ends the token first) before the executor, the store and the poller they call go away.
  std::vector<std::jthread> loops_;
  ScopeGuard joinLoops_;

  // The cron scheduler and the schedule approver it consults. Firings still running at the way out are
  // joined by the scheduler's destructor; the guard ends the root token before that, so they end promptly.
  std::unique_ptr<resilienceGate> gate_;
  std::unique_ptr<recorderDispatchMetrics> dispatchMetrics_;
  std::optional<scheduler::ScheduleApprover> approver_;
  std::unique_ptr<scheduler::Scheduler> cron_;
  ScopeGuard cancelBeforeJoiningFirings_;

  // The HTTP server last: it reaches every component above through the webhook intake and the adapters.
  std::unique_ptr<WebhookDiscoveryAdapter> webhookDiscovery_;
  std::unique_ptr<webhook::Handler> webhooks_;
  std::unique_ptr<ExecutorAPIAdapter> executorAPI_;
  std::unique_ptr<ImageStatusAdapter> imageStatus_;
  std::unique_ptr<RolloutControlAdapter> rolloutControl_;
  std::unique_ptr<DiscoveryAdapter> discoveryAPI_;
  std::unique_ptr<ResilienceAPIAdapter> resilienceAPI_;
  std::unique_ptr<server::Server> httpServer_;
};

}  // namespace brasklet::service
