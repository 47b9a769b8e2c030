/*
 * Decides whether a project's run may start, from what earlier runs reported. Report feeds two
 * brakes, the project's own backoff and the shared window of rapid failures that trips the
 * breaker; AllowDispatch then asks, in this order, the manual bypass, the breaker and the backoff.
 * Refused webhooks wait in the replay set until a dispatch of the project is allowed or Reset
 * hands them back. Public members that touch this state lock mu_ themselves, so a helper that runs
 * under the lock must not call one.
 */
#include "resilience/Manager.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brasklet::resilience {
namespace {

// Runs while cfg_ is being initialised, so the code below relies on a positive window and
// threshold and on a clock and random source that are present.
Config withDefaults(Config cfg) {
  if (cfg.FailureMinRuntime <= Duration::zero()) cfg.FailureMinRuntime = DefaultFailureMinRuntime;
  if (cfg.BackoffBase <= Duration::zero()) cfg.BackoffBase = DefaultBackoffBase;
  if (cfg.BackoffMax <= Duration::zero()) cfg.BackoffMax = DefaultBackoffMax;
  if (cfg.RapidFailWindow <= Duration::zero()) cfg.RapidFailWindow = DefaultRapidFailWindow;
  if (cfg.RapidFailThreshold <= 0) cfg.RapidFailThreshold = DefaultRapidFailThreshold;
  if (cfg.ReplayQueueCap <= 0) cfg.ReplayQueueCap = DefaultReplayQueueCap;
  if (!cfg.Clock) {
    // The system clock lives for the whole process; the pointer does not own it.
    cfg.Clock = std::shared_ptr<const brasklet::Clock>(std::shared_ptr<const brasklet::Clock>(),
                                                       &SystemClock::Instance());
  }
  if (!cfg.Rand) cfg.Rand = std::make_shared<SeededRandom>();
  return cfg;
}

// A very long configured backoff must not wrap the time around to the past (which would lift it).
Time addSaturating(Time t, Duration d) {
  // The test subtracts from the maximum rather than adding, so it cannot overflow itself, and d
  // must be positive for that subtraction to stay in range.
  if (d > Duration::zero() && t.time_since_epoch() > Duration::max() - d) return Time::max();
  return t + d;
}

}  // namespace

const Error& ErrReplayQueueFull() {
  static const Error err = Error::Sentinel("resilience: webhook replay queue full");
  return err;
}

// Members are initialised in the order of their declaration, so the clock is filled in and logger_
// is built before forges_ takes them.
Manager::Manager(resilience::Config config, std::optional<Logger> logger)
    : cfg_(withDefaults(std::move(config))),
      logger_(logger ? std::move(*logger) : DefaultLogger()),
      forges_(cfg_.Clock, logger_) {}

resilience::Config Manager::Config() const { return cfg_; }

// Creates the entry on first use, also for a mere AllowDispatch. The reference survives later
// insertions, since a rehash does not move the elements, but not the erasing of its entry.
Manager::projectState& Manager::stateOf(std::string_view project) {
  auto it = projects_.find(project);
  if (it == projects_.end()) it = projects_.emplace(std::string(project), projectState{}).first;
  return it->second;
}

// With the defaults the first failure gives 30 s, the sixth 960 s, and the seventh would give 1920
// s but is capped at 1800 s. The jitter factor lies in [0.8, 1.2), so a capped wait falls between
// 24 and 36 minutes and may exceed BackoffMax.
Duration Manager::computeBackoff(int failures) {
  if (failures < 1) return Duration::zero();
  // In floating point, so that a long run of failures saturates at the cap instead of overflowing.
  double d = std::ldexp(static_cast<double>(cfg_.BackoffBase.count()), failures - 1);
  double cap = static_cast<double>(cfg_.BackoffMax.count());
  if (d > cap) d = cap;
  // Jitter after the cap: a capped backoff still spreads projects apart.
  double jittered = d * (0.8 + 0.4 * cfg_.Rand->Float64());
  // Converting a double that does not fit the integer type is undefined, so the limit is tested
  // first.
  if (jittered >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(jittered));
}

