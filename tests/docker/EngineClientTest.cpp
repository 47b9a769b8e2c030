// Tests of the Docker Engine client against the real local Engine, the stand-in Renovate image and the local
// registry that scripts/test-images.sh provides (the CTest fixture "docker_engine" runs it first). Nothing
// here reaches an outside registry; every container, tag and volume made here is removed again.
#include "docker/DockerClient.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <future>
#include <thread>

#include "docker/Demultiplexer.h"
#include "docker/EngineClient.h"

namespace brasklet::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creating a container does not pull: an image the Engine lacks gives "not found". This tag must
// therefore exist before any test runs, and SetUpTestSuite checks for it.
constexpr std::string_view kImage = "brasklet-test/renovate:latest";
// Holds no tag, so tests append ":tag" or "@digest" themselves. Registry() spells out the same
// host and port, so the two must change together.
constexpr std::string_view kRegistryRepo = "127.0.0.1:5000/brasklet-test/renovate";

// Building a client sends nothing to the Engine, so the client returned here has no negotiated API
// version until its first request.
std::shared_ptr<DockerClient> Client() {
  auto client = NewClient(ClientConfig{});
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: in process 4711 the first two calls with "list" give "list-4711-1" and
// "list-4711-2".
std::string Unique(std::string_view prefix) {
  static int counter = 0;
  return fmt::format("{}-{}-{}", prefix, ::getpid(), ++counter);
}

// A container of the stand-in image, removed (forced) when the test ends.
class TestContainer {
 public:
  // Creates the container but does not start it; each test does that when it is ready. A
  // constructor cannot use ASSERT_*, so a failed creation is only recorded and leaves ID() empty
  // while the test carries on.
  TestContainer(DockerClient& client, std::string repo, std::map<std::string, std::string> labels = {},
                std::vector<std::string> binds = {})
      : client_(client) {
    ContainerCreateRequest req;
    req.Name = Unique("brasklet-client-test");
    req.Image = std::string(kImage);
    req.Cmd = {"renovate", std::move(repo)};
    req.Env = {"RENOVATE_BASE_DIR=/tmp/renovate", "RENOVATE_LOG_FORMAT=json"};
    req.Labels = std::move(labels);
    // The "id" step prints exactly this value, and RunsAContainerToItsExit compares it with the
    // log, so a change here must be made there too.
    req.User = "12021:0";
    req.Binds = std::move(binds);
    req.NetworkMode = "bridge";
    auto created = client_.ContainerCreate(Context::Background(), req);
    EXPECT_TRUE(created) << created.error().Text();
    if (created) id_ = created->ID;
    name_ = req.Name;
  }
  ~TestContainer() {
    // Uses a background context because the test's own may have ended by now. The result is
    // dropped because some tests have already removed the container, which makes this call fail
    // with "not found".
    if (!id_.empty()) (void)client_.ContainerRemove(Context::Background(), id_, {.Force = true});
  }
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }

 private:
  // A reference, so the client must outlive the container. In the tests it belongs to the fixture,
  // which is destroyed after the locals of the test body.
  DockerClient& client_;
  std::string id_;
  std::string name_;
};

struct Output {
  std::string out;
  std::string err;
};

// Blocks until the stream ends. For a followed log that means until the container exits or the
// context given to ContainerLogs ends.
Result<Output> Demux(ReadCloser& stream) {
  Output o;
  auto st = Demultiplex(
      stream,
      [&](std::string_view p) -> Status {
        o.out.append(p);
        return {};
      },
      [&](std::string_view p) -> Status {
        o.err.append(p);
        return {};
      });
  // Text collected before the error is discarded, so a cancelled follow yields only its error and
  // not a partial Output.
  if (!st) return Fail(st.error());
  return o;
}

class EngineClientTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The Engine is checked before the image so that the message
  // names the thing that is really absent.
  static void SetUpTestSuite() {
    auto client = NewClient(ClientConfig{});
    ASSERT_TRUE(client);
    auto ping = (*client)->Ping(Context::Background());
    ASSERT_TRUE(ping) << "no Docker Engine: run scripts/test-images.sh (" << ping.error().Text() << ")";
    auto image = (*client)->ImageInspect(Context::Background(), kImage);
    ASSERT_TRUE(image) << "no test image: run scripts/test-images.sh (" << image.error().Text() << ")";
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with a client that
  // has not negotiated yet. PingNegotiatesTheLowerVersion depends on this.
  std::shared_ptr<DockerClient> client_ = Client();
};

// Compared as text, "1.100" would sort before "1.45" and "1.9" after it, so both of those cases
// would give the wrong answer. In the "2.0" case the major number decides, although minor 0 is
// below 45.
TEST(APIVersionTest, LowerVersionComparesNumerically) {
  EXPECT_EQ(LowerAPIVersion("1.41", "1.45"), "1.41");
  EXPECT_EQ(LowerAPIVersion("1.52", "1.45"), "1.45");
  EXPECT_EQ(LowerAPIVersion("1.100", "1.45"), "1.45");
  EXPECT_EQ(LowerAPIVersion("1.9", "1.45"), "1.9");
  EXPECT_EQ(LowerAPIVersion("2.0", "1.45"), "1.45");
}

TEST(ClientConfigTest, ReadsTheDockerEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::string version;
    bool tls;
    std::string certPath;
  };
  // With nothing set, the host is the local socket and TLS is off. With TLS on, DOCKER_CERT_PATH
  // names the certificate directory, and without it the directory is ".docker" under HOME.
  const Case cases[] = {
      {{}, "unix:///var/run/docker.sock", "", false, ""},
      {{{"DOCKER_HOST", "tcp://10.0.0.1:2376"}, {"DOCKER_API_VERSION", "1.41"}}, "tcp://10.0.0.1:2376", "1.41",
       false, ""},
      {{{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}},
       "tcp://h:2376", "", true, "/certs"},
      {{{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}}, "tcp://h:2376", "",
       true, "/home/u/.docker"},
  };
  const char* names[] = {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "HOME"};
  // The values are copied because later setenv calls may invalidate the pointers from getenv. The
  // optional tells a variable that was unset from one that was set to an empty string, so each can
  // be restored as it was.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  for (const auto& c : cases) {
    // Clears all five names first, so neither the caller's environment nor the previous case leaks
    // in. Otherwise "/certs" from the third case would still be set in the fourth and hide the
    // fallback to HOME.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto config = ClientConfigFromEnv();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Host, c.host);
    EXPECT_EQ(config->APIVersion, c.version);
    EXPECT_EQ(config->TLS, c.tls);
    if (c.tls) {
      EXPECT_EQ(config->CertPath, c.certPath);
    }
  }
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

// The refusal comes from NewClient itself, before any request. The list covers two unsupported
// schemes, two supported schemes with nothing after them, and a bare path without a scheme.
TEST(ClientConfigTest, RefusesHostsItCannotReach) {
  for (const char* host : {"ssh://user@host", "npipe:////./pipe/docker_engine", "unix://", "tcp://", "/var/run/x"}) {
    auto client = NewClient(ClientConfig{.Host = host});
    EXPECT_FALSE(client) << host;
  }
}

TEST(ClientConfigTest, UnreachableEngineIsANetworkError) {
  // A well-formed host is accepted even when nothing listens there; the failure appears only with
  // the first request.
  auto client = NewClient(ClientConfig{.Host = "unix:///nonexistent/docker.sock"});
  ASSERT_TRUE(client);
  auto ping = (*client)->Ping(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().HasKind(ErrorKind::Network));
  EXPECT_THAT(ping.error().Text(), StartsWith("cannot connect to the Docker Engine at unix:///nonexistent/docker.sock"));
  auto list = (*client)->ContainerList(Context::Background(), {});
  EXPECT_FALSE(list);
}

