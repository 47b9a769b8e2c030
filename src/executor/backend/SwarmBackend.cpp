/*
 * Turns each run into a swarm service and works out its state afresh from the service, its tasks
 * and the nodes whenever it is asked. Create puts a run into watch_, and Inspect and List put
 * unfinished ones back; an exit stream sleeps on watch_, lists the services through runsOf and
 * lets Settle pick the ends to report. Stop and Kill store the run's final state and log in
 * ended_, which Inspect and Logs consult before the swarm. PullImage stores the digests that
 * Create pins, so it has to come before Create for the pin to apply.
 */
#include "executor/backend/SwarmBackend.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "executor/backend/SwarmRuns.h"

namespace brasklet::executor {

namespace {

using namespace std::chrono_literals;

// Ends a follow stream of a service's log once the run has ended: the Engine keeps following a service
// whose task is done, as long as the service exists.
class followedLog final : public ReadCloser {
 public:
  // A constructor cannot return a Result, so a failed open is kept in error_ for Logs to hand on;
  // no watcher is started then. The watcher keeps a reference to the backend, which therefore has
  // to outlive this stream.
  followedLog(const Context& parent, SwarmBackend& backend, docker::SwarmClient& swarm, std::string id,
              Duration interval)
      : id_(std::move(id)) {
    // A child context of its own lets the watcher end this one follow without cancelling the
    // caller's context.
    auto [ctx, cancel] = Context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    auto opened = swarm.ServiceLogs(ctx_, id_, {.Follow = true});
    if (!opened) {
      error_ = opened.error();
      return;
    }
    stream_ = std::move(*opened);
    watcher_ = std::jthread([this, &backend, interval](std::stop_token stop) {
      while (!stop.stop_requested() && ctx_.SleepFor(interval)) {
        auto info = backend.Inspect(ctx_, id_);
        // An error other than not-found may pass, so the loop tries again after the next interval.
        // Not-found means the service was removed and no more log can come, so it ends the follow
        // just as an exited run does.
        if (!info && !Is(info.error(), ErrNotFound())) continue;
        if (info && info->state != RunState::Exited) continue;
        // The last lines are on their way from the node: give them a moment before the follow ends.
        if (!ctx_.SleepFor(interval)) return;
        // Set before the cancel: cancelling can make a blocked Read fail at once, and Read reports
        // that failure as the end of the log only when it finds ended_ true.
        ended_ = true;
        cancel_();
        return;
      }
    });
  }
  ~followedLog() override { Close(); }

  std::optional<Error> error() const { return error_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!stream_) return std::size_t{0};
    auto n = stream_->Read(buf);
    // A failure after the watcher's cancel is the normal end of the log, so it reads as zero
    // bytes. If the caller's own context ends first, ended_ is still false and the error goes
    // through.
    if (!n && ended_) return std::size_t{0};
    return n;
  }
  void Close() override {
    // The cancel cuts short the watcher's sleep or Engine call, so the join does not have to sit
    // out the interval. After the join the thread touches no member any more, and a second Close
    // skips this block because the watcher is no longer joinable.
    if (watcher_.joinable()) {
      watcher_.request_stop();
      cancel_();
      watcher_.join();
    }
    if (stream_) stream_->Close();
  }

 private:
  std::string id_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<ReadCloser> stream_;
  std::optional<Error> error_;
  std::atomic<bool> ended_{false};
  std::jthread watcher_;
};

}  // namespace

const Error& ErrNotSwarmManager() {
  static const Error err = Error::Sentinel("swarm backend: this Engine is not a swarm manager");
  return err;
}

// The exit stream: polls the task list while runs are out and reports each run once it has ended.
class SwarmBackend::pollingExits final : public ExitStream {
 public:
  // Next is for one thread at a time, as pending_ and lastPoll_ have no lock; closed_ is atomic so
  // that Close can come from another thread.
  pollingExits(SwarmBackend& backend, const Context& ctx, std::vector<std::string> selectors)
      : backend_(backend), ctx_(ctx), filters_(labelFilters(selectors)) {
    // The wait in watch_ is on a condition variable, which a context's end does not wake by
    // itself; this hook notifies it so that Next returns the context's error.
    wake_ = ctx_.OnDone([this] { backend_.watch_.Notify(); });
  }
  ~pollingExits() override { Close(); }

