// Run history records: what the store keeps of each finished run of a project, and the per-day summary of a
// job's runs. Plain values; the JSON forms are what the HTTP API answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/Records.h"

namespace brasklet::records {

// The outcome of a run the memory limit killed, in the history, its day counts and the run metrics: apart
// from plain failures, since the cure (a higher BRASKLET_RUN_MEMORY) is not the forge's nor the repository's.
inline constexpr std::string_view kOutcomeOutOfMemory = "out_of_memory";

// The last part of a run's log that the history keeps.
inline constexpr std::size_t kLogSnippetBytes = 4096;

// One finished run: its final status, its outcome (none for a cancel: what the resilience manager was told,
// or kOutcomeOutOfMemory for a run the memory limit killed) and what the log summary found.
struct RunHistoryEntry {
  std::int64_t ID = 0;
  std::string Job;
  std::string Project;
  std::string ContainerID;
  Time StartedAt = kZeroTime;
  Time FinishedAt = kZeroTime;
  std::optional<std::int64_t> DurationMs;  // absent when the start time was unknown
  std::optional<std::int64_t> ExitCode;    // absent when the container vanished without one
  RenovateProjectStatus Status;
  std::optional<std::string> Outcome;
  int PRCreated = 0;
  int PRUpdated = 0;
  int PRMerged = 0;
  int PRNeedsApproval = 0;
  int PRUnchanged = 0;
  int Warnings = 0;
  int Errors = 0;
  std::int64_t LogSize = 0;
  std::string LogSnippet;
  // The image the run ran (an Engine image ID, or a registry reference by digest on a swarm); empty for runs
  // recorded before images were pinned.
  std::string Image;
  // What the run's log reports: Renovate's version, the dependencies found, the result.
  std::optional<std::string> RenovateVersion;
  std::optional<int> Dependencies;
  std::optional<std::string> RenovateResultStatus;
  // A trial of a candidate image: it left the project's status untouched.
  bool Trial = false;
  friend bool operator==(const RunHistoryEntry&, const RunHistoryEntry&) = default;
};

// The runs of one UTC day, counted on the day they finished.
struct DailyRuns {
  std::string Date;  // YYYY-MM-DD
  int Completed = 0;
  int Failed = 0;
  int Cancelled = 0;
  int OutOfMemory = 0;  // failed runs the memory limit killed, not counted in Failed
  int Total = 0;
  std::optional<std::int64_t> MedianDurationMs;
  friend bool operator==(const DailyRuns&, const DailyRuns&) = default;
};

struct ProjectLastSuccess {
  std::string Name;
  Time LastSuccess = kZeroTime;
  friend bool operator==(const ProjectLastSuccess&, const ProjectLastSuccess&) = default;
};

struct HistorySummary {
  Time From = kZeroTime;
  std::vector<DailyRuns> Daily;
  std::vector<ProjectLastSuccess> Projects;
};

// How many projects of a job last completed a run before a moment, and how many never completed one.
struct StaleCount {
  std::string Job;
  int Stale = 0;  // a last success, but before the moment
  int Never = 0;  // no completed run at all
  friend bool operator==(const StaleCount&, const StaleCount&) = default;
};

// The run's pull-request counts and log issue counts, taken from its log summary.
void SetSummaryCounts(RunHistoryEntry& entry, const std::optional<PRActivity>& prs,
                      const std::optional<LogIssues>& issues);

// The last `limit` bytes of a log, starting after a line end (the whole log when it is shorter). A last line
// longer than the limit is cut to its last `limit` bytes.
std::string LogTail(std::string_view log, std::size_t limit = kLogSnippetBytes);

Json ToJSON(const RunHistoryEntry& v);
Json ToJSON(const DailyRuns& v);
Json ToJSON(const ProjectLastSuccess& v);

}  // namespace brasklet::records
