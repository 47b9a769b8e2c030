// Executor: turns "scheduled" projects into Renovate runs and follows each run to its exit.
//
// Every run operation goes through a RunBackend (RunBackend.h): plain containers on the Docker Engine
// (DockerContainerBackend, the default) or a cluster's jobs. This class holds the logic that is the same over
// every backend; its source files follow its concerns: Executor.cpp (construction and lifecycle),
// Dispatch.cpp, Exits.cpp, Orphans.cpp (orphans and reconcile), CancelAndLogs.cpp (cancel and live logs),
// Images.cpp and DiscoveryContainer.cpp. Below, "container" means a run on whichever backend.
//
// The service entry builds one executor (New), hands it the resilience reporter and the metrics recorder,
// pings the Engine, calls Start and, at shutdown, Stop. Start runs three owned threads, each under a guard
// that ends the process if it fails: the dispatch loop (a pass every 10 s and after every container exit;
// the containers a pass reserves slots for are created and started by up to `parallelism` dispatch threads,
// so one slow Engine create does not hold back the others), the event listener (Engine "die" events, handled by at most max(2 x parallelism, 8) exit handler threads)
// and the orphan reconciler (every 60 s). The HTTP API calls GetRunningContainerID, StreamContainerLogs and
// StopContainer; the cron cycle calls SetProjectSource; the image refresher and the update poller call
// RefreshImage and LocalDigest; the discovery side holds it as a DiscoveryRunner (DiscoveryRunner.h). Its pure
// rules (labels, names, environment, outcomes) are free functions in RunRules.h.
//
// Owns the run backend, the table of running project containers (`running`: project -> the run's slot: its
// container ID, an empty ID being a reservation of a slot whose container does not exist yet, its job and
// start time), the run sources and the image cache, all guarded by mu_; and the count of discovery container
// steps under way, guarded by discoveryMu_. The two locks are never held together and never across an Engine or
// store call. Every public member is safe to call from any thread; SetReporter/SetRecorder only before Start.
//
// Instances share an Engine: every project container carries this instance's name ("brasklet/instance"), and
// the event filter, the orphan search and exit handling act only on this instance's containers. A container
// without the label (made before it existed) is this instance's when its project is in this instance's store;
// otherwise it is left alone and reported once (ownsContainer).
//
// With a batch size above 1, a dispatch pass starts the routine runs of one job together, up to that many per
// container (Batches.cpp): each member holds an entry in `running` until its own part of the output is recorded,
// the batch one parallelism slot (batches_) until its container has ended, and the batch's follower thread
// alone records its runs (the exit handler leaves a batch's container to it).
//
// A run's final status is always the last status written for it: "running" is written only while the slot
// still names the container and nobody handles its exit, and an exit handler waits for such a write under
// way (markingRunning_, which also covers CancelRun writing "cancelled" again) before it records the final
// status. An exit is handled once (handling_, finished_);
// one whose log or final status could not be stored keeps its container so that the next reconcile pass
// finishes it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/Records.h"
#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Stream.h"
#include "core/Time.h"
#include "docker/DockerClient.h"
#include "executor/DiscoveryRunner.h"
#include "executor/RunBackend.h"
#include "executor/HandlerPool.h"
#include "executor/Reporting.h"
#include "executor/RunRules.h"
#include "executor/Trials.h"
#include "resilience/Types.h"
#include "statestore/RenovateJobManager.h"

namespace brasklet::executor {

// The container settings and limits; zero values take the defaults listed.
struct Settings {
  std::string image{};                   // "renovate/renovate:latest"
  std::string network{};                 // "bridge"
  std::string cacheVolume{};             // "renovate-cache"
  std::string containerbaseCacheVolume{};// "renovate-containerbase-cache"
  int parallelism = 0;                   // below 1: 2
  int batchSize = 0;                     // routine runs of one job per container; below 1: 1
  Duration jobTimeout{};                 // <= 0: 30 min
  Duration gracePeriod{};                // <= 0: 5 min
  std::string imagePullPolicy{};         // "always", "never", "if-not-present" (the default)
  Duration imageCacheTTL{};              // kept as given; <= 0 turns the image cache bookkeeping off
  Duration failureMinRuntime{};          // <= 0: 30 s
  std::string instance{};                // this instance's name, the value of every container's "brasklet/instance"
  std::int64_t maxLogBytes = 0;          // most bytes of a run log stored; <= 0: 64 MiB; at most 512 MiB
  ResourceLimits limits{};               // of every project and discovery run; zero: no limit
};

// Pulls an image; the Docker client is one.
class imagePuller {
 public:
  virtual ~imagePuller() = default;
  virtual Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, std::string_view reference) = 0;
};

