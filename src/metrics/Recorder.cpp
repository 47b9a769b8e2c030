/*
 * Turns events and counts reported by the rest of the service into Prometheus series and renders
 * them as text for a scrape. The constructor registers the families in one registry; metrics
 * without labels are held as a single counter or gauge, labelled ones go through With, which finds
 * or creates the series for a set of label values. Render joins the registry's families with the
 * process's own numbers, and Handler serves the result. The label mode chosen at construction
 * decides which families carry a project label. Setters that receive a whole list remember the
 * previous one under a mutex, so entries that drop out are removed or set to zero.
 */
#include "metrics/Recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

namespace brasklet::metrics {
namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Durations are exported as fractional seconds: 1500 ms becomes 1.5.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Adding the empty label set at registration creates the series at once, so it is exported as 0
// before the first event. The family owns the counter; the reference is valid only while the
// registry lives.
Counter& plainCounter(prometheus::Registry& reg, const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(reg).Add({});
}

Gauge& plainGauge(prometheus::Registry& reg, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(reg).Add({});
}

// Picks the builder at compile time from the metric type. No buckets are given for a histogram
// here: the library takes them when a series is added, which is why With forwards extra arguments.
template <class T>
prometheus::Family<T>& family(prometheus::Registry& reg, const std::string& name, const std::string& help) {
  if constexpr (std::is_same_v<T, Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
  } else if constexpr (std::is_same_v<T, Gauge>) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
  } else {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(reg);
  }
}

template <class T>
LabelledVector<T> vec(prometheus::Registry& reg, const std::string& name, const std::string& help,
                      std::vector<std::string> labels, bool withProject) {
  return LabelledVector<T>(family<T>(reg, name, help), std::move(labels), withProject);
}

// Prometheus rejects a whole scrape over one label value that is not UTF-8, and project and job names come
// from outside; invalid bytes are written as U+FFFD instead.
std::string labelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. 0xE2, for example, shifted right by 4 is 0xE, so three. A stray continuation
    // byte such as 0x82 matches none and gets 0, meaning invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads of the
    // following bytes inside the text.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (valid && len > 1) {
      // Reject overlong forms, surrogates and code points past U+10FFFF.
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // 0xC0 and 0xC1 could only encode values below 0x80, which need one byte.
      if (len == 2) valid = c >= 0xC2;
      // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
      // bytes; after 0xED one from 0xA0 up would give a surrogate, U+D800 to U+DFFF.
      if (len == 3) valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      // After 0xF0 a second byte below 0x90 would encode a value under U+10000, which fits in
      // three bytes; after 0xF4 one from 0x90 up would pass U+10FFFF.
      if (len == 4) valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      // Only one byte is skipped, so decoding resumes at the very next one and no valid character
      // after a bad byte is lost. A text ending in the cut-off pair E2 82 gets two replacement
      // characters. Names that differ only in their invalid bytes can become the same label value
      // and then share a series.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Wraps a response writer to remember the status the handler chose.
class statusWriter final : public HttpResponseWriter {
 public:
  explicit statusWriter(HttpResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string_view value) override { inner_.SetHeader(name, value); }
  void WriteHeader(int code) override {
    // Only the first status counts for the metric; later calls are still passed on to the inner
    // writer, which decides what to do with them.
    if (!wroteHeader_) {
      status_ = code;
      wroteHeader_ = true;
    }
    inner_.WriteHeader(code);
  }
  Status Write(std::string_view data) override {
    // A body written without a status means 200, which status_ already holds. Marking the header
    // as written keeps a later WriteHeader from changing the recorded code.
    wroteHeader_ = true;
    return inner_.Write(data);
  }
  int status() const { return status_; }

 private:
  HttpResponseWriter& inner_;
  // Also the code recorded for a handler that returns without writing anything.
  int status_ = 200;
  bool wroteHeader_ = false;
};

}  // namespace

// Keeps a pointer to a family that the registry owns, so the registry must outlive the vector.
template <class T>
LabelledVector<T>::LabelledVector(prometheus::Family<T>& family, std::vector<std::string> names, bool withProject)
    : family_(&family), names_(std::move(names)), withProject_(withProject) {}

