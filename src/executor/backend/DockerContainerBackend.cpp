/*
 * Carries out the executor's container operations on a single Docker Engine by translating each
 * call for the client in docker_ and its answer back into the executor's own types. A RunSpec goes
 * in through Create, and Start sets the container running. Its end is learned from the stream that
 * Exits opens or from Wait, after which Inspect and Logs give the details until Remove deletes it.
 * Client errors are passed on unchanged, so a caller can still test for their kind.
 */
#include "executor/backend/DockerContainerBackend.h"

#include <chrono>

#include <fmt/format.h>

namespace brasklet::executor {

namespace {

// "dead" counts as exited because such a container does not run again. Other words of the Engine,
// such as "paused" or "restarting", give Other; rawState keeps the exact word.
RunState stateOf(std::string_view status) {
  if (status == "running") return RunState::Running;
  if (status == "exited" || status == "dead") return RunState::Exited;
  if (status == "created") return RunState::Created;
  return RunState::Other;
}

std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// The Engine's "die" events as exits.
class dieEvents final : public ExitStream {
 public:
  explicit dieEvents(std::unique_ptr<docker::EventStream> events) : events_(std::move(events)) {}
  ~dieEvents() override { Close(); }

  // Returns one exit per call, reading on past events of another kind. An error from the
  // underlying stream, its end included, goes to the caller, who decides whether to open a new
  // one.
  Result<RunExit> Next() override {
    for (;;) {
      auto event = events_->Next();
      if (!event) return Fail(event.error());
      if (event->Action != "die") continue;
      RunExit exit;
      exit.id = std::move(event->ActorID);
      // The Engine sends its own attributes and the container's labels in one map, so the code has
      // to be read before the map is moved into exit.labels.
      if (auto code = label(event->ActorAttributes, "exitCode"); !code.empty()) {
        exit.exitCode = std::strtoll(code.c_str(), nullptr, 10);
      }
      exit.labels = std::move(event->ActorAttributes);
      // Takes out the Engine's own keys so that labels remain. "brasklet/image" is a different key
      // from "image" and stays.
      exit.labels.erase("exitCode");
      exit.labels.erase("image");
      exit.labels.erase("name");
      return exit;
    }
  }
  void Close() override {
    // The destructor calls Close too; the flag makes every call after the first do nothing.
    if (events_ && !closed_) {
      closed_ = true;
      events_->Close();
    }
  }

