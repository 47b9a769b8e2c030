#include "cmd/brasklet/Application.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cmd/brasklet/Backends.h"
#include "cmd/brasklet/Service.h"
#include "cmd/brasklet/UpkeepLoops.h"
#include "core/Duration.h"
#include "core/Encoding.h"
#include "core/Time.h"
#include "docker/DockerClient.h"
#include "executor/CacheBudget.h"
#include "imageupdate/Reference.h"
#include "supervise/Supervise.h"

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
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  return store.EnsureSetting("instance_name", "brasklet-" + *suffix);
}

}  // namespace

Application::Application(std::function<void(int)> exitFn) : exitFn_(std::move(exitFn)), watcher_(exitFn_) {
  std::tie(startupCtx_, cancelStartup_) = Context::WithCancel(Context::Background());
}

Application::~Application() = default;

std::optional<Error> Application::interrupted() const {
  if (int signal = watcher_.Received(); signal != 0) return Errorf("start-up interrupted by signal {}", signal);
  return std::nullopt;
}

Status Application::Start() {
  raiseOpenFileLimit();
  if (auto loaded = loadConfig(); !loaded) return loaded;
  startLogging();
  if (auto made = makeRecorder(); !made) return made;
  makeResilienceManager();
  if (auto opened = openStore(); !opened) return opened;
  if (auto made = makeExecutor(); !made) return made;
  makeRootToken();
  if (auto pinged = checkDocker(); !pinged) return pinged;
  if (auto started = startImageRollout(); !started) return started;
  agent_ = discovery::Agent::New(*executor_, *store_, logger_);
  agent_->SetOnScheduled([this] { executor_->WakeDispatch(); });
  if (auto started = startExecutor(); !started) return started;
  startUpkeepLoops();
  startImageUpdatePoller();
  if (auto started = startCron(); !started) return started;
  startServer();

  // Ready.
  if (auto stop = interrupted()) return Fail(*stop);
  watcher_.StartupEnded();
  startupEndsRoot_.reset();
  haltOnFailure_.Dismiss();
  logger_.Info("operator started — waiting for signals");
  return {};
}

// Configuration, then its validation with the registry client's image reference parser.
Status Application::loadConfig() {
  auto loaded = config::Load();
  if (!loaded) return Fail(Error::Wrap("failed to load config", loaded.error()));
  cfg_ = *loaded;
  if (auto valid = config::Validate(&cfg_, parseImageReference); !valid) {
    std::string line = fmt::format("invalid configuration: {}\n", valid.error().Text());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    exitFn_(1);
    return Fail(valid.error());
  }
  return {};
}

// The logger, the start-up signal handler that logs through it, and the start line.
void Application::startLogging() {
  logger_ = Logger(std::make_shared<FdLogSink>(STDOUT_FILENO), parseLogLevel(cfg_.LogLevel));
  SetDefaultLogger(logger_);
  watcher_.SetStartupHandler([this, cancel = cancelStartup_](int signal) {
    logger_.Info("received signal, shutting down", {{"signal", signal}});
    cancel();
  });
  endStartup_.Arm([this] { watcher_.StartupEnded(); });

  logger_.Info("brasklet starting", {{"platform", cfg_.Platform},
                                     {"endpoint", cfg_.PlatformEndpoint},
                                     {"image", cfg_.RenovateImage},
                                     {"parallelism", cfg_.Parallelism},
                                     {"cron", cfg_.CronSchedule}});
}

Status Application::makeRecorder() {
  auto labelMode = metrics::ParseProjectLabelMode(cfg_.MetricsProjectLabel);
  if (!labelMode) return Fail(Error::Wrap("invalid BRASKLET_METRICS_PROJECT_LABEL", labelMode.error()));
  auto recorder = metrics::Recorder::New(*labelMode);
  if (!recorder) return Fail(Error::Wrap("failed to create metrics recorder", recorder.error()));
  recorder_ = std::move(*recorder);
  logger_.Info("metrics recorder created", {{"projectLabelMode", cfg_.MetricsProjectLabel}});
  return {};
}

