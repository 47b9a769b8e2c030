// dispatch_bench: 50 project runs through the real store and executor (parallelism 4) on the real Docker
// Engine, against a baseline that drives the same create/start/wait/logs/remove lifecycle with 4 workers
// straight on the Engine API through our client. Containers are the stand-in Renovate image writing one JSON
// line and exiting at once (scripts/test-images.sh builds it; nothing is pulled).
//
// Counters: runs_per_min for both; for the service also die_to_dispatch_p50_ms / p90 (a "die" event read by
// the listener until the dispatch of the next project begins), die_to_started_p50_ms (until the next
// container has been created and started, Engine time included) and rss_mb_4_running (resident memory while
// 4 containers run). Run: build-*/bench/dispatch_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ScriptedDockerClient.h"
#include "statestore/SQLiteStore.h"
#include "executor/ExecutorPeer.h"

namespace {

using namespace std::chrono_literals;
using namespace brasklet;
using Clock = std::chrono::steady_clock;

// Both benchmarks use these two values, so their runs_per_min figures compare the same amount of
// work at the same width. The service benchmark also uses them to decide when it has finished and
// when to sample memory.
constexpr int kRuns = 50;
constexpr int kParallelism = 4;
constexpr const char* kImage = "brasklet-test/renovate:latest";

// Reads the resident size the Linux kernel reports in kB. std::stod skips the blanks after the six
// characters of "VmRSS:" and stops at the unit, so "VmRSS:   51200 kB" gives 51200 / 1024 = 50.
// Without such a line the result is 0, which leaves the maximum kept by the caller unchanged.
double rssMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Takes the vector by value because it sorts it. The index is cut down to a whole number, with no
// interpolation: for 50 values p = 0.5 gives 24.5 and so index 24, p = 0.9 gives 44.1 and so index
// 44. An empty input gives -1, which no measured time can be.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Gives a number from 0 to 999999 without leading zeros. It keeps names of separate runs apart in
// practice, but two runs can draw the same one.
std::string uniqueSuffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

// Every container of this benchmark carries this marker; only those are ever removed, never the service's
// own containers or those of tests running beside.
const std::string kMarker = "dispatch-bench-" + std::to_string(::getpid());

void removeLabelled(docker::DockerClient& client) {
  Context ctx = Context::Background();
  // All = true also lists containers that have already exited, and Force below removes those still
  // running. If the list fails nothing is removed, and a single failed removal does not stop the
  // others.
  auto all = client.ContainerList(
      ctx, {.All = true, .Filters = {{"label", {std::string(executor::testing::kMarkerLabel) + "=" + kMarker}}}});
  if (all) {
    for (const auto& c : *all) (void)client.ContainerRemove(ctx, c.ID, {.Force = true});
  }
}

bool prepare(benchmark::State& state) {
  std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
  int rc = std::system(script.c_str());
  // A failed build is tried once more. If that fails too, an image already present in the Engine
  // is good enough, and the benchmark is skipped only when there is none.
  if (rc != 0) rc = std::system(script.c_str());
  if (rc != 0 && !(*docker::NewClientFromEnv())->ImageInspect(Context::Background(), kImage)) {
    state.SkipWithError("test images could not be built");
    return false;
  }
  return true;
}

// The yardstick: four threads take run numbers from a shared counter and drive each container from
// create to remove without store or executor. What the service benchmark needs beyond this time is
// the cost of the service itself.
void BM_BaselineEngineLifecycle(benchmark::State& state) {
  if (!prepare(state)) return;
  auto client = *docker::NewClientFromEnv();
  const std::string suffix = uniqueSuffix();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    auto began = Clock::now();
    {
      // The jthreads join when this block ends, so the elapsed time computed after it covers the
      // last container's removal.
      std::vector<std::jthread> workers;
      for (int w = 0; w < kParallelism; ++w) {
        workers.emplace_back([&] {
          Context ctx = Context::Background();
          // fetch_add hands out each number from 0 to 49 once, whichever worker asks. Every worker
          // stops at its first number of 50 or more, so the counter ends at 54.
          for (int i; (i = next.fetch_add(1)) < kRuns;) {
            docker::ContainerCreateRequest r;
            r.Name = "bench-base-" + suffix + "-" + std::to_string(i);
            r.Image = kImage;
            r.Cmd = {"renovate", "bench/stdout-1"};
            r.Labels = {{"brasklet/type", "bench"}, {executor::testing::kMarkerLabel, kMarker}};
            r.User = "12021:0";
            r.NetworkMode = "none";
            auto created = client->ContainerCreate(ctx, r);
            if (!created) {
              ++failures;
              continue;
            }
            // The wait is skipped when the start failed, since it would have no run to wait for.
            bool ok = client->ContainerStart(ctx, created->ID) && client->ContainerWait(ctx, created->ID, "not-running");
            if (auto logs = client->ContainerLogs(ctx, created->ID, {}); logs) {
              (void)ReadAll(**logs);
            } else {
              ok = false;
            }
            // The removal stands before "&& ok" so that it is carried out even after an earlier
            // step failed; the other way round, a failed run would leave its container behind.
            ok = client->ContainerRemove(ctx, created->ID, {.Force = true}) && ok;
            if (!ok) ++failures;
          }
        });
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    // For example, 50 runs in 25 s give 50 / 25 * 60 = 120 per minute. Failed runs are part of the
    // 50, so read this figure together with the failures counter.
    state.counters["runs_per_min"] = kRuns / seconds * 60.0;
    state.counters["failures"] = failures.load();
  }
  removeLabelled(*client);
}

// Notes when each "die" event reaches the listener and when each dispatch begins and ends.
struct Timeline {
  std::mutex mu;
  // gaps searches these lists by bisection, so they have to be in time order.
  std::vector<Clock::time_point> dies, dispatches, starts, exits;
};

class TimelineSink final : public LogSink {
 public:
  // Keeps a reference, so the Timeline must outlive the logger and the executor that holds it.
  explicit TimelineSink(Timeline& t) : t_(t) {}
  void Write(std::string_view line) override {
    // Taken before the lock, so that waiting for another writer does not count as time of the
    // event.
    auto now = Clock::now();
    std::lock_guard lock(t_.mu);
    // The moments are recognised by the exact message text in the JSON line. If the executor's
    // wording changes, this must follow: without "dispatching project" the benchmark would never
    // see its first dispatch and would keep waiting.
    if (line.find("\"msg\":\"dispatching project\"") != std::string_view::npos) t_.dispatches.push_back(now);
    if (line.find("\"msg\":\"container started\"") != std::string_view::npos) t_.starts.push_back(now);
    if (line.find("\"msg\":\"container exited\"") != std::string_view::npos) t_.exits.push_back(now);
  }

 private:
  Timeline& t_;
};

// Wraps the Engine's event stream and stamps each "die" as it is handed to the listener, so the
// time the event took to arrive from the Engine is not part of the gaps. Events and errors are
// passed on unchanged.
class TimedEvents final : public docker::EventStream {
 public:
  TimedEvents(std::unique_ptr<docker::EventStream> inner, Timeline& t) : inner_(std::move(inner)), t_(t) {}
  Result<docker::Event> Next() override {
    auto e = inner_->Next();
    if (e && e->Action == "die") {
      std::lock_guard lock(t_.mu);
      t_.dies.push_back(Clock::now());
    }
    return e;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<docker::EventStream> inner_;
  Timeline& t_;
};

// For every die event, the time until the next dispatch (or start) that follows it.
std::vector<double> gaps(const std::vector<Clock::time_point>& dies, const std::vector<Clock::time_point>& after) {
  std::vector<double> out;
  for (auto d : dies) {
    // Finds the first moment strictly later than the die. With dies at 100 and 102 ms and
    // dispatches at 90 and 105 ms the gaps are 5 and 3 ms: two dies may share one dispatch.
    auto it = std::upper_bound(after.begin(), after.end(), d);
    // The dies are in time order, so once one has no successor the later ones have none either.
    if (it == after.end()) break;  // nothing left to dispatch
    out.push_back(std::chrono::duration<double, std::milli>(*it - d).count());
  }
  return out;
}

void BM_ServiceDispatch(benchmark::State& state) {
  if (!prepare(state)) return;
  auto direct = *docker::NewClientFromEnv();
  removeLabelled(*direct);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string suffix = uniqueSuffix();
    auto dir = std::filesystem::temp_directory_path() / ("brasklet-dispatch-bench-" + suffix);
    std::filesystem::create_directories(dir);
    auto store = *statestore::SQLiteStore::Open((dir / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    Context ctx = Context::Background();
    auto job = *store->GetRenovateJob(ctx, "default");
    std::vector<std::string> names;
    for (int i = 0; i < kRuns; ++i) names.push_back("bench" + std::to_string(i) + "/stdout-1");
    (void)store->ReconcileProjects(ctx, job, names);

    Timeline timeline;
    auto real = *docker::NewClientFromEnv();
    auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(real);
    scripted->marker = kMarker;
    scripted->events = [real, &timeline](const Context& c, const docker::Filters& f)
        -> Result<std::unique_ptr<docker::EventStream>> {
      auto inner = real->Events(c, f);
      if (!inner) return Fail(inner.error());
      return std::unique_ptr<docker::EventStream>(std::make_unique<TimedEvents>(std::move(*inner), timeline));
    };
    executor::Settings settings{.image = kImage,
                                .network = "none",
                                .cacheVolume = "brasklet-bench-cache-" + suffix,
                                .containerbaseCacheVolume = "brasklet-bench-cb-" + suffix,
                                .parallelism = kParallelism,
                                .imagePullPolicy = "never"};
    auto exec = executor::Executor::NewWithClient(settings, scripted, *store,
                                                        Logger(std::make_shared<TimelineSink>(timeline), LogLevel::Info));
    auto [runCtx, cancel] = Context::WithCancel(ctx);
    (void)exec->Start(runCtx);
    // The first pass comes with the first tick; the clock starts when it begins.
    // The sleep is outside the lock: the dispatching threads log through it, and a waiter that slept holding
    // it could keep them out for good (the mutex is not fair).
    for (;;) {
      {
        std::lock_guard lock(timeline.mu);
        if (!timeline.dispatches.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    state.ResumeTiming();
    auto began = Clock::now();
    double rss = 0;
    for (;;) {
      if (executor::ExecutorPeer(*exec).runningCount() == static_cast<std::size_t>(kParallelism)) rss = std::max(rss, rssMB());
      auto rows = store->GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Completed);
      if (rows && rows->size() == static_cast<std::size_t>(kRuns) && executor::ExecutorPeer(*exec).runningCount() == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    state.PauseTiming();
    cancel();
    (void)exec->Stop();
    {
      std::lock_guard lock(timeline.mu);
      auto toDispatch = gaps(timeline.dies, timeline.dispatches);
      auto toStarted = gaps(timeline.dies, timeline.starts);
      state.counters["runs_per_min"] = kRuns / seconds * 60.0;
      state.counters["die_to_dispatch_p50_ms"] = percentile(toDispatch, 0.5);
      state.counters["die_to_dispatch_p90_ms"] = percentile(toDispatch, 0.9);
      state.counters["die_to_started_p50_ms"] = percentile(toStarted, 0.5);
      state.counters["rss_mb_4_running"] = rss;
      state.counters["die_to_exit_log_p50_ms"] = percentile(gaps(timeline.dies, timeline.exits), 0.5);
      std::vector<double> startGaps;
      for (std::size_t i = 0; i + 1 < timeline.dispatches.size() && i + 1 < timeline.starts.size(); ++i) {
        startGaps.push_back(std::chrono::duration<double, std::milli>(timeline.starts[i] - timeline.dispatches[i]).count());
      }
      state.counters["dispatch_to_started_p50_ms"] = percentile(startGaps, 0.5);
    }
    exec.reset();
    store.reset();
    std::filesystem::remove_all(dir);
    removeLabelled(*direct);
    std::string rm = "docker volume rm -f " + settings.cacheVolume + " " + settings.containerbaseCacheVolume + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
    state.ResumeTiming();
  }
}

// One iteration is already 50 runs. UseManualTime makes the reported time the one given to
// SetIterationTime, so set-up does not enter it.
BENCHMARK(BM_BaselineEngineLifecycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceDispatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
