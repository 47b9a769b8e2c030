// The webhook intake over loopback HTTP against one job of 10,000 projects that carry stored results.
//
// Goals: authenticated, valid push deliveries at 500 per second or more with p99 under 50 ms, each ending in
// a stored "scheduled" (checked after the run); deliveries with an invalid signature (401) cheaper still.
// GitLab (token) and GitHub ("sha256=" signature) push deliveries of the same size, in their forge's shape,
// within 10% of the Forgejo figure (deliveries per second and p99) of the same run.
// Yardsticks in the same run: a route that answers at once (the cost of HTTP on this machine) and the job
// resolution read alone, lean against the full job list it replaces.
//
// Figures on the 2-core development machine (RelWithDebInfo, load average 6 to 8 from other builds; medians of
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true, 2 x 10,000 deliveries each):
//   yardstick route      14,950/s  p99  1.6 ms
//   Forgejo valid         1,331/s  p99 15.7 ms
//   GitLab valid          1,468/s  p99 17.1 ms   (+10% rate, +9% p99 against Forgejo)
//   GitHub valid          1,477/s  p99 16.4 ms   (+11% rate, +4% p99 against Forgejo)
//   Forgejo bad signature 8,610/s  p99  1.1 ms
//   decode and filter alone: Forgejo 2.3 us (1,005 B), GitLab 2.3 us (1,144 B), GitHub 2.4 us (1,012 B)
// Runs on this shared machine swing by 15% from one to the next; the decoders cost the same, the rest of a
// delivery (HTTP, job resolution, the store write) is shared.
//
// Deliveries as Forgejo sends them in the form encoding, with a delivery id, within the same goal of 500 per
// second and p99 under 50 ms: each also decodes the form and notes its id in the store (a second write
// transaction), against the JSON deliveries without an id of the same run as yardstick. The same deliveries
// sent again are answered as duplicates before any status write. Release build, load average 13 to 20, medians of
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true:
//   yardstick route           31,489/s  p99  0.6 ms
//   Forgejo valid (JSON)       2,956/s  p99  3.8 ms
//   Forgejo form with ids      1,323/s  p99 12.4 ms
//   the same, sent again       7,143/s  p99  2.6 ms   (duplicates)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "resilience/Manager.h"
#include "http/HttpServer.h"
#include "http/Middleware.h"
#include "http/Router.h"
#include "statestore/SQLiteStore.h"
#include "statestore/SqliteConnection.h"
#include "webhook/WebhookSignatures.h"
#include "support/HttpClient.h"
#include "support/FormEncoding.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"
#include "webhook/GitHubEvent.h"
#include "webhook/GitLabEvent.h"
#include "webhook/Handler.h"

using brasklet::testing::formEncode;

