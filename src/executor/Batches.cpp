// Batches: routine runs of one job started together in one container, as one Renovate process given the
// repositories in order, each repository still recorded as its own run.
//
// A batch follower (one owned thread per batch) reads the container's output as it is written and splits it
// by repository (BatchSplitter). A member's run ends at its own "Repository finished": its log (the batch's
// shared head and its own part), summary, status and history row are written then, its entry in `running`
// freed. When the container has ended, the member under way fails as a single run would (unless the service
// stopped the container: then it was cancelled, timed out, or goes back to waiting), members whose turn never
// came go back to "scheduled" with their class and request time, and the shared tail is added to the stored
// logs of the members recorded earlier. A follower whose reading breaks reads the output again from its start,
// skipping the members it recorded; a batch found after a restart is read the same way, skipping the members
// no longer stored "running". The follower alone records a batch's runs: the exit handler leaves a batch's
// container to it.

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "docker/Demultiplexer.h"
#include "executor/BatchSplitter.h"
#include "executor/BoundedLog.h"
#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/Pipe.h"
#include "executor/RunRules.h"
#include "executor/stderrJSONWrapper.h"
#include "parser/RenovateLogParser.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

constexpr Duration kRefollowDelay = 1s;
// The most of the shared head and of the shared tail kept (each goes into every member's log).
constexpr std::size_t kMaxSharedBytes = std::size_t{4} << 20;
constexpr std::string_view kOOMKilled = "OOMKilled";
constexpr std::string_view kOOMLogLine =
    "{\"level\":50,\"msg\":\"OOMKilled: the run was killed for going over its memory limit\"}\n";

// Text kept up to a bound; what goes over is counted and stands as one marker line at the end.
struct boundedText {
  std::string text;
  std::uint64_t omitted = 0;
  void Append(std::string_view line) {
    if (text.size() + line.size() <= kMaxSharedBytes) {
      text.append(line);
    } else {
      omitted += line.size();
    }
  }
  std::string Whole() const { return omitted == 0 ? text : text + BoundedLog::MarkerLine(omitted); }
};

// One member's part as it is read.
struct memberPart {
  explicit memberPart(std::size_t maxBytes) : log(maxBytes) {}
  BoundedLog log;
  parser::LogStreamParser summary;
  Time began{};
  void Append(std::string_view text) {
    log.Append(text);
    summary.Write(text);
  }
};

}  // namespace

std::string Executor::markKey(const runSlot& slot, const std::string& project) {
  if (slot.batch.empty()) return slot.containerID;
  return slot.containerID + "\n" + project;
}

bool Executor::followsBatch(const std::string& containerID) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, batch] : batches_) {
    if (batch->containerID == containerID) return true;
  }
  return false;
}

bool Executor::dispatchBatchReserved(const Context& ctx, const records::RenovateJob& job,
                                     std::shared_ptr<batchRun> batch) {
  auto dispatched = dispatchBatch(ctx, job, *batch);
  if (dispatched) {
    // The follower lives as long as the loops (or, for a pass driven by hand, until Stop).
    startFollower(loopCtx_ ? *loopCtx_ : stop_.first, batch, std::vector<bool>(batch->members.size(), false));
    return true;
  }
  if (Is(dispatched.error(), errDispatchCancelled())) {
    logger_.Info("batch cancelled before its container started", {{"job", job.Name}});
  } else {
    logger_.Error("failed to dispatch batch",
                  {{"job", job.Name}, {"projects", batch->members.size()}, {"error", dispatched.error()}});
  }
  std::lock_guard lock(mu_);
  for (const auto& member : batch->members) {
    if (auto it = running_.find(member); it != running_.end() && it->second.batch == batch->key) {
      running_.erase(it);
      sources_.erase(member);
    }
  }
  batches_.erase(batch->key);
  return false;
}

