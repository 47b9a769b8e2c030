// SwarmRuns: the swarm backend's pure rules: how a service, its tasks and the swarm's nodes make one run's
// view (RunInfo), and the small conversions the backend needs between its callers' words and the Engine's.
// No state and no I/O; safe to call from any thread. Used by SwarmBackend and by tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Duration.h"
#include "core/Time.h"
#include "docker/SwarmClient.h"
#include "executor/RunBackend.h"

namespace brasklet::executor {

inline constexpr std::int64_t kSwarmStoppedExitCode = 143;  // SIGTERM
inline constexpr std::int64_t kSwarmKilledExitCode = 137;   // SIGKILL
inline constexpr std::string_view kSwarmNodeLost = "node lost";
inline constexpr std::string_view kSwarmOOMKilled = "OOMKilled";

// A task state after which the task does not run again.
bool finalTaskState(std::string_view state);

// "key" or "key=value" selectors as the Engine's label filter takes them.
docker::Filters labelFilters(const std::vector<std::string>& selectors);

// Whether labels meet every "key" or "key=value" selector.
bool matchesSelectors(const std::map<std::string, std::string>& labels, const std::vector<std::string>& selectors);

// The repository of a reference, its tag or digest dropped.
std::string repositoryOf(std::string_view reference);

// The newest task of a service: a replicated job of one completion has one, but a node's loss may bring a
// second. Null when the service has none.
const docker::TaskInfo* newestTask(const std::vector<docker::TaskInfo>& tasks, std::string_view serviceID);

// The run as its service, its tasks and the swarm's nodes show it at `now` (see SwarmBackend.h for the
// rules); `jobTimeout` <= 0 means 30 min. The OOM reason, which needs the container, is not added here.
RunInfo swarmRunInfo(const docker::ServiceInfo& service, const std::vector<docker::TaskInfo>& tasks,
                     const std::vector<docker::NodeInfo>& nodes, Time now, Duration jobTimeout);

}  // namespace brasklet::executor