namespace brasklet::webhook {
namespace {

constexpr int kProjects = 10'000;
constexpr int kClients = 4;
const std::string kToken = "bench-token-5d1c7e02";

std::string projectName(int i) { return fmt::format("org-{}/repository-{}", i % 50, i); }

// A push delivery the size of a real one (about 1 KB).
std::string pushBody(const std::string& project) {
  return fmt::format(
      R"({{"ref":"refs/heads/main","before":"3c6e2a1f0b9d8e7c6b5a4f3e2d1c0b9a8f7e6d5c","after":)"
      R"("9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","compare_url":"https://forge.example/{0}/compare/3c6e...9f8e",)"
      R"("commits":[{{"id":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","message":"Update dependency lodash to v4.17.21\n",)"
      R"("url":"https://forge.example/{0}/commit/9f8e7d6c","author":{{"name":"renovate","email":"bot@forge.example",)"
      R"("username":"renovate"}},"timestamp":"2026-05-01T10:00:00Z","added":[],"removed":[],"modified":["package.json"]}}],)"
      R"("repository":{{"id":4711,"owner":{{"id":3,"login":"{1}","full_name":"","email":""}},"name":"{2}",)"
      R"("full_name":"{0}","description":"","private":true,"fork":false,"html_url":"https://forge.example/{0}",)"
      R"("default_branch":"main","created_at":"2024-01-01T00:00:00Z","updated_at":"2026-05-01T10:00:00Z"}},)"
      R"("pusher":{{"id":9,"login":"renovate","email":"bot@forge.example"}},"sender":{{"id":9,"login":"renovate"}}}})",
      project, project.substr(0, project.find('/')), project.substr(project.find('/') + 1));
}

// The same push in GitLab's shape, about the size of the Forgejo one.
std::string gitLabPushBody(const std::string& project) {
  return fmt::format(
      R"({{"object_kind":"push","event_name":"push","before":"3c6e2a1f0b9d8e7c6b5a4f3e2d1c0b9a8f7e6d5c",)"
      R"("after":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","ref":"refs/heads/main","ref_protected":true,)"
      R"("user_id":9,"user_name":"renovate",)"
      R"("user_username":"renovate","user_email":"","project_id":4711,"project":{{"id":4711,"name":"{2}",)"
      R"("description":"","web_url":"https://forge.example/{0}","git_ssh_url":"git@forge.example:{0}.git",)"
      R"("git_http_url":"https://forge.example/{0}.git","namespace":"{1}","visibility_level":0,)"
      R"("path_with_namespace":"{0}","default_branch":"main"}},)"
      R"("commits":[{{"id":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","message":"Update dependency lodash to v4.17.21\n",)"
      R"("title":"Update dependency lodash to v4.17.21","timestamp":"2026-05-01T10:00:00+00:00",)"
      R"("url":"https://forge.example/{0}/-/commit/9f8e7d6c","author":{{"name":"renovate","email":"bot@forge.example"}},)"
      R"("added":[],"modified":["package.json"],"removed":[]}}],"total_commits_count":1,)"
      R"("repository":{{"name":"{2}","url":"git@forge.example:{0}.git"}}}})",
      project, project.substr(0, project.find('/')), project.substr(project.find('/') + 1));
}

// The same push in GitHub's shape, about the size of the Forgejo one.
std::string gitHubPushBody(const std::string& project) {
  return fmt::format(
      R"({{"ref":"refs/heads/main","before":"3c6e2a1f0b9d8e7c6b5a4f3e2d1c0b9a8f7e6d5c",)"
      R"("after":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","repository":{{"id":4711,"node_id":"R_kgDOAAASZw",)"
      R"("name":"{2}","full_name":"{0}","private":true,"owner":{{"name":"{1}","login":"{1}","id":3,"type":"Organization"}},)"
      R"("html_url":"https://forge.example/{0}","fork":false,"default_branch":"main"}},)"
      R"("pusher":{{"name":"renovate[bot]","email":"bot@forge.example"}},"sender":{{"login":"renovate[bot]","id":9}},)"
      R"("created":false,"deleted":false,"forced":false,"base_ref":null,"compare":"https://forge.example/{0}/compare/3c6e...9f8e",)"
      R"("commits":[{{"id":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e",)"
      R"("message":"Update dependency lodash to v4.17.21","timestamp":"2026-05-01T10:00:00Z",)"
      R"("url":"https://forge.example/{0}/commit/9f8e7d6c","author":{{"name":"renovate","email":"bot@forge.example",)"
      R"("username":"renovate"}},"added":[],"removed":[],"modified":["package.json"]}}]}})",
      project, project.substr(0, project.find('/')), project.substr(project.find('/') + 1));
}