// Notes when an image was last pulled or found present.
class cacheUpdater {
 public:
  virtual ~cacheUpdater() = default;
  virtual void markImageChecked(std::string_view reference, Time time) = 0;
};

// The parts of the state store the executor uses: the jobs (the dispatch pass, orphan adoption, the routes of
// a project seen running), the projects (their statuses) and the run logs. Each must outlive the executor.
struct ExecutorStores {
  // All three from one store (implicit: the service and most tests hand over the whole store).
  ExecutorStores(statestore::RenovateJobManager& store)  // NOLINT(google-explicit-constructor)
      : Jobs(store), Projects(store), Logs(store) {}
  ExecutorStores(statestore::JobStore& jobs, statestore::ProjectStore& projects, statestore::RunLogStore& logs)
      : Jobs(jobs), Projects(projects), Logs(logs) {}
  statestore::JobStore& Jobs;
  statestore::ProjectStore& Projects;
  statestore::RunLogStore& Logs;
};

class Executor final : public DiscoveryRunner, public cacheUpdater {
 public:
  // Creates the Docker client from DOCKER_HOST and friends. `store` must outlive the executor. A missing
  // logger means the process default logger.
  static Result<std::unique_ptr<Executor>> New(Settings settings, ExecutorStores store,
                                                     std::optional<Logger> logger = std::nullopt);
  // The same with a client of the caller's (another Engine, or a double in tests) and a clock of the caller's
  // (start labels, run durations and orphan ages are read from it). The clock must outlive the executor.
  static std::unique_ptr<Executor> NewWithClient(Settings settings, std::shared_ptr<docker::DockerClient> client,
                                                       ExecutorStores store,
                                                       std::optional<Logger> logger = std::nullopt,
                                                       const Clock& clock = SystemClock::Instance());
  // The same over a run backend of the caller's (a swarm, or a Docker Engine client wrapped as one).
  static std::unique_ptr<Executor> NewWithBackend(Settings settings, std::shared_ptr<RunBackend> backend,
                                                        ExecutorStores store,
                                                        std::optional<Logger> logger = std::nullopt,
                                                        const Clock& clock = SystemClock::Instance());

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Stops (see Stop) if that has not happened yet.
  ~Executor() override;

  // Both must outlive the executor; null turns the reporting off.
  void SetReporter(ResilienceReporter* reporter) { reporter_ = reporter; }
  void SetRecorder(MetricsRecorder* recorder) { recorder_ = recorder; }
  // Optional; without it no job is ever paused for its forge's rate limit.
  void SetForgeGate(ForgeGate* gate) { forgeGate_ = gate; }
  void SetProjectSource(std::string_view project, const resilience::Source& source);

  // "docker ping: <cause>" when the Engine does not answer.
  Status Ping(const Context& ctx);
  // Starts the dispatch loop, the event listener and the orphan reconciler; they end when `ctx` ends or at Stop.
  Status Start(const Context& ctx);
  // Ends the background threads and joins them, stops every running container with the grace period
  // (killing it when the stop fails), and closes the client. Containers are left for the next start to
  // find as orphans. Idempotent; never fails.
  Status Stop();
  // Ends and joins the background threads and closes the client without touching any container: for a
  // start-up that fails after Start, when the process ends at once and the next start adopts what runs.
  // Stop afterwards does nothing.
  void Halt();

