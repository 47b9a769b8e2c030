// A trigger that arrives while its project runs, through each door a trigger comes in by (the API, a Forgejo
// webhook, the schedule call): the run in progress finishes and its result is stored, and exactly one more
// run follows. Real store file, real executor on the real Docker Engine with the stand-in Renovate image (a
// project named OWNER/sleep-N runs N seconds), the real server and webhook intake over loopback HTTP.
// Containers carry a label only this test sets and are removed by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ScriptedDockerClient.h"
#include "cmd/brasklet/ExecutorAPIAdapter.h"
#include "server/ServerTestSupport.h"
#include "webhook/Handler.h"

namespace brasklet::server {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpDo;

// The fixture wires a store on a temporary SQLite file, an executor that creates containers
// through a wrapped Docker client, and an HTTP server whose routes lead to both. The webhook
// handler writes to the same store and wakes the executor through a callback. Results are read
// back from two places: the project status in the store, and the start records in the executor's
// own log sink. The sink is needed because a status of "running" cannot tell a second run from the
// first.
constexpr const char* kImage = "brasklet-test/renovate:latest";
constexpr const char* kTestLabel = "brasklet-test/rerun";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// Replaces only the repository name in the recorded push payload, so everything else keeps the
// shape of a real delivery.
std::string pushFor(const std::string& project) {
  std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/forgejo/push-branch.json");
  std::stringstream text;
  text << in.rdbuf();
  auto body = records::Json::parse(text.str());
  body["repository"]["full_name"] = project;
  return body.dump();
}

class TriggerDuringRun : public ::testing::Test {
 protected:
  // A failed build is tolerated when the image is already present from before. The executor runs
  // with the pull policy "never", so the image has to exist locally before the first test.
  static void SetUpTestSuite() {
    std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
    if (std::system(script.c_str()) != 0) {
      auto client = docker::NewClientFromEnv();
      ASSERT_TRUE(client && (*client)->ImageInspect(Context::Background(), kImage)) << "no test image";
    }
  }

  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    ASSERT_TRUE(client_->Ping(ctx_)) << "no Docker Engine";
    // The process id and test name together keep the label and instance name apart from those of
    // another test process on the same Engine.
    owner_ = std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dbPath_ = (dir_.Path() / "state.db").string();
    auto opened = statestore::SQLiteStore::Open(dbPath_, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    // Deliveries for the default job need no signature here; the authentication has tests of its own.
    testing::execSQL(dbPath_, "UPDATE renovate_jobs SET webhook_enabled = 1, webhook_auth_enabled = 0");

    // The parallelism of 3 matches the three projects of the test, which must all be running at
    // the same moment. With 2, the third would wait until one of the others had finished.
    settings_ = executor::Settings{.image = kImage,
                                   .network = "none",
                                   .cacheVolume = "brasklet-rerun-test-cache-" + std::to_string(::getpid()),
                                   .containerbaseCacheVolume = "brasklet-rerun-test-cb-" + std::to_string(::getpid()),
                                   .parallelism = 3,
                                   .gracePeriod = 2s,
                                   .imagePullPolicy = "never",
                                   .instance = "rerun-test-" + owner_};
    auto scripted = std::make_shared<executor::testing::ScriptedDockerClient>(client_);
    scripted->marker = owner_;
    // The request arrives const, so the label goes on a copy. TearDown finds containers by this
    // label alone; one created without it would be left behind.
    scripted->create = [real = client_, owner = owner_](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      copy.Labels[kTestLabel] = owner;
      return real->ContainerCreate(ctx, copy);
    };
    // starts() counts records in this sink, so raising the log level here could hide the starts it
    // looks for.
    executor_ = executor::Executor::NewWithClient(settings_, scripted, *store_, Logger(execSink_, LogLevel::Debug));
    ASSERT_TRUE(executor_->Start(ctx_));
    adapter_ = std::make_unique<service::ExecutorAPIAdapter>(*executor_);

    webhooks_ = std::make_unique<webhook::Handler>(*store_, Logger(sink_, LogLevel::Debug), 2 << 20);
    // The lambda reads executor_ when it is called, so the executor must exist for as long as
    // deliveries can arrive.
    webhooks_->SetOnScheduled([this] { executor_->WakeDispatch(); });
    server_ = std::make_unique<Server>(*store_, nullptr, NextRunFunc{}, adapter_.get(), Logger(sink_, LogLevel::Debug),
                                       "v0.8.0", 2 << 20);
    server_->SetWebhook({.forgejo = [this](http::Request& r, http::ResponseWriter& w) { webhooks_->HandleForgejo(r, w); },
                         .schedule = [this](http::Request& r, http::ResponseWriter& w) { webhooks_->HandleSchedule(r, w); }});
    // Port "0" lets the system pick a free port; Port() gives the real one once the server has
    // started.
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    server_->Start();
    ASSERT_GT(server_->Port(), 0);
  }