TEST_F(EngineClientTest, PingNegotiatesTheLowerVersion) {
  // An empty version means "not negotiated yet".
  EXPECT_EQ(client_->APIVersion(), "");
  auto ping = client_->Ping(Context::Background());
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_FALSE(ping->APIVersion.empty());
  // Holds for any Engine: a newer one than the client knows gives kMaxAPIVersion, an older one
  // gives its own version.
  EXPECT_EQ(client_->APIVersion(), LowerAPIVersion(ping->APIVersion, kMaxAPIVersion));

  // A first request without a ping negotiates on its own: this Engine refuses versions above its own.
  auto fresh = Client();
  auto list = fresh->ContainerList(Context::Background(), {});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(fresh->APIVersion(), client_->APIVersion());
}

TEST_F(EngineClientTest, FixedVersionIsUsedAsGiven) {
  auto fixed = NewClient(ClientConfig{.APIVersion = "1.40"});
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->APIVersion(), "1.40");
  EXPECT_TRUE((*fixed)->ContainerList(Context::Background(), {}));

  // A configured version is not lowered to what the Engine supports, so the request goes out with
  // it and the refusal is the Engine's own answer, as the message prefix shows.
  auto tooNew = NewClient(ClientConfig{.APIVersion = "9.99"});
  ASSERT_TRUE(tooNew);
  auto list = (*tooNew)->ContainerList(Context::Background(), {});
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Text(), StartsWith("Error response from daemon: "));
}

TEST_F(EngineClientTest, RunsAContainerToItsExit) {
  const std::map<std::string, std::string> labels = {{"brasklet/type", "client-test"}, {"brasklet/project", "a/b"}};
  TestContainer c(*client_, "test/stdout-2+stderr-2+id+exit-3", labels);
  ASSERT_FALSE(c.ID().empty());
  auto ctx = Context::Background();

  auto created = client_->ContainerInspect(ctx, c.ID());
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->ID, c.ID());
  // The Engine reports container names with a leading slash, although the create request gives
  // them without one.
  EXPECT_EQ(created->Name, "/" + c.Name());
  EXPECT_EQ(created->Labels, labels);
  ASSERT_TRUE(created->State);
  EXPECT_EQ(created->State->Status, "created");

  ASSERT_TRUE(client_->ContainerStart(ctx, c.ID()));
  // A container that was only created already counts as not running, so the wait has to follow the
  // start. If the container has exited in the meantime, the wait simply returns its exit code.
  auto waited = client_->ContainerWait(ctx, c.ID(), "not-running");
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(waited->StatusCode, 3);

  auto exited = client_->ContainerInspect(ctx, c.ID());
  ASSERT_TRUE(exited);
  ASSERT_TRUE(exited->State);
  EXPECT_EQ(exited->State->Status, "exited");
  EXPECT_FALSE(exited->State->Running);
  EXPECT_EQ(exited->State->ExitCode, 3);

  // Default options ask for both streams without following. The container has exited by now, so
  // the log is complete when it is read.
  auto logs = client_->ContainerLogs(ctx, c.ID(), {});
  ASSERT_TRUE(logs) << logs.error().Text();
  auto output = Demux(**logs);
  ASSERT_TRUE(output) << output.error().Text();
  const std::string repo = "test/stdout-2+stderr-2+id+exit-3";
  // Doubled braces are how fmt writes a literal brace, and {0} puts the one argument into both
  // JSON lines. The last line comes from the "id" step.
  EXPECT_EQ(output->out, fmt::format("{{\"level\":30,\"msg\":\"stand-in line 1 of 2\",\"repository\":\"{0}\"}}\n"
                                     "{{\"level\":30,\"msg\":\"stand-in line 2 of 2\",\"repository\":\"{0}\"}}\n"
                                     "12021:0\n",
                                     repo));
  EXPECT_EQ(output->err, fmt::format("stand-in renovate: {}\nstand-in warning 1 of 2\nstand-in warning 2 of 2\n", repo));

  // Only stdout when asked for only stdout.
  auto onlyOut = client_->ContainerLogs(ctx, c.ID(), {.Stdout = true, .Stderr = false});
  ASSERT_TRUE(onlyOut);
  auto outOnly = Demux(**onlyOut);
  ASSERT_TRUE(outOnly);
  EXPECT_EQ(outOnly->out, output->out);
  EXPECT_EQ(outOnly->err, "");

  ASSERT_TRUE(client_->ContainerRemove(ctx, c.ID(), {.Force = true}));
  auto gone = client_->ContainerInspect(ctx, c.ID());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound()));
  // Removing twice is an error and not a silent success, so callers that may race with another
  // removal must accept ErrNotFound.
  auto again = client_->ContainerRemove(ctx, c.ID(), {.Force = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotFound()));
}