class BenchService {
 public:
  BenchService() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brasklet-webhook-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("BRASKLET_WEBHOOK_SECRET", kToken.c_str(), 1);
    setenv("BRASKLET_WEBHOOK_ENABLED", "true", 1);
    Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);
    auto store = statestore::SQLiteStore::Open((dir_ / "renovate.db").string(), quiet);
    if (!store) throw std::runtime_error(store.error().Text());
    store_ = std::move(*store);
    fill();

    manager_ = std::make_unique<resilience::Manager>(resilience::Config{}, quiet);
    handler_ = std::make_unique<Handler>(*store_, quiet, 2 << 20);
    handler_->SetResilience(manager_.get());
    auto group = router_.WithPrefix("/webhook/v1");
    group.Handle("POST", "/forgejo", [this](http::Request& r, http::ResponseWriter& w) { handler_->HandleForgejo(r, w); });
    group.Handle("POST", "/gitlab", [this](http::Request& r, http::ResponseWriter& w) { handler_->HandleGitLab(r, w); });
    group.Handle("POST", "/github", [this](http::Request& r, http::ResponseWriter& w) { handler_->HandleGitHub(r, w); });
    router_.Handle("POST", "/yardstick", [](http::Request&, http::ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(202);
      (void)w.Write("{\"status\":\"ok\"}\n");
    });
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    // The access log is on, as in the service, writing to memory at the service's default level.
    server_ = std::make_unique<http::HttpServer>(
        http::accessLogMiddleware(Logger(std::make_shared<DiscardSink>(), LogLevel::Info),
                                  http::csrfMiddleware(quiet, router_.AsHandler())),
        options);
    if (auto st = server_->Listen(); !st) throw std::runtime_error(st.error().Text());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~BenchService() {
    server_->Close();
    serving_ = {};
    server_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static BenchService& Instance() {
    static BenchService service;
    return service;
  }

  int Port() const { return server_->Port(); }
  statestore::SQLiteStore& Store() { return *store_; }

  void ResetStatuses() { exec("UPDATE projects SET status = 'completed'"); }
  long CountScheduled() {
    auto conn = statestore::SqliteConnection::Open((dir_ / "renovate.db").string(), statestore::SqliteConnection::Mode::ReadOnly);
    auto stmt = conn->Prepare("SELECT count(*) FROM projects WHERE status = 'scheduled'");
    (void)stmt->Step();
    return static_cast<long>(stmt->Int(0));
  }

 private:
  class DiscardSink final : public LogSink {
   public:
    void Write(std::string_view) override {}
  };

  void exec(const std::string& sql) {
    auto conn = statestore::SqliteConnection::Open((dir_ / "renovate.db").string(), statestore::SqliteConnection::Mode::ReadWrite);
    if (!conn || !conn->Exec(sql)) throw std::runtime_error("exec " + sql);
  }

  void fill() {
    auto ctx = Context::Background();
    exec("UPDATE renovate_jobs SET webhook_enabled = 1, webhook_auth_enabled = 1 WHERE name = 'default'");
    records::RenovateJob job;
    job.Name = "default";
    std::vector<std::string> names;
    for (int i = 0; i < kProjects; ++i) names.push_back(projectName(i));
    if (!store_->ReconcileProjects(ctx, job, names)) throw std::runtime_error("reconcile");
    statestore::RenovateStatusUpdate update;
    update.Status = records::ProjectState::Completed;
    update.Duration = "2m13.5s";
    update.RenovateResultStatus = "done";
    records::PRActivity activity;
    activity.Created = 1;
    activity.Updated = 1;
    activity.PRs = {{"renovate/lodash-4.x", 101, "Update dependency lodash to v4.17.21", records::PRActions::Created},
                    {"renovate/react-monorepo", 87, "Update react monorepo to v18.3.1", records::PRActions::Updated}};
    update.PRActivity = activity;
    update.LogIssues = records::LogIssues{1, 0, {{40, "Package lookup failures"}}, false};
    auto all = [](const records::ProjectStatus&) { return true; };
    if (!store_->UpdateProjectStatusBatched(ctx, all, {"default"}, update)) throw std::runtime_error("update");
  }

  std::filesystem::path dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  std::unique_ptr<resilience::Manager> manager_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::jthread serving_;
};

struct Prepared {
  std::string bytes;  // the whole request
};

// ForgejoForm: Forgejo's push as it sends it in the form encoding, signed over the JSON inside, with a
// delivery id, so that each delivery is also checked against and noted in the memory of delivery ids.
enum class Forge { Forgejo, GitLab, GitHub, ForgejoForm };


