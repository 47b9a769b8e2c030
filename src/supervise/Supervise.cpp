/*
 * Runs bodies and tasks so that an escaping exception or an unexpected return is logged and passed
 * to an exit function. In Loop, each pass goes through executeTick, which sorts the outcome into
 * panic, error, unexpected return or success and sets the halted flag that Loop checks before
 * going on. Configuration and counters live on the stack of one Loop call. The guard has no
 * schedule and judges only how its task ended.
 */
#include "supervise/Supervise.h"

#include <array>
#include <chrono>
#include <exception>

#include "core/Panic.h"
#include "core/Text.h"

namespace brasklet::supervise {
namespace {

constexpr std::size_t kStackLimit = 4096;

struct Counters {
  std::int64_t ticks = 0;
  std::int64_t errors = 0;
};

void countTick(loopConfig& cfg, std::string_view name, Counters& counters) {
  counters.ticks++;
  if (cfg.metrics != nullptr) cfg.metrics->IncTick(name);
}

void executeTick(const Context& ctx, const Logger& log, std::string_view name, const Body& body, loopConfig& cfg,
                 Counters& counters, bool periodic) {
  Status result;
  try {
    result = body(ctx);
  } catch (...) {
    // The trace is taken here, in the catching frame; the throwing frames are gone by now, but the task's
    // own frames (which loop, which caller) are what an operator needs to find it.
    log.Error("supervise loop panic",
              {{"panic", PanicValue(std::current_exception())}, {"stack", StackTrace(kStackLimit)}});
    // Set before the exit function is called, since a replaced one may return; Loop must then stop
    // instead of running the body again.
    cfg.halted = true;
    cfg.exitFn(1);
    return;
  }
  if (!result) {
    std::string kind = ClassifyError(result.error());
    log.Warn("supervise tick error", {{"kind", kind}, {"err", result.error()}});
    if (cfg.metrics != nullptr) cfg.metrics->IncError(name, kind);
    counters.errors++;
    // A failed tick counts as a tick too, so ticks is the total and errors a part of it.
    countTick(cfg, name, counters);
    return;
  }
  // An error was handled above, so a long-running body that returns one is called again at the
  // next fire time. Only a successful return while the context is live ends the process.
  if (periodic && !cfg.perTickBody && !ctx.Done()) {
    log.Error("supervise loop body returned unexpectedly");
    cfg.halted = true;
    cfg.exitFn(1);
    return;
  }
  countTick(cfg, name, counters);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Option WithMetrics(Metrics* m) {
  return [m](loopConfig& cfg) {
    if (m != nullptr) cfg.metrics = m;
  };
}

Option WithPerTickBody() {
  return [](loopConfig& cfg) { cfg.perTickBody = true; };
}

Option withExitFunc(ExitFunc exitFn) {
  return [exitFn = std::move(exitFn)](loopConfig& cfg) { cfg.exitFn = exitFn; };
}

void Loop(const Context& ctx, const Logger& logger, std::string_view name, Duration interval, const Body& body,
          const std::vector<Option>& options) {
  loopConfig cfg;
  cfg.exitFn = [](int status) { ExitProcess(status); };
  // Options run in order over the defaults, so a later one overrides an earlier one.
  for (const auto& option : options) option(cfg);
  Logger log = logger.With({{"loop", std::string(name)}});
  Counters counters;

  log.Info("supervise loop started", {{"interval", interval}});
  auto stopLine = [&] {
    log.Info("supervise loop stopped", {{"ticks", counters.ticks}, {"errors", counters.errors}});
  };

  // The false marks the single pass as not periodic, so the body may return without being a
  // per-tick body.
  if (interval == Duration::zero()) {
    executeTick(ctx, log, name, body, cfg, counters, false);
    stopLine();
    return;
  }

  // The first tick runs at once, before any waiting, and the schedule is counted from its end.
  executeTick(ctx, log, name, body, cfg, counters, true);
  if (cfg.halted) return;

  // A ticker: fire times advance by the interval from the start, so a slow tick does not shift the schedule;
  // ticks that were missed while a body ran long are dropped, not queued.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    // The wait is clamped to zero in case the fire time has passed since it was computed. A true
    // result means the context is done and leads to the stop line, which a halt skips.
    if (ctx.WaitFor(std::max(std::chrono::duration_cast<Duration>(wait), Duration::zero()))) break;
    executeTick(ctx, log, name, body, cfg, counters, true);
    if (cfg.halted) return;
    auto now = std::chrono::steady_clock::now();
    next += interval;
    // Moves to the next fire time on the same grid that is still ahead. With interval 10, next 20
    // and now 47, the remainder is 27 % 10 = 7, so next becomes 47 + 10 - 7 = 50.
    if (next <= now) next = now + interval - (now - next) % interval;
  }
  stopLine();
}

GuardFn::GuardFn(Context ctx, Logger logger, std::string name, ExitFunc exitFn)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), name_(std::move(name)), exitFn_(std::move(exitFn)) {}

void GuardFn::operator()(std::exception_ptr panic) const {
  if (panic) {
    logger_.Error("guarded goroutine panic",
                  {{"name", name_}, {"panic", PanicValue(panic)}, {"stack", StackTrace(kStackLimit)}});
    exitFn_(1);
    return;
  }
  // Tested after the panic branch, so an exception ends the process even during shutdown, while a
  // plain return is then fine.
  if (ctx_.Done()) return;
  logger_.Error("guarded goroutine exited unexpectedly", {{"name", name_}});
  exitFn_(1);
}

GuardFn Guard(const Context& ctx, const Logger& logger, std::string_view name) {
  return guardWithExit(ctx, logger, name, [](int status) { ExitProcess(status); });
}

GuardFn guardWithExit(const Context& ctx, const Logger& logger, std::string_view name, ExitFunc exitFn) {
  return GuardFn(ctx, logger, std::string(name), std::move(exitFn));
}

void RunGuarded(const GuardFn& guard, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    guard(std::current_exception());
    return;
  }
  // Outside the try block, so an exception thrown by the guard itself is not reported as a panic
  // of the body.
  guard(nullptr);
}

std::string ClassifyError(const std::optional<Error>& maybeErr) {
  if (!maybeErr) return "other";
  const Error& err = *maybeErr;
  // Kinds are tested before any text, so a network error whose message contains "403" stays
  // "network".
  if (err.HasKind(ErrorKind::Network) || err.HasKind(ErrorKind::UrlRequest)) return "network";
  if (err.HasKind(ErrorKind::Cancelled) || err.HasKind(ErrorKind::DeadlineExceeded)) return "context";
  // The outermost error with a classifier decides. A label outside the four known ones gives
  // "other" without a look at deeper causes or the text, which keeps the set of metric labels
  // fixed.
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Classify()) {
      std::string cls = e->Classify()();
      if (cls == "auth" || cls == "parse" || cls == "context" || cls == "network") return cls;
      return "other";
    }
  }
  std::string lowered = ToLowerASCII(err.Text());
  if (containsAny(lowered, {"401", "403", "unauthorized", "forbidden", "authentication required", "access denied"})) {
    return "auth";
  }
  // Unlike the auth words, these are matched in their exact case, and only after them: a text with
  // both "forbidden" and "parsing" is "auth".
  if (containsAny(err.Text(),
                  {"invalid syntax", "parsing", "unexpected end of JSON", "cannot unmarshal", "invalid character"})) {
    return "parse";
  }
  return "other";
}

}  // namespace brasklet::supervise
