// Trials: what the executor tells about trial runs and the image tag, through interfaces declared here and
// implemented by the image rollout.
//
// A trial run is a run of one project on a candidate image in Renovate's dry-run mode: it takes a
// parallelism slot like any run (the project is not dispatched while it runs), but its exit leaves the
// project alone (no status, no results, no stored project log, no report to the resilience reporter); the
// exit is handed whole to the TrialSink instead. Trial containers carry "brasklet/type" = "trial"; one that no
// slot names (left by an earlier process) is removed, never adopted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Time.h"
#include "parser/RenovateLogParser.h"
#include "records/Records.h"

namespace brasklet::executor {

// Renovate's dry-run mode of a trial: dependencies are extracted and their updates looked up, and the run
// stops before any branch, pull request or issue is written.
inline constexpr std::string_view kTrialDryRun = "lookup";

// "no free slot for a trial run": every slot is taken, or the project has a run under way.
const Error& ErrTrialBusy();

// One trial run's end.
struct TrialExit {
  std::string job;
  std::string project;
  std::string image;
  std::string containerID;
  Time startedAt = kZeroTime;
  Time finishedAt = kZeroTime;
  Duration duration{};
  std::optional<std::int64_t> exitCode;  // absent when the container vanished
  records::RenovateProjectStatus status;  // "completed", "failed" or "cancelled"
  std::optional<parser::LogParseResult> summary;
  std::string log;  // the stored part of its log
};

// Takes each trial run's end, on an exit handler thread, with no lock of the executor held.
class TrialSink {
 public:
  virtual ~TrialSink() = default;
  virtual void TrialFinished(const Context& ctx, const TrialExit& exit) = 0;
};

// Told after every pull of the configured tag (by a dispatch under "always" or a missing image, by the image
// refresher), with no lock of the executor held: the tag may name a newer image now.
class ImageObserver {
 public:
  virtual ~ImageObserver() = default;
  virtual void TagPulled(const Context& ctx) = 0;
};

}  // namespace brasklet::executor
