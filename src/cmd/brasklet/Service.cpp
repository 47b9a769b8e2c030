#include "cmd/brasklet/Service.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/Config.h"
#include "core/Context.h"
#include "core/Duration.h"
#include "supervise/Supervise.h"

namespace brasklet::service {
namespace {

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

// Blocks until SIGTERM or SIGINT arrives and returns its number. The signals are blocked in every thread
// (the mask is set before any thread starts), so they wait here as pending signals: the first is taken, a
// second one during the shutdown stays pending and changes nothing.
int waitForSignal() {
  sigset_t set = terminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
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

  // 1. Configuration.
  auto loaded = config::Load();
  if (!loaded) return Fail(Error::Wrap("failed to load config", loaded.error()));
  const config::Config cfg = *loaded;

  // 2. Validation. The registry's reference parser joins here once the image watch exists.
  if (auto valid = config::Validate(&cfg, nullptr); !valid) {
    std::string line = fmt::format("invalid configuration: {}\n", valid.error().Text());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    exitFn(1);
    return Fail(valid.error());
  }

  // 3. Logger.
  Logger logger(std::make_shared<FdLogSink>(STDOUT_FILENO), parseLogLevel(cfg.LogLevel));
  SetDefaultLogger(logger);

  // 4. Start line.
  logger.Info("brasklet starting", {{"platform", cfg.Platform},
                                    {"endpoint", cfg.PlatformEndpoint},
                                    {"image", cfg.RenovateImage},
                                    {"parallelism", cfg.Parallelism},
                                    {"cron", cfg.CronSchedule}});

  // 9. Root cancellation token: cancelled on every way out of run.
  auto [rootCtx, cancelRoot] = Context::WithCancel(Context::Background());
  ScopeExit cancelOnExit([cancel = cancelRoot] { cancel(); });

  std::vector<std::jthread> loops;
  ScopeExit joinLoops([&loops, cancel = cancelRoot] {
    cancel();
    loops.clear();
  });

  // 18. Ready.
  logger.Info("operator started — waiting for signals");

  int signal = waitForSignal();
  logger.Info("received signal, shutting down", {{"signal", signal}});

  // Shutdown.
  cancelRoot();
  logger.Info("shutdown complete");
  return {};
}

}  // namespace brasklet::service
