// cycle_bench: how soon a project that the scheduled cycle marks "scheduled" has its container started, and
// what a reconciliation of a large job costs.
//
// BM_CycleMarkToStart/wake: the real cycle (discovery of one project by the stand-in image, the gate, the
// marking, the wake-up of the dispatch loop) against a started executor on the real Docker Engine; the time
// runs from the cycle's "dispatch complete" line (written right after the one project was marked) to the
// executor's "container started" line for it. BM_CycleMarkToStart/poll: the same marking (the cycle's
// hand-over: run source, then the status "scheduled") without the wake-up, so only the dispatch loop's 10 s
// poll picks the project up: the yardstick; BM_EngineCreateStart: the Engine's own create and start of such a
// container, the floor of both. Counters: mark_to_started_p50_ms and _p90_ms. Goal: the median
// with the wake-up under 1 s.
//
// BM_Reconcile10kOnePercentChanged: a job of 10,000 projects reconciled with a list of 10,000 names of which
// 100 are new (and so 100 projects vanish), alternating between two such lists. Yardsticks: the same
// reconciliation with nothing changed, and reading the job's 10,000 project rows. Goal: under 100 ms.
//
// Last measured (2 cores shared with a parallel build, load average about 12): mark to start with the
// wake-up p50 1.94 s, p90 2.14 s; with only the poll p50 8.33 s, p90 8.92 s; the Engine's own create and start
// p50 1.88 s, p90 2.24 s, so the service adds about 60 ms to the Engine's time and the 1 s goal is the Engine's
// on a quieter host. Reconciling 10,000 names with 1% changed: 53.6 ms (unchanged list 30.2 ms, reading the
// 10,000 rows 50.1 ms).
//
// Run: build-*/bench/cycle_bench (the Engine benchmarks need the Engine and scripts/test-images.sh; every
// container they create carries a label of this run and is removed by it).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "cmd/brasklet/Cycle.h"
#include "cmd/brasklet/ExecutorReporting.h"
#include "docker/DockerClient.h"
#include "executor/ScriptedDockerClient.h"
#include "resilience/Manager.h"
#include "statestore/SQLiteStore.h"

namespace {

using namespace std::chrono_literals;
using namespace brasklet;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kImage = "brasklet-test/renovate:latest";
constexpr const char* kBenchLabel = "brasklet-bench/cycle-run";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string uniqueSuffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

std::filesystem::path tempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data());
}

// Notes when the marking ended and when containers started and exited.
class MomentSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    if (line.find("\"msg\":\"dispatch complete\"") != std::string_view::npos) marked_ = now;
    if (line.find("\"msg\":\"container started\"") != std::string_view::npos) started_ = now;
    if (line.find("\"msg\":\"container exited\"") != std::string_view::npos) ++exits_;
    cv_.notify_all();
  }
  void MarkedNow() {
    std::lock_guard lock(mu_);
    marked_ = SteadyClock::now();
  }
  // Waits for the next container start and then its exit; the time from the marking to the start, in ms.
  std::optional<double> WaitForRun(int exitsBefore, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return exits_ > exitsBefore && started_ > marked_; })) return std::nullopt;
    return std::chrono::duration<double, std::milli>(started_ - marked_).count();
  }
  int Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    marked_ = started_ = {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyClock::time_point marked_{};
  SteadyClock::time_point started_{};
  int exits_ = 0;
};

