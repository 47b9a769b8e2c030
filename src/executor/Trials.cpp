// Trials: the image in force, the tag's image, and trial runs of a candidate image (Trials.h).

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "executor/BoundedLog.h"
#include "executor/Executor.h"
#include "executor/ExecutorInternal.h"
#include "executor/RunRules.h"

namespace brasklet::executor {

using namespace internal;

// The static is built once, even when threads race for the first call, and lives as long as the
// program, so the reference stays valid.
const Error& ErrTrialBusy() {
  static const Error err = Error::Sentinel("no free slot for a trial run");
  return err;
}

std::string Executor::ImageInForce() const {
  // The string is copied while the lock is held, so a caller's value stays whole when
  // SetImageInForce replaces the member.
  std::lock_guard lock(mu_);
  return imageInForce_;
}

void Executor::SetImageInForce(std::string image) {
  std::lock_guard lock(mu_);
  imageInForce_ = std::move(image);
}

// Gives a value that pins the tag's present image: the image ID on a single Engine, a
// "repository@digest" entry on a swarm. An image without such a value is reported as an error that
// wraps ErrNotFound.
Result<std::string> Executor::TagImage(const Context& ctx) {
  auto image = backend_->InspectImage(ctx, settings_.image);
  if (!image) return Fail(image.error());
  if (backend_->Kind() != "swarm") {
    if (image->id.empty()) return Fail(Error::WrapText(fmt::format("image {} has no ID", settings_.image), ErrNotFound()));
    return image->id;
  }
  // A swarm's nodes pull for themselves: only the registry's digest names the same image on every node.
  const std::string wanted = normalisedRepository(settings_.image);
  for (const std::string& entry : image->repoDigests) {
    auto at = entry.rfind('@');
    if (at == std::string::npos) continue;
    // An image can carry digests from several repositories, so only the configured one counts.
    // Both sides are normalised, so a setting of "renovate/renovate:41" matches an entry for
    // "docker.io/renovate/renovate".
    if (normalisedRepository(std::string_view(entry).substr(0, at)) == wanted) return entry;
  }
  return Fail(Error::WrapText(fmt::format("no registry digest for image {}", settings_.image), ErrNotFound()));
}

void Executor::notifyTagPulled(const Context& ctx) {
  if (imageObserver_ != nullptr) imageObserver_->TagPulled(ctx);
}

// Reserves a slot, creates the container, records its ID in the slot and only then starts it. The
// backend is called without mu_, so the slot can change between the steps. Each failure after the
// reservation releases it; on success the slot stays until handleTrialExit or finishVanishedTrial
// erases it.
Status Executor::StartTrial(const Context& ctx, const records::RenovateJob& job, const std::string& project,
                            const std::string& image) {
  {
    std::lock_guard lock(mu_);
    // The test and the emplace share one lock, so two callers cannot both take the last slot.
    // Until the container exists, the reservation has an empty containerID.
    if (running_.contains(project) || running_.size() >= static_cast<std::size_t>(settings_.parallelism)) {
      return Fail(ErrTrialBusy());
    }
    running_.emplace(project, runSlot{.containerID = "", .job = job.Name, .startedAt = std::nullopt, .cancelled = false, .queuePriority = 0, .scheduledAt = std::nullopt,
                                      .trial = true, .image = image});
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    // The trial flag is checked so that an ordinary run's slot for the same project is never
    // erased here.
    if (auto it = running_.find(project); it != running_.end() && it->second.trial) running_.erase(it);
  };

  const Time now = clock_.Now();
  std::vector<std::string> env = buildEnvVars(job, false);
  // A mode set by this process's environment or by the job is dropped first; otherwise the list
  // would hold the variable twice. The sort then moves the appended entry to its place.
  std::erase_if(env, [](const std::string& var) { return var.starts_with("RENOVATE_DRY_RUN="); });
  env.push_back(fmt::format("RENOVATE_DRY_RUN={}", kTrialDryRun));
  std::sort(env.begin(), env.end());
  RunSpec spec = runSpec(fmt::format("renovate-trial-{}-{}", sanitizeName(project), wholeSeconds(now.time_since_epoch())),
                         {"renovate", project}, std::move(env),
                         {{std::string(kLabelType), std::string(kTypeTrial)},
                          {std::string(kLabelProject), project},
                          {std::string(kLabelJobName), job.Name},
                          {std::string(kLabelStartedAt), FormatRFC3339(now)},
                          {std::string(kLabelInstance), settings_.instance},
                          {std::string(kLabelImage), image}});
  // Set after runSpec, so that the trial runs the candidate whatever image the spec held.
  spec.image = image;

  auto created = createRun(ctx, spec);
  if (!created) {
    release();
    return Fail(Error::Wrap("create trial container", created.error()));
  }
  const std::string id = created->id;
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(project);
    // mu_ was free during the creation, so the slot may have been cancelled or erased meanwhile;
    // either way the container must not start.
    cancelled = it == running_.end() || it->second.cancelled;
    if (!cancelled) {
      // Recorded before Start, because a short run can exit at once and handleTrialExit only frees
      // a slot that names its container.
      it->second.containerID = id;
      // Read back from the same text as the started-at label, so that slot and label hold the same
      // time.
      it->second.startedAt = ParseRFC3339(FormatRFC3339(now));
    }
  }
  // The result of the removal is ignored: once the slot is released, removeStrayTrialContainers
  // can pick up a container that stayed behind.
  if (cancelled) {
    (void)backend_->Remove(ctx, id);
    release();
    return Fail(errDispatchCancelled());
  }
  if (auto started = backend_->Start(ctx, id); !started) {
    (void)backend_->Remove(ctx, id);
    release();
    return Fail(Error::Wrap("start trial container", started.error()));
  }
  logger_.Info("trial container started", {{"project", project}, {"container", id}, {"image", image}});
  return {};
}

