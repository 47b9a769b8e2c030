// Two brasklet processes on one Docker Engine, each with its own database, holding projects of the same
// names: each runs, adopts after a restart and stops only its own containers; a container of an older
// version (without the instance label) is adopted by the instance whose store holds its project and left
// alone, reported, by the other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Context.h"
#include "core/Time.h"
#include "docker/DockerClient.h"
#include "support/Process.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::ChildProcess;

const std::string kBinary = std::string(BRASKLET_BINARY_DIR) + "/brasklet";
constexpr const char* kImage = "brasklet-test/renovate:latest";
// Project names shared by the two stores and the checks: this one is put into both databases, so
// only the instance label tells the two containers apart, while the legacy one goes into A's
// database alone.
constexpr const char* kShared = "shared/sleep-300";
constexpr const char* kLegacy = "legacy/sleep-300";

class InstanceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brasklet-instances-" + run_);
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
    auto client = docker::NewClientFromEnv();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    // This test does not build the image itself, so a missing one fails here, with the command to
    // run as the message, and not later as a wait that times out.
    ASSERT_TRUE(client_->ImageInspect(ctx_, kImage)) << "scripts/test-images.sh build";
  }

  void TearDown() override {
    // Only what this test made: containers named by its instances or carrying its marker, and its volumes.
    for (const auto& selector : {"brasklet/instance=" + instanceA_, "brasklet/instance=" + instanceB_,
                                 "brasklet-test/cmd-run=" + run_}) {
      // instanceB_ stays empty until the test has read it from B's database. A failure before that
      // leaves "brasklet/instance=" with nothing after the sign, which names no instance, so that
      // selector is skipped.
      if (selector.ends_with("=")) continue;
      auto listed = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {selector}}}});
      if (!listed) continue;
      for (const auto& c : *listed) (void)client_->ContainerRemove(ctx_, c.ID, {.Force = true});
    }
    // The volumes go after the containers, because Docker refuses to remove a volume that a
    // container still uses, even with -f.
    std::string rm = "docker volume rm -f brasklet-instances-cache-" + run_ + " brasklet-instances-cb-" + run_ +
                     " >/dev/null 2>&1";
    (void)std::system(rm.c_str());
    std::filesystem::remove_all(dir_);
  }

  // Settings for the process that uses database `which` ("a" or "b"). Both processes get the same
  // two cache volumes, so the database and the instance name are what separates them. An empty
  // `instance` adds no BRASKLET_INSTANCE, which makes the service find a name by itself.
  std::map<std::string, std::string> env(const std::string& which, const std::string& instance) const {
    auto e = testing::ServiceEnv(db(which));
    e.insert({
        {"BRASKLET_CONTAINER_NETWORK", "none"},
        {"BRASKLET_CACHE_VOLUME", "brasklet-instances-cache-" + run_},
        {"BRASKLET_CONTAINERBASE_CACHE_VOLUME", "brasklet-instances-cb-" + run_},
        {"BRASKLET_SHUTDOWN_GRACE_PERIOD", "1"},
    });
    if (!instance.empty()) e["BRASKLET_INSTANCE"] = instance;
    return e;
  }

  std::string db(const std::string& which) const { return (dir_ / which / "state.db").string(); }

  // Writes through a second connection while the service has the same database open; the busy
  // timeout waits up to 5 s for a lock the service holds, where SQLite would otherwise fail at
  // once.
  void sql(const std::string& which, const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db(which).c_str(), &handle), SQLITE_OK);
    sqlite3_busy_timeout(handle, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << statement << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  }

  // Gives the first column of the result as text. The callback overwrites `out` on each row, so
  // the last row wins; no row, a NULL and a failed statement all give an empty string. It uses
  // EXPECT because gtest's ASSERT macros need a function returning void.
  std::string query(const std::string& which, const std::string& statement) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db(which).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(handle, 5000);
    std::string out;
    sqlite3_exec(
        handle, statement.c_str(),
        [](void* sink, int, char** values, char**) {
          *static_cast<std::string*>(sink) = values[0] ? values[0] : "";
          // Anything but 0 would make sqlite3_exec stop with SQLITE_ABORT.
          return 0;
        },
        &out, nullptr);
    sqlite3_close(handle);
    return out;
  }

  // The values of `key` of the log lines with message `msg`.
  static std::multiset<std::string> attributes(ChildProcess& p, const std::string& msg, const std::string& key) {
    // A multiset keeps repeats, so comparing it with an exact set of values also fails when a
    // message was logged twice for one container. A matching line without `key` counts as an empty
    // string. Each non-empty line must be JSON, since parse throws on anything else.
    std::multiset<std::string> out;
    for (const auto& line : p.StdoutLines()) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line);
      if (record.value("msg", "") == msg) out.insert(record.value(key, ""));
    }
    return out;
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    // One last check after the deadline, so a condition that became true during the final 200 ms
    // sleep still counts.
    return done();
  }

  // The container of `project` labelled with `instance`.
  std::string containerOf(const std::string& project, const std::string& instance) {
    auto listed = client_->ContainerList(
        ctx_, {.All = true, .Filters = {{"label", {"brasklet/project=" + project, "brasklet/instance=" + instance}}}});
    EXPECT_TRUE(listed);
    // Exactly one is expected: none means the instance did not run the project, two that it ran it
    // twice. Either way the failure is recorded and the caller gets an empty ID.
    EXPECT_EQ(listed ? listed->size() : 0u, 1u) << project << " of " << instance;
    return listed && listed->size() == 1 ? (*listed)[0].ID : std::string();
  }

  std::string state(const std::string& id) {
    auto info = client_->ContainerInspect(ctx_, id);
    // A failed inspect also reads as "gone", so a check that the state is not "running" accepts a
    // removed container as well as a stopped one.
    return info && info->State ? info->State->Status : std::string("gone");
  }

  // Must stay declared before instanceA_, whose initializer uses it: members are initialized in
  // declaration order.
  const std::string run_ = std::to_string(::getpid());
  const Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  std::shared_ptr<docker::DockerClient> client_;
  std::string instanceA_ = "cmd-test-a-" + run_;
  std::string instanceB_;  // made by B and kept in its database
};

