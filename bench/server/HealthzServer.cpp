// http_bench_server: the service's HTTP server with an empty store on 127.0.0.1 and the port given as the
// first argument, for load generators (scripts/bench-http.sh). With a file as the second argument, the store
// holds its bytes as the run log of project "big/log" of the job "default" (GET
// /api/v1/logs?renovate=default&project=big/log). Prints "ready" once it listens; ends on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Allocator.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"

int main(int argc, char** argv) {
  using namespace brasklet;
  TuneAllocator();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto dir = std::filesystem::temp_directory_path() / ("brasklet-http-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);
  auto store = statestore::SQLiteStore::Open((dir / "state.db").string(), quiet);
  if (!store) return 1;
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream log;
    log << in.rdbuf();
    records::RenovateJob job;
    job.Name = "default";
    if (!(*store)->ReconcileProjects(Context::Background(), job, {"big/log"})) return 1;
    if (!(*store)->StoreProjectLogs(Context::Background(), {"default"}, "big/log", log.str())) return 1;
  }
  // Info-level access logging goes to /dev/null as it would go to a log collector: its cost is measured.
  Logger logger(std::make_shared<FdLogSink>(::open("/dev/null", O_WRONLY)), LogLevel::Info);
  server::Server server(**store, nullptr, server::NextRunFunc{}, nullptr, logger, "bench", 2 << 20);
  server.SetListenAddress("127.0.0.1", argv[1]);
  server.SetStaticDir((dir / "no-static").string());
  server.Start();
  std::printf("ready %d\n", server.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  std::filesystem::remove_all(dir);
  return 0;
}
