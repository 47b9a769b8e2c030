// The live-log stream, cancellation and shutdown against the real Docker Engine: a real executor runs the
// stand-in Renovate image of scripts/test-images.sh (its repository name chooses what it does) and the
// server follows it over loopback HTTP. Containers carry a label only these tests set and are removed by
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ScriptedDockerClient.h"
#include "cmd/brasklet/ExecutorAPIAdapter.h"
#include "server/ServerTestSupport.h"

namespace brasklet::server {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;
using testing::linesWithMsg;

constexpr const char* kImage = "brasklet-test/renovate:latest";
constexpr const char* kTestLabel = "brasklet-test/server-live";

template <class E>
constexpr bool hasCancelRun = requires(E& e) { e.CancelRun(Context::Background(), std::string_view()); };

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class LiveLogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
    int rc = std::system(script.c_str());
    for (int attempt = 1; rc != 0 && attempt < 3; ++attempt) rc = std::system(script.c_str());
    if (rc != 0) {
      auto client = docker::NewClientFromEnv();
      ASSERT_TRUE(client && (*client)->ImageInspect(Context::Background(), kImage)) << "no test image";
    }
  }

  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    ASSERT_TRUE(client_->Ping(ctx_)) << "no Docker Engine";
    owner_ = std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto opened = statestore::SQLiteStore::Open((dir_.Path() / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);

    settings_ = executor::Settings{.image = kImage,
                                   .network = "none",
                                   .cacheVolume = "brasklet-server-test-cache-" + std::to_string(::getpid()),
                                   .containerbaseCacheVolume = "brasklet-server-test-cb-" + std::to_string(::getpid()),
                                   .parallelism = 2,
                                   .gracePeriod = 2s,
                                   .imagePullPolicy = "never"};
    auto real = docker::NewClientFromEnv();
    ASSERT_TRUE(real);
    auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(*real);
    // The stand-in reads its steps from the repository name, joined by "+", which the Engine refuses in
    // container names; and every container gets the label that lets this test remove exactly its own.
    scripted->create = [real = *real, owner = owner_](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      std::replace(copy.Name.begin(), copy.Name.end(), '+', '-');
      copy.Labels[kTestLabel] = owner;
      return real->ContainerCreate(ctx, copy);
    };
    executor_ = executor::Executor::NewWithClient(settings_, scripted, *store_, Logger(execSink_, LogLevel::Debug));
    executor_->SetReporter(&reporter_);
    ASSERT_TRUE(executor_->Start(ctx_));
    adapter_ = std::make_unique<service::ExecutorAPIAdapter>(*executor_);

    server_ = std::make_unique<Server>(*store_, nullptr, NextRunFunc{}, adapter_.get(), Logger(sink_, LogLevel::Debug),
                                       "v0.8.0", 2 << 20);
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    server_->Start();
    ASSERT_GT(server_->Port(), 0);
  }

  void TearDown() override {
    server_.reset();
    if (executor_) (void)executor_->Stop();
    executor_.reset();
    auto mine = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {std::string(kTestLabel) + "=" + owner_}}}});
    if (mine) {
      for (const auto& c : *mine) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
    }
    std::string rm = "docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }

  // Adds the project to the default job, triggers it through the API and waits for its container.
  std::string runProject(const std::string& project) {
    records::RenovateJob job;
    job.Name = "default";
    EXPECT_TRUE(store_->ReconcileProjects(ctx_, job, {project}));
    auto r = HttpDo(server_->Port(), "POST", "/api/v1/renovate", {}, R"({"renovateJob":"default","project":")" + project + "\"}");
    EXPECT_TRUE(r && r->status == 200);
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto [cid, found] = executor_->GetRunningContainerID(project);
      id = cid;
      return found && !cid.empty();
    })) << "no container for " << project;
    return id;
  }

  std::string statusOf(const std::string& project) {
    auto rows = store_->GetProjectsForRenovateJob(ctx_, {"default"});
    if (!rows) return "";
    for (const auto& p : *rows) {
      if (p.Name == project) return p.Status.str();
    }
    return "";
  }

  // True once the access log shows the live stream's request as finished.
  bool streamFinished() {
    for (const auto& line : linesWithMsg(*sink_, "http request")) {
      if (line["path"] == "/api/v1/logs/live") return true;
    }
    return false;
  }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  std::string owner_;
  std::shared_ptr<docker::DockerClient> client_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  executor::Settings settings_;
  std::shared_ptr<MemoryLogSink> execSink_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  struct reporter final : executor::ResilienceReporter {
    void Report(std::string_view project, const resilience::Source&, const resilience::Outcome&, Duration, int) override {
      std::lock_guard lock(mu);
      reported.emplace_back(project);
    }
    std::mutex mu;
    std::vector<std::string> reported;
  } reporter_;
  std::unique_ptr<executor::Executor> executor_;
  std::unique_ptr<service::ExecutorAPIAdapter> adapter_;
  std::unique_ptr<Server> server_;
};