// Returns the series for these label values, creating it on first use; values are matched to
// names_ by position. The project is dropped when the family has no project label, so all projects
// then share one series. The extra arguments go to the metric's constructor and matter only when
// the series is new: an existing histogram keeps its buckets.
template <class T>
template <class... Args>
T& LabelledVector<T>::With(std::initializer_list<std::string_view> values, std::string_view project,
                           Args&&... args) {
  // The loop below advances through names_ once per value and would run past its end if there were
  // more values than names.
  if (values.size() != names_.size()) {
    // Every caller passes a fixed list: a mismatch is a fault in this file, never in the data.
    std::fputs("metrics: label values do not match the label names\n", stderr);
    std::abort();
  }
  prometheus::Labels labels;
  auto name = names_.begin();
  for (std::string_view value : values) labels.emplace(*name++, labelValue(value));
  if (withProject_) labels.emplace("project", labelValue(project));
  return family_->Add(labels, std::forward<Args>(args)...);
}

// An empty text selects the mode "all". The match is exact, so "All" is refused with an error.
Result<ProjectLabelMode> ParseProjectLabelMode(std::string_view text) {
  if (text.empty()) return ModeAll;
  for (const auto& mode : {ModeAll, ModeBreaker, ModeOff}) {
    if (text == mode.str()) return mode;
  }
  return Fail(Error(fmt::format("metrics: unknown project label mode {} (valid: all, breaker, off)", Quote(text))));
}

Result<std::unique_ptr<Recorder>> Recorder::New(const ProjectLabelMode& mode) {
  ProjectLabelMode effective = mode.empty() ? ModeAll : mode;
  // The mode may not have come through ParseProjectLabelMode, so it is checked again. Without
  // this, hasProjectLabel would treat an unknown mode like "off".
  if (effective != ModeAll && effective != ModeBreaker && effective != ModeOff) {
    return Fail(Error(fmt::format("metrics: unknown project label mode {}", Quote(mode.str()))));
  }
  try {
    return std::unique_ptr<Recorder>(new Recorder(effective));
  } catch (const std::exception& e) {
    // Names and labels are fixed in this file: a registration failure is a fault of the build itself.
    std::fprintf(stderr, "metrics: register metrics: %s\n", e.what());
    std::abort();
  }
}

// In mode "breaker" only the families registered with true keep the project label: container
// exits, project backoff and consecutive failures. Every labelled family grows by a set of series
// per project, which the narrower modes avoid.
bool Recorder::hasProjectLabel(bool breakerRelevant) const {
  if (mode_ == ModeAll) return true;
  if (mode_ == ModeBreaker) return breakerRelevant;
  return false;
}