// One request per project: the forge's push delivery with its credential (a wrong one when not valid);
// `round` makes the delivery ids of ForgejoForm differ from one call to the next.
std::vector<Prepared> prepare(int port, const std::string& target, Forge forge, bool valid, int round = 0) {
  const std::string key = valid ? kToken : "not-the-token";
  std::vector<Prepared> out;
  out.reserve(kProjects);
  for (int i = 0; i < kProjects; ++i) {
    std::string body;
    std::string headers;
    switch (forge) {
      case Forge::Forgejo:
        body = pushBody(projectName(i));
        headers = "X-Forgejo-Event: push\r\nX-Forgejo-Signature: " + webhook::computeHMAC256(body, key);
        break;
      case Forge::GitLab:
        body = gitLabPushBody(projectName(i));
        headers = "X-Gitlab-Event: Push Hook\r\nX-Gitlab-Token: " + key;
        break;
      case Forge::GitHub:
        body = gitHubPushBody(projectName(i));
        headers = "X-GitHub-Event: push\r\nX-Hub-Signature-256: sha256=" + webhook::computeHMAC256(body, key);
        break;
      case Forge::ForgejoForm: {
        const std::string payload = pushBody(projectName(i));
        body = "payload=" + formEncode(payload);
        headers = fmt::format("X-Forgejo-Event: push\r\nX-Forgejo-Delivery: 6f0c2b4e-{:04x}-4c1e-9b3f-{:012x}\r\n"
                              "X-Forgejo-Signature: {}",
                              round, i, webhook::computeHMAC256(payload, key));
        break;
      }
    }
    const char* type = forge == Forge::ForgejoForm ? "application/x-www-form-urlencoded" : "application/json";
    out.push_back({fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: {}\r\n"
                               "{}\r\nContent-Length: {}\r\n\r\n{}",
                               target, port, type, headers, body.size(), body)});
  }
  return out;
}