// The clock and random source stay the manager's own defaults.
void Application::makeResilienceManager() {
  resilience::Config resilienceConfig;
  resilienceConfig.FailureMinRuntime = cfg_.FailureMinRuntime;
  resilienceConfig.BackoffBase = cfg_.BackoffBase;
  resilienceConfig.BackoffMax = cfg_.BackoffMax;
  resilienceConfig.RapidFailWindow = cfg_.RapidFailWindow;
  resilienceConfig.RapidFailThreshold = cfg_.RapidFailThreshold;
  resilienceConfig.ReplayQueueCap = cfg_.ReplayQueueCap;
  manager_ = std::make_unique<resilience::Manager>(resilienceConfig, logger_);
  const resilience::Config effective = manager_->Config();
  logger_.Info("resilience manager created", {{"rapidFailThreshold", effective.RapidFailThreshold},
                                              {"rapidFailWindow", effective.RapidFailWindow},
                                              {"backoffBase", effective.BackoffBase},
                                              {"backoffMax", effective.BackoffMax}});
}

Status Application::openStore() {
  if (auto stop = interrupted()) return Fail(*stop);
  auto opened = statestore::SQLiteStore::Open(
      cfg_.SQLitePath, statestore::StoreSettings::FromConfig(cfg_), logger_);
  if (!opened) return Fail(Error::Wrap("failed to open state store", opened.error()));
  store_ = std::move(*opened);
  closeStore_.Arm([this] {
    if (auto closed = store_->Close(); !closed) {
      logger_.Error("state store close error", {{"error", closed.error()}});
    }
  });
  logger_.Info("state store opened", {{"path", cfg_.SQLitePath}});
  return {};
}

// The executor, reporting to the resilience manager and the metrics recorder.
Status Application::makeExecutor() {
  auto instance = instanceName(cfg_, *store_);
  if (!instance) return Fail(Error::Wrap("failed to determine instance name", instance.error()));
  executor::Settings settings;
  settings.instance = *instance;
  instance_ = *instance;
  settings.maxLogBytes = cfg_.MaxLogBytes;
  settings.image = cfg_.RenovateImage;
  settings.network = cfg_.ContainerNetwork;
  settings.cacheVolume = cfg_.CacheVolume;
  settings.containerbaseCacheVolume = cfg_.ContainerbaseCacheVolume;
  settings.parallelism = cfg_.Parallelism;
  settings.batchSize = cfg_.BatchSize;
  settings.jobTimeout = cfg_.JobTimeout;
  settings.gracePeriod = cfg_.GracePeriod;
  settings.imagePullPolicy = cfg_.ImagePullPolicy;
  settings.imageCacheTTL = cfg_.ImageCacheTTL;
  settings.failureMinRuntime = cfg_.FailureMinRuntime;
  settings.limits = {.nanoCPUs = cfg_.RunNanoCPUs, .memoryBytes = cfg_.RunMemoryBytes};
  auto backend = NewRunBackend(cfg_, logger_);
  if (!backend) return Fail(Error::Wrap("failed to create docker executor", backend.error()));
  executorReporter_ = std::make_unique<ResilienceReporterAdapter>(*manager_);
  executorMetrics_ = std::make_unique<ContainerMetricsAdapter>(*recorder_);
  executorForgeGate_ = std::make_unique<ForgeGateAdapter>(manager_->Forges());
  executor_ = executor::Executor::NewWithBackend(settings, std::move(*backend), *store_, logger_);
  executor_->SetReporter(executorReporter_.get());
  executor_->SetRecorder(executorMetrics_.get());
  executor_->SetForgeGate(executorForgeGate_.get());
  return {};
}

// The root token: ended on every way out, and by a signal during start-up.
void Application::makeRootToken() {
  std::tie(rootCtx_, cancelRoot_) = Context::WithCancel(Context::Background());
  cancelRootOnExit_.Arm([cancel = cancelRoot_] { cancel(); });
  startupEndsRoot_.emplace(startupCtx_.OnDone([cancel = cancelRoot_] { cancel(); }));
}

