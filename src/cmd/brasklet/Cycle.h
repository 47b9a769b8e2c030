// The discovery-and-dispatch cycle that the cron schedule runs, and the adapters that let the resilience
// manager and the metrics recorder serve the schedule approver as gate and metrics.
#pragma once

#include <string_view>

#include "core/Context.h"
#include "core/Logger.h"
#include "discovery/Agent.h"
#include "executor/Executor.h"
#include "metrics/Recorder.h"
#include "resilience/Manager.h"
#include "scheduler/ScheduleApprover.h"
#include "statestore/JobStore.h"
#include "statestore/ProjectStore.h"

namespace brasklet::service {

// One firing of "discovery+dispatch": for every job, run discovery and wait for it, then mark the job's
// projects (as read before discovery, less those running then or now) "scheduled" past the approver's gate,
// all in one store transaction that leaves alone any project that has started running meanwhile, and wake
// the executor's dispatch loop so they start at once. Everything is logged; nothing is returned. With
// `skipDiscovery` the firing only logs that it is skipped.
void runScheduledCycle(const Context& ctx, discovery::Agent& agent, statestore::JobStore& jobStore,
                       statestore::ProjectStore& projectStore,
                       executor::Executor& executor, const scheduler::ScheduleApprover& approver,
                       const Logger& logger, bool skipDiscovery);

class resilienceGate final : public scheduler::Gate {
 public:
  explicit resilienceGate(resilience::Manager& manager) : manager_(manager) {}
  scheduler::GateDecision AllowDispatch(std::string_view project, const resilience::Source& source) override {
    auto decision = manager_.AllowDispatch(project, source);
    return {.allowed = decision.allowed,
            .retryAfter = decision.retryAfter,
            .reason = std::move(decision.reason),
            .bypass = decision.bypass};
  }

 private:
  resilience::Manager& manager_;
};

class recorderDispatchMetrics final : public scheduler::DispatchMetrics {
 public:
  explicit recorderDispatchMetrics(metrics::Recorder& recorder) : recorder_(recorder) {}
  void RecordDispatch(std::string_view project, std::string_view result) override {
    recorder_.RecordDispatch(project, result);
  }
  void SetQueueDepth(int depth) override { recorder_.SetQueueDepth(depth); }

 private:
  metrics::Recorder& recorder_;
};

}  // namespace brasklet::service