// Relies on the oldest time being in front. A failure exactly one window old still counts; only
// older ones go.
void Manager::trimWindow(Time now) const {
  Time cutoff = now - cfg_.RapidFailWindow;
  while (!rapidFails_.empty() && rapidFails_.front() < cutoff) rapidFails_.pop_front();
}

// Counts what trimWindow left, so the caller trims first. The count spans all projects: by default
// the tenth rapid failure in five minutes trips it, even if each came from a different project.
void Manager::maybeTrip(Time now) {
  // The first trip's time and reason stand until a reset.
  if (state_ == StateOpen) return;
  auto count = static_cast<std::int64_t>(rapidFails_.size());
  if (count < cfg_.RapidFailThreshold) return;
  state_ = StateOpen;
  openSince_ = now;
  openReason_ = fmt::format("{} rapid failures within {}", count, FormatDuration(cfg_.RapidFailWindow));
  lastTripped_ = now;
  logger_.Warn("circuit breaker tripped", {{"reason", openReason_}, {"rapidFailCount", count}});
}

void Manager::Report(std::string_view project, const Source& /*source*/, const Outcome& outcome,
                     Duration /*duration*/, int exitCode) {
  std::lock_guard lock(mu_);
  Time now = cfg_.Clock->Now();
  projectState& st = stateOf(project);
  st.lastExitCode = exitCode;
  st.lastReportAt = now;
  if (outcome == OutcomeSuccess) {
    // A success ends only this project's backoff; the window of rapid failures and an open breaker
    // stay as they are.
    st.consecutiveFailures = 0;
    st.nextAllowedAt = kZeroTime;
    return;
  }
  if (outcome != OutcomeSlowFailure && outcome != OutcomeRapidFailure) return;
  // Counted before the backoff is computed, because a count of 0 yields no wait. The count stops
  // at the maximum, since signed overflow is undefined.
  if (st.consecutiveFailures < std::numeric_limits<int>::max()) ++st.consecutiveFailures;
  st.nextAllowedAt = addSaturating(now, computeBackoff(st.consecutiveFailures));
  if (outcome == OutcomeRapidFailure) {
    rapidFails_.push_back(now);
    trimWindow(now);
    maybeTrip(now);
  }
}

// Changes state as well as answering: a pending bypass is spent by the next call for the project,
// whatever its source. Without one, a manual source passes an open breaker but still waits out the
// backoff.
DispatchDecision Manager::AllowDispatch(std::string_view project, const Source& source) {
  std::lock_guard lock(mu_);
  Time now = cfg_.Clock->Now();
  projectState& st = stateOf(project);
  if (st.manualPending) {
    st.manualPending = false;
    forgetBypass(project);
    dropReplay(project);
    return {true, Duration::zero(), "", true};
  }
  // No retry time is given, because an open breaker has no end of its own.
  if (source != SourceManual && state_ == StateOpen) return {false, Duration::zero(), std::string(ReasonBreakerOpen)};
  if (!IsZero(st.nextAllowedAt) && now < st.nextAllowedAt) {
    return {false, st.nextAllowedAt - now, std::string(ReasonProjectBackoff)};
  }
  // The run now allowed covers the queued webhook, so a later Reset must not replay it.
  dropReplay(project);
  return {true, Duration::zero(), ""};
}

void Manager::dropReplay(std::string_view project) {
  if (auto it = pendingReplay_.find(project); it != pendingReplay_.end()) pendingReplay_.erase(it);
}

void Manager::MarkManual(std::string_view project) {
  std::lock_guard lock(mu_);
  // Must be read before stateOf, which would create the entry and make every name look known.
  const bool known = projects_.contains(project);
  projectState& st = stateOf(project);
  if (st.manualPending) return;
  st.manualPending = true;
  bypassOrder_.emplace_back(project);
  // List iterators stay valid while other elements come and go, so the stored position can be
  // erased directly later.
  bypassIndex_.emplace(bypassOrder_.back(), pendingBypass{std::prev(bypassOrder_.end()), !known});
  // Anyone who can reach the API can ask for bypasses of made-up names; the oldest give way, and a name
  // known only from its bypass leaves no entry behind.
  while (bypassOrder_.size() > MaxManualBypasses) {
    std::string oldest = std::move(bypassOrder_.front());
    auto indexed = bypassIndex_.find(oldest);
    const bool createdByBypass = indexed != bypassIndex_.end() && indexed->second.createdByBypass;
    if (indexed != bypassIndex_.end()) bypassIndex_.erase(indexed);
    bypassOrder_.pop_front();
    auto it = projects_.find(oldest);
    if (it == projects_.end()) continue;
    it->second.manualPending = false;
    const projectState& left = it->second;
    if (createdByBypass && left.consecutiveFailures == 0 && IsZero(left.nextAllowedAt) && left.lastExitCode == 0 &&
        IsZero(left.lastReportAt)) {
      projects_.erase(it);
    }
  }
}

