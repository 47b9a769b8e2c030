// A Docker client double for the executor's tests: every operation goes to the real client given (or fails
// with "no engine" when there is none) unless the test put a hook in its place, so a test can make a real
// Engine fail on cue (a broken event stream, a failing stop) or answer without any Engine at all.
// Hooks are set before the executor uses the client; the calls themselves may come from any thread.
//
// With a `marker`, the double also keeps the test to its own containers on a shared Engine: every container
// created through it carries the label kMarkerLabel=marker, and container lists and event subscriptions see
// only containers with that label. The service's own containers, and those of tests running beside, are
// never listed, handled or removed.
#pragma once

#include <functional>
#include <memory>

#include "docker/DockerClient.h"

namespace brasklet::executor::testing {

inline constexpr const char* kMarkerLabel = "brasklet-test/marker";

class ScriptedDockerClient final : public docker::DockerClient {
 public:
  explicit ScriptedDockerClient(std::shared_ptr<docker::DockerClient> real = nullptr) : real_(std::move(real)) {}

  std::function<Result<docker::ImageInfo>(const Context&, std::string_view)> imageInspect;
  std::function<Result<std::unique_ptr<ReadCloser>>(const Context&, std::string_view)> imagePull;
  std::function<Result<docker::ContainerCreateResult>(const Context&, const docker::ContainerCreateRequest&)> create;
  std::function<Status(const Context&, std::string_view)> start;
  std::function<Result<docker::ContainerInfo>(const Context&, std::string_view)> inspect;
  std::function<Result<std::unique_ptr<ReadCloser>>(const Context&, std::string_view, const docker::LogsOptions&)> logs;
  std::function<Status(const Context&, std::string_view, std::optional<int>)> stop;
  std::function<Status(const Context&, std::string_view, std::string_view)> kill;
  std::function<Result<std::unique_ptr<docker::EventStream>>(const Context&, const docker::Filters&)> events;
  std::function<Result<std::vector<docker::ContainerSummary>>(const Context&, const docker::ContainerListOptions&)> list;
  std::function<Status(const Context&, std::string_view, const docker::RemoveOptions&)> remove;
  std::string marker;  // see above; empty: no narrowing
  std::function<void()> onAnyCall;  // counts contacts with the "Engine"

  Result<docker::PingResult> Ping(const Context& ctx) override { return touch() ? real_->Ping(ctx) : none<docker::PingResult>(); }
  std::string APIVersion() const override { return real_ ? real_->APIVersion() : ""; }
  Result<docker::ImageInfo> ImageInspect(const Context& ctx, std::string_view ref) override {
    if (imageInspect) return touch(), imageInspect(ctx, ref);
    return touch() ? real_->ImageInspect(ctx, ref) : none<docker::ImageInfo>();
  }
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view ref) override {
    if (imagePull) return touch(), imagePull(ctx, ref);
    return touch() ? real_->ImagePull(ctx, ref) : none<std::unique_ptr<ReadCloser>>();
  }
  Result<docker::ContainerCreateResult> ContainerCreate(const Context& ctx,
                                                        const docker::ContainerCreateRequest& request) override {
    auto marked = request;
    if (!marker.empty()) marked.Labels[kMarkerLabel] = marker;
    if (create) return touch(), create(ctx, marked);
    return touch() ? real_->ContainerCreate(ctx, marked) : none<docker::ContainerCreateResult>();
  }
  Status ContainerStart(const Context& ctx, std::string_view id) override {
    if (start) return touch(), start(ctx, id);
    return touch() ? real_->ContainerStart(ctx, id) : none<void>();
  }
  Result<docker::WaitResult> ContainerWait(const Context& ctx, std::string_view id, std::string_view condition) override {
    return touch() ? real_->ContainerWait(ctx, id, condition) : none<docker::WaitResult>();
  }
  Result<docker::ContainerInfo> ContainerInspect(const Context& ctx, std::string_view id) override {
    if (inspect) return touch(), inspect(ctx, id);
    return touch() ? real_->ContainerInspect(ctx, id) : none<docker::ContainerInfo>();
  }
  Result<std::unique_ptr<ReadCloser>> ContainerLogs(const Context& ctx, std::string_view id,
                                                    const docker::LogsOptions& options) override {
    if (logs) return touch(), logs(ctx, id, options);
    return touch() ? real_->ContainerLogs(ctx, id, options) : none<std::unique_ptr<ReadCloser>>();
  }
  Result<std::vector<docker::ContainerSummary>> ContainerList(const Context& ctx,
                                                              const docker::ContainerListOptions& options) override {
    auto narrowed = options;
    if (!marker.empty()) narrowed.Filters["label"].push_back(std::string(kMarkerLabel) + "=" + marker);
    if (list) return touch(), list(ctx, narrowed);
    return touch() ? real_->ContainerList(ctx, narrowed) : none<std::vector<docker::ContainerSummary>>();
  }
  Status ContainerStop(const Context& ctx, std::string_view id, std::optional<int> timeout) override {
    if (stop) return touch(), stop(ctx, id, timeout);
    return touch() ? real_->ContainerStop(ctx, id, timeout) : none<void>();
  }
  Status ContainerKill(const Context& ctx, std::string_view id, std::string_view signal) override {
    if (kill) return touch(), kill(ctx, id, signal);
    return touch() ? real_->ContainerKill(ctx, id, signal) : none<void>();
  }
  Status ContainerRemove(const Context& ctx, std::string_view id, const docker::RemoveOptions& options) override {
    if (remove) return touch(), remove(ctx, id, options);
    return touch() ? real_->ContainerRemove(ctx, id, options) : none<void>();
  }
  Result<std::map<std::string, std::int64_t>> VolumeSizes(const Context& ctx,
                                                           const std::vector<std::string>& names) override {
    return touch() ? real_->VolumeSizes(ctx, names) : none<std::map<std::string, std::int64_t>>();
  }
  Result<std::unique_ptr<docker::EventStream>> Events(const Context& ctx, const docker::Filters& filters) override {
    auto narrowed = filters;
    if (!marker.empty()) narrowed["label"].push_back(std::string(kMarkerLabel) + "=" + marker);
    if (events) return touch(), events(ctx, narrowed);
    return touch() ? real_->Events(ctx, narrowed) : none<std::unique_ptr<docker::EventStream>>();
  }
  Status Close() override {
    closed = true;
    return real_ ? real_->Close() : Status{};
  }

  bool closed = false;

 private:
  bool touch() {
    if (onAnyCall) onAnyCall();
    return real_ != nullptr;
  }
  template <class T>
  static std::expected<T, Error> none() {
    return std::unexpected(Error("no engine"));
  }

  std::shared_ptr<docker::DockerClient> real_;
};

}  // namespace brasklet::executor::testing
