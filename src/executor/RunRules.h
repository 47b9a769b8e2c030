// RunRules: the executor's pure rules about a run, as free functions: the labels every run carries, the name
// and environment of its container, how its exit is classified for the resilience reporter, and small
// conversions the executor's files share.
//
// Called by the executor's source files, by the discovery side (names, environment and labels of a discovery
// run) and by tests. Nothing here holds state or does I/O except buildEnvVars, which reads this process's
// environment and logs through the default logger when it puts back a protected value; every function is
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Duration.h"
#include "records/Records.h"
#include "resilience/Types.h"
#include "statestore/RenovateJobManager.h"

namespace brasklet::executor {

// The labels the service puts on every container it creates. "brasklet/type" marks a container as the
// service's own ("executor" for a project run, "discovery" for a discovery run); the Engine's event filter and
// the orphan search select on it. "brasklet/instance" names the service instance that made the container, so
// that instances sharing one Engine (or a test suite beside a running service) leave each other's alone.
inline constexpr std::string_view kLabelType = "brasklet/type";
inline constexpr std::string_view kLabelProject = "brasklet/project";
inline constexpr std::string_view kLabelJobName = "brasklet/job-name";
inline constexpr std::string_view kLabelStartedAt = "brasklet/started-at";
inline constexpr std::string_view kLabelInstance = "brasklet/instance";
inline constexpr std::string_view kTypeExecutor = "executor";
inline constexpr std::string_view kTypeDiscovery = "discovery";
// A trial run of a candidate image (Trials.h).
inline constexpr std::string_view kTypeTrial = "trial";
// The image a run was created with: the image in force, or a trial's candidate.
inline constexpr std::string_view kLabelImage = "brasklet/image";
// On a batch's container: the JSON array of its projects in command order ("brasklet/project" names the first).
inline constexpr std::string_view kLabelBatch = "brasklet/batch";

// The value of a label, empty when it is missing.
std::string label(const std::map<std::string, std::string>& labels, std::string_view key);

// The projects of a batch's container (kLabelBatch), in command order; empty for any other container or a
// label that is not an array of names.
std::vector<std::string> batchMembers(const std::map<std::string, std::string>& labels);

// The first 12 characters of an ID, as the Engine's own short form.
std::string shortID(std::string_view id);

// Rounds to the nearest second, halves away from zero.
Duration roundToSecond(Duration d);

long long wholeSeconds(Duration d);

// The status update that marks a run "running".
statestore::RenovateStatusUpdate runningUpdate();

// A project or job name as a part of a container name: lower case, at most 60 characters, every character
// the Engine refuses in a name turned into "-".
std::string sanitizeName(std::string_view name);

// The longest name the Engine takes for a swarm service (a DNS label); container names are held to it too, so
// that a run's name never depends on its backend.
inline constexpr std::size_t kMaxRunNameBytes = 63;

// A run's container or service name: `prefix`, sanitizeName(name), "-" and `seconds` ("renovate-org-app-
// 1767225600"). A name that would be longer than kMaxRunNameBytes keeps as much of the cleaned name as fits
// beside the first 8 hexadecimal characters of the SHA-256 of `name` itself
// ("renovate-<first 34 bytes>-<hash>-<seconds>"), so long names that share their beginning still differ.
// Nothing finds a run by its name: the labels are what the executor selects on.
std::string runName(std::string_view prefix, std::string_view name, long long seconds);

// Another name for a run whose name is taken on the Engine: `name` with "-" and `salt` at its end, its
// beginning kept as far as kMaxRunNameBytes allows. A name is taken when another instance on the same Engine
// starts the same project in the same second, or this instance's previous run of it, ended in that second,
// is not yet removed.
std::string distinctRunName(std::string_view name, std::string_view salt);

// The container environment, "NAME=value" sorted by name: fixed values, the job's provider and log level,
// the discovery filters, every non-empty RENOVATE_* variable of this process, the protected values put
// back, and the job's extra variables last.
std::vector<std::string> buildEnvVars(const records::RenovateJob& job, bool discovery);

// The environment of a run limited to `memoryBytes` (0: no limit): NODE_OPTIONS gets a heap limit below it
// (--max-old-space-size, nodeHeapLimitMiB), so that Renovate collects garbage before the kernel kills the
// run. A NODE_OPTIONS already in `env` (the job's own variables) is the operator's and stays as it is.
std::vector<std::string> withNodeHeapLimit(std::vector<std::string> env, std::int64_t memoryBytes);
// The heap limit in MiB for a memory limit in bytes: three quarters of it, leaving the rest to Node's other
// memory (young generation, code, buffers) and to the git and package-manager processes Renovate starts;
// at least 1.
std::int64_t nodeHeapLimitMiB(std::int64_t memoryBytes);

// A run's outcome as the resilience reporter counts it: success on exit code 0, otherwise a rapid failure
// when it ran less than `failureMinRuntime`, a slow one when it ran longer.
resilience::Outcome classifyOutcome(std::int64_t exitCode, Duration duration, Duration failureMinRuntime);

// Whether a log starts with a frame of the Engine's multiplexed stream (stream 1 or 2, a non-empty payload
// that fits in what was read), rather than with plain text.
bool isDockerMultiplexed(std::string_view data);

// The repository of an image reference as the Engine names it in full, tag and digest dropped: a name without
// a registry host is on docker.io, and a one-part name there is in "library/" ("renovate/renovate:41" and
// "docker.io/renovate/renovate" both give "docker.io/renovate/renovate"; "nginx" gives
// "docker.io/library/nginx").
std::string normalisedRepository(std::string_view reference);

}  // namespace brasklet::executor
