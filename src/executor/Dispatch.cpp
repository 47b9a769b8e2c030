// Dispatch: the dispatch loop, its passes over the scheduled projects, and the start of one project's run.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/Encoding.h"
#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/RunRules.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

constexpr Duration kDispatchInterval = 10s;

}  // namespace

void Executor::dispatchLoop(const Context& ctx) {
  auto hook = ctx.OnDone([this] {
    std::lock_guard lock(wakeMu_);
    wakeCv_.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + kDispatchInterval;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      wakeCv_.wait_until(lock, nextTick, [&] { return wakePending_ || ctx.Done(); });
      if (ctx.Done()) return;
      if (wakePending_) {
        wakePending_ = false;
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        nextTick += kDispatchInterval;
        // A pass longer than the interval drops the ticks it missed rather than running them back to back.
        auto now = std::chrono::steady_clock::now();
        if (nextTick <= now) nextTick = now + kDispatchInterval;
      } else {
        continue;
      }
    }
    doDispatch(ctx);
  }
}

namespace {

// The outcomes of the dispatches a pass has handed to the dispatch threads, in the order they end.
class dispatchOutcomes {
 public:
  void Add(bool started) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(started);
    cv_.notify_one();
  }
  bool Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !outcomes_.empty(); });
    bool started = outcomes_.front();
    outcomes_.pop_front();
    return started;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> outcomes_;  // guarded by mu_
};

// One job's waiting projects as a pass reads them: a page of its queue, the place in it, the next page's
// offset.
struct queueCursor {
  std::shared_ptr<const records::RenovateJob> job;
  std::vector<statestore::QueuedProject> page{};
  std::size_t at = 0;
  std::size_t offset = 0;
  bool exhausted = false;
};

struct queuedCandidate {
  std::shared_ptr<const records::RenovateJob> job;
  statestore::QueuedProject project;
  queueCursor* queue = nullptr;
};

}  // namespace

