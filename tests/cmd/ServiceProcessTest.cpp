// The real brasklet binary as a process: start-up failures, the start line, and the orderly shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// Gives each test a folder of its own for the database, so that a test can tell from the files in
// it how far start-up came. The tests start from baseEnv, change single settings, run the binary
// and judge it by its exit status, its stderr and the JSON records of its log.
class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brasklet-cmd-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> baseEnv() const { return testing::ServiceEnv(dir_ / "state.db"); }

  static std::vector<nlohmann::json> records(ChildProcess& p) { return testing::LogRecords(p); }

  std::filesystem::path dir_;
};

TEST_F(ServiceProcess, MissingSettingsFailBeforeAnyLogLine) {
  // Neither the endpoint nor the token is given here, and the endpoint is the one reported. The
  // exact comparison of stderr also shows that only the first missing setting is named.
  ChildProcess p(kBinary, {}, {{"BRASKLET_SQLITE_PATH", (dir_ / "state.db").string()}});
  EXPECT_EQ(p.Wait(30s), 1);
  EXPECT_EQ(p.Stderr(), "fatal: failed to load config: BRASKLET_PLATFORM_ENDPOINT is required but not set\n");
  EXPECT_EQ(p.Stdout(), "");

  // With the endpoint present, the check gets as far as the token.
  ChildProcess noToken(kBinary, {}, {{"BRASKLET_PLATFORM_ENDPOINT", "https://forge"}});
  EXPECT_EQ(noToken.Wait(30s), 1);
  EXPECT_EQ(noToken.Stderr(),
            "fatal: failed to load config: RENOVATE_TOKEN environment variable is required but not set\n");
}

TEST_F(ServiceProcess, PollIntervalBelowTheFloorIsAnInvalidConfiguration) {
  auto env = baseEnv();
  // The update check has to be on for this test: the expected message offers switching it off as
  // the other way out.
  env["BRASKLET_CHECK_UPDATE_RUNNER_IMAGE"] = "true";
  env["BRASKLET_IMAGE_UPDATE_POLL_INTERVAL"] = "10m";
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(30s), 1);
  // The interval given as "10m" comes back in its normalised form, "10m0s".
  EXPECT_EQ(p.Stderr(),
            "invalid configuration: BRASKLET_IMAGE_UPDATE_POLL_INTERVAL=10m0s is below the 15m0s minimum floor; "
            "raise it or disable the poller with BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false\n");
  EXPECT_EQ(p.Stdout(), "");
  // The settings are refused before the store is opened, so no database file is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.db"));
}

TEST_F(ServiceProcess, UnparseableImageIsAnInvalidConfigurationWhileTheUpdateCheckIsOn) {
  auto env = baseEnv();
  // The colon announces a tag and nothing follows it, which is a malformed reference and not one
  // without a tag.
  env["BRASKLET_IMAGE"] = "ghcr.io/renovatebot/renovate:";
  env["BRASKLET_CHECK_UPDATE_RUNNER_IMAGE"] = "true";
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(30s), 1);
  EXPECT_EQ(p.Stderr(),
            "invalid configuration: invalid BRASKLET_IMAGE \"ghcr.io/renovatebot/renovate:\": imageupdate: empty tag in "
            "reference\n");
  EXPECT_EQ(p.Stdout(), "");
}

TEST_F(ServiceProcess, InvalidMetricsLabelEndsStartUpAfterTheStartLine) {
  auto env = baseEnv();
  env["BRASKLET_METRICS_PROJECT_LABEL"] = "sometimes";
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(30s), 1);
  // rfind with position 0 can only match at the very start, so a result of 0 means "starts with".
  // The rest of the message is left open.
  EXPECT_EQ(p.Stderr().rfind("fatal: invalid BRASKLET_METRICS_PROJECT_LABEL: ", 0), 0u) << p.Stderr();
  auto lines = records(p);
  // Exactly one record: this setting is checked after the start line and before any later step
  // logs something, which also fits the missing database file below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "brasklet starting");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.db"));
}

