/*
 * Sorts a project list by the gate's answers: refusals are logged and recorded inside the loop,
 * approvals are collected and recorded only after the single hand-over call returns.
 */
#include "scheduler/ScheduleApprover.h"

#include <fmt/format.h>

namespace brasklet::scheduler {

ScheduleApprover::ScheduleApprover(Gate* gate, DispatchMetrics* metrics, std::optional<Logger> logger)
    : gate_(gate), metrics_(metrics), logger_(logger ? *logger : DefaultLogger()) {}

HandOverResult ScheduleApprover::HandOverProjects(const std::vector<std::string>& projects,
                                                  const resilience::Source& source, const HandOver& handOver) const {
  HandOverResult result;
  std::vector<std::string> approved;
  for (const auto& project : projects) {
    // Without a gate this default stands, so the project is approved and not listed as bypassed.
    GateDecision decision{.allowed = true, .retryAfter = {}, .reason = {}, .bypass = false};
    if (gate_) decision = gate_->AllowDispatch(project, source);
    if (!decision.allowed) {
      logger_.Info("dispatch skipped",
                   {{"project", project}, {"reason", decision.reason}, {"retryAfter", decision.retryAfter}});
      if (metrics_) metrics_->RecordDispatch(project, fmt::format("skipped_{}", decision.reason));
      continue;
    }
    approved.push_back(project);
    if (decision.bypass) result.bypassed.push_back(project);
  }
  // Keeps the callback from being run with an empty list.
  if (approved.empty()) return result;
  if (auto handed = handOver(approved); !handed) result.firstError = handed.error();
  // Runs after a failed hand-over too: of three projects with one refused, two are recorded and
  // counted as dispatched, and firstError alone tells of the failure.
  for (const auto& project : approved) {
    if (metrics_) metrics_->RecordDispatch(project, "dispatched");
  }
  result.dispatched = approved.size();
  return result;
}

}  // namespace brasklet::scheduler
