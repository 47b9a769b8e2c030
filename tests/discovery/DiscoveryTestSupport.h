// The fixture of the tests that run discovery on the real Docker Engine with the stand-in Renovate image of
// scripts/test-images.sh, whose autodiscover mode is steered by RENOVATE_TEST_DISCOVERED (the list it
// writes), RENOVATE_TEST_DISCOVERY_SLEEP and RENOVATE_TEST_DISCOVERY_AFTER (seconds before and after writing
// it), RENOVATE_TEST_DISCOVERY_EXIT (fail as Renovate does: its log with a level-60 line, then that exit code)
// and RENOVATE_TEST_DISCOVERY_BREAK (leave nothing for the container to print: it ends non-zero). Jobs carry
// these in their extra environment. A real SQLite store holds jobs and projects. Every container the tests
// create carries a label of this test run and is removed by it; no other container is touched.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>

#include "discovery/Agent.h"
#include "docker/DockerClient.h"
#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"

namespace brasklet::discovery::testing {

using namespace std::chrono_literals;
using executor::testing::Eventually;
using executor::testing::LinesWithMsg;
using executor::testing::RecordingReporter;
using executor::testing::ScriptedDockerClient;
using executor::testing::TempStore;

constexpr const char* kImage = "brasklet-test/renovate:latest";
constexpr const char* kTestLabel = "brasklet-test/discovery-run";

class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string script = std::string(BRASKLET_SOURCE_DIR) + "/scripts/test-images.sh build >/dev/null";
    int rc = std::system(script.c_str());
    for (int attempt = 1; rc != 0 && attempt < 3; ++attempt) rc = std::system(script.c_str());
    ASSERT_EQ(rc, 0) << "scripts/test-images.sh build failed";
  }

  void SetUp() override {
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    ASSERT_TRUE(client_->Ping(ctx_)) << "no Docker Engine";
    std::random_device rd;
    run_ = std::to_string(rd()) + std::to_string(rd() % 1000);
    settings_ = executor::Settings{.image = kImage,
                                   .network = "none",
                                   .cacheVolume = "brasklet-discovery-test-cache-" + run_,
                                   .containerbaseCacheVolume = "brasklet-discovery-test-cb-" + run_,
                                   .parallelism = 2,
                                   .gracePeriod = 1s,
                                   .imagePullPolicy = "never"};
    settings_.instance = "discovery-test-" + run_;
    auto job = (*store_).GetRenovateJob(ctx_, "default");
    ASSERT_TRUE(job);
    job_ = *job;
  }

  void TearDown() override {
    agent_.reset();  // joins its background discoveries, which use the executor
    executor_.reset();
    removeOwnContainers();
    std::string rm = "docker volume rm -f " + settings_.cacheVolume + " " + settings_.containerbaseCacheVolume +
                     " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
  }

  std::vector<docker::ContainerSummary> ownContainers() {
    auto all = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {std::string(kTestLabel) + "=" + run_}}}});
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::vector<docker::ContainerSummary>{};
  }
  void removeOwnContainers() {
    for (const auto& c : ownContainers()) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
  }

  // The executor under test: the real Engine, every created container labelled as this run's and its request
  // kept for the assertions. `tweak` may put further hooks in place.
  executor::Executor& newExecutor(const std::function<void(ScriptedDockerClient&)>& tweak = {}) {
    auto real = docker::NewClientFromEnv();
    EXPECT_TRUE(real);
    auto scripted = std::make_shared<ScriptedDockerClient>(*real);
    scripted->create = [this, real = *real](const Context& ctx, const docker::ContainerCreateRequest& r) {
      auto copy = r;
      copy.Labels[kTestLabel] = run_;
      {
        std::lock_guard lock(mu_);
        created_.push_back(r);
      }
      return real->ContainerCreate(ctx, copy);
    };
    if (tweak) tweak(*scripted);
    executor_ = executor::Executor::NewWithClient(settings_, scripted, *store_, Logger(sink_, LogLevel::Debug));
    executor_->SetReporter(&reporter_);
    executor_->SetRecorder(&reporter_);
    agent_ = Agent::New(*executor_, *store_, Logger(sink_, LogLevel::Debug));
    return *executor_;
  }

  // The job with the stand-in's settings in its extra environment.
  records::RenovateJob jobWith(const std::map<std::string, std::string>& env, std::string name = "default") {
    records::RenovateJob job = job_;
    job.Name = std::move(name);
    for (const auto& [key, value] : env) job.Spec.ExtraEnv.push_back({key, value});
    return job;
  }

  // Runs SQL on the store's file (test-made values only).
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.Path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  void addJob(const std::string& name) { exec("INSERT INTO renovate_jobs (name) VALUES ('" + name + "')"); }
  // Stores the job's extra environment, as the cycle reads jobs from the store.
  void setExtraEnv(const std::string& job, const std::map<std::string, std::string>& env) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, value] : env) list.push_back({{"name", key}, {"value", value}});
    std::string text = list.dump();
    std::string quoted;
    for (char c : text) quoted += (c == '\'' ? std::string("''") : std::string(1, c));
    exec("UPDATE renovate_jobs SET extra_env = '" + quoted + "' WHERE name = '" + job + "'");
  }
  void setStatus(const std::string& project, const records::RenovateProjectStatus& status, const std::string& job = "default") {
    statestore::RenovateStatusUpdate update;
    update.Status = status;
    ASSERT_TRUE((*store_).UpdateProjectStatus(ctx_, project, {job}, update));
  }

  void seed(const std::vector<std::string>& names, const std::string& job = "default") {
    records::RenovateJob j = job_;
    j.Name = job;
    ASSERT_TRUE((*store_).ReconcileProjects(ctx_, j, names));
  }

  // name -> status of the job's projects.
  std::map<std::string, std::string> projects(const std::string& job = "default") {
    auto rows = (*store_).GetProjectsForRenovateJob(ctx_, {job});
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    if (rows) {
      for (const auto& r : *rows) out[r.Name] = r.Status.str();
    }
    return out;
  }

  std::optional<statestore::DiscoveryStatus> discoveryState(const std::string& job = "default") {
    auto state = (*store_).GetDiscoveryStatus(ctx_, job);
    EXPECT_TRUE(state);
    return state ? *state : std::nullopt;
  }

  bool containerGone(const std::string& id) {
    auto info = client_->ContainerInspect(ctx_, id);
    return !info && Is(info.error(), docker::ErrNotFound());
  }

  std::vector<docker::ContainerCreateRequest> created() {
    std::lock_guard lock(mu_);
    return created_;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<docker::DockerClient> client_;
  std::string run_;
  executor::Settings settings_;
  TempStore store_;
  records::RenovateJob job_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  RecordingReporter reporter_;
  std::mutex mu_;
  std::vector<docker::ContainerCreateRequest> created_;  // guarded by mu_
  std::unique_ptr<executor::Executor> executor_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace brasklet::discovery::testing