void BM_CycleMarkToStart(benchmark::State& state) {
  const bool wake = state.range(0) == 1;
  const int runs = wake ? 20 : 8;
  std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
  if (std::system(script.c_str()) != 0) {
    state.SkipWithError("test images could not be built");
    return;
  }
  const std::string run = uniqueSuffix();
  const auto dir = tempDir("brasklet-cycle-bench");
  for (auto _ : state) {
    auto quiet = Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error);
    auto store = std::move(*statestore::SQLiteStore::Open((dir / "state.db").string(), quiet));
    Context ctx = Context::Background();
    auto job = *store->GetRenovateJob(ctx, "default");
    const std::string project = "bench-" + run + "/stdout-1";
    (void)store->ReconcileProjects(ctx, job, {project});
    // The cycle reads the job from the store; the stand-in's list reaches the discovery container from this
    // process's environment, as every RENOVATE_* setting does.
    ::setenv("RENOVATE_TEST_DISCOVERED", ("[\"" + project + "\"]").c_str(), 1);

    // The executor's client is its own (its Stop closes it); the clean-up below uses another. The marker keeps
    // the executor's lists and event subscription to this benchmark's containers.
    auto real = *docker::NewClientFromEnv();
    auto cleanup = *docker::NewClientFromEnv();
    auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(real);
    scripted->marker = "cycle-bench-" + run;
    scripted->create = [real, run](const Context& c, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      copy.Labels[kBenchLabel] = run;
      std::replace(copy.Name.begin(), copy.Name.end(), '+', '-');
      return real->ContainerCreate(c, copy);
    };
    executor::Settings settings{.image = kImage,
                                .network = "none",
                                .cacheVolume = "brasklet-cycle-bench-cache-" + run,
                                .containerbaseCacheVolume = "brasklet-cycle-bench-cb-" + run,
                                .parallelism = 2,
                                .gracePeriod = 1s,
                                .imagePullPolicy = "never"};
    auto sink = std::make_shared<MomentSink>();
    Logger logger(sink, LogLevel::Info);
    auto exec = executor::Executor::NewWithClient(settings, scripted, *store, logger);
    resilience::Manager manager({}, quiet);
    service::resilienceGate gate(manager);
    service::ResilienceReporterAdapter reporter(manager);
    exec->SetReporter(&reporter);
    auto agent = discovery::Agent::New(*exec, *store, logger);
    auto approver = scheduler::NewScheduleApprover(&gate, nullptr, logger);
    (void)exec->Start(ctx);

    std::vector<double> latencies;
    for (int i = 0; i < runs; ++i) {
      statestore::RenovateStatusUpdate done;
      done.Status = records::ProjectState::Completed;
      (void)store->UpdateProjectStatus(ctx, project, {"default"}, done);
      sink->Reset();
      const int exitsBefore = sink->Exits();
      if (wake) {
        service::runScheduledCycle(ctx, *agent, *store, *store, *exec, approver, logger, false);
      } else {
        exec->SetProjectSource(project, resilience::SourceCron);
        statestore::RenovateStatusUpdate scheduled;
        scheduled.Status = records::ProjectState::Scheduled;
        (void)store->UpdateProjectStatus(ctx, project, {"default"}, scheduled);
        sink->MarkedNow();
      }
      if (auto ms = sink->WaitForRun(exitsBefore, 30s)) latencies.push_back(*ms);
      // The exit handler wakes the dispatch loop once more after it removed the container; let that pass go
      // by, or the next marking would ride on it.
      std::this_thread::sleep_for(1500ms);
    }
    exec->Stop();
    state.counters["mark_to_started_p50_ms"] = percentile(latencies, 0.5);
    state.counters["mark_to_started_p90_ms"] = percentile(latencies, 0.9);
    state.counters["runs"] = static_cast<double>(latencies.size());
    auto own = cleanup->ContainerList(ctx, {.All = true, .Filters = {{"label", {std::string(kBenchLabel) + "=" + run}}}});
    if (own) {
      for (const auto& c : *own) (void)cleanup->ContainerRemove(ctx, c.ID, {.Force = true});
    }
  }
  ::unsetenv("RENOVATE_TEST_DISCOVERED");
  std::string rm = "docker volume rm -f brasklet-cycle-bench-cache-" + run + " brasklet-cycle-bench-cb-" + run +
                   " >/dev/null 2>&1";
  (void)std::system(rm.c_str());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CycleMarkToStart)->Arg(1)->Arg(0)->ArgName("wake")->Iterations(1)->Unit(benchmark::kMillisecond);

