// Throughput of ParseRenovateLogs on a log of at least 64 MiB made by repeating the real debug-level Renovate
// runs, beside two yardsticks on the same buffer: a bare newline scan (the floor of any line reader) and a naive
// reader that fully parses every line with nlohmann::json.
//
//   parser_bench [benchmark flags]      run the benchmarks
//   parser_bench --write-log FILE       write the log to FILE (to measure brasklet-logsummary on it) and exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "parser/RenovateLogParser.h"

namespace {

constexpr std::size_t kLogBytes = std::size_t{64} << 20;

const std::string& BenchLog() {
  static const std::string log = [] {
    std::string runs;
    for (const char* name : {"v44-mockgitea-run1-debug.jsonl", "v44-mockgitea-run2-debug.jsonl",
                             "v39-mockgitea-run1-debug.jsonl", "v44-local-badconfig-debug.jsonl",
                             "v39-local-debug.jsonl"}) {
      std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/" + name, std::ios::binary);
      if (!in) {
        std::cerr << "missing fixture " << name << "\n";
        std::exit(1);
      }
      std::ostringstream content;
      content << in.rdbuf();
      runs += content.str();
    }
    std::string out;
    out.reserve(kLogBytes + runs.size());
    while (out.size() < kLogBytes) out += runs;
    return out;
  }();
  return log;
}

void BM_ParseRenovateLogs(benchmark::State& state) {
  const std::string& log = BenchLog();
  for (auto _ : state) {
    auto result = brasklet::parser::ParseRenovateLogs(log);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}

void BM_NewlineScan(benchmark::State& state) {
  const std::string& log = BenchLog();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* position = log.data();
    const char* const end = log.data() + log.size();
    while (position < end) {
      const auto* feed = static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
      ++lines;
      position = feed != nullptr ? feed + 1 : end;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}

void BM_NaivePerLineParse(benchmark::State& state) {
  const std::string& log = BenchLog();
  for (auto _ : state) {
    int issues = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;
      if (json.value("level", 0) >= 40) ++issues;
      benchmark::DoNotOptimize(json.value("msg", std::string()));
    }
    benchmark::DoNotOptimize(issues);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}

BENCHMARK(BM_NewlineScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRenovateLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaivePerLineParse)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-log") {
    std::ofstream out(argv[2], std::ios::binary);
    out << BenchLog();
    return out.good() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
