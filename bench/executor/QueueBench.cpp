// queue_bench: how long a run someone asked for waits behind a cron backlog.
//
// 2,000 projects handed over by the cron hand-over (MarkProjectsScheduled) to the real store and executor at
// parallelism 4 on the real Docker Engine; every run is the stand-in Renovate image sleeping 2 s ("sleep-2").
// From the first dispatch on, 20 Forgejo push deliveries for projects at random places of the backlog reach
// the real webhook intake over loopback HTTP at random times within the first 40 s. Measured: the wait from
// each delivery's answer to its project's "container started", median and max over the 20. The benchmark
// stops once all 20 have started or 100 s after the first dispatch, whichever comes first: a delivery whose
// project has not started by then counts with the wait it has had so far (a lower bound; not_started says how
// many), and est_wait_by_name_order_s gives what the median one would wait for its place in name order.
//
// Yardstick in the same run: run_length_s, the measured median time from one container's start to the start
// of the run that takes its slot (a run's length plus the service's turnaround).
// Goal: the median and the max wait at most one run's length plus 1 s (3 s here).
// Measured on this shared machine (Release, one run each):
//   before, every waiting project in name order:  wait median >= 82.8 s, max >= 98.2 s (19 of 20 not started
//                                                   by the 100 s cap; est_wait_by_name_order_s 692 s)
//   after, webhooks on demand ahead of the backlog: wait median 1.23 s, max 2.25 s (all 20 started)
//   yardstick in the same runs, run_length_s:       2.50 s before, 2.36 s after
//
// Run: build-bench/bench/queue_bench (needs the Engine and the test images; about two minutes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ExecutorPeer.h"
#include "executor/ScriptedDockerClient.h"
#include "http/HttpServer.h"
#include "http/Router.h"
#include "statestore/SQLiteStore.h"
#include "statestore/SqliteConnection.h"
#include "support/HttpClient.h"
#include "webhook/Handler.h"

