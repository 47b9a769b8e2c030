// Adapters from the service's components to the narrow interfaces the server declares. The service entry
// (and the tests, which run the real components) hold one of each beside the component it wraps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "executor/Executor.h"
#include "server/Server.h"

namespace brasklet::server {

class DockerExecutorAdapter final : public Executor {
 public:
  explicit DockerExecutorAdapter(executor::Executor& executor) : executor_(executor) {}

  std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const override {
    return executor_.GetRunningContainerID(project);
  }
  Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context& ctx, std::string_view containerID) override {
    return executor_.StreamContainerLogs(ctx, containerID);
  }
  void WakeDispatch() override { executor_.WakeDispatch(); }
  Status CancelRun(const Context& ctx, std::string_view project) override { return cancelRun(executor_, ctx, project); }

 private:
  // An executor without a cancellation of its own leaves the container to run on (the stored "cancelled"
  // stands until the run's exit is recorded).
  template <class E>
  static Status cancelRun(E& executor, const Context& ctx, std::string_view project) {
    if constexpr (requires { executor.CancelRun(ctx, project); }) {
      return executor.CancelRun(ctx, project);
    } else {
      return {};
    }
  }

  executor::Executor& executor_;
};

// Any agent with RunDiscoveryAsync(ctx, job).
template <class Agent>
class DiscoveryAdapter final : public DiscoveryStarter {
 public:
  explicit DiscoveryAdapter(Agent& agent) : agent_(agent) {}
  Status RunDiscoveryAsync(const Context& ctx, const records::RenovateJob& job) override {
    return agent_.RunDiscoveryAsync(ctx, job);
  }

 private:
  Agent& agent_;
};

// Any poller whose Snapshot() converts to JSON.
template <class Poller>
class ImageStatusAdapter final : public imageStatusSource {
 public:
  explicit ImageStatusAdapter(const Poller& poller) : poller_(poller) {}
  records::Json Snapshot() const override { return records::Json(poller_.Snapshot()); }

 private:
  const Poller& poller_;
};

}  // namespace brasklet::server