void Executor::doDispatch(const Context& ctx) {
  // The jobs alone: each job's scheduled projects are read below by the status index, so a pass costs the
  // same whether a job holds ten projects or ten thousand with all their stored results.
  auto listed = jobs_.ListRenovateJobSpecs(ctx);
  if (!listed) {
    logger_.Error("failed to list jobs for dispatch", {{"error", listed.error()}});
    return;
  }
  // Each dispatch task shares its job, read-only, instead of copying it.
  std::vector<std::shared_ptr<const records::RenovateJob>> jobs;
  jobs.reserve(listed->size());
  for (auto& job : *listed) jobs.push_back(std::make_shared<const records::RenovateJob>(std::move(job)));
  const auto limit = static_cast<std::size_t>(settings_.parallelism);

  // The waiting projects in dispatch order: the highest class first over all jobs; within a class the jobs
  // take turns, each offering its oldest request. Each job's queue is read from the store's queue index one
  // page at a time, so a pass reads only the heads of the queues however long they are.
  std::vector<queueCursor> queues;
  queues.reserve(jobs.size());
  for (const auto& job : jobs) {
    if (!forgePaused(*job)) queues.push_back(queueCursor{.job = job});
  }
  const std::size_t pageSize = limit + 16;
  auto head = [&](queueCursor& q) -> const statestore::QueuedProject* {
    if (q.at < q.page.size()) return &q.page[q.at];
    if (q.exhausted) return nullptr;
    auto page = projects_.GetQueuedProjects(ctx, statestore::RenovateJobIdentifier{q.job->Name}, q.offset, pageSize);
    if (!page) {
      logger_.Error("failed to get scheduled projects", {{"job", q.job->Name}, {"error", page.error()}});
      q.exhausted = true;
      return nullptr;
    }
    q.page = std::move(*page);
    q.at = 0;
    q.offset += q.page.size();
    q.exhausted = q.page.size() < pageSize;
    return q.page.empty() ? nullptr : &q.page.front();
  };
  // The turn begins with the job after the one served last.
  std::size_t turn = 0;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    if (queues[i].job->Name == lastTurn_) turn = i + 1;
  }
  auto nextCandidate = [&]() -> std::optional<queuedCandidate> {
    std::optional<std::int32_t> best;
    for (auto& q : queues) {
      if (const auto* h = head(q); h != nullptr && (!best || h->Priority > *best)) best = h->Priority;
    }
    if (!best) return std::nullopt;
    for (std::size_t n = 0; n < queues.size(); ++n) {
      auto& q = queues[(turn + n) % queues.size()];
      const auto* h = head(q);
      if (h == nullptr || h->Priority != *best) continue;
      turn = (turn + n + 1) % queues.size();
      lastTurn_ = q.job->Name;
      ++q.at;
      return queuedCandidate{.job = q.job, .project = *h, .queue = &q};
    }
    return std::nullopt;
  };

  // The routine runs waiting per job, read once in a pass that makes a batch: a job's routine runs are shared
  // out over the slots still free, so that one batch does not take them all while another slot stays idle.
  std::optional<std::unordered_map<std::string, std::int64_t>> routineWaiting;
  auto waitingOf = [&](const std::string& job) -> std::optional<std::int64_t> {
    if (!routineWaiting) {
      routineWaiting.emplace();
      auto counts = projects_.CountQueuedProjects(ctx);
      if (!counts) {
        logger_.Warn("failed to count waiting projects", {{"error", counts.error()}});
        return std::nullopt;
      }
      for (const auto& count : *counts) {
        if (count.Class == records::QueueClass::Routine) (*routineWaiting)[count.Job] += count.Count;
      }
    }
    auto it = routineWaiting->find(job);
    if (it == routineWaiting->end()) return std::nullopt;
    return it->second;
  };
  // Reserves a batch's slots: the candidate and the routine runs that follow it in its job's queue, up to the
  // batch size and to the job's share of the `free` slots. Null when every one of them has a run already.
  auto reserveBatch = [&](const queuedCandidate& first, std::size_t free) -> std::shared_ptr<batchRun> {
    std::vector<statestore::QueuedProject> taken{first.project};
    auto size = static_cast<std::size_t>(settings_.batchSize);
    if (auto waiting = waitingOf(first.job->Name); waiting && *waiting > 0 && free > 0) {
      const auto share = (static_cast<std::size_t>(*waiting) + free - 1) / free;
      size = std::clamp<std::size_t>(share, 1, size);
    }
    while (taken.size() < size) {
      const auto* h = head(*first.queue);
      if (h == nullptr || records::ClassOfPriority(h->Priority) != records::QueueClass::Routine) break;
      taken.push_back(*h);
      ++first.queue->at;
    }
    if (routineWaiting) {
      if (auto it = routineWaiting->find(first.job->Name); it != routineWaiting->end()) {
        it->second -= static_cast<std::int64_t>(taken.size());
      }
    }
    auto batch = std::make_shared<batchRun>();
    batch->job = first.job->Name;
    std::lock_guard lock(mu_);
    batch->key = fmt::format("batch-{}", ++batchCount_);
    for (const auto& project : taken) {
      if (running_.contains(project.Name)) continue;
      running_.emplace(project.Name, runSlot{.containerID = "",
                                             .job = first.job->Name,
                                             .startedAt = std::nullopt,
                                             .queuePriority = project.Priority,
                                             .scheduledAt = project.ScheduledAt,
                                             .trial = false,
                                             .image = {},
                                             .batch = batch->key});
      sources_.insert_or_assign(project.Name, resilience::SourceCron);
      batch->members.push_back(project.Name);
      batch->priorities.push_back(project.Priority);
      batch->scheduledAt.push_back(project.ScheduledAt);
    }
    if (batch->members.empty()) return nullptr;
    batches_.emplace(batch->key, batch);
    return batch;
  };
  auto dropBatch = [&](const batchRun& batch) {
    std::lock_guard lock(mu_);
    for (const auto& member : batch.members) {
      if (auto it = running_.find(member); it != running_.end() && it->second.batch == batch.key) {
        running_.erase(it);
        sources_.erase(member);
      }
    }
    batches_.erase(batch.key);
  };

  // Only a started container uses up a slot of the pass: when a dispatch fails, the same pass gives its
  // slot to the next project in order.
  std::size_t occupied = runningCount();
  std::size_t inFlight = 0;
  bool more = true;
  auto outcomes = std::make_shared<dispatchOutcomes>();
  for (;;) {
    while (more && occupied + inFlight < limit) {
      auto candidate = nextCandidate();
      if (!candidate) {
        more = false;
        break;
      }
      const auto& job = candidate->job;
      std::string name = candidate->project.Name;
      bool reserved = false;
      std::shared_ptr<batchRun> batch;
      // A routine run takes the next routine runs of its job with it, up to the batch size; a run someone
      // asked for always runs alone.
      if (settings_.batchSize > 1 &&
          records::ClassOfPriority(candidate->project.Priority) == records::QueueClass::Routine) {
        batch = reserveBatch(*candidate, limit - (occupied + inFlight));
        if (!batch) continue;
        if (batch->members.size() == 1) {
          // A batch of one is a run of its own.
          std::lock_guard lock(mu_);
          name = batch->members.front();
          running_[name].batch.clear();
          batches_.erase(batch->key);
          batch.reset();
          reserved = true;
        }
      }
      if (batch) {
        if (!dispatchers_) {
          if (dispatchBatchReserved(ctx, *job, batch)) ++occupied;
          continue;
        }
        if (!dispatchers_->Submit(ctx, [this, ctx, job, batch, outcomes] {
              outcomes->Add(dispatchBatchReserved(ctx, *job, batch));
            })) {
          dropBatch(*batch);
          more = false;
          break;
        }
        ++inFlight;
        continue;
      }
      if (!reserved) {
        std::lock_guard lock(mu_);
        if (running_.contains(name)) continue;
        running_.emplace(name, runSlot{.containerID = "",
                                       .job = job->Name,
                                       .startedAt = std::nullopt,
                                       .queuePriority = candidate->project.Priority,
                                       .scheduledAt = candidate->project.ScheduledAt,
                                       .trial = false,
                                       .image = {}});
        sources_.insert_or_assign(name, resilience::SourceCron);
      }
      if (!dispatchers_) {
        if (dispatchReserved(ctx, *job, name)) ++occupied;
        continue;
      }
      // The slot stays reserved until the dispatch ends; a failure frees it.
      if (!dispatchers_->Submit(ctx, [this, ctx, job, name = name, outcomes] {
            outcomes->Add(dispatchReserved(ctx, *job, name));
          })) {
        forget(name);
        more = false;
        break;
      }
      ++inFlight;
    }
    if (inFlight == 0) return;
    if (outcomes->Next()) ++occupied;
    --inFlight;
  }
}

