// DiscoveryRunner: what the discovery side needs of the executor to run a discovery container. The discovery
// side decides what the container runs and reads what it prints; the executor runs it with the image, user,
// mounts, network and limits of every run.
//
// Declared here, beside its implementation (Executor), because the discovery folder sits above the executor's
// and may include it but not the other way round. The discoverer holds one by reference and calls it from the
// cron cycle's thread and from its background discoveries' threads at once: every operation must be safe to
// call concurrently. The reporter and recorder are fixed before the executor starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Time.h"
#include "executor/Reporting.h"
#include "resilience/Types.h"

namespace brasklet::executor {

// "discovery is already running for this job": a background discovery of the job is under way.
const Error& ErrDiscoveryRunning();

// A discovery container to run: its name, command, environment and labels, and the start time its name and
// labels carry (the run time is measured from it).
struct DiscoveryContainerSpec {
  std::string name{};
  std::vector<std::string> cmd{};
  std::vector<std::string> env{};
  std::map<std::string, std::string> labels{};
  Time started{};
};

// How a discovery container ended: its exit code, its run time and its standard output, or why that could not
// be read.
struct DiscoveryContainerExit {
  std::int64_t exitCode = 0;
  Duration runTime{};
  Result<std::string> output{};
};

class DiscoveryRunner {
 public:
  virtual ~DiscoveryRunner() = default;

  // Runs the container to its end: pulls the image as the policy asks, creates the container with the given
  // name, command, environment and labels (and the type label "discovery"), starts it, calls `onStarted` with
  // its ID, waits for its exit, reads its standard output and removes it. Fails with "pull image for
  // discovery: %w", "create discovery container: %w", "start discovery container: %w", "wait for discovery
  // container: %w", or the token's error when `ctx` ends or the executor stops first; the container is
  // removed on every way out once it exists.
  virtual Result<DiscoveryContainerExit> RunDiscoveryContainer(
      const Context& ctx, const DiscoveryContainerSpec& spec,
      const std::function<void(const std::string&)>& onStarted = {}) = 0;
  // The bound of every run, a discovery's included.
  virtual Duration jobTimeout() const = 0;
  // A finished run's outcome as the resilience reporter counts it (RunRules.h, with the configured shortest
  // run that is not a rapid failure).
  virtual resilience::Outcome classifyOutcome(std::int64_t exitCode, Duration duration) const = 0;
  // Where finished runs are reported; null when reporting is off.
  virtual ResilienceReporter* reporter() const = 0;
  virtual MetricsRecorder* recorder() const = 0;
};

}  // namespace brasklet::executor