TEST_F(EngineClientTest, ReplaysAWholeFixtureLogThroughTheDemultiplexer) {
  TestContainer c(*client_, "test/fixture-v44-mockgitea-run1-debug");
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->ContainerStart(ctx, c.ID()));
  auto waited = client_->ContainerWait(ctx, c.ID(), "not-running");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->StatusCode, 0);
  auto logs = client_->ContainerLogs(ctx, c.ID(), {});
  ASSERT_TRUE(logs);
  auto output = Demux(**logs);
  ASSERT_TRUE(output) << output.error().Text();
  std::ifstream fixture(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/v44-mockgitea-run1-debug.jsonl",
                        std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  // A fixture file that cannot be opened reads as an empty string. This check reports that instead
  // of letting an empty log match it.
  ASSERT_GT(expected.size(), 100000u);
  // Compared as a bool so that a mismatch prints the two sizes and not both whole logs.
  EXPECT_TRUE(output->out == expected) << "stdout differs from the fixture (" << output->out.size() << " vs "
                                       << expected.size() << " bytes)";
}

TEST_F(EngineClientTest, FollowedLogsLastUntilTheContainerExits) {
  TestContainer c(*client_, "test/stdout-1+sleep-2+stdout-1");
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->ContainerStart(ctx, c.ID()));
  auto logs = client_->ContainerLogs(ctx, c.ID(), {.Follow = true});
  ASSERT_TRUE(logs) << logs.error().Text();
  auto output = Demux(**logs);
  ASSERT_TRUE(output) << output.error().Text();
  // This alone would pass with just the first line, since both lines have the same text; the
  // newline count below proves that the second one arrived.
  EXPECT_THAT(output->out, HasSubstr("stand-in line 1 of 1"));
  // The second line comes two seconds later: the stream stayed open for it.
  EXPECT_EQ(std::ranges::count(output->out, '\n'), 2);
  auto state = client_->ContainerInspect(ctx, c.ID());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->State->Running);
}

