// The executor's construction, its lifecycle (Start, Stop, Halt) and the running table's small helpers.

#include "executor/Executor.h"

#include <algorithm>
#include <chrono>

#include "executor/backend/DockerContainerBackend.h"
#include "executor/ExecutorInternal.h"
#include "supervise/Supervise.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

constexpr std::int64_t kDefaultMaxLogBytes = std::int64_t{64} << 20;
// Well below SQLite's limit on one value (a little under 1 GB unless built otherwise), so that a log cut to
// this size can always be stored.
constexpr std::int64_t kMaxMaxLogBytes = std::int64_t{512} << 20;

}  // namespace

const Error& ErrDiscoveryRunning() {
  static const Error err = Error::Sentinel("discovery is already running for this job");
  return err;
}

Result<std::unique_ptr<Executor>> Executor::New(Settings settings, ExecutorStores store,
                                                           std::optional<Logger> logger) {
  auto client = docker::NewClientFromEnv();
  if (!client) return Fail(Error::Wrap("create docker client", client.error()));
  return NewWithClient(std::move(settings), std::move(*client), store, std::move(logger));
}

std::unique_ptr<Executor> Executor::NewWithClient(Settings settings,
                                                              std::shared_ptr<docker::DockerClient> client,
                                                              ExecutorStores store,
                                                              std::optional<Logger> logger, const Clock& clock) {
  return NewWithBackend(std::move(settings), std::make_shared<DockerContainerBackend>(std::move(client)), store,
                        std::move(logger), clock);
}

std::unique_ptr<Executor> Executor::NewWithBackend(Settings settings, std::shared_ptr<RunBackend> backend,
                                                               ExecutorStores store,
                                                               std::optional<Logger> logger, const Clock& clock) {
  if (settings.image.empty()) settings.image = "renovate/renovate:latest";
  if (settings.network.empty()) settings.network = "bridge";
  if (settings.cacheVolume.empty()) settings.cacheVolume = "renovate-cache";
  if (settings.containerbaseCacheVolume.empty()) settings.containerbaseCacheVolume = "renovate-containerbase-cache";
  if (settings.parallelism < 1) settings.parallelism = 2;
  if (settings.jobTimeout <= Duration::zero()) settings.jobTimeout = 30min;
  if (settings.gracePeriod <= Duration::zero()) settings.gracePeriod = 5min;
  if (settings.imagePullPolicy.empty()) settings.imagePullPolicy = "if-not-present";
  if (settings.failureMinRuntime <= Duration::zero()) settings.failureMinRuntime = 30s;
  if (settings.maxLogBytes <= 0) settings.maxLogBytes = kDefaultMaxLogBytes;
  settings.maxLogBytes = std::min(settings.maxLogBytes, kMaxMaxLogBytes);
  return std::unique_ptr<Executor>(
      new Executor(std::move(settings), std::move(backend), store, logger ? *logger : DefaultLogger(), clock));
}

Executor::Executor(Settings settings, std::shared_ptr<RunBackend> backend,
                               ExecutorStores store, Logger logger, const Clock& clock)
    : backend_(std::move(backend)),
      jobs_(store.Jobs),
      projects_(store.Projects),
      logs_(store.Logs),
      logger_(std::move(logger)),
      clock_(clock),
      settings_(std::move(settings)) {}

Executor::~Executor() { Stop(); }

void Executor::SetProjectSource(std::string_view project, const resilience::Source& source) {
  std::lock_guard lock(mu_);
  sources_[std::string(project)] = source;
}

Status Executor::Ping(const Context& ctx) {
  auto pong = backend_->Ping(ctx);
  if (!pong) return Fail(Error::Wrap("docker ping", pong.error()));
  return {};
}

Status Executor::Start(const Context& ctx) {
  std::lock_guard lifecycle(lifecycleMu_);
  if (started_ || stopped_) return {};
  started_ = true;
  logger_.Info("starting docker executor", {{"parallelism", settings_.parallelism},
                                            {"image", settings_.image},
                                            {"network", settings_.network},
                                            {"instance", settings_.instance}});

  // The loops end with the service's token or with the stop signal, whichever comes first; their guards
  // watch the same context, so an orderly Stop does not read as a loop that died.
  auto [loopCtx, loopCancel] = Context::WithCancel(ctx);
  loopCtx_ = loopCtx;
  loopCancel_ = loopCancel;
  std::size_t handlers = std::max<std::size_t>(2 * static_cast<std::size_t>(settings_.parallelism), 8);
  exitHandlers_ = std::make_unique<HandlerPool>(handlers);
  dispatchers_ = std::make_unique<HandlerPool>(static_cast<std::size_t>(settings_.parallelism));
  auto stopHook = std::make_shared<Context::Registration>(stop_.first.OnDone([cancel = loopCancel] { cancel(); }));

  auto guarded = [this, loopCtx, stopHook](std::string_view name, void (Executor::*body)(const Context&)) {
    return std::jthread([this, loopCtx, stopHook, name, body] {
      supervise::RunGuarded(supervise::Guard(loopCtx, logger_, name), [&] { (this->*body)(loopCtx); });
    });
  };
  threads_.push_back(guarded("listenEvents", &Executor::listenEvents));
  threads_.push_back(guarded("dispatchLoop", &Executor::dispatchLoop));
  threads_.push_back(guarded("reconcileLoop", &Executor::reconcileLoop));
  return {};
}

