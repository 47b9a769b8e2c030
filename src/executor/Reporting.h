// What the executor reports about every finished container, and to whom. Declared here, by the caller;
// the resilience manager implements ResilienceReporter and the metrics recorder MetricsRecorder. Both are
// called from many exit handlers at once and must be safe for concurrent use.
#pragma once

#include <string_view>

#include "core/Duration.h"
#include "records/QueueClass.h"
#include "resilience/Types.h"

namespace brasklet::executor {

class ResilienceReporter {
 public:
  virtual ~ResilienceReporter() = default;
  virtual void Report(std::string_view project, const resilience::Source& source, const resilience::Outcome& outcome,
                      Duration duration, int exitCode) = 0;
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
