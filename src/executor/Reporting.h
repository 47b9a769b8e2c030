// What the executor reports about every finished container, and to whom. Declared here, by the caller;
// the resilience manager implements ResilienceReporter and the metrics recorder MetricsRecorder. Both are
// called from many exit handlers at once and must be safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>

#include "core/Duration.h"
#include "core/Time.h"
#include "parser/RenovateLogParser.h"
#include "records/QueueClass.h"
#include "resilience/Types.h"

namespace brasklet::executor {

class ResilienceReporter {
 public:
  virtual ~ResilienceReporter() = default;
  virtual void Report(std::string_view project, const resilience::Source& source, const resilience::Outcome& outcome,
                      Duration duration, int exitCode) = 0;
};

// The forge pauses of rate-limited jobs: told of every finished project run that recorded its result (with
// what its log says of the forge's rate limit, null when nothing), and asked by each dispatch pass before it
// starts a job's projects. The resilience manager's ForgePauses implements it; safe for concurrent use.
class ForgeGate {
 public:
  virtual ~ForgeGate() = default;
  virtual void ReportRun(std::string_view job, Time startedAt, const resilience::Outcome& outcome,
                         const parser::RateLimitHit* rateLimit) = 0;
  // When the job's pause ends; absent when its projects may start.
  virtual std::optional<Time> PausedUntil(std::string_view job) = 0;
};

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void ObserveContainerDuration(std::string_view project, std::string_view outcome, Duration duration) = 0;
  // A waiting project's container has started `wait` after its request of class `queueClass`. Called from
  // the dispatch threads.
  virtual void ObserveQueueWait(records::QueueClass /*queueClass*/, Duration /*wait*/) {}
};

}  // namespace brasklet::executor
