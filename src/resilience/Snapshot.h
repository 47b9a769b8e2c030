// What the resilience manager shows of its state: the answer of a reset, the snapshot the API reads and the
// gauges the metrics route reads. Plain values, copied out under the manager's lock, so a holder may read them from any
// thread. Apart from the manager so that a reader (the HTTP API) needs only these, not the manager itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Time.h"
#include "resilience/Types.h"

namespace brasklet::resilience {

struct ResetSummary {
  State PreviousState;
  // Members of the replay set at the reset, in no defined order; the caller reschedules them.
  std::vector<std::string> ReplayedProjects;
  int ClearedBackoffs = 0;
};

// What the metrics route reads on every scrape: the breaker's state and the number of pending replays, read
// under the manager's lock without copying any project entry, so a scrape (which needs no token) costs the
// same however many projects and bypasses the manager holds.
struct Gauges {
  resilience::State State;
  int PendingReplayCount = 0;
  // Each job with a forge pause or strikes, by name, and whether its pause holds (one entry per job).
  std::vector<std::pair<std::string, bool>> ForgePauses;
};

struct ProjectSnapshot {
  std::string Project;
  int ConsecutiveFailures = 0;
  Time NextAllowedAt = kZeroTime;
  int LastExitCode = 0;
  Time LastReportAt = kZeroTime;
  bool ManualPending = false;
};

// A job whose forge's rate limit paused it, or whose strikes are not yet cleared by a success.
struct ForgePauseSnapshot {
  std::string Job;
  // Whether the pause still holds; false once it ended and until a success clears the strikes.
  bool Paused = false;
  Time Since = kZeroTime;
  Time Until = kZeroTime;
  int Strikes = 0;
  // Whether Until is the reset time the run's log gave.
  bool ResetFromLog = false;
  std::string Reason;
};

struct Snapshot {
  resilience::State State;
  Time OpenSince = kZeroTime;
  std::string OpenReason;
  // Rapid failures inside the window when the snapshot was taken (the JSON key says 5m whatever the window).
  int RapidFailures5m = 0;
  std::int64_t WindowSeconds = 0;
  int PendingReplayCount = 0;
  Time LastReset = kZeroTime;
  Time LastTripped = kZeroTime;
  // Ordered by name, as the JSON form lists them.
  std::map<std::string, ProjectSnapshot> Projects;
  // Ordered by job name.
  std::map<std::string, ForgePauseSnapshot> ForgePauses;
  // The zone the times are written in (Config::Zone); not part of the JSON.
  std::string Zone;

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace brasklet::resilience