// Members are initialised in the order of their declaration, so mode_ and reg_ must be declared
// before the metrics: hasProjectLabel reads mode_ and each builder registers in *reg_. With
// InsertBehavior::Throw a family name used twice throws, which New turns into an abort. The order
// of the label names here fixes the order in which the recording methods must pass their values.
Recorder::Recorder(ProjectLabelMode mode)
    : mode_(std::move(mode)),
      reg_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)),
      containerStarts_(vec<Counter>(*reg_, "renovate_container_starts_total", "Total number of started containers.",
                                    {"type", "job"}, hasProjectLabel(false))),
      containerExits_(vec<Counter>(*reg_, "renovate_container_exits_total",
                                   "Total number of exited containers by outcome.", {"type", "job", "outcome"},
                                   hasProjectLabel(true))),
      containerDuration_(vec<Histogram>(*reg_, "renovate_container_duration_seconds", "Container runtime distribution.",
                                        {"type", "job", "outcome"}, hasProjectLabel(false))),
      projectsScheduled_(plainGauge(*reg_, "renovate_projects_scheduled", "Current count of Scheduled projects.")),
      projectsRunning_(plainGauge(*reg_, "renovate_projects_running", "Current count of Running projects.")),
      discoveryRepos_(vec<Gauge>(*reg_, "renovate_discovery_repos", "Last discovery repo count.", {"job"}, false)),
      discoveryDuration_(vec<Gauge>(*reg_, "renovate_discovery_last_duration_seconds",
                                    "Last discovery run duration in seconds.", {"job"}, false)),
      staleProjects_(prometheus::BuildGauge()
                         .Name("renovate_projects_stale")
                         .Help("Projects per job whose last completed run is older than the stale limit.")
                         .Register(*reg_)),
      neverSucceeded_(prometheus::BuildGauge()
                          .Name("renovate_projects_never_succeeded")
                          .Help("Projects per job that never completed a run.")
                          .Register(*reg_)),
      rapidFailsTotal_(plainCounter(*reg_, "renovate_rapid_failures_total",
                                    "Total rapid failures observed (feeds the breaker window).")),
      breakerOpen_(plainGauge(*reg_, "renovate_circuit_breaker_open", "1 if circuit breaker is open, 0 if closed.")),
      breakerTransitions_(vec<Counter>(*reg_, "renovate_circuit_breaker_transitions_total",
                                       "Circuit breaker state transitions.", {"to"}, false)),
      projectBackoff_(vec<Gauge>(*reg_, "renovate_project_backoff_seconds",
                                 "Remaining per-project backoff in seconds (0 if none).", {}, hasProjectLabel(true))),
      projectFailures_(vec<Gauge>(*reg_, "renovate_project_consecutive_failures",
                                  "Consecutive failure count per project.", {}, hasProjectLabel(true))),
      dispatchTotal_(vec<Counter>(*reg_, "renovate_dispatch_total", "Total dispatch attempts by result.", {"result"},
                                  hasProjectLabel(false))),
      queueDepth_(plainGauge(*reg_, "renovate_queue_depth", "Current webhook replay queue depth.")),
      forgePaused_(prometheus::BuildGauge()
                       .Name("renovate_forge_paused")
                       .Help("1 while the job's forge answered with its rate limit and no new run starts, else 0.")
                       .Register(*reg_)),
      queueWaiting_(vec<Gauge>(*reg_, "renovate_queue_waiting_projects",
                               "Projects waiting for a run, per job and queue class.", {"job", "class"}, false)),
      queueOldest_(vec<Gauge>(*reg_, "renovate_queue_oldest_wait_seconds",
                              "Age of the oldest waiting request per job and queue class (0 when none waits).",
                              {"job", "class"}, false)),
      queueWait_(vec<Histogram>(*reg_, "renovate_queue_wait_seconds",
                                "Wait from a project's request to its container's start, per queue class.", {"class"},
                                false)),
      superviseTicks_(vec<Counter>(*reg_, "brasklet_supervise_ticks_total",
                                   "Total ticks executed by each supervised loop.", {"loop"}, false)),
      superviseErrors_(vec<Counter>(*reg_, "brasklet_supervise_errors_total", "Per-loop error count by classification.",
                                    {"loop", "kind"}, false)),
      imageUpdateAvailable_(vec<Gauge>(*reg_, "brasklet_image_update_available",
                                       "1 when an image update is available, 0 otherwise.", {"ref"}, false)),
      httpConnections_(plainGauge(*reg_, "brasklet_http_connections", "Open HTTP connections.")),
      httpConnectionsRefused_(plainCounter(*reg_, "brasklet_http_connections_refused_total",
                                           "HTTP connections closed at once because the connection limit was reached.")),
      cacheVolumeBytes_(vec<Gauge>(*reg_, "brasklet_cache_volume_bytes",
                                   "Size of each cache volume as last measured, after its prune when it was pruned.",
                                   {"volume"}, false)),
      cacheVolumeBudget_(vec<Gauge>(*reg_, "brasklet_cache_volume_budget_bytes",
                                    "Budget of each cache volume (BRASKLET_CACHE_MAX_SIZE); 0: none.", {"volume"}, false)),
      cachePruned_(vec<Counter>(*reg_, "brasklet_cache_pruned_bytes_total",
                                "Bytes removed from each cache volume by its budget.", {"volume"}, false)),
      databaseBytes_(plainGauge(*reg_, "brasklet_database_bytes",
                                "Size of the database file with its write-ahead log.")),
      databaseFree_(plainGauge(*reg_, "brasklet_database_filesystem_free_bytes",
                               "Free space of the file system that holds the database, for the service's user.")),
      databaseFilesystem_(plainGauge(*reg_, "brasklet_database_filesystem_size_bytes",
                                     "Size of the file system that holds the database.")),
      imageCandidateState_(vec<Gauge>(*reg_, "brasklet_image_candidate_state",
                                      "1 for the state the runner image candidate is in, 0 for the others.",
                                      {"state"}, false)),
      imageTrialRegressions_(plainGauge(*reg_, "brasklet_image_trial_regressions",
                                        "Trial runs of the latest runner image trial that regressed.")) {}

