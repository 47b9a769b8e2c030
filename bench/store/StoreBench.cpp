// The state store on a database of one job with 10,000 projects carrying pull-request activity and log issues.
// Goals: ListRenovateJobsFull p50 under 20 ms; ReconcileProjects adding 10,000 names under 300 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchStore.h"

namespace brasklet::statestore {
namespace {

// Both the fill and the checks use this number, so a changed size still gives matching
// expectations; the 10k in a benchmark name below would not follow it.
constexpr int kProjects = 10'000;

// One database for the whole run, removed at exit.
class BenchDatabase {
 public:
  // store_ has its initializer at its declaration, so it is already open when the constructor body
  // calls fill().
  BenchDatabase() { fill(); }
  SQLiteStore& Store() { return store_.Store(); }

  // The first caller pays for the fill. Each benchmark calls this before its timing loop, so that
  // cost stays out of the figures, and what one benchmark writes is still there for the next.
  static BenchDatabase& Instance() {
    static BenchDatabase db;
    return db;
  }

 private:
  void fill() {
    store_.Reconcile(bench::ProjectNames(kProjects));

    // Every project gets this same update. Its Completed status is what BM_GetProjectsByStatus
    // counts on when it expects kProjects rows.
    RenovateStatusUpdate update;
    update.Status = records::ProjectState::Completed;
    update.Duration = "2m13.5s";
    update.RenovateResultStatus = "done";
    records::PRActivity activity;
    activity.Created = 1;
    activity.Updated = 1;
    activity.Unchanged = 1;
    // One pull request for each of the three counts set above, so counts and list agree.
    activity.PRs = {{"renovate/lodash-4.x", 101, "Update dependency lodash to v4.17.21", records::PRActions::Created},
                    {"renovate/react-monorepo", 87, "Update react monorepo to v18.3.1", records::PRActions::Updated},
                    {"renovate/node-20.x", 64, "Update node.js to v20.12.2", records::PRActions::Unchanged}};
    // This copies activity, so the list must be complete by now.
    update.PRActivity = activity;
    update.LogIssues = records::LogIssues{1, 1,
                                      {{40, "Package lookup failures"},
                                       {50, "Repository has changed during renovation - aborting"}},
                                      false};
    store_.UpdateAll(update);
  }

  bench::TempStore store_{"brasklet-store-bench"};
};

void BM_ListRenovateJobsFull(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto jobs = store.ListRenovateJobsFull(ctx);
    // A failed result is tested first, because front() may only be reached through a valid one.
    if (!jobs || jobs->front().Status.Projects.size() != kProjects) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(jobs);
  }
}
// One iteration per repetition makes each repetition a single call, so p50 is taken over 21
// separate calls and not over averages.
BENCHMARK(BM_ListRenovateJobsFull)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

void BM_GetProjectsByStatus(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto rows = store.GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Completed);
    if (!rows || rows->size() != kProjects) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GetProjectsByStatus)->Unit(benchmark::kMillisecond);

// fill() leaves no project Scheduled, so this times the lookup alone, with no rows to decode.
void BM_GetProjectsByStatusNoneMatching(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto rows = store.GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Scheduled);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GetProjectsByStatusNoneMatching)->Unit(benchmark::kMicrosecond);

// Adds 10,000 new names to a second, empty job; the names are removed again outside the timing.
void BM_ReconcileProjectsAdd10k(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  records::RenovateJob job;
  job.Name = "reconcile-bench";
  std::vector<std::string> names;
  // The running index keeps names distinct while the prefix repeats every 50: i = 57 gives
  // other-7/repository-57.
  for (int i = 0; i < kProjects; ++i) names.push_back(fmt::format("other-{}/repository-{}", i % 50, i));
  for (auto _ : state) {
    auto removed = store.ReconcileProjects(ctx, job, names);
    if (!removed) state.SkipWithError(removed.error().Text().c_str());
    state.PauseTiming();
    // An empty name list removes what was just added. Without it the next repetition would find
    // all names present and time no inserts.
    if (!store.ReconcileProjects(ctx, job, {})) state.SkipWithError("cleanup failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReconcileProjectsAdd10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

void BM_UpdateProjectStatus(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  RenovateStatusUpdate update;
  update.Status = records::ProjectState::Completed;
  update.Duration = "1m2s";
  update.PRActivity = records::PRActivity{0, 1, 0, 0, 0, {{"renovate/x", 5, "Update x", records::PRActions::Created}}, false};
  int i = 0;
  for (auto _ : state) {
    // Each iteration updates the next project, i = 57 being org-7/repository-57, and wraps to 0
    // after 9,999.
    auto st = store.UpdateProjectStatus(ctx, fmt::format("org-{}/repository-{}", i % 50, i), {"default"}, update);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    i = (i + 1) % kProjects;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateProjectStatus)->Unit(benchmark::kMicrosecond);

void BM_StoreProjectLogs5MiB(benchmark::State& state) {
  auto& store = BenchDatabase::Instance().Store();
  auto ctx = Context::Background();
  std::string line = R"({"name":"renovate","level":20,"msg":"Dependency extraction complete","time":"2024-05-01T10:00:00.000Z"})";
  std::string log;
  while (log.size() < 5 * 1024 * 1024) log += line + "\n";
  // The loop stops at the first size at or past 5 MiB. A line is 104 bytes with its newline, so
  // 50,413 lines make 5,242,952 bytes, and this cuts the last 72, leaving the final line
  // incomplete.
  log.resize(5 * 1024 * 1024);
  for (auto _ : state) {
    auto st = store.StoreProjectLogs(ctx, {"default"}, "org-0/repository-0", log);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  // Reports throughput in bytes per second beside the time per call.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(log.size()));
}
BENCHMARK(BM_StoreProjectLogs5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brasklet::statestore

BENCHMARK_MAIN();
