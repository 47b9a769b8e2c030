// handover_bench: the cron cycle's hand-over of 10,000 projects of one job, past a gate that allows every
// project, into the real store: the approved projects written in one transaction (MarkProjectsScheduled),
// beside the same hand-over written one commit per project (UpdateProjectStatus each), as the cycle used to.
// Between repetitions every project is set back to "completed", outside the timing.
//
// Goal: the hand-over of 10,000 projects under 200 ms (p50).
// Measured on this shared 2-core machine (RelWithDebInfo, database on the local disk, wall time, p50):
//   one transaction:          BM_HandOver10k/batched      96 ms (CPU 44 ms; 9 repetitions)
//   one commit per project:   BM_HandOver10k/per_project  44,270 ms (CPU 2,561 ms; 3 repetitions)
// Run: build/bench/handover_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "scheduler/ScheduleApprover.h"
#include "BenchStore.h"

namespace brasklet {
namespace {

constexpr int kProjects = 10'000;

class allowAll final : public scheduler::Gate {
 public:
  scheduler::GateDecision AllowDispatch(std::string_view, const resilience::Source&) override {
    return {.allowed = true, .retryAfter = {}, .reason = {}};
  }
};

class HandOverDatabase {
 public:
  HandOverDatabase() : names_(bench::ProjectNames(kProjects)) { store_.Reconcile(names_); }
  statestore::SQLiteStore& Store() { return store_.Store(); }
  const std::vector<std::string>& Names() const { return names_; }

  void ResetToCompleted() {
    statestore::RenovateStatusUpdate done;
    done.Status = records::ProjectState::Completed;
    store_.UpdateAll(done);
  }

  static HandOverDatabase& Instance() {
    static HandOverDatabase db;
    return db;
  }

 private:
  bench::TempStore store_{"brasklet-handover"};
  std::vector<std::string> names_;
};

void BM_HandOver10k(benchmark::State& state, bool batched) {
  auto& db = HandOverDatabase::Instance();
  auto ctx = Context::Background();
  allowAll gate;
  auto approver = scheduler::NewScheduleApprover(&gate, nullptr, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
  scheduler::HandOver handOver;
  if (batched) {
    handOver = [&](const std::vector<std::string>& approved) {
      return db.Store().MarkProjectsScheduled(ctx, {"default"}, approved);
    };
  } else {
    handOver = [&](const std::vector<std::string>& approved) -> Status {
      statestore::RenovateStatusUpdate scheduled;
      scheduled.Status = records::ProjectState::Scheduled;
      for (const auto& project : approved) {
        if (auto st = db.Store().UpdateProjectStatus(ctx, project, {"default"}, scheduled); !st) return st;
      }
      return {};
    };
  }
  for (auto _ : state) {
    state.PauseTiming();
    db.ResetToCompleted();
    state.ResumeTiming();
    auto result = approver.HandOverProjects(db.Names(), resilience::SourceCron, handOver);
    if (result.firstError || result.dispatched != kProjects) state.SkipWithError("hand-over failed");
  }
  auto scheduled = db.Store().GetProjectsByStatus(ctx, {"default"}, records::ProjectState::Scheduled);
  if (!scheduled || scheduled->size() != kProjects) state.SkipWithError("not every project was scheduled");
}
BENCHMARK_CAPTURE(BM_HandOver10k, batched, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_HandOver10k, per_project, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("p50", bench::percentile50)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace brasklet

BENCHMARK_MAIN();