// The Engine's own share: creating and starting the same container straight through the client (the floor
// of any mark-to-start time).
void BM_EngineCreateStart(benchmark::State& state) {
  auto client = *docker::NewClientFromEnv();
  const std::string run = uniqueSuffix();
  Context ctx = Context::Background();
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      docker::ContainerCreateRequest r;
      r.Name = "brasklet-cycle-bench-" + run + "-" + std::to_string(i);
      r.Image = kImage;
      r.Cmd = {"renovate", "bench/stdout-1"};
      r.Labels = {{kBenchLabel, run}};
      r.User = "12021:0";
      r.NetworkMode = "none";
      auto began = SteadyClock::now();
      auto created = client->ContainerCreate(ctx, r);
      if (!created) continue;
      if (client->ContainerStart(ctx, created->ID)) {
        times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - began).count());
      }
      (void)client->ContainerWait(ctx, created->ID, "not-running");
      (void)client->ContainerRemove(ctx, created->ID, {.Force = true});
      std::this_thread::sleep_for(500ms);
    }
  }
  state.counters["create_start_p50_ms"] = percentile(times, 0.5);
  state.counters["create_start_p90_ms"] = percentile(times, 0.9);
}
BENCHMARK(BM_EngineCreateStart)->Iterations(1)->Unit(benchmark::kMillisecond);

// One store with a job of 10,000 projects for the reconciliation benchmarks.
class ReconcileDatabase {
 public:
  static constexpr int kProjects = 10'000;
  static constexpr int kChanged = 100;

  static ReconcileDatabase& Instance() {
    static ReconcileDatabase db;
    return db;
  }
  ~ReconcileDatabase() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  statestore::SQLiteStore& Store() { return *store_; }
  const records::RenovateJob& Job() const { return job_; }
  // The two lists: the first kChanged names differ between them, the rest are shared.
  // The list the job does not hold now; the benchmark runs its loop several times, so the turn lives here.
  const std::vector<std::string>& NextList() {
    current_ = 1 - current_;
    return lists_[current_];
  }

 private:
  ReconcileDatabase() : dir_(tempDir("brasklet-reconcile-bench")) {
    store_ = std::move(*statestore::SQLiteStore::Open((dir_ / "renovate.db").string(),
                                                      Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error)));
    job_ = *store_->GetRenovateJob(Context::Background(), "default");
    for (int which = 0; which < 2; ++which) {
      for (int i = 0; i < kProjects; ++i) {
        const bool changing = i < kChanged;
        lists_[which].push_back(changing ? fmt::format("org-{}/changing-{}-{}", i % 50, which, i)
                                         : fmt::format("org-{}/repository-{}", i % 50, i));
      }
    }
    auto seeded = store_->ReconcileProjects(Context::Background(), job_, lists_[0]);
    if (!seeded) throw std::runtime_error("seed: " + seeded.error().Text());
  }

  std::filesystem::path dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  records::RenovateJob job_;
  std::vector<std::string> lists_[2];
  int current_ = 0;
};

void BM_Reconcile10kOnePercentChanged(benchmark::State& state) {
  auto& db = ReconcileDatabase::Instance();
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto removed = db.Store().ReconcileProjects(ctx, db.Job(), db.NextList());
    if (!removed) {
      state.SkipWithError(removed.error().Text().c_str());
      break;
    }
    if (removed->size() != ReconcileDatabase::kChanged) {
      state.SkipWithError(fmt::format("removed {} projects", removed->size()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_Reconcile10kOnePercentChanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Reconcile10kUnchanged(benchmark::State& state) {
  auto& db = ReconcileDatabase::Instance();
  Context ctx = Context::Background();
  auto current = db.Store().GetProjectsForRenovateJob(ctx, {"default"});
  std::vector<std::string> names;
  for (const auto& p : *current) names.push_back(p.Name);
  for (auto _ : state) {
    auto removed = db.Store().ReconcileProjects(ctx, db.Job(), names);
    if (!removed || !removed->empty()) state.SkipWithError("unexpected reconciliation");
  }
}
BENCHMARK(BM_Reconcile10kUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadProjects10k(benchmark::State& state) {
  auto& db = ReconcileDatabase::Instance();
  Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(db.Store().GetProjectsForRenovateJob(ctx, {"default"}));
}
BENCHMARK(BM_ReadProjects10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
