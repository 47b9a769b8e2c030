// The executor's one step of a discovery: run a discovery container to its end and hand back its exit code
// and output. What the container runs, how its output is read and what a discovery means for the job's
// projects is the discovery side's business.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "executor/Executor.h"
#include "executor/RunRules.h"

namespace brasklet::executor {

using namespace std::chrono_literals;

namespace {

// The last-resort bound on removing a discovery container once its run has ended (cancelled, failed or
// done): the removal must outlive the run's token, but not hang a shutdown on an Engine that stopped answering.
constexpr Duration kRemoveTimeout = 30s;

}  // namespace

Result<DiscoveryContainerExit> Executor::RunDiscoveryContainer(const Context& ctx,
                                                                     const DiscoveryContainerSpec& spec,
                                                                     const std::function<void(const std::string&)>& onStarted) {
  {
    std::lock_guard lock(discoveryMu_);
    // Once Stop has waited for the steps under way, the client is closed: no new step may begin.
    if (discoveriesClosed_) return Fail(Context::ErrCanceled());
    ++discoveriesInFlight_;
    // Named before it exists: the reconcile pass must not take a container being created for a stray one.
    discoveryNames_.insert(spec.name);
  }
  struct doneRunning {
    Executor* self;
    const std::string& name;
    ~doneRunning() {
      {
        std::lock_guard lock(self->discoveryMu_);
        --self->discoveriesInFlight_;
        if (auto it = self->discoveryNames_.find(name); it != self->discoveryNames_.end()) {
          self->discoveryNames_.erase(it);
        }
      }
      self->discoveryCv_.notify_all();
    }
  } done{this, spec.name};
  // Bound to the caller's token and to the stop signal: once the executor has stopped, its client is closed
  // and the container could no longer be removed.
  auto [runCtx, cancel] = Context::WithCancel(ctx);
  auto stopHook = stop_.first.OnDone([cancel] { cancel(); });
  auto result = runDiscoveryContainer(runCtx, spec, onStarted);
  stopHook = {};
  cancel();
  return result;
}

void Executor::stopDiscoveries() {
  // The stop signal has already ended every discovery step's token; each now removes its container and returns.
  std::unique_lock lock(discoveryMu_);
  discoveriesClosed_ = true;
  discoveryCv_.wait(lock, [this] { return discoveriesInFlight_ == 0; });
}

void Executor::removeDiscoveryContainer(const std::string& containerID) {
  auto [removeCtx, cancel] = Context::WithTimeout(Context::Background(), kRemoveTimeout);
  (void)backend_->Remove(removeCtx, containerID);
  cancel();
}

Result<DiscoveryContainerExit> Executor::runDiscoveryContainer(
    const Context& ctx, const DiscoveryContainerSpec& spec, const std::function<void(const std::string&)>& onStarted) {
  if (auto pulled = pullImage(ctx); !pulled) return Fail(Error::Wrap("pull image for discovery", pulled.error()));

  RunSpec request = runSpec(spec.name, spec.cmd, spec.env, spec.labels);
  request.labels[std::string(kLabelType)] = std::string(kTypeDiscovery);
  request.labels[std::string(kLabelInstance)] = settings_.instance;

  // The Engine completes a create whose caller hung up half-way. So the create is awaited to its answer,
  // bounded like the removal, and a run that ended meanwhile removes what it made at once instead of leaving
  // it (with the forge token in its environment) to the next reconcile pass.
  auto [createCtx, createDone] = Context::WithTimeout(Context::Background(), kRemoveTimeout);
  auto created = createRun(createCtx, request);
  createDone();
  if (!created) return Fail(Error::Wrap("create discovery container", created.error()));
  const std::string id = created->id;
  if (auto ended = ctx.Err()) {
    removeDiscoveryContainer(id);
    return Fail(*ended);
  }
  if (auto startedOK = backend_->Start(ctx, id); !startedOK) {
    removeDiscoveryContainer(id);
    return Fail(Error::Wrap("start discovery container", startedOK.error()));
  }
  if (onStarted) onStarted(id);

  auto waited = backend_->Wait(ctx, id);
  if (auto ended = ctx.Err()) {
    removeDiscoveryContainer(id);
    return Fail(*ended);
  }
  if (!waited) {
    removeDiscoveryContainer(id);
    return Fail(Error::Wrap("wait for discovery container", waited.error()));
  }

  DiscoveryContainerExit exit;
  exit.runTime = Now() - spec.started;
  exit.exitCode = waited->exitCode;
  exit.output = getContainerLogs(ctx, id);
  removeDiscoveryContainer(id);
  return exit;
}

void Executor::removeStrayDiscoveryContainers(const Context& ctx) {
  // Every discovery step removes its own container on every way out; what is left belongs to a process that
  // was killed, or to a removal that failed. Containers of other instances on the same Engine are theirs.
  auto containers = backend_->List(
      ctx, {fmt::format("{}={}", kLabelType, kTypeDiscovery), fmt::format("{}={}", kLabelInstance, settings_.instance)});
  if (!containers) {
    if (!ctx.Done()) logger_.Error("failed to list discovery containers", {{"error", containers.error()}});
    return;
  }
  // Read after the list: a step that began since made a container the list does not hold, and one that ended
  // since has removed its container already (removing it again does no harm).
  std::multiset<std::string> underWay;
  {
    std::lock_guard lock(discoveryMu_);
    underWay = discoveryNames_;
  }
  for (const auto& container : *containers) {
    if (ctx.Done()) return;
    const bool running = underWay.contains(container.name);
    if (running) continue;
    auto job = container.labels.find(std::string(kLabelJobName));
    logger_.Warn("removing stray discovery container",
                 {{"container", container.id.substr(0, 12)},
                  {"job", job == container.labels.end() ? std::string() : job->second},
                  {"state", container.rawState}});
    if (auto removed = backend_->Remove(ctx, container.id);
        !removed && !Is(removed.error(), ErrNotFound())) {
      logger_.Warn("failed to remove container", {{"container", container.id}, {"error", removed.error()}});
    }
  }
}

}  // namespace brasklet::executor