  // Stops the project's container with the grace period; its exit is then handled like any other.
  Status StopContainer(const Context& ctx, std::string_view project);
  // Cancels the project's current run, for callers that have already set the project "cancelled" in the
  // store. Returns at once: on a thread the executor owns (joined at Stop), "cancelled" is written once more
  // (see rewriteCancelled) and the container is stopped with the grace period. When that run's exit is handled its log and summary are stored as usual, but the
  // status stays "cancelled" (with the run's duration) and the outcome is not reported to the resilience
  // reporter: a cancel says nothing about the forge. A run still being dispatched (a reservation) never
  // becomes "running": its container is removed as soon as it exists. "no running container for project
  // <name>" when the project has no slot.
  Status CancelRun(const Context& ctx, std::string_view project);
  // The container ID recorded for the project and whether there is an entry (a reservation has an empty ID).
  std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const;
  // The projects whose run holds a slot now (started, or being started).
  std::vector<std::string> RunningProjects() const;
  // The container's live output, standard error lines turned into JSON lines. Reading ends when the container
  // stops or `ctx` ends; closing the stream ends the follow request.
  Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context& ctx, std::string_view containerID);
  // The live output of the project's run in the container: StreamContainerLogs, except that a member of a
  // batch sees only its own part with the batch's shared head and tail.
  Result<std::unique_ptr<ReadCloser>> StreamProjectLogs(const Context& ctx, std::string_view project,
                                                        std::string_view containerID);

  // Pulls the configured image again (a moving tag such as "latest" is brought up to date), under the pull
  // policies "always" and "if-not-present"; under "never" it pulls nothing and succeeds.
  Status RefreshImage(const Context& ctx);
  // The digest of the configured image as present on the Engine: the one of its repository digests whose
  // repository is the configured one. Empty when the image is missing, was built locally or was pulled only
  // under other names.
  Result<std::string> LocalDigest(const Context& ctx);
  // The backend's name ("docker", "swarm").
  std::string_view BackendKind() const { return backend_->Kind(); }

  void markImageChecked(std::string_view reference, Time time) override;

  // ---- Discovery containers (DiscoveryContainer.cpp), for the discovery side through DiscoveryRunner.
  Result<DiscoveryContainerExit> RunDiscoveryContainer(
      const Context& ctx, const DiscoveryContainerSpec& spec,
      const std::function<void(const std::string&)>& onStarted = {}) override;

  // ---- The image in force and trial runs (Trials.cpp).
  // The image runs and discoveries use: an Engine image ID, or "repository@sha256:..." on a swarm (its nodes
  // pull by digest). Empty until one is set: the configured tag.
  std::string ImageInForce() const;
  void SetImageInForce(std::string image);
  // What the configured tag names where runs start, now: the Engine image ID, or on a swarm the configured
  // repository by the digest the tag was last resolved to. ErrNotFound() when the tag is not there.
  Result<std::string> TagImage(const Context& ctx);
  // Both before Start, both must outlive the executor; null turns them off.
  void SetImageObserver(ImageObserver* observer) { imageObserver_ = observer; }
  void SetTrialSink(TrialSink* sink) { trialSink_ = sink; }
  // Starts a trial run of `project` of `job` on `image` (see Trials.h). ErrTrialBusy() when every slot is taken
  // or the project has a run (or a trial) under way: ask again later.
  Status StartTrial(const Context& ctx, const records::RenovateJob& job, const std::string& project,
                    const std::string& image);

  // Asks the dispatch loop for a pass now instead of at its next 10 s tick; callers that have just marked
  // projects "scheduled" (the cron cycle, the API's triggers, the webhook intake) call it so the run starts
  // within about a second. Cheap and safe from any thread; at most one pass is pending.
  void WakeDispatch() { wake(); }

 private:
  // ---- Internal steps. Tests drive them one at a time through ExecutorPeer (tests/executor/ExecutorPeer.h)
  // instead of waiting for the loops' timers.
  friend class ExecutorPeer;

  const Settings& settings() const { return settings_; }
  // DiscoveryRunner, for the discovery side.
  Duration jobTimeout() const override { return settings_.jobTimeout; }
  ResilienceReporter* reporter() const override { return reporter_; }
  MetricsRecorder* recorder() const override { return recorder_; }
  std::vector<std::string> hostBinds() const;
  // The cache volumes every run mounts.
  std::vector<VolumeMount> mounts() const;
  // A run of the configured image with the user, mounts, network and limits of every run.
  RunSpec runSpec(std::string name, std::vector<std::string> command, std::vector<std::string> env,
                  std::map<std::string, std::string> labels) const;
  Status pullImage(const Context& ctx);
  // Creates the run; when its name is taken (the Engine answers a conflict) it tries once more under
  // another name: nothing finds a run by its name, only by its labels.
  Result<RunHandle> createRun(const Context& ctx, RunSpec& spec);
  void doDispatch(const Context& ctx);
  Status dispatchProject(const Context& ctx, const records::RenovateJob& job, const std::string& project);
  void handleContainerExit(const Context& ctx, const std::string& containerID);
  resilience::Outcome classifyOutcome(std::int64_t exitCode, Duration duration) const override;
  // The container's standard output, whole.
  Result<std::string> getContainerLogs(const Context& ctx, std::string_view containerID);
  // Hands the container's standard output to `sink` piece by piece as it is read; the log is never held whole.
  Status readContainerLogs(const Context& ctx, std::string_view containerID,
                           const std::function<Status(std::string_view)>& sink);
  // Whether a project container with these labels is this instance's (see the top of this file).
  bool ownsContainer(const Context& ctx, const std::string& containerID,
                     const std::map<std::string, std::string>& labels);
  Status reconcileOrphans(const Context& ctx);
  // Part of the reconcile pass: removes this instance's discovery containers that belong to no discovery
  // container step under way (left by a process that was killed, or by a removal that failed). Logs its
  // failures; the next pass tries again.
  void removeStrayDiscoveryContainers(const Context& ctx);
  void removeAbandonedContainer(const Context& ctx, const RunInfo& container,
                                const std::string& project);
  // Finishes the containers recorded in `running` that have exited or vanished without their "die" event
  // reaching the listener (an event stream that broke, for instance), so that no slot stays occupied.
  void checkRunningContainers(const Context& ctx);
  // Sets projects stored as "running" that have neither a slot nor a container on the Engine to "failed"
  // (containers pruned while the service was down). `listed` holds the project containers just listed.
  void failRunsWithoutContainers(const Context& ctx,
                                 const std::vector<std::pair<std::string, statestore::RenovateProjectStatus>>& stored,
                                 const std::vector<RunInfo>& listed);
  Status refreshImageWith(const Context& ctx, imagePuller& puller, cacheUpdater& cache, std::string_view reference);
  // Number of occupied parallelism slots.
  std::size_t runningCount() const;

  // One occupied parallelism slot.
  struct runSlot {
    std::string containerID;          // empty: reserved, the container does not exist yet
    std::string job;                  // the job the run belongs to
    std::optional<Time> startedAt;    // the container's start label
    bool cancelled = false;           // CancelRun was called for this run
    // For a slot a dispatch pass reserved: the class and request time the project waited with.
    std::int32_t queuePriority = 0;
    std::optional<Time> scheduledAt{};
    bool trial = false;               // a trial run (Trials.h)
    std::string image;                // the image the run was created with
    // The batch the run is part of (Batches.cpp): the key of batches_; empty for a run of its own.
    std::string batch{};
  };
  // Routine runs of one job in one container: one Renovate process given the members in order. The batch
  // holds one parallelism slot from its reservation until its container's exit is recorded; each member
  // holds an entry in `running` until its own part is recorded.
  struct batchRun {
    std::string key;                             // "batch-N", unique in this process
    std::string job;
    std::vector<std::string> members;            // in command order
    std::vector<std::int32_t> priorities;        // each member's queue class and request time, kept for a
    std::vector<std::optional<Time>> scheduledAt;  // member put back into the queue
    std::string containerID;                     // empty while reserved
    std::optional<Time> startedAt;
    std::string image;                           // the image the container was created with
    // Set by the follower as each part begins: when the member under way began, for the job timeout.
    std::optional<std::size_t> current;
    std::optional<Time> currentSince;
    // Why the service stopped the container: a member's job timeout (its index), or a member's cancel.
    std::optional<std::size_t> timedOut;
    bool stopped = false;
  };
  // A trial's exit: the sink is told, the slot freed, the container removed.
  void handleTrialExit(const Context& ctx, const std::string& containerID, const std::string& project,
                       const runSlot& slot);
  // A trial whose container vanished: the sink is told of a failed run.
  void finishVanishedTrial(const Context& ctx, const std::string& project, const runSlot& slot);
  // Part of the reconcile pass: removes this instance's trial containers that no slot names.
  void removeStrayTrialContainers(const Context& ctx);
  void notifyTagPulled(const Context& ctx);

  Executor(Settings settings, std::shared_ptr<RunBackend> backend, ExecutorStores store,
                 Logger logger, const Clock& clock);

  // Ends the loops and joins every thread the executor owns; true the first time.
  bool endThreads();
  // The container of a slot that vanished from the Engine: the run is recorded as failed (or stays
  // cancelled) with the time since its start, and the slot is freed. False when the slot no longer names it.
  bool finishVanished(const Context& ctx, const std::string& project, const std::string& containerID);
  // Writes "running" for the slot's container unless its exit is already being handled or the run was
  // cancelled; an exit handler of the container waits until the write is done. False when nothing was written.
  bool markRunning(const Context& ctx, const std::string& project, const std::string& containerID);
  // Part of CancelRun, before the container is stopped: the caller's "cancelled" may lie under a "running"
  // written for this run just after it (an adopted run, whose stored status was "running" already, or a
  // write whose cancel check came before the cancel), so it is written once more, unless the run's exit is
  // being or was handled (that records "cancelled" itself). An exit handler waits for the write.
  void rewriteCancelled(const Context& ctx, const std::string& project, const std::string& containerID);

  // ---- Batches (Batches.cpp).
  // Creates and starts the batch's container and its follower; false (the slots freed) when it did not start.
  bool dispatchBatchReserved(const Context& ctx, const records::RenovateJob& job, std::shared_ptr<batchRun> batch);
  Status dispatchBatch(const Context& ctx, const records::RenovateJob& job, batchRun& batch);
  // The follower: reads the container's output as it is written, records each member as its part ends, and
  // the rest when the container has ended. `recorded`: members recorded before (an adopted batch).
  void followBatch(const Context& ctx, std::shared_ptr<batchRun> batch, std::vector<bool> recorded);
  void startFollower(const Context& ctx, std::shared_ptr<batchRun> batch, std::vector<bool> recorded);
  // A batch container this executor holds no batch for (after a restart, or an exit seen by the reconciler):
  // its members still stored "running" are taken up again and a follower finishes the batch.
  void adoptBatch(const Context& ctx, const RunInfo& container);
  // Whether the container is a batch's this executor follows.
  bool followsBatch(const std::string& containerID) const;
  // Part of the reconcile pass: stops the container of a batch whose member under way has passed the job timeout.
  void checkBatchTimeouts(const Context& ctx);
  // The live output of one member of a batch: the shared head and tail and its own part.
  Result<std::unique_ptr<ReadCloser>> streamBatchMember(const Context& ctx, const std::string& containerID,
                                                         std::vector<std::string> members, const std::string& project);
  // The key under which a run's "running" write is marked in markingRunning_: the container, and for a
  // member of a batch the project too.
  static std::string markKey(const runSlot& slot, const std::string& project);

  void wake();
  void dispatchLoop(const Context& ctx);
  void listenEvents(const Context& ctx);
  void reconcileLoop(const Context& ctx);
  void handleExitAndWake(const Context& ctx, const std::string& containerID);
  // dispatchProject with the failure handling of a pass: logs, frees the reservation.
  bool dispatchReserved(const Context& ctx, const records::RenovateJob& job, const std::string& project);
  // Whether the job's forge is paused for its rate limit (ForgeGate).
  bool forgePaused(const records::RenovateJob& job) const;
  void forget(const std::string& project);
  Result<DiscoveryContainerExit> runDiscoveryContainer(const Context& ctx, const DiscoveryContainerSpec& spec,
                                                       const std::function<void(const std::string&)>& onStarted);
  void removeDiscoveryContainer(const std::string& containerID);
  // Part of Stop: waits until every discovery container step has removed its container, and refuses new ones.
  void stopDiscoveries();

  // Fields in the order of their meaning: collaborators, settings, then state.
  std::shared_ptr<RunBackend> backend_;
  statestore::JobStore& jobs_;
  statestore::ProjectStore& projects_;
  statestore::RunLogStore& logs_;
  Logger logger_;
  const Clock& clock_;
  Settings settings_;
  ResilienceReporter* reporter_ = nullptr;
  MetricsRecorder* recorder_ = nullptr;
  ForgeGate* forgeGate_ = nullptr;
  ImageObserver* imageObserver_ = nullptr;
  TrialSink* trialSink_ = nullptr;

  // When this executor was made, in whole seconds: a project container created before it that never
  // started belongs to a dispatch that an earlier process did not finish.
  const Time createdAt_ = std::chrono::floor<std::chrono::seconds>(clock_.Now());

  mutable std::mutex mu_;
  std::unordered_map<std::string, runSlot> running_;                  // guarded by mu_
  std::unordered_map<std::string, resilience::Source> sources_;       // guarded by mu_
  std::unordered_map<std::string, Time> imageCache_;                  // guarded by mu_
  std::string imageInForce_;                                          // guarded by mu_
  // Containers whose exit is being handled right now: the listener, the reconciler and the running-table
  // check may all come across the same exit, and only one of them may handle it.
  std::unordered_set<std::string> handling_;                          // guarded by mu_
  // Containers whose exit was handled and stored; a container list taken before that must not bring them
  // back. Pruned by the reconciler once the Engine no longer lists them.
  std::unordered_set<std::string> finished_;                          // guarded by mu_
  // Containers whose exit was reported but whose log or final status could not be stored: handled again later
  // without a second report. The value: the run was cancelled (its slot, which says so, is gone by then).
  std::unordered_map<std::string, bool> reportedOnly_;                // guarded by mu_
  // Unlabelled containers of projects this instance does not hold, reported once each. Pruned by the
  // reconciler once the Engine no longer lists them.
  std::unordered_set<std::string> reportedForeign_;                   // guarded by mu_
  // Containers whose "running" (or, from CancelRun, "cancelled") status is being written; see markRunning
  // and rewriteCancelled.
  std::unordered_set<std::string> markingRunning_;                    // guarded by mu_
  std::condition_variable runningMarked_;
  // The job whose waiting project the last dispatch pass took last within its class: the next pass begins
  // its turns after it, so that one slot freed at a time does not always go to the first job. Read and
  // written by the dispatch pass only, which never runs twice at once.
  std::string lastTurn_;
  // The batches holding a slot, by key.
  std::unordered_map<std::string, std::shared_ptr<batchRun>> batches_;  // guarded by mu_
  std::uint64_t batchCount_ = 0;                                          // guarded by mu_
  // The first reconcile pass also looks for runs stored as "running" whose container is gone.
  std::atomic<bool> firstReconcile_{true};

  // The stop signal: ended by Stop; the loops run under a context that ends with it or with Start's context.
  std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());
  std::optional<Context> loopCtx_;
  CancelFunc loopCancel_;

  // The dispatch loop's wake-up: at most one pending.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakePending_ = false;  // guarded by wakeMu_

  // Discovery container steps under way.
  std::mutex discoveryMu_;
  std::condition_variable discoveryCv_;
  int discoveriesInFlight_ = 0;     // guarded by discoveryMu_
  bool discoveriesClosed_ = false;  // guarded by discoveryMu_; set by Stop
  std::multiset<std::string> discoveryNames_;  // guarded by discoveryMu_: the names of their containers

  std::mutex lifecycleMu_;  // serialises Start and Stop
  bool started_ = false;    // guarded by lifecycleMu_
  bool stopped_ = false;    // guarded by lifecycleMu_
  std::unique_ptr<HandlerPool> exitHandlers_;
  // Creates and starts the containers a pass has reserved slots for, so that the Engine's slow create and
  // start of one container neither holds back the others nor the next pass. Null before Start: passes
  // driven by hand then dispatch one project after another.
  std::unique_ptr<HandlerPool> dispatchers_;
  std::vector<std::jthread> threads_;
  // Threads of CancelRun stopping containers; finished ones are joined by the next CancelRun, the rest at Stop.
  std::mutex cancelMu_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> cancelStops_;  // guarded by cancelMu_
  bool cancelClosed_ = false;                                                             // guarded by cancelMu_
  // The batches' followers; finished ones are joined by the next start of one, the rest at Stop.
  std::mutex followerMu_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> followers_;  // guarded by followerMu_
  bool followersClosed_ = false;                                                       // guarded by followerMu_

};

}  // namespace brasklet::executor
