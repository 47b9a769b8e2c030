// swarm_bench: trivial runs on the single-node swarm (scripts/docker-engine.sh swarm), through the real store
// and executor on the swarm backend (parallelism 4), against a yardstick in the same run: 4 workers each
// looping over raw replicated-job service creates of the same image and command, polling the service's task
// until it has ended (every 100 ms), reading its log and removing it.
//
// Counters: runs_per_min for both (the goal: the service at least 0.9 of the raw rate), and
// create_to_running_p50_ms for both: from the service create call to its task first seen "running" by a
// watcher polling the task list every 50 ms. Run: build-*/bench/swarm_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "docker/DockerClient.h"
#include "docker/SwarmClient.h"
#include "executor/Executor.h"
#include "executor/backend/SwarmBackend.h"
#include "statestore/SQLiteStore.h"
#include "executor/ExecutorPeer.h"

namespace {

using namespace std::chrono_literals;
using namespace brasklet;
using Steady = std::chrono::steady_clock;

// Both benchmarks do this many runs and divide it by their wall time, so the two rates compare
// like with like: 24 runs in 48 seconds give 24 / 48 * 60 = 30 runs per minute.
constexpr int kRuns = 24;
constexpr int kParallelism = 4;
// By its local registry name: a swarm node tries a pull before every task (127.0.0.1:5000 is the test registry).
constexpr const char* kImage = "127.0.0.1:5000/brasklet-test/renovate:latest";
// The process id keeps service names and labels apart from those of another bench process, so the
// clean-up by label touches this process's services and not the other's.
const std::string kInstance = "swarm-bench-" + std::to_string(::getpid());
constexpr const char* kBenchLabel = "brasklet-bench/swarm";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::shared_ptr<docker::SwarmClient> swarmClient() { return *docker::SwarmClient::New(*docker::NewClientFromEnv()); }

void removeBenchServices(docker::SwarmClient& swarm) {
  // Two labels because the raw services carry the bench label, while those of the executor are
  // found by the instance label. A listing that fails is passed over, and the removals are best
  // effort.
  for (const auto& filter : {std::string(kBenchLabel) + "=" + kInstance, "brasklet/instance=" + kInstance}) {
    if (auto left = swarm.ServiceList(Context::Background(), {{"label", {filter}}})) {
      for (const auto& s : *left) (void)swarm.ServiceRemove(Context::Background(), s.ID);
    }
  }
}

bool prepare(benchmark::State& state) {
  std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/docker-engine.sh swarm";
  if (!(*docker::NewClientFromEnv())->ImageInspect(Context::Background(), kImage)) {
    // With the image absent its build goes in front, joined by && so that the swarm step runs only
    // after a build that succeeded.
    script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null && " + script;
  }
  if (std::system(script.c_str()) != 0) {
    state.SkipWithError("no test images or no swarm");
    return false;
  }
  return true;
}

// Notes when each service was created and when its task was first seen running.
class RunningWatch {
 public:
  explicit RunningWatch(std::string labelFilter) : filter_(std::move(labelFilter)) {
    // The watcher makes its own client and polls beside the workload. It starts in the
    // constructor, so a watch has to exist before the first service is created.
    thread_ = std::jthread([this](std::stop_token stop) {
      auto swarm = swarmClient();
      while (!stop.stop_requested()) {
        if (auto tasks = swarm->TaskList(Context::Background(), {{"label", {filter_}}})) {
          // One time, taken after the reply, serves every task in the listing. A sighting can
          // therefore lag the real start by the pause plus the time of the request.
          auto now = Steady::now();
          std::lock_guard lock(mu_);
          for (const auto& t : *tasks) {
            // A short run may pass through "running" between two polls, so "complete" counts as a
            // sighting too. Later polls see the same service again, and try_emplace keeps the
            // first time.
            if (t.State == "running" || t.State == "complete") running_.try_emplace(t.ServiceID, now);
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // The watcher may see a service before its creator gets here, so the two times are kept in
  // separate maps and matched by service id at the end.
  void created(const std::string& id, Steady::time_point at) {
    std::lock_guard lock(mu_);
    created_[id] = at;
  }
  // Ends the watch and pairs the two maps, leaving out services that were never seen running. Call
  // it once per watch: the thread cannot be joined a second time.
  std::vector<double> createToRunningMs() {
    thread_.request_stop();
    // Joined before the lock is taken, since the watcher needs the same mutex to finish its last
    // round and would otherwise never end.
    thread_.join();
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [id, at] : created_) {
      if (auto it = running_.find(id); it != running_.end()) {
        out.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
      }
    }
    return out;
  }

 private:
  std::string filter_;
  std::mutex mu_;
  std::map<std::string, Steady::time_point> created_, running_;
  // Declared last so that it is destroyed first: the jthread stops and joins while the mutex and
  // maps it uses still exist.
  std::jthread thread_;
};

void BM_RawServiceCreates(benchmark::State& state) {
  if (!prepare(state)) return;
  auto swarm = swarmClient();
  for (auto _ : state) {
    RunningWatch watch(std::string(kBenchLabel) + "=" + kInstance);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    auto began = Steady::now();
    {
      // Leaving this block joins the workers, so the time read after it covers all of them and the
      // failure count is final.
      std::vector<std::jthread> workers;
      for (int w = 0; w < kParallelism; ++w) {
        workers.emplace_back([&] {
          Context ctx = Context::Background();
          // Each index goes to exactly one worker, and a worker leaves at its first index past the
          // end. With 24 runs and 4 workers the counter stops at 28.
          for (int i; (i = next.fetch_add(1)) < kRuns;) {
            docker::ServiceCreateRequest r;
            // Swarm refuses a second service of the same name, hence the index beside the
            // instance.
            r.Name = kInstance + "-raw-" + std::to_string(i);
            r.Image = kImage;
            r.Args = {"renovate", "bench/stdout-1"};
            r.Labels = {{kBenchLabel, kInstance}};
            r.User = "12021:0";
            // Read before the request, so the create call itself is part of the measured delay.
            auto at = Steady::now();
            auto id = swarm->ServiceCreate(ctx, r);
            if (!id) {
              ++failures;
              continue;
            }
            watch.created(*id, at);
            bool ended = false;
            while (!ended) {
              auto tasks = swarm->TaskList(ctx, {{"service", {*id}}});
              if (!tasks) break;
              for (const auto& t : *tasks) {
                // A failed or rejected task also ends the wait, and an empty task list means
                // polling again.
                ended = ended || t.State == "complete" || t.State == "failed" || t.State == "rejected";
              }
              if (!ended) std::this_thread::sleep_for(100ms);
            }
            if (auto logs = swarm->ServiceLogs(ctx, *id, {})) (void)ReadAll(**logs);
            // If a poll failed, the run is counted as a failure and the removal is not tried here;
            // removeBenchServices picks that service up after the loop.
            if (!ended || !swarm->ServiceRemove(ctx, *id)) ++failures;
          }
        });
      }
    }
    double seconds = std::chrono::duration<double>(Steady::now() - began).count();
    state.SetIterationTime(seconds);
    state.counters["runs_per_min"] = kRuns / seconds * 60.0;
    state.counters["create_to_running_p50_ms"] = percentile(watch.createToRunningMs(), 0.5);
    state.counters["failures"] = failures.load();
  }
  removeBenchServices(*swarm);
}

// Notes each Create of the backend for the watch.
class TimedBackend final : public executor::RunBackend {
 public:
  // The watch is held by reference and must outlive this backend.
  TimedBackend(std::shared_ptr<executor::RunBackend> inner, RunningWatch& watch) : inner_(std::move(inner)), watch_(watch) {}
  std::string_view Kind() const override { return inner_->Kind(); }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<executor::RunHandle> Create(const Context& ctx, const executor::RunSpec& spec) override {
    auto at = Steady::now();
    auto run = inner_->Create(ctx, spec);
    // The id has to be the swarm service id, because the watch matches it against the ServiceID of
    // the tasks. A failed create is passed on without being noted.
    if (run) watch_.created(run->id, at);
    return run;
  }
  Status Start(const Context& ctx, std::string_view id) override { return inner_->Start(ctx, id); }
  Result<executor::RunInfo> Inspect(const Context& ctx, std::string_view id) override { return inner_->Inspect(ctx, id); }
  Result<std::vector<executor::RunInfo>> List(const Context& ctx, const std::vector<std::string>& s) override {
    return inner_->List(ctx, s);
  }
  Result<std::unique_ptr<executor::ExitStream>> Exits(const Context& ctx, const std::vector<std::string>& s) override {
    return inner_->Exits(ctx, s);
  }
  Result<executor::RunExit> Wait(const Context& ctx, std::string_view id) override { return inner_->Wait(ctx, id); }
  Result<std::unique_ptr<ReadCloser>> Logs(const Context& ctx, std::string_view id,
                                           const executor::LogRequest& r) override {
    return inner_->Logs(ctx, id, r);
  }
  Status Stop(const Context& ctx, std::string_view id, std::optional<Duration> g) override { return inner_->Stop(ctx, id, g); }
  Status Kill(const Context& ctx, std::string_view id) override { return inner_->Kill(ctx, id); }
  Status Remove(const Context& ctx, std::string_view id) override { return inner_->Remove(ctx, id); }
  Status RemoveUnstarted(const Context& ctx, std::string_view id) override { return inner_->RemoveUnstarted(ctx, id); }
  Result<executor::ImageInfo> InspectImage(const Context& ctx, std::string_view ref) override {
    return inner_->InspectImage(ctx, ref);
  }
  Result<std::unique_ptr<ReadCloser>> PullImage(const Context& ctx, std::string_view ref) override {
    return inner_->PullImage(ctx, ref);
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<executor::RunBackend> inner_;
  RunningWatch& watch_;
};

void BM_ServiceOnSwarm(benchmark::State& state) {
  if (!prepare(state)) return;
  auto swarm = swarmClient();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::filesystem::temp_directory_path() / ("brasklet-swarm-bench-" + kInstance);
    std::filesystem::create_directories(dir);
    auto store = *statestore::SQLiteStore::Open((dir / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    Context ctx = Context::Background();
    auto job = *store->GetRenovateJob(ctx, "default");
    std::vector<std::string> names;
    // One distinct project per run, so that 24 completed projects mean 24 finished runs.
    for (int i = 0; i < kRuns; ++i) names.push_back("bench" + std::to_string(i) + "/stdout-1");
    (void)store->ReconcileProjects(ctx, job, names);

    RunningWatch watch("brasklet/instance=" + kInstance);
    auto swarmBackend = *executor::NewSwarmBackend({});
    auto backend = std::make_shared<TimedBackend>(swarmBackend, watch);
    // Parallelism equals the worker count of the raw benchmark, without which the two rates could
    // not be compared.
    executor::Settings settings{.image = kImage,
                                .cacheVolume = "brasklet-swarm-bench-cache",
                                .containerbaseCacheVolume = "brasklet-swarm-bench-cb",
                                .parallelism = kParallelism,
                                .imagePullPolicy = "never",
                                .instance = kInstance};
    auto exec = executor::Executor::NewWithBackend(settings, backend, *store,
                                                         Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    auto [runCtx, cancel] = Context::WithCancel(ctx);
    state.ResumeTiming();
    auto began = Steady::now();
    (void)exec->Start(runCtx);
    exec->WakeDispatch();
    for (;;) {
      auto rows = store->GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Completed);
      // The completed rows alone are not enough: the executor must also count no run as running,
      // so its work on the last runs is inside the time. Polling adds about 10 ms at the end.
      if (rows && rows->size() == static_cast<std::size_t>(kRuns) && executor::ExecutorPeer(*exec).runningCount() == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    double seconds = std::chrono::duration<double>(Steady::now() - began).count();
    state.SetIterationTime(seconds);
    state.PauseTiming();
    cancel();
    (void)exec->Stop();
    state.counters["runs_per_min"] = kRuns / seconds * 60.0;
    state.counters["create_to_running_p50_ms"] = percentile(watch.createToRunningMs(), 0.5);
    // The executor was built on the store, so it goes first, then the store, and only then the
    // directory with the database file.
    exec.reset();
    store.reset();
    std::filesystem::remove_all(dir);
    removeBenchServices(*swarm);
    (void)std::system("docker volume rm -f brasklet-swarm-bench-cache brasklet-swarm-bench-cb >/dev/null 2>&1");
    // The benchmark loop stops the timer itself when it ends, so the timer must be running again
    // here.
    state.ResumeTiming();
  }
}

// The reported time is the one given to SetIterationTime, so set-up and clean-up stay out of it.
// One iteration already holds all the runs, and the counters are assigned, so a further iteration
// would overwrite them.
BENCHMARK(BM_RawServiceCreates)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceOnSwarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
