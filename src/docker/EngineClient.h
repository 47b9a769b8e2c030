// The real DockerClient: the Engine's HTTP API over its unix socket or TCP (optionally TLS), with libcurl.
//
// Made by NewClient (DockerClient.h); the executor holds it as a DockerClient. Every operation opens its own
// EngineRequest (own connection, own curl handles), so operations run concurrently from any thread without
// sharing curl state. The only shared mutable state is the negotiated API version, guarded by mu_; the
// negotiation's ping runs without the lock (two first callers may both ping; both get the same answer).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "docker/DockerClient.h"
#include "docker/EngineRequest.h"

namespace brasklet::docker {

class EngineClient final : public DockerClient {
 public:
  EngineClient(EngineEndpoint endpoint, std::string fixedAPIVersion);

  Result<PingResult> Ping(const Context& ctx) override;
  std::string APIVersion() const override;

  Result<ImageInfo> ImageInspect(const Context& ctx, std::string_view reference) override;
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view reference) override;

  Result<ContainerCreateResult> ContainerCreate(const Context& ctx, const ContainerCreateRequest& request) override;
  Status ContainerStart(const Context& ctx, std::string_view id) override;
  Result<WaitResult> ContainerWait(const Context& ctx, std::string_view id, std::string_view condition) override;
  Result<ContainerInfo> ContainerInspect(const Context& ctx, std::string_view id) override;
  Result<std::unique_ptr<ReadCloser>> ContainerLogs(const Context& ctx, std::string_view id,
                                                    const LogsOptions& options) override;
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                      const ContainerListOptions& options) override;
  Status ContainerStop(const Context& ctx, std::string_view id, std::optional<int> timeoutSeconds) override;
  Status ContainerKill(const Context& ctx, std::string_view id, std::string_view signal) override;
  Status ContainerRemove(const Context& ctx, std::string_view id, const RemoveOptions& options) override;

  Result<std::unique_ptr<EventStream>> Events(const Context& ctx, const Filters& filters) override;
  Result<std::map<std::string, std::int64_t>> VolumeSizes(const Context& ctx,
                                                           const std::vector<std::string>& names) override;

  Status Close() override;

  // A request of the Engine's API outside DockerClient (the swarm calls): "/v1.41" is put before `path`, an
  // error answer becomes an Error as for every other call. The first form hands out the answer as a stream.
  Result<std::unique_ptr<EngineRequest>> Open(const Context& ctx, std::string method, std::string_view path,
                                              std::string body = {}) {
    return open(ctx, std::move(method), path, std::move(body));
  }
  Result<std::string> Call(const Context& ctx, std::string method, std::string_view path, std::string body = {}) {
    return call(ctx, std::move(method), path, std::move(body));
  }

 private:
  // Opens a versioned request ("/v1.41" + path) and turns an Engine error answer into an Error.
  Result<std::unique_ptr<EngineRequest>> open(const Context& ctx, std::string method, std::string_view path,
                                              std::string body = {});
  // The same, reading the whole answer.
  Result<std::string> call(const Context& ctx, std::string method, std::string_view path, std::string body = {});
  Result<std::string> version(const Context& ctx);

  const EngineEndpoint endpoint_;
  const std::string fixedVersion_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::string negotiated_;  // guarded by mu_
};

// The lower of two API versions ("1.41" < "1.45" < "1.100").
std::string LowerAPIVersion(std::string_view a, std::string_view b);

}  // namespace brasklet::docker