  Result<RunExit> Next() override {
    for (;;) {
      if (!pending_.empty()) {
        RunExit exit = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return exit;
      }
      // Blocks while no run is out, so an idle backend makes no Engine calls. Exits left over from
      // the last poll are handed out above, before any new wait.
      if (auto waited = backend_.watch_.Wait(ctx_, closed_); !waited) return Fail(waited.error());
      // At most one poll per interval, however many runs end.
      if (auto wait = lastPoll_ + backend_.settings_.pollInterval - std::chrono::steady_clock::now(); wait > 0s) {
        if (!ctx_.SleepFor(std::chrono::duration_cast<Duration>(wait))) return Fail(*ctx_.Err());
      }
      // Taken before the poll, so the interval runs from start to start: with a 1 s interval and a
      // poll begun 400 ms ago, the next one waits 600 ms.
      lastPoll_ = std::chrono::steady_clock::now();
      if (auto polled = poll(); !polled) return Fail(polled.error());
    }
  }

  void Close() override {
    closed_.store(true);
    backend_.watch_.Notify();
  }

 private:
  Status poll() {
    // A failed listing returns before Settle, so the runs stay out and a later Next can still
    // report them.
    auto runs = backend_.runsOf(ctx_, filters_);
    if (!runs) return Fail(runs.error());
    auto settled = backend_.watch_.Settle(std::move(*runs));
    for (auto& exit : settled.ended) pending_.push_back(std::move(exit));
    // Runs ended by Stop or Kill are gone from the swarm; so are runs removed behind the backend's back,
    // which the caller finds vanished when it inspects them.
    for (const auto& id : settled.unlisted) {
      if (auto ended = backend_.ended_->Find(id)) {
        pending_.push_back({id, ended->info.exitCode, ended->info.labels, ended->info.exitReason});
      } else {
        pending_.push_back({id, 0, {}, {}});
      }
    }
    return {};
  }

