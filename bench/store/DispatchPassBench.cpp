// dispatch_pass_bench: what one dispatch pass costs the service at scale, without the Engine's own time.
//
// One job of 10,000 projects, each with 20 pull requests and two log issues in its stored results, and one
// project "scheduled". A pass lists the jobs, finds the scheduled project, reserves its slot and dispatches
// it; the Docker client is a double whose container creation fails at once (pull policy "never"), so the
// project stays scheduled, its slot is freed and every pass does the same work. Beside it, as yardstick, the
// job list with every project decoded (ListRenovateJobsFull), which is what a pass used to read.
//
// BM_DispatchPassAllScheduled: the same job with all 10,000 projects waiting (as after a cron hand-over, which
// clears their results); the double's containers start at once, so the pass fills the 4 slots and ends. Its
// cost is what reading the waiting projects costs, plus 4 dispatches (the same in both).
//
// Goal: one pass under 2 ms (p50); with 10,000 waiting, no slower than before the queue classes.
// Measured with 10,000 waiting (Release, p50 of 21 passes, two runs each, old and new one after the other):
//   before, every waiting row read and sorted by priority: 22.7 - 23.6 ms wall (CPU 10.1 ms)
//   after, the head of the queue read from its index:       16.0 ms wall (CPU 1.06 - 1.09 ms)
//   the rest of the wall time is the 4 "running" writes, the same in both; BM_DispatchPass 0.074 - 0.077 ms
//   in both, yardstick ListJobsWithProjects 114 - 121 ms in both
// Measured on this shared 2-core machine (RelWithDebInfo, wall time, p50 of 21 passes):
//   before, the pass reading every job with all its projects:     BM_DispatchPass 313 ms (CPU 134 ms)
//   after, jobs alone and the scheduled rows by the status index:  BM_DispatchPass 0.08 - 0.13 ms
//   yardstick in the same runs, ListRenovateJobsFull:             269 - 313 ms (CPU 131 ms)
// Run: build/bench/dispatch_pass_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "executor/Executor.h"
#include "executor/ScriptedDockerClient.h"
#include "BenchStore.h"
#include "executor/ExecutorPeer.h"

namespace brasklet {
namespace {

constexpr int kProjects = 10'000;
constexpr int kPullRequests = 20;

class PassDatabase {
 public:
  PassDatabase() { fill(); }
  statestore::SQLiteStore& Store() { return store_.Store(); }

  static PassDatabase& Instance() {
    static PassDatabase db;
    return db;
  }

 private:
  void fill() {
    const auto names = bench::ProjectNames(kProjects);
    store_.Reconcile(names);

    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Completed;
    update.Duration = "2m13s";
    update.RenovateResultStatus = "done";
    records::PRActivity activity;
    activity.Updated = kPullRequests;
    for (int pr = 0; pr < kPullRequests; ++pr) {
      activity.PRs.push_back({fmt::format("renovate/dependency-{}-{}.x", pr, pr + 1), 100 + pr,
                              fmt::format("Update dependency number {} to v{}.4.2", pr, pr + 1),
                              records::PRActions::Updated});
    }
    update.PRActivity = activity;
    update.LogIssues = records::LogIssues{1, 1,
                                      {{40, "Package lookup failures"},
                                       {50, "Repository has changed during renovation - aborting"}},
                                      false};
    store_.UpdateAll(update);
    statestore::RenovateStatusUpdate scheduled;
    scheduled.Status = records::ProjectState::Scheduled;
    if (!Store().UpdateProjectStatus(Context::Background(), names[kProjects / 2], {"default"}, scheduled)) {
      throw std::runtime_error("schedule");
    }
  }

  bench::TempStore store_{"brasklet-dispatch-pass"};
};

void BM_DispatchPass(benchmark::State& state) {
  auto& store = PassDatabase::Instance().Store();
  auto client = std::make_shared<executor::testing::ScriptedDockerClient>();
  client->create = [](const Context&, const docker::ContainerCreateRequest&) -> Result<docker::ContainerCreateResult> {
    return Fail(Error("engine refuses"));
  };
  auto sink = std::make_shared<MemoryLogSink>();
  auto exec = executor::Executor::NewWithClient(
      executor::Settings{.image = "brasklet-test/renovate:latest", .parallelism = 4, .imagePullPolicy = "never"}, client,
      store, Logger(sink, LogLevel::Error));
  auto ctx = Context::Background();
  for (auto _ : state) {
    executor::ExecutorPeer(*exec).doDispatch(ctx);
    state.PauseTiming();
    // Each pass must have found the scheduled project and tried it.
    int tried = 0;
    for (const auto& line : sink->Records()) tried += line.value("msg", "") == "failed to dispatch project";
    if (tried != 1) state.SkipWithError("the pass did not try the scheduled project");
    sink->Clear();
    state.ResumeTiming();
  }
  if (executor::ExecutorPeer(*exec).runningCount() != 0) state.SkipWithError("the pass kept a slot");
}
BENCHMARK(BM_DispatchPass)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

void BM_ListJobsWithProjects(benchmark::State& state) {
  auto& store = PassDatabase::Instance().Store();
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto jobs = store.ListRenovateJobsFull(ctx);
    if (!jobs || jobs->front().Status.Projects.size() != kProjects) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(jobs);
  }
}
class AllScheduledDatabase {
 public:
  AllScheduledDatabase() {
    const auto names = bench::ProjectNames(kProjects);
    store_.Reconcile(names);
    statestore::RenovateStatusUpdate scheduled;
    scheduled.Status = records::ProjectState::Scheduled;
    store_.UpdateAll(scheduled);
  }
  statestore::SQLiteStore& Store() { return store_.Store(); }

  static AllScheduledDatabase& Instance() {
    static AllScheduledDatabase db;
    return db;
  }

 private:
  bench::TempStore store_{"brasklet-dispatch-pass-all"};
};

void BM_DispatchPassAllScheduled(benchmark::State& state) {
  auto& store = AllScheduledDatabase::Instance().Store();
  auto client = std::make_shared<executor::testing::ScriptedDockerClient>();
  int created = 0;
  client->create = [&created](const Context&,
                              const docker::ContainerCreateRequest&) -> Result<docker::ContainerCreateResult> {
    return docker::ContainerCreateResult{.ID = fmt::format("c{:08}", ++created), .Warnings = {}};
  };
  client->start = [](const Context&, std::string_view) -> Status { return {}; };
  auto ctx = Context::Background();
  const executor::Settings settings{.image = "brasklet-test/renovate:latest", .parallelism = 4,
                                    .imagePullPolicy = "never"};
  for (auto _ : state) {
    state.PauseTiming();
    auto exec = executor::Executor::NewWithClient(settings, client, store,
                                                  Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    state.ResumeTiming();
    executor::ExecutorPeer(*exec).doDispatch(ctx);
    state.PauseTiming();
    auto running = store.GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Running);
    if (!running || running->size() != 4) state.SkipWithError("the pass did not fill its 4 slots");
    // The started ones wait again, for the next pass.
    for (const auto& p : running ? *running : std::vector<statestore::RenovateProjectStatus>{}) {
      statestore::RenovateStatusUpdate update;
      update.Status = records::ProjectState::Completed;
      (void)store.UpdateProjectStatus(ctx, p.Name, {"default"}, update);
      update.Status = records::ProjectState::Scheduled;
      (void)store.UpdateProjectStatus(ctx, p.Name, {"default"}, update);
    }
    exec.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DispatchPassAllScheduled)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_ListJobsWithProjects)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace brasklet

BENCHMARK_MAIN();
