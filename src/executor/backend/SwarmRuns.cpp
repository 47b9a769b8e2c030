// SwarmRuns: see SwarmRuns.h.

#include "executor/backend/SwarmRuns.h"

#include <algorithm>
#include <chrono>

namespace brasklet::executor {

bool finalTaskState(std::string_view state) {
  return state == "complete" || state == "failed" || state == "rejected" || state == "shutdown" ||
         state == "orphaned" || state == "remove";
}

docker::Filters labelFilters(const std::vector<std::string>& selectors) {
  docker::Filters filters;
  // With no selectors the "label" key is left out altogether, so the filter map stays empty.
  if (!selectors.empty()) filters["label"] = selectors;
  return filters;
}

bool matchesSelectors(const std::map<std::string, std::string>& labels, const std::vector<std::string>& selectors) {
  for (const auto& sel : selectors) {
    // The split is at the first '=', so "a=b=c" asks for key "a" with value "b=c". Without '=', eq
    // is npos, substr(0, eq) is the whole selector, and having the key is enough.
    auto eq = sel.find('=');
    auto it = labels.find(sel.substr(0, eq));
    if (it == labels.end()) return false;
    if (eq != std::string::npos && it->second != sel.substr(eq + 1)) return false;
  }
  return true;
}

std::string repositoryOf(std::string_view reference) {
  if (auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
  auto slash = reference.rfind('/');
  auto colon = reference.rfind(':');
  // A colon before the last slash belongs to a registry port, not a tag: "host:5000/app" stays
  // whole, while "host:5000/app:1.2" becomes "host:5000/app".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    reference = reference.substr(0, colon);
  }
  return std::string(reference);
}

const docker::TaskInfo* newestTask(const std::vector<docker::TaskInfo>& tasks, std::string_view serviceID) {
  const docker::TaskInfo* newest = nullptr;
  for (const auto& t : tasks) {
    if (t.ServiceID != serviceID) continue;
    // On equal times the earlier entry wins. The result points into tasks, so it is valid only as
    // long as that vector is left alone.
    if (newest == nullptr || t.CreatedAt > newest->CreatedAt) newest = &t;
  }
  return newest;
}

RunInfo swarmRunInfo(const docker::ServiceInfo& service, const std::vector<docker::TaskInfo>& tasks,
                     const std::vector<docker::NodeInfo>& nodes, Time now, Duration jobTimeout) {
  RunInfo info;
  info.id = service.ID;
  info.name = service.Name;
  info.labels = service.Labels;
  const docker::TaskInfo* task = newestTask(tasks, service.ID);
  const Duration timeout = jobTimeout > Duration::zero() ? jobTimeout : Duration(std::chrono::minutes(30));
  // A time that does not parse counts as not too long, so such a run stays Created instead of
  // being ended.
  auto unplacedTooLong = [&](std::string_view since) {
    auto t = ParseRFC3339(since);
    return t && now - *t >= timeout;
  };
  if (task == nullptr) {
    info.rawState = "new";
    info.state = unplacedTooLong(service.CreatedAt) ? RunState::Exited : RunState::Created;
    if (info.state == RunState::Exited) info.exitCode = 1;
    return info;
  }
  info.rawState = task->State;
  if (finalTaskState(task->State)) {
    info.state = RunState::Exited;
    info.exitCode = task->ExitCode.value_or(0);
    // A run that ended in any state but "complete" must not look successful, so an exit code of 0,
    // or none at all, becomes 1.
    if (task->State != "complete" && info.exitCode == 0) info.exitCode = 1;
    return info;
  }
  if (task->NodeID.empty()) {
    info.state = RunState::Created;
    if (unplacedTooLong(task->CreatedAt)) {
      info.state = RunState::Exited;
      info.exitCode = 1;
    }
    return info;
  }
  // Checked before the task's own state is believed: a task may still say "running" although its
  // node is no longer ready or no longer listed.
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.ID == task->NodeID; });
  if (node == nodes.end() || (node->State != "ready")) {
    info.state = RunState::Exited;
    info.exitCode = kSwarmKilledExitCode;
    info.exitReason = std::string(kSwarmNodeLost);
    return info;
  }
  info.state = task->State == "running" ? RunState::Running : RunState::Created;
  return info;
}

}  // namespace brasklet::executor
