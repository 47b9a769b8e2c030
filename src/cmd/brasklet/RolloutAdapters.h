// The image rollout as the HTTP API and the metrics see it: server::imageRolloutControl and
// rollout::RolloutMetrics, joined here to the rollout, the trial store and the metrics recorder.
//
// Both only forward and keep no state of their own. The wrapped components must outlive their adapters.
#pragma once

#include "metrics/Recorder.h"
#include "rollout/ImageRollout.h"
#include "server/Server.h"
#include "statestore/TrialStore.h"

namespace brasklet::service {

class RolloutControlAdapter final : public server::imageRolloutControl {
 public:
  RolloutControlAdapter(rollout::ImageRollout& rollout, statestore::TrialStore& trials)
      : rollout_(rollout), trials_(trials) {}
  records::Json RolloutStatus() const override { return rollout_.StatusJSON(); }
  Status Promote(const Context& ctx, std::string_view actor) override { return rollout_.Promote(ctx, actor); }
  Status Hold(const Context& ctx, std::string_view actor) override { return rollout_.Hold(ctx, actor); }
  Status Retry(const Context& ctx, std::string_view actor) override { return rollout_.Retry(ctx, actor); }
  bool IsNoCandidate(const Error& err) const override { return err.Is(rollout::ErrNoCandidate()); }
  Result<std::string> TrialLog(const Context& ctx, std::int64_t historyID) override {
    return trials_.GetTrialLog(ctx, historyID);
  }

 private:
  rollout::ImageRollout& rollout_;
  statestore::TrialStore& trials_;
};

class RolloutMetricsAdapter final : public rollout::RolloutMetrics {
 public:
  explicit RolloutMetricsAdapter(metrics::Recorder& recorder) : recorder_(recorder) {}
  void SetCandidateState(std::string_view state) override {
    recorder_.SetImageCandidateState(state, rollout::CandidateStates());
  }
  void SetTrialRegressions(int regressions) override { recorder_.SetImageTrialRegressions(regressions); }

 private:
  metrics::Recorder& recorder_;
};

}  // namespace brasklet::service
