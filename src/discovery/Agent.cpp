#include "discovery/Agent.h"

#include <utility>

namespace brasklet::discovery {

namespace {

constexpr std::string_view kRunning = "running";
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";

}  // namespace

std::unique_ptr<Agent> Agent::New(executor::DockerExecutor& executor, statestore::RenovateJobManager& store,
                                  std::optional<Logger> logger) {
  return std::make_unique<Agent>(executor, store, std::move(logger));
}

Agent::Agent(executor::DockerExecutor& executor, statestore::RenovateJobManager& store, std::optional<Logger> logger)
    : store_(store), logger_(logger ? *logger : DefaultLogger()), discoverer_(executor, logger_) {}

Result<std::vector<std::string>> Agent::RunDiscovery(const Context& ctx, const api::RenovateJob& job) {
  logger_.Info("starting discovery", {{"job", job.Name}});
  auto names = discoverer_.DispatchDiscovery(ctx, job);
  if (!names) return Fail(Error::Wrap("dispatch discovery", names.error()));
  logger_.Info("discovery found repos", {{"job", job.Name}, {"count", names->size()}});

  auto removed = store_.ReconcileProjects(ctx, job, *names);
  if (!removed) return Fail(Error::Wrap("reconcile projects", removed.error()));
  if (!removed->empty()) {
    logger_.Info("projects removed during reconciliation", {{"job", job.Name}, {"removed", *removed}});
  }
  return removed;
}

Status Agent::RunDiscoveryAsync(const Context& ctx, const api::RenovateJob& job) {
  {
    std::lock_guard lock(mu_);
    if (!starting_.insert(job.Name).second) return Fail(executor::ErrDiscoveryRunning());
  }
  struct doneStarting {
    Agent* self;
    const std::string& job;
    ~doneStarting() {
      std::lock_guard lock(self->mu_);
      self->starting_.erase(job);
    }
  } done{this, job.Name};

  auto stored = store_.GetDiscoveryStatus(ctx, job.Name);
  if (!stored) return Fail(Error::Wrap("check discovery status", stored.error()));
  if (*stored && (*stored)->Status == kRunning) return Fail(executor::ErrDiscoveryRunning());

  const Time started = Now();
  if (auto set = store_.SetDiscoveryStatus(ctx, job.Name, kRunning, started, std::nullopt, ""); !set) {
    return Fail(Error::Wrap("set discovery running status", set.error()));
  }

  auto dispatched = discoverer_.DispatchDiscoveryAsync(
      ctx, job, [this, job, started](const Result<std::vector<std::string>>& result) { finishAsync(job, started, result); });
  if (!dispatched) {
    (void)store_.SetDiscoveryStatus(ctx, job.Name, kIdle, std::nullopt, std::nullopt, "");
    return dispatched;
  }
  return {};
}

void Agent::finishAsync(const api::RenovateJob& job, Time started, const Result<std::vector<std::string>>& result) {
  // The request that started the discovery is long gone; these store calls must not depend on any token.
  const Context ctx = Context::Background();
  const Time completed = Now();
  if (!result) {
    logger_.Error("async discovery failed", {{"job", job.Name}, {"error", result.error()}});
    (void)store_.SetDiscoveryStatus(ctx, job.Name, kFailed, started, completed, result.error().Text());
    return;
  }
  logger_.Info("async discovery found repos", {{"job", job.Name}, {"count", result->size()}});

  auto removed = store_.ReconcileProjects(ctx, job, *result);
  if (!removed) {
    logger_.Error("async discovery reconcile failed", {{"job", job.Name}, {"error", removed.error()}});
    (void)store_.SetDiscoveryStatus(ctx, job.Name, kFailed, started, completed, removed.error().Text());
    return;
  }
  if (!removed->empty()) {
    logger_.Info("projects removed during async reconciliation", {{"job", job.Name}, {"removed", *removed}});
  }
  (void)store_.SetDiscoveryStatus(ctx, job.Name, kCompleted, started, completed, "");
  logger_.Info("async discovery completed", {{"job", job.Name}, {"repos", result->size()}});
}

}  // namespace brasklet::discovery
