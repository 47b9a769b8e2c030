// The cost of a next-run lookup, which the job list of the HTTP API pays once per job and request, beside a
// yardstick: turning one instant into its civil date and weekday, the least any calendar lookup does.
//
//   cron_bench [benchmark flags]
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <date/date.h>

#include "core/Time.h"
#include "scheduler/CronExpression.h"

namespace {

using brasklet::Time;
using brasklet::scheduler::CronExpression;

const std::vector<std::string>& Expressions() {
  static const std::vector<std::string> expressions{
      "0 */4 * * *",                          // the default schedule
      "*/15 9-17 * * MON-FRI",                // office hours
      "CRON_TZ=Europe/Berlin 30 2 * * *",     // a named zone, through the daylight-saving nights of a year
      "CRON_TZ=America/New_York 0 0 13 * 5",  // either day field
      "0 0 29 2 *",                           // leap days: years of months skipped
      "0 0 30 2 *",                           // never: the whole five-year search
      "@every 1h30m",
  };
  return expressions;
}

// Start times spread over a year, so that daylight-saving nights and month ends are among them.
const std::vector<Time>& Starts() {
  static const std::vector<Time> starts = [] {
    std::vector<Time> out;
    Time base = brasklet::ParseRFC3339("2026-01-01T00:00:00Z").value();
    for (int i = 0; i < 1024; ++i) out.push_back(base + std::chrono::minutes(513 * i + 7));
    return out;
  }();
  return starts;
}

void BM_Yardstick_CivilDate(benchmark::State& state) {
  const auto& starts = Starts();
  std::size_t i = 0;
  for (auto _ : state) {
    auto day = date::floor<date::days>(starts[i++ & 1023]);
    date::year_month_day ymd(day);
    benchmark::DoNotOptimize(ymd);
    benchmark::DoNotOptimize(date::weekday(day));
  }
}
BENCHMARK(BM_Yardstick_CivilDate);

void BM_Next(benchmark::State& state) {
  const auto& spec = Expressions()[static_cast<std::size_t>(state.range(0))];
  auto expr = CronExpression::Parse(spec).value();
  const auto& starts = Starts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(expr.Next(starts[i++ & 1023]));
  state.SetLabel(spec);
}
BENCHMARK(BM_Next)->DenseRange(0, 6);

void BM_Parse(benchmark::State& state) {
  const auto& spec = Expressions()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(CronExpression::Parse(spec));
  state.SetLabel(spec);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(2);

// What the job list pays per job: parse the five fields, then look up the next run from the system clock.
void BM_GetNextRunOnSchedule(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brasklet::scheduler::GetNextRunOnSchedule("0 */4 * * *"));
}
BENCHMARK(BM_GetNextRunOnSchedule);

// The same from many request threads at once: the zone lookups share one lock.
BENCHMARK(BM_GetNextRunOnSchedule)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
