/*
 * Takes each project through gate, hand-over and metrics before looking at the next, so the gate's
 * answer for a later project can already reflect the earlier hand-overs.
 */
#include "scheduler/Dispatcher.h"

#include <fmt/format.h>

namespace brasklet::scheduler {

Dispatcher::Dispatcher(Gate* gate, DispatchMetrics* metrics, std::optional<Logger> logger)
    : gate_(gate), metrics_(metrics), logger_(logger ? *logger : DefaultLogger()) {}

DispatchResult Dispatcher::DispatchProjects(const std::vector<std::string>& projects,
                                            const resilience::Source& source, const HandOver& handOver) const {
  DispatchResult result;
  for (const auto& project : projects) {
    GateDecision decision{.allowed = true, .retryAfter = {}, .reason = {}};
    if (gate_) decision = gate_->AllowDispatch(project, source);
    if (!decision.allowed) {
      logger_.Info("dispatch skipped",
                   {{"project", project}, {"reason", decision.reason}, {"retryAfter", decision.retryAfter}});
      if (metrics_) metrics_->RecordDispatch(project, fmt::format("skipped_{}", decision.reason));
      continue;
    }
    // An error is kept but does not end the loop: if A succeeds and B and C fail, firstError holds
    // B's error, while all three are recorded as dispatched and the count is 3.
    if (auto handed = handOver(project); !handed && !result.firstError) result.firstError = handed.error();
    if (metrics_) metrics_->RecordDispatch(project, "dispatched");
    ++result.dispatched;
  }
  return result;
}

}  // namespace brasklet::scheduler
