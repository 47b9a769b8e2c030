// The database file itself: who may read it, how large its WAL stays, the journal mode it must run in, what
// a log line shows of the webhook secret, two processes opening one new database, and the schema upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "statestore/Migrations.h"
#include "statestore/StoreHelpers.h"
#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using testing::StoreTest;
using ::testing::HasSubstr;

unsigned permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The database holds the webhook secret: no one but its owner may read it, nor its -wal and -shm.
TEST_F(StoreTest, NewDatabaseFilesAreOwnerOnly) {
  mode_t old = ::umask(022);
  auto store = OpenStore();
  ::umask(old);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSetting("probe", "x"));  // the WAL exists once something was written
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(std::filesystem::exists(dbPath + suffix));
    EXPECT_EQ(permissions(dbPath + suffix), 0600u);
  }
}

// A large run log must not leave a WAL of its size behind for good.
TEST_F(StoreTest, TheWalShrinksAfterALargeLog) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const std::string big(24 << 20, 'x');
  ASSERT_TRUE(store->StoreProjectLogs(ctx, {"default"}, "org/app", big));
  EXPECT_GE(fileSize(dbPath + "-wal"), 24u << 20);
  // The automatic checkpoint has copied the log into the database; the next writes start the WAL over.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->SetSetting("probe", std::to_string(i)));
  EXPECT_LE(fileSize(dbPath + "-wal"), 8u << 20);
}

TEST_F(StoreTest, AJournalModeOtherThanWalFailsTheOpening) {
  // An in-memory database answers "memory" to the WAL request, as a file system without shared memory
  // answers with the mode it keeps.
  auto store = SQLiteStore::Open(":memory:", Logger(sink, LogLevel::Debug));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Text(), HasSubstr("open write db: journal mode WAL could not be set"));
  EXPECT_THAT(store.error().Text(), HasSubstr("\"memory\""));
}

struct MaskCase {
  const char* secret;
  const char* masked;
};

class SecretMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SecretMask, EachTokenIsMaskedOnItsOwn) { EXPECT_EQ(maskSecretList(GetParam().secret), GetParam().masked); }

INSTANTIATE_TEST_SUITE_P(
    Secrets, SecretMask,
    ::testing::Values(
        // From 24 characters on the ends are shown; below, only the length and a short fingerprint, since ends
        // of four characters would give away much of a short secret.
        MaskCase{"0123456789abcdefghijklmn", "0123...klmn"},
        MaskCase{"0123456789abcdefghijklm", "****(23 chars sha256:575f3112)"},
        MaskCase{"0123456789abcdef", "****(16 chars sha256:9f9f5111)"},
        MaskCase{"123456789", "****(9 chars sha256:15e2b0d3)"},
        // Each token on its own: the ends of the whole text would show half of each.
        MaskCase{"shorttok1,shorttok2", "****(9 chars sha256:84d57f34),****(9 chars sha256:8d9932aa)"},
        MaskCase{"tiny, 0123456789abcdefghijklmn ,", "****(4 chars sha256:8950abfd),0123...klmn"},
        MaskCase{"short", "****(5 chars sha256:f9b0078b)"}));

TEST_F(StoreTest, TheLoggedSecretMasksEveryToken) {
  { ASSERT_TRUE(OpenStore()); }
  Exec("UPDATE settings SET value = 'first-token-1,second-token-2' WHERE key = 'webhook_secret'");
  sink->Clear();
  ASSERT_TRUE(OpenStore());
  auto lines = LogsWithMessage("webhook secret active");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["secret"], "****(13 chars sha256:10985aee),****(14 chars sha256:2e37f398)");
}

// Several processes starting on one new database at once: each migration and the default job are applied
// once, and every process opens.
TEST_F(StoreTest, SeveralOpenersOfOneNewDatabaseAllSucceed) {
  constexpr int kRounds = 4;
  constexpr int kOpeners = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.File(fmt::format("shared-{}.db", round));
    std::vector<std::future<Result<std::unique_ptr<SQLiteStore>>>> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.push_back(std::async(std::launch::async, [&] {
        return SQLiteStore::Open(path, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
      }));
    }
    std::vector<std::unique_ptr<SQLiteStore>> stores;
    for (auto& opener : openers) {
      auto store = opener.get();
      ASSERT_TRUE(store) << store.error().Text();
      stores.push_back(std::move(*store));
    }
    auto jobs = stores.front()->ListRenovateJobs(ctx);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->size(), 1u);
    // Every process holds the one secret that is stored.
    auto secret = stores.front()->GetSetting("webhook_secret");
    ASSERT_TRUE(secret && *secret);
    for (auto& store : stores) {
      auto valid = testing::HandsOutToken(*store, ctx, {"default"}, **secret);
      EXPECT_TRUE(valid && *valid);
    }
  }
}

// A database of the first schema version, with projects, reaches the current version without losing a row;
// its projects start without a re-run request.
TEST_F(StoreTest, AnOldDatabaseGainsTheRerunColumnAndKeepsItsProjects) {
  {
    auto conn = Raw();
    ASSERT_TRUE(RunMigrations(conn, Migrations().first(1)));
    ASSERT_TRUE(conn.Exec("INSERT INTO renovate_jobs (name) VALUES ('old');"
                          "INSERT INTO projects (job_name, full_name, status) VALUES ('old', 'org/a', 'running'),"
                          "('old', 'org/b', 'completed');"));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(Query("SELECT MAX(version) FROM schema_migrations"), "11");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM projects WHERE rerun_requested = 0"), "2");
  RenovateStatusUpdate trigger;
  trigger.Status = records::ProjectState::Scheduled;
  ASSERT_TRUE(store->UpdateProjectStatus(ctx, "org/a", {"old"}, trigger));
  EXPECT_EQ(Query("SELECT status || ' ' || rerun_requested FROM projects WHERE full_name = 'org/a'"), "running 1");
}

}  // namespace
}  // namespace brasklet::statestore