  SwarmBackend& backend_;
  Context ctx_;
  docker::Filters filters_;
  Context::Registration wake_;
  std::vector<RunExit> pending_;
  std::chrono::steady_clock::time_point lastPoll_{};
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<SwarmBackend>> NewSwarmBackend(SwarmSettings settings, std::shared_ptr<SwarmEndedRuns> ended) {
  auto engine = docker::NewClientFromEnv();
  if (!engine) return Fail(engine.error());
  auto swarm = docker::SwarmClient::New(*engine);
  if (!swarm) return Fail(swarm.error());
  return std::make_shared<SwarmBackend>(std::move(*engine), std::move(*swarm), std::move(settings),
                                        SystemClock::Instance(), std::move(ended));
}

SwarmBackend::SwarmBackend(std::shared_ptr<docker::DockerClient> engine, std::shared_ptr<docker::SwarmClient> swarm,
                           SwarmSettings settings, const Clock& clock, std::shared_ptr<SwarmEndedRuns> ended)
    : engine_(std::move(engine)),
      swarm_(std::move(swarm)),
      settings_(std::move(settings)),
      clock_(clock),
      ended_(ended ? std::move(ended) : std::make_shared<SwarmEndedRuns>()) {}

SwarmBackend::~SwarmBackend() { watch_.Close(); }

// A reachable Engine is not enough: services can only be managed where the local node is active
// and has the control API, so a worker node fails here with ErrNotSwarmManager.
Status SwarmBackend::Ping(const Context& ctx) {
  if (auto pong = engine_->Ping(ctx); !pong) return Fail(pong.error());
  auto info = swarm_->Info(ctx);
  if (!info) return Fail(info.error());
  if (info->LocalNodeState != "active" || !info->ControlAvailable) return Fail(ErrNotSwarmManager());
  return {};
}

docker::ServiceCreateRequest SwarmBackend::createRequest(const RunSpec& spec) const {
  docker::ServiceCreateRequest request;
  request.Name = spec.name;
  request.Image = spec.image;
  request.Args = spec.command;
  request.Env = spec.env;
  request.Labels = spec.labels;
  request.User = spec.user;
  for (const auto& m : spec.mounts) request.Mounts.push_back({m.volume, m.target});
  // The local networks of a single Engine do not exist for a swarm's tasks: "bridge" (the container
  // default) means the swarm's default too.
  if (spec.network != "bridge" && spec.network != "default") request.Network = spec.network;
  request.Constraints = settings_.constraints;
  if (settings_.stopGracePeriod > Duration::zero()) request.StopGracePeriod = settings_.stopGracePeriod;
  request.NanoCPUs = spec.limits.nanoCPUs;
  request.MemoryBytes = spec.limits.memoryBytes;
  return request;
}

Result<RunHandle> SwarmBackend::Create(const Context& ctx, const RunSpec& spec) {
  auto request = createRequest(spec);
  // Every node pulls the image itself: the service pins the digest last resolved for the tag, so all runs
  // of one refresh run the same image.
  if (request.Image.find('@') == std::string::npos) {
    // The lock covers only the lookup, not the service creation below. With "sha256:ab" stored for
    // "runner:2", the service gets "runner:2@sha256:ab"; a tag never resolved goes out as it is.
    std::lock_guard lock(mu_);
    if (auto it = digests_.find(request.Image); it != digests_.end()) request.Image += "@" + it->second;
  }
  auto id = swarm_->ServiceCreate(ctx, request);
  if (!id) return Fail(id.error());
  // Puts the run out at once, which wakes exit streams that were waiting for something to poll.
  watch_.Add(*id);
  return RunHandle{*id};
}

Status SwarmBackend::Start(const Context&, std::string_view) { return {}; }

RunInfo SwarmBackend::runInfoOf(const docker::ServiceInfo& service, const std::vector<docker::TaskInfo>& tasks,
                                const std::vector<docker::NodeInfo>& nodes) const {
  return swarmRunInfo(service, tasks, nodes, clock_.Now(), settings_.jobTimeout);
}

void SwarmBackend::addReason(const Context& ctx, RunInfo& info, const std::vector<docker::TaskInfo>& tasks) {
  // Only a killed exit code without a reason is worth the extra Engine call; a reason already set,
  // such as a lost node, is kept.
  if (info.state != RunState::Exited || info.exitCode != kSwarmKilledExitCode || !info.exitReason.empty()) return;
  const docker::TaskInfo* task = newestTask(tasks, info.id);
  if (task == nullptr || task->ContainerID.empty()) return;
  // The task status does not say why its container was killed; the container does, on its own node. A
  // container on another node is not found here and its run keeps the exit code alone.
  auto container = engine_->ContainerInspect(ctx, task->ContainerID);
  if (container && container->State && container->State->OOMKilled) info.exitReason = std::string(kSwarmOOMKilled);
}

void SwarmBackend::watch(const RunInfo& info) {
  if (info.state == RunState::Exited) return;
  // The info may have been read before a Stop or Kill stored the run in ended_. Adding it again on
  // such old information could get its end reported a second time.
  if (ended_->Find(info.id)) return;
  watch_.Add(info.id);
}

Result<RunInfo> SwarmBackend::Inspect(const Context& ctx, std::string_view id) {
  // Comes first because the service of a run ended by removal is gone, and the swarm would answer
  // not-found for it.
  if (auto ended = ended_->Find(std::string(id))) return ended->info;
  auto service = swarm_->ServiceInspect(ctx, id);
  if (!service) return Fail(service.error());
  auto tasks = swarm_->TaskList(ctx, {{"service", {service->ID}}});
  if (!tasks) return Fail(tasks.error());
  auto nodes = swarm_->NodeList(ctx);
  if (!nodes) return Fail(nodes.error());
  RunInfo info = runInfoOf(*service, *tasks, *nodes);
  addReason(ctx, info, *tasks);
  watch(info);
  return info;
}

Result<std::vector<RunInfo>> SwarmBackend::runsOf(const Context& ctx, const docker::Filters& filters) {
  auto services = swarm_->ServiceList(ctx, filters);
  if (!services) return Fail(services.error());
  std::vector<RunInfo> out;
  // With no service there is nothing to match, so the task and node lists are not fetched.
  if (services->empty()) return out;
  // One task list and one node list serve all the services: ten runs cost three list calls, where
  // ten Inspect calls would make thirty.
  auto tasks = swarm_->TaskList(ctx, filters);
  if (!tasks) return Fail(tasks.error());
  auto nodes = swarm_->NodeList(ctx);
  if (!nodes) return Fail(nodes.error());
  out.reserve(services->size());
  for (const auto& service : *services) {
    out.push_back(runInfoOf(service, *tasks, *nodes));
    addReason(ctx, out.back(), *tasks);
  }
  return out;
}

Result<std::vector<RunInfo>> SwarmBackend::List(const Context& ctx, const std::vector<std::string>& selectors) {
  auto runs = runsOf(ctx, labelFilters(selectors));
  if (!runs) return Fail(runs.error());
  for (const auto& run : *runs) watch(run);
  for (auto& ended : ended_->Matching(selectors)) {
    // While endByRemoval is at work a run can be in ended_ and still be listed as a service. The
    // service's entry is kept then, so no ID appears twice.
    if (std::none_of(runs->begin(), runs->end(), [&](const RunInfo& r) { return r.id == ended.id; })) {
      runs->push_back(std::move(ended));
    }
  }
  return runs;
}

Result<std::unique_ptr<ExitStream>> SwarmBackend::Exits(const Context& ctx, const std::vector<std::string>& selectors) {
  if (watch_.Closed()) return Fail(Error("swarm backend is closed"));
  return std::unique_ptr<ExitStream>(std::make_unique<pollingExits>(*this, ctx, selectors));
}

// Polls this one run through Inspect and does not go through watch_, so it takes no exit away from
// the exit streams.
Result<RunExit> SwarmBackend::Wait(const Context& ctx, std::string_view id) {
  for (;;) {
    auto info = Inspect(ctx, id);
    if (!info) return Fail(info.error());
    if (info->state == RunState::Exited) {
      return RunExit{info->id, info->exitCode, std::move(info->labels), std::move(info->exitReason)};
    }
    if (!ctx.SleepFor(settings_.pollInterval)) return Fail(*ctx.Err());
  }
}

Result<std::unique_ptr<ReadCloser>> SwarmBackend::Logs(const Context& ctx, std::string_view id,
                                                       const LogRequest& request) {
  if (auto ended = ended_->Find(std::string(id))) {
    // Find returned a copy, so moving the log out leaves the stored one whole for the next reader.
    // A follow request gets the same finished text, as nothing can be added to it.
    return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::move(ended->log)));
  }
  if (!request.follow) return swarm_->ServiceLogs(ctx, id, {.Follow = false});
  auto followed = std::make_unique<followedLog>(ctx, *this, *swarm_, std::string(id), settings_.pollInterval);
  if (auto failed = followed->error()) return Fail(*failed);
  return std::unique_ptr<ReadCloser>(std::move(followed));
}

