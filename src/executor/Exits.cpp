// Exits: the stream of finished runs, the handling of one exit (log, summary, report, final status) and
// the reading of a run's stored log.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "docker/Demultiplexer.h"
#include "executor/BoundedLog.h"
#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/RunRules.h"
#include "parser/RenovateLogParser.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

constexpr Duration kEventsReconnectDelay = 5s;

constexpr std::string_view kOOMKilled = "OOMKilled";
// Added to the stored log of a run the memory limit killed, as a Renovate error line, so that the stored log and
// its summary's issues both say why the run ended.
constexpr std::string_view kOOMLogLine =
    "{\"level\":50,\"msg\":\"OOMKilled: the run was killed for going over its memory limit\"}\n";

}  // namespace

void Executor::listenEvents(const Context& ctx) {
  // Only this instance's containers: another instance's exits are its own business. Containers of an older
  // version (without the instance label) that this instance adopted are finished by the reconcile pass.
  const std::vector<std::string> selectors{std::string(kLabelType), fmt::format("{}={}", kLabelInstance, settings_.instance)};
  bool reconnecting = false;
  while (!ctx.Done()) {
    auto stream = backend_->Exits(ctx, selectors);
    std::optional<Error> failure;
    if (stream) {
      // Exits that happened while there was no subscription would otherwise keep their slots forever.
      if (reconnecting) checkRunningContainers(ctx);
      for (;;) {
        auto event = (*stream)->Next();
        if (!event) {
          failure = event.error();
          break;
        }
        if (!exitHandlers_->Submit(ctx, [this, ctx, id = std::move(event->id)] { handleExitAndWake(ctx, id); })) return;
      }
      (*stream)->Close();
    } else {
      failure = stream.error();
    }
    if (ctx.Done()) return;
    logger_.Error("docker events error, reconnecting", {{"error", *failure}});
    if (!ctx.SleepFor(kEventsReconnectDelay)) return;
    reconnecting = true;
  }
}

void Executor::handleExitAndWake(const Context& ctx, const std::string& containerID) {
  handleContainerExit(ctx, containerID);
  wake();
}

