// Discovery containers: Renovate in autodiscover mode, run once, printing the job's repositories.
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "executor/DiscoveryOutput.h"
#include "executor/DockerExecutor.h"
#include "executor/Labels.h"

namespace brasklet::executor {

using namespace std::chrono_literals;

namespace {

// The last-resort bound on removing a discovery container once its run has ended (cancelled, failed or
// done): the removal must outlive the run's token, but not hang a shutdown on an Engine that stopped answering.
constexpr Duration kRemoveTimeout = 30s;

const resilience::Source& discoverySource() { return resilience::SourceCron; }
constexpr std::string_view kDiscoveryProject = "__discovery__";

long long unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::vector<std::string>> DockerExecutor::DispatchDiscovery(const Context& ctx, const api::RenovateJob& job) {
  // Bound to the caller's token and to the stop signal: once the executor has stopped, its client is closed
  // and the container could no longer be removed.
  auto [runCtx, cancel] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(discoveryMu_);
    ++discoveriesInFlight_;
  }
  auto stopHook = stop_.first.OnDone([cancel] { cancel(); });
  auto result = runDiscovery(runCtx, job, false);
  stopHook = {};
  cancel();
  {
    std::lock_guard lock(discoveryMu_);
    --discoveriesInFlight_;
  }
  discoveryCv_.notify_all();
  return result;
}

Status DockerExecutor::DispatchDiscoveryAsync(const Context&, const api::RenovateJob& job,
                                              DiscoveryCallback callback) {
  std::list<discoveryTask> finished;
  {
    std::lock_guard lock(discoveryMu_);
    if (discoveryID_.contains(job.Name)) return Fail(ErrDiscoveryRunning());
    discoveryID_.emplace(job.Name, "");
    // Threads of earlier discoveries that have ended are joined here (outside the lock), so the list holds
    // only the ones under way.
    for (auto it = discoveryTasks_.begin(); it != discoveryTasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), discoveryTasks_, it);
      it = next;
    }
    ++discoveriesInFlight_;
  }
  finished.clear();

  // A token of its own: the caller (an HTTP request) ends at once, the discovery goes on until it is done or
  // the executor stops.
  auto [runCtx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, job, callback = std::move(callback), runCtx, cancel, done] {
    auto watcher = stop_.first.OnDone([cancel] { cancel(); });
    auto result = runDiscovery(runCtx, job, true);
    if (callback) callback(result);
    {
      std::lock_guard lock(discoveryMu_);
      discoveryID_.erase(job.Name);
      --discoveriesInFlight_;
    }
    watcher = {};
    cancel();
    done->store(true);
    discoveryCv_.notify_all();
  });
  std::lock_guard lock(discoveryMu_);
  discoveryTasks_.push_back(discoveryTask{std::move(thread), std::move(done)});
  return {};
}

std::pair<std::string, bool> DockerExecutor::GetRunningDiscoveryContainerID(std::string_view jobName) {
  std::lock_guard lock(discoveryMu_);
  auto it = discoveryID_.find(std::string(jobName));
  if (it == discoveryID_.end() || it->second.empty()) return {"", false};
  return {it->second, true};
}

void DockerExecutor::stopDiscoveries() {
  // The stop signal has already ended every discovery's token; each now removes its container and returns.
  std::list<discoveryTask> tasks;
  {
    std::unique_lock lock(discoveryMu_);
    discoveryCv_.wait(lock, [this] { return discoveriesInFlight_ == 0; });
    tasks.swap(discoveryTasks_);
  }
  tasks.clear();  // joins
}

void DockerExecutor::removeDiscoveryContainer(const std::string& containerID) {
  auto [removeCtx, cancel] = Context::WithTimeout(Context::Background(), kRemoveTimeout);
  (void)docker_->ContainerRemove(removeCtx, containerID, {.Force = true});
  cancel();
}