Status SwarmBackend::endByRemoval(const Context& ctx, std::string_view id, std::int64_t exitCode) {
  auto info = Inspect(ctx, id);
  if (!info) return Fail(info.error());
  // An ended run keeps its first result: a Kill after a Stop finds the run Exited in ended_ and
  // leaves the exit code at 143.
  if (info->state == RunState::Exited) return {};
  // The log goes with the service: what the run wrote so far is kept for the exit handling.
  std::string log;
  // A log that cannot be read does not hold up the stop; the run is then stored with an empty one.
  if (auto stream = swarm_->ServiceLogs(ctx, id, {.Follow = false})) {
    if (auto all = ReadAll(**stream)) log = std::move(*all);
  }
  const std::string key = info->id;
  RunInfo ended = *info;
  ended.state = RunState::Exited;
  ended.rawState = "shutdown";
  ended.exitCode = exitCode;
  // Stored before the service is removed, so that there is no moment when the run is in neither
  // place. If the removal fails, the entry is taken back and the run shows its live state again. A
  // service already gone counts as removed.
  ended_->Put(key, {std::move(ended), std::move(log)});
  if (auto removed = swarm_->ServiceRemove(ctx, id); !removed && !Is(removed.error(), docker::ErrNotFound())) {
    ended_->Erase(key);
    return removed;
  }
  watch_.Notify();
  return {};
}

