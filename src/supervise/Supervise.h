// Supervised background work: a failure in it is never silent.
//
// Loop runs a body on a fixed interval in the caller's thread, counts and classifies failed ticks, reports
// them to a Metrics sink, and ends the process when the body panics (throws) or returns when it must not.
// Guard protects a long-running task with its own loop: if the task throws, or returns while the service is
// still running (its context not done), the process ends with status 1 at once. Fail-fast by design: a
// service that lost a background loop is worse than one restarted by whatever runs it.
//
// Each Loop call belongs to its thread; the Metrics sink is shared and must be safe for concurrent calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "supervise/Metrics.h"

namespace brasklet::supervise {

using ExitFunc = std::function<void(int)>;
using Body = std::function<Status(const Context&)>;

struct loopConfig {
  Metrics* metrics = nullptr;  // null: counts go nowhere
  ExitFunc exitFn;
  bool perTickBody = false;
  bool halted = false;
};

using Option = std::function<void(loopConfig&)>;

// Replaces the metrics sink; a null sink keeps the no-op one. The sink must outlive the loop.
Option WithMetrics(Metrics* m);
// The body returns after each tick of work (otherwise it is a long-running body that may return only once
// the service stops).
Option WithPerTickBody();
// Test seam: the function that ends the process.
Option withExitFunc(ExitFunc exitFn);

// Runs until `ctx` is done (or the loop halts). `interval` must be zero (one tick, then return) or positive.
void Loop(const Context& ctx, const Logger& logger, std::string_view name, Duration interval, const Body& body,
          const std::vector<Option>& options = {});

// The guard of a long-running task: call it with the task's escaping exception (or null) when the task's
// body is left. A panic logs "guarded goroutine panic" and exits 1; a return while `ctx` is live logs
// "guarded goroutine exited unexpectedly" and exits 1; a return after `ctx` is done does nothing.
class GuardFn {
 public:
  GuardFn(Context ctx, Logger logger, std::string name, ExitFunc exitFn);
  void operator()(std::exception_ptr panic) const;

 private:
  Context ctx_;
  Logger logger_;
  std::string name_;
  ExitFunc exitFn_;
};

GuardFn Guard(const Context& ctx, const Logger& logger, std::string_view name);
GuardFn guardWithExit(const Context& ctx, const Logger& logger, std::string_view name, ExitFunc exitFn);

// Runs `body` under a guard: the usual way to start a guarded task, e.g. inside a std::jthread.
void RunGuarded(const GuardFn& guard, const std::function<void()>& body);

// "network", "context", "parse", "auth" or "other".
std::string ClassifyError(const std::optional<Error>& err);

}  // namespace brasklet::supervise
