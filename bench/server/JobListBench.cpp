// joblist_bench: GET /api/v1/renovatejobs for one job of 10,000 projects (3 pull requests and 2 log issues
// each), beside two yardsticks measured in the same run with the same client:
//
//   nginx   the identical answer bytes served by nginx (the Debian package) as a static file over loopback:
//           what sending this many bytes over HTTP costs at best. Goal: brasklet's median at most 4x.
//   raw     the store's own raw listing (VisitRenovateJobsRaw over every row of the list, with a visitor that
//           only looks at the texts' sizes, every page in SQLite's cache). Goal: at most 1.3x.
//
// The server keeps each project's text between answers and builds only rows written since, so a refresh of
// an unchanged list (brasklet_median_ms) copies; brasklet_changed_median_ms is a refresh after 100 of the
// 10,000 rows were written (by status updates, between the timed requests), and built_* are the answer
// built in process from every row, as the first request after a start builds it.
//
// Each is asked 40 times over one keep-alive connection (the raw listing 40 times in process), in rounds that
// take one of each; the counters are the medians in ms and the two ratios. nginx missing: the nginx figures
// are skipped, the rest stands.
#include <benchmark/benchmark.h>
#include <sched.h>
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

// What each project's last run left: three pull requests and two log issues.
statestore::RenovateStatusUpdate runResult() {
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
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Completed;
  update.Duration = "1m23s";
  update.RenovateResultStatus = "done";
  update.PRActivity = activity;
  update.LogIssues = issues;
  return update;
}

std::string projectName(int i) { return "org-" + std::to_string(i % 50) + "/repo-" + std::to_string(i); }

// One job of 10,000 completed projects with their results, as a run leaves them.
void fillStore(statestore::SQLiteStore& store, const std::string& path) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back(projectName(i));
  records::RenovateJob job;
  job.Name = "default";
  (void)store.ReconcileProjects(Context::Background(), job, names);
  const auto result = runResult();
  const std::string sql = "UPDATE projects SET status = 'completed', last_run = '2026-12-16T10:00:00Z', duration = "
                          "'1m23s', renovate_result_status = 'done', pr_activity = '" +
                          records::ToJSON(*result.PRActivity).dump() + "', log_issues = '" +
                          records::ToJSON(*result.LogIssues).dump() + "'";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The least a reader of the rows does: it looks at every text's size.
struct rowSizes final : statestore::JobListVisitor {
  std::size_t bytes = 0;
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
    conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = conn.ReadResponse(false, 60s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ok = r && r->status == 200;
    if (ok) body = std::move(r->body);
  }
  return ms;
}

// With an argument of 1 the whole benchmark (the server's threads, the client and nginx, which inherits it)
// runs on the one CPU the process is on at the start: each answer's cost in CPU time rather than in time on
// a machine whose CPUs may differ in speed (this shared machine's two do, by about 1.5x), and where the
// server's threads and the client compete for them.
void JobList_vs_nginx_and_raw(benchmark::State& state) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ::sched_getaffinity(0, sizeof before, &before);
  if (state.range(0) == 1) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  struct restore {
    cpu_set_t set;
    ~restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restoreAffinity{before};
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
    const std::string staticAnswer = answer;
    Nginx nginx(dir);

    for (auto _ : state) {
      // The rounds interleave the kinds, so that every kind meets the same moments of a shared machine.
      HttpConn ours(server.Port());
      HttpConn theirs(nginx.Port());
      const bool withNginx = nginx.ready() && theirs.Connected();
      std::vector<double> http, changed, raw, built, whole, static_;
      auto get = [](HttpConn& conn, const std::string& target, std::string& body) {
        auto start = std::chrono::steady_clock::now();
        conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto r = conn.ReadResponse(false, 60s);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (r && r->status == 200) body = std::move(r->body);
        return r && r->status == 200 ? ms : -1.0;
      };
      bool nginxOK = withNginx;
      const statestore::RenovateStatusUpdate finished = runResult();
      for (int round = -3; round < 40; ++round) {
        std::string body;
        const double ms = get(ours, "/api/v1/renovatejobs", body);
        if (ms < 0 || body != answer) {
          state.SkipWithError("job list request failed");
          break;
        }
        double servedMs = 0;
        if (nginxOK) {
          std::string served;
          servedMs = get(theirs, "/renovatejobs", served);
          nginxOK = servedMs >= 0 && served == staticAnswer;
        }
        // Any write empties the page cache of the store's readers, so the listing is read once untimed: the
        // yardstick is the listing with every page in memory, the least it can cost.
        rowSizes warm;
        (void)store->VisitRenovateJobsRaw(Context::Background(), warm);
        auto start = std::chrono::steady_clock::now();
        rowSizes sizes;
        (void)store->VisitRenovateJobsRaw(Context::Background(), sizes);
        benchmark::DoNotOptimize(sizes.bytes);
        const double rawMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The answer built in process without HTTP, in pieces as the handler builds it (each dropped once
        // handed over) and whole in one buffer: where the time over the raw listing goes.
        start = std::chrono::steady_clock::now();
        std::string rest;
        std::size_t bytes = 0;
        (void)server::AppendJobList(Context::Background(), *store, server::JobListExtras{}, rest,
                                    [&](std::string&& piece) {
                                      bytes += piece.size();
                                      return true;
                                    });
        benchmark::DoNotOptimize(bytes);
        const double builtMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        std::string text;
        (void)server::AppendJobList(Context::Background(), *store, server::JobListExtras{}, text);
        benchmark::DoNotOptimize(text);
        const double wholeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // 100 runs finish between two refreshes: their rows take a new run time, the rest stays.
        for (int i = 0; i < 100; ++i) {
          (void)store->UpdateProjectStatus(Context::Background(), projectName(((round + 3) * 100 + i) % 10000),
                                           {"default"}, finished);
        }
        std::string afterWrites;
        const double changedMs = get(ours, "/api/v1/renovatejobs", afterWrites);
        if (changedMs < 0 || afterWrites.size() < answer.size() / 2) {
          state.SkipWithError("job list request failed");
          break;
        }
        answer = std::move(afterWrites);  // what the next unchanged refresh is compared with
        if (round < 0) continue;  // warm-up
        http.push_back(ms);
        changed.push_back(changedMs);
        static_.push_back(servedMs);
        raw.push_back(rawMs);
        built.push_back(builtMs);
        whole.push_back(wholeMs);
      }
      if (http.empty()) break;
      state.counters["built_whole_median_ms"] = median(whole);
      state.counters["built_median_ms"] = median(built);
      state.counters["brasklet_median_ms"] = median(http);
      state.counters["brasklet_changed_median_ms"] = median(changed);
      state.counters["raw_median_ms"] = median(raw);
      state.counters["brasklet_per_raw"] = median(http) / median(raw);
      state.counters["changed_per_raw"] = median(changed) / median(raw);
      state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
      if (nginxOK) {
        state.counters["nginx_median_ms"] = median(static_);
        state.counters["brasklet_per_nginx"] = median(http) / median(static_);
        state.counters["changed_per_nginx"] = median(changed) / median(static_);
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(JobList_vs_nginx_and_raw)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
