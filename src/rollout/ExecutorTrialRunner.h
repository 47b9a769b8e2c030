// ExecutorTrialRunner: the executor as the image rollout's TrialRunner. The executor must outlive it.
#pragma once

#include "executor/Executor.h"
#include "rollout/ImageRollout.h"

namespace brasklet::rollout {

// Passes each TrialRunner call straight on to the executor, so the rollout depends only on the
// interface. Results and errors come back unchanged, which matters because ImageRollout::Tick
// tells ErrTrialBusy apart from other failures to start.
class ExecutorTrialRunner final : public TrialRunner {
 public:
  explicit ExecutorTrialRunner(executor::Executor& executor) : executor_(executor) {}
  Result<std::string> TagImage(const Context& ctx) override { return executor_.TagImage(ctx); }
  void SetImageInForce(std::string image) override { executor_.SetImageInForce(std::move(image)); }
  Status StartTrial(const Context& ctx, const records::RenovateJob& job, const std::string& project,
                    const std::string& image) override {
    return executor_.StartTrial(ctx, job, project, image);
  }

 private:
  executor::Executor& executor_;
};

}  // namespace brasklet::rollout
