// The joints between what the executor reports about every finished container and the components that
// hear it (the forge pauses are the resilience manager's too). The executor declares what it calls (executor::ResilienceReporter, executor::MetricsRecorder); the
// resilience manager and the metrics recorder sit on lower floors and know nothing of the executor, so the
// service entry holds one adapter of each, built before the executor and destroyed after it.
//
// Each adapter only forwards, unchanged, to the component it was given and keeps no state of its own, so it
// is as safe for concurrent use as that component (both are: the executor calls them from many exit
// handlers at once).
#pragma once

#include <string_view>

#include "core/Duration.h"
#include "executor/CacheBudget.h"
#include "executor/Reporting.h"
#include "metrics/Recorder.h"
#include "resilience/Manager.h"
#include "resilience/Types.h"

namespace brasklet::service {

class ResilienceReporterAdapter final : public executor::ResilienceReporter {
 public:
  explicit ResilienceReporterAdapter(resilience::Manager& manager) : manager_(manager) {}
  void Report(std::string_view project, const resilience::Source& source, const resilience::Outcome& outcome,
              Duration duration, int exitCode) override {
    manager_.Report(project, source, outcome, duration, exitCode);
  }

 private:
  resilience::Manager& manager_;
};

class ForgeGateAdapter final : public executor::ForgeGate {
 public:
  explicit ForgeGateAdapter(resilience::ForgePauses& pauses) : pauses_(pauses) {}
  void ReportRun(std::string_view job, Time startedAt, const resilience::Outcome& outcome,
                 const parser::RateLimitHit* rateLimit) override {
    if (rateLimit == nullptr) {
      pauses_.Report(job, startedAt, outcome, false, std::nullopt, "");
    } else {
      pauses_.Report(job, startedAt, outcome, true, rateLimit->ResetAt, rateLimit->Message);
    }
  }
  std::optional<Time> PausedUntil(std::string_view job) override { return pauses_.PausedUntil(job); }

 private:
  resilience::ForgePauses& pauses_;
};

class ContainerMetricsAdapter final : public executor::MetricsRecorder {
 public:
  explicit ContainerMetricsAdapter(metrics::Recorder& recorder) : recorder_(recorder) {}
  void ObserveContainerDuration(std::string_view project, std::string_view outcome, Duration duration) override {
    recorder_.ObserveContainerDuration(project, outcome, duration);
  }
  void ObserveQueueWait(records::QueueClass queueClass, Duration wait) override {
    recorder_.ObserveQueueWait(queueClass, wait);
  }

 private:
  metrics::Recorder& recorder_;
};

// The cache budget's figures, into the recorder.
class CacheMetricsAdapter final : public executor::CacheBudgetMetrics {
 public:
  explicit CacheMetricsAdapter(metrics::Recorder& recorder) : recorder_(recorder) {}
  void SetCacheVolume(std::string_view volume, std::int64_t sizeBytes, std::int64_t budgetBytes) override {
    recorder_.SetCacheVolume(volume, sizeBytes, budgetBytes);
  }
  void AddCachePruned(std::string_view volume, std::int64_t bytes) override { recorder_.AddCachePruned(volume, bytes); }

 private:
  metrics::Recorder& recorder_;
};

}  // namespace brasklet::service
