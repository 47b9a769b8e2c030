// Shared pieces of the server tests: a real store in a temporary folder, a Server on a free loopback port,
// and recording stand-ins for the components that cannot run here (the discovery agent; the executor for
// the tests that need no Engine).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "support/HttpClient.h"

namespace brasklet::server::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("brasklet-server-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs SQL on the store's file from a connection of its own (for rows the store offers no operation for).
inline void execSQL(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

class FakeExecutor final : public Executor {
 public:
  std::pair<std::string, bool> GetRunningContainerID(std::string_view project) const override {
    std::lock_guard lock(mu_);
    auto it = running.find(std::string(project));
    if (it == running.end()) return {"", false};
    return {it->second, true};
  }
  Result<std::unique_ptr<ReadCloser>> StreamContainerLogs(const Context&, std::string_view, std::string_view) override {
    return Fail(Error("no engine here"));
  }
  void WakeDispatch() override { ++wakes; }
  Status CancelRun(const Context&, std::string_view project) override {
    std::lock_guard lock(mu_);
    cancelled.emplace_back(project);
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> running;
  std::vector<std::string> cancelled;
  std::atomic<int> wakes{0};
};

class FakeDiscovery final : public DiscoveryStarter {
 public:
  Status RunDiscoveryAsync(const Context&, const records::RenovateJob& job) override {
    std::lock_guard lock(mu_);
    if (!running_.insert(job.Name).second) return Fail(Error::Wrap("start discovery", server::ErrDiscoveryRunning()));
    return {};
  }

 private:
  std::mutex mu_;
  std::set<std::string> running_;
};

// Sets (or unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::vector<nlohmann::ordered_json> linesWithMsg(const MemoryLogSink& sink, std::string_view msg) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : sink.Records()) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

}  // namespace brasklet::server::testing
