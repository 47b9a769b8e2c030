// joblist_bench: GET /api/v1/renovatejobs for one job of 10,000 projects (3 pull requests and 2 log issues
// each), beside two yardsticks measured in the same run with the same client:
//
//   nginx   the identical answer bytes served by nginx (the Debian package) as a static file over loopback:
//           what sending this many bytes over HTTP costs at best. Goal: brasklet's median at most 4x.
//   raw     the store's own raw listing (VisitRenovateJobsRaw, every row the handler reads, with a visitor that
//           only looks at the texts' sizes). Goal: at most 1.3x.
//
// Each is asked 40 times over one keep-alive connection (the raw listing 40 times in process); the counters
// are the medians in ms and the two ratios. nginx missing: the nginx figures are skipped, the rest stands.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/Allocator.h"
#include "server/JobList.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "support/HttpClient.h"

namespace {

using namespace brasklet;
using namespace std::chrono_literals;
using brasklet::testing::HttpConn;

const Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::filesystem::path tempDir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("brasklet-joblist-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// One job of 10,000 completed projects with their results, as a run leaves them.
void fillStore(statestore::SQLiteStore& store, const std::string& path) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("org-" + std::to_string(i % 50) + "/repo-" + std::to_string(i));
  records::RenovateJob job;
  job.Name = "default";
  (void)store.ReconcileProjects(Context::Background(), job, names);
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
  const std::string sql = "UPDATE projects SET status = 'completed', last_run = '2026-12-16T10:00:00Z', duration = "
                          "'1m23s', renovate_result_status = 'done', pr_activity = '" +
                          records::ToJSON(activity).dump() + "', log_issues = '" + records::ToJSON(issues).dump() + "'";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The least a reader of the rows does: it looks at every text's size.
struct rowSizes final : statestore::JobListVisitor {
  std::size_t bytes = 0;
  void Begin(std::size_t, std::size_t) override {}
  void BeginJob(const records::RenovateJob& job) override { bytes += job.Name.size(); }
  void Project(const statestore::RawProjectView& row) override {
    bytes += row.Name.size() + row.Status.size() + row.LastRun.size() + row.LastSuccess.size() +
             row.RenovateResultStatus.value_or("").size() + row.Duration.value_or("").size() +
             row.PRActivityJSON.value_or("").size() + row.LogIssuesJSON.value_or("").size();
  }
  void EndJob(const records::RenovateJob&) override {}
};

// nginx serving `dir`/html on a free loopback port, in a child process; stopped by the destructor.
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& dir) {
    port_ = freePort();
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "tmp");
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
                                      << "/logs/error.log;\ndaemon off;\nevents { worker_connections 64; }\n"
                                      << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << d
                                      << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
                                      << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
                                      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / { root "
                                      << d << "/html; default_type application/json; }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", d.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const {
    HttpConn conn(port_);
    return conn.Connected();
  }
  int Port() const { return port_; }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

// The medians of `rounds` GETs of `target` over one keep-alive connection; the last body in `body`.
std::vector<double> timeGets(int port, const std::string& target, int rounds, std::string& body, bool& ok) {
  HttpConn conn(port);
  std::vector<double> ms;
  ok = conn.Connected();
  for (int i = 0; ok && i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    conn.Send("GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    auto r = conn.ReadResponse(false, 60s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ok = r && r->status == 200;
    if (ok) body = std::move(r->body);
  }
  return ms;
}

void JobList_vs_nginx_and_raw(benchmark::State& state) {
  const auto dir = tempDir();
  const std::string path = (dir / "state.db").string();
  {
    auto opened = statestore::SQLiteStore::Open(path, quiet);
    if (!opened) {
      state.SkipWithError("store did not open");
      return;
    }
    auto store = std::move(*opened);
    fillStore(*store, path);
    server::Server server(*store, nullptr, server::NextRunFunc{}, nullptr, quiet, "bench", 2 << 20);
    server.SetListenAddress("127.0.0.1", "0");
    server.SetStaticDir("/nonexistent-static");
    server.Start();

    std::string answer;
    bool ok = false;
    // Warm-up, and the bytes nginx serves.
    timeGets(server.Port(), "/api/v1/renovatejobs", 3, answer, ok);
    if (!ok) {
      state.SkipWithError("job list request failed");
      return;
    }
    std::filesystem::create_directories(dir / "html");
    std::ofstream(dir / "html" / "renovatejobs", std::ios::binary) << answer;
    Nginx nginx(dir);

    for (auto _ : state) {
      std::string body;
      auto http = timeGets(server.Port(), "/api/v1/renovatejobs", 40, body, ok);
      if (!ok || body != answer) state.SkipWithError("job list request failed");
      std::vector<double> raw;
      for (int i = 0; i < 40; ++i) {
        auto start = std::chrono::steady_clock::now();
        rowSizes sizes;
        (void)store->VisitRenovateJobsRaw(Context::Background(), sizes);
        benchmark::DoNotOptimize(sizes.bytes);
        raw.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      // The answer built in process without HTTP, in pieces as the handler builds it (each dropped once
      // handed over) and whole in one buffer: where the time over the raw listing goes.
      std::vector<double> built, whole;
      for (int i = 0; i < 40; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string rest;
        std::size_t bytes = 0;
        (void)server::AppendJobList(Context::Background(), *store, server::JobListExtras{}, rest,
                                    [&](std::string&& piece) {
                                      bytes += piece.size();
                                      return true;
                                    });
        benchmark::DoNotOptimize(bytes);
        built.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        std::string text;
        (void)server::AppendJobList(Context::Background(), *store, server::JobListExtras{}, text);
        benchmark::DoNotOptimize(text);
        whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      state.counters["built_whole_median_ms"] = median(whole);
      state.counters["built_median_ms"] = median(built);
      state.counters["brasklet_median_ms"] = median(http);
      state.counters["raw_median_ms"] = median(raw);
      state.counters["brasklet_per_raw"] = median(http) / median(raw);
      state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
      if (nginx.ready()) {
        std::string served;
        bool nginxOK = false;
        timeGets(nginx.Port(), "/renovatejobs", 3, served, nginxOK);
        auto static_ = timeGets(nginx.Port(), "/renovatejobs", 40, served, nginxOK);
        if (nginxOK && served == answer) {
          state.counters["nginx_median_ms"] = median(static_);
          state.counters["brasklet_per_nginx"] = median(http) / median(static_);
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(JobList_vs_nginx_and_raw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The service's allocator settings, as its own main applies them.
int main(int argc, char** argv) {
  brasklet::TuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
