#include "discovery/Agent.h"

#include <chrono>
#include <utility>

#include "core/Duration.h"

namespace brasklet::discovery {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRunning = "running";
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";

// How often a background discovery's final state is written before it is given up, and the wait before the
// second attempt (doubled before each further one): about 3 s in all, for a database that is busy or briefly full.
constexpr int kFinalWriteAttempts = 5;
constexpr Duration kFinalWriteBackoff = 200ms;

}  // namespace

std::unique_ptr<Agent> Agent::New(executor::DiscoveryRunner& executor, AgentStores store,
                                  std::optional<Logger> logger) {
  return std::make_unique<Agent>(executor, store, std::move(logger));
}

Agent::Agent(executor::DiscoveryRunner& executor, AgentStores store, std::optional<Logger> logger)
    : projects_(store.Projects),
      discovery_(store.Discovery),
      logger_(logger ? *logger : DefaultLogger()),
      discoverer_(executor, logger_) {}

Agent::~Agent() {
  // Ends the retries of final states; the discoverer (destroyed next) then joins its threads.
  stop_.second();
}

Result<std::vector<std::string>> Agent::RunDiscovery(const Context& ctx, const records::RenovateJob& job) {
  logger_.Info("starting discovery", {{"job", job.Name}});
  auto names = discoverer_.DispatchDiscovery(ctx, job);
  if (!names) return Fail(Error::Wrap("dispatch discovery", names.error()));
  logger_.Info("discovery found repos", {{"job", job.Name}, {"count", names->size()}});
  if (auto kept = refuseEmptyList(ctx, job, *names); !kept) return Fail(kept.error());

  auto removed = projects_.ReconcileProjects(ctx, job, *names);
  if (!removed) return Fail(Error::Wrap("reconcile projects", removed.error()));
  if (!removed->empty()) {
    logger_.Info("projects removed during reconciliation", {{"job", job.Name}, {"removed", *removed}});
  }
  return removed;
}

Status Agent::refuseEmptyList(const Context& ctx, const records::RenovateJob& job, const std::vector<std::string>& names) {
  // A forge token that has lost its scope sees no repository at all and Renovate prints "[]": taken at its
  // word, that would delete every project of the job with its history. A job that holds no projects has
  // nothing to lose.
  if (!names.empty()) return {};
  auto projects = projects_.GetProjectsForRenovateJob(ctx, statestore::RenovateJobIdentifier{job.Name});
  if (!projects) return Fail(Error::Wrap("count projects", projects.error()));
  if (projects->empty()) return {};
  return Fail(Errorf("discovery returned no repositories; keeping {} projects", projects->size()));
}

Status Agent::startAsync(const Context& ctx, const records::RenovateJob& job, bool onDemand) {
  {
    std::lock_guard lock(mu_);
    if (underWay_.contains(job.Name) || !starting_.insert(job.Name).second) {
      return Fail(executor::ErrDiscoveryRunning());
    }
    underWay_.insert(job.Name);
  }
  // Until the discoverer accepted it, the discovery is not under way: every way out before that forgets it.
  bool accepted = false;
  struct doneStarting {
    Agent* self;
    const std::string& job;
    const bool& accepted;
    ~doneStarting() {
      std::lock_guard lock(self->mu_);
      self->starting_.erase(job);
      if (!accepted) self->underWay_.erase(job);
    }
  } done{this, job.Name, accepted};

  auto stored = discovery_.GetDiscoveryStatus(ctx, job.Name);
  if (!stored) return Fail(Error::Wrap("check discovery status", stored.error()));
  if (*stored && (*stored)->Status == kRunning) {
    // A "running" whose discovery has ended here without its final state reaching the store is stale: it
    // must not refuse every later discovery until a restart. The discoverer still refuses one under way.
    std::lock_guard lock(mu_);
    if (!unrecorded_.contains(job.Name)) return Fail(executor::ErrDiscoveryRunning());
  }

  const Time started = Now();
  if (auto set = discovery_.SetDiscoveryStatus(ctx, job.Name, kRunning, started, std::nullopt, ""); !set) {
    return Fail(Error::Wrap("set discovery running status", set.error()));
  }
  {
    std::lock_guard lock(mu_);
    unrecorded_.erase(job.Name);
  }

  auto dispatched = discoverer_.DispatchDiscoveryAsync(
      ctx, job,
      [this, job, started, onDemand](const Result<std::vector<std::string>>& result) {
        finishAsync(job, started, result, onDemand);
      },
      [this, name = job.Name] { followUp(name); });
  if (!dispatched) {
    (void)discovery_.SetDiscoveryStatus(ctx, job.Name, kIdle, std::nullopt, std::nullopt, "");
    return dispatched;
  }
  accepted = true;
  return {};
}

