// server_bench: the HTTP API at the sizes the UI meets, each beside a yardstick in the same run.
//
//   JobList/http      GET /api/v1/renovatejobs for one job of 10,000 projects (3 pull requests and 2 log
//                     issues each) over a keep-alive connection; median and p90 in ms
//   JobList/store     the store's ListRenovateJobsFull on the same database (the yardstick)
//   StoredLogStream   a 50 MB stored log streamed as server-sent events to a client; MB/s
//   IdleConnections   10,000 idle keep-alive connections to a server in a child process: resident memory
//                     and threads the server added, right after their first requests and once they idled
//   TriggerToStarted  POST /api/v1/renovate until the project's container runs on the Docker Engine (needs
//                     the Engine and the test images; skipped without them); median in ms
//   MetricsScrape     GET /metrics over a keep-alive connection with 0 (the yardstick), 10,000 short and
//                     10,000 512-byte pending breaker bypasses; median and p90 in µs. A scrape needs no
//                     token and answers on the event loop, so it should not grow with the bypasses.
//                     Goal: within 10% of the yardstick. Measured (2 cores, RelWithDebInfo): 164 µs with
//                     none, 164 µs with 10,000 short, 166 µs with 10,000 512-byte bypasses; when a scrape
//                     still copied the breaker's whole snapshot, 162 µs, 3.9 ms and 9.5 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ScriptedDockerClient.h"
#include "cmd/brasklet/ExecutorAPIAdapter.h"
#include "cmd/brasklet/ResilienceAPIAdapter.h"
#include "metrics/Recorder.h"
#include "resilience/Manager.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "support/HttpClient.h"

namespace {

using namespace brasklet;
using namespace std::chrono_literals;
using brasklet::testing::HttpConn;

// Passed to every store, server and executor here; at level Error the per-request logging stays
// out of the timings.
const Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);

