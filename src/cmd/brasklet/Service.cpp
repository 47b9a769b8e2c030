#include "cmd/brasklet/Service.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "cmd/brasklet/Backends.h"
#include "cmd/brasklet/Cycle.h"
#include "config/Config.h"
#include "core/Context.h"
#include "core/Duration.h"
#include "discovery/Agent.h"
#include "executor/Executor.h"
#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/Poller.h"
#include "imageupdate/Reference.h"
#include "metrics/Recorder.h"
#include "resilience/Manager.h"
#include "scheduler/ScheduleApprover.h"
#include "scheduler/Scheduler.h"
#include "server/Adapters.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "supervise/Supervise.h"
#include "webhook/Handler.h"

namespace brasklet::service {
namespace {

// Every connection and log stream costs a descriptor; the soft limit many systems start a process with
// (1024) is far below the connections the server admits, while the hard limit is not.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs a function on every way out of a scope.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Takes SIGTERM and SIGINT on a thread of its own from the first moment of start-up. The signals are blocked
// in every thread (the mask is set before any thread starts), so only this thread receives them. The first
// signal counts; later ones are taken and change nothing (a shutdown under way is not interrupted).
//
// During start-up a signal must not wait for start-up to finish (the Engine check may hang on an Engine that
// never answers): the start-up handler runs at once on this thread, and when start-up has still not ended
// `kStartupGrace` later the process ends with status 1 through the exit function.
class signalWatcher {
 public:
  static constexpr auto kStartupGrace = std::chrono::seconds(10);

  explicit signalWatcher(std::function<void(int)> exitFn)
      : exitFn_(std::move(exitFn)), thread_([this](std::stop_token stop) { watch(stop); }) {}
  ~signalWatcher() {
    thread_.request_stop();
    cv_.notify_all();
  }
  signalWatcher(const signalWatcher&) = delete;
  signalWatcher& operator=(const signalWatcher&) = delete;

  // Runs `handler` with the signal number once a signal arrives during start-up (at once if one has already
  // arrived); it runs on the watcher's thread, or on the caller's.
  void SetStartupHandler(std::function<void(int)> handler) {
    std::unique_lock lock(mu_);
    startupHandler_ = std::move(handler);
    if (signal_ != 0) startupHandler_(signal_);
  }
  // Start-up is over, one way or the other: no start-up handler runs any more, and no forced exit.
  void StartupEnded() {
    std::lock_guard lock(mu_);
    startupHandler_ = nullptr;
    startupEnded_ = true;
    cv_.notify_all();
  }
  // The number of the signal received, 0 when none has been.
  int Received() const {
    std::lock_guard lock(mu_);
    return signal_;
  }
  // Blocks until a signal arrives and returns its number.
  int Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return signal_ != 0; });
    return signal_;
  }

 private:
  void watch(std::stop_token stop) {
    const sigset_t set = terminationSignals();
    const timespec poll{0, 200'000'000};
    while (!stop.stop_requested()) {
      int signal = sigtimedwait(&set, nullptr, &poll);
      if (signal <= 0) continue;
      std::unique_lock lock(mu_);
      if (signal_ != 0) continue;
      signal_ = signal;
      cv_.notify_all();
      if (!startupHandler_ || startupEnded_) continue;
      startupHandler_(signal);
      if (!cv_.wait_for(lock, stop, kStartupGrace, [this] { return startupEnded_; }) && !stop.stop_requested()) {
        std::string line = fmt::format("fatal: start-up did not end within {} of signal {}\n",
                                       FormatDuration(kStartupGrace), signal);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        exitFn_(1);
      }
    }
  }

  std::function<void(int)> exitFn_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int signal_ = 0;                                // guarded by mu_
  bool startupEnded_ = false;                     // guarded by mu_
  std::function<void(int)> startupHandler_;       // guarded by mu_
  std::jthread thread_;  // last: started once the members above exist
};

// The executor as the poller's source of the local image digest.
class ExecutorDigester final : public imageupdate::LocalDigester {
 public:
  explicit ExecutorDigester(executor::Executor& executor) : executor_(executor) {}
  Result<std::string> LocalDigest(const Context& ctx) override { return executor_.LocalDigest(ctx); }

 private:
  executor::Executor& executor_;
};