TEST_F(EngineClientTest, FollowedLogsEndPromptlyWhenTheContextEnds) {
  TestContainer c(*client_, "test/stdout-1+sleep-60");
  ASSERT_TRUE(client_->ContainerStart(Context::Background(), c.ID()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Only the log stream is tied to the cancellable context. The container was started with a
  // background context, and cancelling does not stop it.
  auto logs = client_->ContainerLogs(ctx, c.ID(), {.Follow = true});
  ASSERT_TRUE(logs) << logs.error().Text();
  // The thread reads through references to locals. The future is declared after the stream, so its
  // destructor, which waits for the thread, runs before the stream is destroyed.
  auto reader = std::async(std::launch::async, [&] { return Demux(**logs); });
  ASSERT_EQ(reader.wait_for(1s), std::future_status::timeout);  // still following
  auto started = std::chrono::steady_clock::now();
  cancel();
  // Checked before get(), which would block without limit if the cancel had no effect.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto result = reader.get();
  ASSERT_FALSE(result);
  // A cancelled follow must end with an error. A normal end would look the same as the container
  // having exited.
  EXPECT_TRUE(Is(result.error(), Context::ErrCanceled()));
}

TEST_F(EngineClientTest, StopKillsAfterTheTimeoutAndKillNeedsARunningContainer) {
  TestContainer c(*client_, "test/sleep-60");
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->ContainerStart(ctx, c.ID()));
  // The stand-in is PID 1 and ignores the stop signal, so the Engine kills it when the timeout passes.
  ASSERT_TRUE(client_->ContainerStop(ctx, c.ID(), 1));
  auto stopped = client_->ContainerInspect(ctx, c.ID());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->State->Status, "exited");
  // 137 is 128 + 9, the exit code of a process ended by SIGKILL.
  EXPECT_EQ(stopped->State->ExitCode, 137);
  EXPECT_TRUE(client_->ContainerStop(ctx, c.ID(), 1)) << "stopping a stopped container succeeds";

  // Unlike stop, kill is not repeatable: on a container that is not running, the Engine answers
  // with a conflict.
  auto kill = client_->ContainerKill(ctx, c.ID(), "SIGKILL");
  ASSERT_FALSE(kill);
  EXPECT_TRUE(Is(kill.error(), ErrConflict()));

  TestContainer running(*client_, "test/sleep-60");
  ASSERT_TRUE(client_->ContainerStart(ctx, running.ID()));
  ASSERT_TRUE(client_->ContainerKill(ctx, running.ID(), "SIGKILL"));
  auto waited = client_->ContainerWait(ctx, running.ID(), "not-running");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->StatusCode, 137);

  // Force removes a running container.
  TestContainer forced(*client_, "test/sleep-60");
  ASSERT_TRUE(client_->ContainerStart(ctx, forced.ID()));
  ASSERT_TRUE(client_->ContainerRemove(ctx, forced.ID(), {.Force = true}));
  EXPECT_TRUE(Is(client_->ContainerInspect(ctx, forced.ID()).error(), ErrNotFound()));
}

TEST_F(EngineClientTest, MissingObjectsAreNotFound) {
  auto ctx = Context::Background();
  const std::string id = "brasklet-client-test-no-such-container";
  std::vector<std::pair<std::string, Error>> failures;
  // The calls return different Result types, so the lambda is generic and keeps only what they
  // share, the Error. An unexpected success is recorded without ending the test, so the remaining
  // operations are still tried.
  auto add = [&](std::string what, auto result) {
    if (result) {
      ADD_FAILURE() << what << " succeeded";
    } else {
      failures.emplace_back(std::move(what), result.error());
    }
  };
  add("inspect", client_->ContainerInspect(ctx, id));
  add("start", client_->ContainerStart(ctx, id));
  add("wait", client_->ContainerWait(ctx, id, "not-running"));
  add("logs", client_->ContainerLogs(ctx, id, {}));
  add("stop", client_->ContainerStop(ctx, id, 1));
  add("kill", client_->ContainerKill(ctx, id, "SIGKILL"));
  add("remove", client_->ContainerRemove(ctx, id, {.Force = true}));
  add("image inspect", client_->ImageInspect(ctx, "brasklet-test/no-such-image:latest"));
  add("create", client_->ContainerCreate(ctx, {.Image = "brasklet-test/no-such-image:latest"}));
  for (const auto& [what, err] : failures) {
    EXPECT_TRUE(Is(err, ErrNotFound())) << what << ": " << err.Text();
    EXPECT_THAT(err.Text(), StartsWith("Error response from daemon: ")) << what;
  }
  // Other failures are not "not found".
  auto bad = client_->ContainerCreate(ctx, {.Name = "not a valid name!", .Image = std::string(kImage)});
  // Cleans up before the assertion, because a failed ASSERT_FALSE returns from the test at once.
  if (bad) (void)client_->ContainerRemove(ctx, bad->ID, {.Force = true});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrNotFound())) << bad.error().Text();
}

