// The dispatcher: hands a list of projects over, one by one, past the resilience gate.
//
// The cron cycle gives it the projects of a job and a hand-over function (which marks a project
// "scheduled"); the dispatcher asks the gate about each project, hands over the allowed ones, logs and counts
// the refused ones and records every decision in the dispatch metrics. Gate and metrics are declared here, by
// their caller: the resilience manager answers for the gate and the metrics recorder records, through the
// adapters the service entry makes.
//
// A Dispatcher holds no state of its own besides its collaborators, which must outlive it and be safe for
// concurrent use; DispatchProjects may then run on many threads at once (overlapping cron firings).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "resilience/Types.h"

namespace brasklet::scheduler {

// What the gate says about one project: allowed, or refused with a reason and how long until it may go.
struct GateDecision {
  bool allowed = false;
  Duration retryAfter{};
  std::string reason;  // empty when allowed, else "breaker_open" or "project_backoff"
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateDecision AllowDispatch(std::string_view project, const resilience::Source& source) = 0;
};

class DispatchMetrics {
 public:
  virtual ~DispatchMetrics() = default;
  // `result` is "dispatched" or "skipped_" followed by the gate's reason.
  virtual void RecordDispatch(std::string_view project, std::string_view result) = 0;
  virtual void SetQueueDepth(int depth) = 0;
};

using HandOver = std::function<Status(const std::string& project)>;

struct DispatchResult {
  // Projects the gate allowed and that were handed over, whether the hand-over failed or not.
  std::size_t dispatched = 0;
  // The first error a hand-over returned.
  std::optional<Error> firstError;
};

class Dispatcher {
 public:
  // Gate and metrics may be null (every project allowed; nothing recorded). A missing logger means the
  // process default logger.
  Dispatcher(Gate* gate, DispatchMetrics* metrics, std::optional<Logger> logger = std::nullopt);

  // Hands over each project in list order; a failed hand-over does not stop the others.
  DispatchResult DispatchProjects(const std::vector<std::string>& projects, const resilience::Source& source,
                                  const HandOver& handOver) const;

 private:
  Gate* gate_;
  DispatchMetrics* metrics_;
  Logger logger_;
};

inline Dispatcher NewDispatcher(Gate* gate, DispatchMetrics* metrics, std::optional<Logger> logger = std::nullopt) {
  return Dispatcher(gate, metrics, std::move(logger));
}

}  // namespace brasklet::scheduler