TEST_F(ServiceProcess, UnreachableEngineEndsStartUpAfterTheStoreOpened) {
  auto env = baseEnv();
  // Nothing creates this socket in the test's fresh folder, so the connection fails whether or not
  // the machine runs an Engine.
  env["DOCKER_HOST"] = "unix://" + (dir_ / "no-engine.sock").string();
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_EQ(p.Stderr().rfind("fatal: docker connectivity check failed: ", 0), 0u) << p.Stderr();
  bool opened = false;
  // Once true, the flag stays true; the line may stand anywhere in the log.
  for (const auto& r : records(p)) opened = opened || r["msg"] == "state store opened";
  EXPECT_TRUE(opened);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state.db"));
}

// A data volume that is not mounted is noticed instead of being replaced by a new, empty database.
TEST_F(ServiceProcess, AMissingDatabaseFolderEndsStartUp) {
  auto env = baseEnv();
  // The parent folder exists and this one does not, as with a mount point that was never set up.
  const auto folder = dir_ / "unmounted";
  env["BRASKLET_SQLITE_PATH"] = (folder / "renovate.db").string();
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_EQ(p.Stderr().rfind("fatal: failed to open state store: open write db: ", 0), 0u) << p.Stderr();
  // The service must not have created the folder to make the open succeed.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// An Engine that takes the connection and never answers holds the connectivity check; a signal meanwhile
// must still end the process at once.
TEST_F(ServiceProcess, ASignalDuringStartUpEndsTheProcessPromptly) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so the kernel chooses one at the bind; getsockname below tells which, for
  // DOCKER_HOST.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // the kernel completes connections; nobody ever reads or answers
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // Each signal gets a process of its own. Both runs share the folder, so the second one opens the
  // database the first one left.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto env = baseEnv();
    env["DOCKER_HOST"] = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ChildProcess p(kBinary, {}, env);
    // The store is opened before the Engine is checked, so this line tells that the check is about
    // to begin.
    ASSERT_TRUE(p.WaitForOutput("state store opened", 60s)) << p.Stdout() << p.Stderr();
    std::this_thread::sleep_for(500ms);  // into the connectivity check
    p.Signal(signal);
    // An interrupted start-up counts as a failure and ends with 1, whereas the same signal after
    // start-up leads to an orderly end with 0.
    EXPECT_EQ(p.Wait(30s), 1) << "ended promptly; stderr: " << p.Stderr();
    // The signal appears as its number, so SIGTERM gives "signal 15" and SIGINT "signal 2".
    EXPECT_EQ(p.Stderr(), "fatal: start-up interrupted by signal " + std::to_string(signal) + "\n");
    bool logged = false;
    for (const auto& r : records(p)) {
      if (r["msg"] == "received signal, shutting down") logged = r["signal"] == signal;
    }
    EXPECT_TRUE(logged);
  }
  ::close(listener);
}

