#include "executor/DockerExecutor.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include <fmt/ranges.h>

#include "core/Panic.h"
#include "docker/Demultiplexer.h"
#include "executor/BoundedLog.h"
#include "executor/Labels.h"
#include "executor/Pipe.h"
#include "executor/stderrJSONWrapper.h"
#include "parser/RenovateLogParser.h"
#include "supervise/Supervise.h"

extern char** environ;

namespace brasklet::executor {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDispatchInterval = 10s;
constexpr Duration kReconcileInterval = 60s;
constexpr Duration kEventsReconnectDelay = 5s;
constexpr std::int64_t kDefaultMaxLogBytes = std::int64_t{64} << 20;
// Well below SQLite's limit on one value (a little under 1 GB unless built otherwise), so that a log cut to
// this size can always be stored.
constexpr std::int64_t kMaxMaxLogBytes = std::int64_t{512} << 20;

std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

// Rounds to the nearest second, halves away from zero.
Duration roundToSecond(Duration d) {
  constexpr Duration half = 500ms;
  if (d < Duration::zero()) return -std::chrono::duration_cast<std::chrono::seconds>(-d + half);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

statestore::RenovateStatusUpdate runningUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Running;
  return update;
}

long long wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Reads a pull's progress to its end.
Status drain(ReadCloser& stream) {
  char buf[16 * 1024];
  for (;;) {
    auto n = stream.Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
  }
}

class clientPuller final : public imagePuller {
 public:
  explicit clientPuller(docker::DockerClient& client) : client_(client) {}
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view reference) override {
    return client_.ImagePull(ctx, reference);
  }

 private:
  docker::DockerClient& client_;
};

// The reading end of a live log: owns the feeder thread and ends it when closed.
class liveLogReader final : public ReadCloser {
 public:
  liveLogReader(std::shared_ptr<Pipe> pipe, CancelFunc cancel) : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}
  ~liveLogReader() override { Close(); }

  void SetFeeder(std::jthread feeder) { feeder_ = std::move(feeder); }
  Result<std::size_t> Read(std::span<char> buf) override { return pipe_->Read(buf); }
  void Close() override {
    pipe_->CloseRead();
    cancel_();
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  CancelFunc cancel_;
  std::jthread feeder_;
};

class pipeWriter final : public Writer {
 public:
  explicit pipeWriter(Pipe& pipe) : pipe_(pipe) {}
  Status Write(std::string_view data) override { return pipe_.Write(data); }

 private:
  Pipe& pipe_;
};

// A reservation cancelled before its container started: not a failure of the dispatch.
const Error& errDispatchCancelled() {
  static const Error err = Error::Sentinel("run cancelled before its container started");
  return err;
}

}  // namespace

const Error& ErrDiscoveryRunning() {
  static const Error err = Error::Sentinel("discovery is already running for this job");
  return err;
}

Result<std::unique_ptr<DockerExecutor>> DockerExecutor::New(Settings settings, statestore::RenovateJobManager& store,
                                                           std::optional<Logger> logger) {
  auto client = docker::NewClientFromEnv();
  if (!client) return Fail(Error::Wrap("create docker client", client.error()));
  return NewWithClient(std::move(settings), std::move(*client), store, std::move(logger));
}

std::unique_ptr<DockerExecutor> DockerExecutor::NewWithClient(Settings settings,
                                                              std::shared_ptr<docker::DockerClient> client,
                                                              statestore::RenovateJobManager& store,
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
  return std::unique_ptr<DockerExecutor>(
      new DockerExecutor(std::move(settings), std::move(client), store, logger ? *logger : DefaultLogger(), clock));
}

DockerExecutor::DockerExecutor(Settings settings, std::shared_ptr<docker::DockerClient> client,
                               statestore::RenovateJobManager& store, Logger logger, const Clock& clock)
    : docker_(std::move(client)),
      store_(store),
      logger_(std::move(logger)),
      clock_(clock),
      settings_(std::move(settings)) {}

DockerExecutor::~DockerExecutor() { Stop(); }

void DockerExecutor::SetProjectSource(std::string_view project, const resilience::Source& source) {
  std::lock_guard lock(mu_);
  sources_[std::string(project)] = source;
}