  void TearDown() override {
    // The server goes first, so that no request reaches the executor while it stops. The executor
    // stops before the containers are listed, so that it adds none after the listing.
    server_.reset();
    // TearDown also runs when an assertion ended SetUp early, and executor_ may then still be
    // null.
    if (executor_) (void)executor_->Stop();
    executor_.reset();
    // All includes containers that have already exited, which a plain listing leaves out.
    auto mine = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {std::string(kTestLabel) + "=" + owner_}}}});
    if (mine) {
      for (const auto& c : *mine) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
    }
    // Volumes come after the containers, because Docker refuses to remove a volume that a
    // container still uses.
    std::string rm = "docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume + " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }

  // A failed query and an unknown project both give an empty string, so a polling caller simply
  // tries again.
  std::string statusOf(const std::string& project) {
    auto rows = store_->GetProjectsForRenovateJob(ctx_, {"default"});
    if (!rows) return "";
    for (const auto& p : *rows) {
      if (p.Name == project) return p.Status.str();
    }
    return "";
  }

  // Depends on the exact message text and "project" field the executor logs; if either changes,
  // the count stays 0.
  int starts(const std::string& project) {
    int n = 0;
    for (const auto& line : execSink_->Records()) {
      if (line.value("msg", "") == "container started" && line.value("project", "") == project) ++n;
    }
    return n;
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so the folder is declared before the store whose file
  // lies in it, and the store before the objects that refer to it.
  testing::TempDir dir_;
  std::string dbPath_;
  std::string owner_;
  std::shared_ptr<docker::DockerClient> client_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  executor::Settings settings_;
  std::shared_ptr<MemoryLogSink> execSink_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<executor::Executor> executor_;
  std::unique_ptr<service::ExecutorAPIAdapter> adapter_;
  std::unique_ptr<webhook::Handler> webhooks_;
  std::unique_ptr<Server> server_;
};

TEST_F(TriggerDuringRun, GivesExactlyOneMoreRunForEveryKindOfTrigger) {
  // Four seconds per run leave time for all six triggers to land while the first runs are going.
  const std::string viaAPI = "api/sleep-4";
  const std::string viaWebhook = "hook/sleep-4";
  const std::string viaSchedule = "sched/sleep-4";
  const std::vector<std::string> projects{viaAPI, viaWebhook, viaSchedule};
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(store_->ReconcileProjects(ctx_, job, projects));
  executor_->WakeDispatch();
  for (const auto& project : projects) {
    ASSERT_TRUE(eventually([&] { return statusOf(project) == "running"; })) << project << " never ran";
  }

  // Each door, twice: several triggers during one run give one more run. The answers are the usual ones.
  for (int i = 0; i < 2; ++i) {
    auto api = HttpDo(server_->Port(), "POST", "/api/v1/renovate", {},
                      R"({"renovateJob":"default","project":")" + viaAPI + "\"}");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 200) << api->body;
    auto hook = HttpDo(server_->Port(), "POST", "/webhook/v1/forgejo", {{"X-Forgejo-Event", "push"}},
                       pushFor(viaWebhook));
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->status, 202) << hook->body;
    // The slash in the project name is percent-encoded in the query: sched%2Fsleep-4 stands for
    // sched/sleep-4.
    auto schedule = HttpDo(server_->Port(), "POST", "/webhook/v1/schedule?project=sched%2Fsleep-4", {}, "");
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->status, 200) << schedule->body;
  }
  // The triggers landed while the first runs were still going.
  for (const auto& project : projects) {
    // Both checks are needed: one start together with "running" shows that the first run is still
    // going and was not replaced by a new one.
    EXPECT_EQ(starts(project), 1) << project;
    EXPECT_EQ(statusOf(project), "running") << project;
  }

  for (const auto& project : projects) {
    SCOPED_TRACE(project);
    EXPECT_TRUE(eventually([&] { return starts(project) == 2; })) << "no second run";
    // Waits until the store and the executor agree that the run is over: status stored as
    // completed and no running container known.
    EXPECT_TRUE(eventually([&] {
      return statusOf(project) == "completed" && !executor_->GetRunningContainerID(project).second;
    })) << "status " << statusOf(project);
  }
  // Nothing is left scheduled, so no pass can start a third run.
  executor_->WakeDispatch();
  auto scheduled = store_->GetProjectsByStatus(ctx_, {"default"}, records::ProjectState::Scheduled);
  ASSERT_TRUE(scheduled);
  EXPECT_TRUE(scheduled->empty());
  // The earlier wait for two starts would also pass on the way to a third, so the count is checked
  // again at the end.
  for (const auto& project : projects) EXPECT_EQ(starts(project), 2) << project;
}

}  // namespace
}  // namespace brasklet::server
