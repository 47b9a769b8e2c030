// The schedule approver: the cron cycle's gate-checked hand-over of a list of projects. (It starts nothing;
// the executor's dispatch loop starts what ends up "scheduled".)
//
// The cron cycle gives it the projects of a job and a hand-over function (which marks projects "scheduled");
// the approver asks the gate about each project, logs and records the refused ones, and hands the approved
// ones over together, in one call, so that they are written in one transaction. Every decision is recorded in
// the dispatch metrics. Gate and metrics are declared here, by their caller: the resilience manager answers
// for the gate and the metrics recorder records, through the adapters the service entry makes.
//
// A ScheduleApprover holds no state of its own besides its collaborators, which must outlive it and be safe
// for concurrent use; HandOverProjects may then run on many threads at once (overlapping cron firings).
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
  bool bypass = false;  // allowed by a manual bypass: someone asked for this run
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

// Marks the approved projects, in list order, and returns the error of the write (it may have written the
// others, as the store's batched write does for a project that no longer exists).
using HandOver = std::function<Status(const std::vector<std::string>& approved)>;

struct HandOverResult {
  // Projects the gate allowed and that were handed over, whether the hand-over failed or not.
  std::size_t dispatched = 0;
  // The error the hand-over returned.
  std::optional<Error> firstError;
  // The handed-over projects the gate allowed by a manual bypass, in list order.
  std::vector<std::string> bypassed;
};

class ScheduleApprover {
 public:
  // Gate and metrics may be null (every project allowed; nothing recorded). A missing logger means the
  // process default logger.
  ScheduleApprover(Gate* gate, DispatchMetrics* metrics, std::optional<Logger> logger = std::nullopt);

  // Asks the gate about each project in list order, then hands the approved ones over in one call (none when
  // nothing was approved).
  HandOverResult HandOverProjects(const std::vector<std::string>& projects, const resilience::Source& source,
                                  const HandOver& handOver) const;

 private:
  Gate* gate_;
  DispatchMetrics* metrics_;
  Logger logger_;
};

inline ScheduleApprover NewScheduleApprover(Gate* gate, DispatchMetrics* metrics,
                                            std::optional<Logger> logger = std::nullopt) {
  return ScheduleApprover(gate, metrics, std::move(logger));
}

}  // namespace brasklet::scheduler