Status Executor::dispatchBatch(const Context& ctx, const records::RenovateJob& job, batchRun& batch) {
  if (auto pulled = pullImage(ctx); !pulled) return Fail(Error::Wrap("pull image", pulled.error()));
  for (;;) {
    // Members cancelled while reserved leave the batch before its container is made.
    std::vector<std::string> members;
    std::vector<std::int32_t> priorities;
    std::vector<std::optional<Time>> scheduledAt;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < batch.members.size(); ++i) {
        auto it = running_.find(batch.members[i]);
        if (it == running_.end() || it->second.batch != batch.key) continue;
        if (it->second.cancelled) {
          running_.erase(it);
          sources_.erase(batch.members[i]);
          continue;
        }
        members.push_back(batch.members[i]);
        priorities.push_back(batch.priorities[i]);
        scheduledAt.push_back(batch.scheduledAt[i]);
      }
      batch.members = members;
      batch.priorities = priorities;
      batch.scheduledAt = scheduledAt;
    }
    if (members.empty()) return Fail(errDispatchCancelled());
    logger_.Info("dispatching batch", {{"job", job.Name}, {"projects", members.size()}, {"first", members.front()}});

    const Time now = clock_.Now();
    std::vector<std::string> command{"renovate"};
    command.insert(command.end(), members.begin(), members.end());
    RunSpec spec = runSpec(runName("renovate-batch-", members.front(), wholeSeconds(now.time_since_epoch())),
                           std::move(command), buildEnvVars(job, false),
                           {{std::string(kLabelType), std::string(kTypeExecutor)},
                            {std::string(kLabelProject), members.front()},
                            {std::string(kLabelJobName), job.Name},
                            {std::string(kLabelStartedAt), FormatRFC3339(now)},
                            {std::string(kLabelInstance), settings_.instance},
                            {std::string(kLabelBatch), nlohmann::json(members).dump()}});
    spec.labels.emplace(std::string(kLabelImage), spec.image);
    batch.image = spec.image;
    auto created = createRun(ctx, spec);
    if (!created) return Fail(Error::Wrap("create container", created.error()));
    const std::string id = created->id;

    // The members' entries name the container before it starts, as a single run's does; a member cancelled
    // meanwhile sends the container back and the batch is made again without it.
    bool cancelledMeanwhile = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& member : members) {
        auto it = running_.find(member);
        if (it == running_.end() || it->second.batch != batch.key || it->second.cancelled) cancelledMeanwhile = true;
      }
      if (!cancelledMeanwhile) {
        const auto startedAt = ParseRFC3339(FormatRFC3339(now));
        for (const auto& member : members) {
          auto& slot = running_[member];
          slot.containerID = id;
          slot.startedAt = startedAt;
        }
        batch.containerID = id;
        batch.startedAt = startedAt;
      }
    }
    if (cancelledMeanwhile) {
      (void)backend_->Remove(ctx, id);
      continue;
    }
    if (auto started = backend_->Start(ctx, id); !started) {
      {
        std::lock_guard lock(mu_);
        for (const auto& member : members) {
          if (auto it = running_.find(member); it != running_.end() && it->second.containerID == id) {
            it->second.containerID.clear();
          }
        }
        batch.containerID.clear();
      }
      (void)backend_->Remove(ctx, id);
      return Fail(Error::Wrap("start container", started.error()));
    }
    if (recorder_ != nullptr) {
      const Time started = clock_.Now();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (batch.scheduledAt[i]) {
          recorder_->ObserveQueueWait(records::ClassOfPriority(batch.priorities[i]),
                                      std::max(started - *batch.scheduledAt[i], Duration::zero()));
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& member : members) sources_.try_emplace(member, resilience::SourceCron);
    }
    // Every "running" is written before the follower can record a member's end.
    for (const auto& member : members) (void)markRunning(ctx, member, id);
    logger_.Info("batch container started", {{"job", job.Name}, {"container", id}, {"projects", members.size()}});
    return {};
  }
}

