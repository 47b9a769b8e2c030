/*
 * Judges dry-run trials of a candidate image and picks the repositories to try it on. CompareTrial
 * collects a reason for each measure on which the trial run did worse than the last real run, and
 * one reason is enough for a regression. ChooseTrialRepositories groups the eligible runs by job,
 * ranks each group and deals from the groups in rounds. Both work on their arguments alone.
 */
#include "rollout/TrialRules.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "core/Duration.h"

namespace brasklet::rollout {
namespace {

// Keeps short runs from regressing on noise: 40 s against 95 s is over twice as long but only 55 s
// more, so it passes; 50 s against 115 s fails both tests.
constexpr std::int64_t kSlowerByMs = 60'000;
// The log summary's result of a run whose log reported neither a result nor a status: Renovate's lookup dry
// run ends so ("Repository finished" without either), so it is no result to compare.
constexpr std::string_view kNoResult = "Unknown";

bool reportsResult(const std::optional<std::string>& result) { return result && *result != kNoResult; }

std::string durationText(std::int64_t ms) { return FormatDuration(std::chrono::milliseconds(ms)); }

}  // namespace

Verdict CompareTrial(const RunFacts& last, const RunFacts& trial) {
  std::vector<std::string> reasons;
  if (last.status == "completed" && trial.status != "completed") {
    reasons.push_back(trial.exitCode ? fmt::format("failed with exit code {} where the last run succeeded", *trial.exitCode)
                                     : std::string("failed where the last run succeeded"));
  }
  if (trial.errors > last.errors) {
    reasons.push_back(fmt::format("{} errors, the last run {}", trial.errors, last.errors));
  }
  // Both sides must report a result, otherwise every lookup dry run would differ from its real
  // run.
  if (reportsResult(last.result) && reportsResult(trial.result) && *last.result != *trial.result) {
    reasons.push_back(fmt::format("Renovate result \"{}\", the last run \"{}\"", *trial.result, *last.result));
  }
  if (last.durationMs && trial.durationMs && *trial.durationMs > 2 * *last.durationMs &&
      *trial.durationMs - *last.durationMs > kSlowerByMs) {
    reasons.push_back(fmt::format("run time {}, the last run {}", durationText(*trial.durationMs),
                                  durationText(*last.durationMs)));
  }
  Verdict verdict;
  verdict.regression = !reasons.empty();
  for (const auto& reason : reasons) {
    if (!verdict.reason.empty()) verdict.reason += "; ";
    verdict.reason += reason;
  }
  return verdict;
}

std::vector<statestore::LastRealRun> ChooseTrialRepositories(std::vector<statestore::LastRealRun> eligible, int size) {
  std::map<std::string, std::vector<statestore::LastRealRun>> byJob;
  for (auto& run : eligible) byJob[run.Job].push_back(std::move(run));
  for (auto& [job, runs] : byJob) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
      // An unknown dependency count ranks as -1, behind a known 0.
      const int da = a.Run.Dependencies.value_or(-1);
      const int db = b.Run.Dependencies.value_or(-1);
      if (da != db) return da > db;
      return a.Project < b.Project;
    });
  }
  std::vector<statestore::LastRealRun> chosen;
  // Round n takes each job's nth repository: with three in job a, one in b and size 3, the picks
  // are a1, b1, a2. A size of 0 or less picks nothing.
  for (std::size_t round = 0; static_cast<int>(chosen.size()) < size; ++round) {
    bool any = false;
    for (auto& [job, runs] : byJob) {
      if (round >= runs.size()) continue;
      any = true;
      if (static_cast<int>(chosen.size()) >= size) break;
      chosen.push_back(runs[round]);
    }
    // Every job's list is used up, so fewer than `size` are returned.
    if (!any) break;
  }
  return chosen;
}

}  // namespace brasklet::rollout