 private:
  std::unique_ptr<docker::EventStream> events_;
  bool closed_ = false;
};

}  // namespace

docker::ContainerCreateRequest DockerContainerBackend::createRequest(const RunSpec& spec) {
  docker::ContainerCreateRequest request;
  request.Name = spec.name;
  request.Image = spec.image;
  request.Cmd = spec.command;
  request.Env = spec.env;
  request.Labels = spec.labels;
  request.User = spec.user;
  // The Engine's "source:target" form: volume "cache" at "/tmp/renovate" becomes
  // "cache:/tmp/renovate".
  for (const auto& mount : spec.mounts) request.Binds.push_back(mount.volume + ":" + mount.target);
  request.NetworkMode = spec.network;
  // Counted in billionths of a CPU, so 1.5 CPUs are 1500000000; the Engine takes 0 as no limit,
  // here and for the memory.
  request.NanoCpus = spec.limits.nanoCPUs;
  request.Memory = spec.limits.memoryBytes;
  return request;
}

Status DockerContainerBackend::Ping(const Context& ctx) {
  auto pong = docker_->Ping(ctx);
  if (!pong) return Fail(pong.error());
  return {};
}

Result<RunHandle> DockerContainerBackend::Create(const Context& ctx, const RunSpec& spec) {
  auto created = docker_->ContainerCreate(ctx, createRequest(spec));
  if (!created) return Fail(created.error());
  return RunHandle{std::move(created->ID)};
}

Status DockerContainerBackend::Start(const Context& ctx, std::string_view id) { return docker_->ContainerStart(ctx, id); }

Result<RunInfo> DockerContainerBackend::Inspect(const Context& ctx, std::string_view id) {
  auto info = docker_->ContainerInspect(ctx, id);
  if (!info) return Fail(info.error());
  RunInfo run;
  run.id = std::move(info->ID);
  run.name = std::move(info->Name);
  // The Engine puts "/" before a container's name; without it the name equals the one given to
  // Create.
  if (run.name.starts_with('/')) run.name.erase(0, 1);
  run.labels = std::move(info->Labels);
  if (info->State) {
    run.rawState = info->State->Status;
    run.state = stateOf(run.rawState);
    // The Engine reports exit code 0 for a container that is still running as well, so the code
    // means something only together with the state.
    run.exitCode = info->State->ExitCode;
    // handleTrialExit compares this exact text, so the two must change together.
    if (info->State->OOMKilled) run.exitReason = "OOMKilled";
  }
  return run;
}

Result<std::vector<RunInfo>> DockerContainerBackend::List(const Context& ctx, const std::vector<std::string>& selectors) {
  // All brings in created and exited containers, which the Engine leaves out by default. With
  // several label selectors a container must match every one.
  auto listed = docker_->ContainerList(ctx, {.All = true, .Filters = {{"label", selectors}}});
  if (!listed) return Fail(listed.error());
  std::vector<RunInfo> runs;
  runs.reserve(listed->size());
  for (auto& container : *listed) {
    RunInfo& run = runs.emplace_back();
    run.id = std::move(container.ID);
    // The container's own name; the Engine lists a linked container's aliases ("/other/alias") beside it.
    for (std::string_view name : container.Names) {
      if (name.starts_with('/')) name.remove_prefix(1);
      // If no name passes, run.name stays empty.
      if (name.find('/') == std::string_view::npos) {
        run.name = std::string(name);
        break;
      }
    }
    run.labels = std::move(container.Labels);
    run.rawState = std::move(container.State);
    run.state = stateOf(run.rawState);
  }
  return runs;
}

Result<std::unique_ptr<ExitStream>> DockerContainerBackend::Exits(const Context& ctx,
                                                                  const std::vector<std::string>& selectors) {
  // The Engine does the filtering: different keys must all match, and so must every label
  // selector, just as in List.
  auto events = docker_->Events(ctx, {{"type", {"container"}}, {"event", {"die"}}, {"label", selectors}});
  if (!events) return Fail(events.error());
  return std::unique_ptr<ExitStream>(std::make_unique<dieEvents>(std::move(*events)));
}

Result<RunExit> DockerContainerBackend::Wait(const Context& ctx, std::string_view id) {
  // "not-running" is already true of a container that was created but not started, so a Wait
  // before Start returns at once. The result carries no labels, unlike an exit from the event
  // stream.
  auto waited = docker_->ContainerWait(ctx, id, "not-running");
  if (!waited) return Fail(waited.error());
  return RunExit{.id = std::string(id), .exitCode = waited->StatusCode};
}

Result<std::unique_ptr<ReadCloser>> DockerContainerBackend::Logs(const Context& ctx, std::string_view id,
                                                                 const LogRequest& request) {
  // Timestamps stay off because they would come before the JSON on each line and the log parser
  // could not read it.
  return docker_->ContainerLogs(ctx, id, {.Stdout = true, .Stderr = true, .Follow = request.follow, .Timestamps = false});
}

Status DockerContainerBackend::Stop(const Context& ctx, std::string_view id, std::optional<Duration> grace) {
  std::optional<int> seconds;
  // Without a grace period seconds stays unset and the Engine uses its default. Fractions are cut:
  // 1.9 s gives 1, and anything under a second gives 0, which means no wait before the kill.
  if (grace) seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*grace).count());
  return docker_->ContainerStop(ctx, id, seconds);
}

Status DockerContainerBackend::Kill(const Context& ctx, std::string_view id) {
  return docker_->ContainerKill(ctx, id, "SIGKILL");
}

Status DockerContainerBackend::Remove(const Context& ctx, std::string_view id) {
  // Force kills a container that is still running, so this works in any state.
  return docker_->ContainerRemove(ctx, id, {.Force = true});
}

// Without force the Engine refuses (409) to remove a running container.
Status DockerContainerBackend::RemoveUnstarted(const Context& ctx, std::string_view id) {
  return docker_->ContainerRemove(ctx, id, {.Force = false});
}

Result<ImageInfo> DockerContainerBackend::InspectImage(const Context& ctx, std::string_view reference) {
  auto image = docker_->ImageInspect(ctx, reference);
  if (!image) return Fail(image.error());
  // Executor::TagImage picks from these two. repoDigests can be empty, for instance for an image
  // built locally.
  return ImageInfo{.id = std::move(image->ID), .repoDigests = std::move(image->RepoDigests)};
}

Result<std::unique_ptr<ReadCloser>> DockerContainerBackend::PullImage(const Context& ctx, std::string_view reference) {
  // Success only means that the Engine accepted the request. The pull goes on while the stream is
  // read, and a later failure is reported inside it, so a caller has to read to the end.
  return docker_->ImagePull(ctx, reference);
}

Status DockerContainerBackend::Close() { return docker_->Close(); }

}  // namespace brasklet::executor
