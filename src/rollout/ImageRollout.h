// ImageRollout: which runner image is in force, and how a newer one under the configured tag gets there.
//
// Runs and discoveries use the image in force, pinned by its Engine image ID (or, on a swarm, its registry
// digest), never the moving tag; the tag is only where candidates come from. After every pull of the tag
// (TagPulled, from the executor) the image the tag names is compared with the image in force; a different one
// is, by the policy:
// - "immediate": promoted at once (the next run uses it);
// - "canary": the candidate; it is tried on a few repositories (Tick starts the trial runs, TrialFinished
//   takes their ends) and promoted when no trial run regressed, held otherwise;
// - "manual": tried the same way, then waits for an operator's Promote.
// A held candidate is not tried again until the tag names a newer image or an operator asks (Retry). At the
// first start the image the tag names is promoted as it is.
//
// The trial: up to canarySize repositories whose last real run completed on the image in force lately,
// taken from the jobs in turn, most dependencies first (TrialRules.h); each run once on the candidate in
// Renovate's dry-run mode as a trial run (executor/Trials.h), compared with that last real run.
//
// The whole state (image in force, candidate, trial) is kept in the settings store under "image_rollout" at
// every step, so a restart resumes a trial: the runs with a verdict keep it, the runs under way at the
// restart are started again (their containers are removed by the executor as strays), and nothing is
// promoted before every trial run has been seen.
//
// Collaborators, given at construction, must outlive it. Every public member is safe from any thread. mu_
// guards the state and is never held across a store or executor call; writeMu_ serialises the writes of the
// state so that the last one written is the newest.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "executor/Trials.h"
#include "records/Records.h"
#include "rollout/TrialRules.h"
#include "statestore/JobStore.h"
#include "statestore/SettingsStore.h"
#include "statestore/TrialStore.h"

namespace brasklet::rollout {

inline constexpr std::string_view kPolicyImmediate = "immediate";
inline constexpr std::string_view kPolicyCanary = "canary";
inline constexpr std::string_view kPolicyManual = "manual";

// The candidate's states, as the API and the metrics name them.
inline constexpr std::string_view kStateNone = "none";          // no candidate
inline constexpr std::string_view kStatePending = "pending";    // no repository to try it on yet
inline constexpr std::string_view kStateTrial = "trial";        // trial runs under way
inline constexpr std::string_view kStatePassed = "passed";      // tried without regression, waits for a promote
inline constexpr std::string_view kStateHeld = "held";          // a trial regressed, or an operator held it
std::vector<std::string_view> CandidateStates();

// "no candidate image": promote or hold without one; retry without a held one.
const Error& ErrNoCandidate();

// What the rollout needs of the executor.
class TrialRunner {
 public:
  virtual ~TrialRunner() = default;
  virtual Result<std::string> TagImage(const Context& ctx) = 0;
  virtual void SetImageInForce(std::string image) = 0;
  // executor::ErrTrialBusy() when no slot is free.
  virtual Status StartTrial(const Context& ctx, const records::RenovateJob& job, const std::string& project,
                            const std::string& image) = 0;
};

// The rollout's gauges; may be absent.
class RolloutMetrics {
 public:
  virtual ~RolloutMetrics() = default;
  virtual void SetCandidateState(std::string_view state) = 0;
  virtual void SetTrialRegressions(int regressions) = 0;
};

struct Settings {
  std::string policy{kPolicyImmediate};
  int canarySize = 5;  // below 1: 5
  // How recent a repository's last successful run must be for it to be tried.
  Duration recentWithin = std::chrono::hours(24 * 7);
};

// One repository of a trial.
struct TrialRun {
  std::string job;
  std::string project;
  std::string state;  // "pending", "running", "passed", "regressed", "skipped" (its job is gone)
  std::string reason;
  std::int64_t historyID = 0;  // the trial's row (its log: GET /api/v1/image/trial-logs/<id>)
  std::int64_t lastRunID = 0;  // the last real run it is compared with
  RunFacts last;
  std::optional<RunFacts> trial;
  std::optional<std::string> renovateVersion;
};

struct Trial {
  std::string image;
  Time startedAt = kZeroTime;
  Time finishedAt = kZeroTime;
  std::string outcome;  // "", "passed", "regressed"
  std::vector<TrialRun> runs;
};

struct RolloutState {
  std::string inForce;
  Time promotedAt = kZeroTime;
  std::string promotedBy;  // "first start", "immediate", "trial", "operator"
  std::string candidate;
  std::string candidateState{kStateNone};
  Time candidateSeenAt = kZeroTime;
  std::string held;  // the last held image: not tried again until a newer one appears or a retry
  std::optional<Trial> trial;
};
records::Json ToJSON(const RolloutState& state);
RolloutState RolloutStateFromJSON(const records::Json& json);

class ImageRollout final : public executor::ImageObserver, public executor::TrialSink {
 public:
  ImageRollout(Settings settings, TrialRunner& runner, statestore::JobStore& jobs, statestore::TrialStore& trials,
               statestore::SettingsStore& store, Logger logger, const Clock& clock = SystemClock::Instance());

  void SetMetrics(RolloutMetrics* metrics) { metrics_ = metrics; }

  // Reads the kept state (or promotes the tag's image at the first start) and pins the image in force. A
  // trial under way at the last stop is resumed. Fails only when the state cannot be read or written.
  Status Start(const Context& ctx);
  // One step of a trial: picks the repositories of a new candidate, starts the trial runs there are slots for.
  Status Tick(const Context& ctx);

  void TagPulled(const Context& ctx) override;
  void TrialFinished(const Context& ctx, const executor::TrialExit& exit) override;

  // The operator's steps. Promote: the candidate (held, passed or under trial) goes into force. Hold: the
  // candidate is held (a trial under way is dropped). Retry: a held candidate is tried afresh.
  Status Promote(const Context& ctx, std::string_view actor);
  Status Hold(const Context& ctx, std::string_view actor);
  Status Retry(const Context& ctx, std::string_view actor);

  RolloutState State() const;
  const Settings& Config() const { return settings_; }
  // {"policy", "canarySize", "imageInForce", "candidate", "trial"} for the image status.
  records::Json StatusJSON() const;

 private:
  // Puts `image` into force (under mu_); returns what the metrics and the log need.
  void promoteLocked(const std::string& image, std::string_view by);
  // Chooses the repositories of the candidate's trial (no lock held); false when there is none yet.
  bool chooseTrial(const Context& ctx);
  // Every run of the trial has a verdict: promote, wait or hold.
  void decideLocked();
  Status persist();
  // Hands the image in force to the runner (outside mu_).
  void pinInForce();
  void publish();

  const Settings settings_;
  TrialRunner& runner_;
  statestore::JobStore& jobs_;
  statestore::TrialStore& trials_;
  statestore::SettingsStore& store_;
  Logger logger_;
  const Clock& clock_;
  RolloutMetrics* metrics_ = nullptr;

  std::mutex writeMu_;  // serialises persist(): snapshot and write together
  mutable std::mutex mu_;
  RolloutState state_;       // guarded by mu_
  bool noneEligibleLogged_ = false;  // guarded by mu_
};

}  // namespace brasklet::rollout