// The random suffix keeps parallel runs and the benchmarks of one run in directories of their own.
// The caller removes the directory once its store and server are gone.
std::filesystem::path tempDir(const std::string& name) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("brasklet-server-bench-" + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes through a second connection of its own while the store has the same file open, hence the
// busy timeout: a lock held by the store is waited for up to 5 s instead of failing the statement
// at once.
void execSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One job of 10,000 completed projects with their results, as a run leaves them.
struct BigStore {
  BigStore() : dir(tempDir("jobs")), path((dir / "state.db").string()) {
    auto opened = statestore::SQLiteStore::Open(path, quiet);
    store = std::move(*opened);
    std::vector<std::string> names;
    // Spreads the projects over 50 organisations of 200 each, with the running number keeping the
    // names unique: 51 becomes org-1/repo-51.
    for (int i = 0; i < 10000; ++i) names.push_back("org-" + std::to_string(i % 50) + "/repo-" + std::to_string(i));
    records::RenovateJob job;
    job.Name = "default";
    (void)store->ReconcileProjects(Context::Background(), job, names);
    records::PRActivity activity;
    activity.Created = 1;
    activity.Updated = 1;
    activity.Unchanged = 1;
    activity.PRs = {{"renovate/lodash-4.x", 101, "Update dependency lodash to v4.17.21", records::PRActions::Created},
                    {"renovate/node-20.x", 102, "Update node to v20.11.1", records::PRActions::Updated},
                    {"renovate/major-react", 103, "Update react to v19 (major)", records::PRActions::Unchanged}};
    records::LogIssues issues;
    issues.WarnCount = 1;
    issues.ErrorCount = 1;
    issues.Issues = {{40, "Package lookup failures: registry returned 404 for @scope/missing"},
                     {50, "Repository has changed during renovation - aborting"}};
    const std::string a = records::ToJSON(activity).dump();
    const std::string l = records::ToJSON(issues).dump();
    // One statement without a WHERE gives all rows the same result, in place of 10,000 separate
    // status updates. It has to follow ReconcileProjects, since an UPDATE only reaches rows that
    // exist. The JSON is pasted between single quotes, so the titles and messages above must not
    // contain an apostrophe.
    execSQL(path, "UPDATE projects SET status = 'completed', last_run = '2026-12-16T10:00:00Z', duration = '1m23s', "
                  "renovate_result_status = 'done', pr_activity = '" + a + "', log_issues = '" + l + "'");
  }
  ~BigStore() {
    // Closes the database before its files are deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  // Declared before `path`, which the constructor derives from it: members are initialised in this
  // order.
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<statestore::SQLiteStore> store;
};

// Port "0" lets the system pick a free one, so callers must ask Port() for it. The server works on
// the caller's store and executor, which therefore have to outlive it. Without an executor it
// serves only the benchmarks that start no runs.
std::unique_ptr<server::Server> startServer(statestore::RenovateJobManager& store, server::Executor* executor = nullptr) {
  auto s = std::make_unique<server::Server>(store, nullptr, server::NextRunFunc{}, executor, quiet, "bench", 2 << 20);
  s->SetListenAddress("127.0.0.1", "0");
  s->SetStaticDir("/nonexistent-static");
  s->Start();
  return s;
}

void JobList_http(benchmark::State& state) {
  BigStore big;
  auto server = startServer(*big.store);
  HttpConn conn(server->Port());
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      auto start = std::chrono::steady_clock::now();
      conn.Send("GET /api/v1/renovatejobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      auto r = conn.ReadResponse(false, 60s);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r || r->status != 200) state.SkipWithError("request failed");
      bytes = r ? r->body.size() : 0;
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(JobList_http)->Iterations(1)->Unit(benchmark::kMillisecond);

// Fills a database with the same content as JobList_http and takes as many samples, so the
// difference between the two medians is what the HTTP path costs over the plain listing.
void JobList_store(benchmark::State& state) {
  BigStore big;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto jobs = big.store->ListRenovateJobsFull(Context::Background());
      benchmark::DoNotOptimize(jobs);
      // `jobs` is still alive here, so freeing 10,000 projects is not part of the sample.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
}
BENCHMARK(JobList_store)->Iterations(1)->Unit(benchmark::kMillisecond);

void StoredLogStream(benchmark::State& state) {
  auto dir = tempDir("log");
  auto store = std::move(*statestore::SQLiteStore::Open((dir / "state.db").string(), quiet));
  records::RenovateJob job;
  job.Name = "default";
  (void)store->ReconcileProjects(Context::Background(), job, {"big/log"});
  std::string log;
  std::string line = R"({"name":"renovate","hostname":"c0ffee","pid":7,"level":20,"logContext":"abc","repository":"big/log","msg":"Found dependency","dep":")";
  for (int i = 0; log.size() < 50'000'000; ++i) log += line + std::string(300, 'x') + std::to_string(i) + "\"}\n";
  (void)store->StoreProjectLogs(Context::Background(), {"default"}, "big/log", log);
  auto server = startServer(*store);
  std::size_t received = 0;
  for (auto _ : state) {
    HttpConn conn(server->Port());
    conn.Send("GET /api/v1/logs?renovate=default&project=big/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = conn.ReadResponse(false, 300s);
    if (!r || !r->body.ends_with("event: done\ndata: {}\n\n")) state.SkipWithError("stream incomplete");
    received += r ? r->body.size() : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.size()) * state.iterations());
  state.counters["events_MB"] = static_cast<double>(received) / 1e6 / static_cast<double>(state.iterations());
  server.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(StoredLogStream)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Finds the line of /proc/PID/status that starts with `key` (colon included) and reads the number
// after it: stol skips the blanks and stops at the unit, so "VmRSS:   20480 kB" gives 20480, which
// the callers divide by 1024 to get 20 MB. Returns -1 if there is no such line or the process is
// gone.
long procValue(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(std::strlen(key)));
  }
  return -1;
}

void IdleConnections(benchmark::State& state) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each connection costs a descriptor in the client and another in the server. The soft limit is
  // raised before the fork so that the child inherits it.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Leaves 200 descriptors for everything else a process has open: a hard limit of 4096 gives 3896
  // connections instead of 10,000.
  const int connections = static_cast<int>(std::min<rlim_t>(10000, limit.rlim_cur - 200));
  // Carries the port from the child, which learns it only once its server has started.
  int ports[2];
  if (pipe(ports) != 0) return;
  auto dir = tempDir("idle");
  // Forked before any server exists in this process: threads do not survive a fork, so the child
  // opens its own store and starts its own server. The client's side of the connections stays out
  // of the memory measured.
  pid_t child = fork();
  if (child == 0) {
    auto store = std::move(*statestore::SQLiteStore::Open((dir / "state.db").string(), quiet));
    auto server = startServer(*store);
    int port = server->Port();
    (void)write(ports[1], &port, sizeof port);
    // Keeps the store and server alive until the parent's SIGKILL. Were pause to return, _exit
    // would keep the child from running on into the parent's benchmark code.
    pause();
    _exit(0);
  }
  // The read below blocks until the child has written its port, which it does after Start, so no
  // connection is tried too early.
  int port = 0;
  (void)read(ports[0], &port, sizeof port);
  for (auto _ : state) {
    // One request warms the worker pool and the event loops.
    { HttpConn warm(port); warm.Send("GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"); warm.ReadResponse(); }
    std::this_thread::sleep_for(200ms);
    const long rssBefore = procValue(child, "VmRSS:");
    const long threadsBefore = procValue(child, "Threads:");
    // Holds the connections open until the end of the iteration, through both measurements.
    std::vector<std::unique_ptr<HttpConn>> conns;
    conns.reserve(connections);
    // Sends all requests before reading any answer, so that they reach the server as one burst.
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<HttpConn>(port);
      c->Send("GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n");
      conns.push_back(std::move(c));
    }
    int answered = 0;
    for (auto& c : conns) answered += c->ReadResponse().has_value() ? 1 : 0;
    std::this_thread::sleep_for(500ms);
    // Counts the connections that got an answer, which may be fewer than were asked for.
    state.counters["connections"] = answered;
    state.counters["rss_added_MB"] = static_cast<double>(procValue(child, "VmRSS:") - rssBefore) / 1024.0;
    state.counters["threads_added"] = static_cast<double>(procValue(child, "Threads:") - threadsBefore);
    // The burst of 10,000 first requests starts workers; once the connections only idle, the workers past
    // the kept few end after the idle timeout (30 s) and the idle connections are left costing no thread.
    std::this_thread::sleep_for(32s);
    // Compared with the same baseline as the figures after the burst, so the two pairs show how
    // much the server gives back while idle.
    state.counters["threads_added_idle"] = static_cast<double>(procValue(child, "Threads:") - threadsBefore);
    state.counters["rss_added_idle_MB"] = static_cast<double>(procValue(child, "VmRSS:") - rssBefore) / 1024.0;
  }
  kill(child, SIGKILL);
  // Reaps the child, and makes sure that it is gone before its database directory is deleted.
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void TriggerToStarted(benchmark::State& state) {
  auto client = docker::NewClientFromEnv();
  if (!client || !(*client)->Ping(Context::Background()) ||
      !(*client)->ImageInspect(Context::Background(), "brasklet-test/renovate:latest")) {
    state.SkipWithError("needs the Docker Engine and scripts/test-images.sh build");
    return;
  }
  auto dir = tempDir("trigger");
  auto store = std::move(*statestore::SQLiteStore::Open((dir / "state.db").string(), quiet));
  executor::Settings settings{.image = "brasklet-test/renovate:latest",
                              .network = "none",
                              .cacheVolume = "brasklet-server-bench-cache",
                              .containerbaseCacheVolume = "brasklet-server-bench-cb",
                              .parallelism = 4,
                              .gracePeriod = 1s,
                              .imagePullPolicy = "never"};
  // The executor gets a client of its own (Stop closes it) that marks its containers with a label only tests
  // and benchmarks set, and lists and follows only those: the service's containers on the host stay untouched.
  auto real = docker::NewClientFromEnv();
  if (!real) {
    state.SkipWithError("no Docker client");
    return;
  }
  auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(*real);
  const std::string marker = "server-bench-" + std::to_string(::getpid());
  scripted->marker = marker;
  auto exec = executor::Executor::NewWithClient(settings, scripted, *store, quiet);
  (void)exec->Start(Context::Background());
  service::ExecutorAPIAdapter adapter(*exec);
  auto server = startServer(*store, &adapter);
  std::vector<std::string> projects;
  // The stand-in image sleeps for the step its repository name gives.
  for (int i = 0; i < 10; ++i) projects.push_back("bench" + std::to_string(i) + "/sleep-20");
  records::RenovateJob job;
  job.Name = "default";
  (void)store->ReconcileProjects(Context::Background(), job, projects);
  for (const auto& p : projects) {
    statestore::RenovateStatusUpdate done;
    done.Status = records::ProjectState::Completed;
    (void)store->UpdateProjectStatus(Context::Background(), p, {"default"}, done);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& p : projects) {
      auto start = std::chrono::steady_clock::now();
      auto r = brasklet::testing::HttpDo(server->Port(), "POST", "/api/v1/renovate", {},
                                         R"({"renovateJob":"default","project":")" + p + "\"}");
      if (!r || r->status != 200) state.SkipWithError("trigger failed");
      for (;;) {
        auto [id, found] = exec->GetRunningContainerID(p);
        if (found && !id.empty()) break;
        if (std::chrono::steady_clock::now() - start > 60s) {
          state.SkipWithError("container never started");
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      (void)exec->StopContainer(Context::Background(), p);
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
  server.reset();
  (void)exec->Stop();
  auto left = (*client)->ContainerList(
      Context::Background(),
      {.All = true, .Filters = {{"label", {std::string(executor::testing::kMarkerLabel) + "=" + marker}}}});
  if (left) {
    for (const auto& c : *left) (void)(*client)->ContainerRemove(Context::Background(), c.ID, {.Force = true});
  }
  std::system("docker volume rm -f brasklet-server-bench-cache brasklet-server-bench-cb >/dev/null 2>&1");
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(TriggerToStarted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: pending bypasses; argument 1: bytes of each bypass name.
void MetricsScrape(benchmark::State& state) {
  const auto bypasses = static_cast<int>(state.range(0));
  const auto nameBytes = static_cast<std::size_t>(state.range(1));
  auto dir = tempDir("metrics");
  auto store = std::move(*statestore::SQLiteStore::Open((dir / "state.db").string(), quiet));
  resilience::Manager manager(resilience::Config{}, quiet);
  for (int i = 0; i < bypasses; ++i) {
    std::string name = "org-" + std::to_string(i % 50) + "/repo-" + std::to_string(i);
    if (name.size() < nameBytes) name.append(nameBytes - name.size(), 'x');
    manager.MarkManual(name);
  }
  service::ResilienceAPIAdapter adapter(manager);
  auto recorder = std::move(*metrics::Recorder::New(metrics::ModeAll));
  auto s = std::make_unique<server::Server>(*store, nullptr, server::NextRunFunc{}, nullptr, quiet, "bench", 2 << 20);
  s->SetListenAddress("127.0.0.1", "0");
  s->SetStaticDir("/nonexistent-static");
  s->SetResilience(&adapter);
  s->SetMetrics(recorder.get());
  s->Start();
  HttpConn conn(s->Port());
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    conn.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = conn.ReadResponse(false, 60s);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->status != 200) state.SkipWithError("scrape failed");
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  s.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(MetricsScrape)
    ->Args({0, 0})
    ->Args({10000, 20})
    ->Args({10000, 512})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