namespace {

using namespace std::chrono_literals;
using namespace brasklet;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 2000;
constexpr int kWebhooks = 20;
constexpr int kParallelism = 4;
constexpr double kRunSeconds = 2;
constexpr auto kArrivalSpread = 40s;
constexpr auto kCap = 100s;
constexpr const char* kImage = "brasklet-test/renovate:latest";

const std::string kMarker = "queue-bench-" + std::to_string(::getpid());

// "team-0000/sleep-2" and on: the stand-in sleeps 2 s, and name order is index order.
std::string projectName(int i) { return fmt::format("team-{:04}/sleep-2", i); }

std::string pushBody(const std::string& project) {
  return fmt::format(
      R"({{"ref":"refs/heads/main","before":"3c6e2a1f0b9d8e7c6b5a4f3e2d1c0b9a8f7e6d5c",)"
      R"("after":"9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e","commits":[],)"
      R"("repository":{{"id":4711,"name":"sleep-2","full_name":"{0}","default_branch":"main"}},)"
      R"("pusher":{{"id":9,"login":"dev"}},"sender":{{"id":9,"login":"dev"}}}})",
      project);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void removeLabelled(docker::DockerClient& client) {
  Context ctx = Context::Background();
  auto all = client.ContainerList(
      ctx, {.All = true, .Filters = {{"label", {std::string(executor::testing::kMarkerLabel) + "=" + kMarker}}}});
  if (all) {
    for (const auto& c : *all) (void)client.ContainerRemove(ctx, c.ID, {.Force = true});
  }
}

// Each project's container start, from the executor's "container started" lines.
class StartSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    if (line.find("\"msg\":\"container started\"") == std::string_view::npos) return;
    auto now = Clock::now();
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard lock(mu_);
    starts_.emplace(j.value("project", ""), now);
    order_.push_back(now);
  }
  std::optional<Clock::time_point> StartOf(const std::string& project) {
    std::lock_guard lock(mu_);
    auto it = starts_.find(project);
    if (it == starts_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> starts_;  // the first start of each project; guarded by mu_
  std::vector<Clock::time_point> order_;             // guarded by mu_
};

void BM_WebhookBehindCronBacklog(benchmark::State& state) {
  std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
  if (std::system(script.c_str()) != 0 && std::system(script.c_str()) != 0) {
    state.SkipWithError("test images could not be built");
    return;
  }
  auto direct = *docker::NewClientFromEnv();
  for (auto _ : state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brasklet-queue-bench-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(pattern.data());
    Logger quiet(std::make_shared<MemoryLogSink>(), LogLevel::Error);
    auto store = *statestore::SQLiteStore::Open((dir / "renovate.db").string(), quiet);
    {
      auto conn = *statestore::SqliteConnection::Open((dir / "renovate.db").string(),
                                                      statestore::SqliteConnection::Mode::ReadWrite);
      (void)conn.Exec("UPDATE renovate_jobs SET webhook_enabled = 1, webhook_auth_enabled = 0");
    }
    Context ctx = Context::Background();
    auto job = *store->GetRenovateJob(ctx, "default");
    std::vector<std::string> names;
    for (int i = 0; i < kProjects; ++i) names.push_back(projectName(i));
    (void)store->ReconcileProjects(ctx, job, names);
    // Discovery leaves new projects "scheduled"; a finished run leaves them for the hand-over to take.
    statestore::RenovateStatusUpdate done;
    done.Status = records::ProjectState::Completed;
    (void)store->UpdateProjectStatusBatched(ctx, [](const records::ProjectStatus&) { return true; }, {"default"}, done);
    if (auto st = store->MarkProjectsScheduled(ctx, {"default"}, names); !st) {
      state.SkipWithError("hand-over failed");
      return;
    }

    auto real = *docker::NewClientFromEnv();
    auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(real);
    scripted->marker = kMarker;
    const std::string suffix = std::to_string(::getpid());
    executor::Settings settings{.image = kImage,
                                .network = "none",
                                .cacheVolume = "brasklet-queue-bench-cache-" + suffix,
                                .containerbaseCacheVolume = "brasklet-queue-bench-cb-" + suffix,
                                .parallelism = kParallelism,
                                .imagePullPolicy = "never"};
    auto sink = std::make_shared<StartSink>();
    auto exec = executor::Executor::NewWithClient(settings, scripted, *store, Logger(sink, LogLevel::Info));

    webhook::Handler handler(*store, quiet, 2 << 20);
    handler.SetOnScheduled([&exec] { exec->WakeDispatch(); });
    http::Router router;
    router.Handle("POST", "/webhook/v1/forgejo",
                  [&handler](http::Request& r, http::ResponseWriter& w) { handler.HandleForgejo(r, w); });
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    http::HttpServer server(router.AsHandler(), options);
    if (auto st = server.Listen(); !st) {
      state.SkipWithError("listen failed");
      return;
    }
    std::jthread serving([&server] { (void)server.Serve(); });

    // The same places and times in every run of the benchmark.
    std::mt19937 random(31);
    std::set<int> places;
    while (places.size() < kWebhooks) places.insert(std::uniform_int_distribution<int>(40, kProjects - 1)(random));
    std::vector<std::pair<Clock::duration, int>> arrivals;
    for (int place : places) {
      auto at = std::chrono::milliseconds(std::uniform_int_distribution<int>(
          0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kArrivalSpread).count()))(random));
      arrivals.emplace_back(at, place);
    }
    std::sort(arrivals.begin(), arrivals.end());

    auto [runCtx, cancel] = Context::WithCancel(ctx);
    (void)exec->Start(runCtx);
    exec->WakeDispatch();
    while (sink->Starts().empty()) std::this_thread::sleep_for(5ms);
    const auto began = Clock::now();

    std::map<std::string, Clock::time_point> delivered;
    int refused = 0;
    for (const auto& [at, place] : arrivals) {
      std::this_thread::sleep_until(began + at);
      const std::string project = projectName(place);
      std::string body = pushBody(project);
      auto answer = brasklet::testing::HttpDo(server.Port(), "POST", "/webhook/v1/forgejo",
                                              {{"X-Forgejo-Event", "push"}, {"Content-Type", "application/json"}},
                                              body);
      if (!answer || answer->status != 202) {
        ++refused;
        continue;
      }
      delivered.emplace(project, Clock::now());
    }
    for (;;) {
      bool all = true;
      for (const auto& [project, at] : delivered) all = all && sink->StartOf(project).has_value();
      if (all || Clock::now() - began >= kCap) break;
      std::this_thread::sleep_for(20ms);
    }
    const auto ended = Clock::now();

    std::vector<double> waits;
    int notStarted = 0;
    for (const auto& [project, at] : delivered) {
      auto started = sink->StartOf(project);
      if (!started) ++notStarted;
      waits.push_back(std::chrono::duration<double>((started ? *started : ended) - at).count());
    }
    // A slot's turnaround: the gaps between the starts of runs a slot apart, as the backlog flows.
    auto starts = sink->Starts();
    std::vector<double> turns;
    for (std::size_t i = kParallelism; i < starts.size(); ++i) {
      turns.push_back(std::chrono::duration<double>(starts[i] - starts[i - kParallelism]).count());
    }
    const double runLength = median(turns);
    state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
    state.counters["wait_median_s"] = median(waits);
    state.counters["wait_max_s"] = waits.empty() ? -1 : *std::max_element(waits.begin(), waits.end());
    state.counters["not_started"] = notStarted;
    state.counters["refused"] = refused;
    state.counters["run_length_s"] = runLength;
    state.counters["stand_in_run_s"] = kRunSeconds;
    std::vector<double> placeOf(places.begin(), places.end());
    state.counters["est_wait_by_name_order_s"] = median(placeOf) / kParallelism * runLength;
    state.counters["runs_started"] = static_cast<double>(starts.size());

    server.Close();
    serving = {};
    cancel();
    (void)exec->Stop();
    exec.reset();
    store.reset();
    std::filesystem::remove_all(dir);
    removeLabelled(*direct);
    std::string rm = "docker volume rm -f " + settings.cacheVolume + " " + settings.containerbaseCacheVolume +
                     " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }
}

BENCHMARK(BM_WebhookBehindCronBacklog)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
