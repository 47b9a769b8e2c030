// The executor as the HTTP API sees it: server::Executor, the narrow interface the server declares, joined
// here to executor::Executor. The service entry holds one beside the executor and hands it to the server;
// the server tests that run a real executor do the same.
//
// It only forwards and keeps no state of its own, so it is as safe for concurrent use as the executor (the
// handlers call it from many worker threads at once). The executor must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "executor/Executor.h"
#include "server/Server.h"

namespace brasklet::service {

class ExecutorAPIAdapter final : public server::Executor {
 public:
  explicit ExecutorAPIAdapter(executor::Executor& executor) : executor_(executor) {}

  std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const override {
    return executor_.GetRunningContainerID(project);
  }
  Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context& ctx, std::string_view project,
                                                          std::string_view containerID) override {
    return executor_.StreamProjectLogs(ctx, project, containerID);
  }
  void WakeDispatch() override { executor_.WakeDispatch(); }
  Status CancelRun(const Context& ctx, std::string_view project) override { return executor_.CancelRun(ctx, project); }

 private:
  executor::Executor& executor_;
};

}  // namespace brasklet::service