TEST_F(LiveLogs, FollowsARunningContainerUntilItEnds) {
  const std::string project = "live/sleep-5+stdout-2+stderr-1";
  runProject(project);
  HttpConn conn(server_->Port());
  // "+" in a query reads as a space: the name goes percent-encoded.
  ASSERT_TRUE(conn.Send("GET /api/v1/logs/live?project=live/sleep-5%2Bstdout-2%2Bstderr-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = conn.ReadResponse(false, 90s);
  ASSERT_TRUE(r) << conn.Received();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
  std::vector<std::string> data;
  std::size_t pos = 0;
  while ((pos = r->body.find("data: ", pos)) != std::string::npos) {
    std::size_t end = r->body.find("\n\n", pos);
    data.push_back(r->body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  ASSERT_GE(data.size(), 4u) << r->body;
  // The standard error lines come wrapped as JSON; the stream ends with the done event.
  EXPECT_NE(r->body.find("[stderr] stand-in renovate: " + project), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"level\":30"), std::string::npos) << r->body;
  EXPECT_TRUE(r->body.ends_with("event: done\ndata: {}\n\n")) << r->body;
  EXPECT_EQ(data.back(), "{}");
}

TEST_F(LiveLogs, ClientGoingAwayEndsTheStream) {
  const std::string project = "live/sleep-40";
  runProject(project);
  {
    HttpConn conn(server_->Port());
    ASSERT_TRUE(conn.Send("GET /api/v1/logs/live?project=" + project + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("[stderr] stand-in renovate", 30s)) << conn.Received();
  }
  // The handler ends (and its access-log line appears) long before the container does.
  EXPECT_TRUE(eventually([this] { return streamFinished(); }, 20s));
  EXPECT_TRUE(linesWithMsg(*sink_, "error reading live log stream").empty());
}

TEST_F(LiveLogs, ShutdownWithAnOpenStreamEndsAtItsDeadline) {
  const std::string project = "live/sleep-40";
  runProject(project);
  HttpConn conn(server_->Port());
  ASSERT_TRUE(conn.Send("GET /api/v1/logs/live?project=" + project + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("[stderr] stand-in renovate", 30s)) << conn.Received();
  auto [deadline, release] = Context::WithTimeout(Context::Background(), 1s);
  auto stopped = server_->Shutdown(deadline);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(Context::ErrDeadlineExceeded()));
  // The stream is still open until the server goes; then it ends without waiting for the container.
  EXPECT_FALSE(streamFinished());
  auto start = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(conn.WaitClosed(10s));
}

// Counts the Engine log follows that are open: each stream the executor hands out until it is closed.
class followCounter final : public Executor {
 public:
  explicit followCounter(Executor& inner) : inner_(inner) {}
  std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const override {
    return inner_.GetRunningContainerID(project);
  }
  Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context& ctx, std::string_view project,
                                                          std::string_view id) override {
    auto stream = inner_.StreamContainerLogs(ctx, project, id);
    if (!stream) return stream;
    return std::unique_ptr<ReadCloser>(std::make_unique<counted>(std::move(*stream), open));
  }
  void WakeDispatch() override { inner_.WakeDispatch(); }
  Status CancelRun(const Context& ctx, std::string_view project) override { return inner_.CancelRun(ctx, project); }

  std::atomic<int> open{0};

 private:
  class counted final : public ReadCloser {
   public:
    counted(std::unique_ptr<ReadCloser> inner, std::atomic<int>& open) : inner_(std::move(inner)), open_(open) { ++open_; }
    ~counted() override { Close(); }
    Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
    void Close() override {
      if (closed_) return;
      closed_ = true;
      inner_->Close();
      --open_;
    }

   private:
    std::unique_ptr<ReadCloser> inner_;
    std::atomic<int>& open_;
    bool closed_ = false;
  };
  Executor& inner_;
};

TEST_F(LiveLogs, AClientThatStopsReadingIsCutAfterTheStallTimeoutAndTheEngineFollowEnds) {
  // A server of its own whose stall timeout is short, following through a counter of open follows.
  server_.reset();
  followCounter counter(*adapter_);
  server_ = std::make_unique<Server>(*store_, nullptr, NextRunFunc{}, &counter, Logger(sink_, LogLevel::Debug),
                                     "v0.8.0", 2 << 20);
  server_->SetListenAddress("127.0.0.1", "0");
  server_->SetStaticDir((dir_.Path() / "no-static").string());
  server_->SetLimits({.stallTimeout = 1s});
  server_->Start();
  ASSERT_GT(server_->Port(), 0);

  // Megabytes of output at once, then a long sleep: the follow would stay open for a minute.
  const std::string project = "live/stdout-150000+sleep-60";
  runProject(project);
  HttpConn conn(server_->Port());
  ASSERT_TRUE(conn.Send("GET /api/v1/logs/live?project=live/stdout-150000%2Bsleep-60 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("data: ", 30s)) << conn.Received();
  ASSERT_EQ(counter.open.load(), 1);
  // From here the client reads nothing: the server cuts it and closes the follow, long before the container ends.
  EXPECT_TRUE(eventually([&] { return counter.open.load() == 0; }, 30s));
  EXPECT_TRUE(eventually([this] { return streamFinished(); }, 10s));
  EXPECT_TRUE(executor_->GetRunningContainerID(project).second);
  EXPECT_TRUE(conn.WaitClosed(10s));
}

TEST_F(LiveLogs, CancelStopsTheContainerAndTheRunStaysCancelled) {
  if (!hasCancelRun<executor::Executor>) GTEST_SKIP() << "this executor has no cancellation of its own yet";
  const std::string project = "live/sleep-60";
  runProject(project);
  ASSERT_TRUE(eventually([&] { return statusOf(project) == "running"; }, 30s));
  auto start = std::chrono::steady_clock::now();
  auto r = HttpDo(server_->Port(), "POST", "/api/v1/renovate/cancel", {}, R"({"renovateJob":"default","project":")" + project + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the stop runs off the request
  // The container stops within its grace period and its exit is handled: the slot frees, the status stays.
  EXPECT_TRUE(eventually([&] { return !executor_->GetRunningContainerID(project).second; }, 60s));
  EXPECT_EQ(statusOf(project), "cancelled");
  std::lock_guard lock(reporter_.mu);
  EXPECT_TRUE(std::find(reporter_.reported.begin(), reporter_.reported.end(), project) == reporter_.reported.end());
}

}  // namespace
}  // namespace brasklet::server
