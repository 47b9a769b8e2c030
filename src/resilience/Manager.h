// The resilience manager: keeps a storm of failing Renovate runs away from the forge and the Docker host.
//
// It holds, in memory only, a service-wide circuit breaker (opened by too many rapid failures inside a
// sliding window, closed only by an operator's Reset), a per-project exponential backoff with jitter after
// every failure, the replay set of projects whose webhook was refused while protection was active, and a
// one-shot manual bypass per project. A restart forgets all of it.
//
// Callers: the executor reports every finished Renovate and discovery container (Report, through the
// adapter the service entry joins to the executor's reporting interface); the cron cycle
// and the webhook intake ask before marking a project due (AllowDispatch); the webhook intake queues refused
// projects (EnqueueWebhookReplay); the HTTP API reads Snapshot, calls Reset and MarkManual; the metrics
// route reads Gauges. It also holds the forge pauses of rate-limited jobs (ForgePauses), shown in Snapshot
// and Gauges.
//
// Thread safety: every public operation is safe from any thread. One lock, mu_, guards all state and is held
// for each whole operation, including the draw from the random source and the log lines of a trip or reset,
// so a snapshot never sees half of an operation.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "resilience/ForgePauses.h"
#include "resilience/RandomSource.h"
#include "resilience/Snapshot.h"
#include "resilience/Types.h"

namespace brasklet::resilience {

// Reasons AllowDispatch gives when it refuses.
inline constexpr std::string_view ReasonBreakerOpen = "breaker_open";
inline constexpr std::string_view ReasonProjectBackoff = "project_backoff";

// The one error EnqueueWebhookReplay returns when the replay set is full; compare with Is().
const Error& ErrReplayQueueFull();

// Every field is optional: a zero or negative value (or an absent clock or random source) takes the
// default when the manager is built.
struct Config {
  // Carried for whoever reads Config(); the manager does not use it (the executor classifies outcomes).
  Duration FailureMinRuntime{};
  Duration BackoffBase{};
  Duration BackoffMax{};
  Duration RapidFailWindow{};
  int RapidFailThreshold = 0;
  int ReplayQueueCap = 0;
  // Every "now" of the manager. Default: the system clock.
  std::shared_ptr<const brasklet::Clock> Clock{};
  // Jitter of the backoffs. Default: a SeededRandom.
  std::shared_ptr<RandomSource> Rand{};
  // IANA zone in which the clock's times are written in snapshots; empty means the process's local zone.
  std::string Zone{};
};

// The defaults for zero or negative values.
inline constexpr Duration DefaultFailureMinRuntime = std::chrono::seconds(30);
inline constexpr Duration DefaultBackoffBase = std::chrono::seconds(30);
inline constexpr Duration DefaultBackoffMax = std::chrono::minutes(30);
inline constexpr Duration DefaultRapidFailWindow = std::chrono::minutes(5);
inline constexpr int DefaultRapidFailThreshold = 10;
inline constexpr int DefaultReplayQueueCap = 10000;
// Most projects with a pending manual bypass; a further one drops the oldest pending bypass.
inline constexpr std::size_t MaxManualBypasses = 10000;

struct DispatchDecision {
  bool allowed = false;
  Duration retryAfter{};
  // Empty when allowed, else ReasonBreakerOpen or ReasonProjectBackoff.
  std::string reason;
  // Allowed by a pending manual bypass, which this decision used up.
  bool bypass = false;
};

class Manager final {
 public:
  // Fills the defaults; takes the process's default logger when none is given.
  explicit Manager(resilience::Config config = {}, std::optional<Logger> logger = std::nullopt);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The effective configuration, defaults filled in.
  resilience::Config Config() const;

  // Records the result of one run. The source and run time are accepted for the reporter's contract but
  // do not change anything: the executor has already folded the run time into the outcome.
  void Report(std::string_view project, const Source& source, const Outcome& outcome, Duration duration,
              int exitCode);
  DispatchDecision AllowDispatch(std::string_view project, const Source& source);
  void MarkManual(std::string_view project);
  // ErrReplayQueueFull when the set is full and the project is not in it yet.
  Status EnqueueWebhookReplay(std::string_view project);
  // Closes the breaker and forgets all state; `actor` is only logged.
  ResetSummary Reset(std::string_view actor);
  resilience::Snapshot Snapshot() const;
  // The breaker state and the pending replay count alone, without a copy of the project entries.
  resilience::Gauges Gauges() const;

  // The forge pauses of rate-limited jobs (ForgePauses.h). Not touched by Reset: the forge's limit holds
  // whatever the breaker does.
  ForgePauses& Forges() { return forges_; }

 private:
  struct projectState {
    int consecutiveFailures = 0;
    Time nextAllowedAt = kZeroTime;
    int lastExitCode = 0;
    Time lastReportAt = kZeroTime;
    bool manualPending = false;
  };

  // Lets the maps be searched with a string_view without building a string first.
  struct nameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using NameMap = std::unordered_map<std::string, projectState, nameHash, std::equal_to<>>;
  using NameSet = std::unordered_set<std::string, nameHash, std::equal_to<>>;

  projectState& stateOf(std::string_view project);  // requires mu_
  Duration computeBackoff(int failures);            // requires mu_ (draws from the random source)
  void trimWindow(Time now) const;                  // requires mu_
  void maybeTrip(Time now);                         // requires mu_
  void dropReplay(std::string_view project);        // requires mu_
  void forgetBypass(std::string_view project);      // requires mu_
  resilience::Snapshot breakerSnapshot() const;     // takes mu_

  const resilience::Config cfg_;
  const Logger logger_;

  mutable std::mutex mu_;
  NameMap projects_;  // guarded by mu_
  // Times of rapid failures, oldest first, never older than one window after a trim. Trimmed by Snapshot
  // too, hence mutable.
  mutable std::deque<Time> rapidFails_;           // guarded by mu_
  State state_ = StateClosed;                     // guarded by mu_
  Time openSince_ = kZeroTime;                    // guarded by mu_
  std::string openReason_;                        // guarded by mu_
  NameSet pendingReplay_;  // guarded by mu_
  // Projects with a pending manual bypass, oldest first, bounded by MaxManualBypasses; the index finds a
  // name's place and tells whether its entry in projects_ was made by the bypass.
  struct pendingBypass {
    std::list<std::string>::iterator position;
    bool createdByBypass = false;
  };
  std::list<std::string> bypassOrder_;  // guarded by mu_
  std::unordered_map<std::string, pendingBypass, nameHash, std::equal_to<>> bypassIndex_;  // guarded by mu_
  Time lastReset_ = kZeroTime;                    // guarded by mu_
  Time lastTripped_ = kZeroTime;                  // guarded by mu_

  // Has its own lock; Snapshot reads it after releasing mu_.
  ForgePauses forges_;
};

}  // namespace brasklet::resilience
