// Cancel and live logs: stopping a project's run, cancelling it, and following its output as it is written.

#include <memory>
#include <thread>

#include "docker/Demultiplexer.h"
#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/Pipe.h"
#include "executor/stderrJSONWrapper.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

Status Executor::StopContainer(const Context& ctx, std::string_view project) {
  auto [id, found] = GetRunningContainerID(project);
  // A reservation has no container yet: there is nothing the Engine could stop.
  if (!found || id.empty()) return Fail(Errorf("no running container for project {}", project));
  return backend_->Stop(ctx, id, settings_.gracePeriod);
}

Status Executor::CancelRun(const Context&, std::string_view project) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(std::string(project));
    if (it == running_.end()) return Fail(Errorf("no running container for project {}", project));
    it->second.cancelled = true;
    id = it->second.containerID;
    // A member of a batch: the batch's container stops, and its other unfinished members wait again.
    if (auto batch = batches_.find(it->second.batch); batch != batches_.end()) batch->second->stopped = true;
  }
  // A reservation: the dispatch removes the container as soon as it exists.
  if (id.empty()) return {};

  std::lock_guard lock(cancelMu_);
  if (cancelClosed_) return Fail(Errorf("executor stopped"));
  // Threads of earlier cancels that are done are joined here, so they do not pile up.
  std::erase_if(cancelStops_, [](const auto& entry) { return entry.second->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  cancelStops_.emplace_back(std::jthread([this, id, project = std::string(project), done] {
    const Context& stopping = stop_.first;  // ends at Stop, which stops every running container itself
    rewriteCancelled(stopping, project, id);
    if (auto stopped = backend_->Stop(stopping, id, settings_.gracePeriod);
        !stopped && !stopping.Done()) {
      logger_.Warn("failed to stop cancelled container", {{"project", project}, {"container", id}, {"error", stopped.error()}});
    }
    *done = true;
  }), done);
  return {};
}

void Executor::rewriteCancelled(const Context& ctx, const std::string& project, const std::string& containerID) {
  std::string job;
  std::string key;
  {
    std::unique_lock lock(mu_);
    auto it = running_.find(project);
    if (it == running_.end() || it->second.containerID != containerID) return;
    key = markKey(it->second, project);
    // A "running" write under way lands first.
    runningMarked_.wait(lock, [&] { return !markingRunning_.contains(key); });
    it = running_.find(project);
    // An exit being handled (or handled) records the final status itself.
    if (it == running_.end() || it->second.containerID != containerID || it->second.job.empty() ||
        handling_.contains(containerID) || finished_.contains(containerID)) {
      return;
    }
    job = it->second.job;
    markingRunning_.insert(key);
  }
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Cancelled;
  if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, update); !updated && !ctx.Done()) {
    logger_.Error("failed to update project status", {{"project", project}, {"error", updated.error()}});
  }
  {
    std::lock_guard lock(mu_);
    markingRunning_.erase(key);
  }
  runningMarked_.notify_all();
}

Result<std::unique_ptr<ReadCloser>> Executor::StreamContainerLogs(const Context& ctx,
                                                                       std::string_view containerID) {
  // A run is in its slot from its creation on, a moment before it starts; a follow of a run that has not
  // started yet ends at once with nothing. Wait, as long as the caller does, until it has started (or ended).
  for (;;) {
    auto info = backend_->Inspect(ctx, containerID);
    if (!info || info->state != RunState::Created) break;
    if (!ctx.SleepFor(100ms)) return Fail(*ctx.Err());
  }
  auto [feedCtx, cancel] = Context::WithCancel(ctx);
  auto stream =
      backend_->Logs(feedCtx, containerID, {.follow = true});
  if (!stream) {
    cancel();
    return Fail(stream.error());
  }
  auto pipe = std::make_shared<Pipe>();
  auto reader = std::make_unique<liveLogReader>(pipe, cancel);
  reader->SetFeeder(std::jthread([pipe, logs = std::move(*stream)] {
    pipeWriter out(*pipe);
    stderrJSONWrapper err(out);
    auto fed = docker::Demultiplex(
        *logs, [&out](std::string_view payload) { return out.Write(payload); },
        [&err](std::string_view payload) -> Status {
          if (auto written = err.Write(payload); !written) return Fail(written.error());
          return {};
        });
    pipe->CloseWrite(fed ? std::nullopt : std::optional<Error>(fed.error()));
    logs->Close();
  }));
  return reader;
}

}  // namespace brasklet::executor