void Executor::startFollower(const Context& ctx, std::shared_ptr<batchRun> batch, std::vector<bool> recorded) {
  std::lock_guard lock(followerMu_);
  if (followersClosed_) return;  // stopping: the next start finds the batch and finishes it
  std::erase_if(followers_, [](const auto& entry) { return entry.second->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  followers_.emplace_back(std::jthread([this, ctx, batch = std::move(batch), recorded = std::move(recorded), done] {
                            followBatch(ctx, batch, recorded);
                            *done = true;
                          }),
                          done);
}

namespace {

// How a member's run ended.
enum class memberEnd {
  Finished,   // its "Repository finished" came
  UnderWay,   // the process ended during its part
  TimedOut,   // its part passed the job timeout and the service stopped the container
  NeverRan,   // the process ended normally without ever coming to it
};

}  // namespace

void Executor::followBatch(const Context& ctx, std::shared_ptr<batchRun> batch, std::vector<bool> recorded) {
  const std::string id = batch->containerID;
  const std::string& job = batch->job;
  const std::size_t count = batch->members.size();
  const auto maxLog = static_cast<std::size_t>(settings_.maxLogBytes);
  // The members recorded at their own finish by this follower: the tail is added to their logs at the end.
  std::vector<std::size_t> finishedHere;
  bool keepContainer = false;  // a member's result could not be stored: the next reconcile pass reads again

  // Records one member's run; true when stored.
  auto record = [&](std::size_t i, memberPart* part, memberEnd end, std::int64_t exitCode, bool oomKilled,
                    std::string_view extra) -> bool {
    const std::string& project = batch->members[i];
    bool cancelled = false;
    resilience::Source source = resilience::SourceCron;
    {
      std::unique_lock lock(mu_);
      runningMarked_.wait(lock, [&] { return !markingRunning_.contains(id + "\n" + project); });
      if (auto it = running_.find(project); it != running_.end() && it->second.containerID == id) {
        cancelled = it->second.cancelled;
        running_.erase(it);
        if (auto s = sources_.find(project); s != sources_.end()) source = s->second;
        sources_.erase(project);
      } else {
        // Its entry is gone or names another run: a newer run of the project holds it; this one records nothing.
        return true;
      }
    }
    const Time finishedAt = clock_.Now();
    const Time began = part != nullptr ? part->began : batch->startedAt.value_or(finishedAt);
    const Duration duration = std::max(finishedAt - began, Duration::zero());
    std::string log;
    std::optional<parser::LogParseResult> parsed;
    if (part != nullptr) {
      if (oomKilled) part->Append(kOOMLogLine);
      if (!extra.empty()) part->Append(extra);
      log = part->log.Take();
      parsed = part->summary.Finish();
    }
    if (oomKilled && exitCode == 0) exitCode = 137;
    const resilience::Outcome outcome = classifyOutcome(exitCode, duration);
    const std::string_view recordedOutcome =
        oomKilled ? records::kOutcomeOutOfMemory : std::string_view(outcome.str());
    if (reporter_ && !cancelled) reporter_->Report(project, source, outcome, duration, static_cast<int>(exitCode));
    if (recorder_) recorder_->ObserveContainerDuration(project, recordedOutcome, duration);
    if (forgeGate_ && !cancelled) {
      const parser::RateLimitHit* rateLimit = parsed && parsed->RateLimit ? &*parsed->RateLimit : nullptr;
      forgeGate_->ReportRun(job, began, outcome, rateLimit);
    }
    const records::RenovateProjectStatus status = cancelled ? records::ProjectState::Cancelled
                                                  : exitCode == 0 && end == memberEnd::Finished
                                                      ? records::ProjectState::Completed
                                                      : records::ProjectState::Failed;
    if (end == memberEnd::TimedOut) {
      logger_.Warn("batch member timed out", {{"project", project}, {"container", id}, {"job", job}});
    }
    logger_.Info("batch member finished",
                 {{"project", project}, {"container", id}, {"exitCode", exitCode}, {"status", status.str()}});
    if (!log.empty()) {
      if (auto stored = logs_.StoreProjectLogs(ctx, {job}, project, log); !stored) {
        logger_.Error("failed to store project logs", {{"project", project}, {"error", stored.error()}});
        return false;
      }
    }
    statestore::RenovateStatusUpdate update;
    update.Status = status;
    update.Duration = FormatDuration(roundToSecond(duration));
    records::RunHistoryEntry& run = update.History.emplace();
    run.ContainerID = id;
    run.StartedAt = began;
    run.FinishedAt = finishedAt;
    run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    run.ExitCode = exitCode;
    run.Status = status;
    if (!cancelled) run.Outcome = std::string(recordedOutcome);
    addSummary(update, parsed);
    run.Image = batch->image;
    run.LogSize = static_cast<std::int64_t>(log.size());
    run.LogSnippet = records::LogTail(log);
    if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
      logger_.Error("failed to update project status after exit", {{"project", project}, {"error", updated.error()}});
      if (!Is(updated.error(), statestore::ErrProjectNotFound())) return false;
    }
    wake();
    return true;
  };

  // A member whose turn did not come: back in the queue with its class and request time, or, when cancelled,
  // left "cancelled" as the caller wrote it.
  auto requeue = [&](std::size_t i) -> bool {
    const std::string& project = batch->members[i];
    bool cancelled = false;
    {
      std::unique_lock lock(mu_);
      runningMarked_.wait(lock, [&] { return !markingRunning_.contains(id + "\n" + project); });
      auto it = running_.find(project);
      if (it == running_.end() || it->second.containerID != id) return true;
      cancelled = it->second.cancelled;
      running_.erase(it);
      sources_.erase(project);
    }
    if (cancelled) {
      statestore::RenovateStatusUpdate update;
      update.Status = records::ProjectState::Cancelled;
      if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
        logger_.Error("failed to update project status", {{"project", project}, {"error", updated.error()}});
      }
      return true;
    }
    const auto cls = records::ClassOfPriority(i < batch->priorities.size() ? batch->priorities[i] : 0);
    const auto scheduledAt = i < batch->scheduledAt.size() ? batch->scheduledAt[i] : std::nullopt;
    logger_.Info("batch member back in the queue", {{"project", project}, {"container", id}, {"job", job}});
    if (auto requeued = projects_.RequeueProject(ctx, {job}, project, cls, scheduledAt);
        !requeued && !Is(requeued.error(), statestore::ErrProjectNotFound())) {
      logger_.Error("failed to put project back in the queue", {{"project", project}, {"error", requeued.error()}});
      return false;
    }
    return true;
  };

  for (;;) {
    if (ctx.Done()) return;
    // One reading of the output from its start.
    class sink final : public BatchSplitter::Sink {
     public:
      sink(std::size_t maxLog, std::function<void(std::size_t, memberPart&, std::int64_t)> finished,
           std::function<void(std::size_t, Time)> began, const Clock& clock)
          : maxLog_(maxLog), finished_(std::move(finished)), began_(std::move(began)), clock_(clock) {}
      void Line(BatchSplitter::Part part, std::size_t member, std::string_view line) override {
        switch (part) {
          case BatchSplitter::Part::Head: head.Append(line); break;
          case BatchSplitter::Part::Tail: tail.Append(line); break;
          case BatchSplitter::Part::Member:
            if (auto it = parts.find(member); it != parts.end()) it->second->Append(line);
            break;
        }
      }
      void Began(std::size_t member, const std::vector<std::string>& setup) override {
        auto part = std::make_unique<memberPart>(maxLog_);
        part->began = clock_.Now();
        part->Append(headFor(setup));
        began_(member, part->began);
        parts[member] = std::move(part);
      }
      void Finished(std::size_t member, std::int64_t exitCode) override {
        auto it = parts.find(member);
        if (it == parts.end()) return;
        finished_(member, *it->second, exitCode);
        parts.erase(it);
      }
      boundedText head;
      boundedText tail;
      std::map<std::size_t, std::unique_ptr<memberPart>> parts;

      std::string headFor(const std::vector<std::string>& setup) const {
        return head.omitted != 0 ? head.Whole() : BatchSplitter::HeadFor(head.text, setup);
      }

     private:
      std::size_t maxLog_;
      std::function<void(std::size_t, memberPart&, std::int64_t)> finished_;
      std::function<void(std::size_t, Time)> began_;
      const Clock& clock_;
    };
    sink parts(
        maxLog,
        [&](std::size_t i, memberPart& part, std::int64_t exitCode) {
          {
            std::lock_guard lock(mu_);
            if (batch->current == i) batch->current.reset();  // no part under way: no timeout runs
          }
          if (record(i, &part, memberEnd::Finished, exitCode, false, {})) {
            recorded[i] = true;
            finishedHere.push_back(i);
          } else {
            keepContainer = true;
            recorded[i] = true;  // not again in this reading; the next reconcile pass finds it still "running"
          }
        },
        [&](std::size_t i, Time since) {
          logger_.Debug("batch member started", {{"project", batch->members[i]}, {"container", id}});
          std::lock_guard lock(mu_);
          batch->current = i;
          batch->currentSince = since;
        },
        clock_);
    BatchSplitter splitter(batch->members, parts);
    for (std::size_t i = 0; i < count; ++i) {
      if (recorded[i]) splitter.Skip(i);
    }
    if (auto stream = backend_->Logs(ctx, id, {.follow = true})) {
      auto read = docker::Demultiplex(
          **stream,
          [&](std::string_view payload) -> Status {
            splitter.Write(payload);
            return {};
          },
          [](std::string_view) -> Status { return {}; });
      (*stream)->Close();
      if (!read && !ctx.Done()) {
        logger_.Warn("batch output broke off, reading again", {{"container", id}, {"error", read.error()}});
      }
    } else if (!ctx.Done()) {
      logger_.Warn("cannot read batch output", {{"container", id}, {"error", stream.error()}});
    }
    if (ctx.Done()) return;
    auto info = backend_->Inspect(ctx, id);
    if (ctx.Done()) return;
    const bool vanished = !info && Is(info.error(), ErrNotFound());
    if (!vanished && (!info || info->state != RunState::Exited)) {
      // Still running (the reading broke), or the backend failed: read again from the start.
      if (!ctx.SleepFor(kRefollowDelay)) return;
      continue;
    }
    splitter.End();
    const std::string tail = parts.tail.Whole();
    const std::int64_t exitCode = info ? info->exitCode : 1;
    const bool oomKilled = info && info->exitReason == kOOMKilled;
    std::optional<std::size_t> timedOut;
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      timedOut = batch->timedOut;
      stopped = batch->stopped;
    }
    // The process died on its own when it ended in the middle of a part, or was killed.
    bool underWay = false;
    for (std::size_t i = 0; i < count; ++i) underWay = underWay || (splitter.Begun(i) && !splitter.Done(i) && !recorded[i]);
    const bool died = vanished || oomKilled || underWay || exitCode > 1;
    logger_.Info("batch container exited", {{"container", id}, {"job", job}, {"exitCode", exitCode}});

    for (std::size_t i = 0; i < count; ++i) {
      if (recorded[i]) continue;
      bool stored = true;
      if (splitter.Begun(i)) {
        auto it = parts.parts.find(i);
        memberPart* part = it != parts.parts.end() ? it->second.get() : nullptr;
        bool cancelled = false;
        {
          std::lock_guard lock(mu_);
          if (auto slot = running_.find(batch->members[i]); slot != running_.end()) cancelled = slot->second.cancelled;
        }
        if (timedOut == i || cancelled || !stopped) {
          stored = record(i, part, timedOut == i ? memberEnd::TimedOut : memberEnd::UnderWay,
                          exitCode == 0 ? 1 : exitCode, oomKilled, tail);
        } else {
          stored = requeue(i);  // stopped for another member: its part is done again later
        }
      } else if (stopped || died) {
        stored = requeue(i);
      } else {
        // Renovate ended normally without coming to it: a failed run, lest it wait and be skipped for ever.
        memberPart part(maxLog);
        part.began = clock_.Now();
        part.Append(parts.head.Whole());
        stored = record(i, &part, memberEnd::NeverRan, exitCode == 0 ? 1 : exitCode, false, tail);
      }
      if (!stored) keepContainer = true;
    }
    if (!tail.empty()) {
      for (std::size_t i : finishedHere) {
        if (auto appended = logs_.AppendProjectLogs(ctx, {job}, batch->members[i], tail); !appended) {
          logger_.Warn("failed to add the batch's last lines to a log",
                       {{"project", batch->members[i]}, {"error", appended.error()}});
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      batches_.erase(batch->key);
      if (!keepContainer) finished_.insert(id);
    }
    wake();
    if (!keepContainer && !vanished) {
      if (auto removed = backend_->Remove(ctx, id); !removed) {
        logger_.Warn("failed to remove container", {{"container", id}, {"error", removed.error()}});
      }
    }
    return;
  }
}

void Executor::adoptBatch(const Context& ctx, const RunInfo& container) {
  const std::vector<std::string> members = batchMembers(container.labels);
  const std::string job = label(container.labels, kLabelJobName);
  if (members.empty() || job.empty()) {
    logger_.Warn("batch container without its projects", {{"container", shortID(container.id)}});
    return;
  }
  // The members still stored "running" are the ones whose runs this batch has not recorded.
  auto running = projects_.GetProjectsByStatus(ctx, {job}, records::ProjectState::Running);
  if (!running) {
    logger_.Warn("cannot adopt batch now", {{"container", shortID(container.id)}, {"error", running.error()}});
    return;
  }
  std::unordered_set<std::string> stillRunning;
  for (const auto& row : *running) stillRunning.insert(row.Name);

  auto batch = std::make_shared<batchRun>();
  batch->job = job;
  batch->members = members;
  batch->priorities.assign(members.size(), records::PriorityOf(records::QueueClass::Routine));
  batch->scheduledAt.assign(members.size(), std::nullopt);
  batch->containerID = container.id;
  batch->startedAt = ParseRFC3339(label(container.labels, kLabelStartedAt));
  batch->image = label(container.labels, kLabelImage);
  std::vector<bool> recorded(members.size(), true);
  {
    std::lock_guard lock(mu_);
    if (handling_.contains(container.id) || finished_.contains(container.id)) return;
    for (const auto& [key, other] : batches_) {
      if (other->containerID == container.id) return;  // followed already
    }
    batch->key = fmt::format("batch-{}", ++batchCount_);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!stillRunning.contains(members[i])) continue;
      auto it = running_.find(members[i]);
      if (it != running_.end() && it->second.containerID != container.id) continue;  // a newer run holds it
      running_[members[i]] = runSlot{.containerID = container.id,
                                     .job = job,
                                     .startedAt = batch->startedAt,
                                     .cancelled = false,
                                     .queuePriority = 0,
                                     .scheduledAt = std::nullopt,
                                     .trial = false,
                                     .image = {},
                                     .batch = batch->key};
      recorded[i] = false;
    }
    batches_.emplace(batch->key, batch);
  }
  logger_.Info("re-adopted batch container", {{"container", shortID(container.id)}, {"job", job},
                                              {"projects", members.size()}});
  startFollower(loopCtx_ ? *loopCtx_ : stop_.first, batch, std::move(recorded));
}