Status DockerExecutor::Ping(const Context& ctx) {
  auto pong = docker_->Ping(ctx);
  if (!pong) return Fail(Error::Wrap("docker ping", pong.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Lifecycle

Status DockerExecutor::Start(const Context& ctx) {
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

  auto guarded = [this, loopCtx, stopHook](std::string_view name, void (DockerExecutor::*body)(const Context&)) {
    return std::jthread([this, loopCtx, stopHook, name, body] {
      supervise::RunGuarded(supervise::Guard(loopCtx, logger_, name), [&] { (this->*body)(loopCtx); });
    });
  };
  threads_.push_back(guarded("listenEvents", &DockerExecutor::listenEvents));
  threads_.push_back(guarded("dispatchLoop", &DockerExecutor::dispatchLoop));
  threads_.push_back(guarded("reconcileLoop", &DockerExecutor::reconcileLoop));
  return {};
}

bool DockerExecutor::endThreads() {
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
  return true;
}

void DockerExecutor::Halt() {
  if (!endThreads()) return;
  stopDiscoveries();
  if (auto closed = docker_->Close(); !closed) {
    logger_.Error("error closing docker client", {{"error", closed.error()}});
  }
}

Status DockerExecutor::Stop() {
  if (!endThreads()) return {};

  std::unordered_map<std::string, std::string> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project, slot] : running_) running.emplace(project, slot.containerID);
  }
  if (!running.empty()) {
    logger_.Info("stopping running containers", {{"count", running.size()}});
    // The service's token is already cancelled at this point; these calls must still reach the Engine.
    Context fresh = Context::Background();
    int timeout = static_cast<int>(wholeSeconds(settings_.gracePeriod));
    for (const auto& [project, containerID] : running) {
      if (!containerID.empty()) {
        logger_.Info("stopping container", {{"project", project}, {"container", containerID}});
        if (auto stopped = docker_->ContainerStop(fresh, containerID, timeout); !stopped) {
          logger_.Warn("failed to stop container, killing", {{"container", containerID}, {"error", stopped.error()}});
          (void)docker_->ContainerKill(fresh, containerID, "SIGKILL");
        }
      }
      std::lock_guard lock(mu_);
      running_.erase(project);
    }
  }
  stopDiscoveries();
  if (auto closed = docker_->Close(); !closed) {
    logger_.Error("error closing docker client", {{"error", closed.error()}});
  }
  return {};
}

void DockerExecutor::wake() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  wakeCv_.notify_all();
}

std::size_t DockerExecutor::runningCount() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

std::pair<std::string, bool> DockerExecutor::GetRunningContainerID(std::string_view project) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(std::string(project));
  if (it == running_.end()) return {"", false};
  return {it->second.containerID, true};
}