void Manager::forgetBypass(std::string_view project) {
  auto it = bypassIndex_.find(project);
  if (it == bypassIndex_.end()) return;
  bypassOrder_.erase(it->second.position);
  // Last, because the list position is read from this entry.
  bypassIndex_.erase(it);
}

Status Manager::EnqueueWebhookReplay(std::string_view project) {
  std::lock_guard lock(mu_);
  // Comes before the capacity test, so a project already queued succeeds even when the set is
  // full.
  if (pendingReplay_.contains(project)) return {};
  if (std::ssize(pendingReplay_) >= cfg_.ReplayQueueCap) return Fail(ErrReplayQueueFull());
  pendingReplay_.emplace(project);
  return {};
}

ResetSummary Manager::Reset(std::string_view actor) {
  std::lock_guard lock(mu_);
  Time now = cfg_.Clock->Now();
  ResetSummary summary;
  summary.PreviousState = state_;
  // The summary has to be filled before the sets it is read from are emptied.
  summary.ReplayedProjects.assign(pendingReplay_.begin(), pendingReplay_.end());
  for (const auto& [name, st] : projects_) {
    if (st.consecutiveFailures > 0) ++summary.ClearedBackoffs;
  }
  state_ = StateClosed;
  openSince_ = kZeroTime;
  openReason_.clear();
  rapidFails_.clear();
  pendingReplay_ = NameSet();
  projects_ = NameMap();
  // Order, index and projects_ are emptied together: the index holds iterators into the list, and
  // manualPending lives in the project entries.
  bypassOrder_.clear();
  bypassIndex_.clear();
  lastReset_ = now;
  logger_.Info("breaker reset", {{"actor", actor},
                                 {"previousState", summary.PreviousState.str()},
                                 {"replayed", std::ssize(summary.ReplayedProjects)},
                                 {"clearedBackoffs", summary.ClearedBackoffs}});
  return summary;
}

resilience::Gauges Manager::Gauges() const {
  resilience::Gauges gauges;
  {
    std::lock_guard lock(mu_);
    gauges.State = state_;
    gauges.PendingReplayCount = static_cast<int>(pendingReplay_.size());
  }
  // Read after mu_ is released, so the two locks are not nested; the pauses may be slightly newer
  // than the breaker state.
  for (const auto& [job, pause] : forges_.Snapshot()) gauges.ForgePauses.emplace_back(job, pause.Paused);
  return gauges;
}

resilience::Snapshot Manager::Snapshot() const {
  resilience::Snapshot snap = breakerSnapshot();
  snap.ForgePauses = forges_.Snapshot();
  return snap;
}

resilience::Snapshot Manager::breakerSnapshot() const {
  std::lock_guard lock(mu_);
  Time now = cfg_.Clock->Now();
  // Without this trim, failures that have aged out since the last rapid one would still be
  // counted.
  trimWindow(now);
  resilience::Snapshot snap;
  snap.State = state_;
  snap.OpenSince = openSince_;
  snap.OpenReason = openReason_;
  snap.RapidFailures5m = static_cast<int>(rapidFails_.size());
  snap.WindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.RapidFailWindow).count();
  snap.PendingReplayCount = static_cast<int>(pendingReplay_.size());
  snap.LastReset = lastReset_;
  snap.LastTripped = lastTripped_;
  snap.Zone = cfg_.Zone;
  for (const auto& [name, st] : projects_) {
    snap.Projects.emplace(name, ProjectSnapshot{name, st.consecutiveFailures, st.nextAllowedAt, st.lastExitCode,
                                                st.lastReportAt, st.manualPending});
  }
  return snap;
}

}  // namespace brasklet::resilience