// A start-up step after the executor's start fails: the process ends at once with status 1, and a Renovate
// container that runs meanwhile is left running for the next start to adopt. Stopping it is the orderly
// shutdown's business alone, and with the grace period it would hold the way out for minutes. A failure that
// start-up returns (the cron schedule, which only the scheduler parses) also closes the store on its way out;
// a listener that cannot bind ends the process where it fails.
TEST_F(ServiceProcess, AStartUpFailureAfterTheExecutorStartedLeavesContainersRunning) {
  // The test talks to the Engine directly, because the container has to exist before the service
  // starts and be inspected after it has ended.
  auto client = docker::NewClientFromEnv();
  ASSERT_TRUE(client) << client.error().Text();
  const Context ctx = Context::Background();
  // The image must already be on the Engine. The text shown on failure is the command that builds
  // it.
  ASSERT_TRUE((*client)->ImageInspect(ctx, "brasklet-test/renovate:latest")) << "scripts/test-images.sh build";
  const std::string run = std::to_string(::getpid());
  docker::ContainerCreateRequest r;
  // The process id keeps the name unique, since the Engine refuses a second container of the same
  // name.
  r.Name = "renovate-startup-failure-" + run;
  r.Image = "brasklet-test/renovate:latest";
  r.Cmd = {"renovate", "startup/sleep-300"};
  // The "brasklet/" labels present the container as a run of the executor, with its project, job
  // and start time; the last label ties it to this test process.
  r.Labels = {{"brasklet/type", "executor"},
              {"brasklet/project", "startup/sleep-300"},
              {"brasklet/job-name", "default"},
              {"brasklet/started-at", FormatRFC3339(Now())},
              {"brasklet-test/cmd-run", run}};
  r.User = "12021:0";
  r.NetworkMode = "none";
  auto created = (*client)->ContainerCreate(ctx, r);
  ASSERT_TRUE(created) << created.error().Text();
  // A failed ASSERT returns from the test, so the removal sits in a destructor. The guard is set
  // up between create and start, which means a container that fails to start is removed too. It
  // holds a reference to the client, which is declared earlier and so outlives it.
  struct removeOnExit {
    docker::DockerClient& client;
    std::string id;
    ~removeOnExit() { (void)client.ContainerRemove(Context::Background(), id, {.Force = true}); }
  } cleanup{**client, created->ID};
  ASSERT_TRUE((*client)->ContainerStart(ctx, created->ID));

  // A port held on every interface, as another instance would hold it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound on every interface, the port conflicts with the service's own bind whatever address the
  // service listens on.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Keeps the port taken for the whole loop and releases it on each way out of the test, failed
  // assertions included.
  struct closeOnExit {
    int fd;
    ~closeOnExit() { ::close(fd); }
  } closeHolder{holder};

  // An empty stderrPrefix matches any stderr, because rfind of an empty string at position 0 gives
  // 0. With storeClosed false the database files are not looked at.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string stderrPrefix;
    bool storeClosed;
  } cases[] = {
      {"cron schedule the scheduler refuses",
       {{"BRASKLET_CRON_SCHEDULE", "every now and then"}},
       "fatal: failed to add cron schedule \"every now and then\": ",
       true},
      {"HTTP port in use", {{"BRASKLET_SERVER_PORT", std::to_string(ntohs(addr.sin_port))}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder; otherwise a state.db or a write-ahead log of the case
    // before could decide the file checks below.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto env = baseEnv();
    // Ten minutes of grace against the 30 s bound below: a process that waited for the running
    // container would plainly miss it.
    env["BRASKLET_SHUTDOWN_GRACE_PERIOD"] = "600";
    // The settings of the case come last, so they replace those of the base environment.
    for (const auto& [key, value] : c.env) env[key] = value;
    ChildProcess p(kBinary, {}, env);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Wait(60s), 1) << p.Stdout() << p.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(p.Stderr().rfind(c.stderrPrefix, 0), 0u) << p.Stderr();

    std::vector<std::string> messages;
    for (const auto& line : records(p)) messages.push_back(line["msg"]);
    // This line proves that the failure came after the executor's start; without it the absence of
    // the shutdown lines below would prove nothing.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "starting docker executor"), messages.end());
    for (const char* orderly : {"stopping running containers", "stopping container", "executor stopped"}) {
      EXPECT_EQ(std::find(messages.begin(), messages.end(), orderly), messages.end()) << orderly;
    }
    if (c.storeClosed) {
      // A closed SQLite database in WAL mode leaves no write-ahead log behind.
      EXPECT_TRUE(std::filesystem::exists(dir_ / "state.db"));
      EXPECT_FALSE(std::filesystem::exists(dir_ / "state.db-wal")) << "the store was closed";
    }

    // The Engine is asked after the process has ended, so the state shown is the one the failed
    // start left behind. The log alone could not show that.
    auto info = (*client)->ContainerInspect(ctx, created->ID);
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_TRUE(info->State);
    EXPECT_EQ(info->State->Status, "running");
  }
}

