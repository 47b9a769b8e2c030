// DockerContainerBackend: runs as plain containers on one Docker Engine, through the Engine client. A run's
// ID is its container ID; the exit stream is the Engine's "die" events; logs are the container's log stream.
#pragma once

#include <memory>

#include "docker/DockerClient.h"
#include "executor/RunBackend.h"

namespace brasklet::executor {

class DockerContainerBackend final : public RunBackend {
 public:
  explicit DockerContainerBackend(std::shared_ptr<docker::DockerClient> client) : docker_(std::move(client)) {}

  std::string_view Kind() const override { return "docker"; }
  Status Ping(const Context& ctx) override;
  Result<RunHandle> Create(const Context& ctx, const RunSpec& spec) override;
  Status Start(const Context& ctx, std::string_view id) override;
  Result<RunInfo> Inspect(const Context& ctx, std::string_view id) override;
  Result<std::vector<RunInfo>> List(const Context& ctx, const std::vector<std::string>& selectors) override;
  Result<std::unique_ptr<ExitStream>> Exits(const Context& ctx, const std::vector<std::string>& selectors) override;
  Result<RunExit> Wait(const Context& ctx, std::string_view id) override;
  Result<std::unique_ptr<ReadCloser>> Logs(const Context& ctx, std::string_view id, const LogRequest& request) override;
  Status Stop(const Context& ctx, std::string_view id, std::optional<Duration> grace) override;
  Status Kill(const Context& ctx, std::string_view id) override;
  Status Remove(const Context& ctx, std::string_view id) override;
  Status RemoveUnstarted(const Context& ctx, std::string_view id) override;
  Result<ImageInfo> InspectImage(const Context& ctx, std::string_view reference) override;
  Result<std::unique_ptr<ReadCloser>> PullImage(const Context& ctx, std::string_view reference) override;
  Status Close() override;

  // The container create request a run spec makes (the binds as "volume:/path", the limits in HostConfig).
  static docker::ContainerCreateRequest createRequest(const RunSpec& spec);

 private:
  std::shared_ptr<docker::DockerClient> docker_;
};

}  // namespace brasklet::executor
