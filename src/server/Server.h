// Server: the service's one HTTP listener, its route table and the JSON API under /api/v1.
//
// The service entry builds it (the constructor) with the store, the discovery agent, the scheduler's
// next-run lookup, the executor, the logger, the version and the body limit; then hands it the optional
// components through the setters, calls Start, and at shutdown Shutdown with a 10 s deadline. Start binds the
// port (BRASKLET_SERVER_PORT, default 8081, all interfaces) and serves in a thread of its own; a listener
// that cannot bind or fails later logs "HTTP server exited unexpectedly" and ends the process with status 1.
//
// Every request passes the access log, then the Host check, then the origin check, then the router. The handlers are thin: each
// reads its input, calls the store, the executor, the discovery agent or the resilience manager, and answers
// JSON. What the handlers need of those components is declared here as narrow interfaces; the service entry
// adapts the real components to them.
//
// All setters are called before Start; afterwards the fields are only read, so the handlers, which run on
// many worker threads at once, share nothing mutable but the components, which are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Stream.h"
#include "core/Time.h"
#include "metrics/Recorder.h"
#include "resilience/Snapshot.h"
#include "server/JobList.h"
#include "http/Http.h"
#include "http/HttpServer.h"
#include "http/Router.h"
#include "statestore/DiscoveryStateStore.h"
#include "statestore/HistoryStore.h"
#include "statestore/JobStore.h"
#include "statestore/ProjectStore.h"
#include "statestore/RenovateJobManager.h"
#include "statestore/RunLogStore.h"

namespace brasklet::server {

// What the API needs of the executor.
class Executor {
 public:
  virtual ~Executor() = default;
  // The container recorded for the project and whether there is an entry (a slot reservation has an empty ID).
  virtual std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const = 0;
  // The live output of the project's run in the container as lines (a member of a batch sees its own part and
  // the batch's shared lines); ends when the container's log ends or `ctx` ends.
  virtual Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context& ctx, std::string_view project,
                                                                  std::string_view containerID) = 0;
  // A dispatch pass now rather than at the next tick (after projects were marked "scheduled").
  virtual void WakeDispatch() = 0;
  // Stops the project's running container with the grace period, off the caller's thread, after the store
  // recorded "cancelled"; the run's exit then keeps "cancelled". Called only for a real container.
  virtual Status CancelRun(const Context& ctx, std::string_view project) = 0;
};

// The refusal of a discovery while one of the same job is under way; compare with Is().
const Error& ErrDiscoveryRunning();

// What the API needs of the discovery agent: a discovery started in the background; fails with
// ErrDiscoveryRunning when the job's discovery already runs.
class DiscoveryStarter {
 public:
  virtual ~DiscoveryStarter() = default;
  virtual Status RunDiscoveryAsync(const Context& ctx, const records::RenovateJob& job) = 0;
};

// What the API and the metrics route need of the resilience manager: its state, an operator's reset of the
// breaker and a one-shot bypass for a project. Called from many worker threads at once.
class ResilienceControl {
 public:
  virtual ~ResilienceControl() = default;
  virtual resilience::Snapshot Snapshot() const = 0;
  // The breaker state and the pending replay count, read without copying the project entries (every scrape).
  virtual resilience::Gauges Gauges() const = 0;
  // Closes the breaker and forgets all state; `actor` is only logged. The caller reschedules the replayed
  // projects.
  virtual resilience::ResetSummary Reset(std::string_view actor) = 0;
  virtual void MarkManual(std::string_view project) = 0;
};

// The image update status in its JSON form (the poller's Status record).
class imageStatusSource {
 public:
  virtual ~imageStatusSource() = default;
  virtual records::Json Snapshot() const = 0;
};