bool Executor::forgePaused(const records::RenovateJob& job) const {
  // A job whose forge answered with its rate limit starts nothing until the limit resets; its projects stay
  // scheduled, in their places in the queue, and go at the first pass after the pause.
  return forgeGate_ != nullptr && forgeGate_->PausedUntil(job.Name).has_value();
}

bool Executor::dispatchReserved(const Context& ctx, const records::RenovateJob& job, const std::string& project) {
  if (auto dispatched = dispatchProject(ctx, job, project); !dispatched) {
    if (Is(dispatched.error(), errDispatchCancelled())) {
      logger_.Info("run cancelled before its container started", {{"project", project}, {"job", job.Name}});
    } else {
      logger_.Error("failed to dispatch project",
                    {{"project", project}, {"job", job.Name}, {"error", dispatched.error()}});
    }
    forget(project);
    return false;
  }
  return true;
}

std::vector<std::string> Executor::hostBinds() const {
  std::vector<std::string> binds;
  for (const auto& mount : mounts()) binds.push_back(mount.volume + ":" + mount.target);
  return binds;
}

std::vector<VolumeMount> Executor::mounts() const {
  return {{settings_.cacheVolume, "/tmp/renovate"}, {settings_.containerbaseCacheVolume, "/tmp/containerbase/cache"}};
}

RunSpec Executor::runSpec(std::string name, std::vector<std::string> command, std::vector<std::string> env,
                                std::map<std::string, std::string> labels) const {
  RunSpec spec;
  spec.name = std::move(name);
  {
    std::lock_guard lock(mu_);
    spec.image = imageInForce_.empty() ? settings_.image : imageInForce_;
  }
  spec.command = std::move(command);
  spec.env = withNodeHeapLimit(std::move(env), settings_.limits.memoryBytes);
  spec.labels = std::move(labels);
  spec.mounts = mounts();
  spec.user = "12021:0";
  spec.network = settings_.network;
  spec.limits = settings_.limits;
  return spec;
}

Result<RunHandle> Executor::createRun(const Context& ctx, RunSpec& spec) {
  auto created = backend_->Create(ctx, spec);
  if (created || !Is(created.error(), ErrConflict())) return created;
  auto salt = RandomHex(2);
  if (!salt) return created;
  logger_.Info("run name taken, creating under another", {{"name", spec.name}});
  spec.name = distinctRunName(spec.name, *salt);
  return backend_->Create(ctx, spec);
}