void Executor::handleContainerExit(const Context& ctx, const std::string& containerID) {
  // At shutdown an exit is left alone: the next start finds the container as an orphan and finishes it,
  // instead of a cancelled context turning every step into a failure.
  if (ctx.Done()) return;
  // A batch's runs are recorded by its follower.
  if (followsBatch(containerID)) return;
  std::string project;
  std::optional<runSlot> trialSlot;
  {
    std::unique_lock lock(mu_);
    if (finished_.contains(containerID)) return;                  // handled and stored already
    if (!handling_.insert(containerID).second) return;            // someone else is finishing this exit
    // A "running" being written for this container lands before the final status, never after it.
    runningMarked_.wait(lock, [&] { return !markingRunning_.contains(containerID); });
    for (const auto& [name, slot] : running_) {
      if (slot.containerID == containerID) {
        project = name;
        if (slot.trial) trialSlot = slot;
        break;
      }
    }
  }
  struct doneHandling {
    Executor* self;
    const std::string& id;
    ~doneHandling() {
      std::lock_guard lock(self->mu_);
      self->handling_.erase(id);
    }
  } done{this, containerID};

  // Shutdown may begin while the exit is handled: from then on nothing more is done (no report, no status, no
  // removal), so the next start finishes the exit whole instead of this handler half-finishing it.
  if (trialSlot) {
    handleTrialExit(ctx, containerID, project, *trialSlot);
    return;
  }
  if (project.empty()) {
    auto info = backend_->Inspect(ctx, containerID);
    if (ctx.Done()) return;
    if (!info) {
      logger_.Warn("cannot inspect exited container", {{"container", containerID}, {"error", info.error()}});
      return;
    }
    // A trial that no slot names was started by an earlier process: it never touches its project.
    if (label(info->labels, kLabelType) == kTypeTrial) {
      if (label(info->labels, kLabelInstance) == settings_.instance) (void)backend_->Remove(ctx, containerID);
      return;
    }
    project = label(info->labels, kLabelProject);
    if (project.empty()) return;
    if (!ownsContainer(ctx, containerID, info->labels)) return;
    if (!label(info->labels, kLabelBatch).empty()) {
      adoptBatch(ctx, *info);
      return;
    }
  }

  auto info = backend_->Inspect(ctx, containerID);
  if (ctx.Done()) return;
  if (!info) {
    if (Is(info.error(), ErrNotFound()) && finishVanished(ctx, project, containerID)) return;
    logger_.Error("failed to inspect container", {{"container", containerID}, {"error", info.error()}});
    // Only this run's slot is freed: a newer run of the project keeps its own.
    std::lock_guard lock(mu_);
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == containerID) {
      running_.erase(it);
    }
    return;
  }
  const std::int64_t exitCode = info->exitCode;
  const std::string job = label(info->labels, kLabelJobName);
  // Killed for going over its memory limit: a failure whatever its exit code, and its log says so.
  const bool oomKilled = info->exitReason == kOOMKilled;

  const Time finishedAt = clock_.Now();
  Duration duration{};
  std::optional<std::string> durationText;
  const auto startedAt = ParseRFC3339(label(info->labels, kLabelStartedAt));
  if (startedAt) {
    duration = finishedAt - *startedAt;
    durationText = FormatDuration(roundToSecond(duration));
  }

  // The log is read once: the part that is stored (at most maxLogBytes, its middle cut out) and the summary (of
  // the whole log) are both made while it streams past, so a huge log is never held whole.
  BoundedLog log(static_cast<std::size_t>(settings_.maxLogBytes));
  parser::LogStreamParser summary;
  bool collected = true;
  if (auto read = readContainerLogs(ctx, containerID,
                                    [&](std::string_view out) -> Status {
                                      log.Append(out);
                                      summary.Write(out);
                                      return {};
                                    });
      !read) {
    collected = false;
    logger_.Warn("failed to collect container logs", {{"container", containerID}, {"error", read.error()}});
  }
  if (ctx.Done()) return;
  if (oomKilled) {
    logger_.Warn("run killed by its memory limit",
                 {{"project", project}, {"container", containerID}, {"memoryBytes", settings_.limits.memoryBytes}});
    log.Append(kOOMLogLine);
    summary.Write(kOOMLogLine);
  }

  // Whether this run may record its results: not when another container (or a dispatch under way) holds the
  // project's slot, since that newer run's log and status must not be overwritten by an old orphan's.
  bool owner = true;
  bool cancelled = false;
  bool reportedBefore = false;
  resilience::Source source = resilience::SourceCron;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(project); it != running_.end()) {
      owner = it->second.containerID == containerID;
      cancelled = owner && it->second.cancelled;
    }
    if (owner) {
      if (auto it = sources_.find(project); it != sources_.end()) source = it->second;
    }
    if (auto it = reportedOnly_.find(containerID); it != reportedOnly_.end()) {
      reportedBefore = true;
      cancelled = cancelled || (owner && it->second);
    }
  }

  std::optional<parser::LogParseResult> parsed;
  bool logStored = true;
  std::string storedLog;
  if (collected && log.Total() > 0 && !job.empty() && owner) {
    parsed = summary.Finish();
    storedLog = log.Take();
    if (auto stored = logs_.StoreProjectLogs(ctx, {job}, project, storedLog); !stored) {
      logger_.Error("failed to store project logs", {{"project", project}, {"error", stored.error()}});
      logStored = false;
    }
  }

  const resilience::Outcome outcome = classifyOutcome(oomKilled && exitCode == 0 ? 137 : exitCode, duration);
  // A cancelled run says nothing about the forge; an exit handled again was reported the first time.
  if (reporter_ && !cancelled && !reportedBefore) {
    reporter_->Report(project, source, outcome, duration, static_cast<int>(exitCode));
  }
  // The resilience manager counts an out-of-memory run as the failure it is; the history and the metrics tell
  // it apart.
  const std::string_view recordedOutcome = oomKilled ? records::kOutcomeOutOfMemory : std::string_view(outcome.str());
  if (recorder_ && !reportedBefore) recorder_->ObserveContainerDuration(project, recordedOutcome, duration);
  if (forgeGate_ && !cancelled && !reportedBefore && !job.empty() && owner) {
    const parser::RateLimitHit* rateLimit = parsed && parsed->RateLimit ? &*parsed->RateLimit : nullptr;
    forgeGate_->ReportRun(job, startedAt.value_or(finishedAt), outcome, rateLimit);
  }

  const records::RenovateProjectStatus status = cancelled       ? records::ProjectState::Cancelled
                                            : exitCode == 0 && !oomKilled ? records::ProjectState::Completed
                                                            : records::ProjectState::Failed;
  logger_.Info("container exited",
               {{"project", project}, {"container", containerID}, {"exitCode", exitCode}, {"status", status.str()}});

  // A log that could not be stored (a full disk) is not given up: like a final status that could not be
  // stored, the run stays unrecorded (its status too, so the log and the status land together) and the
  // container stays for the next reconcile pass.
  bool recorded = logStored;
  if (recorded && !job.empty() && owner) {
    statestore::RenovateStatusUpdate update;
    update.Status = status;
    update.Duration = durationText;
    records::RunHistoryEntry& run = update.History.emplace();
    run.ContainerID = containerID;
    run.StartedAt = startedAt.value_or(finishedAt);
    run.FinishedAt = finishedAt;
    if (startedAt) run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    run.ExitCode = exitCode;
    run.Status = status;
    if (!cancelled) run.Outcome = std::string(recordedOutcome);
    addSummary(update, parsed);
    run.Image = label(info->labels, kLabelImage);
    run.LogSize = static_cast<std::int64_t>(storedLog.size());
    run.LogSnippet = records::LogTail(storedLog);
    if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
      logger_.Error("failed to update project status after exit", {{"project", project}, {"error", updated.error()}});
      // A project removed while it ran (discovery no longer lists it) has no row to take the result: trying
      // again cannot succeed, so the run ends here like a recorded one. Any other failure may be passing (a
      // busy or full database), so the container stays for the next reconcile pass.
      recorded = Is(updated.error(), statestore::ErrProjectNotFound());
    }
  }

  bool freed = false;
  {
    std::lock_guard lock(mu_);
    if (recorded) {
      finished_.insert(containerID);
      reportedOnly_.erase(containerID);
    } else {
      reportedOnly_[containerID] = cancelled;
    }
    // An entry that names another container (or a reservation) belongs to a newer run of the project: an old
    // exited orphan of the same project must not free that run's slot.
    auto it = running_.find(project);
    if (it == running_.end()) {
      sources_.erase(project);
    } else if (it->second.containerID == containerID) {
      running_.erase(it);
      sources_.erase(project);
      freed = true;
    }
  }
  // The freed slot can be reused while the Engine removes the container.
  if (freed) wake();

  // Without its final status the run is not over: the container stays, and the next reconcile pass finds it
  // as an exited orphan and finishes it again.
  if (!recorded) return;
  if (auto removed = backend_->Remove(ctx, containerID); !removed) {
    logger_.Warn("failed to remove container", {{"container", containerID}, {"error", removed.error()}});
  }
}

