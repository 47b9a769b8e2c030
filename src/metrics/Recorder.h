// The metrics recorder: owns the Prometheus registry, defines every metric the service exports, and offers
// one small operation per measurement.
//
// The service entry builds it once (Recorder::New) and hands it on: the supervised loops see it as
// supervise::Metrics, the executor through the adapter the entry puts around ObserveContainerDuration, the
// dispatcher through its own narrow interface; the HTTP server serves Handler() at the metrics route and may
// time routes with WrapHandler.
//
// A per-project label multiplies series by the number of repositories, so the project label mode, fixed at
// creation, decides which metrics carry a "project" label. Each labelled metric remembers at creation
// whether it has one, and every recording operation builds its label set from that same flag, so the two
// can never disagree.
//
// Thread safety: the metric objects are safe for concurrent use and the recording operations, Render and
// Handler's handlers may be called from any thread. WrapHandler creates the HTTP histogram on first use under
// a once-flag; it is meant for set-up time.
#pragma once

#include <atomic>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "records/History.h"
#include "records/QueueClass.h"
#include "statestore/StoreRecords.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/StringValue.h"
#include "metrics/HttpHandler.h"
#include "metrics/ProcessCollector.h"
#include "supervise/Metrics.h"

namespace brasklet::metrics {

struct ProjectLabelModeTag {};
// Which metrics carry the "project" label: "all", "breaker" (breaker and backoff metrics only) or "off".
using ProjectLabelMode = StringValue<ProjectLabelModeTag>;
inline const ProjectLabelMode ModeAll{"all"};
inline const ProjectLabelMode ModeBreaker{"breaker"};
inline const ProjectLabelMode ModeOff{"off"};

// The empty text gives "all"; anything but "all", "breaker" or "off" (exact case) is an error.
Result<ProjectLabelMode> ParseProjectLabelMode(std::string_view text);

// The upper bounds, in seconds, of both histograms: the Prometheus defaults.
inline const std::vector<double> DefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The content type of the text exposition.
inline constexpr std::string_view ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A metric vector whose label names are fixed at creation. `withProject` adds "project" as the last label.
template <class T>
class LabelledVector {
 public:
  LabelledVector(prometheus::Family<T>& family, std::vector<std::string> names, bool withProject);

  // The series for `values` (one per fixed name, in order) and, if this vector has one, the project label.
  template <class... Args>
  T& With(std::initializer_list<std::string_view> values, std::string_view project, Args&&... args);

  bool HasProjectLabel() const { return withProject_; }

 private:
  prometheus::Family<T>* family_;
  std::vector<std::string> names_;
  bool withProject_;
};

class Recorder final : public supervise::Metrics {
 public:
  // An empty mode is taken as "all"; any other text outside the three modes is an error.
  static Result<std::unique_ptr<Recorder>> New(const ProjectLabelMode& mode);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The service's own metrics. The process and run-time metrics are not in it: the registry takes no
  // custom collectors, so Render adds them at every scrape.
  prometheus::Registry& Registry() const { return *reg_; }
  const ProjectLabelMode& Mode() const { return mode_; }

  // The text exposition of the process metrics and the registry, families ordered by name.
  Result<std::string> Render() const;
  // Serves Render(); a failure to gather answers 500 with the error text.
  HttpHandler Handler() const;
  // Times `inner` into http_request_duration_seconds with route, method and status code.
  HttpHandler WrapHandler(std::string route, HttpHandler inner);

