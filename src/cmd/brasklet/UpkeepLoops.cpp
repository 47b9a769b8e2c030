/*
 * Holds the bodies of four periodic jobs: pruning history, counting stale projects, measuring
 * database space and polling for image updates. In each, Tick makes one pass and returns its
 * Status, while Run hands Tick to supervise::Loop under a fixed loop name. The two store jobs turn
 * an age into a cutoff by subtracting it from the injected clock, and also make one pass before
 * their loop begins.
 */
#include "cmd/brasklet/UpkeepLoops.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "supervise/Supervise.h"

namespace brasklet::service {

HistoryPruning::HistoryPruning(statestore::HistoryStore& store, Duration maxAge, const Clock& clock,
                               Logger logger)
    : store_(store), maxAge_(maxAge), clock_(clock), logger_(std::move(logger)) {}

Status HistoryPruning::Tick(const Context& ctx) {
  auto dropped = store_.PruneHistory(ctx, clock_.Now() - maxAge_);
  // An error once the context is done is taken as shutdown cutting the query short, so the pass
  // reports success instead of a failure.
  if (!dropped && ctx.Done()) return {};
  if (!dropped) return Fail(Error::Wrap("prune run history", dropped.error()));
  if (*dropped > 0) logger_.Info("pruned run history", {{"runs", *dropped}, {"maxAge", maxAge_}});
  return {};
}

void HistoryPruning::Run(const Context& ctx, supervise::Metrics* metrics) {
  // A failed first pass is only logged; the loop starts regardless and tries again on its own
  // ticks.
  if (auto st = Tick(ctx); !st && !ctx.Done()) logger_.Warn("run history sweep failed", {{"error", st.error()}});
  supervise::Loop(ctx, logger_, "history-sweeper", kInterval, [this](const Context& tickCtx) { return Tick(tickCtx); },
                  {supervise::WithMetrics(metrics), supervise::WithPerTickBody()});
}

StaleProjectCount::StaleProjectCount(statestore::HistoryStore& store, metrics::Recorder& recorder,
                                     Duration staleAfter, const Clock& clock, Logger logger)
    : store_(store), recorder_(recorder), staleAfter_(staleAfter), clock_(clock), logger_(std::move(logger)) {}

Status StaleProjectCount::Tick(const Context& ctx) {
  // With staleAfter_ at 48 h and the clock at Wednesday noon, the cutoff is Monday noon. An error
  // returns before the recorder is touched.
  auto counts = store_.CountStaleProjects(ctx, clock_.Now() - staleAfter_);
  if (!counts && ctx.Done()) return {};
  if (!counts) return Fail(Error::Wrap("count stale projects", counts.error()));
  recorder_.SetStaleProjects(*counts);
  return {};
}

void StaleProjectCount::Run(const Context& ctx) {
  if (auto st = Tick(ctx); !st && !ctx.Done()) logger_.Warn("stale project count failed", {{"error", st.error()}});
  supervise::Loop(ctx, logger_, "stale-projects", kInterval, [this](const Context& tickCtx) { return Tick(tickCtx); },
                  {supervise::WithMetrics(&recorder_), supervise::WithPerTickBody()});
}

DatabaseSpace::DatabaseSpace(std::string path, metrics::Recorder& recorder, Logger logger)
    : path_(std::move(path)), recorder_(recorder), logger_(std::move(logger)) {}

Status DatabaseSpace::Tick(const Context&) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t fileBytes = 0;
  // In WAL mode SQLite keeps recent commits in the -wal file until a checkpoint, so the main file
  // alone would understate the space used.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    const auto size = fs::file_size(file, ec);
    // A file that cannot be sized, such as an absent -wal, adds nothing. Each successful call
    // clears ec, so an earlier error does not carry over.
    if (!ec) fileBytes += static_cast<std::int64_t>(size);
  }
  fs::path folder = fs::path(path_).parent_path();
  // A bare file name such as "runs.db" has an empty parent, which statvfs could not resolve; it
  // means the working directory.
  if (folder.empty()) folder = ".";
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) {
    return Fail(Errorf("measure database file system {}: {}", folder.string(), std::strerror(errno)));
  }
  // statvfs counts blocks in f_frsize units: 1000 blocks of 4096 bytes give 4,096,000. f_bavail
  // leaves out the blocks reserved for privileged users.
  const auto block = static_cast<std::int64_t>(space.f_frsize);
  recorder_.SetDatabaseSpace(fileBytes, static_cast<std::int64_t>(space.f_bavail) * block,
                             static_cast<std::int64_t>(space.f_blocks) * block);
  return {};
}

void DatabaseSpace::Run(const Context& ctx) {
  supervise::Loop(ctx, logger_, "database-space", kInterval, [this](const Context& tickCtx) { return Tick(tickCtx); },
                  {supervise::WithMetrics(&recorder_), supervise::WithPerTickBody()});
}

ImageUpdatePolling::ImageUpdatePolling(imageupdate::Poller& poller, metrics::Recorder& recorder, Duration interval,
                                       Logger logger)
    : poller_(poller), recorder_(recorder), interval_(interval), logger_(std::move(logger)) {}

Status ImageUpdatePolling::Tick(const Context& ctx) {
  Status polled = poller_.Tick(ctx);
  // Read even when the poll failed, so the gauge follows the poller's current state; the poll's
  // own status is still what the loop gets.
  const imageupdate::Status status = poller_.Snapshot();
  recorder_.SetImageUpdateAvailable(status.ConfiguredRef, status.UpdateAvailable);
  return polled;
}

void ImageUpdatePolling::Run(const Context& ctx) {
  supervise::Loop(ctx, logger_, "image-update-poller", interval_, [this](const Context& tickCtx) { return Tick(tickCtx); },
                  {supervise::WithMetrics(&recorder_), supervise::WithPerTickBody()});
}

}  // namespace brasklet::service