// The runner image rollout as the API steers it: its status (merged into the image status), the operator's
// three steps, and the logs of trial runs. Promote, Hold and Retry fail with an error that IsNoCandidate
// recognises when there is no candidate to act on.
class imageRolloutControl {
 public:
  virtual ~imageRolloutControl() = default;
  virtual records::Json RolloutStatus() const = 0;
  virtual Status Promote(const Context& ctx, std::string_view actor) = 0;
  virtual Status Hold(const Context& ctx, std::string_view actor) = 0;
  virtual Status Retry(const Context& ctx, std::string_view actor) = 0;
  virtual bool IsNoCandidate(const Error& err) const = 0;
  // The stored log of a trial run; a not-found error when there is none.
  virtual Result<std::string> TrialLog(const Context& ctx, std::int64_t historyID) = 0;
};

// The scheduler's next-run lookup: the next firing of a cron expression, the zero time when it does not parse.
using NextRunFunc = std::function<Time(std::string_view expression)>;

// The JSON answer of a status source that is not there: disabled and ready, everything else empty.
records::Json DisabledImageStatus();

// The parts of the state store the API uses: jobs, projects, stored run logs, run history and discovery
// states. Each must outlive the server.
struct ServerStores {
  // All from one store (implicit: the service and most tests hand over the whole store).
  ServerStores(statestore::RenovateJobManager& store)  // NOLINT(google-explicit-constructor)
      : Jobs(store), Projects(store), Logs(store), History(store), Discovery(store) {}
  ServerStores(statestore::JobStore& jobs, statestore::ProjectStore& projects, statestore::RunLogStore& logs,
               statestore::HistoryStore& history, statestore::DiscoveryStateStore& discovery)
      : Jobs(jobs), Projects(projects), Logs(logs), History(history), Discovery(discovery) {}
  statestore::JobStore& Jobs;
  statestore::ProjectStore& Projects;
  statestore::RunLogStore& Logs;
  statestore::HistoryStore& History;
  statestore::DiscoveryStateStore& Discovery;
};

class Server {
 public:
  // `store` must outlive the server; `discovery` and `executor` may be null (their endpoints then answer as
  // if nothing runs), `nextRun` may be empty (every next run is then the zero time). A `maxRequestBody` of 0
  // or below means the default 2 MiB.
  Server(ServerStores store, DiscoveryStarter* discovery, NextRunFunc nextRun, Executor* executor,
         Logger logger, std::string version, std::int64_t maxRequestBody);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetResilience(ResilienceControl* resilience) { resilience_ = resilience; }
  void SetMetrics(metrics::Recorder* recorder) { metrics_ = recorder; }
  void SetPoller(const imageStatusSource* source) { imageStatus_ = source; }
  void SetImageRollout(imageRolloutControl* rollout) { rollout_ = rollout; }
  // The webhook intake's handlers, registered under /webhook/v1; an empty one leaves its route out.
  struct WebhookHandlers {
    http::Handler forgejo{};
    http::Handler gitlab{};
    http::Handler github{};
    http::Handler schedule{};
  };
  void SetWebhook(WebhookHandlers handlers) { webhook_ = std::move(handlers); }
  // With a token, every /api/v1 request must carry "Authorization: Bearer <token>" (a middleware on the
  // group, so every route under it is guarded).
  void SetAPIToken(std::string token) { apiToken_ = std::move(token); }
  // Names besides IP literals, "localhost" and the machine's own host names that requests to the UI and the
  // API may carry in their Host header (BRASKLET_ALLOWED_HOSTS; "*" allows every name). Any other Host answers
  // 421; the webhooks, health and metrics routes are not checked.
  void SetAllowedHosts(std::vector<std::string> names) { allowedHosts_ = std::move(names); }
  // Where the listener binds; by default every interface and the configured port. For tests.
  void SetListenAddress(std::string host, std::string port);
  // The listener's bounds: connections open at once (more are accepted and closed) and log streams open at
  // once (one more answers 503); worker queue and stall timeout as in http::ServerOptions.
  struct Limits {
    std::size_t maxConnections = 4096;
    int maxStreams = 64;
    std::size_t maxQueued = 256;
    Duration stallTimeout = std::chrono::seconds(60);
  };
  void SetLimits(Limits limits) { limits_ = limits; }
  // The UI directory; "./static" by default. For tests.
  void SetStaticDir(std::string dir) { staticDir_ = std::move(dir); }
  // The clock of the history summary's days; the system clock by default. For tests.
  void SetClock(const Clock& clock) { clock_ = &clock; }
  // How a failed listener ends the process; ExitProcess by default. For tests.
  void SetExitFunc(std::function<void(int)> exitFn) { exitFn_ = std::move(exitFn); }