  void RecordContainerStart(std::string_view project, std::string_view type, std::string_view job);
  void RecordContainerExit(std::string_view project, std::string_view type, std::string_view job,
                           std::string_view outcome);
  void ObserveContainerDuration(std::string_view project, std::string_view outcome, Duration duration);
  void RecordDispatch(std::string_view project, std::string_view result);
  // 1 for "open", 0 for any other text.
  void SetBreakerState(std::string_view state);
  void RecordBreakerTransition(std::string_view to);
  void SetProjectBackoff(std::string_view project, double seconds);
  void SetConsecutiveFailures(std::string_view project, int count);
  void RecordRapidFailure();
  void RecordDiscovery(std::string_view job, Duration duration);
  void SetDiscoveryRepos(std::string_view job, int count);
  // Per job: projects whose last completed run is older than the stale limit, and projects that never
  // completed a run. Jobs missing from `counts` are dropped, so a deleted job's series go away.
  void SetStaleProjects(const std::vector<records::StaleCount>& counts);
  // Per job in the forge pause table: 1 while its forge's rate limit pauses it, 0 once the pause ended and
  // until a success clears it. Jobs missing from `paused` are dropped.
  void SetForgePauses(const std::vector<std::pair<std::string, bool>>& paused);
  void SetProjectsScheduled(int count);
  void SetProjectsRunning(int count);
  void SetQueueDepth(int count);
  // The dispatch queue as the store counts it: renovate_queue_waiting_projects and
  // renovate_queue_oldest_wait_seconds per job and class, the age taken at `now`. A job and class counted
  // before and missing now goes back to 0.
  void SetDispatchQueue(const std::vector<statestore::QueueCount>& counts, Time now);
  // renovate_queue_wait_seconds: from a request of `queueClass` to its container's start.
  void ObserveQueueWait(records::QueueClass queueClass, Duration wait);
  // The HTTP listener's open connections, and its total of connections refused at the cap since start.
  void SetHTTPConnections(std::size_t open, std::uint64_t refusedTotal);
  void IncTick(std::string_view loop) override;
  void IncError(std::string_view loop, std::string_view kind) override;
  void SetImageUpdateAvailable(std::string_view ref, bool available);
  // A cache volume's size as last measured (after a prune, when it was pruned) and its budget (0: none).
  void SetCacheVolume(std::string_view volume, std::int64_t sizeBytes, std::int64_t budgetBytes);
  void AddCachePruned(std::string_view volume, std::int64_t bytes);
  // The database file with its write-ahead log, and the free and whole space of the file system it is on.
  void SetDatabaseSpace(std::int64_t fileBytes, std::int64_t freeBytes, std::int64_t sizeBytes);
  // The runner image candidate's state: 1 for `state`, 0 for every other of `states`.
  void SetImageCandidateState(std::string_view state, const std::vector<std::string_view>& states);
  // The trial runs of the current (or last) image trial that regressed.
  void SetImageTrialRegressions(int regressions);

 private:
  explicit Recorder(ProjectLabelMode mode);

  // Whether a per-project metric carries the project label in this mode; `breakerRelevant` marks the
  // metrics kept in mode "breaker".
  bool hasProjectLabel(bool breakerRelevant) const;

  const ProjectLabelMode mode_;
  const std::shared_ptr<prometheus::Registry> reg_;
  const ProcessCollector process_;

  LabelledVector<prometheus::Counter> containerStarts_;
  LabelledVector<prometheus::Counter> containerExits_;
  LabelledVector<prometheus::Histogram> containerDuration_;
  prometheus::Gauge& projectsScheduled_;
  prometheus::Gauge& projectsRunning_;
  LabelledVector<prometheus::Gauge> discoveryRepos_;
  LabelledVector<prometheus::Gauge> discoveryDuration_;
  prometheus::Family<prometheus::Gauge>& staleProjects_;
  prometheus::Family<prometheus::Gauge>& neverSucceeded_;
  std::mutex staleMu_;
  std::vector<std::string> staleJobs_;  // guarded by staleMu_: the jobs with series
  prometheus::Counter& rapidFailsTotal_;
  prometheus::Gauge& breakerOpen_;
  LabelledVector<prometheus::Counter> breakerTransitions_;
  LabelledVector<prometheus::Gauge> projectBackoff_;
  LabelledVector<prometheus::Gauge> projectFailures_;
  LabelledVector<prometheus::Counter> dispatchTotal_;
  prometheus::Gauge& queueDepth_;
  prometheus::Family<prometheus::Gauge>& forgePaused_;
  std::mutex forgeMu_;
  std::vector<std::string> forgeJobs_;  // guarded by forgeMu_: the jobs with series
  LabelledVector<prometheus::Gauge> queueWaiting_;
  LabelledVector<prometheus::Gauge> queueOldest_;
  LabelledVector<prometheus::Histogram> queueWait_;
  std::mutex queueMu_;
  std::set<std::pair<std::string, std::string>> queueSeries_;  // guarded by queueMu_: (job, class) with series
  LabelledVector<prometheus::Counter> superviseTicks_;
  LabelledVector<prometheus::Counter> superviseErrors_;
  LabelledVector<prometheus::Gauge> imageUpdateAvailable_;
  prometheus::Gauge& httpConnections_;
  prometheus::Counter& httpConnectionsRefused_;
  LabelledVector<prometheus::Gauge> cacheVolumeBytes_;
  LabelledVector<prometheus::Gauge> cacheVolumeBudget_;
  LabelledVector<prometheus::Counter> cachePruned_;
  prometheus::Gauge& databaseBytes_;
  prometheus::Gauge& databaseFree_;
  prometheus::Gauge& databaseFilesystem_;
  LabelledVector<prometheus::Gauge> imageCandidateState_;
  prometheus::Gauge& imageTrialRegressions_;
  std::atomic<std::uint64_t> httpRefusedSeen_{0};

  std::once_flag httpOnce_;
  std::unique_ptr<LabelledVector<prometheus::Histogram>> http_;  // set once under httpOnce_, then read-only
};

}  // namespace brasklet::metrics