Status parseImageReference(std::string_view reference) {
  auto parsed = imageupdate::Parse(reference);
  if (!parsed) return Fail(parsed.error());
  return {};
}

// This instance's name: BRASKLET_INSTANCE, else the name kept in the database, made there by the first start.
// It belongs to the data, so a restart (or a move to another host) keeps adopting the same containers.
Result<std::string> instanceName(const config::Config& cfg, statestore::SettingsStore& store) {
  if (!cfg.Instance.empty()) return cfg.Instance;
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(Error("random source failed"));
  std::string name = "brasklet-";
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(name), "{:02x}", b);
  return store.EnsureSetting("instance_name", name);
}

}  // namespace

LogLevel parseLogLevel(std::string_view text) {
  if (text == "debug") return LogLevel::Debug;
  if (text == "warn" || text == "warning") return LogLevel::Warn;
  if (text == "error") return LogLevel::Error;
  return LogLevel::Info;
}

Status run(const std::function<void(int)>& exitFn) {
  // Before anything can start a thread: every thread inherits this mask, so only the signal wait below ever
  // receives SIGTERM and SIGINT.
  sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalWatcher watcher(exitFn);
  // Start-up steps run under this token; a signal during start-up ends it (and the root token with it).
  auto [startupCtx, cancelStartup] = Context::WithCancel(Context::Background());
  auto interrupted = [&watcher]() -> std::optional<Error> {
    if (int signal = watcher.Received(); signal != 0) return Errorf("start-up interrupted by signal {}", signal);
    return std::nullopt;
  };

  raiseOpenFileLimit();

  // 1. Configuration.
  auto loaded = config::Load();
  if (!loaded) return Fail(Error::Wrap("failed to load config", loaded.error()));
  const config::Config cfg = *loaded;

  // 2. Validation, with the registry client's image reference parser.
  if (auto valid = config::Validate(&cfg, parseImageReference); !valid) {
    std::string line = fmt::format("invalid configuration: {}\n", valid.error().Text());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    exitFn(1);
    return Fail(valid.error());
  }

  // 3. Logger.
  Logger logger(std::make_shared<FdLogSink>(STDOUT_FILENO), parseLogLevel(cfg.LogLevel));
  SetDefaultLogger(logger);
  watcher.SetStartupHandler([&logger, cancel = cancelStartup](int signal) {
    logger.Info("received signal, shutting down", {{"signal", signal}});
    cancel();
  });
  // Declared after everything the handler uses, so it is cleared before they go away.
  ScopeExit endStartup([&watcher] { watcher.StartupEnded(); });

  // 4. Start line.
  logger.Info("brasklet starting", {{"platform", cfg.Platform},
                                    {"endpoint", cfg.PlatformEndpoint},
                                    {"image", cfg.RenovateImage},
                                    {"parallelism", cfg.Parallelism},
                                    {"cron", cfg.CronSchedule}});

  // 5. Metrics recorder.
  auto labelMode = metrics::ParseProjectLabelMode(cfg.MetricsProjectLabel);
  if (!labelMode) return Fail(Error::Wrap("invalid BRASKLET_METRICS_PROJECT_LABEL", labelMode.error()));
  auto recorderResult = metrics::Recorder::New(*labelMode);
  if (!recorderResult) return Fail(Error::Wrap("failed to create metrics recorder", recorderResult.error()));
  std::unique_ptr<metrics::Recorder> recorder = std::move(*recorderResult);
  logger.Info("metrics recorder created", {{"projectLabelMode", cfg.MetricsProjectLabel}});

  // 6. Resilience manager: the clock and random source stay the manager's own defaults.
  resilience::Config resilienceConfig;
  resilienceConfig.FailureMinRuntime = cfg.FailureMinRuntime;
  resilienceConfig.BackoffBase = cfg.BackoffBase;
  resilienceConfig.BackoffMax = cfg.BackoffMax;
  resilienceConfig.RapidFailWindow = cfg.RapidFailWindow;
  resilienceConfig.RapidFailThreshold = cfg.RapidFailThreshold;
  resilienceConfig.ReplayQueueCap = cfg.ReplayQueueCap;
  auto manager = std::make_unique<resilience::Manager>(resilienceConfig, logger);
  const resilience::Config effective = manager->Config();
  logger.Info("resilience manager created", {{"rapidFailThreshold", effective.RapidFailThreshold},
                                             {"rapidFailWindow", effective.RapidFailWindow},
                                             {"backoffBase", effective.BackoffBase},
                                             {"backoffMax", effective.BackoffMax}});

  // 7. State store: closed last, on every way out of run.
  if (auto stop = interrupted()) return Fail(*stop);
  auto opened = statestore::SQLiteStore::Open(
      cfg.SQLitePath, statestore::StoreSettings::FromEnvironment(cfg.HistoryKeep), logger);
  if (!opened) return Fail(Error::Wrap("failed to open state store", opened.error()));
  std::unique_ptr<statestore::SQLiteStore> store = std::move(*opened);
  ScopeExit closeStore([&store, &logger] {
    if (auto closed = store->Close(); !closed) {
      logger.Error("state store close error", {{"error", closed.error()}});
    }
  });
  logger.Info("state store opened", {{"path", cfg.SQLitePath}});

  // 8. Executor, reporting to the resilience manager and the metrics recorder.
  auto instance = instanceName(cfg, *store);
  if (!instance) return Fail(Error::Wrap("failed to determine instance name", instance.error()));
  executor::Settings settings;
  settings.instance = *instance;
  settings.maxLogBytes = cfg.MaxLogBytes;
  settings.image = cfg.RenovateImage;
  settings.network = cfg.ContainerNetwork;
  settings.cacheVolume = cfg.CacheVolume;
  settings.containerbaseCacheVolume = cfg.ContainerbaseCacheVolume;
  settings.parallelism = cfg.Parallelism;
  settings.jobTimeout = cfg.JobTimeout;
  settings.gracePeriod = cfg.GracePeriod;
  settings.imagePullPolicy = cfg.ImagePullPolicy;
  settings.imageCacheTTL = cfg.ImageCacheTTL;
  settings.failureMinRuntime = cfg.FailureMinRuntime;
  settings.limits = {.nanoCPUs = cfg.RunNanoCPUs, .memoryBytes = cfg.RunMemoryBytes};
  auto backend = NewRunBackend(cfg, logger);
  if (!backend) return Fail(Error::Wrap("failed to create docker executor", backend.error()));
  std::unique_ptr<executor::Executor> executor =
      executor::Executor::NewWithBackend(settings, std::move(*backend), *store, logger);
  executor->SetReporter(manager.get());
  executor->SetRecorder(recorder.get());

  // 9. Root cancellation token: cancelled on every way out of run, and by a signal during start-up.
  auto [rootCtx, cancelRoot] = Context::WithCancel(Context::Background());
  ScopeExit cancelOnExit([cancel = cancelRoot] { cancel(); });
  std::optional<Context::Registration> startupEndsRoot(startupCtx.OnDone([cancel = cancelRoot] { cancel(); }));

  // 10. Docker connectivity.
  if (auto pinged = executor->Ping(rootCtx); !pinged) {
    if (auto stop = interrupted()) return Fail(*stop);
    return Fail(Error::Wrap("docker connectivity check failed", pinged.error()));
  }
  logger.Info("docker connectivity verified");

  // 11. Discovery agent.
  std::unique_ptr<discovery::Agent> agent = discovery::Agent::New(*executor, *store, logger);

  // 12. Executor loops.
  if (auto stop = interrupted()) return Fail(*stop);
  if (auto started = executor->Start(rootCtx); !started) {
    return Fail(Error::Wrap("failed to start executor", started.error()));
  }
  // A start-up that fails from here on ends the process without the orderly shutdown: the executor's threads
  // end, but running Renovate containers are not stopped one by one with the grace period (the next start
  // adopts them).
  bool ready = false;
  ScopeExit haltOnFailure([&ready, &executor, cancel = cancelRoot] {
    if (ready) return;
    cancel();
    executor->Halt();
  });

  // Supervised loops run in threads of their own; they end with the root token and are joined before the
  // executor they call goes away.
  // The registry client and the poller are built at their own steps below but declared here, before the
  // loops: the poller's loop thread uses them until it is joined.
  std::unique_ptr<imageupdate::AnonymousAuth> registryAuth;
  std::unique_ptr<imageupdate::Client> registry;
  std::unique_ptr<ExecutorDigester> localDigest;
  std::unique_ptr<imageupdate::Poller> poller;
  std::vector<std::jthread> loops;
  ScopeExit joinLoops([&loops, cancel = cancelRoot] {
    cancel();
    loops.clear();
  });

  // 13. Runner image refresher. Under the pull policy "never" the image on the Engine is the operator's (often
  // built locally under the configured tag): nothing may replace it with the registry's.
  if (cfg.ImageCacheTTL <= Duration::zero()) {
    logger.Info("image refresher disabled (BRASKLET_IMAGE_CACHE_TTL=0)");
  } else if (cfg.ImagePullPolicy == "never") {
    logger.Info("image refresher disabled (BRASKLET_IMAGE_PULL_POLICY=never)");
  } else {
    loops.emplace_back([&, ctx = rootCtx] {
      supervise::Loop(ctx, logger, "image-refresher", cfg.ImageCacheTTL,
                      [&executor](const Context& tickCtx) { return executor->RefreshImage(tickCtx); },
                      {supervise::WithMetrics(recorder.get()), supervise::WithPerTickBody()});
    });
    logger.Info("image refresher started", {{"interval", cfg.ImageCacheTTL}});
  }

  // The run history's upkeep: runs older than the age limit leave it once an hour (and once at start), and the
  // stale gauges are counted afresh once a minute from the projects' last successes.
  loops.emplace_back([&, ctx = rootCtx] {
    auto sweep = [&store, &cfg, &logger](const Context& tickCtx) -> Status {
      auto dropped = store->PruneHistory(tickCtx, SystemClock::Instance().Now() - cfg.HistoryMaxAge);
      // Cut short by shutdown is not a failure: the next start sweeps again.
      if (!dropped && tickCtx.Done()) return {};
      if (!dropped) return Fail(Error::Wrap("prune run history", dropped.error()));
      if (*dropped > 0) logger.Info("pruned run history", {{"runs", *dropped}, {"maxAge", cfg.HistoryMaxAge}});
      return {};
    };
    if (auto st = sweep(ctx); !st && !ctx.Done()) logger.Warn("run history sweep failed", {{"error", st.error()}});
    supervise::Loop(ctx, logger, "history-sweeper", std::chrono::hours(1), sweep,
                    {supervise::WithMetrics(recorder.get()), supervise::WithPerTickBody()});
  });
  loops.emplace_back([&, ctx = rootCtx] {
    auto refresh = [&store, &cfg, &recorder](const Context& tickCtx) -> Status {
      auto counts = store->CountStaleProjects(tickCtx, SystemClock::Instance().Now() - cfg.StaleAfter);
      if (!counts && tickCtx.Done()) return {};
      if (!counts) return Fail(Error::Wrap("count stale projects", counts.error()));
      recorder->SetStaleProjects(*counts);
      return {};
    };
    if (auto st = refresh(ctx); !st && !ctx.Done()) logger.Warn("stale project count failed", {{"error", st.error()}});
    supervise::Loop(ctx, logger, "stale-projects", std::chrono::minutes(1), refresh,
                    {supervise::WithMetrics(recorder.get()), supervise::WithPerTickBody()});
  });

  // 14. Registry client with its anonymous token source.
  const std::string userAgent = fmt::format("brasklet/{}", kVersion);
  registryAuth = std::make_unique<imageupdate::AnonymousAuth>(imageupdate::HttpClient(), userAgent);
  registry = std::make_unique<imageupdate::Client>(userAgent, registryAuth.get());

  // 15. Image update poller.
  localDigest = std::make_unique<ExecutorDigester>(*executor);
  poller = std::make_unique<imageupdate::Poller>(imageupdate::PollerConfig{cfg.CheckUpdateRunnerImage, cfg.RenovateImage},
                                                 registry.get(), registry.get(), localDigest.get(), logger);
  if (cfg.CheckUpdateRunnerImage) {
    loops.emplace_back([&, ctx = rootCtx] {
      supervise::Loop(
          ctx, logger, "image-update-poller", cfg.ImageUpdatePollInterval,
          [&poller, &recorder](const Context& tickCtx) {
            Status polled = poller->Tick(tickCtx);
            const imageupdate::Status status = poller->Snapshot();
            recorder->SetImageUpdateAvailable(status.ConfiguredRef, status.UpdateAvailable);
            return polled;
          },
          {supervise::WithMetrics(recorder.get()), supervise::WithPerTickBody()});
    });
    logger.Info("image update poller started", {{"interval", cfg.ImageUpdatePollInterval}, {"image", cfg.RenovateImage}});
  } else {
    poller->MarkDisabled();
    logger.Info("image update poller disabled (BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false)");
  }

  // 16. Cron scheduler with the one entry "discovery+dispatch", and its schedule approver. Firings still running at
  // the way out are joined by the scheduler's destructor; the root token is cancelled before that, so they
  // end promptly.
  resilienceGate gate(*manager);
  recorderDispatchMetrics dispatchMetrics(*recorder);
  const scheduler::ScheduleApprover approver = scheduler::NewScheduleApprover(&gate, &dispatchMetrics, logger);
  std::unique_ptr<scheduler::Scheduler> cron = scheduler::Scheduler::New(logger);
  ScopeExit cancelBeforeJoiningFirings([cancel = cancelRoot] { cancel(); });
  auto cycle = [&, ctx = rootCtx] {
    runScheduledCycle(ctx, *agent, *store, *store, *executor, approver, logger, cfg.CronSkipDiscovery);
  };
  if (auto added = cron->AddFunc(cfg.CronSchedule, "discovery+dispatch", cycle); !added) {
    return Fail(Error::WrapText(
        fmt::format("failed to add cron schedule {}: {}", Quote(cfg.CronSchedule), added.error().Text()), added.error()));
  }
  cron->Start();

  // 17. HTTP server, with the webhook intake on its routes.
  webhook::Handler webhooks(*store, logger, cfg.MaxRequestBody);
  webhooks.SetResilience(manager.get());
  webhooks.SetOnScheduled([&executor] { executor->WakeDispatch(); });
  server::DockerExecutorAdapter executorAPI(*executor);
  server::ImageStatusAdapter<imageupdate::Poller> imageStatus(*poller);
  server::DiscoveryAdapter<discovery::Agent> discoveryAPI(*agent);
  server::NextRunFunc nextRun = [](std::string_view expression) {
    return scheduler::Scheduler::GetNextRunOnSchedule(expression);
  };
  auto httpServer = std::make_unique<server::Server>(*store, &discoveryAPI, std::move(nextRun), &executorAPI, logger,
                                                     std::string(kVersion), cfg.MaxRequestBody);
  httpServer->SetResilience(manager.get());
  httpServer->SetMetrics(recorder.get());
  httpServer->SetPoller(&imageStatus);
  httpServer->SetWebhook({
      .forgejo = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleForgejo(req, w); },
      .gitlab = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleGitLab(req, w); },
      .github = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleGitHub(req, w); },
      .schedule = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleSchedule(req, w); },
  });
  httpServer->SetAPIToken(cfg.APIToken);
  httpServer->SetLimits({.maxConnections = static_cast<std::size_t>(cfg.MaxConnections), .maxStreams = cfg.MaxStreams});
  httpServer->Start();

  // 18. Ready.
  if (auto stop = interrupted()) return Fail(*stop);
  watcher.StartupEnded();
  startupEndsRoot.reset();
  ready = true;
  logger.Info("operator started — waiting for signals");

  int signal = watcher.Wait();
  logger.Info("received signal, shutting down", {{"signal", signal}});

  // Shutdown. The listener goes first, so no request reaches a component that is stopping.
  {
    auto [deadline, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (auto stopped = httpServer->Shutdown(deadline); !stopped) {
      logger.Error("HTTP server shutdown error", {{"error", stopped.error()}});
    } else {
      logger.Info("HTTP server stopped");
    }
    release();
  }

  // The cron scheduler lets a running cycle finish (for up to 60 s) before the root token ends.
  cron->Stop();
  logger.Info("cron scheduler stopped");

  // The root token ends before the executor stops: its guarded loops then end quietly.
  cancelRoot();
  if (auto stopped = executor->Stop(); !stopped) {
    logger.Error("executor stop error", {{"error", stopped.error()}});
  } else {
    logger.Info("executor stopped");
  }
  logger.Info("shutdown complete");
  return {};
}

}  // namespace brasklet::service
