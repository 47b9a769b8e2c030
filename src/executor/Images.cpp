// Images: making the runner image present before a run, refreshing it, and its digest as present.

#include <fmt/format.h>

#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"

namespace brasklet::executor {

using namespace std::chrono_literals;
using namespace internal;

namespace {

// Adapts the backend to the puller interface refreshImageWith takes. It holds only a reference, so
// the backend must outlive it.
class backendPuller final : public imagePuller {
 public:
  explicit backendPuller(RunBackend& backend) : backend_(backend) {}
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view reference) override {
    return backend_.PullImage(ctx, reference);
  }

 private:
  RunBackend& backend_;
};


}  // namespace

Status Executor::pullImage(const Context& ctx) {
  const std::string& policy = settings_.imagePullPolicy;
  if (policy == "never") return {};
  if (policy != "always") {
    // The image in force is what runs: when it is present nothing needs pulling, whatever the tag names.
    const std::string inForce = ImageInForce();
    if (backend_->InspectImage(ctx, inForce.empty() ? settings_.image : inForce)) {
      if (settings_.imageCacheTTL > Duration::zero()) markImageChecked(settings_.image, clock_.Now());
      return {};
    }
  }
  logger_.Info("pulling image", {{"image", settings_.image}});
  auto stream = backend_->PullImage(ctx, settings_.image);
  if (!stream) return Fail(Error::WrapText(fmt::format("pull image {}: {}", settings_.image, stream.error().Text()), stream.error()));
  (void)drain(**stream);
  if (settings_.imageCacheTTL > Duration::zero()) markImageChecked(settings_.image, clock_.Now());
  (*stream)->Close();
  notifyTagPulled(ctx);
  return {};
}

void Executor::markImageChecked(std::string_view reference, Time time) {
  std::lock_guard lock(mu_);
  imageCache_[std::string(reference)] = time;
}

Status Executor::RefreshImage(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Under "never" the image on the Engine is the operator's (often built locally under the same tag): a pull
  // would replace it with the registry's.
  if (settings_.imagePullPolicy == "never") return {};
  backendPuller puller(*backend_);
  auto refreshed = refreshImageWith(ctx, puller, *this, settings_.image);
  if (refreshed) notifyTagPulled(ctx);
  return refreshed;
}

Status Executor::refreshImageWith(const Context& ctx, imagePuller& puller, cacheUpdater& cache,
                                        std::string_view reference) {
  auto stream = puller.ImagePull(ctx, reference);
  if (!stream) {
    return Fail(Error::WrapText(fmt::format("refresh image {}: {}", reference, stream.error().Text()), stream.error()));
  }
  if (auto drained = drain(**stream); !drained) {
    (*stream)->Close();
    return Fail(
        Error::WrapText(fmt::format("drain image pull {}: {}", reference, drained.error().Text()), drained.error()));
  }
  cache.markImageChecked(reference, clock_.Now());
  (*stream)->Close();
  return {};
}

Result<std::string> Executor::LocalDigest(const Context& ctx) {
  auto image = backend_->InspectImage(ctx, settings_.image);
  if (!image) {
    if (Is(image.error(), ErrNotFound())) return std::string();
    return Fail(Error::WrapText(fmt::format("inspect local image {}: {}", settings_.image, image.error().Text()),
                                image.error()));
  }
  // An image pulled under several names (or from several registries) has one digest per repository; only the
  // configured repository's says what the registry's digest of the configured reference is compared with.
  const std::string wanted = normalisedRepository(settings_.image);
  for (const std::string& entry : image->repoDigests) {
    auto at = entry.rfind('@');
    if (at == std::string::npos) continue;
    if (normalisedRepository(std::string_view(entry).substr(0, at)) == wanted) return entry.substr(at + 1);
  }
  return std::string();
}

}  // namespace brasklet::executor