Status Application::checkDocker() {
  if (auto pinged = executor_->Ping(rootCtx_); !pinged) {
    if (auto stop = interrupted()) return Fail(*stop);
    return Fail(Error::Wrap("docker connectivity check failed", pinged.error()));
  }
  logger_.Info("docker connectivity verified");
  return {};
}

// The image in force, read from the store (or, at the first start, the image the tag names), pinned in the
// executor before it runs anything; the executor tells the rollout of every pull of the tag and of every
// trial run's end.
Status Application::startImageRollout() {
  if (auto stop = interrupted()) return Fail(*stop);
  trialRunner_ = std::make_unique<rollout::ExecutorTrialRunner>(*executor_);
  rolloutMetrics_ = std::make_unique<RolloutMetricsAdapter>(*recorder_);
  rollout::Settings settings;
  settings.policy = cfg_.ImageRollout;
  settings.canarySize = cfg_.CanarySize;
  rollout_ = std::make_unique<rollout::ImageRollout>(settings, *trialRunner_, *store_, store_->Trials(), *store_,
                                                     logger_);
  rollout_->SetMetrics(rolloutMetrics_.get());
  executor_->SetImageObserver(rollout_.get());
  executor_->SetTrialSink(rollout_.get());
  if (auto started = rollout_->Start(rootCtx_); !started) {
    return Fail(Error::Wrap("failed to start image rollout", started.error()));
  }
  return {};
}

// The executor's loops; from here on a failed start-up halts them (see haltOnFailure_).
Status Application::startExecutor() {
  if (auto stop = interrupted()) return Fail(*stop);
  if (auto started = executor_->Start(rootCtx_); !started) {
    return Fail(Error::Wrap("failed to start executor", started.error()));
  }
  haltOnFailure_.Arm([this, cancel = cancelRoot_] {
    cancel();
    executor_->Halt();
  });
  return {};
}

// The runner image refresher, then the run history's upkeep: runs older than the age limit leave it once an
// hour (and once at start), and the stale gauges are counted afresh once a minute from the projects' last
// successes. Under the pull policy "never" the image on the Engine is the operator's (often built locally under
// the configured tag): nothing may replace it with the registry's.
void Application::startUpkeepLoops() {
  joinLoops_.Arm([this, cancel = cancelRoot_] {
    cancel();
    loops_.clear();
  });
  if (cfg_.ImageCacheTTL <= Duration::zero()) {
    logger_.Info("image refresher disabled (BRASKLET_IMAGE_CACHE_TTL=0)");
  } else if (cfg_.ImagePullPolicy == "never") {
    logger_.Info("image refresher disabled (BRASKLET_IMAGE_PULL_POLICY=never)");
  } else {
    loops_.emplace_back([this, ctx = rootCtx_] {
      supervise::Loop(ctx, logger_, "image-refresher", cfg_.ImageCacheTTL,
                      [this](const Context& tickCtx) { return executor_->RefreshImage(tickCtx); },
                      {supervise::WithMetrics(recorder_.get()), supervise::WithPerTickBody()});
    });
    logger_.Info("image refresher started", {{"interval", cfg_.ImageCacheTTL}});
  }

  startCacheBudget();
  loops_.emplace_back([ctx = rootCtx_, space = DatabaseSpace(cfg_.SQLitePath, *recorder_, logger_)]() mutable {
    space.Run(ctx);
  });

  // The trials of candidate images: a step every 10 s (a trial run waits for a free slot like any run).
  if (cfg_.ImageRollout != rollout::kPolicyImmediate) {
    loops_.emplace_back([this, ctx = rootCtx_] {
      supervise::Loop(ctx, logger_, "image-rollout", std::chrono::seconds(10),
                      [this](const Context& tickCtx) { return rollout_->Tick(tickCtx); },
                      {supervise::WithMetrics(recorder_.get()), supervise::WithPerTickBody()});
    });
    logger_.Info("image trials started", {{"policy", cfg_.ImageRollout}, {"canarySize", cfg_.CanarySize}});
  }

  loops_.emplace_back(
      [ctx = rootCtx_, pruning = HistoryPruning(*store_, cfg_.HistoryMaxAge, SystemClock::Instance(), logger_),
       metrics = recorder_.get()]() mutable { pruning.Run(ctx, metrics); });
  loops_.emplace_back(
      [ctx = rootCtx_,
       count = StaleProjectCount(*store_, *recorder_, cfg_.StaleAfter, SystemClock::Instance(), logger_)]() mutable {
        count.Run(ctx);
      });
}

