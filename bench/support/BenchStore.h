// What the store-backed benchmarks share: the median statistic they report, the project names of their big
// job, and a store file in a temporary directory of its own that is removed with it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "statestore/SQLiteStore.h"

namespace brasklet::bench {

inline double percentile50(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

// "org-<i % 50>/repository-<i>" for i below count: fifty owners, as a forge of many teams has.
inline std::vector<std::string> ProjectNames(int count) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("org-{}/repository-{}", i % 50, i));
  return names;
}

class TempStore {
 public:
  // prefix names the temporary directory, so that a left-over one tells which benchmark made it.
  explicit TempStore(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    auto store = statestore::SQLiteStore::Open((dir_ / "renovate.db").string(),
                                               Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    if (!store) throw std::runtime_error(store.error().Text());
    store_ = std::move(*store);
  }
  ~TempStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  statestore::SQLiteStore& Store() { return *store_; }

  // Gives the job "default" exactly these projects.
  void Reconcile(const std::vector<std::string>& names) {
    records::RenovateJob job;
    job.Name = "default";
    if (!store_->ReconcileProjects(Context::Background(), job, names)) throw std::runtime_error("reconcile");
  }

  // Writes update to every project of the job "default".
  void UpdateAll(const statestore::RenovateStatusUpdate& update) {
    auto all = [](const records::ProjectStatus&) { return true; };
    if (!store_->UpdateProjectStatusBatched(Context::Background(), all, {"default"}, update)) {
      throw std::runtime_error("update all projects");
    }
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
};

}  // namespace brasklet::bench