Status Executor::dispatchProject(const Context& ctx, const records::RenovateJob& job, const std::string& project) {
  logger_.Info("dispatching project", {{"project", project}, {"job", job.Name}});
  if (auto pulled = pullImage(ctx); !pulled) return Fail(Error::Wrap("pull image", pulled.error()));

  Time now = clock_.Now();
  RunSpec spec = runSpec(runName("renovate-", project, wholeSeconds(now.time_since_epoch())),
                         {"renovate", project}, buildEnvVars(job, false),
                         {{std::string(kLabelType), std::string(kTypeExecutor)},
                          {std::string(kLabelProject), project},
                          {std::string(kLabelJobName), job.Name},
                          {std::string(kLabelStartedAt), FormatRFC3339(now)},
                          {std::string(kLabelInstance), settings_.instance}});
  spec.labels.emplace(std::string(kLabelImage), spec.image);

  auto created = createRun(ctx, spec);
  if (!created) return Fail(Error::Wrap("create container", created.error()));
  const std::string& id = created->id;
  // The slot names the container before it starts: a container that exits at once is then handled as this
  // run's exit, not as an orphan whose slot stays reserved.
  bool cancelled = false;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // Without a reservation (a dispatch driven by hand) the slot is taken here.
    auto it = running_.try_emplace(project).first;
    if (it->second.containerID.empty()) {
      cancelled = it->second.cancelled;
      if (!cancelled) {
        it->second.containerID = id;
        it->second.job = job.Name;
        it->second.startedAt = ParseRFC3339(FormatRFC3339(now));
        mine = true;
      }
    }
  }
  if (!mine) {
    // Cancelled meanwhile, or the slot went to an adopted container of the project: this one never runs.
    (void)backend_->Remove(ctx, id);
    if (cancelled) return Fail(errDispatchCancelled());
    return Fail(Error("the project's slot was taken by another container"));
  }
  if (auto started = backend_->Start(ctx, id); !started) {
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(project); it != running_.end() && it->second.containerID == id) {
        it->second.containerID.clear();
      }
    }
    (void)backend_->Remove(ctx, id);
    return Fail(Error::Wrap("start container", started.error()));
  }
  std::optional<Duration> waited;
  std::int32_t queuePriority = 0;
  {
    std::lock_guard lock(mu_);
    sources_.try_emplace(project, resilience::SourceCron);
    if (auto it = running_.find(project); it != running_.end() && it->second.scheduledAt) {
      queuePriority = it->second.queuePriority;
      waited = clock_.Now() - *it->second.scheduledAt;
    }
  }
  if (waited && recorder_ != nullptr) {
    recorder_->ObserveQueueWait(records::ClassOfPriority(queuePriority), std::max(*waited, Duration::zero()));
  }
  (void)markRunning(ctx, project, id);
  logger_.Info("container started", {{"project", project}, {"container", id}});
  return {};
}

bool Executor::markRunning(const Context& ctx, const std::string& project, const std::string& containerID) {
  std::string job;
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(project);
    // An exit handled already (or under way) has written or is writing the final status; a cancel must not
    // be overwritten.
    if (it == running_.end() || it->second.containerID != containerID || it->second.cancelled ||
        handling_.contains(containerID)) {
      return false;
    }
    key = markKey(it->second, project);
    if (markingRunning_.contains(key)) return false;
    job = it->second.job;
    markingRunning_.insert(key);
  }
  if (!job.empty()) {
    if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, runningUpdate()); !updated) {
      logger_.Error("failed to update project status to running", {{"project", project}, {"error", updated.error()}});
    }
    bool cancelledMeanwhile = false;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(project);
      cancelledMeanwhile = it != running_.end() && it->second.containerID == containerID && it->second.cancelled;
    }
    // A cancel that reached the store just before this "running" landed is not lost under it.
    if (cancelledMeanwhile) {
      statestore::RenovateStatusUpdate update;
      update.Status = records::ProjectState::Cancelled;
      if (auto updated = projects_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
        logger_.Error("failed to update project status", {{"project", project}, {"error", updated.error()}});
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    markingRunning_.erase(key);
  }
  runningMarked_.notify_all();
  return true;
}

}  // namespace brasklet::executor