Result<std::string> Recorder::Render() const {
  // Process numbers are read anew for each scrape. If that fails, the whole render fails before
  // the registry is collected.
  auto process = process_.Collect();
  if (!process) return Fail(Error::Wrap("gather process metrics", process.error()));
  std::vector<prometheus::MetricFamily> families = std::move(*process);
  auto registered = reg_->Collect();
  families.insert(families.end(), std::make_move_iterator(registered.begin()),
                  std::make_move_iterator(registered.end()));
  // Gives the two sources one common order by name, so that brasklet_runtime_threads, for example,
  // stands among the registry's brasklet_ families.
  std::stable_sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  try {
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return Fail(Errorf("serialize metrics: {}", e.what()));
  }
}

// The returned handler captures this, so the recorder must outlive it.
HttpHandler Recorder::Handler() const {
  return [this](const HttpRequest&, HttpResponseWriter& w) {
    // The full text is built before any header goes out, so a failure can still be answered with
    // status 500.
    auto text = Render();
    if (!text) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("An error has occurred while serving metrics:\n\n" + text.error().Text());
      return;
    }
    w.SetHeader("Content-Type", ExpositionContentType);
    w.WriteHeader(200);
    // A client that went away mid-body is no fault of the metrics.
    (void)w.Write(*text);
  };
}

// Wraps a handler so that each request's duration is observed under its route, method and status
// code. The wrapper holds a plain pointer to the histogram owned by http_, so it must not be
// called after the recorder is gone.
HttpHandler Recorder::WrapHandler(std::string route, HttpHandler inner) {
  // All routes share one family, registered by the first wrap. A second registration under the
  // same name would throw.
  std::call_once(httpOnce_, [this] {
    http_ = std::make_unique<LabelledVector<Histogram>>(vec<Histogram>(*reg_, "http_request_duration_seconds",
                                                                       "HTTP handler request duration in seconds.",
                                                                       {"route", "method", "code"}, false));
  });
  return [http = http_.get(), route = std::move(route), inner = std::move(inner)](const HttpRequest& req,
                                                                                HttpResponseWriter& w) {
    // The steady clock is not affected by changes to the system time, so the elapsed time cannot
    // be negative.
    auto start = std::chrono::steady_clock::now();
    statusWriter sw(w);
    inner(req, sw);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The route is the fixed text given when wrapping, not req.Path, so varying paths do not add
    // series. The status is read after inner has returned, when the code is settled.
    http->With({route, req.Method, std::to_string(sw.status())}, {}, DefaultBuckets).Observe(elapsed);
  };
}

// The project becomes a label only in mode "all"; in the others the starts are summed per type and
// job.
void Recorder::RecordContainerStart(std::string_view project, std::string_view type, std::string_view job) {
  containerStarts_.With({type, job}, project).Increment();
}

void Recorder::RecordContainerExit(std::string_view project, std::string_view type, std::string_view job,
                                   std::string_view outcome) {
  containerExits_.With({type, job, outcome}, project).Increment();
}

// The family has three labels but the caller supplies only the outcome; type and job are the
// constants "executor" and "renovate".
void Recorder::ObserveContainerDuration(std::string_view project, std::string_view outcome, Duration duration) {
  containerDuration_.With({"executor", "renovate", outcome}, project, DefaultBuckets).Observe(seconds(duration));
}

void Recorder::RecordDispatch(std::string_view project, std::string_view result) {
  dispatchTotal_.With({result}, project).Increment();
}