TEST_F(InstanceProcess, TwoInstancesOnOneEngineRunAdoptAndStopOnlyTheirOwn) {
  auto a = std::make_unique<ChildProcess>(kBinary, std::vector<std::string>{}, env("a", instanceA_));
  auto b = std::make_unique<ChildProcess>(kBinary, std::vector<std::string>{}, env("b", ""));
  ASSERT_TRUE(a->WaitForOutput("waiting for signals", 60s)) << a->Stdout() << a->Stderr();
  ASSERT_TRUE(b->WaitForOutput("waiting for signals", 60s)) << b->Stdout() << b->Stderr();
  instanceB_ = query("b", "SELECT value FROM settings WHERE key = 'instance_name'");
  // 25 characters are the 9 of "brasklet-" plus 16 lowercase hexadecimal digits, which the search
  // from index 9 checks.
  ASSERT_EQ(instanceB_.size(), 25u) << instanceB_;
  EXPECT_TRUE(instanceB_.starts_with("brasklet-")) << instanceB_;
  EXPECT_EQ(instanceB_.find_first_not_of("0123456789abcdef", 9), std::string::npos) << instanceB_;
  EXPECT_EQ(attributes(*b, "starting docker executor", "instance"), std::multiset<std::string>{instanceB_});
  EXPECT_EQ(attributes(*a, "starting docker executor", "instance"), std::multiset<std::string>{instanceA_});
  EXPECT_EQ(query("a", "SELECT COUNT(*) FROM settings WHERE key = 'instance_name'"), "0") << "a configured name is not stored";

  // The same project in both stores; A's also holds the project of a container an older version left running.
  sql("a", std::string("INSERT INTO projects (job_name, full_name, status) VALUES ('default', '") + kShared +
               "', 'scheduled'), ('default', '" + kLegacy + "', 'running')");
  sql("b", std::string("INSERT INTO projects (job_name, full_name, status) VALUES ('default', '") + kShared +
               "', 'scheduled')");
  docker::ContainerCreateRequest legacy;
  legacy.Name = "renovate-legacy-" + run_;
  legacy.Image = kImage;
  legacy.Cmd = {"renovate", kLegacy};
  // Without a brasklet/instance label, so neither process can tell the owner from the container
  // itself; the project label has to be matched against the stores. The last label is the marker
  // by which TearDown finds this container.
  legacy.Labels = {{"brasklet/type", "executor"},
                   {"brasklet/project", kLegacy},
                   {"brasklet/job-name", "default"},
                   {"brasklet/started-at", FormatRFC3339(Now())},
                   {"brasklet-test/cmd-run", run_}};
  legacy.User = "12021:0";
  legacy.NetworkMode = "none";
  auto created = client_->ContainerCreate(ctx_, legacy);
  ASSERT_TRUE(created) << created.error().Text();
  const std::string legacyID = created->ID;
  ASSERT_TRUE(client_->ContainerStart(ctx_, legacyID));

  // Each runs its own: one container per instance for the one project name.
  ASSERT_TRUE(a->WaitForOutput("container started", 60s)) << a->Stdout();
  ASSERT_TRUE(b->WaitForOutput("container started", 60s)) << b->Stdout();
  const std::string sharedA = containerOf(kShared, instanceA_);
  const std::string sharedB = containerOf(kShared, instanceB_);
  // containerOf only records its failures, so the test has to stop here before it goes on with an
  // empty ID.
  ASSERT_FALSE(sharedA.empty() || sharedB.empty());
  EXPECT_EQ(query("a", std::string("SELECT status FROM projects WHERE full_name = '") + kShared + "'"), "running");
  EXPECT_EQ(query("b", std::string("SELECT status FROM projects WHERE full_name = '") + kShared + "'"), "running");

  // Both die with their containers running and start again: each adopts only its own.
  a->Signal(SIGKILL);
  b->Signal(SIGKILL);
  // Both must have ended before their successors start, or two processes would work on one
  // database.
  a->Wait(30s);
  b->Wait(30s);
  a = std::make_unique<ChildProcess>(kBinary, std::vector<std::string>{}, env("a", instanceA_));
  // Again without a configured name: B can recognise its container only if it comes up with the
  // same name as before.
  b = std::make_unique<ChildProcess>(kBinary, std::vector<std::string>{}, env("b", ""));
  const std::string warned = "leaving alone a container whose project this instance does not hold";
  // Tests running beside this one may leave containers of their own without an instance label on the
  // Engine, which both instances rightly leave alone too: only this test's containers are looked at.
  auto ours = [&](const std::multiset<std::string>& ids) {
    std::multiset<std::string> out;
    for (const auto& id : ids) {
      // The adoption and warning lines carry the first 12 characters of the container ID, so the
      // full IDs are cut to that length before comparing.
      if (id == legacyID.substr(0, 12) || id == sharedA.substr(0, 12) || id == sharedB.substr(0, 12)) out.insert(id);
    }
    return out;
  };
  // Waits for the least that must appear: two adoptions by A (shared and legacy), one by B, and
  // B's warning about the legacy container. The exact comparisons below then catch anything beyond
  // that, such as A adopting B's container.
  ASSERT_TRUE(waitFor(
      [&] {
        return attributes(*a, "re-adopted orphan container", "container").size() >= 2 &&
               !attributes(*b, "re-adopted orphan container", "container").empty() &&
               !ours(attributes(*b, warned, "container")).empty();
      },
      120s))
      << a->Stdout() << b->Stdout();
  EXPECT_EQ(attributes(*a, "re-adopted orphan container", "container"),
            (std::multiset<std::string>{sharedA.substr(0, 12), legacyID.substr(0, 12)}));
  EXPECT_EQ(attributes(*b, "re-adopted orphan container", "container"),
            std::multiset<std::string>{sharedB.substr(0, 12)})
      << "B's name, made once, is kept in its database";
  EXPECT_EQ(ours(attributes(*b, warned, "container")), std::multiset<std::string>{legacyID.substr(0, 12)});
  EXPECT_TRUE(ours(attributes(*a, warned, "container")).empty());

  // A stops what it runs, and only that; B hears of no exit but its own.
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(60s), 0) << a->Stderr();
  EXPECT_NE(state(sharedA), "running");
  EXPECT_NE(state(legacyID), "running");
  EXPECT_EQ(state(sharedB), "running");
  // Killed through the Engine and not by B, so B has to learn of the exit by itself and record the
  // project as failed.
  ASSERT_TRUE(client_->ContainerKill(ctx_, sharedB, "SIGKILL"));
  ASSERT_TRUE(waitFor([&] { return !attributes(*b, "container exited", "container").empty(); }, 30s)) << b->Stdout();
  // This message carries the full ID, unlike the adoption lines. A's two containers stopped
  // earlier, so had B taken their exits for its own, they would be in this set too.
  EXPECT_EQ(attributes(*b, "container exited", "container"), std::multiset<std::string>{sharedB});
  EXPECT_EQ(query("a", std::string("SELECT status FROM projects WHERE full_name = '") + kShared + "'"), "running")
      << "A's run is left for A's next start to finish, not recorded by B";
  EXPECT_EQ(query("b", std::string("SELECT status FROM projects WHERE full_name = '") + kShared + "'"), "failed");
  EXPECT_EQ(query("b", std::string("SELECT COUNT(*) FROM projects WHERE full_name = '") + kLegacy + "'"), "0");
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(60s), 0) << b->Stderr();
  // "exited" and not merely "not running": had B removed the container, state() would give "gone".
  EXPECT_EQ(state(sharedA), "exited") << "B removed nothing of A's";
}

}  // namespace
}  // namespace brasklet
