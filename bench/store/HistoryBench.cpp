// history_bench: the run history at its kept size, one job of 10,000 projects with 100 runs each
// (1,000,000 rows), each figure beside a yardstick read in the same run.
//
// The runs of each project finish four hours apart (the default schedule), so all 100 of them lie within the
// last 17 days and the 30-day summary reads every row of the job. Each run keeps a 200-byte log snippet; the
// projects whose page is read keep full 4 KiB snippets.
//
//   HistoryPage        one project's newest 50 runs (GetProjectHistory)             goal: median < 5 ms
//   HistoryPage/bare   the same 50 ids straight from the (job, project) index        (yardstick)
//   Summary30d         the job's 30-day summary (GetHistorySummary)                 goal: median < 100 ms
//   Summary30d/bare    COUNT(*) of the job's runs in those 30 days from the (job, finished) index (yardstick)
//   StaleCounts        the stale gauge refresh (CountStaleProjects)                 goal: median < 50 ms
//   StaleCounts/bare   COUNT(*) of the projects                                      (yardstick)
//   ExitWrite          a run's final status with its history row (and the drop of the project's oldest run),
//                      alternating with the same final status without one (the yardstick)
//                                                                                   goal: ratio at most 1.2
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "BenchStore.h"

namespace brasklet::statestore {
namespace {

using namespace std::chrono_literals;

constexpr int kProjects = 10000;
constexpr int kRunsPerProject = 100;
constexpr int kFullSnippetProjects = 20;
const Time kNow = *ParseRFC3339("2026-12-17T12:00:00Z");

class FixedClock final : public Clock {
 public:
  Time Now() const override { return kNow; }
};

// The database, built once per process.
class HistoryDatabase {
 public:
  static HistoryDatabase& Instance() {
    static HistoryDatabase db;
    return db;
  }
  SQLiteStore& Store() { return *store_; }
  SqliteConnection& Raw() { return *raw_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  HistoryDatabase() : names_(bench::ProjectNames(kProjects)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brasklet-history-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string path = (dir_ / "renovate.db").string();
    auto store = SQLiteStore::Open(path, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error), clock_);
    if (!store) throw std::runtime_error(store.error().Text());
    store_ = std::move(*store);
    records::RenovateJob job;
    job.Name = "default";
    if (!store_->ReconcileProjects(Context::Background(), job, names_)) throw std::runtime_error("reconcile");
    auto raw = SqliteConnection::Open(path, SqliteConnection::Mode::ReadWrite);
    if (!raw) throw std::runtime_error(raw.error().Text());
    raw_.emplace(std::move(*raw));
    fill();
  }
  ~HistoryDatabase() {
    raw_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void fill() {
    const std::string shortSnippet(199, 'x');
    std::string fullSnippet;
    while (fullSnippet.size() < records::kLogSnippetBytes - 120) {
      fullSnippet += R"({"name":"renovate","level":30,"msg":"Repository finished","time":"2026-12-17T11:59:00.000Z"})";
      fullSnippet += '\n';
    }
    SqliteConnection& raw = *raw_;
    if (!raw.Exec("BEGIN")) throw std::runtime_error("begin");
    auto ins = raw.Prepare(
        "INSERT INTO execution_history (job_name, project_name, container_id, started_at, finished_at, exit_code, "
        "status, log_snippet, duration_ms, outcome, pr_created, pr_updated, warn_count, log_size) "
        "VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 2, 1, 250000)");
    if (!ins) throw std::runtime_error(ins.error().Text());
    // Runs are appended in the order they finish, as exit handling writes them.
    for (int r = kRunsPerProject - 1; r >= 0; --r) {
      for (int p = 0; p < kProjects; ++p) {
        const Time finished = kNow - std::chrono::hours(4 * r) - std::chrono::seconds(p % 3600);
        const std::int64_t ms = 20000 + (p * 7919 + r * 104729) % 600000;
        const bool failed = (p + r) % 10 == 0;
        const std::string started = FormatRFC3339(finished - std::chrono::milliseconds(ms));
        const std::string done = FormatRFC3339(finished);
        const std::string container = fmt::format("{:064x}", static_cast<unsigned>(p * kRunsPerProject + r));
        auto st = ins->Bind({std::string_view(names_[static_cast<std::size_t>(p)]), std::string_view(container),
                             std::string_view(started), std::string_view(done), std::int64_t{failed ? 1 : 0},
                             std::string_view(failed ? "failed" : "completed"),
                             std::string_view(p < kFullSnippetProjects ? fullSnippet : shortSnippet), ms,
                             std::string_view(failed ? "slow_failure" : "success")});
        if (st) st = ins->Run();
        if (!st) throw std::runtime_error(st.error().Text());
      }
    }
    if (!raw.Exec("UPDATE projects SET status = 'completed', last_success = (SELECT MAX(finished_at) FROM "
                   "execution_history h WHERE h.job_name = projects.job_name AND h.project_name = projects.full_name "
                   "AND h.status = 'completed'); "
                   "INSERT INTO execution_history_days (job_name, day, status, duration_s, runs) "
                   "SELECT job_name, substr(finished_at, 1, 10), status, (duration_ms + 500) / 1000, COUNT(*) "
                   "FROM execution_history GROUP BY 1, 2, 3, 4; COMMIT")) {
      throw std::runtime_error("commit");
    }
  }

  FixedClock clock_;
  std::filesystem::path dir_;
  std::vector<std::string> names_;
  std::unique_ptr<SQLiteStore> store_;
  std::optional<SqliteConnection> raw_;
};

template <class F>
void timed(benchmark::State& state, F&& fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_ms"] = bench::percentile50(ms);
}

void HistoryPage(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  int i = 0;
  timed(state, [&] {
    auto runs = db.Store().GetProjectHistory(Context::Background(), {"default"},
                                             db.Names()[static_cast<std::size_t>(i++ % kFullSnippetProjects)], 51, 0);
    if (!runs || runs->size() != 51) state.SkipWithError("history page");
    benchmark::DoNotOptimize(runs);
  });
}
BENCHMARK(HistoryPage)->Iterations(200)->Unit(benchmark::kMillisecond);

void HistoryPage_bare(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  int i = 0;
  timed(state, [&] {
    auto stmt = db.Raw().Prepare(
        "SELECT id FROM execution_history WHERE job_name = 'default' AND project_name = ? ORDER BY id DESC LIMIT 51");
    if (!stmt || !stmt->Bind({std::string_view(db.Names()[static_cast<std::size_t>(i++ % kFullSnippetProjects)])})) {
      state.SkipWithError("prepare");
      return;
    }
    std::int64_t sum = 0;
    while (true) {
      auto more = stmt->Step();
      if (!more || !*more) break;
      sum += stmt->Int(0);
    }
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(HistoryPage_bare)->Iterations(200)->Unit(benchmark::kMillisecond);

void Summary30d(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  timed(state, [&] {
    auto summary = db.Store().GetHistorySummary(Context::Background(), {"default"}, kNow - 29 * 24h, kNow);
    if (!summary || summary->Daily.size() != 30 || summary->Projects.size() != kProjects) {
      state.SkipWithError("summary");
    }
    benchmark::DoNotOptimize(summary);
  });
}
BENCHMARK(Summary30d)->Iterations(15)->Unit(benchmark::kMillisecond);

void Summary30d_bare(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  const std::string from = FormatRFC3339(Time(std::chrono::floor<std::chrono::days>(kNow - 29 * 24h)));
  timed(state, [&] {
    auto stmt = db.Raw().Prepare(
        "SELECT COUNT(*) FROM execution_history INDEXED BY idx_execution_history_job_finished "
        "WHERE job_name = 'default' AND finished_at >= ?");
    if (!stmt || !stmt->Bind({std::string_view(from)}) || !stmt->Step()) state.SkipWithError("count");
    if (stmt->Int(0) != std::int64_t{kProjects} * kRunsPerProject) state.SkipWithError("not every row in the window");
  });
}
BENCHMARK(Summary30d_bare)->Iterations(15)->Unit(benchmark::kMillisecond);

void StaleCounts(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  timed(state, [&] {
    auto counts = db.Store().CountStaleProjects(Context::Background(), kNow - 7 * 24h);
    if (!counts || counts->empty()) state.SkipWithError("stale counts");
    benchmark::DoNotOptimize(counts);
  });
}
BENCHMARK(StaleCounts)->Iterations(50)->Unit(benchmark::kMillisecond);

void StaleCounts_bare(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  timed(state, [&] {
    auto stmt = db.Raw().Prepare("SELECT COUNT(*) FROM projects");
    if (!stmt || !stmt->Step()) state.SkipWithError("count");
    benchmark::DoNotOptimize(stmt->Int(0));
  });
}
BENCHMARK(StaleCounts_bare)->Iterations(50)->Unit(benchmark::kMillisecond);

// Every project takes its turn, so each write with history also drops that project's oldest run.
RenovateStatusUpdate exitUpdate(bool withHistory, int i) {
  RenovateStatusUpdate update;
  update.Status = records::ProjectState::Completed;
  update.Duration = "1m2s";
  update.PRActivity = records::PRActivity{0, 1, 0, 0, 0, {{"renovate/x", 5, "Update x", records::PRActions::Created}}, false};
  update.LogIssues = records::LogIssues{1, 0, {{40, "config warning"}}, false};
  if (withHistory) {
    auto& run = update.History.emplace();
    run.ContainerID = fmt::format("{:064x}", i);
    run.FinishedAt = kNow + std::chrono::seconds(i);
    run.StartedAt = run.FinishedAt - 62s;
    run.DurationMs = 62000;
    run.ExitCode = 0;
    run.Status = records::ProjectState::Completed;
    run.Outcome = "success";
    records::SetSummaryCounts(run, update.PRActivity, update.LogIssues);
    run.LogSize = 250000;
    run.LogSnippet = std::string(records::kLogSnippetBytes - 100, 'x');
  }
  return update;
}

// The two writes alternate, one project after the other, so that both meet the same page cache, WAL size and
// disk: the ratio of their medians is the cost of the history row.
void ExitWrite(benchmark::State& state) {
  auto& db = HistoryDatabase::Instance();
  int next = 0;
  std::vector<double> plain, withHistory;
  for (auto _ : state) {
    for (bool history : {false, true}) {
      const int i = next++;
      auto update = exitUpdate(history, i);
      auto start = std::chrono::steady_clock::now();
      auto st = db.Store().UpdateProjectStatus(Context::Background(),
                                               db.Names()[static_cast<std::size_t>(i % kProjects)], {"default"}, update);
      (history ? withHistory : plain)
          .push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!st) state.SkipWithError(st.error().Text().c_str());
    }
  }
  state.counters["plain_median_us"] = bench::percentile50(plain);
  state.counters["history_median_us"] = bench::percentile50(withHistory);
  state.counters["ratio"] = bench::percentile50(withHistory) / bench::percentile50(plain);
}
BENCHMARK(ExitWrite)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brasklet::statestore

BENCHMARK_MAIN();