TEST_F(ServiceProcess, StartsAndShutsDownInOrderOnSigterm) {
  auto env = baseEnv();
  // A value chosen by the test, so that the start line is seen to carry the setting; it is
  // compared as a JSON number, not as text.
  env["BRASKLET_PARALLELISM"] = "3";
  ChildProcess p(kBinary, {}, env);
  ASSERT_TRUE(p.WaitForOutput("waiting for signals", 60s)) << p.Stdout() << p.Stderr();
  // A second signal while the first is handled changes nothing.
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();

  auto lines = records(p);
  ASSERT_FALSE(lines.empty());
  const auto& start = lines.front();
  EXPECT_EQ(start["msg"], "brasklet starting");
  // nlohmann::json sorts keys; the raw line shows their order.
  const std::string raw = p.StdoutLines().front();
  // Quotes and colon make it match a key and not a value. A missing key gives npos, the largest
  // position, which fails a comparison when it stands on the left. "cron" stands only on the
  // right, and its value is checked below.
  auto pos = [&raw](const char* key) { return raw.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(pos("time"), pos("level"));
  EXPECT_LT(pos("level"), pos("msg"));
  EXPECT_LT(pos("msg"), pos("platform"));
  EXPECT_LT(pos("platform"), pos("endpoint"));
  EXPECT_LT(pos("endpoint"), pos("image"));
  EXPECT_LT(pos("image"), pos("parallelism"));
  EXPECT_LT(pos("parallelism"), pos("cron"));
  EXPECT_EQ(start["platform"], "forgejo");
  EXPECT_EQ(start["endpoint"], "https://forge.example/api/v1");
  EXPECT_EQ(start["parallelism"], 3);
  EXPECT_EQ(start["cron"], "0 */4 * * *");

  std::vector<std::string> shutdown;
  bool after = false;
  int received = 0;
  // From the signal line onward every message is kept, that line included, so the start-up part of
  // the log cannot satisfy the shutdown order.
  for (const auto& r : lines) {
    if (r["msg"] == "received signal, shutting down") {
      after = true;
      received++;
      EXPECT_EQ(r["signal"], 15);
    }
    if (after) shutdown.push_back(r["msg"]);
  }
  // Two signals were sent and one line is expected: the second must not begin another shutdown.
  EXPECT_EQ(received, 1);
  std::vector<std::string> expected = {"received signal, shutting down", "HTTP server stopped", "stopping cron scheduler",
                                       "scheduler stopped gracefully", "cron scheduler stopped", "executor stopped",
                                       "shutdown complete"};
  // The start-up lines come in the order the components are built.
  std::vector<std::string> all;
  for (const auto& r : lines) all.push_back(r["msg"]);
  auto at = all.begin();
  for (const char* startup : {"brasklet starting", "metrics recorder created", "resilience manager created",
                              "state store opened", "docker connectivity verified",
                              "image refresher disabled (BRASKLET_IMAGE_CACHE_TTL=0)",
                              "image update poller disabled (BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false)",
                              "adding cron schedule", "starting cron scheduler", "starting HTTP server",
                              "operator started \xe2\x80\x94 waiting for signals"}) {
    // Each search begins at the previous hit, so a line that appears only before it counts as
    // missing. After a miss the position stays where it was, and the remaining lines are still
    // checked in their own right.
    auto found = std::find(at, all.end(), startup);
    EXPECT_NE(found, all.end()) << "missing or out of order: " << startup;
    if (found != all.end()) at = found;
  }
  std::vector<std::string> seen;
  // Other messages may fall between the expected ones, so they are filtered out first. The
  // comparison then demands each expected line once and in this order; a repeated line would make
  // the lists differ.
  for (const auto& m : shutdown) {
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(p.Stdout().find("token-never-logged"), std::string::npos);
}

TEST_F(ServiceProcess, ImageRefresherIsOffUnderThePullPolicyNeverOrWithoutALifetime) {
  // The test image exists only on this Engine: a refresher that ran would ask a registry for it.
  const struct {
    std::string ttl;
    std::string line;
  } cases[] = {
      {"0", "image refresher disabled (BRASKLET_IMAGE_CACHE_TTL=0)"},
      {"24h", "image refresher disabled (BRASKLET_IMAGE_PULL_POLICY=never)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto env = baseEnv();
    env["BRASKLET_IMAGE_CACHE_TTL"] = c.ttl;
    ChildProcess p(kBinary, {}, env);
    ASSERT_TRUE(p.WaitForOutput("waiting for signals", 60s)) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();
    std::vector<std::string> messages;
    for (const auto& r : records(p)) {
      messages.push_back(r["msg"]);
      if (r["msg"] == c.line) {
        EXPECT_EQ(r["level"], "INFO");
      }
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end()) << p.Stdout();
    // The line that says "disabled" is not enough: nothing in the whole run may show that the
    // refresher started or that a supervised tick failed.
    for (const char* absent : {"image refresher started", "supervise tick error"}) {
      EXPECT_EQ(std::find(messages.begin(), messages.end(), absent), messages.end()) << absent;
    }
  }
}

TEST_F(ServiceProcess, PortInUseEndsTheServiceWithStatusOne) {
  // Hold a port on every interface, as another instance would.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port zero lets the kernel pick one; getsockname below reads the number for the service's
  // setting.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  auto env = baseEnv();
  env["BRASKLET_SERVER_PORT"] = std::to_string(port);
  ChildProcess p(kBinary, {}, env);
  // The holder is closed only after the process has ended, so the port is taken at whatever moment
  // the service tries to bind it.
  EXPECT_EQ(p.Wait(60s), 1) << p.Stdout() << p.Stderr();
  ::close(holder);
  auto lines = records(p);
  ASSERT_FALSE(lines.empty());
  // The failed bind must be the last thing logged: no orderly shutdown follows it.
  const auto& last = lines.back();
  EXPECT_EQ(last["msg"], "HTTP server exited unexpectedly");
  EXPECT_EQ(last["level"], "ERROR");
  // The text is the system's wording for EADDRINUSE. It is searched for inside the error, so words
  // around it do not matter.
  EXPECT_NE(last["error"].get<std::string>().find("address already in use"), std::string::npos) << last.dump();
}

TEST_F(ServiceProcess, CrashIsLoggedAndEndsWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under the address and thread sanitizers the expected log line and status do not apply, so the
  // test is skipped.
  GTEST_SKIP() << "sanitizer builds keep the sanitizer's own crash report";
#endif
  ChildProcess p(kBinary, {}, baseEnv());
  ASSERT_TRUE(p.WaitForOutput("waiting for signals", 60s)) << p.Stdout() << p.Stderr();
  // Sent from outside, the signal stands in for a real fault, and it comes only after the ready
  // line, when start-up is over.
  p.Signal(SIGSEGV);
  // By default SIGSEGV kills a process, which then has no exit status of its own. Status 1 means
  // that the service handled the signal and ended itself.
  EXPECT_EQ(p.Wait(30s), 1);
  auto lines = records(p);
  // The upkeep loops log their start from their own threads, which may come after the line that says the
  // start-up ended, and so after the crash line: the crash line is looked for, not taken to be the last.
  auto fatal = std::find_if(lines.begin(), lines.end(), [](const auto& line) { return line["msg"] == "fatal signal"; });
  ASSERT_NE(fatal, lines.end()) << p.Stdout();
  EXPECT_EQ((*fatal)["level"], "ERROR");
  EXPECT_EQ((*fatal)["signal"], SIGSEGV);
  EXPECT_FALSE(p.Stderr().empty());  // the stack
}

}  // namespace
}  // namespace brasklet