bool Executor::finishVanished(const Context& ctx, const std::string& project, const std::string& containerID) {
  runSlot slot;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(project);
    if (it == running_.end() || it->second.containerID != containerID) return false;
    slot = it->second;
  }
  if (slot.trial) {
    finishVanishedTrial(ctx, project, slot);
    return true;
  }
  logger_.Warn("running container vanished", {{"project", project}, {"container", containerID}, {"job", slot.job}});
  if (!slot.job.empty()) {
    statestore::RenovateStatusUpdate update;
    update.Status = slot.cancelled ? records::ProjectState::Cancelled : records::ProjectState::Failed;
    const Time now = clock_.Now();
    if (slot.startedAt) update.Duration = FormatDuration(roundToSecond(now - *slot.startedAt));
    // Nothing was reported of this run: no outcome, no exit code.
    records::RunHistoryEntry& run = update.History.emplace();
    run.ContainerID = containerID;
    run.StartedAt = slot.startedAt.value_or(now);
    run.FinishedAt = now;
    if (slot.startedAt) {
      run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *slot.startedAt).count();
    }
    run.Status = update.Status;
    if (auto updated = projects_.UpdateProjectStatus(ctx, project, {slot.job}, update); !updated) {
      logger_.Error("failed to update project status after exit", {{"project", project}, {"error", updated.error()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == containerID) {
      running_.erase(it);
      sources_.erase(project);
    }
  }
  wake();
  return true;
}

resilience::Outcome Executor::classifyOutcome(std::int64_t exitCode, Duration duration) const {
  return executor::classifyOutcome(exitCode, duration, settings_.failureMinRuntime);
}

Result<std::string> Executor::getContainerLogs(const Context& ctx, std::string_view containerID) {
  std::string out;
  auto read = readContainerLogs(ctx, containerID, [&out](std::string_view payload) -> Status {
    out.append(payload);
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

Status Executor::readContainerLogs(const Context& ctx, std::string_view containerID,
                                         const std::function<Status(std::string_view)>& sink) {
  auto stream = backend_->Logs(ctx, containerID, {.follow = false});
  if (!stream) return Fail(stream.error());
  struct closer {
    ReadCloser& s;
    ~closer() { s.Close(); }
  } closeOnExit{**stream};

  // Until the first frame is complete the bytes wait in `head` (they are the log itself should the stream
  // turn out not to be multiplexed); from then on they pass to `sink` as they come, only the standard output
  // payloads when the stream is multiplexed.
  std::string head;
  std::optional<docker::Demultiplexer> demux;
  std::vector<char> buf(64 * 1024);
  bool undecided = true;
  for (;;) {
    auto n = (*stream)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (!undecided) {
      if (auto fed = demux ? demux->Write(chunk) : sink(chunk); !fed) return Fail(fed.error());
      continue;
    }
    head.append(chunk);
    if (head.size() < 8) continue;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const bool header = (byte(0) == 1 || byte(0) == 2) && byte(1) == 0 && byte(2) == 0 && byte(3) == 0;
    const std::uint32_t size = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                               (std::uint32_t{byte(6)} << 8) | std::uint32_t{byte(7)};
    if (!header || size == 0) {
      undecided = false;  // plain bytes, passed on as read
      if (auto fed = sink(head); !fed) return Fail(fed.error());
    } else if (isDockerMultiplexed(head)) {
      undecided = false;
      demux.emplace(sink, [](std::string_view) -> Status { return {}; });
      if (auto fed = demux->Write(head); !fed) return Fail(fed.error());
    } else {
      continue;  // the first frame is not complete yet: read on
    }
    head.clear();
    head.shrink_to_fit();
  }
  // A log too short to tell is taken as it is.
  if (undecided && !head.empty()) {
    if (auto fed = sink(head); !fed) return Fail(fed.error());
  }
  if (demux) {
    if (auto finished = demux->Finish(); !finished) return Fail(finished.error());
  }
  return {};
}

}  // namespace brasklet::executor