void Executor::checkBatchTimeouts(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> expired;  // container, project
  {
    std::lock_guard lock(mu_);
    const Time now = clock_.Now();
    for (auto& [key, batch] : batches_) {
      if (batch->containerID.empty() || batch->timedOut || !batch->current || !batch->currentSince) continue;
      if (now - *batch->currentSince <= settings_.jobTimeout) continue;
      batch->timedOut = batch->current;
      batch->stopped = true;
      expired.emplace_back(batch->containerID, batch->members[*batch->current]);
    }
  }
  for (const auto& [id, project] : expired) {
    logger_.Warn("stopping batch: a member passed the job timeout", {{"container", id}, {"project", project}});
    if (auto stopped = backend_->Stop(ctx, id, settings_.gracePeriod); !stopped && !ctx.Done()) {
      logger_.Warn("failed to stop container, killing", {{"container", id}, {"error", stopped.error()}});
      (void)backend_->Kill(ctx, id);
    }
  }
}

namespace {

// Passes on the shared head and tail and one member's part.
class memberFilter final : public BatchSplitter::Sink {
 public:
  memberFilter(Pipe& pipe, std::size_t member) : pipe_(pipe), member_(member) {}
  void Line(BatchSplitter::Part part, std::size_t member, std::string_view line) override {
    if (!ok_) return;
    if (part == BatchSplitter::Part::Member && member != member_) return;
    if (auto written = pipe_.Write(line); !written) ok_ = false;
  }
  void Finished(std::size_t, std::int64_t) override {}
  bool ok() const { return ok_; }