// Any text other than exactly "open" sets 0. Transitions are counted separately by
// RecordBreakerTransition; neither call does the other's work.
void Recorder::SetBreakerState(std::string_view state) { breakerOpen_.Set(state == "open" ? 1 : 0); }

void Recorder::RecordBreakerTransition(std::string_view to) { breakerTransitions_.With({to}, {}).Increment(); }

// Without a project label (mode "off") all projects write to the same series, which then shows
// whichever value was set last.
void Recorder::SetProjectBackoff(std::string_view project, double secs) {
  projectBackoff_.With({}, project).Set(secs);
}

void Recorder::SetConsecutiveFailures(std::string_view project, int count) {
  projectFailures_.With({}, project).Set(count);
}

void Recorder::RecordRapidFailure() { rapidFailsTotal_.Increment(); }

// A gauge, so each run replaces the job's previous duration. The repository count is set
// separately through SetDiscoveryRepos.
void Recorder::RecordDiscovery(std::string_view job, Duration duration) {
  discoveryDuration_.With({job}, {}).Set(seconds(duration));
}

void Recorder::SetDiscoveryRepos(std::string_view job, int count) { discoveryRepos_.With({job}, {}).Set(count); }

// Expects the complete list of jobs on each call. With jobs a and b before and only a now, both of
// b's series are removed; an empty list removes them all.
void Recorder::SetStaleProjects(const std::vector<records::StaleCount>& counts) {
  // Guards staleJobs_ and keeps two calls from mixing their updates and removals.
  std::lock_guard lock(staleMu_);
  std::vector<std::string> jobs;
  jobs.reserve(counts.size());
  for (const auto& c : counts) {
    staleProjects_.Add({{"job", c.Job}}).Set(c.Stale);
    neverSucceeded_.Add({{"job", c.Job}}).Set(c.Never);
    jobs.push_back(c.Job);
  }
  for (const auto& old : staleJobs_) {
    if (std::find(jobs.begin(), jobs.end(), old) != jobs.end()) continue;
    // Remove needs the address of the metric. Add returns the existing series for labels already
    // present, so it serves as the lookup here.
    staleProjects_.Remove(&staleProjects_.Add({{"job", old}}));
    neverSucceeded_.Remove(&neverSucceeded_.Add({{"job", old}}));
  }
  staleJobs_ = std::move(jobs);
}

// Works like SetStaleProjects: the list must be complete. A job that is listed but not paused
// stays visible as 0, while one missing from the list loses its series.
void Recorder::SetForgePauses(const std::vector<std::pair<std::string, bool>>& paused) {
  std::lock_guard lock(forgeMu_);
  std::vector<std::string> jobs;
  jobs.reserve(paused.size());
  for (const auto& [job, on] : paused) {
    forgePaused_.Add({{"job", job}}).Set(on ? 1 : 0);
    jobs.push_back(job);
  }
  for (const auto& old : forgeJobs_) {
    if (std::find(jobs.begin(), jobs.end(), old) != jobs.end()) continue;
    forgePaused_.Remove(&forgePaused_.Add({{"job", old}}));
  }
  forgeJobs_ = std::move(jobs);
}

void Recorder::SetProjectsScheduled(int count) { projectsScheduled_.Set(count); }

void Recorder::SetProjectsRunning(int count) { projectsRunning_.Set(count); }

void Recorder::SetQueueDepth(int count) { queueDepth_.Set(count); }

namespace {

// From a second to eight hours: an on-demand run starts within seconds, a routine one may wait out a backlog.
const prometheus::Histogram::BucketBoundaries kQueueWaitBuckets{1, 5, 15, 30, 60, 120, 300, 900, 1800, 3600, 7200,
                                                                14400, 28800};

}  // namespace

