/*
 * Builds one Docker client from the environment and moves it into the backend the configuration
 * selects, so the caller gets a shared RunBackend or the first error.
 */
#include "cmd/brasklet/Backends.h"

#include "docker/DockerClient.h"
#include "docker/SwarmClient.h"
#include "executor/backend/DockerContainerBackend.h"
#include "executor/backend/SwarmBackend.h"

namespace brasklet::service {

Result<std::shared_ptr<executor::RunBackend>> NewRunBackend(const config::Config& cfg, const Logger&) {
  auto client = docker::NewClientFromEnv();
  if (!client) return Fail(Error::Wrap("create docker client", client.error()));
  // Only the exact "swarm" is tested: any other value, "docker" included, gets the container
  // backend below.
  if (cfg.Backend == "swarm") {
    auto swarm = docker::SwarmClient::New(*client);
    if (!swarm) return Fail(swarm.error());
    executor::SwarmSettings settings{.constraints = cfg.SwarmConstraints,
                                     .jobTimeout = cfg.JobTimeout,
                                     .stopGracePeriod = cfg.GracePeriod};
    // The client is moved only here because SwarmClient::New above still needed it.
    return std::shared_ptr<executor::RunBackend>(
        std::make_shared<executor::SwarmBackend>(std::move(*client), std::move(*swarm), std::move(settings)));
  }
  return std::shared_ptr<executor::RunBackend>(std::make_shared<executor::DockerContainerBackend>(std::move(*client)));
}

}  // namespace brasklet::service
