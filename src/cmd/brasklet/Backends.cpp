#include "cmd/brasklet/Backends.h"

#include "docker/DockerClient.h"
#include "executor/DockerContainerBackend.h"

namespace brasklet::service {

Result<std::shared_ptr<executor::RunBackend>> NewRunBackend(const config::Config& cfg, const Logger&) {
  auto client = docker::NewClientFromEnv();
  if (!client) return Fail(Error::Wrap("create docker client", client.error()));
  if (cfg.Backend == "swarm") {
    return Fail(Error("swarm backend: not available in this build"));
  }
  return std::shared_ptr<executor::RunBackend>(std::make_shared<executor::DockerContainerBackend>(std::move(*client)));
}

}  // namespace brasklet::service