// The cache volumes' budget, measured every 10 minutes through the Engine the runs use. It asks the Engine
// on a client of its own: the helper containers it starts are not runs of the run backend (on a swarm they
// still run on the Engine the service talks to, beside the volumes of that node).
void Application::startCacheBudget() {
  auto engine = docker::NewClientFromEnv();
  if (!engine) {
    logger_.Warn("cache budget disabled: no docker client", {{"error", engine.error()}});
    return;
  }
  executor::CacheBudgetSettings settings{
      .volumes = {cfg_.CacheVolume.empty() ? std::string("renovate-cache") : cfg_.CacheVolume,
                  cfg_.ContainerbaseCacheVolume.empty() ? std::string("renovate-containerbase-cache")
                                                        : cfg_.ContainerbaseCacheVolume},
      .maxBytes = cfg_.CacheMaxBytes,
      .image = cfg_.RenovateImage,
      .instance = instance_};
  cacheMetrics_ = std::make_unique<CacheMetricsAdapter>(*recorder_);
  executor::Executor& executor = *executor_;
  loops_.emplace_back([ctx = rootCtx_, metrics = recorder_.get(),
                       budget = executor::CacheBudget(std::move(settings), std::move(*engine),
                                                      [&executor] { return executor.RunningProjects(); },
                                                      cacheMetrics_.get(), logger_)]() mutable {
    budget.Run(ctx, metrics);
  });
  if (cfg_.CacheMaxBytes > 0) {
    logger_.Info("cache budget started", {{"budgetBytes", cfg_.CacheMaxBytes}, {"interval", executor::CacheBudget::kInterval}});
  } else {
    logger_.Info("cache budget disabled (BRASKLET_CACHE_MAX_SIZE=0); cache volume sizes are still measured");
  }
}

// The registry client with its anonymous token source, and the image update poller on it.
void Application::startImageUpdatePoller() {
  userAgent_ = fmt::format("brasklet/{}", kVersion);
  registryAuth_ = std::make_unique<imageupdate::AnonymousAuth>(imageupdate::HttpClient(), userAgent_);
  registry_ = std::make_unique<imageupdate::Client>(userAgent_, registryAuth_.get());

  localDigest_ = std::make_unique<ExecutorDigester>(*executor_);
  poller_ = std::make_unique<imageupdate::Poller>(imageupdate::PollerConfig{cfg_.CheckUpdateRunnerImage, cfg_.RenovateImage},
                                                  registry_.get(), registry_.get(), localDigest_.get(), logger_);
  if (cfg_.CheckUpdateRunnerImage) {
    loops_.emplace_back(
        [ctx = rootCtx_,
         polling = ImageUpdatePolling(*poller_, *recorder_, cfg_.ImageUpdatePollInterval, logger_)]() mutable {
          polling.Run(ctx);
        });
    logger_.Info("image update poller started", {{"interval", cfg_.ImageUpdatePollInterval}, {"image", cfg_.RenovateImage}});
  } else {
    poller_->MarkDisabled();
    logger_.Info("image update poller disabled (BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false)");
  }
}

