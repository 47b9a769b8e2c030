// TrialRules: the pure rules of an image trial: which repositories are tried, and whether a trial run is a
// regression against the repository's last real run. No state, no I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "statestore/TrialStore.h"

namespace brasklet::rollout {

// What one run showed, as compared.
struct RunFacts {
  std::string status;                  // "completed", "failed", "cancelled"
  std::optional<std::int64_t> exitCode;
  std::optional<std::int64_t> durationMs;
  int errors = 0;
  std::optional<std::string> result;   // Renovate's result, when the log reports one
};

// The verdict on one trial run: a regression with its reasons, or none.
struct Verdict {
  bool regression = false;
  std::string reason;  // the reasons, "; " between them; empty when there is none
};

// A regression is: a failure where the last run succeeded; more errors than the last run; a different
// Renovate result (only when both runs report one: a lookup dry run ends without one, which the log summary
// calls "Unknown"); a run time over twice the last run's and over 60 s longer.
Verdict CompareTrial(const RunFacts& last, const RunFacts& trial);

// Up to `size` repositories out of `eligible` (each a project's last real run): taken from the jobs in turn
// (job names in order), each job's repositories with the most dependencies first (then by name).
std::vector<statestore::LastRealRun> ChooseTrialRepositories(std::vector<statestore::LastRealRun> eligible, int size);

}  // namespace brasklet::rollout