// Unlike the per-job setters above, a job and class pair missing from the new counts is set to 0
// and kept, so an emptied queue reads as zero and does not vanish from the output.
void Recorder::SetDispatchQueue(const std::vector<statestore::QueueCount>& counts, Time now) {
  std::lock_guard lock(queueMu_);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : counts) {
    const std::string cls(records::QueueClassName(c.Class));
    queueWaiting_.With({c.Job, cls}, {}).Set(static_cast<double>(c.Count));
    // A request dated after `now` would give a negative age and is clamped to 0. With now at 100
    // s, an oldest request from 70 s gives 30 and one from 105 s gives 0; no oldest request also
    // gives 0.
    const double age = c.Oldest ? std::max(0.0, seconds(now - *c.Oldest)) : 0.0;
    queueOldest_.With({c.Job, cls}, {}).Set(age);
    seen.emplace(c.Job, cls);
  }
  for (const auto& [job, cls] : queueSeries_) {
    if (seen.contains({job, cls})) continue;
    queueWaiting_.With({job, cls}, {}).Set(0);
    queueOldest_.With({job, cls}, {}).Set(0);
    // Carries the pair over into queueSeries_, which thus holds every pair reported so far.
    seen.emplace(job, cls);
  }
  queueSeries_ = std::move(seen);
}

// The buckets take effect when the class's series is first created. A wait of 45 s falls into the
// bucket up to 60; anything above 28800 s is counted only in the library's final, unbounded
// bucket.
void Recorder::ObserveQueueWait(records::QueueClass queueClass, Duration wait) {
  queueWait_.With({records::QueueClassName(queueClass)}, {}, kQueueWaitBuckets).Observe(seconds(wait));
}

// The caller passes a running total, but a counter can only be incremented, so the difference from
// the last total is added: 5 followed by 8 adds 3.
void Recorder::SetHTTPConnections(std::size_t open, std::uint64_t refusedTotal) {
  httpConnections_.Set(static_cast<double>(open));
  const std::uint64_t seen = httpRefusedSeen_.exchange(refusedTotal);
  // A total lower than the last one adds nothing and becomes the new base: after 8, a 2 adds 0 and
  // a following 6 adds 4. The comparison also keeps the unsigned subtraction from wrapping round.
  if (refusedTotal > seen) httpConnectionsRefused_.Increment(static_cast<double>(refusedTotal - seen));
}

void Recorder::IncTick(std::string_view loop) { superviseTicks_.With({loop}, {}).Increment(); }

void Recorder::IncError(std::string_view loop, std::string_view kind) {
  superviseErrors_.With({loop, kind}, {}).Increment();
}

// A budget of 0 is exported as it is and means that the volume has no budget.
void Recorder::SetCacheVolume(std::string_view volume, std::int64_t sizeBytes, std::int64_t budgetBytes) {
  cacheVolumeBytes_.With({volume}, {}).Set(static_cast<double>(sizeBytes));
  cacheVolumeBudget_.With({volume}, {}).Set(static_cast<double>(budgetBytes));
}

// A negative amount counts as 0, since a counter must not fall. Adding 0 still creates the
// volume's series, so it is visible before anything has been pruned.
void Recorder::AddCachePruned(std::string_view volume, std::int64_t bytes) {
  cachePruned_.With({volume}, {}).Increment(static_cast<double>(std::max<std::int64_t>(bytes, 0)));
}

// Gauges hold doubles, which represent byte counts exactly up to 2^53, about 9 petabytes.
void Recorder::SetDatabaseSpace(std::int64_t fileBytes, std::int64_t freeBytes, std::int64_t sizeBytes) {
  databaseBytes_.Set(static_cast<double>(fileBytes));
  databaseFree_.Set(static_cast<double>(freeBytes));
  databaseFilesystem_.Set(static_cast<double>(sizeBytes));
}

// Pass all the possible states each time: a state left out of the list keeps its old value, so the
// previous one could stay at 1 beside the new one. If `state` itself is not in the list, all
// listed states become 0.
void Recorder::SetImageCandidateState(std::string_view state, const std::vector<std::string_view>& states) {
  for (std::string_view each : states) imageCandidateState_.With({each}, {}).Set(each == state ? 1 : 0);
}

void Recorder::SetImageTrialRegressions(int regressions) { imageTrialRegressions_.Set(regressions); }

// Each reference has its own series; setting one leaves those of other references unchanged.
void Recorder::SetImageUpdateAvailable(std::string_view ref, bool available) {
  imageUpdateAvailable_.With({ref}, {}).Set(available ? 1 : 0);
}

}  // namespace brasklet::metrics