TEST_F(EngineClientTest, ListFindsContainersByLabel) {
  // Both containers carry this marker, which keeps the queries from matching containers of other
  // tests or earlier runs.
  const std::string marker = Unique("list");
  TestContainer a(*client_, "test/exit-0", {{"brasklet/type", "executor"}, {"brasklet-test/marker", marker}});
  TestContainer b(*client_, "test/exit-0", {{"brasklet/type", "discovery"}, {"brasklet-test/marker", marker}});
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->ContainerStart(ctx, a.ID()));
  ASSERT_TRUE(client_->ContainerWait(ctx, a.ID(), "not-running"));

  // A container must match every label value listed. Both containers match the marker and only the
  // first matches the type, so one result remains. All is needed because that container has
  // already exited.
  auto list = client_->ContainerList(
      ctx, {.All = true, .Filters = {{"label", {"brasklet/type=executor", "brasklet-test/marker=" + marker}}}});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, a.ID());
  EXPECT_EQ(list->front().State, "exited");
  EXPECT_EQ(list->front().Labels.at("brasklet/type"), "executor");
  EXPECT_THAT(list->front().Names, ElementsAre("/" + a.Name()));

  // By now one container has exited and the other was never started, so without All the marker
  // matches nothing.
  auto runningOnly = client_->ContainerList(ctx, {.All = false, .Filters = {{"label", {"brasklet-test/marker=" + marker}}}});
  ASSERT_TRUE(runningOnly);
  EXPECT_TRUE(runningOnly->empty());
}

TEST_F(EngineClientTest, EventsReportDieOfMatchingContainersOnly) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const std::string marker = Unique("events");
  // Subscribes before any container is started, so a quick exit cannot be missed. The label filter
  // gives only a key, which matches whatever the value is.
  auto events = client_->Events(ctx, {{"type", {"container"}}, {"event", {"die"}}, {"label", {"brasklet/type"}}});
  ASSERT_TRUE(events) << events.error().Text();

  TestContainer unlabelled(*client_, "test/exit-0", {{"brasklet-test/marker", marker}});
  TestContainer labelled(*client_, "test/exit-4", {{"brasklet/type", "executor"}, {"brasklet-test/marker", marker}});
  // The unlabelled container runs and exits first. If the label filter did not work, its event
  // would arrive first, pass the marker check in the reader and fail the ActorID comparison.
  ASSERT_TRUE(client_->ContainerStart(Context::Background(), unlabelled.ID()));
  ASSERT_TRUE(client_->ContainerWait(Context::Background(), unlabelled.ID(), "not-running"));
  ASSERT_TRUE(client_->ContainerStart(Context::Background(), labelled.ID()));

  // Other tests' containers may die meanwhile: skip events of containers that are not ours.
  auto reader = std::async(std::launch::async, [&]() -> Result<Event> {
    for (;;) {
      auto ev = (*events)->Next();
      if (!ev) return ev;
      // The attributes of a container event include the container's labels, which is how the
      // marker can be found here. The exit code is among them too, as text.
      auto marked = ev->ActorAttributes.find("brasklet-test/marker");
      if (marked != ev->ActorAttributes.end() && marked->second == marker) return ev;
    }
  });
  // The cancel makes a blocked Next return an error, so the get() below finishes and the test
  // fails instead of hanging.
  if (reader.wait_for(20s) != std::future_status::ready) cancel();
  auto seen = reader.get();
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->Type, "container");
  EXPECT_EQ(seen->Action, "die");
  EXPECT_EQ(seen->ActorID, labelled.ID());
  EXPECT_EQ(seen->ActorAttributes.at("exitCode"), "4");
  EXPECT_GT(seen->TimeNano, 0);
}

TEST_F(EngineClientTest, EventStreamEndsPromptlyWhenTheContextEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A filter nothing matches: Next blocks until the context ends.
  auto events = client_->Events(ctx, {{"type", {"container"}}, {"label", {"brasklet-test/none=" + Unique("x")}}});
  ASSERT_TRUE(events) << events.error().Text();
  auto next = std::async(std::launch::async, [&] { return (*events)->Next(); });
  // Shows that Next is really blocked. Without this, a call that had already failed for another
  // reason could be taken for a prompt reaction to the cancel.
  ASSERT_EQ(next.wait_for(1s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto ev = next.get();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), Context::ErrCanceled()));

  // A request started with an ended context fails at once.
  EXPECT_TRUE(Is(client_->Ping(ctx).error(), Context::ErrCanceled()));
}