Result<Agent::Request> Agent::RequestDiscovery(const Context& ctx, const records::RenovateJob& job) {
  auto queue = [&]() -> bool {
    std::lock_guard lock(mu_);
    if (!underWay_.contains(job.Name)) return false;
    again_.insert_or_assign(job.Name, job);
    return true;
  };
  if (queue()) return Request::Queued;
  auto started = startAsync(ctx, job, true);
  if (started) return Request::Started;
  // Another request started it in between.
  if (Is(started.error(), executor::ErrDiscoveryRunning()) && queue()) return Request::Queued;
  return Fail(started.error());
}

void Agent::followUp(const std::string& jobName) {
  std::optional<records::RenovateJob> job;
  {
    std::lock_guard lock(mu_);
    underWay_.erase(jobName);
    if (auto it = again_.find(jobName); it != again_.end()) {
      job = std::move(it->second);
      again_.erase(it);
    }
  }
  if (!job || stop_.first.Done()) return;
  logger_.Info("starting the discovery asked for during the last one", {{"job", jobName}});
  if (auto started = startAsync(stop_.first, *job, true); !started) {
    logger_.Error("failed to start the discovery asked for during the last one",
                  {{"job", jobName}, {"error", started.error()}});
  }
}

void Agent::finishAsync(const records::RenovateJob& job, Time started, const Result<std::vector<std::string>>& result,
                        bool onDemand) {
  // The request that started the discovery is long gone; these store calls must not depend on any token.
  const Context ctx = Context::Background();
  const Time completed = Now();
  auto fail = [&](const Error& error) { recordFinal(job.Name, kFailed, started, completed, error.Text()); };
  if (!result) {
    logger_.Error("async discovery failed", {{"job", job.Name}, {"error", result.error()}});
    return fail(result.error());
  }
  logger_.Info("async discovery found repos", {{"job", job.Name}, {"count", result->size()}});
  if (auto kept = refuseEmptyList(ctx, job, *result); !kept) {
    logger_.Error("async discovery failed", {{"job", job.Name}, {"error", kept.error()}});
    return fail(kept.error());
  }

  std::vector<std::string> before;
  if (onDemand) {
    if (auto known = projects_.GetProjectsForRenovateJob(ctx, statestore::RenovateJobIdentifier{job.Name})) {
      for (const auto& project : *known) before.push_back(project.Name);
    }
  }
  auto removed = projects_.ReconcileProjects(ctx, job, *result);
  if (removed && onDemand) raiseNewProjects(ctx, job, *result, before);
  if (removed && onScheduled_) onScheduled_();
  if (!removed) {
    logger_.Error("async discovery reconcile failed", {{"job", job.Name}, {"error", removed.error()}});
    return fail(removed.error());
  }
  if (!removed->empty()) {
    logger_.Info("projects removed during async reconciliation", {{"job", job.Name}, {"removed", *removed}});
  }
  recordFinal(job.Name, kCompleted, started, completed, "");
  logger_.Info("async discovery completed", {{"job", job.Name}, {"repos", result->size()}});
}

void Agent::raiseNewProjects(const Context& ctx, const records::RenovateJob& job,
                             const std::vector<std::string>& names, const std::vector<std::string>& before) {
  const std::unordered_set<std::string> known(before.begin(), before.end());
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  update.Class = records::QueueClass::OnDemand;
  for (const auto& name : names) {
    if (known.contains(name)) continue;
    if (auto raised = projects_.UpdateProjectStatus(ctx, name, statestore::RenovateJobIdentifier{job.Name}, update);
        !raised) {
      logger_.Warn("failed to raise a new project to the on-demand class",
                   {{"job", job.Name}, {"project", name}, {"error", raised.error()}});
    }
  }
}

void Agent::recordFinal(const std::string& job, std::string_view status, Time started, Time completed,
                        const std::string& error) {
  // A final state that does not reach the store would leave "running" behind, and every later discovery of
  // the job would be refused: the write is tried again, with growing waits, until the agent goes away.
  Duration wait = kFinalWriteBackoff;
  for (int attempt = 1;; ++attempt) {
    auto set = discovery_.SetDiscoveryStatus(Context::Background(), job, status, started, completed, error);
    if (set) return;
    if (attempt == kFinalWriteAttempts || !stop_.first.SleepFor(wait)) {
      logger_.Error("failed to record discovery status",
                    {{"job", job}, {"status", status}, {"attempts", attempt}, {"error", set.error()}});
      std::lock_guard lock(mu_);
      unrecorded_.insert(job);
      return;
    }
    logger_.Warn("failed to record discovery status, retrying",
                 {{"job", job}, {"status", status}, {"attempt", attempt}, {"error", set.error()}});
    wait *= 2;
  }
}

}  // namespace brasklet::discovery