// The grace argument is not used: the period is fixed on the service when createRequest builds it.
// Stop and Kill differ only in the exit code they store.
Status SwarmBackend::Stop(const Context& ctx, std::string_view id, std::optional<Duration>) {
  return endByRemoval(ctx, id, kSwarmStoppedExitCode);
}

Status SwarmBackend::Kill(const Context& ctx, std::string_view id) { return endByRemoval(ctx, id, kSwarmKilledExitCode); }

Status SwarmBackend::Remove(const Context& ctx, std::string_view id) {
  const bool known = ended_->Erase(std::string(id));
  // Takes the run out without reporting an end, so exit streams stay silent about it unless a poll
  // settled it earlier.
  watch_.Forget(std::string(id));
  auto removed = swarm_->ServiceRemove(ctx, id);
  // After a Stop or Kill the service is already gone, so not-found is success for a run that was
  // in ended_. For an unknown ID the error is passed on.
  if (!removed && known && Is(removed.error(), docker::ErrNotFound())) return {};
  return removed;
}

// A service's task starts by itself once placed: one not placed yet is removed, one whose task runs or ran is not.
Status SwarmBackend::RemoveUnstarted(const Context& ctx, std::string_view id) {
  auto info = Inspect(ctx, id);
  if (!info) return Fail(info.error());
  // A run ended by Stop or Kill shows as Exited here, so it too is refused with a conflict, and
  // its stored log stays.
  if (info->state != RunState::Created) {
    return Fail(Error::WrapText(fmt::format("run {} has started", id), ErrConflict()));
  }
  return Remove(ctx, id);
}

Result<ImageInfo> SwarmBackend::InspectImage(const Context& ctx, std::string_view reference) {
  {
    std::lock_guard lock(mu_);
    if (auto it = digests_.find(std::string(reference)); it != digests_.end()) {
      // The image ID stays empty, since the registry lookup gave only a digest; callers have to
      // compare by the repository digest.
      return ImageInfo{{}, {repositoryOf(reference) + "@" + it->second}};
    }
  }
  // Not resolved yet: the image as the manager node holds it (each node has its own copy).
  auto image = engine_->ImageInspect(ctx, reference);
  if (!image) return Fail(image.error());
  return ImageInfo{image->ID, image->RepoDigests};
}

Result<std::unique_ptr<ReadCloser>> SwarmBackend::PullImage(const Context& ctx, std::string_view reference) {
  auto digest = swarm_->DistributionDigest(ctx, reference);
  if (!digest) return Fail(Error::Wrap(fmt::format("pull {}", reference), digest.error()));
  {
    std::lock_guard lock(mu_);
    // A later pull of the same tag replaces the digest for services created from then on; existing
    // services keep theirs. A failed lookup returns above and leaves the old digest in use.
    digests_[std::string(reference)] = *digest;
  }
  // Nothing is downloaded here, so the caller gets a progress stream that ends at once.
  return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(std::string()));
}

Status SwarmBackend::Close() {
  // Only the first call gets past this line, so the Engine client is closed once and later calls
  // succeed without doing anything.
  if (!watch_.Close()) return {};
  return engine_->Close();
}

// Counts only polls that reached Settle: a failed listing, List and Wait add nothing.
std::uint64_t SwarmBackend::taskPolls() const { return watch_.Polls(); }

}  // namespace brasklet::executor