  // Builds the routes and the middlewares, binds the port and serves in a background thread; returns at once.
  void Start();
  // Stops accepting and waits for in-flight requests until `ctx` ends (then returns its error).
  Status Shutdown(const Context& ctx);
  // The bound port after Start (0 before, or when binding failed).
  int Port() const;
  // The whole handler chain (access log, Host check, origin check, router), built by Start.
  const http::Handler& Handler() const { return chain_; }

 private:
  void registerRoutes(http::Router& router);
  void registerUIRoutes(http::Router& router);

  // Part of the server.
  void healthHandler(http::Request& req, http::ResponseWriter& w);
  void getVersion(http::Request& req, http::ResponseWriter& w);
  void metricsHandler(http::Request& req, http::ResponseWriter& w);

  // The job and project API.
  void getImageStatus(http::Request& req, http::ResponseWriter& w);
  // ImageRolloutApi.cpp
  void imageRolloutStep(http::Request& req, http::ResponseWriter& w, std::string_view step);
  void getTrialLog(http::Request& req, http::ResponseWriter& w);
  void getRenovateJobs(http::Request& req, http::ResponseWriter& w);
  void runRenovateForProject(http::Request& req, http::ResponseWriter& w);
  void runRenovateForAllProjects(http::Request& req, http::ResponseWriter& w);
  void cancelRenovateForProject(http::Request& req, http::ResponseWriter& w);
  void getRenovateJobLogs(http::Request& req, http::ResponseWriter& w);
  void getLiveRenovateJobLogs(http::Request& req, http::ResponseWriter& w);
  void runDiscovery(http::Request& req, http::ResponseWriter& w);
  void updateExecutionOptions(http::Request& req, http::ResponseWriter& w);
  void getBreakerState(http::Request& req, http::ResponseWriter& w);
  void resetBreaker(http::Request& req, http::ResponseWriter& w);
  void bypassBreaker(http::Request& req, http::ResponseWriter& w);
  void getProjectHistory(http::Request& req, http::ResponseWriter& w);
  void getHistorySummary(http::Request& req, http::ResponseWriter& w);

  void wakeDispatch();

  statestore::JobStore& jobs_;
  statestore::ProjectStore& projects_;
  statestore::RunLogStore& logs_;
  statestore::HistoryStore& history_;
  statestore::DiscoveryStateStore& discoveryStates_;
  DiscoveryStarter* discovery_;
  NextRunFunc nextRun_;
  Executor* executor_;
  Logger logger_;
  std::string version_;
  std::int64_t maxRequestBody_;
  ResilienceControl* resilience_ = nullptr;
  metrics::Recorder* metrics_ = nullptr;
  const imageStatusSource* imageStatus_ = nullptr;
  imageRolloutControl* rollout_ = nullptr;
  JobListCache jobList_;  // the projects of the last job list answer, for the next
  WebhookHandlers webhook_;
  std::string apiToken_;
  std::vector<std::string> allowedHosts_;
  const Clock* clock_ = &SystemClock::Instance();

  Limits limits_{};
  std::atomic<int> openStreams_{0};
  std::optional<std::pair<std::string, std::string>> listenAddress_;
  std::string staticDir_ = "./static";
  std::function<void(int)> exitFn_;
  http::Router router_;
  http::Handler chain_;
  std::unique_ptr<http::HttpServer> server_;
  std::jthread serving_;
};

// "anonymous", or the user name of well-formed HTTP Basic credentials with a non-empty user name.
std::string actorFromRequest(const http::Request& req);

}  // namespace brasklet::server