TEST_F(EngineClientTest, WaitEndsWhenTheContextEnds) {
  TestContainer c(*client_, "test/sleep-60");
  ASSERT_TRUE(client_->ContainerStart(Context::Background(), c.ID()));
  // The deadline passes long before the container's 60-second sleep ends, so the wait can only
  // return because of the context. The error is ErrDeadlineExceeded, distinct from the ErrCanceled
  // of an explicit cancel.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto started = std::chrono::steady_clock::now();
  auto waited = client_->ContainerWait(ctx, c.ID(), "not-running");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), Context::ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  cancel();
}

TEST_F(EngineClientTest, FreshVolumeOnTheCachePathIsWritableByTheContainerUser) {
  const std::string volume = Unique("brasklet-client-test-cache");
  {
    // A bind source without a leading slash is a volume name, and the Engine creates the volume on
    // first use. The target equals RENOVATE_BASE_DIR. The inner scope matters: the container must
    // be gone before "docker volume rm", which refuses a volume that a container still refers to.
    TestContainer c(*client_, "test/write-cache+id", {}, {volume + ":/tmp/renovate"});
    auto ctx = Context::Background();
    ASSERT_TRUE(client_->ContainerStart(ctx, c.ID()));
    auto waited = client_->ContainerWait(ctx, c.ID(), "not-running");
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->StatusCode, 0);
  }
  // Volumes are outside the client's operations; the CLI removes the one made here.
  EXPECT_EQ(std::system(fmt::format("docker volume rm {} >/dev/null", volume).c_str()), 0);
}