// Sends every request once, spread over kClients keep-alive connections; returns the seconds taken and fills
// the latencies (milliseconds) and the count of answers with the expected status.
double drive(int port, const std::vector<Prepared>& requests, int expectStatus, std::vector<double>& latencies,
             std::atomic<int>& good) {
  latencies.assign(requests.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        brasklet::testing::HttpConn conn(port);
        if (!conn.Connected()) return;
        for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) {
          const auto sent = std::chrono::steady_clock::now();
          if (!conn.Send(requests[i].bytes)) return;
          auto res = conn.ReadResponse();
          if (!res) return;
          latencies[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
          if (res->status == expectStatus) good.fetch_add(1);
        }
      });
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Rates and percentiles over every iteration's deliveries together (latencies in milliseconds).
void report(benchmark::State& state, double seconds, const std::vector<double>& latencies) {
  state.counters["per_second"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
}

void runDeliveries(benchmark::State& state, const std::string& target, Forge forge, bool valid, int expectStatus,
                   bool checkScheduled) {
  auto& service = BenchService::Instance();
  const auto requests = prepare(service.Port(), target, forge, valid);
  std::vector<double> all;
  double total = 0;
  for (auto _ : state) {
    service.ResetStatuses();
    std::vector<double> latencies;
    std::atomic<int> good{0};
    double seconds = drive(service.Port(), requests, expectStatus, latencies, good);
    state.SetIterationTime(seconds);
    total += seconds;
    all.insert(all.end(), latencies.begin(), latencies.end());
    if (good.load() != kProjects) state.SkipWithError("a delivery got an unexpected status");
    if (checkScheduled && service.CountScheduled() != kProjects) state.SkipWithError("not every project scheduled");
  }
  report(state, total, all);
}

// Each round of form deliveries has delivery ids of its own.
int nextRound() {
  static int round = 0;
  return ++round;
}

// Form deliveries with fresh delivery ids, or (`replayed`) the same deliveries a second time, each answered
// as a duplicate.
void runFormDeliveries(benchmark::State& state, bool replayed) {
  auto& service = BenchService::Instance();
  std::vector<double> all;
  double total = 0;
  for (auto _ : state) {
    const auto requests = prepare(service.Port(), "/webhook/v1/forgejo", Forge::ForgejoForm, true, nextRound());
    service.ResetStatuses();
    std::vector<double> latencies;
    std::atomic<int> good{0};
    if (replayed) {
      (void)drive(service.Port(), requests, 202, latencies, good);
      if (good.load() != kProjects) state.SkipWithError("a first delivery was not taken");
      service.ResetStatuses();
      good = 0;
    }
    double seconds = drive(service.Port(), requests, replayed ? 200 : 202, latencies, good);
    state.SetIterationTime(seconds);
    total += seconds;
    all.insert(all.end(), latencies.begin(), latencies.end());
    if (good.load() != kProjects) state.SkipWithError("a delivery got an unexpected status");
    if (service.CountScheduled() != (replayed ? 0 : kProjects)) state.SkipWithError("wrong projects scheduled");
  }
  report(state, total, all);
}
void BM_FormDeliveriesWithIDs(benchmark::State& state) { runFormDeliveries(state, false); }
void BM_ReplayedDeliveries(benchmark::State& state) { runFormDeliveries(state, true); }

void BM_ValidDeliveries(benchmark::State& state) {
  runDeliveries(state, "/webhook/v1/forgejo", Forge::Forgejo, true, 202, true);
}
void BM_GitLabValidDeliveries(benchmark::State& state) {
  runDeliveries(state, "/webhook/v1/gitlab", Forge::GitLab, true, 202, true);
}
void BM_GitHubValidDeliveries(benchmark::State& state) {
  runDeliveries(state, "/webhook/v1/github", Forge::GitHub, true, 202, true);
}
void BM_InvalidSignature(benchmark::State& state) {
  runDeliveries(state, "/webhook/v1/forgejo", Forge::Forgejo, false, 401, false);
}
// The same requests to a route that answers at once: what HTTP and the clients cost by themselves.
void BM_YardstickImmediateRoute(benchmark::State& state) {
  runDeliveries(state, "/yardstick", Forge::Forgejo, true, 202, false);
}

void BM_RouteReadLean(benchmark::State& state) {
  auto& store = BenchService::Instance().Store();
  int i = 0;
  for (auto _ : state) {
    auto routes = store.ListWebhookRoutes(Context::Background(), projectName(i++ % kProjects));
    if (!routes || routes->empty() || !routes->front().HasProject) state.SkipWithError("lean read");
  }
}
// What resolution cost when it listed every job with its projects and their stored results.
void BM_RouteReadFullList(benchmark::State& state) {
  auto& store = BenchService::Instance().Store();
  int i = 0;
  for (auto _ : state) {
    auto routes = store.JobStore::ListWebhookRoutes(Context::Background(), projectName(i++ % kProjects));
    if (!routes || routes->empty() || !routes->front().HasProject) state.SkipWithError("full read");
  }
}

// Decoding and filtering alone, each forge's push of the same size: the part of a delivery's cost that differs
// between the forges, without the HTTP and store noise of the runs above.
void BM_DecodeForgejo(benchmark::State& state) {
  const std::string body = pushBody(projectName(4242));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  for (auto _ : state) {
    auto event = decodeForgejoEvent(body, "application/json");
    if (!event || !isValidForgejoEvent("push", *event).valid) state.SkipWithError("decode");
    benchmark::DoNotOptimize(event);
  }
}
void BM_DecodeGitLab(benchmark::State& state) {
  const std::string body = gitLabPushBody(projectName(4242));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  for (auto _ : state) {
    const EventKind kind = gitLabEventKind("Push Hook");
    auto event = decodeGitLabEvent(kind, body);
    if (!event || !isValidEvent(kind, "Push Hook", *event).valid) state.SkipWithError("decode");
    benchmark::DoNotOptimize(event);
  }
}
void BM_DecodeGitHub(benchmark::State& state) {
  const std::string body = gitHubPushBody(projectName(4242));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  for (auto _ : state) {
    const EventKind kind = forgejoEventKind("push");
    auto event = decodeGitHubEvent(kind, body, "application/json");
    if (!event || !isValidEvent(kind, "push", *event).valid) state.SkipWithError("decode");
    benchmark::DoNotOptimize(event);
  }
}

BENCHMARK(BM_YardstickImmediateRoute)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidDeliveries)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLabValidDeliveries)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitHubValidDeliveries)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvalidSignature)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormDeliveriesWithIDs)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayedDeliveries)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeForgejo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeGitLab)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeGitHub)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteReadLean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteReadFullList)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brasklet::webhook

BENCHMARK_MAIN();