// The cron scheduler with the one entry "discovery+dispatch", and its schedule approver.
Status Application::startCron() {
  gate_ = std::make_unique<resilienceGate>(*manager_);
  dispatchMetrics_ = std::make_unique<recorderDispatchMetrics>(*recorder_);
  approver_.emplace(scheduler::NewScheduleApprover(gate_.get(), dispatchMetrics_.get(), logger_));
  cron_ = scheduler::Scheduler::New(logger_);
  cancelBeforeJoiningFirings_.Arm([cancel = cancelRoot_] { cancel(); });
  auto cycle = [this, ctx = rootCtx_] {
    runScheduledCycle(ctx, *agent_, *store_, *store_, *executor_, *approver_, logger_, cfg_.CronSkipDiscovery);
  };
  if (auto added = cron_->AddFunc(cfg_.CronSchedule, "discovery+dispatch", cycle); !added) {
    return Fail(Error::WrapText(
        fmt::format("failed to add cron schedule {}: {}", Quote(cfg_.CronSchedule), added.error().Text()), added.error()));
  }
  cron_->Start();
  return {};
}

// The HTTP server, with the webhook intake on its routes.
void Application::startServer() {
  webhooks_ = std::make_unique<webhook::Handler>(*store_, logger_, cfg_.MaxRequestBody);
  webhooks_->SetResilience(manager_.get());
  webhooks_->SetOnScheduled([this] { executor_->WakeDispatch(); });
  webhookDiscovery_ = std::make_unique<WebhookDiscoveryAdapter>(*agent_, *store_);
  webhooks_->SetDiscovery(webhookDiscovery_.get());
  executorAPI_ = std::make_unique<ExecutorAPIAdapter>(*executor_);
  imageStatus_ = std::make_unique<ImageStatusAdapter>(*poller_);
  discoveryAPI_ = std::make_unique<DiscoveryAdapter>(*agent_);
  resilienceAPI_ = std::make_unique<ResilienceAPIAdapter>(*manager_);
  server::NextRunFunc nextRun = [](std::string_view expression) {
    return scheduler::Scheduler::GetNextRunOnSchedule(expression);
  };
  httpServer_ = std::make_unique<server::Server>(*store_, discoveryAPI_.get(), std::move(nextRun), executorAPI_.get(),
                                                 logger_, std::string(kVersion), cfg_.MaxRequestBody);
  httpServer_->SetResilience(resilienceAPI_.get());
  httpServer_->SetMetrics(recorder_.get());
  httpServer_->SetPoller(imageStatus_.get());
  rolloutControl_ = std::make_unique<RolloutControlAdapter>(*rollout_, store_->Trials());
  httpServer_->SetImageRollout(rolloutControl_.get());
  webhook::Handler& webhooks = *webhooks_;
  httpServer_->SetWebhook({
      .forgejo = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleForgejo(req, w); },
      .gitlab = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleGitLab(req, w); },
      .github = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleGitHub(req, w); },
      .schedule = [&webhooks](http::Request& req, http::ResponseWriter& w) { webhooks.HandleSchedule(req, w); },
  });
  httpServer_->SetAPIToken(cfg_.APIToken);
  httpServer_->SetAllowedHosts(cfg_.AllowedHosts);
  httpServer_->SetLimits({.maxConnections = static_cast<std::size_t>(cfg_.MaxConnections), .maxStreams = cfg_.MaxStreams});
  httpServer_->Start();
}

void Application::WaitForSignal() {
  int signal = watcher_.Wait();
  logger_.Info("received signal, shutting down", {{"signal", signal}});
}

void Application::Stop() {
  // The listener goes first, so no request reaches a component that is stopping.
  {
    auto [deadline, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (auto stopped = httpServer_->Shutdown(deadline); !stopped) {
      logger_.Error("HTTP server shutdown error", {{"error", stopped.error()}});
    } else {
      logger_.Info("HTTP server stopped");
    }
    release();
  }

  // The cron scheduler lets a running cycle finish (for up to 60 s) before the root token ends.
  cron_->Stop();
  logger_.Info("cron scheduler stopped");

  // The root token ends before the executor stops: its guarded loops then end quietly.
  cancelRoot_();
  if (auto stopped = executor_->Stop(); !stopped) {
    logger_.Error("executor stop error", {{"error", stopped.error()}});
  } else {
    logger_.Info("executor stopped");
  }
  logger_.Info("shutdown complete");
}

}  // namespace brasklet::service
