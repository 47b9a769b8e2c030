// The forge pauses: a job whose forge answered a run with its rate limit starts no new run until the limit
// resets.
//
// The executor reports every finished project run with its job, its start time, its outcome and whether the
// log says that the forge's rate limit ended it (Report); the dispatch pass asks before it starts a job's
// projects (PausedUntil). A rate-limited run pauses its job until the reset time its log gave, or, without one,
// for 10 minutes, doubling with each rate-limited run that started after the previous pause (a strike) up to
// 2 hours; a reset time further off than 2 hours is held to 2 hours, so a bad header cannot stop a job for good.
// A successful run that started after the pause began clears the job's strikes. Runs that were already under
// way when the pause began neither add a strike nor clear one: they tell of the limit the pause is waiting
// out. Only the job named is paused; other jobs, on the same forge or another, are not.
//
// The pauses live in memory, like the breaker and the backoffs: a restart forgets them, and the first runs
// after it meet the limit again (if it still holds) and pause the job anew.
//
// Log lines: Warn "forge paused" at the start of each pause, Info "forge pause ended" (reason "expired" or
// "success") at its end; the end of an expired pause is logged by the first call that sees it over.
//
// Thread safety: every member is safe from any thread; mu_ guards the table and is held for each whole call,
// log lines included, and never across a call into another component.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Duration.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "resilience/Snapshot.h"
#include "resilience/Types.h"

namespace brasklet::resilience {

inline constexpr Duration ForgePauseFirst = std::chrono::minutes(10);
inline constexpr Duration ForgePauseMax = std::chrono::hours(2);

class ForgePauses {
 public:
  ForgePauses(std::shared_ptr<const brasklet::Clock> clock, Logger logger);

  ForgePauses(const ForgePauses&) = delete;
  ForgePauses& operator=(const ForgePauses&) = delete;

  // One finished run of the job. `rateLimited` with `resetAt` (when the log gave one) and `message` (the
  // Renovate text that said so) when the forge's rate limit ended it.
  void Report(std::string_view job, Time runStartedAt, const Outcome& outcome, bool rateLimited,
              std::optional<Time> resetAt, std::string_view message);

  // When the job's pause ends; absent when the job is not paused (an expired pause ends here).
  std::optional<Time> PausedUntil(std::string_view job);

  // Every job with a pause or strikes, by name.
  std::map<std::string, ForgePauseSnapshot> Snapshot() const;

 private:
  struct pause {
    Time since = kZeroTime;
    Time until = kZeroTime;
    int strikes = 0;
    bool active = false;
    bool resetFromLog = false;
    std::string reason;
  };

  // Ends the pauses that are over by `now`, with their log line.
  void expire(Time now) const;  // requires mu_

  const std::shared_ptr<const brasklet::Clock> clock_;
  const Logger logger_;

  mutable std::mutex mu_;
  // Expired pauses are marked inactive by readers too, hence mutable.
  mutable std::map<std::string, pause, std::less<>> pauses_;  // guarded by mu_
};

}  // namespace brasklet::resilience
