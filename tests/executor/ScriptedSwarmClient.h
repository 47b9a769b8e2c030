// A swarm double for the swarm backend's tests: a manager's services, tasks and nodes held in memory and set
// by the test, so the backend's logic (task states, exits, removal, errors) is tested without an Engine. The
// Engine-facing tests (SwarmBackendTest.cpp, SwarmTwoNodeTest.cpp) show the same logic on a real swarm.
//
// ServiceCreate makes a service ("svc-1", "svc-2", ...) without a task: the test places and moves its task
// with SetTask. Lists filter as the Engine does on "label" (the service's labels) and "service". A call can be
// made to fail on cue: `fail` is asked with the operation's name ("ServiceCreate", "TaskList", ...) first.
// Every member is safe to call from any thread (mu_ guards the swarm).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/Stream.h"
#include "core/Time.h"
#include "docker/SwarmClient.h"
#include "executor/backend/SwarmRuns.h"

namespace brasklet::executor::testing {

class ScriptedSwarmClient final : public docker::SwarmClient {
 public:
  // Asked before every call with its name; an error makes the call fail with it.
  std::function<std::optional<Error>(std::string_view operation)> fail;

  // Places the service's one task (made on first use) with its state, node and exit code.
  void SetTask(const std::string& serviceID, std::string state, std::string nodeID = "node-1",
               std::optional<std::int64_t> exitCode = std::nullopt, std::string containerID = "") {
    std::lock_guard lock(mu_);
    auto& task = tasks_[serviceID];
    task.ID = "task-" + serviceID;
    task.ServiceID = serviceID;
    task.State = std::move(state);
    task.NodeID = std::move(nodeID);
    task.ExitCode = exitCode;
    task.ContainerID = std::move(containerID);
    task.CreatedAt = FormatRFC3339(created_);
  }
  void SetNode(std::string id, std::string state) {
    std::lock_guard lock(mu_);
    nodes_[id] = docker::NodeInfo{id, "host-" + id, std::move(state), "active", "worker"};
  }
  void SetLog(const std::string& serviceID, std::string log) {
    std::lock_guard lock(mu_);
    logs_[serviceID] = std::move(log);
  }
  std::size_t Services() const {
    std::lock_guard lock(mu_);
    return services_.size();
  }
  int Calls(std::string_view operation) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(std::string(operation));
    return it == calls_.end() ? 0 : it->second;
  }

  Result<docker::SwarmInfo> Info(const Context&) override {
    if (auto failed = called("Info")) return Fail(*failed);
    return docker::SwarmInfo{"node-1", "active", true};
  }
  Result<std::string> ServiceCreate(const Context&, const docker::ServiceCreateRequest& request) override {
    if (auto failed = called("ServiceCreate")) return Fail(*failed);
    std::lock_guard lock(mu_);
    const std::string id = fmt::format("svc-{}", ++made_);
    services_[id] = docker::ServiceInfo{id, request.Name, request.Labels, request.Image, FormatRFC3339(created_)};
    return id;
  }
  Result<docker::ServiceInfo> ServiceInspect(const Context&, std::string_view id) override {
    if (auto failed = called("ServiceInspect")) return Fail(*failed);
    std::lock_guard lock(mu_);
    auto it = services_.find(std::string(id));
    if (it == services_.end()) return Fail(docker::ErrNotFound());
    return it->second;
  }
  Result<std::vector<docker::ServiceInfo>> ServiceList(const Context&, const docker::Filters& filters) override {
    if (auto failed = called("ServiceList")) return Fail(*failed);
    std::lock_guard lock(mu_);
    std::vector<docker::ServiceInfo> out;
    for (const auto& [id, service] : services_) {
      if (selected(service, filters)) out.push_back(service);
    }
    return out;
  }
  Status ServiceRemove(const Context&, std::string_view id) override {
    if (auto failed = called("ServiceRemove")) return Fail(*failed);
    std::lock_guard lock(mu_);
    if (services_.erase(std::string(id)) == 0) return Fail(docker::ErrNotFound());
    tasks_.erase(std::string(id));
    return {};
  }
  Result<std::unique_ptr<ReadCloser>> ServiceLogs(const Context&, std::string_view id,
                                                  const docker::ServiceLogsOptions&) override {
    if (auto failed = called("ServiceLogs")) return Fail(*failed);
    std::lock_guard lock(mu_);
    if (!services_.contains(std::string(id))) return Fail(docker::ErrNotFound());
    return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>(logs_[std::string(id)]));
  }
  Result<std::vector<docker::TaskInfo>> TaskList(const Context&, const docker::Filters& filters) override {
    if (auto failed = called("TaskList")) return Fail(*failed);
    std::lock_guard lock(mu_);
    std::vector<docker::TaskInfo> out;
    for (const auto& [serviceID, task] : tasks_) {
      auto service = services_.find(serviceID);
      if (service != services_.end() && selected(service->second, filters)) out.push_back(task);
    }
    return out;
  }
  Result<std::vector<docker::NodeInfo>> NodeList(const Context&) override {
    if (auto failed = called("NodeList")) return Fail(*failed);
    std::lock_guard lock(mu_);
    std::vector<docker::NodeInfo> out;
    for (const auto& [id, node] : nodes_) out.push_back(node);
    return out;
  }
  Result<std::string> DistributionDigest(const Context&, std::string_view) override {
    if (auto failed = called("DistributionDigest")) return Fail(*failed);
    return std::string("sha256:0123456789abcdef");
  }

 private:
  std::optional<Error> called(std::string_view operation) {
    {
      std::lock_guard lock(mu_);
      ++calls_[std::string(operation)];
    }
    return fail ? fail(operation) : std::nullopt;
  }
  static bool selected(const docker::ServiceInfo& service, const docker::Filters& filters) {
    if (auto labels = filters.find("label"); labels != filters.end()) {
      if (!matchesSelectors(service.Labels, labels->second)) return false;
    }
    if (auto ids = filters.find("service"); ids != filters.end()) {
      bool named = false;
      for (const auto& id : ids->second) named = named || id == service.ID;
      if (!named) return false;
    }
    return true;
  }

  const Time created_ = SystemClock::Instance().Now();
  mutable std::mutex mu_;
  int made_ = 0;                                            // guarded by mu_
  std::map<std::string, docker::ServiceInfo> services_;     // guarded by mu_
  std::map<std::string, docker::TaskInfo> tasks_;           // guarded by mu_: by service ID
  std::map<std::string, docker::NodeInfo> nodes_;           // guarded by mu_
  std::map<std::string, std::string> logs_;                 // guarded by mu_
  std::map<std::string, int, std::less<>> calls_;           // guarded by mu_
};

}  // namespace brasklet::executor::testing