 private:
  Pipe& pipe_;
  std::size_t member_;
  bool ok_ = true;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> Executor::StreamProjectLogs(const Context& ctx, std::string_view project,
                                                                std::string_view containerID) {
  std::vector<std::string> members;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, batch] : batches_) {
      if (batch->containerID == containerID) members = batch->members;
    }
  }
  if (members.empty()) return StreamContainerLogs(ctx, containerID);
  return streamBatchMember(ctx, std::string(containerID), std::move(members), std::string(project));
}

Result<std::unique_ptr<ReadCloser>> Executor::streamBatchMember(const Context& ctx, const std::string& containerID,
                                                                std::vector<std::string> members,
                                                                const std::string& project) {
  auto at = std::find(members.begin(), members.end(), project);
  if (at == members.end()) return StreamContainerLogs(ctx, containerID);
  const auto member = static_cast<std::size_t>(at - members.begin());
  // As for a single run: a follow of a container that has not started yet would end at once with nothing.
  for (;;) {
    auto info = backend_->Inspect(ctx, containerID);
    if (!info || info->state != RunState::Created) break;
    if (!ctx.SleepFor(100ms)) return Fail(*ctx.Err());
  }
  auto [feedCtx, cancel] = Context::WithCancel(ctx);
  auto stream = backend_->Logs(feedCtx, containerID, {.follow = true});
  if (!stream) {
    cancel();
    return Fail(stream.error());
  }
  auto pipe = std::make_shared<Pipe>();
  auto reader = std::make_unique<liveLogReader>(pipe, cancel);
  reader->SetFeeder(std::jthread([pipe, member, members = std::move(members), logs = std::move(*stream)] {
    memberFilter filter(*pipe, member);
    BatchSplitter splitter(members, filter);
    pipeWriter out(*pipe);
    stderrJSONWrapper err(out);
    auto fed = docker::Demultiplex(
        *logs,
        [&](std::string_view payload) -> Status {
          splitter.Write(payload);
          if (!filter.ok()) return Fail(Pipe::ErrClosedPipe());
          return {};
        },
        [&err](std::string_view payload) -> Status {
          if (auto written = err.Write(payload); !written) return Fail(written.error());
          return {};
        });
    if (fed) splitter.End();
    pipe->CloseWrite(fed ? std::nullopt : std::optional<Error>(fed.error()));
    logs->Close();
  }));
  return reader;
}

}  // namespace brasklet::executor
