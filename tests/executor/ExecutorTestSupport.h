// Shared pieces of the executor tests: a temporary store, recording reporter and recorder, environment
// guards, and readers for the log lines the executor writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "executor/Executor.h"
#include "executor/Reporting.h"
#include "statestore/SQLiteStore.h"
#include "support/ForwardingStores.h"
#include "support/ManualClock.h"

namespace brasklet::executor::testing {

// A clock that stands still until the test moves it; it starts at a whole second near the real time, so
// containers labelled from it look young to the Engine's own bookkeeping too.
using brasklet::testing::ManualClock;

// A fresh SQLite store in its own temporary folder, removed afterwards.
class TempStore {
 public:
  // Opens the database before the constructor returns, so the accessors below can dereference
  // store_ without a check. The log sink made here is handed to nobody else, which keeps the
  // store's own lines out of the sinks that tests inspect.
  explicit TempStore(const Clock& clock = SystemClock::Instance()) {
    std::random_device rd;
    // create_directories accepts a folder that is already there, so keeping two stores apart, also
    // between test processes running at once, rests on the two random numbers in the name.
    dir_ = std::filesystem::temp_directory_path() / ("brasklet-executor-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    auto opened = statestore::SQLiteStore::Open((dir_ / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error), clock);
    if (!opened) throw std::runtime_error("open store: " + opened.error().Text());
    store_ = std::move(*opened);
  }
  ~TempStore() {
    // The store has to go before its folder. Members are destroyed after the destructor's body, so
    // without this reset the files would be deleted under an open database. The error_code
    // overload then keeps a failed removal from throwing out of a destructor.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  statestore::SQLiteStore& operator*() { return *store_; }
  statestore::SQLiteStore* operator->() { return store_.get(); }
  std::string Path() const { return (dir_ / "state.db").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
};

// The real store with a count of dispatch passes (each pass lists the jobs once) and, for every "running"
// written, the pass it was written in. `beforeUpdate`, when set (before the store is used), is called before
// every status update reaches the real store. Stores() hands it to an executor, with the real run logs.
class PassCountingStore final : public testsupport::ForwardingJobStore, public testsupport::ForwardingProjectStore {
 public:
  explicit PassCountingStore(statestore::RenovateJobManager& real)
      : ForwardingJobStore(real), ForwardingProjectStore(real), logs_(real) {}

  // Called without mu_ held, so it may block or call RunningWrittenInPass() itself. Nothing guards
  // the member, hence the rule to set it before other threads use the store.
  std::function<void(std::string_view project, const statestore::RenovateStatusUpdate& update)> beforeUpdate;

  ExecutorStores Stores() { return ExecutorStores(*this, *this, logs_); }

  int Passes() const { return passes_.load(); }
  // Returns a copy, which stays stable while dispatching goes on. A project with no recorded write
  // is missing from the map, and one written as running twice shows the later pass.
  std::map<std::string, int> RunningWrittenInPass() const {
    std::lock_guard lock(mu_);
    return runningInPass_;
  }

  Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) override {
    ++passes_;
    return ForwardingJobStore::ListRenovateJobsFull(ctx);
  }
  Status UpdateProjectStatus(const Context& ctx, std::string_view project, const statestore::RenovateJobIdentifier& job,
                             const statestore::RenovateStatusUpdate& update) override {
    if (update.Status == records::ProjectState::Running) {
      std::lock_guard lock(mu_);
      runningInPass_[std::string(project)] = passes_.load();
    }
    if (beforeUpdate) beforeUpdate(project, update);
    return ForwardingProjectStore::UpdateProjectStatus(ctx, project, job, update);
  }

 private:
  statestore::RunLogStore& logs_;
  std::atomic<int> passes_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> runningInPass_;  // guarded by mu_
};

// One row for both kinds of recording. A metrics observation carries neither source nor exit code,
// so its row holds an empty source and 0 there.
struct Reported {
  std::string project;
  std::string source;
  std::string outcome;
  Duration duration;
  int exitCode;
};

// Implements both interfaces so that a single object can be given to SetReporter() and
// SetRecorder(). Two lists keep the calls apart: a finished run seen by both gives one row in
// each.
class RecordingReporter final : public ResilienceReporter, public MetricsRecorder {
 public:
  void Report(std::string_view project, const resilience::Source& source, const resilience::Outcome& outcome,
              Duration duration, int exitCode) override {
    std::lock_guard lock(mu_);
    reports_.push_back({std::string(project), source.str(), outcome.str(), duration, exitCode});
  }
  void ObserveContainerDuration(std::string_view project, std::string_view outcome, Duration duration) override {
    std::lock_guard lock(mu_);
    observed_.push_back({std::string(project), "", std::string(outcome), duration, 0});
  }
  std::vector<Reported> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<Reported> Observed() const {
    std::lock_guard lock(mu_);
    return observed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reported> reports_;
  std::vector<Reported> observed_;
};

// Sets (or unsets, with nullopt) environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& name, std::optional<std::string> value) {
    // The first change of a name saves its original value; later ones leave it alone. If clearing
    // RENOVATE_TOKEN is followed by setting it to another value, the destructor still restores
    // what the process started with.
    if (!saved_.contains(name)) {
      // getenv() points into the environment, which the calls below change, so the text is copied
      // first. A variable that was unset is saved as nullopt, distinct from one that was set but
      // empty.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Matches the whole message, not a part of it, and keeps the sink's order. A record without msg
// counts as having an empty one.
inline std::vector<nlohmann::ordered_json> LinesWithMsg(const MemoryLogSink& sink, std::string_view msg) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& record : sink.Records()) {
    if (record.value("msg", "") == msg) out.push_back(record);
  }
  return out;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The steady clock is used because a change of the system time would stretch or cut the wait.
  // `done` may run many times and has to allow for that.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last look after the deadline catches a condition that came true during the final sleep, and
  // gives a zero limit one check.
  return done();
}

}  // namespace brasklet::executor::testing
