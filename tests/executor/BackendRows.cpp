#include "executor/BackendRows.h"

#include "docker/DockerClient.h"
#include "executor/backend/DockerContainerBackend.h"
#include "executor/backend/SwarmBackend.h"

namespace brasklet::executor::testing {

std::vector<BackendRow> BackendRows() {
  std::vector<BackendRow> rows;
  rows.push_back(BackendRow{
      .name = "docker",
      .unavailable = [] { return std::string(); },
      .make = []() -> Result<std::shared_ptr<RunBackend>> {
        auto client = docker::NewClientFromEnv();
        if (!client) return Fail(client.error());
        return std::shared_ptr<RunBackend>(std::make_shared<DockerContainerBackend>(std::move(*client)));
      },
      .adjust = [](Settings& settings) { settings.network = "none"; },
  });
  rows.push_back(BackendRow{
      .name = "swarm",
      // The test set-up makes the Engine a single-node swarm on loopback (left in place) once per process.
      .unavailable = [] {
        static const std::string why = [] {
          std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/docker-engine.sh swarm";
          if (std::system(script.c_str()) != 0) return std::string("no swarm: scripts/docker-engine.sh swarm failed");
          auto backend = NewSwarmBackend({});
          if (!backend) return backend.error().Text();
          auto pinged = (*backend)->Ping(Context::Background());
          return pinged ? std::string() : pinged.error().Text();
        }();
        return why;
      },
      // Every backend of the row shares one book of runs ended by removal: a test's own backend waits for runs
      // its executor's backend stopped.
      .make = [ended = std::make_shared<SwarmEndedRuns>()]() -> Result<std::shared_ptr<RunBackend>> {
        auto backend = NewSwarmBackend({.jobTimeout = std::chrono::minutes(10), .stopGracePeriod = std::chrono::seconds(1)},
                                       ended);
        if (!backend) return Fail(backend.error());
        return std::shared_ptr<RunBackend>(std::move(*backend));
      },
      // A swarm node tries to pull the image before each task: by its local registry name that pull never
      // leaves the machine. The network is the swarm's default.
      .adjust =
          [](Settings& settings) {
            settings.image = "127.0.0.1:5000/brasklet-test/renovate:latest";
            settings.network = "";
          },
  });
  return rows;
}

}  // namespace brasklet::executor::testing
