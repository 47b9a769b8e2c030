// Shared pieces of the state store tests: a temporary folder, environment variables set for one test, a clock
// that stands still, and a store opened on a real database file with its log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Logger.h"
#include "core/Time.h"
#include "statestore/SQLiteStore.h"
#include "statestore/SqliteConnection.h"
#include "support/ManualClock.h"

namespace brasklet::statestore::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brasklet-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with no value) environment variables and restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  // Unsets every variable the store reads, so the machine's environment cannot leak into a test.
  void ClearStoreVariables() {
    for (const char* name : {"BRASKLET_CRON_SCHEDULE", "BRASKLET_IMAGE", "RENOVATE_PLATFORM",
                             "BRASKLET_PLATFORM_ENDPOINT", "BRASKLET_DISCOVERY_FILTERS", "BRASKLET_DISCOVER_TOPICS",
                             "BRASKLET_SKIP_FORKS", "BRASKLET_PARALLELISM", "BRASKLET_WEBHOOK_ENABLED",
                             "BRASKLET_WEBHOOK_SECRET", "BRASKLET_HISTORY_KEEP"}) {
      Set(name, std::nullopt);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using brasklet::testing::ManualClock;

inline Time UnixSeconds(long long s) { return Time(std::chrono::seconds(s)); }

// Whether the store hands out `token` as one of the job's webhook tokens, compared exactly as the webhook
// intake compares a presented token.
inline Result<bool> HandsOutToken(WebhookCredentialStore& store, const Context& ctx, const RenovateJobIdentifier& job,
                                  std::string_view token) {
  auto tokens = store.WebhookTokens(ctx, job);
  if (!tokens) return Fail(tokens.error());
  return std::find(tokens->begin(), tokens->end(), token) != tokens->end();
}

// A test fixture with a fresh database folder, a cleared environment and captured log lines.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { env.ClearStoreVariables(); }

  std::unique_ptr<SQLiteStore> OpenStore(const Clock& clock = SystemClock::Instance()) {
    auto store = SQLiteStore::Open(dbPath, Logger(sink, LogLevel::Debug), clock);
    if (!store) ADD_FAILURE() << "open store: " << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  // A separate read-write connection for looking at and arranging rows directly.
  SqliteConnection Raw() {
    auto conn = SqliteConnection::Open(dbPath, SqliteConnection::Mode::ReadWrite);
    if (!conn) throw std::runtime_error(conn.error().Text());
    return std::move(*conn);
  }
  void Exec(const std::string& sql) {
    auto conn = Raw();
    auto st = conn.Exec(sql);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The first column of the first row of a query, NULL as "<null>".
  std::string Query(const std::string& sql) {
    auto conn = Raw();
    auto stmt = conn.Prepare(sql);
    if (!stmt) return "<error: " + stmt.error().Text() + ">";
    auto row = stmt->Step();
    if (!row || !*row) return "<no row>";
    return stmt->IsNull(0) ? "<null>" : stmt->Text(0);
  }
  std::vector<nlohmann::ordered_json> LogsWithMessage(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink->Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  ScopedEnv env;
  TempDir dir;
  std::string dbPath = dir.File("renovate.db");
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  Context ctx = Context::Background();
};

}  // namespace brasklet::statestore::testing
