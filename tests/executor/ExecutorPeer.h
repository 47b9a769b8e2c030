// ExecutorPeer: the one way tests and benchmarks reach the executor's internal steps (a dispatch pass, one
// exit's handling, a reconcile pass, ...), so they can drive them one at a time instead of waiting for the
// loops' timers. A friend of Executor that only forwards; it holds a reference and is made where it is used:
//   ExecutorPeer(*exec).doDispatch(ctx);
// Safe to use from any thread exactly as the step it forwards to is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/Executor.h"

namespace brasklet::executor {

class ExecutorPeer {
 public:
  explicit ExecutorPeer(Executor& executor) : executor_(executor) {}

  const Settings& settings() const { return executor_.settings(); }
  ResilienceReporter* reporter() const { return executor_.reporter(); }
  MetricsRecorder* recorder() const { return executor_.recorder(); }
  std::vector<std::string> hostBinds() const { return executor_.hostBinds(); }
  std::vector<VolumeMount> mounts() const { return executor_.mounts(); }
  RunSpec runSpec(std::string name, std::vector<std::string> command, std::vector<std::string> env,
                  std::map<std::string, std::string> labels) const {
    return executor_.runSpec(std::move(name), std::move(command), std::move(env), std::move(labels));
  }
  Status pullImage(const Context& ctx) { return executor_.pullImage(ctx); }
  void doDispatch(const Context& ctx) { executor_.doDispatch(ctx); }
  Status dispatchProject(const Context& ctx, const records::RenovateJob& job, const std::string& project) {
    return executor_.dispatchProject(ctx, job, project);
  }
  void handleContainerExit(const Context& ctx, const std::string& containerID) {
    executor_.handleContainerExit(ctx, containerID);
  }
  resilience::Outcome classifyOutcome(std::int64_t exitCode, Duration duration) const {
    return executor_.classifyOutcome(exitCode, duration);
  }
  Result<std::string> getContainerLogs(const Context& ctx, std::string_view containerID) {
    return executor_.getContainerLogs(ctx, containerID);
  }
  Status readContainerLogs(const Context& ctx, std::string_view containerID,
                           const std::function<Status(std::string_view)>& sink) {
    return executor_.readContainerLogs(ctx, containerID, sink);
  }
  bool ownsContainer(const Context& ctx, const std::string& containerID,
                     const std::map<std::string, std::string>& labels) {
    return executor_.ownsContainer(ctx, containerID, labels);
  }
  Status reconcileOrphans(const Context& ctx) { return executor_.reconcileOrphans(ctx); }
  void removeStrayDiscoveryContainers(const Context& ctx) { executor_.removeStrayDiscoveryContainers(ctx); }
  void removeAbandonedContainer(const Context& ctx, const RunInfo& container, const std::string& project) {
    executor_.removeAbandonedContainer(ctx, container, project);
  }
  void checkRunningContainers(const Context& ctx) { executor_.checkRunningContainers(ctx); }
  void failRunsWithoutContainers(const Context& ctx,
                                 const std::vector<std::pair<std::string, statestore::RenovateProjectStatus>>& stored,
                                 const std::vector<RunInfo>& listed) {
    executor_.failRunsWithoutContainers(ctx, stored, listed);
  }
  Status refreshImageWith(const Context& ctx, imagePuller& puller, cacheUpdater& cache, std::string_view reference) {
    return executor_.refreshImageWith(ctx, puller, cache, reference);
  }
  std::size_t runningCount() const { return executor_.runningCount(); }

 private:
  Executor& executor_;
};

}  // namespace brasklet::executor