// Eight threads send 5 x 3 requests each, 120 in all, through one shared client. It has not
// negotiated yet, so the first requests also compete to do that.
TEST_F(EngineClientTest, ConcurrentRequestsFromManyThreads) {
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i) {
    // The explicit launch policy guarantees real threads; the default one may defer the work until
    // get() and run it one by one.
    results.push_back(std::async(std::launch::async, [this] {
      for (int j = 0; j < 5; ++j) {
        if (!client_->Ping(Context::Background())) return false;
        if (!client_->ContainerList(Context::Background(), {.All = true})) return false;
        if (!client_->ImageInspect(Context::Background(), kImage)) return false;
      }
      return true;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

// Registry helpers: a tag of our own on the local registry, so the pull test never touches the tags other
// tests use.
struct HttpAnswer {
  // Stays 0 when no response was obtained, so comparing it with the expected status also catches a
  // failed connection.
  long status = 0;
  std::string body;
  std::string digest;
  std::string contentType;
};

// libcurl may deliver one body in several pieces, hence the append. The data has no terminating
// zero, so its length must be passed, and returning any other count than the one received would
// abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line, with the line ending included.
// "Docker-Content-Digest: sha256:ab" followed by CR LF stores "sha256:ab" in digest.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string line(data, size * n);
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    // Header names are case-insensitive, so the comparison is too. The names passed in end with a
    // colon and a space, which makes the value start right after the prefix.
    if (line.size() < name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) return std::nullopt;
    std::string v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  };
  if (auto v = value("docker-content-digest: ")) answer->digest = *v;
  if (auto v = value("content-type: ")) answer->contentType = *v;
  return size * n;
}

// One blocking request to the local registry. The body is sent only for PUT; other methods ignore
// it.
HttpAnswer Registry(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::string& contentType = {}) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:5000" + path;
  // The Accept header settles which manifest format comes back, and with it the bytes and the
  // digest that the pull test compares.
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/vnd.docker.distribution.manifest.v2+json");
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps a pointer to this list and does not copy it, so it may be freed only after the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "PUT") {
    // Setting the body would make this a POST; the custom method above puts PUT in its place. The
    // body is not copied and must stay alive until the transfer is done, which the caller's
    // reference ensures.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST_F(EngineClientTest, PullsFromTheLocalRegistryAndReportsTheRepoDigest) {
  auto ctx = Context::Background();
  const std::string tag = "client-pull-test";
  const std::string reference = fmt::format("{}:{}", kRegistryRepo, tag);
  // Copy the manifest of 1.0.0 to a tag only this test uses.
  HttpAnswer manifest = Registry("GET", "/v2/brasklet-test/renovate/manifests/1.0.0");
  ASSERT_EQ(manifest.status, 200) << "the local registry lacks the test image: run scripts/test-images.sh";
  // Uploads the same bytes with the same content type. A manifest's digest is computed from its
  // bytes, so the new tag keeps the digest used in the checks below.
  HttpAnswer put = Registry("PUT", "/v2/brasklet-test/renovate/manifests/" + tag, manifest.body, manifest.contentType);
  ASSERT_EQ(put.status, 201) << put.body;

  // Removes the local tag on every way out, including a failed ASSERT. The copy of the tag in the
  // registry stays, and the next run overwrites it.
  struct RemoveTag {
    DockerClient& client;
    std::string reference;
    ~RemoveTag() {
      (void)client;
      (void)std::system(fmt::format("docker image rm {} >/dev/null 2>&1", reference).c_str());
    }
  } removeTag{*client_, reference};
  (void)std::system(fmt::format("docker image rm {} >/dev/null 2>&1", reference).c_str());

  // Proves that the tag is absent locally; otherwise the inspect after the pull would show
  // nothing.
  auto before = client_->ImageInspect(ctx, reference);
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), ErrNotFound()));

  auto pull = client_->ImagePull(ctx, reference);
  ASSERT_TRUE(pull) << pull.error().Text();
  // The pull is finished only when its progress stream has ended, so it is read to the end before
  // the image is inspected.
  auto progress = ReadAll(**pull);
  ASSERT_TRUE(progress) << progress.error().Text();
  EXPECT_THAT(*progress, HasSubstr(manifest.digest));
  (*pull)->Close();

  auto after = client_->ImageInspect(ctx, reference);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_THAT(after->RepoTags, ::testing::Contains(reference));
  // The digest is listed under the repository without its tag, in the form
  // "repository@sha256:...".
  EXPECT_THAT(after->RepoDigests, ::testing::Contains(fmt::format("{}@{}", kRegistryRepo, manifest.digest)));
}

TEST_F(EngineClientTest, PullOfAMissingTagFails) {
  auto ctx = Context::Background();
  const std::string reference = fmt::format("{}:no-such-tag", kRegistryRepo);
  auto pull = client_->ImagePull(ctx, reference);
  if (pull) {
    // Engines that answer 200 first report the failure inside the progress stream.
    auto progress = ReadAll(**pull);
    // The Engine has already answered with success at this point, so the stream itself must turn
    // the reported failure into a read error. Otherwise callers would take the pull as done.
    ASSERT_FALSE(progress) << "a failed pull read as a success: " << *progress;
    EXPECT_THAT(progress.error().Text(), HasSubstr("no-such-tag"));
  } else {
    EXPECT_THAT(pull.error().Text(), StartsWith("Error response from daemon: "));
  }
}

TEST_F(EngineClientTest, ClosedClientRefusesRequests) {
  // Uses a client of its own, since closing is final. The ping before the close shows that the
  // later refusals come from the close and not from the Engine.
  auto client = Client();
  ASSERT_TRUE(client->Ping(Context::Background()));
  ASSERT_TRUE(client->Close());
  EXPECT_FALSE(client->Ping(Context::Background()));
  EXPECT_FALSE(client->ContainerList(Context::Background(), {}));
}

}  // namespace
}  // namespace brasklet::docker
