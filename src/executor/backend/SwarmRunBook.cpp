// SwarmRunBook: see SwarmRunBook.h.

#include "executor/backend/SwarmRunBook.h"

#include "executor/backend/SwarmRuns.h"

namespace brasklet::executor {

bool SwarmExitWatch::Add(const std::string& id) {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    added = out_.insert(id).second;
  }
  // Only a new ID can change what a waiter checks, so adding one that is already out wakes nobody.
  if (added) changed_.notify_all();
  return added;
}

// Wakes nobody, since a smaller set cannot fulfil the condition in Wait.
void SwarmExitWatch::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  out_.erase(id);
}

void SwarmExitWatch::Notify() {
  // Taken and let go so that a waiter between its check and its sleep does not miss the change.
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

bool SwarmExitWatch::Close() {
  {
    std::lock_guard lock(mu_);
    // closed_ never goes back to false. The result tells SwarmBackend::Close whether it is the
    // first caller and has to close the Engine client.
    if (closed_) return false;
    closed_ = true;
  }
  changed_.notify_all();
  return true;
}

bool SwarmExitWatch::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status SwarmExitWatch::Wait(const Context& ctx, const std::atomic<bool>& streamClosed) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return streamClosed.load() || closed_ || ctx.Done() || !out_.empty(); });
  // Checked before the closed flags, so a caller whose context ended gets that context's error
  // even if the watch was closed too.
  if (ctx.Done()) return Fail(*ctx.Err());
  if (streamClosed.load() || closed_) return Fail(Error("swarm task poll ended", ErrorKind::Network));
  return {};
}

SwarmExitWatch::Settled SwarmExitWatch::Settle(std::vector<RunInfo> listed) {
  Settled settled;
  // Held for the whole settlement, so two streams polling at once cannot both take the same run.
  std::lock_guard lock(mu_);
  ++polls_;
  std::set<std::string> seen;
  for (auto& run : listed) {
    seen.insert(run.id);
    // An ended run that is not out was already reported or was never watched. If two streams list
    // the same ended run, the first erases it from out_ and the second skips it here.
    if (run.state != RunState::Exited || !out_.contains(run.id)) continue;
    out_.erase(run.id);
    settled.ended.push_back({run.id, run.exitCode, std::move(run.labels), std::move(run.exitReason)});
  }
  for (auto it = out_.begin(); it != out_.end();) {
    if (seen.contains(*it)) {
      ++it;
      continue;
    }
    settled.unlisted.push_back(*it);
    it = out_.erase(it);
  }
  return settled;
}

std::uint64_t SwarmExitWatch::Polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

void SwarmEndedRuns::Put(const std::string& id, Ended run) {
  std::lock_guard lock(mu_);
  runs_[id] = std::move(run);
}

bool SwarmEndedRuns::Erase(const std::string& id) {
  std::lock_guard lock(mu_);
  return runs_.erase(id) > 0;
}

std::optional<SwarmEndedRuns::Ended> SwarmEndedRuns::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  // A copy, so the caller can use or move from it after the lock is released, even if the run is
  // erased meanwhile.
  return it->second;
}

std::vector<RunInfo> SwarmEndedRuns::Matching(const std::vector<std::string>& selectors) const {
  std::lock_guard lock(mu_);
  std::vector<RunInfo> out;
  for (const auto& [id, run] : runs_) {
    if (matchesSelectors(run.info.labels, selectors)) out.push_back(run.info);
  }
  return out;
}

}  // namespace brasklet::executor