// Inspects the container, reads its logs, hands the result to the sink, frees the slot and removes
// the container last, since the first two steps need it. If ctx ends before the result is
// complete, it returns without reporting and leaves slot and container as they are.
void Executor::handleTrialExit(const Context& ctx, const std::string& containerID, const std::string& project,
                               const runSlot& slot) {
  auto info = backend_->Inspect(ctx, containerID);
  if (ctx.Done()) return;
  if (!info) {
    if (Is(info.error(), ErrNotFound())) {
      finishVanishedTrial(ctx, project, slot);
      return;
    }
    logger_.Error("failed to inspect container", {{"container", containerID}, {"error", info.error()}});
    return;
  }
  TrialExit exit;
  exit.job = slot.job;
  exit.project = project;
  exit.image = slot.image;
  exit.containerID = containerID;
  exit.finishedAt = clock_.Now();
  // Without a recorded start the end stands in for it, which makes the duration zero.
  exit.startedAt = slot.startedAt.value_or(exit.finishedAt);
  exit.duration = exit.finishedAt - exit.startedAt;
  // The text is the one DockerContainerBackend::Inspect sets. It is kept apart from the exit code
  // because the kernel may kill a child process while the main one still exits with 0.
  const bool oomKilled = info->exitReason == "OOMKilled";
  exit.exitCode = info->exitCode;

  BoundedLog log(static_cast<std::size_t>(settings_.maxLogBytes));
  parser::LogStreamParser summary;
  if (auto read = readContainerLogs(ctx, containerID,
                                    [&](std::string_view out) -> Status {
                                      // Each chunk goes to both: the parser sees the whole output
                                      // read, so the summary does not depend on how much of it the
                                      // bounded log keeps.
                                      log.Append(out);
                                      summary.Write(out);
                                      return {};
                                    });
      !read) {
    // A failed read does not stop the report; summary and log then cover what arrived before the
    // error.
    logger_.Warn("failed to collect container logs", {{"container", containerID}, {"error", read.error()}});
  }
  if (ctx.Done()) return;
  exit.summary = summary.Finish();
  exit.log = log.Take();
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    // The flag is read from running_ at this point, as a cancel can come in while the logs are
    // read. Comparing the container ID keeps another run's slot for the project from being taken
    // for this one.
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == containerID) {
      cancelled = it->second.cancelled;
    }
  }
  // A cancel wins over the exit code, so a cancelled run that ended with 0 is still "cancelled";
  // exit code 0 with an out-of-memory kill is "failed".
  exit.status = cancelled                          ? records::ProjectState::Cancelled
                : info->exitCode == 0 && !oomKilled ? records::ProjectState::Completed
                                                    : records::ProjectState::Failed;
  logger_.Info("trial container exited", {{"project", project},
                                          {"container", containerID},
                                          {"exitCode", info->exitCode},
                                          {"status", exit.status.str()}});
  // Called without mu_ but before the slot is erased, so while the sink works the project still
  // counts as running and a StartTrial for it gets ErrTrialBusy.
  if (trialSink_ != nullptr) trialSink_->TrialFinished(ctx, exit);
  {
    std::lock_guard lock(mu_);
    // Done under the same lock as the erase, so no thread that holds mu_ sees the slot gone
    // without the ID in finished_.
    finished_.insert(containerID);
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == containerID) {
      running_.erase(it);
    }
  }
  wake();
  if (auto removed = backend_->Remove(ctx, containerID); !removed) {
    logger_.Warn("failed to remove container", {{"container", containerID}, {"error", removed.error()}});
  }
}