void DockerExecutor::forget(const std::string& project) {
  std::lock_guard lock(mu_);
  // Only the reservation itself: a slot that names a container belongs to that container's run.
  if (auto it = running_.find(project); it != running_.end() && it->second.containerID.empty()) {
    running_.erase(it);
    sources_.erase(project);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Dispatch

void DockerExecutor::dispatchLoop(const Context& ctx) {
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

}  // namespace

void DockerExecutor::doDispatch(const Context& ctx) {
  // The jobs alone: each job's scheduled projects are read below by the status index, so a pass costs the
  // same whether a job holds ten projects or ten thousand with all their stored results.
  auto listed = store_.ListRenovateJobSpecs(ctx);
  if (!listed) {
    logger_.Error("failed to list jobs for dispatch", {{"error", listed.error()}});
    return;
  }
  // Each dispatch task shares its job, read-only, instead of copying it.
  std::vector<std::shared_ptr<const records::RenovateJob>> jobs;
  jobs.reserve(listed->size());
  for (auto& job : *listed) jobs.push_back(std::make_shared<const records::RenovateJob>(std::move(job)));
  const auto limit = static_cast<std::size_t>(settings_.parallelism);

  // The scheduled projects in dispatch order: job by job as listed, each job's highest priority first.
  std::size_t jobIndex = 0;
  std::vector<statestore::RenovateProjectStatus> projects;
  std::size_t projectIndex = 0;
  auto nextCandidate = [&]() -> std::optional<std::pair<std::shared_ptr<const records::RenovateJob>, std::string>> {
    for (;;) {
      if (projectIndex < projects.size()) return std::pair{jobs[jobIndex - 1], projects[projectIndex++].Name};
      if (jobIndex >= jobs.size()) return std::nullopt;
      const auto& job = *jobs[jobIndex++];
      projects.clear();
      projectIndex = 0;
      auto scheduled = store_.GetProjectsByStatus(ctx, statestore::RenovateJobIdentifier{job.Name},
                                                  records::ProjectState::Scheduled);
      if (!scheduled) {
        logger_.Error("failed to get scheduled projects", {{"job", job.Name}, {"error", scheduled.error()}});
        continue;
      }
      projects = std::move(*scheduled);
      std::stable_sort(projects.begin(), projects.end(),
                       [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
    }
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
      const auto& [job, name] = *candidate;
      {
        std::lock_guard lock(mu_);
        if (running_.contains(name)) continue;
        running_.emplace(name, runSlot{.containerID = "", .job = job->Name, .startedAt = std::nullopt});
        sources_.insert_or_assign(name, resilience::SourceCron);
      }
      if (!dispatchers_) {
        if (dispatchReserved(ctx, *job, name)) ++occupied;
        continue;
      }
      // The slot stays reserved until the dispatch ends; a failure frees it.
      if (!dispatchers_->Submit(ctx, [this, ctx, job, name, outcomes] {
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

bool DockerExecutor::dispatchReserved(const Context& ctx, const records::RenovateJob& job, const std::string& project) {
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

std::vector<std::string> DockerExecutor::hostBinds() const {
  return {settings_.cacheVolume + ":/tmp/renovate", settings_.containerbaseCacheVolume + ":/tmp/containerbase/cache"};
}

Status DockerExecutor::dispatchProject(const Context& ctx, const records::RenovateJob& job, const std::string& project) {
  logger_.Info("dispatching project", {{"project", project}, {"job", job.Name}});
  if (auto pulled = pullImage(ctx); !pulled) return Fail(Error::Wrap("pull image", pulled.error()));

  Time now = clock_.Now();
  docker::ContainerCreateRequest request;
  request.Name = fmt::format("renovate-{}-{}", sanitizeName(project), wholeSeconds(now.time_since_epoch()));
  request.Image = settings_.image;
  request.Cmd = {"renovate", project};
  request.Env = buildEnvVars(job, false);
  request.Labels = {{std::string(kLabelType), std::string(kTypeExecutor)},
                    {std::string(kLabelProject), project},
                    {std::string(kLabelJobName), job.Name},
                    {std::string(kLabelStartedAt), FormatRFC3339(now)},
                    {std::string(kLabelInstance), settings_.instance}};
  request.User = "12021:0";
  request.Binds = hostBinds();
  request.NetworkMode = settings_.network;

  auto created = docker_->ContainerCreate(ctx, request);
  if (!created) return Fail(Error::Wrap("create container", created.error()));
  const std::string& id = created->ID;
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
    (void)docker_->ContainerRemove(ctx, id, {.Force = true});
    if (cancelled) return Fail(errDispatchCancelled());
    return Fail(Error("the project's slot was taken by another container"));
  }
  if (auto started = docker_->ContainerStart(ctx, id); !started) {
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(project); it != running_.end() && it->second.containerID == id) {
        it->second.containerID.clear();
      }
    }
    (void)docker_->ContainerRemove(ctx, id, {.Force = true});
    return Fail(Error::Wrap("start container", started.error()));
  }
  {
    std::lock_guard lock(mu_);
    sources_.try_emplace(project, resilience::SourceCron);
  }
  (void)markRunning(ctx, project, id);
  logger_.Info("container started", {{"project", project}, {"container", id}});
  return {};
}

bool DockerExecutor::markRunning(const Context& ctx, const std::string& project, const std::string& containerID) {
  std::string job;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(project);
    // An exit handled already (or under way) has written or is writing the final status; a cancel must not
    // be overwritten.
    if (it == running_.end() || it->second.containerID != containerID || it->second.cancelled ||
        handling_.contains(containerID) || markingRunning_.contains(containerID)) {
      return false;
    }
    job = it->second.job;
    markingRunning_.insert(containerID);
  }
  if (!job.empty()) {
    if (auto updated = store_.UpdateProjectStatus(ctx, project, {job}, runningUpdate()); !updated) {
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
      if (auto updated = store_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
        logger_.Error("failed to update project status", {{"project", project}, {"error", updated.error()}});
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    markingRunning_.erase(containerID);
  }
  runningMarked_.notify_all();
  return true;
}

Status DockerExecutor::pullImage(const Context& ctx) {
  const std::string& policy = settings_.imagePullPolicy;
  if (policy == "never") return {};
  if (policy != "always") {
    if (docker_->ImageInspect(ctx, settings_.image)) {
      if (settings_.imageCacheTTL > Duration::zero()) markImageChecked(settings_.image, clock_.Now());
      return {};
    }
  }
  logger_.Info("pulling image", {{"image", settings_.image}});
  auto stream = docker_->ImagePull(ctx, settings_.image);
  if (!stream) return Fail(Error::WrapText(fmt::format("pull image {}: {}", settings_.image, stream.error().Text()), stream.error()));
  (void)drain(**stream);
  if (settings_.imageCacheTTL > Duration::zero()) markImageChecked(settings_.image, clock_.Now());
  (*stream)->Close();
  return {};
}

std::vector<std::string> DockerExecutor::buildEnvVars(const records::RenovateJob& job, bool discovery) {
  std::map<std::string, std::string> env{
      {"RENOVATE_LOG_FORMAT", "json"}, {"NODE_NO_WARNINGS", "1"}, {"RENOVATE_BASE_DIR", "/tmp/renovate"}};
  if (const auto& provider = job.Spec.Provider) {
    if (!provider->Name.empty()) env["RENOVATE_PLATFORM"] = provider->Name;
    if (!provider->Endpoint.empty()) env["RENOVATE_ENDPOINT"] = provider->Endpoint;
  }
  const auto& options = job.Status.ExecutionOptions;
  env["RENOVATE_LOG_LEVEL"] = (options && !options->Debug) ? "info" : "debug";
  if (discovery) {
    auto join = [](const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); };
    if (!job.Spec.DiscoveryFilters.empty()) env["RENOVATE_AUTODISCOVER_FILTER"] = join(job.Spec.DiscoveryFilters);
    if (!job.Spec.DiscoverTopics.empty()) env["RENOVATE_AUTODISCOVER_TOPICS"] = join(job.Spec.DiscoverTopics);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (name.starts_with("RENOVATE_") && !value.empty()) env[std::string(name)] = std::string(value);
  }
  // Without JSON logs nothing can be parsed, and the base directory is where the cache volume is mounted.
  for (const auto& [key, forced] : {std::pair{"RENOVATE_LOG_FORMAT", "json"}, std::pair{"RENOVATE_BASE_DIR", "/tmp/renovate"}}) {
    auto& value = env[key];
    if (value != forced) {
      DefaultLogger().Warn("ignoring env override for protected container envvar", {{"key", key}, {"forced", forced}});
      value = forced;
    }
  }
  for (const auto& extra : job.Spec.ExtraEnv) env[extra.Name] = extra.Value;

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::string DockerExecutor::sanitizeName(std::string_view name) {
  std::string out;
  out.reserve(std::min<std::size_t>(name.size(), 60));
  // The Engine accepts only [a-zA-Z0-9_.-] in container names: any other character ("/", ".", ":", " ",
  // and also "+", "@" or non-ASCII bytes that a forge or a discovery list may carry) becomes "-". Keeping
  // such a character would make every create of that project fail, leaving it scheduled for ever.
  for (char c : name.substr(0, 60)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += allowed ? c : '-';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Exit handling

void DockerExecutor::listenEvents(const Context& ctx) {
  // Only this instance's containers: another instance's exits are its own business. Containers of an older
  // version (without the instance label) that this instance adopted are finished by the reconcile pass.
  const docker::Filters filters{{"type", {"container"}},
                                {"event", {"die"}},
                                {"label", {std::string(kLabelType), fmt::format("{}={}", kLabelInstance, settings_.instance)}}};
  bool reconnecting = false;
  while (!ctx.Done()) {
    auto stream = docker_->Events(ctx, filters);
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
        if (event->Action != "die") continue;
        if (!exitHandlers_->Submit(ctx, [this, ctx, id = event->ActorID] { handleExitAndWake(ctx, id); })) return;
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

void DockerExecutor::handleExitAndWake(const Context& ctx, const std::string& containerID) {
  handleContainerExit(ctx, containerID);
  wake();
}

void DockerExecutor::handleContainerExit(const Context& ctx, const std::string& containerID) {
  // At shutdown an exit is left alone: the next start finds the container as an orphan and finishes it,
  // instead of a cancelled context turning every step into a failure.
  if (ctx.Done()) return;
  std::string project;
  {
    std::unique_lock lock(mu_);
    if (finished_.contains(containerID)) return;                  // handled and stored already
    if (!handling_.insert(containerID).second) return;            // someone else is finishing this exit
    // A "running" being written for this container lands before the final status, never after it.
    runningMarked_.wait(lock, [&] { return !markingRunning_.contains(containerID); });
    for (const auto& [name, slot] : running_) {
      if (slot.containerID == containerID) {
        project = name;
        break;
      }
    }
  }
  struct doneHandling {
    DockerExecutor* self;
    const std::string& id;
    ~doneHandling() {
      std::lock_guard lock(self->mu_);
      self->handling_.erase(id);
    }
  } done{this, containerID};

  // Shutdown may begin while the exit is handled: from then on nothing more is done (no report, no status, no
  // removal), so the next start finishes the exit whole instead of this handler half-finishing it.
  if (project.empty()) {
    auto info = docker_->ContainerInspect(ctx, containerID);
    if (ctx.Done()) return;
    if (!info) {
      logger_.Warn("cannot inspect exited container", {{"container", containerID}, {"error", info.error()}});
      return;
    }
    project = label(info->Labels, kLabelProject);
    if (project.empty()) return;
    if (!ownsContainer(ctx, containerID, info->Labels)) return;
  }

  auto info = docker_->ContainerInspect(ctx, containerID);
  if (ctx.Done()) return;
  if (!info) {
    if (Is(info.error(), docker::ErrNotFound()) && finishVanished(ctx, project, containerID)) return;
    logger_.Error("failed to inspect container", {{"container", containerID}, {"error", info.error()}});
    // Only this run's slot is freed: a newer run of the project keeps its own.
    std::lock_guard lock(mu_);
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == containerID) {
      running_.erase(it);
    }
    return;
  }
  const std::int64_t exitCode = info->State ? info->State->ExitCode : 0;
  const std::string job = label(info->Labels, kLabelJobName);

  const Time finishedAt = clock_.Now();
  Duration duration{};
  std::optional<std::string> durationText;
  const auto startedAt = ParseRFC3339(label(info->Labels, kLabelStartedAt));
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
    if (auto stored = store_.StoreProjectLogs(ctx, {job}, project, storedLog); !stored) {
      logger_.Error("failed to store project logs", {{"project", project}, {"error", stored.error()}});
      logStored = false;
    }
  }

  const resilience::Outcome outcome = classifyOutcome(exitCode, duration);
  // A cancelled run says nothing about the forge; an exit handled again was reported the first time.
  if (reporter_ && !cancelled && !reportedBefore) {
    reporter_->Report(project, source, outcome, duration, static_cast<int>(exitCode));
  }
  if (recorder_ && !reportedBefore) recorder_->ObserveContainerDuration(project, outcome.str(), duration);

  const records::RenovateProjectStatus status = cancelled       ? records::ProjectState::Cancelled
                                            : exitCode == 0 ? records::ProjectState::Completed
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
    if (parsed) {
      update.RenovateResultStatus = parsed->RenovateResultStatus;
      update.PRActivity = parsed->PRActivity;
      update.LogIssues = parsed->LogIssues;
    }
    records::RunHistoryEntry& run = update.History.emplace();
    run.ContainerID = containerID;
    run.StartedAt = startedAt.value_or(finishedAt);
    run.FinishedAt = finishedAt;
    if (startedAt) run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    run.ExitCode = exitCode;
    run.Status = status;
    if (!cancelled) run.Outcome = outcome.str();
    if (parsed) records::SetSummaryCounts(run, parsed->PRActivity, parsed->LogIssues);
    run.LogSize = static_cast<std::int64_t>(storedLog.size());
    run.LogSnippet = records::LogTail(storedLog);
    if (auto updated = store_.UpdateProjectStatus(ctx, project, {job}, update); !updated) {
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
  if (auto removed = docker_->ContainerRemove(ctx, containerID, {.Force = true}); !removed) {
    logger_.Warn("failed to remove container", {{"container", containerID}, {"error", removed.error()}});
  }
}

bool DockerExecutor::finishVanished(const Context& ctx, const std::string& project, const std::string& containerID) {
  runSlot slot;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(project);
    if (it == running_.end() || it->second.containerID != containerID) return false;
    slot = it->second;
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
    if (auto updated = store_.UpdateProjectStatus(ctx, project, {slot.job}, update); !updated) {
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

resilience::Outcome DockerExecutor::classifyOutcome(std::int64_t exitCode, Duration duration) const {
  if (exitCode == 0) return resilience::OutcomeSuccess;
  if (duration < settings_.failureMinRuntime) return resilience::OutcomeRapidFailure;
  return resilience::OutcomeSlowFailure;
}

bool DockerExecutor::isDockerMultiplexed(std::string_view data) {
  if (data.size() < 8) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (byte(0) != 1 && byte(0) != 2) return false;
  if (byte(1) != 0 || byte(2) != 0 || byte(3) != 0) return false;
  std::uint32_t size = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                       (std::uint32_t{byte(6)} << 8) | std::uint32_t{byte(7)};
  return size != 0 && size <= data.size() - 8;
}

Result<std::string> DockerExecutor::getContainerLogs(const Context& ctx, std::string_view containerID) {
  std::string out;
  auto read = readContainerLogs(ctx, containerID, [&out](std::string_view payload) -> Status {
    out.append(payload);
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

Status DockerExecutor::readContainerLogs(const Context& ctx, std::string_view containerID,
                                         const std::function<Status(std::string_view)>& sink) {
  auto stream = docker_->ContainerLogs(ctx, containerID, {.Stdout = true, .Stderr = true, .Follow = false});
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

// ---------------------------------------------------------------------------------------------------------
// Orphans, cancellation, live logs

void DockerExecutor::reconcileLoop(const Context& ctx) {
  // The first pass runs at once: what a crash left behind (a discovery container holds the forge token in
  // its environment) is cleaned up right after start-up, not a minute later.
  do {
    if (auto reconciled = reconcileOrphans(ctx); !reconciled) {
      logger_.Error("orphan reconciliation failed", {{"error", reconciled.error()}});
    }
  } while (ctx.SleepFor(kReconcileInterval));
}

Status DockerExecutor::reconcileOrphans(const Context& ctx) {
  // On the first pass, the runs the store holds as "running", read before the Engine's list so that a run
  // dispatched meanwhile is seen in the list or in `running`.
  const bool first = firstReconcile_.load();
  std::vector<std::pair<std::string, statestore::RenovateProjectStatus>> storedRunning;
  if (first) {
    auto jobs = store_.ListRenovateJobs(ctx);
    if (!jobs) return Fail(Error::Wrap("list jobs", jobs.error()));
    for (const auto& job : *jobs) {
      auto rows = store_.GetProjectsByStatus(ctx, job, records::ProjectState::Running);
      if (!rows) return Fail(Error::Wrap("list running projects", rows.error()));
      for (auto& row : *rows) storedRunning.emplace_back(job.Name, std::move(row));
    }
  }

  removeStrayDiscoveryContainers(ctx);

  // Every project container, so that those of an older version (without the instance label) are seen too;
  // only this instance's are kept.
  docker::ContainerListOptions options{.All = true,
                                       .Filters = {{"label", {fmt::format("{}={}", kLabelType, kTypeExecutor)}}}};
  auto listed = docker_->ContainerList(ctx, options);
  if (!listed) return Fail(Error::Wrap("list containers", listed.error()));
  std::unordered_set<std::string> listedIDs;
  for (const auto& c : *listed) listedIDs.insert(c.ID);
  {
    std::lock_guard lock(mu_);
    std::erase_if(reportedForeign_, [&](const std::string& id) { return !listedIDs.contains(id); });
  }
  std::vector<docker::ContainerSummary> mine;
  for (auto& c : *listed) {
    if (ownsContainer(ctx, c.ID, c.Labels)) mine.push_back(std::move(c));
  }

  std::unordered_set<std::string> known;
  std::unordered_set<std::string> finished;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project, slot] : running_) known.insert(slot.containerID);
    // Finished exits the Engine no longer lists cannot come back; the rest stay until they are gone.
    std::erase_if(finished_, [&](const std::string& id) { return !listedIDs.contains(id); });
    finished = finished_;
  }
  for (const auto& container : mine) {
    if (ctx.Done()) return {};
    if (known.contains(container.ID)) continue;
    if (finished.contains(container.ID)) {
      // Its exit is recorded; only the removal failed (or is under way).
      (void)docker_->ContainerRemove(ctx, container.ID, {.Force = true});
      continue;
    }
    const std::string project = label(container.Labels, kLabelProject);
    logger_.Warn("found orphaned container",
                 {{"container", shortID(container.ID)}, {"project", project}, {"state", container.State}});
    if (container.State == "running") {
      auto startedAt = ParseRFC3339(label(container.Labels, kLabelStartedAt));
      if (!startedAt) continue;  // reported only; it stays an orphan
      if (clock_.Now() - *startedAt <= settings_.jobTimeout) {
        if (project.empty()) continue;
        // The list may be stale: the container may have exited, and its exit been handled, since.
        auto fresh = docker_->ContainerInspect(ctx, container.ID);
        if (!fresh) continue;  // gone, or the Engine failed: the next pass looks again
        const std::string state = fresh->State ? fresh->State->Status : std::string();
        if (state == "exited" || state == "dead") {
          handleContainerExit(ctx, container.ID);
          continue;
        }
        if (state != "running") continue;
        const std::string job = label(container.Labels, kLabelJobName);
        {
          std::lock_guard lock(mu_);
          if (handling_.contains(container.ID) || finished_.contains(container.ID)) continue;
          running_[project] = runSlot{.containerID = container.ID, .job = job, .startedAt = startedAt};
        }
        (void)markRunning(ctx, project, container.ID);
        logger_.Info("re-adopted orphan container", {{"container", shortID(container.ID)}, {"project", project}});
        continue;
      }
      logger_.Warn("killing timed-out orphan container", {{"container", shortID(container.ID)}, {"project", project}});
      (void)docker_->ContainerKill(ctx, container.ID, "SIGKILL");
      continue;
    }
    if (container.State == "exited" || container.State == "dead") handleContainerExit(ctx, container.ID);
    if (container.State == "created") removeAbandonedContainer(ctx, container, project);
  }
  checkRunningContainers(ctx);
  if (first) {
    failRunsWithoutContainers(ctx, storedRunning, mine);
    firstReconcile_ = false;
  }
  return {};
}

bool DockerExecutor::ownsContainer(const Context& ctx, const std::string& containerID,
                                   const std::map<std::string, std::string>& labels) {
  if (auto it = labels.find(std::string(kLabelInstance)); it != labels.end()) return it->second == settings_.instance;
  // Made before containers carried the instance label: it belongs to the instance that holds its project.
  const std::string project = label(labels, kLabelProject);
  const std::string job = label(labels, kLabelJobName);
  if (!project.empty()) {
    auto routes = store_.ListWebhookRoutes(ctx, project);
    if (!routes) {
      // Not known now; the next pass asks again.
      logger_.Warn("cannot tell whose container it is", {{"container", shortID(containerID)}, {"error", routes.error()}});
      return false;
    }
    for (const auto& route : *routes) {
      if (route.HasProject && (job.empty() || route.Name == job)) return true;
    }
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = reportedForeign_.insert(containerID).second;
  }
  if (first) {
    logger_.Warn("leaving alone a container whose project this instance does not hold",
                 {{"container", shortID(containerID)}, {"project", project}, {"job", job}});
  }
  return false;
}

void DockerExecutor::failRunsWithoutContainers(
    const Context& ctx, const std::vector<std::pair<std::string, statestore::RenovateProjectStatus>>& stored,
    const std::vector<docker::ContainerSummary>& listed) {
  std::unordered_set<std::string> withContainer;
  for (const auto& c : listed) withContainer.insert(label(c.Labels, kLabelProject));
  // The rows were read before this pass finished the runs whose containers vanished: a run finished since is
  // not finished a second time (with a second history entry). Each job's running projects are read again, once.
  std::map<std::string, std::optional<std::unordered_set<std::string>>> stillRunning;
  for (const auto& [job, row] : stored) {
    if (withContainer.contains(row.Name)) continue;
    {
      std::lock_guard lock(mu_);
      if (running_.contains(row.Name)) continue;
    }
    auto [it, fresh] = stillRunning.try_emplace(job);
    if (fresh) {
      if (auto rows = store_.GetProjectsByStatus(ctx, {job}, records::ProjectState::Running)) {
        it->second.emplace();
        for (const auto& r : *rows) it->second->insert(r.Name);
      }
    }
    // When the second read failed, the first one counts.
    if (it->second && !it->second->contains(row.Name)) continue;
    logger_.Warn("running project has no container", {{"project", row.Name}, {"job", job}});
    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Failed;
    const Time now = clock_.Now();
    // The run started when "running" was written.
    if (!IsZero(row.LastRun)) update.Duration = FormatDuration(roundToSecond(now - row.LastRun));
    records::RunHistoryEntry& run = update.History.emplace();
    run.StartedAt = IsZero(row.LastRun) ? now : row.LastRun;
    run.FinishedAt = now;
    if (!IsZero(row.LastRun)) {
      run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.LastRun).count();
    }
    run.Status = update.Status;
    if (auto updated = store_.UpdateProjectStatus(ctx, row.Name, {job}, update); !updated) {
      logger_.Error("failed to update project status after exit", {{"project", row.Name}, {"error", updated.error()}});
    }
  }
}

// A process that dies between creating a container and starting it leaves the container behind in the state
// "created"; it never ran, so there is no run to finish, and nothing else would ever remove it. Containers this
// executor created itself are left alone: one of them may be on its way to being started.
void DockerExecutor::removeAbandonedContainer(const Context& ctx, const docker::ContainerSummary& container,
                                              const std::string& project) {
  auto createdAt = ParseRFC3339(label(container.Labels, kLabelStartedAt));
  if (!createdAt || *createdAt >= createdAt_) return;
  logger_.Warn("removing orphaned container that never started",
               {{"container", shortID(container.ID)}, {"project", project}});
  if (auto removed = docker_->ContainerRemove(ctx, container.ID, {.Force = true}); !removed) {
    logger_.Warn("failed to remove container", {{"container", container.ID}, {"error", removed.error()}});
  }
}

void DockerExecutor::checkRunningContainers(const Context& ctx) {
  std::vector<std::string> recorded;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project, slot] : running_) {
      if (!slot.containerID.empty() && !handling_.contains(slot.containerID)) recorded.push_back(slot.containerID);
    }
  }
  for (const auto& id : recorded) {
    if (ctx.Done()) return;
    auto info = docker_->ContainerInspect(ctx, id);
    if (!info) {
      if (!Is(info.error(), docker::ErrNotFound())) continue;  // the Engine failed; look again next time
    } else {
      const std::string state = info->State ? info->State->Status : std::string();
      if (state != "exited" && state != "dead") continue;
    }
    // Exited, or gone without a trace: the exit handling records either.
    handleContainerExit(ctx, id);
    wake();
  }
}

Status DockerExecutor::StopContainer(const Context& ctx, std::string_view project) {
  auto [id, found] = GetRunningContainerID(project);
  // A reservation has no container yet: there is nothing the Engine could stop.
  if (!found || id.empty()) return Fail(Errorf("no running container for project {}", project));
  return docker_->ContainerStop(ctx, id, static_cast<int>(wholeSeconds(settings_.gracePeriod)));
}

Status DockerExecutor::CancelRun(const Context&, std::string_view project) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(std::string(project));
    if (it == running_.end()) return Fail(Errorf("no running container for project {}", project));
    it->second.cancelled = true;
    id = it->second.containerID;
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
    if (auto stopped = docker_->ContainerStop(stopping, id, static_cast<int>(wholeSeconds(settings_.gracePeriod)));
        !stopped && !stopping.Done()) {
      logger_.Warn("failed to stop cancelled container", {{"project", project}, {"container", id}, {"error", stopped.error()}});
    }
    *done = true;
  }), done);
  return {};
}

void DockerExecutor::rewriteCancelled(const Context& ctx, const std::string& project, const std::string& containerID) {
  std::string job;
  {
    std::unique_lock lock(mu_);
    // A "running" write under way lands first.
    runningMarked_.wait(lock, [&] { return !markingRunning_.contains(containerID); });
    auto it = running_.find(project);
    // An exit being handled (or handled) records the final status itself.
    if (it == running_.end() || it->second.containerID != containerID || it->second.job.empty() ||
        handling_.contains(containerID) || finished_.contains(containerID)) {
      return;
    }
    job = it->second.job;
    markingRunning_.insert(containerID);
  }
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Cancelled;
  if (auto updated = store_.UpdateProjectStatus(ctx, project, {job}, update); !updated && !ctx.Done()) {
    logger_.Error("failed to update project status", {{"project", project}, {"error", updated.error()}});
  }
  {
    std::lock_guard lock(mu_);
    markingRunning_.erase(containerID);
  }
  runningMarked_.notify_all();
}

Result<std::unique_ptr<ReadCloser>> DockerExecutor::StreamContainerLogs(const Context& ctx,
                                                                       std::string_view containerID) {
  auto [feedCtx, cancel] = Context::WithCancel(ctx);
  auto stream =
      docker_->ContainerLogs(feedCtx, containerID, {.Stdout = true, .Stderr = true, .Follow = true, .Timestamps = false});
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

// ---------------------------------------------------------------------------------------------------------
// Image refresh

void DockerExecutor::markImageChecked(std::string_view reference, Time time) {
  std::lock_guard lock(mu_);
  imageCache_[std::string(reference)] = time;
}

Status DockerExecutor::RefreshImage(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Under "never" the image on the Engine is the operator's (often built locally under the same tag): a pull
  // would replace it with the registry's.
  if (settings_.imagePullPolicy == "never") return {};
  clientPuller puller(*docker_);
  return refreshImageWith(ctx, puller, *this, settings_.image);
}

Status DockerExecutor::refreshImageWith(const Context& ctx, imagePuller& puller, cacheUpdater& cache,
                                        std::string_view reference) {
  auto stream = puller.ImagePull(ctx, reference);
  if (!stream) {
    return Fail(Error::WrapText(fmt::format("refresh image {}: {}", reference, stream.error().Text()), stream.error()));
  }
  if (auto drained = drain(**stream); !drained) {
    (*stream)->Close();
    return Fail(
        Error::WrapText(fmt::format("drain image pull {}: {}", reference, drained.error().Text()), drained.error()));
  }
  cache.markImageChecked(reference, clock_.Now());
  (*stream)->Close();
  return {};
}

Result<std::string> DockerExecutor::LocalDigest(const Context& ctx) {
  auto image = docker_->ImageInspect(ctx, settings_.image);
  if (!image) {
    if (Is(image.error(), docker::ErrNotFound())) return std::string();
    return Fail(Error::WrapText(fmt::format("inspect local image {}: {}", settings_.image, image.error().Text()),
                                image.error()));
  }
  // An image pulled under several names (or from several registries) has one digest per repository; only the
  // configured repository's says what the registry's digest of the configured reference is compared with.
  const std::string wanted = normalisedRepository(settings_.image);
  for (const std::string& entry : image->RepoDigests) {
    auto at = entry.rfind('@');
    if (at == std::string::npos) continue;
    if (normalisedRepository(std::string_view(entry).substr(0, at)) == wanted) return entry.substr(at + 1);
  }
  return std::string();
}

std::string normalisedRepository(std::string_view reference) {
  if (auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos &&
                                        reference.find('/', colon) == std::string_view::npos) {
    reference = reference.substr(0, colon);
  }
  std::string_view domain = "docker.io";
  std::string_view path = reference;
  if (auto slash = reference.find('/'); slash != std::string_view::npos) {
    std::string_view first = reference.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      domain = first;
      path = reference.substr(slash + 1);
    }
  }
  if (domain == "index.docker.io" || domain == "registry-1.docker.io") domain = "docker.io";
  std::string out(domain);
  out += '/';
  if (domain == "docker.io" && path.find('/') == std::string_view::npos) out += "library/";
  out += path;
  return out;
}

}  // namespace brasklet::executor
