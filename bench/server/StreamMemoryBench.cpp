// stream_memory_bench: the memory of many slow readers of one large stored log.
//
//   SlowStoredLogStreams/<n>   n clients (the default limit of open streams is 64) read a 64 MiB stored log
//                              as server-sent events through the real HTTP server, each at about 1 MiB/s, for
//                              6 s: past the 2 s a stream may keep its read transaction, so every stream
//                              either copies what is left of its log or reads on in pieces. Reported in MiB:
//                              the process's resident memory before the streams (idle_rss, the yardstick),
//                              the most it reached while they ran (peak_rss), the stream memory bound
//                              (BRASKLET_STREAM_MEMORY, default 256 MiB) and bound + idle, which peak_rss must
//                              stay under (within_bound is 1 when it did).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/Server.h"
#include "statestore/SQLiteStore.h"

namespace {

using namespace brasklet;
using namespace std::chrono_literals;

const Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);

constexpr double kMiB = 1024.0 * 1024.0;

// The resident memory of this process in bytes.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// A client that asks for the log and reads it at about 1 MiB/s until `stop`, then hangs up.
void slowClient(int port, const std::atomic<bool>& stop, std::atomic<std::size_t>& received) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  const std::string request = "GET /api/v1/logs?renovate=default&project=big/log HTTP/1.1\r\nHost: bench\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buf(16 * 1024);
  while (!stop.load()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(16ms);
  }
  ::close(fd);
}

void SlowStoredLogStreams(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("brasklet-stream-memory-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  {
    auto settings = statestore::StoreSettings::FromEnvironment();
    auto opened = statestore::SQLiteStore::Open((dir / "state.db").string(), settings, quiet);
    if (!opened) {
      state.SkipWithError("open store");
      return;
    }
    auto store = std::move(*opened);
    records::RenovateJob job;
    job.Name = "default";
    (void)store->ReconcileProjects(Context::Background(), job, {"big/log"});
    {
      std::string log;
      const std::string line =
          R"({"name":"renovate","hostname":"c0ffee","pid":7,"level":20,"logContext":"abc","repository":"big/log","msg":"Found dependency","dep":")";
      for (int i = 0; log.size() < (std::size_t{64} << 20) - 512; ++i) {
        log += line + std::string(100, 'x') + std::to_string(i) + "\"}\n";
      }
      (void)store->StoreProjectLogs(Context::Background(), {"default"}, "big/log", log);
    }
    auto server = std::make_unique<server::Server>(*store, nullptr, server::NextRunFunc{}, nullptr, quiet, "bench",
                                                   2 << 20);
    server->SetListenAddress("127.0.0.1", "0");
    server->SetStaticDir("/nonexistent-static");
    server->SetLimits({.maxConnections = 4096, .maxStreams = 64});
    server->Start();

    std::this_thread::sleep_for(200ms);
    const double idle = residentBytes();
    double peak = idle;
    std::atomic<std::size_t> received{0};
    for (auto _ : state) {
      std::atomic<bool> stop{false};
      std::vector<std::jthread> readers;
      for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&, port = server->Port()] { slowClient(port, stop, received); });
      }
      const auto until = std::chrono::steady_clock::now() + 6s;
      while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, residentBytes());
        std::this_thread::sleep_for(20ms);
      }
      stop = true;
      readers.clear();
    }
    server.reset();
    const double bound = static_cast<double>(settings.StreamMemoryBytes);
    state.counters["idle_rss_MiB"] = idle / kMiB;
    state.counters["peak_rss_MiB"] = peak / kMiB;
    state.counters["bound_MiB"] = bound / kMiB;
    state.counters["bound_plus_idle_MiB"] = (bound + idle) / kMiB;
    state.counters["within_bound"] = peak < bound + idle ? 1 : 0;
    state.counters["received_MiB"] = static_cast<double>(received.load()) / kMiB;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(SlowStoredLogStreams)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
