#include "executor/BackendRows.h"

#include "docker/DockerClient.h"
#include "executor/DockerContainerBackend.h"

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
  return rows;
}

}  // namespace brasklet::executor::testing