bool Executor::endThreads() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (stopped_) return false;
  stopped_ = true;
  stop_.second();
  loopCancel_();
  threads_.clear();        // joins the three loops; a pass waits for its own dispatches first
  dispatchers_.reset();   // nothing is queued any more once the dispatch loop has ended
  exitHandlers_.reset();  // joins the exit handlers under way; queued ones are dropped (the next start
                          // finds their containers as orphans)
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> stops;
  {
    std::lock_guard lock(cancelMu_);
    cancelClosed_ = true;
    stops.swap(cancelStops_);
  }
  stops.clear();  // the stop signal has ended their Engine calls
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> followers;
  {
    std::lock_guard lock(followerMu_);
    followersClosed_ = true;
    followers.swap(followers_);
  }
  followers.clear();  // their readings end with the loops' context; each leaves its batch to the next start
  return true;
}

void Executor::Halt() {
  if (!endThreads()) return;
  stopDiscoveries();
  if (auto closed = backend_->Close(); !closed) {
    logger_.Error("error closing docker client", {{"error", closed.error()}});
  }
}

Status Executor::Stop() {
  if (!endThreads()) return {};

  std::unordered_map<std::string, std::string> running;
  {
    std::lock_guard lock(mu_);
    std::unordered_set<std::string> seen;
    for (const auto& [project, slot] : running_) {
      // A batch's container is stopped once, whichever member names it.
      if (!slot.batch.empty() && !seen.insert(slot.containerID).second) continue;
      running.emplace(project, slot.containerID);
    }
    for (const auto& [key, batch] : batches_) {
      if (!batch->containerID.empty() && seen.insert(batch->containerID).second) {
        running.emplace(batch->members.front(), batch->containerID);
      }
    }
  }
  if (!running.empty()) {
    logger_.Info("stopping running containers", {{"count", running.size()}});
    // The service's token is already cancelled at this point; these calls must still reach the Engine.
    Context fresh = Context::Background();
    for (const auto& [project, containerID] : running) {
      if (!containerID.empty()) {
        logger_.Info("stopping container", {{"project", project}, {"container", containerID}});
        if (auto stopped = backend_->Stop(fresh, containerID, settings_.gracePeriod); !stopped) {
          logger_.Warn("failed to stop container, killing", {{"container", containerID}, {"error", stopped.error()}});
          (void)backend_->Kill(fresh, containerID);
        }
      }
    }
    std::lock_guard lock(mu_);
    running_.clear();
    batches_.clear();
  }
  stopDiscoveries();
  if (auto closed = backend_->Close(); !closed) {
    logger_.Error("error closing docker client", {{"error", closed.error()}});
  }
  return {};
}

void Executor::wake() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  wakeCv_.notify_all();
}

std::size_t Executor::runningCount() const {
  std::lock_guard lock(mu_);
  // A batch is one slot however many of its members are still under way.
  std::size_t count = batches_.size();
  for (const auto& [project, slot] : running_) {
    if (slot.batch.empty()) ++count;
  }
  return count;
}

std::vector<std::string> Executor::RunningProjects() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> projects;
  projects.reserve(running_.size());
  for (const auto& [project, slot] : running_) projects.push_back(project);
  return projects;
}

std::pair<std::string, bool> Executor::GetRunningContainerID(std::string_view project) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(std::string(project));
  if (it == running_.end()) return {"", false};
  return {it->second.containerID, true};
}

void Executor::forget(const std::string& project) {
  std::lock_guard lock(mu_);
  // Only the reservation itself: a slot that names a container belongs to that container's run.
  if (auto it = running_.find(project); it != running_.end() && it->second.containerID.empty()) {
    running_.erase(it);
    sources_.erase(project);
  }
}

}  // namespace brasklet::executor