// Ends a trial whose container is gone: there is nothing to inspect, read or remove, so exitCode,
// summary and log stay empty. As in handleTrialExit, the sink is told before the slot is freed,
// and wake() follows the erase.
void Executor::finishVanishedTrial(const Context& ctx, const std::string& project, const runSlot& slot) {
  logger_.Warn("running container vanished", {{"project", project}, {"container", slot.containerID}, {"job", slot.job}});
  TrialExit exit;
  exit.job = slot.job;
  exit.project = project;
  exit.image = slot.image;
  exit.containerID = slot.containerID;
  exit.finishedAt = clock_.Now();
  exit.startedAt = slot.startedAt.value_or(exit.finishedAt);
  exit.duration = exit.finishedAt - exit.startedAt;
  exit.status = slot.cancelled ? records::ProjectState::Cancelled : records::ProjectState::Failed;
  if (trialSink_ != nullptr) trialSink_->TrialFinished(ctx, exit);
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(project); it != running_.end() && it->second.containerID == slot.containerID) {
      running_.erase(it);
    }
  }
  wake();
}

// Selects by type and instance, so other instances' trials are not touched. A container is spared
// by its project and not by its ID, because a reservation has no ID until StartTrial records it.
// The lock is taken anew for each container and not held during the removal.
void Executor::removeStrayTrialContainers(const Context& ctx) {
  auto containers = backend_->List(
      ctx, {fmt::format("{}={}", kLabelType, kTypeTrial), fmt::format("{}={}", kLabelInstance, settings_.instance)});
  if (!containers) {
    if (!ctx.Done()) logger_.Error("failed to list trial containers", {{"error", containers.error()}});
    return;
  }
  for (const auto& container : *containers) {
    if (ctx.Done()) return;
    const std::string project = label(container.labels, kLabelProject);
    {
      std::lock_guard lock(mu_);
      // A slot of the project, a reservation included, may be this container's trial being started.
      if (running_.contains(project)) continue;
    }
    logger_.Warn("removing stray trial container",
                 {{"container", shortID(container.id)}, {"project", project}, {"state", container.rawState}});
    // Not found is as good as removed: the container is gone either way.
    if (auto removed = backend_->Remove(ctx, container.id); !removed && !Is(removed.error(), ErrNotFound())) {
      logger_.Warn("failed to remove container", {{"container", container.id}, {"error", removed.error()}});
    }
  }
}

}  // namespace brasklet::executor