Result<std::vector<std::string>> DockerExecutor::runDiscovery(const Context& ctx, const api::RenovateJob& job,
                                                              bool background) {
  logger_.Info(background ? "running async discovery" : "running discovery", {{"job", job.Name}});
  if (auto pulled = pullImage(ctx); !pulled) return Fail(Error::Wrap("pull image for discovery", pulled.error()));

  const Time started = Now();
  docker::ContainerCreateRequest request;
  request.Name = fmt::format("renovate-discovery-{}-{}", sanitizeName(job.Name), unixSeconds(started));
  request.Image = settings_.image;
  request.Cmd = {"/bin/sh", "-c", std::string(kDiscoveryScript)};
  request.Env = buildEnvVars(job, true);
  request.Labels = {{std::string(kLabelType), std::string(kTypeDiscovery)},
                    {std::string(kLabelJobName), job.Name},
                    {std::string(kLabelStartedAt), FormatRFC3339(started)}};
  request.User = "12021:0";
  request.Binds = hostBinds();
  request.NetworkMode = settings_.network;

  // The Engine completes a create whose caller hung up half-way, and nothing would ever remove that container
  // (orphan reconciliation looks at project containers only). So the create is awaited to its answer, bounded
  // like the removal, and a run that ended meanwhile removes what it made.
  auto [createCtx, createDone] = Context::WithTimeout(Context::Background(), kRemoveTimeout);
  auto created = docker_->ContainerCreate(createCtx, request);
  createDone();
  if (!created) return Fail(Error::Wrap("create discovery container", created.error()));
  const std::string id = created->ID;
  if (auto ended = ctx.Err()) {
    removeDiscoveryContainer(id);
    return Fail(*ended);
  }
  if (auto startedOK = docker_->ContainerStart(ctx, id); !startedOK) {
    removeDiscoveryContainer(id);
    return Fail(Error::Wrap("start discovery container", startedOK.error()));
  }
  if (background) {
    std::lock_guard lock(discoveryMu_);
    discoveryID_[job.Name] = id;
  }

  auto waited = docker_->ContainerWait(ctx, id, "not-running");
  if (auto ended = ctx.Err()) {
    removeDiscoveryContainer(id);
    return Fail(*ended);
  }
  if (!waited) {
    removeDiscoveryContainer(id);
    return Fail(Error::Wrap("wait for discovery container", waited.error()));
  }

  const Duration runTime = Now() - started;
  const std::int64_t exitCode = waited->StatusCode;
  if (exitCode != 0) {
    const resilience::Outcome outcome = classifyOutcome(exitCode, runTime);
    if (reporter_) reporter_->Report(kDiscoveryProject, discoverySource(), outcome, runTime, static_cast<int>(exitCode));
    if (recorder_) recorder_->ObserveContainerDuration(kDiscoveryProject, outcome.str(), runTime);
    std::string output = getContainerLogs(ctx, id).value_or(std::string());
    removeDiscoveryContainer(id);
    return Fail(Errorf("discovery container exited with code {}: {}", exitCode, LastOfDiscoveryOutput(output)));
  }
  if (reporter_) reporter_->Report(kDiscoveryProject, discoverySource(), resilience::OutcomeSuccess, runTime, 0);
  if (recorder_) recorder_->ObserveContainerDuration(kDiscoveryProject, resilience::OutcomeSuccess.str(), runTime);

  auto output = getContainerLogs(ctx, id);
  if (!output) {
    removeDiscoveryContainer(id);
    return Fail(Error::Wrap("read discovery logs", output.error()));
  }
  removeDiscoveryContainer(id);

  auto names = DecodeDiscoveryOutput(*output);
  if (!names) {
    return Fail(Error::WrapText(
        fmt::format("parse discovery output: {} (raw: {})", names.error().Text(), LastOfDiscoveryOutput(*output)),
        names.error()));
  }
  logger_.Info(background ? "async discovery completed" : "discovery completed",
               {{"job", job.Name}, {"repos", names->size()}});
  return std::move(*names);
}

}  // namespace brasklet::executor
