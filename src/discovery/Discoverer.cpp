#include "discovery/Discoverer.h"

#include <chrono>

#include <fmt/format.h>

#include "core/Duration.h"
#include "discovery/DiscoveryOutput.h"
#include "executor/RunRules.h"

namespace brasklet::discovery {

namespace {

const resilience::Source& discoverySource() { return resilience::SourceCron; }
constexpr std::string_view kDiscoveryProject = "__discovery__";

long long unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Discoverer::Discoverer(executor::DiscoveryRunner& executor, Logger logger)
    : executor_(executor), logger_(std::move(logger)) {}

Discoverer::~Discoverer() { Stop(); }

void Discoverer::Stop() {
  // Cancelling comes first: the wait below would otherwise last until each discovery ended by
  // itself. The wait gives up mu_, which the ending threads need to count themselves down.
  stop_.second();
  std::list<task> tasks;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return inFlight_ == 0; });
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// Leaves discoveryID_ and inFlight_ alone, so it is not refused while a background discovery of
// the job runs, and Stop neither cancels nor waits for it.
Result<std::vector<std::string>> Discoverer::DispatchDiscovery(const Context& ctx, const records::RenovateJob& job) {
  return run(ctx, job, false);
}

Status Discoverer::DispatchDiscoveryAsync(const Context&, const records::RenovateJob& job, Callback callback,
                                          std::function<void()> afterward) {
  std::list<task> finished;
  {
    std::lock_guard lock(mu_);
    if (discoveryID_.contains(job.Name)) return Fail(executor::ErrDiscoveryRunning());
    discoveryID_.emplace(job.Name, "");
    // Threads of earlier discoveries that have ended are joined here (outside the lock), so the list holds
    // only the ones under way.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    ++inFlight_;
  }
  finished.clear();

  // A token of its own: the caller (an HTTP request) ends at once, the discovery goes on until it is done or
  // the discoverer stops.
  auto [runCtx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, job, callback = std::move(callback), afterward = std::move(afterward), runCtx, cancel,
                       done] {
    auto watcher = stop_.first.OnDone([cancel] { cancel(); });
    auto result = run(runCtx, job, true);
    if (callback) callback(result);
    {
      std::lock_guard lock(mu_);
      discoveryID_.erase(job.Name);
    }
    // Still counted in flight: a discovery it starts is counted before this one stops being, so Stop waits
    // for that one too.
    if (afterward && !stop_.first.Done()) afterward();
    {
      std::lock_guard lock(mu_);
      --inFlight_;
    }
    watcher = {};
    cancel();
    done->store(true);
    cv_.notify_all();
  });
  std::lock_guard lock(mu_);
  tasks_.push_back(task{std::move(thread), std::move(done)});
  return {};
}

std::pair<std::string, bool> Discoverer::GetRunningDiscoveryContainerID(std::string_view jobName) {
  std::lock_guard lock(mu_);
  auto it = discoveryID_.find(std::string(jobName));
  if (it == discoveryID_.end() || it->second.empty()) return {"", false};
  return {it->second, true};
}

Result<std::vector<std::string>> Discoverer::run(const Context& ctx, const records::RenovateJob& job, bool background) {
  logger_.Info(background ? "running async discovery" : "running discovery", {{"job", job.Name}});

  const Time started = Now();
  executor::DiscoveryContainerSpec spec;
  spec.name = executor::runName("renovate-discovery-", job.Name, unixSeconds(started));
  spec.cmd = {"/bin/sh", "-c", std::string(kDiscoveryScript)};
  spec.env = executor::buildEnvVars(job, true);
  spec.labels = {{std::string(executor::kLabelJobName), job.Name},
                 {std::string(executor::kLabelStartedAt), FormatRFC3339(started)}};
  spec.started = started;

  std::function<void(const std::string&)> onStarted;
  if (background) {
    onStarted = [this, &job](const std::string& id) {
      std::lock_guard lock(mu_);
      discoveryID_[job.Name] = id;
    };
  }
  // A discovery is bounded like a project run: a hung one would hold the cron cycle (and the job's
  // background discovery) for ever. Past the bound its container is removed (killed first) like a cancelled one.
  const Duration timeout = executor_.jobTimeout();
  auto [boundCtx, release] = Context::WithTimeout(ctx, timeout);
  auto exit = executor_.RunDiscoveryContainer(boundCtx, spec, onStarted);
  const bool timedOut = !ctx.Done() && boundCtx.Done();
  release();
  if (!exit) {
    if (timedOut) return Fail(Errorf("discovery timed out after {}", FormatDuration(timeout)));
    return Fail(exit.error());
  }

  auto* reporter = executor_.reporter();
  auto* recorder = executor_.recorder();
  if (exit->exitCode != 0) {
    const resilience::Outcome outcome = executor_.classifyOutcome(exit->exitCode, exit->runTime);
    if (reporter) {
      reporter->Report(kDiscoveryProject, discoverySource(), outcome, exit->runTime, static_cast<int>(exit->exitCode));
    }
    if (recorder) recorder->ObserveContainerDuration(kDiscoveryProject, outcome.str(), exit->runTime);
    const std::string output = exit->output.value_or(std::string());
    return Fail(Errorf("discovery container exited with code {}: {}", exit->exitCode, LastOfDiscoveryOutput(output)));
  }
  if (reporter) reporter->Report(kDiscoveryProject, discoverySource(), resilience::OutcomeSuccess, exit->runTime, 0);
  if (recorder) recorder->ObserveContainerDuration(kDiscoveryProject, resilience::OutcomeSuccess.str(), exit->runTime);

  if (!exit->output) return Fail(Error::Wrap("read discovery logs", exit->output.error()));
  const std::string& output = *exit->output;
  auto names = DecodeDiscoveryOutput(output);
  if (!names) {
    return Fail(Error::WrapText(
        fmt::format("parse discovery output: {} (raw: {})", names.error().Text(), LastOfDiscoveryOutput(output)),
        names.error()));
  }
  logger_.Info(background ? "async discovery completed" : "discovery completed",
               {{"job", job.Name}, {"repos", names->size()}});
  return std::move(*names);
}

}  // namespace brasklet::discovery
